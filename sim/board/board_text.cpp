#include "sim/board/board_text.h"

#include "sim/board/board.h"

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <vector>

namespace sim {

std::string excerpt(const std::string &s, size_t length) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return s.size() > length ? out + "..." : out;
}

namespace {

using nlohmann::json;

// The first pass: the parser's events, checked as they come, nothing kept but the open
// containers (at most kMaxBoardDepth of them). Every check throws BoardError at once, so a
// hostile document costs no more than the text up to its first fault.
class TextCheck {
public:
  explicit TextCheck(const std::string &fileName) : file_(fileName) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t &) { return value(); }
  bool string(json::string_t &) { return value(); }
  bool binary(json::binary_t &) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t &k) {
    Open &o = open_.back();
    if (!o.keys.insert(k).second)
      fail("(syntax)", "each key once in an object, got \"" + excerpt(k) + "\" twice");
    o.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string &token, const nlohmann::detail::exception &e) {
    // A number too large for a double: named where it stands, and quoted short.
    if (e.id == 406)
      fail(place(), "a number within the range of a double, got " + excerpt(token));
    fail("(syntax)", "valid JSON: " + excerpt(e.what(), 200));
  }

private:
  struct Open {
    bool object = false;
    size_t count = 0; // elements (or keys) so far
    std::string key;  // an object's latest key
    std::set<std::string> keys;
  };

  [[noreturn]] void fail(const std::string &field, const std::string &expected) const {
    throw BoardError(file_, field, expected);
  }

  // Where a value stands, through the first `levels` open containers: "pci[2].registers.0x10";
  // "(top level)" for the document itself.
  std::string pathOf(size_t levels) const {
    std::string out;
    for (size_t i = 0; i < levels; ++i) {
      const Open &o = open_[i];
      if (o.object)
        out += (out.empty() ? "" : ".") + excerpt(o.key);
      else
        out += fmt::format("[{}]", o.count);
    }
    return out.empty() ? "(top level)" : out;
  }
  // The value now being read (an array's count is the index of the element being read).
  std::string place() const { return pathOf(open_.size()); }

  // A value begins: within the document's bounds and its container's.
  void admit() {
    if (++values_ > kMaxBoardValues)
      fail("(syntax)", fmt::format("at most {} JSON values in a board file", kMaxBoardValues));
    if (!open_.empty() && open_.back().count >= kMaxBoardListLength)
      fail(pathOf(open_.size() - 1),
           fmt::format("at most {} elements in one list or object (docs/board-file.md gives "
                       "each list's own maximum)",
                       kMaxBoardListLength));
  }

  // A value is complete: its container counts it.
  void counted() {
    if (!open_.empty())
      ++open_.back().count;
  }

  bool value() {
    admit();
    counted();
    return true;
  }

  bool open(bool object) {
    if (static_cast<int>(open_.size()) >= kMaxBoardDepth)
      fail("(syntax)", fmt::format("JSON nested at most {} levels deep", kMaxBoardDepth));
    admit();
    open_.push_back({object, 0, {}, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    counted();
    return true;
  }

  std::string file_;
  std::vector<Open> open_;
  size_t values_ = 0;
};

} // namespace

json parseBoardText(std::span<const uint8_t> text, const std::string &fileName) {
  // The JSON reader takes a NUL byte for the end of the text: whatever followed it would be
  // dropped unread. JSON text has no place for one (a string writes it as \u0000).
  if (const void *nul = std::memchr(text.data(), 0, text.size()))
    throw BoardError(fileName, "(syntax)",
                     fmt::format("JSON text without NUL bytes, got one at byte {}",
                                 static_cast<const uint8_t *>(nul) - text.data()));
  TextCheck check(fileName);
  json::sax_parse(text.begin(), text.end(), &check);
  // The text passed every check above, so building it costs time and memory in proportion to
  // its size, and any failure here is one of memory.
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception &e) {
    throw BoardError(fileName, "(syntax)", "valid JSON: " + excerpt(e.what(), 200));
  }
}

} // namespace sim
