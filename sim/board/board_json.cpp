/*
 * Reads a board from JSON into a Board and writes a Board back out as JSON, both driven by one
 * table of top-level keys. parseBoard first checks the document's shape: an object, nested no
 * deeper than the limit, holding only known keys. It then walks kBoardKeys in order, running a
 * row's parse when its key is present and its afterward step either way, so later rows see what
 * earlier rows put into the shared ParseState. Every check goes through Reader, which throws
 * BoardError with the file, a dotted field path and what was expected. boardToJson walks the same
 * rows with their print functions and writes numbers as hex strings that Reader's number accepts
 * again.
 */
#include "sim/board/board_json.h"

#include "firmware/uefi/base.h"
#include "sim/board/board_text.h"
#include "sim/board/variable_fields.h"

#include "sim/common/file_read.h"
#include "sim/common/status.h"
#include "sim/common/utf.h"
#include "sim/machine/cmos.h"
#include "sim/machine/pm_timer.h"
#include "sim/services/store/variable_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bitset>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <vector>

namespace sim {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = kMaxBoardDepth;

// What a value is, for a message: its type and, for a scalar, a short excerpt. A container is
// described by its size only, so a message never walks (or prints) a whole document.
std::string describe(const json &v) {
  switch (v.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return v.get<bool>() ? "true" : "false";
  case json::value_t::string:
    return "the string \"" + excerpt(v.get_ref<const std::string &>()) + "\"";
  case json::value_t::number_integer:
    return fmt::format("the number {}", v.get<int64_t>());
  case json::value_t::number_unsigned:
    return fmt::format("the number {}", v.get<uint64_t>());
  // Floats only appear here in messages, because inRange refuses them for every integer field.
  case json::value_t::number_float: {
    // Written with its fraction ("1.0"), so that a message refusing it for an integer field reads
    // as the reason, not as "got the number 1".
    std::string text = fmt::format("{}", v.get<double>());
    // fmt prints 1.0 as "1", so ".0" is appended. "1e+20", "nan" and "inf" already show they are
    // not integers, since they contain 'e' or 'n', and stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos)
      text += ".0";
    return excerpt("the number " + text);
  }
  case json::value_t::array:
    return fmt::format("a list of {} elements", v.size());
  case json::value_t::object:
    return fmt::format("an object of {} keys", v.size());
  case json::value_t::binary:
  case json::value_t::discarded:
    break;
  }
  return "a value of another type";
}

// How deep the value nests (a scalar: 0), walked with a stack of our own.
int depthOf(const json &doc) {
  // Walked with an explicit list of pending values rather than recursion, so a deeply nested
  // document cannot exhaust the call stack while it is measured.
  std::vector<std::pair<const json *, int>> todo{{&doc, 0}};
  int deepest = 0;
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured())
      continue;
    // A container counts one level below its parent: {"a": [1]} gives 1 for the object and 2 for
    // the list.
    deepest = std::max(deepest, depth + 1);
    // Once a level past kMaxDepth is seen, the result is already too deep for parseBoard, so the
    // rest of the document is not walked.
    if (depth + 1 > kMaxDepth)
      break;
    for (const json &child : *v)
      todo.push_back({&child, depth + 1});
  }
  return deepest;
}

// A string number: "0x" or "0X" and hex digits, or decimal digits. A decimal with a leading
// zero ("046") is refused: read as octal elsewhere, it would be ambiguous here.
std::optional<uint64_t> parseNumberString(const std::string &s) {
  // "0x" alone is not taken as hex because it needs at least one digit after the prefix. It then
  // falls into the leading-zero refusal below.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const char *first = s.data() + (hex ? 2 : 0);
  const char *last = s.data() + s.size();
  // A lone "0" passes, since only decimals longer than one character may not start with 0. "046"
  // and the empty string are refused.
  if (first == last || (!hex && s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
  // The whole text must be consumed, so "12ab" and "0x1g" are refused. For example, "0x1F" gives
  // 31 and "255" gives 255.
  if (ec != std::errc() || end != last || *first == '-' || *first == '+')
    return std::nullopt;
  return value;
}

class Reader {
public:
  // Keeps only the file name, which every BoardError it throws carries.
  explicit Reader(const std::string &file) : file_(file) {}

  [[noreturn]] void fail(const std::string &field, const std::string &expected) const {
    throw BoardError(file_, field, expected);
  }

  // A number given as a JSON integer or as a string "0x..." / decimal, 0 to `max`; the message
  // gives the range in hex (ports, registers, values).
  uint64_t number(const json &v, const std::string &field, uint64_t max,
                  const std::string &what) const {
    // Example: number(v, "x", 0xFF, "a byte") on "0x100" fails with "a byte (0 to 0xff), got the
    // string \"0x100\"".
    return inRange(v, field, {0, max, false}, what);
  }
  // The same for a count, an index or a frequency, `min` to `max`: the message gives the range
  // in decimal.
  uint64_t count(const json &v, const std::string &field, uint64_t min, uint64_t max,
                 const std::string &what) const {
    return inRange(v, field, {min, max, true}, what);
  }

  // A list of at most `max` elements; `what` names the list in the message ("a list of
  // chips").
  void list(const json &v, const std::string &field, size_t max, const std::string &what) const {
    // Only the type and the length are checked; each caller checks the elements itself.
    if (!v.is_array())
      fail(field, what);
    if (v.size() > max)
      fail(field, fmt::format("{} of at most {} elements, got {}", what, max, v.size()));
  }

  // A missing key is reported at its own path, such as "superio[0].port", not at the object's
  // path.
  const json &member(const json &obj, const std::string &key, const std::string &field) const {
    auto it = obj.find(key);
    if (it == obj.end())
      fail(field + "." + key, "a value (the field is missing)");
    return *it;
  }

  // `allowed` is a std::set, so the message lists the keys in sorted order. The first unknown key
  // met in the object's iteration order is the one reported.
  void onlyKeys(const json &obj, const std::string &field, std::set<std::string> allowed) const {
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (!allowed.contains(it.key())) {
        std::string list;
        for (const auto &a : allowed)
          list += (list.empty() ? "" : ", ") + a;
        fail(field + "." + excerpt(it.key()), "one of the known keys (" + list + ")");
      }
  }

private:
  // Carries the bounds together with how to print them, so number and count share one check.
  struct Range {
    uint64_t min = 0; // above 0 for decimal ranges only
    uint64_t max = 0;
    bool decimal = false;
  };

  uint64_t inRange(const json &v, const std::string &field, Range range,
                   const std::string &what) const {
    // Made only when a number is refused: a board gives hundreds of them, nearly always good ones.
    const auto expected = [&] {
      return range.decimal ? fmt::format("{} ({} to {})", what, range.min, range.max)
                           : fmt::format("{} (0 to {:#x})", what, range.max);
    };
    uint64_t value = 0;
    if (v.is_number_unsigned()) {
      value = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      // A negative JSON integer is refused before the cast, so -1 never becomes
      // 0xFFFFFFFFFFFFFFFF.
      if (v.get<int64_t>() < 0)
        fail(field, expected() + ", got " + describe(v));
      value = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_number_float()) {
      // The JSON reader keeps integers and numbers with a fraction or exponent apart, and a
      // double holds neither every 64-bit value nor a fraction an integer field could take:
      // numbers are JSON integers (or strings), as everywhere in a board file.
      fail(field,
           expected() + " as an integer, without a decimal point or exponent, got " + describe(v));
    } else if (v.is_string()) {
      const std::string &s = v.get_ref<const std::string &>();
      auto parsed = parseNumberString(s);
      // "012" gets the message about the leading zero because its second character is a digit.
      // "0x" and "abc" get the general one.
      if (!parsed && s.size() > 1 && s[0] == '0' && s[1] >= '0' && s[1] <= '9')
        fail(field, expected() + " as decimal without a leading zero or as hex with 0x, got " +
                        describe(v));
      if (!parsed)
        fail(field, expected() + " as decimal or as hex with 0x, got " + describe(v));
      value = *parsed;
    } else {
      fail(field, expected() + ", got " + describe(v));
    }
    // Strings are range-checked as well, so "0x100" is refused for a byte just like the integer
    // 256.
    if (value < range.min || value > range.max)
      fail(field, expected() + ", got " + describe(v));
    return value;
  }

  std::string file_;
};

// Returns an empty vector for an empty string; callers that need bytes refuse it themselves.
std::vector<uint8_t> parseHexBytes(const Reader &r, const json &v, const std::string &field) {
  if (!v.is_string())
    r.fail(field, "a hex string of bytes, got " + describe(v));
  std::string s = v.get<std::string>();
  std::string digits;
  // Spaces, colons and dashes are dropped first, so "de:ad", "de ad" and "dead" all give the two
  // bytes 0xde, 0xad.
  for (char c : s)
    if (c != ' ' && c != ':' && c != '-')
      digits += c;
  // The count is checked before any digit is read, so "abc" is refused for its odd length even
  // though every character is hex.
  if (digits.size() % 2 != 0)
    r.fail(field, "an even number of hex digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto hex = [&](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      // fail throws, so no value is returned after a non-hex digit.
      r.fail(field, "hex digits only, got '" + excerpt(std::string(1, c)) + "'");
    };
    // The first digit of each pair is the high nibble: "3f" gives 0x3f.
    out.push_back(static_cast<uint8_t>(hex(digits[i]) << 4 | hex(digits[i + 1])));
  }
  return out;
}

std::u16string fromUtf8(const Reader &r, const std::string &s, const std::string &field) {
  // The conversion problem goes into the message, and then the converted name must also pass the
  // same name rule that SetVariable applies.
  Utf16Name converted = utf8ToUtf16(s);
  if (!converted.text)
    r.fail(field, "a variable name in " + converted.problem);
  const std::u16string &out = *converted.text;
  if (auto problem = variableNameProblem(out))
    r.fail(field, "a variable name SetVariable accepts, got " + *problem);
  return out;
}

// A variable's bytes: "data" in hex, "fields" by name for a variable whose layout is known (the
// named bytes written over "data", or over the layout's size of zeros when "data" is left out).
std::vector<uint8_t> parseVariableData(const Reader &r, const json &entry, const std::string &field,
                                       const VariableInit &v) {
  const auto fields = entry.find("fields");
  // Without "fields", the variable's bytes are "data" alone, and it must be present.
  if (fields == entry.end())
    return parseHexBytes(r, r.member(entry, "data", field), field + ".data");
  const VariableLayout *layout = knownVariableLayout(v.name, v.guid);
  // Named bytes are allowed only for a name and GUID pair with a known layout. The message lists
  // every such pair.
  if (!layout) {
    std::string known;
    for (const auto &l : knownVariableLayouts())
      known += fmt::format("{}\"{}\" {}", known.empty() ? "" : ", ", toUtf8(std::u16string(l.name)),
                           l.guid.str());
    r.fail(field + ".fields", "\"data\" only: bytes are named for " + known + " alone");
  }
  // Given "data" keeps its own length; without it the buffer is the layout's size of zeros, which
  // every named byte then overwrites.
  std::vector<uint8_t> data = entry.contains("data")
                                  ? parseHexBytes(r, entry["data"], field + ".data")
                                  : std::vector<uint8_t>(layout->size, 0);
  if (!fields->is_object())
    r.fail(field + ".fields", "an object of \"field name\": byte, got " + describe(*fields));
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    const std::string ff = field + ".fields." + excerpt(it.key());
    const NamedByte *named = namedByte(*layout, it.key());
    if (!named) {
      std::string names;
      for (const auto &n : layout->fields)
        names += std::string(names.empty() ? "" : ", ") + std::string(n.name);
      r.fail(ff, "the name of a byte the firmware reads (" + names + ")");
    }
    // A field past the end of "data" is refused, not grown into. For example, one byte of data
    // with a field at offset 3 asks for at least 4 bytes.
    if (named->offset >= data.size())
      r.fail(ff, fmt::format("\"data\" of at least {} bytes to hold byte {}, got {}",
                             named->offset + 1, named->offset, data.size()));
    // Each named byte is limited to 0..0xFF and replaces the byte at its offset.
    data[named->offset] = static_cast<uint8_t>(r.number(it.value(), ff, 0xFF, "a byte"));
  }
  return data;
}

std::vector<SuperIoChipConfig> parseChips(const Reader &r, const json &list,
                                          const std::string &field) {
  if (!list.is_array())
    r.fail(field, "a list of chips");
  if (list.size() > kMaxSuperIoChips)
    r.fail(field,
           fmt::format("at most {} chips on one board, got {}", kMaxSuperIoChips, list.size()));
  std::vector<SuperIoChipConfig> chips;
  std::set<uint16_t> ports;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string f = fmt::format("{}[{}]", field, i);
    const json &c = list[i];
    if (!c.is_object())
      r.fail(f, "an object {\"port\", \"key\", \"id\"}");
    r.onlyKeys(c, f, {"port", "key", "id", "answers_keyed_probe", "registers"});
    SuperIoChipConfig chip;
    // The port is capped at 0xFFFE so that the data port, port + 1, still fits in 16 bits.
    chip.port = static_cast<uint16_t>(
        r.number(r.member(c, "port", f), f + ".port", 0xFFFE, "a configuration port"));
    const json &key = r.member(c, "key", f);
    // The string "none" leaves the chip without an entry key; any other value must be a byte.
    if (key.is_string() && key.get<std::string>() == "none")
      chip.key.reset();
    else
      chip.key = static_cast<uint8_t>(r.number(key, f + ".key", 0xFF, "an entry key or \"none\""));
    chip.chipId =
        static_cast<uint8_t>(r.number(r.member(c, "id", f), f + ".id", 0xFF, "a chip ID"));
    if (auto it = c.find("answers_keyed_probe"); it != c.end()) {
      if (!it->is_boolean())
        r.fail(f + ".answers_keyed_probe", "true or false");
      // The key is read before this check. Only a chip without a key may set answers_keyed_probe
      // to false; a keyed chip may only give true.
      if (chip.key && !it->get<bool>())
        r.fail(f + ".answers_keyed_probe", "true: only a keyless chip can ignore keyed probes");
      chip.answersKeyedProbe = it->get<bool>();
    }
    if (auto it = c.find("registers"); it != c.end()) {
      r.list(*it, f + ".registers", kMaxChipRegisters, "a list of {\"ldn\", \"reg\", \"value\"}");
      for (size_t k = 0; k < it->size(); ++k) {
        const std::string rf = fmt::format("{}.registers[{}]", f, k);
        const json &e = (*it)[k];
        if (!e.is_object())
          r.fail(rf, "an object {\"ldn\", \"reg\", \"value\"}");
        r.onlyKeys(e, rf, {"ldn", "reg", "value"});
        SuperIoChipConfig::Reg reg{};
        const json &ldn = r.member(e, "ldn", rf);
        // "global" is stored as -1, and the checks below split registers by it: global ones below
        // 0x30, per-device ones at 0x30 and above.
        reg.ldn = ldn.is_string() && ldn.get<std::string>() == "global"
                      ? -1
                      : static_cast<int>(r.number(ldn, rf + ".ldn", 0xFF, "an LDN or \"global\""));
        reg.reg =
            static_cast<uint8_t>(r.number(r.member(e, "reg", rf), rf + ".reg", 0xFF, "a register"));
        if (reg.ldn < 0 && reg.reg >= 0x30)
          r.fail(rf + ".reg", "a global register below 0x30");
        if (reg.ldn >= 0 && reg.reg < 0x30)
          r.fail(rf + ".reg", "a per-device register from 0x30 up");
        reg.value =
            static_cast<uint8_t>(r.number(r.member(e, "value", rf), rf + ".value", 0xFF, "a byte"));
        chip.initialRegisters.push_back(reg);
      }
    }
    // Each chip decodes its port and the data port after it.
    for (uint16_t p : {chip.port, static_cast<uint16_t>(chip.port + 1)})
      if (!ports.insert(p).second)
        r.fail(f + ".port",
               fmt::format("a port pair no other chip decodes ({:#x} is already taken)", p));
    chips.push_back(chip);
  }
  return chips;
}

// I/O ports the platform's own devices decode; a chip placed there would fight them for every
// access. The PM timer sits at the ACPI block's base + 8: where the board's power-on register
// 0x40 of 00:1f.0 puts it, and at 0x408, where the PCI policy driver enables the block when the
// board leaves it off.
struct PortRange {
  uint32_t first = 0;
  uint32_t count = 0;
  std::string what;
};

std::vector<PortRange> platformPorts(const std::vector<PciFunctionConfig> &pci) {
  // These four ranges are always reserved, whatever the PCI functions say.
  std::vector<PortRange> ports = {
      {kCmosFirstPort, kCmosPortCount, "the CMOS ports 0x70-0x73"},
      {0x80, 1, "the POST port 0x80"},
      {0xCF8, 8, "the PCI configuration ports 0xcf8-0xcff"},
      {0x400 + kPmTimerOffset, 4, "the PM timer ports 0x408-0x40b"},
  };
  for (const auto &f : pci)
    if (f.address == kAcpiBlockFunction) {
      // Only the low 16 bits of the dword are used. The timer is added only when bit 1 of that
      // value is set.
      const auto reg = static_cast<uint16_t>(f.dword(kAcpiBaseRegister));
      if (reg & 2) {
        // The low seven bits are masked off to get the block base. For example, 0x0502 gives base
        // 0x500 and timer ports 0x508-0x50b.
        const uint32_t timer = (reg & 0xFF80u) + kPmTimerOffset;
        ports.push_back({timer, 4,
                         fmt::format("the PM timer ports {:#x}-{:#x} (register 0x40 of 00:1f.0)",
                                     timer, timer + 3)});
      }
    }
  return ports;
}

void checkChipPorts(const Reader &r, const std::vector<SuperIoChipConfig> &chips,
                    const std::string &field, const std::vector<PortRange> &taken) {
  // Ports are widened to 32 bits, so the pair of a chip at 0xfffe ends at 0xffff without wrapping.
  for (size_t i = 0; i < chips.size(); ++i)
    for (uint32_t p : {uint32_t{chips[i].port}, uint32_t{chips[i].port} + 1u})
      for (const auto &range : taken)
        if (p >= range.first && p - range.first < range.count)
          r.fail(fmt::format("{}[{}].port", field, i),
                 fmt::format("a port pair the platform's own devices leave free ({:#x} is one "
                             "of {})",
                             p, range.what));
}

// "BB:DD.F": bus and device of one or two hex digits, the function of one, nothing else (no
// "0x", sign or space), so that one function has one spelling a reader can compare.
PciAddress parsePciAddress(const Reader &r, const json &v, const std::string &field) {
  const auto refuse = [&] {
    r.fail(field, "a PCI address \"BB:DD.F\" in hex (bus up to ff, device up to 1f, function "
                  "up to 7), got " +
                      describe(v));
  };
  if (!v.is_string())
    refuse();
  const std::string &s = v.get_ref<const std::string &>();
  size_t at = 0;
  // One to `most` hex digits, then `stop` (or the end of the text when stop is 0).
  const auto part = [&](size_t most, char stop) -> unsigned {
    unsigned value = 0;
    size_t digits = 0;
    while (at < s.size() && std::isxdigit(static_cast<unsigned char>(s[at])) && digits < most) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[at])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++at;
      ++digits;
    }
    // Digits must be followed by exactly the stop character. For example, "000:1f.0" reads "00"
    // and then sees '0' where ':' should be, so it is refused.
    if (digits == 0 || (stop ? at >= s.size() || s[at] != stop : at != s.size()))
      refuse();
    ++at;
    return value;
  };
  // "00:1f.0" gives bus 0, device 0x1f and function 0, and "0:1f.0" is accepted too.
  const unsigned b = part(2, ':');
  const unsigned d = part(2, '.');
  const unsigned fn = part(1, 0);
  // Two hex digits can reach 0xff and one can reach 0xf, so the device and function limits are
  // checked after reading.
  if (d > 31 || fn > 7)
    refuse();
  return {static_cast<uint8_t>(b), static_cast<uint8_t>(d), static_cast<uint8_t>(fn)};
}

// "mmio": {"0xe00": "0x400", ...}: power-on values of the 32-bit registers behind BAR0.
std::vector<RegisterInit> parseMmio(const Reader &r, const json &v, const std::string &field) {
  if (!v.is_object())
    r.fail(field, "an object of \"offset\": 32-bit register value");
  std::vector<RegisterInit> regs;
  std::set<uint32_t> offsets;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string rf = field + "." + it.key();
    const auto off = static_cast<uint32_t>(
        r.number(json(it.key()), rf, kNicWindowSize - 4, "a register offset in the window"));
    if (off % 4 != 0)
      r.fail(rf, "a dword-aligned register offset");
    // Duplicates are compared after parsing, so the keys "0x10" and "16" count as the same
    // register.
    if (!offsets.insert(off).second)
      r.fail(rf, "each register listed once");
    regs.push_back(
        {off, static_cast<uint32_t>(r.number(it.value(), rf, 0xFFFFFFFF, "a 32-bit value"))});
  }
  return regs;
}

// "cmos": {"standard": {CELL: BYTE}, "extended": {CELL: BYTE}, "battery_lost": BOOL, "seed": N}
CmosInit parseCmos(const Reader &r, const json &v) {
  if (!v.is_object())
    r.fail("cmos", "an object {\"standard\", \"extended\", \"battery_lost\", \"seed\"}");
  r.onlyKeys(v, "cmos", {"standard", "extended", "battery_lost", "seed"});
  CmosInit c;
  // Both banks are handled by one loop over pointers into the CmosInit being filled; a bank that
  // is absent stays empty.
  for (auto [key, bank] :
       {std::pair{"standard", &c.standard}, std::pair{"extended", &c.extended}}) {
    auto it = v.find(key);
    if (it == v.end())
      continue;
    const std::string f = std::string("cmos.") + key;
    if (!it->is_object())
      r.fail(f, "an object of \"cell\": byte");
    for (auto cell = it->begin(); cell != it->end(); ++cell) {
      const std::string cf = f + "." + cell.key();
      // Cells 0 to 0x7F are allowed in each bank.
      const auto index = static_cast<uint8_t>(r.number(json(cell.key()), cf, 0x7F, "a cell index"));
      // As with register offsets, "0x0e" and "14" are the same cell and count as listed twice.
      if (bank->contains(index))
        r.fail(cf, "each cell listed once");
      (*bank)[index] = static_cast<uint8_t>(r.number(cell.value(), cf, 0xFF, "a byte"));
    }
  }
  if (auto it = v.find("battery_lost"); it != v.end()) {
    if (!it->is_boolean())
      r.fail("cmos.battery_lost", "true or false");
    c.batteryLost = it->get<bool>();
  }
  if (auto it = v.find("seed"); it != v.end())
    c.seed = r.count(*it, "cmos.seed", 0, UINT64_MAX, "a generator seed");
  return c;
}

// "built": the file name of a volume the build puts beside the module images ("default_board.fv").
// A bare name, so that a board file naming it works from any folder and any checkout, and never
// reaches outside that folder.
std::string builtVolumeName(const Reader &r, const json &v, const std::string &field) {
  const std::string expected = "the file name of a volume the build makes, such as "
                               "\"default_board.fv\" (no folder)";
  if (!v.is_string())
    r.fail(field, expected + ", got " + describe(v));
  const std::string &name = v.get_ref<const std::string &>();
  // Only a bare file name passes: no '/', no NUL, and neither "." nor "..".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    r.fail(field, expected + ", got " + describe(v));
  return name;
}

} // namespace

std::string toHex(const std::vector<uint8_t> &bytes) {
  // Stores of a few hundred bytes are turned to text every boot; a table beats a format call.
  static constexpr char kDigits[] = "0123456789abcdef";
  // The string is sized up front and filled two characters per byte: {0xab, 0x01} gives "ab01".
  std::string s(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return s;
}

std::string toUtf8(const std::u16string &s) {
  // Returns only the text of the conversion result; any problem the conversion reports is not
  // passed on.
  return utf16ToUtf8(s).text;
}

namespace {

// What the parse of one board file carries from key to key.
struct ParseState {
  const Reader &r;
  Board &b;
  const std::filesystem::path &baseDirectory;
};

void parseName(ParseState &s, const json &v) {
  if (!v.is_string())
    s.r.fail("name", "a string");
  s.b.name = v.get<std::string>();
}

void parseSuperio(ParseState &s, const json &v) {
  // Replaces the fitted chips with the parsed list; their ports are checked later, in
  // checkAllChipPorts.
  s.b.machine.superio = parseChips(s.r, v, "superio");
}

void parsePci(ParseState &s, const json &v) {
  const Reader &r = s.r;
  r.list(v, "pci", kMaxPciFunctions, "a list of PCI functions");
  std::set<PciAddress> seen;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string f = fmt::format("pci[{}]", i);
    const json &e = v[i];
    if (!e.is_object())
      r.fail(f, "an object {\"address\", \"registers\"}");
    r.onlyKeys(e, f, {"address", "registers", "mmio"});
    PciFunctionConfig fn;
    fn.address = parsePciAddress(r, r.member(e, "address", f), f + ".address");
    // PCI addresses are compared as parsed values, and the text form allows only one spelling per
    // function.
    if (!seen.insert(fn.address).second)
      r.fail(f + ".address", "each PCI function listed once");
    if (auto regs = e.find("registers"); regs != e.end()) {
      if (!regs->is_object())
        r.fail(f + ".registers", "an object of \"offset\": dword");
      // One bit per dword of the 4 KiB configuration space; the offset 0xffc maps to index 0x3ff.
      std::bitset<0x400> given;
      for (auto rr = regs->begin(); rr != regs->end(); ++rr) {
        const std::string rf = f + ".registers." + rr.key();
        const auto off = r.number(json(rr.key()), rf, 0xFFC, "a dword offset");
        if (off % 4 != 0)
          r.fail(rf, "a dword-aligned offset");
        // "0x10" and "16" are one register: given both ways, one value would be lost.
        if (given.test(off / 4))
          r.fail(rf, "each register listed once");
        given.set(off / 4);
        const auto val = r.number(rr.value(), rf, 0xFFFFFFFF, "a 32-bit value");
        fn.dwords.push_back({static_cast<uint16_t>(off), static_cast<uint32_t>(val)});
      }
    }
    if (auto mmio = e.find("mmio"); mmio != e.end())
      fn.mmio = parseMmio(r, *mmio, f + ".mmio");
    s.b.machine.pci.push_back(fn);
  }
  // NIC windows are checked only after every function is read, because the check needs the whole
  // list. Its problem is reported at the function's own path.
  if (auto problem = checkNicWindows(s.b.machine.pci))
    r.fail(fmt::format("pci[{}].{}", problem->function, problem->field), problem->expected);
}

void parseTscHz(ParseState &s, const json &v) {
  // A clock that never ticks would stall every wait on the time-stamp counter.
  s.b.machine.tscHz = s.r.count(v, "tsc_hz", 1, 100'000'000'000ull, "a TSC frequency in Hz");
}

void parseSystemTableRevision(ParseState &s, const json &v) {
  s.b.systemTableRevision = static_cast<uint32_t>(
      s.r.number(v, "system_table_revision", 0xFFFFFFFF, "a system table revision"));
}

void parseVariables(ParseState &s, const json &v) {
  const Reader &r = s.r;
  if (!v.is_array())
    r.fail("variables", "a list of variables");
  // The variable count is checked before any entry is read.
  if (v.size() > kMaxVariables)
    r.fail("variables", fmt::format("at most {} variables, got {}", kMaxVariables, v.size()));
  std::set<VariableKey> keys;
  uint64_t dataBytes = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string f = fmt::format("variables[{}]", i);
    const json &e = v[i];
    if (!e.is_object())
      r.fail(f, "an object {\"name\", \"guid\", \"attributes\", \"data\"}");
    r.onlyKeys(e, f, {"name", "guid", "attributes", "data", "fields"});
    VariableInit var;
    const json &name = r.member(e, "name", f);
    if (!name.is_string())
      r.fail(f + ".name", "a string");
    var.name = fromUtf8(r, name.get<std::string>(), f + ".name");
    const json &guid = r.member(e, "guid", f);
    // A GUID that is not a string is refused with the same message as one that fails to parse.
    auto g = guid.is_string() ? Guid::parse(guid.get<std::string>()) : std::nullopt;
    if (!g)
      r.fail(f + ".guid", "a GUID in registry form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
    var.guid = *g;
    if (auto a = e.find("attributes"); a != e.end())
      var.attributes =
          static_cast<uint32_t>(r.number(*a, f + ".attributes", 0xFFFFFFFF, "attributes"));
    // This also checks the default attributes used when "attributes" is left out.
    if (!storableAttributes(var.attributes))
      r.fail(f + ".attributes",
             fmt::format("attributes SetVariable accepts (some of 0x1 non-volatile, 0x2 "
                         "boot-service, 0x4 runtime access; runtime only with boot-service), "
                         "got {:#x}",
                         var.attributes));
    var.data = parseVariableData(r, e, f, var);
    if (var.data.empty())
      r.fail(f + ".data", "at least one byte (SetVariable deletes a variable written without "
                          "data)");
    if (var.data.size() > kMaxVariableDataSize)
      r.fail(f + ".data",
             fmt::format("at most {} bytes, got {}", kMaxVariableDataSize, var.data.size()));
    dataBytes += var.data.size();
    // The total data size is summed across entries, so a board can be refused at a variable that
    // fits on its own.
    if (dataBytes > kMaxStoreDataSize)
      r.fail(f + ".data",
             fmt::format("at most {} bytes of data for all variables together", kMaxStoreDataSize));
    // The duplicate check comes after the data checks, so a duplicate with bad data is reported
    // for its data.
    if (!keys.insert({var.name, var.guid}).second)
      r.fail(f, "each variable (name and GUID) listed once");
    s.b.variables.push_back(std::move(var));
  }
}

void parseFaults(ParseState &s, const json &v) {
  const Reader &r = s.r;
  r.list(v, "faults", kMaxFaultRules, "a list of {\"service\", \"call\", \"status\"}");
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string f = fmt::format("faults[{}]", i);
    const json &e = v[i];
    if (!e.is_object())
      r.fail(f, "an object {\"service\", \"call\", \"status\"}");
    r.onlyKeys(e, f, {"service", "call", "status"});
    FaultRule rule;
    const json &svc = r.member(e, "service", f);
    if (!svc.is_string() || !isFaultableService(svc.get_ref<const std::string &>()))
      r.fail(f + ".service", "the name of a service the platform counts, such as "
                             "\"InstallPpi\" or \"SetVariable\" (docs/board-file.md lists "
                             "them), got " +
                                 describe(svc));
    rule.service = svc.get<std::string>();
    if (auto c = e.find("call"); c != e.end())
      rule.call = static_cast<uint32_t>(
          r.count(*c, f + ".call", 0, 0xFFFFFFFF, "a call number (0: every call)"));
    const json &status = r.member(e, "status", f);
    // A string that is a known status name is used by name; any other string or an integer goes
    // through number. For example, "0x8000000000000003" passes as a number.
    const auto named =
        status.is_string() ? statusFromName(status.get_ref<const std::string &>()) : std::nullopt;
    rule.status = named ? *named
                        : r.number(status, f + ".status", UINT64_MAX,
                                   "an EFI_STATUS, by name (\"EFI_DEVICE_ERROR\") or number");
    // A fault stands for a failed call: a success status without the work done would hand
    // firmware unset results (an empty buffer reported as read).
    if (!EFI_ERROR(rule.status))
      r.fail(f + ".status", "an error status (high bit set), such as 0x8000000000000003");
    s.b.faults.push_back(rule);
  }
}

void parseBoots(ParseState &s, const json &v) {
  const Reader &r = s.r;
  // Entry i changes boot i + 1, as machineForBoot reads it.
  r.list(v, "boots", kMaxBootChanges, "a list of per-boot changes");
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string f = fmt::format("boots[{}]", i);
    const json &e = v[i];
    if (!e.is_object())
      r.fail(f, "an object");
    r.onlyKeys(e, f, {"superio"});
    BootChange change;
    if (auto c = e.find("superio"); c != e.end())
      change.superio = parseChips(r, *c, f + ".superio");
    s.b.boots.push_back(std::move(change));
  }
}

// Every chip of every boot keeps clear of the ports the platform itself decodes.
void checkAllChipPorts(ParseState &s) {
  // This runs as the afterward step of "boots", whose row follows "superio" and "pci", so the PCI
  // functions that place the PM timer are already read. It runs even when "boots" is absent, so
  // the fitted chips are always checked.
  const std::vector<PortRange> taken = platformPorts(s.b.machine.pci);
  checkChipPorts(s.r, s.b.machine.superio, "superio", taken);
  for (size_t i = 0; i < s.b.boots.size(); ++i)
    if (s.b.boots[i].superio)
      checkChipPorts(s.r, *s.b.boots[i].superio, fmt::format("boots[{}].superio", i), taken);
}

// "firmware_volumes": [{"file": PATH}, {"built": NAME} or {"data": HEX}]. The volume images are
// read and checked when a platform is made from the board.
void parseFirmwareVolumes(ParseState &s, const json &v) {
  const Reader &r = s.r;
  r.list(v, "firmware_volumes", kMaxFirmwareVolumes,
         "a list of {\"file\": PATH} or {\"data\": HEX}");
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string f = fmt::format("firmware_volumes[{}]", i);
    const json &e = v[i];
    // Adding the three contains() results counts the source keys. Exactly one must be present, so
    // {} and {"file", "data"} are both refused.
    if (!e.is_object() || e.contains("file") + e.contains("built") + e.contains("data") != 1)
      r.fail(f, "an object with one of \"file\" (a volume image), \"built\" (a volume the "
                "build makes) or \"data\" (its bytes in hex)");
    r.onlyKeys(e, f, {"file", "built", "data"});
    FirmwareVolumeInit fv;
    if (auto built = e.find("built"); built != e.end()) {
      fv.built = builtVolumeName(r, *built, f + ".built");
    } else if (auto file = e.find("file"); file != e.end()) {
      if (!file->is_string() || file->get<std::string>().empty())
        r.fail(f + ".file", "the path of a firmware volume image");
      fv.file = file->get<std::string>();
      // With an empty base directory, a relative path stays relative.
      if (fv.file.is_relative() && !s.baseDirectory.empty())
        fv.file = s.baseDirectory / fv.file;
    } else {
      // Reached only when "data" is the one key present.
      fv.image = parseHexBytes(r, e["data"], f + ".data");
    }
    s.b.firmwareVolumes.push_back(std::move(fv));
  }
}

// The drivers come from the first volume unless "drivers_volume" says otherwise.
void defaultDriversVolume(ParseState &s) {
  // This runs after "firmware_volumes" whether or not that key is given, and before the
  // "drivers_volume" row, so an explicit "drivers_volume" replaces the default. With no volumes it
  // is left unset.
  if (!s.b.firmwareVolumes.empty())
    s.b.driversVolume = 0;
}

void parseDriversVolume(ParseState &s, const json &v) {
  // null clears a default set by defaultDriversVolume, leaving a device handle without a volume.
  if (v.is_null()) {
    s.b.driversVolume.reset();
    return;
  }
  // The upper bound below would underflow with no volumes, so that case is refused first, and null
  // is the only value allowed.
  if (s.b.firmwareVolumes.empty())
    s.r.fail("drivers_volume", "null: the board lists no firmware volumes");
  // With three volumes the index may be 0 to 2.
  s.b.driversVolume = s.r.count(v, "drivers_volume", 0, s.b.firmwareVolumes.size() - 1,
                                "an index into firmware_volumes, or null");
}

void parseBool(const Reader &r, const json &v, const char *field, bool &out) {
  if (!v.is_boolean())
    r.fail(field, "true or false");
  out = v.get<bool>();
}

void parseAcpiSupport(ParseState &s, const json &v) {
  parseBool(s.r, v, "acpi_support", s.b.acpiSupport);
}

void parseCmosKey(ParseState &s, const json &v) {
  s.b.cmos = parseCmos(s.r, v);
}

void parseSetupData(ParseState &s, const json &v) {
  // null leaves setupData unset, which means there is no producer.
  if (v.is_null())
    return;
  if (!v.is_object())
    s.r.fail("setup_data", "an object of setup-data fields, or null (no producer)");
  s.r.onlyKeys(
      v, "setup_data",
      {"EthernetRegE00Enable", "PresenceCheckEnable", "PresenceDeviceId", "PresenceVendorId"});
  SetupDataInit d;
  const auto field = [&](const char *name, uint64_t max, const char *what) -> uint64_t {
    auto f = v.find(name);
    // A field left out is 0, as it is in the record itself.
    return f == v.end() ? 0 : s.r.number(*f, std::string("setup_data.") + name, max, what);
  };
  d.ethernetRegE00Enable = static_cast<uint8_t>(field("EthernetRegE00Enable", 0xFF, "a byte"));
  d.presenceCheckEnable = static_cast<uint8_t>(field("PresenceCheckEnable", 0xFF, "a byte"));
  d.presenceDeviceId = static_cast<uint16_t>(field("PresenceDeviceId", 0xFFFF, "a device ID"));
  d.presenceVendorId = static_cast<uint16_t>(field("PresenceVendorId", 0xFFFF, "a vendor ID"));
  s.b.setupData = d;
}

void parsePcd(ParseState &s, const json &v) {
  parseBool(s.r, v, "pcd", s.b.pcdProtocol);
}

void parseSmm(ParseState &s, const json &v) {
  if (!v.is_object())
    s.r.fail("smm", "an object {\"communication\", \"base2\", \"smm_instance\"}");
  s.r.onlyKeys(v, "smm", {"communication", "base2", "smm_instance"});
  // Only the flags given are changed; the others keep their defaults.
  for (auto [key, flag] :
       {std::pair{"communication", &s.b.smm.communication}, std::pair{"base2", &s.b.smm.base2},
        std::pair{"smm_instance", &s.b.smm.smmInstance}}) {
    auto f = v.find(key);
    if (f == v.end())
      continue;
    if (!f->is_boolean())
      s.r.fail(std::string("smm.") + key, "true or false");
    *flag = f->get<bool>();
  }
}

void parseReadyToLock(ParseState &s, const json &v) {
  // A non-string value becomes "", which matches no name and is refused with describe's account of
  // the value.
  const std::string name = v.is_string() ? v.get<std::string>() : "";
  if (name == "after_drivers")
    s.b.readyToLock = ReadyToLock::AfterDrivers;
  else if (name == "before_drivers")
    s.b.readyToLock = ReadyToLock::BeforeDrivers;
  else if (name == "none")
    s.b.readyToLock = ReadyToLock::None;
  else
    s.r.fail("ready_to_lock",
             "\"after_drivers\", \"before_drivers\" or \"none\", got " + describe(v));
}

void parseTscTableHz(ParseState &s, const json &v) {
  // null leaves the table uninstalled; any 64-bit value, including 0, is accepted otherwise.
  if (!v.is_null())
    s.b.tscTableHz = s.r.count(v, "tsc_table_hz", 0, UINT64_MAX,
                               "a TSC frequency in Hz, or null (no table installed)");
}

void parseS3(ParseState &s, const json &v) {
  s.b.s3.cycles = static_cast<unsigned>(
      s.r.count(v, "s3", 0, 100, "a number of S3 sleep and resume cycles after the boot"));
}

void parseS3Tamper(ParseState &s, const json &v) {
  const std::string expected = "a list of " + s3TamperNameList();
  s.r.list(v, "s3_tamper", kMaxS3Tampers, expected);
  for (size_t i = 0; i < v.size(); ++i) {
    const json &e = v[i];
    // Names are appended in the order given.
    auto t = e.is_string() ? s3TamperFromName(e.get<std::string>()) : std::nullopt;
    if (!t)
      s.r.fail(fmt::format("s3_tamper[{}]", i), expected);
    s.b.s3.tamper.push_back(*t);
  }
}

void parseS3SmmRecords(ParseState &s, const json &v) {
  const Reader &r = s.r;
  r.list(v, "s3_smm_records", kMaxSmmRecords, "a list of {\"address\", \"value\"}");
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string f = fmt::format("s3_smm_records[{}]", i);
    const json &e = v[i];
    if (!e.is_object())
      r.fail(f, "an object {\"address\", \"value\"}");
    r.onlyKeys(e, f, {"address", "value"});
    SmmRecordInit rec;
    rec.address =
        r.number(r.member(e, "address", f), f + ".address", UINT64_MAX, "a register address");
    rec.value = static_cast<uint32_t>(
        r.number(r.member(e, "value", f), f + ".value", 0xFFFFFFFF, "a 32-bit value"));
    s.b.s3.smmRecords.push_back(rec);
  }
}

void parseS3LockboxFault(ParseState &s, const json &v) {
  auto f = v.is_string() ? s3LockboxFaultFromName(v.get<std::string>()) : std::nullopt;
  if (!f)
    s.r.fail("s3_lockbox_fault", "\"none\", \"no-restore-in-place\", \"lose-table\" or "
                                 "\"lose-address\"");
  s.b.s3.lockboxFault = *f;
}

void parsePmTimer(ParseState &s, const json &v) {
  // null marks the timer as not fitted, which printPmTimer writes back as null.
  if (v.is_null()) {
    s.b.machine.pmTimer.fitted = false;
    return;
  }
  if (!v.is_object())
    s.r.fail("pm_timer", "an object {\"start\", \"frozen\"}, or null (no PM timer)");
  s.r.onlyKeys(v, "pm_timer", {"start", "frozen"});
  // Keys left out keep the machine's current values. The start value is capped at the timer mask.
  if (auto f = v.find("start"); f != v.end())
    s.b.machine.pmTimer.start = static_cast<uint32_t>(
        s.r.number(*f, "pm_timer.start", kPmTimerMask, "a 24-bit timer count"));
  if (auto f = v.find("frozen"); f != v.end())
    parseBool(s.r, *f, "pm_timer.frozen", s.b.machine.pmTimer.frozen);
}

const char *readyToLockName(ReadyToLock when) {
  // AfterDrivers and any value not listed both fall through to "after_drivers".
  switch (when) {
  case ReadyToLock::BeforeDrivers:
    return "before_drivers";
  case ReadyToLock::None:
    return "none";
  case ReadyToLock::AfterDrivers:
    break;
  }
  return "after_drivers";
}

json chipsToJson(const std::vector<SuperIoChipConfig> &chips) {
  json list = json::array();
  for (const auto &c : chips) {
    // Numbers are written as hex strings, which parseChips reads back through Reader::number.
    json j = {{"port", fmt::format("{:#x}", c.port)},
              {"key", c.key ? fmt::format("{:#x}", *c.key) : "none"},
              {"id", fmt::format("{:#x}", c.chipId)}};
    // Only false is written, because parseChips leaves the field at its default when the key is
    // absent.
    if (!c.answersKeyedProbe)
      j["answers_keyed_probe"] = false;
    if (!c.initialRegisters.empty()) {
      json regs = json::array();
      for (const auto &r : c.initialRegisters)
        regs.push_back({{"ldn", r.ldn < 0 ? std::string("global") : fmt::format("{:#x}", r.ldn)},
                        {"reg", fmt::format("{:#x}", r.reg)},
                        {"value", fmt::format("{:#x}", r.value)}});
      j["registers"] = regs;
    }
    list.push_back(j);
  }
  return list;
}

// A variable whose known layout describes it whole is printed by its named bytes.
json variableToJson(const VariableInit &v) {
  json j = {{"name", toUtf8(v.name)}, {"guid", v.guid.str()}, {"attributes", v.attributes}};
  const VariableLayout *layout = knownVariableLayout(v.name, v.guid);
  // Named bytes are printed only when describedByFields accepts the data; otherwise the whole
  // buffer goes out as hex.
  if (layout && describedByFields(*layout, v.data)) {
    json fields = json::object();
    for (const auto &f : layout->fields)
      fields[std::string(f.name)] = v.data[f.offset];
    j["fields"] = fields;
  } else {
    j["data"] = toHex(v.data);
  }
  return j;
}

json printName(const Board &b) {
  return b.name;
}

json printSuperio(const Board &b) {
  return chipsToJson(b.machine.superio);
}

json printPci(const Board &b) {
  json pci = json::array();
  for (const auto &f : b.machine.pci) {
    json regs = json::object();
    // {:#010x} pads values to eight digits, so 0x400 prints as "0x00000400".
    for (const auto &d : f.dwords)
      regs[fmt::format("{:#x}", d.offset)] = fmt::format("{:#010x}", d.value);
    // Printed as "00:1f.0", the same two-digit, two-digit, one-digit form that parsePciAddress
    // accepts.
    json fn = {{"address", fmt::format("{:02x}:{:02x}.{:x}", f.address.bus, f.address.device,
                                       f.address.function)},
               {"registers", regs}};
    if (f.mmio) {
      json mmio = json::object();
      for (const auto &m : *f.mmio)
        mmio[fmt::format("{:#x}", m.offset)] = fmt::format("{:#010x}", m.value);
      fn["mmio"] = mmio;
    }
    pci.push_back(fn);
  }
  return pci;
}

json printTscHz(const Board &b) {
  return b.machine.tscHz;
}

json printSystemTableRevision(const Board &b) {
  return fmt::format("{:#010x}", b.systemTableRevision);
}

json printVariables(const Board &b) {
  json vars = json::array();
  for (const auto &v : b.variables)
    vars.push_back(variableToJson(v));
  return vars;
}

json printFaults(const Board &b) {
  json faults = json::array();
  for (const auto &f : b.faults)
    faults.push_back(
        {{"service", f.service}, {"call", f.call}, {"status", fmt::format("{:#x}", f.status)}});
  return faults;
}

json printBoots(const Board &b) {
  json boots = json::array();
  for (const auto &c : b.boots) {
    json j = json::object();
    if (c.superio)
      j["superio"] = chipsToJson(*c.superio);
    boots.push_back(j);
  }
  return boots;
}

json printFirmwareVolumes(const Board &b) {
  json volumes = json::array();
  for (const auto &v : b.firmwareVolumes)
    volumes.push_back(!v.built.empty() ? json{{"built", v.built}}
                      : v.file.empty() ? json{{"data", toHex(v.image)}}
                                       : json{{"file", v.file.string()}});
  return volumes;
}

json printDriversVolume(const Board &b) {
  return b.driversVolume ? json(*b.driversVolume) : json(nullptr);
}

json printAcpiSupport(const Board &b) {
  return b.acpiSupport;
}

json printCmos(const Board &b) {
  json cmos = {{"battery_lost", b.cmos.batteryLost}, {"seed", b.cmos.seed}};
  for (auto [key, bank] :
       {std::pair{"standard", &b.cmos.standard}, std::pair{"extended", &b.cmos.extended}}) {
    json cells = json::object();
    for (const auto &[cell, value] : *bank)
      cells[fmt::format("{:#04x}", cell)] = fmt::format("{:#04x}", value);
    cmos[key] = cells;
  }
  return cmos;
}

json printPmTimer(const Board &b) {
  if (!b.machine.pmTimer.fitted)
    return nullptr;
  // {:#08x} gives "0x" plus six digits, matching the 24-bit count.
  return {{"start", fmt::format("{:#08x}", b.machine.pmTimer.start)},
          {"frozen", b.machine.pmTimer.frozen}};
}

json printSetupData(const Board &b) {
  if (!b.setupData)
    return nullptr;
  // The two enable bytes are written as JSON numbers and the IDs as four-digit hex strings;
  // parseSetupData accepts both forms.
  return {{"EthernetRegE00Enable", b.setupData->ethernetRegE00Enable},
          {"PresenceCheckEnable", b.setupData->presenceCheckEnable},
          {"PresenceDeviceId", fmt::format("{:#06x}", b.setupData->presenceDeviceId)},
          {"PresenceVendorId", fmt::format("{:#06x}", b.setupData->presenceVendorId)}};
}

json printPcd(const Board &b) {
  return b.pcdProtocol;
}

json printSmm(const Board &b) {
  return {{"communication", b.smm.communication},
          {"base2", b.smm.base2},
          {"smm_instance", b.smm.smmInstance}};
}

json printReadyToLock(const Board &b) {
  return readyToLockName(b.readyToLock);
}

json printTscTableHz(const Board &b) {
  return b.tscTableHz ? json(*b.tscTableHz) : json(nullptr);
}

json printS3(const Board &b) {
  return b.s3.cycles;
}

json printS3Tamper(const Board &b) {
  json tamper = json::array();
  for (S3Tamper t : b.s3.tamper)
    tamper.push_back(s3TamperName(t));
  return tamper;
}

json printS3SmmRecords(const Board &b) {
  json smmRecords = json::array();
  for (const auto &rec : b.s3.smmRecords)
    smmRecords.push_back({{"address", fmt::format("{:#x}", rec.address)},
                          {"value", fmt::format("{:#x}", rec.value)}});
  return smmRecords;
}

json printS3LockboxFault(const Board &b) {
  return s3LockboxFaultName(b.s3.lockboxFault);
}

// One row per top-level key of a board file, in the order the keys are read (a file with several
// mistakes is refused for the first of them in this order). `docs/board-file.md` lists the same
// rows (a test holds them equal); `--print-default-board` prints every key by its row.
struct BoardKey {
  BoardKeyDoc doc;
  // Null for every row except those that fill in defaults or check across keys.
  void (*parse)(ParseState &, const json &); // when the key is given
  void (*afterward)(ParseState &);           // whether given or not
  json (*print)(const Board &);
};

// Each row names its key, documents it, and provides the functions that parse and print it.
const BoardKey kBoardKeys[] = {
    {{"name", "string", "shown in the account"}, parseName, nullptr, printName},
    {{"superio", "list of chips", "the Super I/O chips fitted (see below)"},
     parseSuperio,
     nullptr,
     printSuperio},
    {{"pci", "list of functions",
      "PCI functions, their initial configuration registers and, for Ethernet controllers, the "
      "registers behind BAR0"},
     parsePci,
     nullptr,
     printPci},
    {{"tsc_hz", "number", "time-stamp-counter frequency of the virtual clock (default 1.6 GHz)"},
     parseTscHz,
     nullptr,
     printTscHz},
    {{"system_table_revision", "number",
      "`Hdr.Revision` of the EFI system table the DXE drivers get (default 0x00020046)"},
     parseSystemTableRevision,
     nullptr,
     printSystemTableRevision},
    {{"variables", "list",
      "the variable store at the first boot, each variable's bytes in hex or, for \"Setup\", by "
      "name (not loaded when `--nvram` names an existing store file; boardsim says so on "
      "stderr)"},
     parseVariables,
     nullptr,
     printVariables},
    {{"faults", "list", "service calls to fail"}, parseFaults, nullptr, printFaults},
    {{"boots", "list", "what changes on boot 2, 3, ... of a `--boots N` run"},
     parseBoots,
     checkAllChipPorts,
     printBoots},
    {{"firmware_volumes", "list",
      "firmware volume images offered to the DXE drivers: a file, a volume the build makes, or "
      "bytes"},
     parseFirmwareVolumes,
     defaultDriversVolume,
     printFirmwareVolumes},
    {{"drivers_volume", "index or null", "the volume the DXE drivers were loaded from"},
     parseDriversVolume,
     nullptr,
     printDriversVolume},
    {{"acpi_support", "bool", "whether the ACPI support protocol is present (default true)"},
     parseAcpiSupport,
     nullptr,
     printAcpiSupport},
    {{"cmos", "object", "CMOS contents at the first boot"}, parseCmosKey, nullptr, printCmos},
    {{"setup_data", "object or null",
      "the platform setup-data producer and the fields of its record (default: none)"},
     parseSetupData,
     nullptr,
     printSetupData},
    {{"pcd", "bool", "whether EFI_PCD_PROTOCOL is installed (default true)"},
     parsePcd,
     nullptr,
     printPcd},
    {{"smm", "object", "which SMM services the platform offers"}, parseSmm, nullptr, printSmm},
    {{"ready_to_lock", "string",
      "when the ready-to-lock protocols are installed (default `\"after_drivers\"`)"},
     parseReadyToLock,
     nullptr,
     printReadyToLock},
    {{"tsc_table_hz", "number or null",
      "a TSC frequency configuration table already installed, with its value (default null)"},
     parseTscTableHz,
     nullptr,
     printTscTableHz},
    {{"s3", "number",
      "S3 sleep and resume cycles after the boot reached ready-to-boot (0 to 100; default 0, "
      "the default board 1); `boardsim --s3 N` overrides it"},
     parseS3,
     nullptr,
     printS3},
    {{"s3_tamper", "list",
      "attacks of the operating system phase before every sleep: `\"entry-value\"` (the first "
      "entry's data in the table), `\"total-length\"` (the header's total length), "
      "`\"zero-script-base\"`, `\"redirect-script-base\"` (the boot-time state's `ScriptBase` "
      "zeroed or pointed at garbage), `\"forged-table\"` (a forged table elsewhere, `ScriptBase` "
      "pointed at it), `\"last-entry-value\"`, `\"last-entry-address\"` (the last memory-write "
      "entry of the table, up to the header's total length, which is a run-time entry when "
      "`s3_smm_records` made one: its data set to 0xDEADBEEF, or its address set to the first "
      "entry's)"},
     parseS3Tamper,
     nullptr,
     printS3Tamper},
    {{"s3_smm_records", "list",
      "`[{\"address\", \"value\"}]`: before every sleep, an SMI handler of the SMM instance "
      "(`\"smm\": {\"smm_instance\": true}`) writes each 32-bit value to its address and records "
      "the write with the instance's SMM-resident recorder, so the resume path must replay it"},
     parseS3SmmRecords,
     nullptr,
     printS3SmmRecords},
    {{"s3_lockbox_fault", "string",
      "a lockbox service that fails the resume path: `\"none\"` (default), "
      "`\"no-restore-in-place\"` (every lockbox loses the attribute), `\"lose-table\"`, "
      "`\"lose-address\"` (that lockbox is gone)"},
     parseS3LockboxFault,
     nullptr,
     printS3LockboxFault},
    {{"pm_timer", "object or null",
      "the ACPI power-management timer's start value, or a timer that never advances; null: "
      "the board has no PM timer"},
     parsePmTimer,
     nullptr,
     printPmTimer},
};

} // namespace

std::vector<BoardKeyDoc> boardKeyDocs() {
  std::vector<BoardKeyDoc> out;
  // Returned in table order, which is also the order in which parseBoard reads the keys.
  for (const BoardKey &k : kBoardKeys)
    out.push_back(k.doc);
  return out;
}

Board parseBoard(const json &doc, const std::string &fileName,
                 const std::filesystem::path &baseDirectory) {
  Reader r(fileName);
  // The shape checks, including unknown top-level keys, all run before any key is parsed, so they
  // are reported first.
  if (!doc.is_object())
    r.fail("(top level)", "a JSON object");
  if (depthOf(doc) > kMaxDepth)
    r.fail("(top level)", fmt::format("a document nested at most {} levels deep", kMaxDepth));
  std::set<std::string> known;
  for (const BoardKey &k : kBoardKeys)
    known.insert(std::string(k.doc.name));
  r.onlyKeys(doc, "(top level)", known);
  Board b;
  // Set before any parse step, so the Board carries the file name it was read from.
  b.file = fileName;
  ParseState state{r, b, baseDirectory};
  for (const BoardKey &k : kBoardKeys) {
    // The position in kBoardKeys decides the order, not the order of keys in the file.
    if (auto it = doc.find(std::string(k.doc.name)); it != doc.end())
      k.parse(state, *it);
    if (k.afterward)
      k.afterward(state);
  }
  return b;
}

Board loadBoardFile(const std::filesystem::path &file) {
  // A folder, a device or a FIFO given by mistake is refused by name instead of read.
  FileRead read = readRegularFile(file, kMaxBoardFileSize);
  if (!read.bytes)
    throw BoardError(file.string(), "(file)", "a readable board file (" + read.error + ")");
  json doc = parseBoardText(*read.bytes, file.string());
  // Volume files named relative to the board file are found beside it, wherever boardsim runs.
  return parseBoard(doc, file.string(), std::filesystem::absolute(file).parent_path());
}

json boardToJson(const Board &b) {
  json doc = json::object();
  // Every row is written, including keys still at their defaults, so the output names every
  // top-level key.
  for (const BoardKey &k : kBoardKeys)
    doc[std::string(k.doc.name)] = k.print(b);
  return doc;
}

} // namespace sim
