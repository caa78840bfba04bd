#include "sim/board/board_text.h"

#include "sim/board/board.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <set>
#include <span>
#include <string_view>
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

// The JSON reader's names for what it found or wanted, in the words of a board file's reader.
std::string tokenWords(std::string_view token, std::string_view context) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"string literal", "a string in double quotes"},
      {"number literal", "a number"},
      {"true literal", "true"},
      {"false literal", "false"},
      {"null literal", "null"},
      {"end of input", "the end of the text"},
      {"'[', '{', or a literal", "a value"},
      {"':'", "':' after the key"},
  };
  // The reader names the closing bracket alone where a comma would do as well.
  if (token == "']'" && context == "array")
    return "',' or ']'";
  if (token == "'}'" && context == "object")
    return "',' or '}'";
  if (token == "string literal" && context == "object key")
    return "a key in double quotes";
  for (const auto &[name, words] : kWords)
    if (token == name)
      return std::string(words);
  return std::string(token);
}

// The word the reader stopped in: the letters, digits and number signs that run up to byte
// `at` (and the byte itself when it is one of them); the byte alone when none do. The reader's own
// "last read" may reach back over earlier tokens.
std::string wordAt(std::span<const uint8_t> text, size_t at) {
  const auto inWord = [](uint8_t c) {
    return std::isalnum(c) != 0 || c == '-' || c == '+' || c == '.' || c == '_';
  };
  if (at > text.size())
    at = text.size();
  size_t end = at < text.size() && inWord(text[at]) ? at + 1 : at;
  size_t begin = end;
  while (begin > 0 && end - begin < 40 && inWord(text[begin - 1]))
    --begin;
  if (begin == end && at < text.size())
    end = at + 1;
  return std::string(text.begin() + static_cast<std::ptrdiff_t>(begin),
                     text.begin() + static_cast<std::ptrdiff_t>(end));
}

// A problem the reader found inside one token (a string, a number, a word), in plain words;
// `word` is what stood where it stopped.
std::string tokenProblem(std::string_view problem, const std::string &word) {
  const std::string read = "'" + excerpt(word) + "'";
  if (problem == "invalid literal")
    return "a word JSON does not know, " + read + " (only true, false and null go without quotes)";
  if (problem == "invalid string: missing closing quote")
    return "a string without its closing quote";
  if (problem.starts_with("invalid string: "))
    return "a string: " + std::string(problem.substr(16));
  if (problem.starts_with("invalid number; "))
    return "a number, " + std::string(problem.substr(16)) + ", got " + read;
  if (problem.starts_with("invalid comment"))
    return "no comment (JSON has none), got " + read;
  if (problem.starts_with("invalid BOM"))
    return "UTF-8 text without a byte-order mark, or with UTF-8's (EF BB BF)";
  return std::string(problem) + ", got " + read;
}

// Where byte `position` of the text lies, as the reader counts it (the byte it read last; one
// past the end for the end of the text): "line 3, column 5".
std::string placeOf(std::span<const uint8_t> text, size_t position) {
  const size_t at = position == 0 ? 0 : position - 1;
  if (at >= text.size())
    return "at the end of the text";
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < at; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return fmt::format("at line {}, column {}", line, at - lineStart + 1);
}

// The reader's message ("[json.exception.parse_error.101] parse error at line 1, column 9:
// syntax error while parsing object key - unexpected '}'; expected string literal") without its
// internal tags: what was expected and what came, in plain words.
std::string syntaxProblem(const std::string &message, const std::string &word) {
  std::string_view m = message;
  // What follows the reader's own tag and place.
  if (const size_t colon = m.find(": "); m.starts_with("[json.exception.") && colon != m.npos)
    m.remove_prefix(colon + 2);
  std::string_view context;
  if (m.starts_with("syntax error while parsing ")) {
    m.remove_prefix(27);
    const size_t dash = m.find(" - ");
    context = m.substr(0, dash);
    m.remove_prefix(dash == m.npos ? m.size() : dash + 3);
  } else if (m.starts_with("syntax error - ")) {
    m.remove_prefix(15);
  }
  std::string_view expected;
  if (const size_t at = m.rfind("; expected "); at != m.npos && !m.starts_with("invalid number")) {
    expected = m.substr(at + 11);
    m = m.substr(0, at);
  }
  std::string got;
  if (m.starts_with("unexpected ")) {
    got = tokenWords(m.substr(11), "");
  } else {
    // A problem inside a token: the reader adds what it read last.
    if (const size_t at = m.find("; last read: "); at != m.npos)
      m = m.substr(0, at);
    return tokenProblem(m, word);
  }
  if (expected.empty())
    return "no " + got + " here";
  return tokenWords(expected, context) + ", got " + got;
}

// The first pass: the parser's events, checked as they come, nothing kept but the open
// containers (at most kMaxBoardDepth of them). Every check throws BoardError at once, so a
// hostile document costs no more than the text up to its first fault.
class TextCheck {
public:
  TextCheck(std::span<const uint8_t> text, const std::string &fileName)
      : text_(text), file_(fileName) {}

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

  bool parse_error(std::size_t position, const std::string &token,
                   const nlohmann::detail::exception &e) {
    // A number too large for a double: named where it stands, and quoted short.
    if (e.id == 406)
      fail(place(), "a number within the range of a double, got " + excerpt(token));
    const size_t at = position == 0 ? 0 : position - 1;
    fail("(syntax)", "valid JSON, " + placeOf(text_, position) + ": " +
                         syntaxProblem(e.what(), wordAt(text_, at)));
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

  std::span<const uint8_t> text_;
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
  TextCheck check(text, fileName);
  json::sax_parse(text.begin(), text.end(), &check);
  // The text passed every check above, so building it costs time and memory in proportion to
  // its size, and any failure here is one of memory.
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception &e) {
    // The text passed the same reader above: only memory can fail here.
    throw BoardError(fileName, "(syntax)", "valid JSON: " + syntaxProblem(e.what(), {}));
  }
}

} // namespace sim
