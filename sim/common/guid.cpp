/*
 * Converts between a GUID's registry text and its 16 stored bytes. The first three groups are
 * stored little-endian, so parse and str reverse their bytes, while the last two groups keep text
 * order.
 */
#include "sim/common/guid.h"

#include <cctype>
#include <cstring>
#include <ostream>

namespace sim {
namespace {
// Returns -1 for any non-hex character, and parseHex takes that as failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

bool parseHex(std::string_view s, uint64_t &out) {
  out = 0;
  for (char c : s) {
    int v = hexValue(c);
    if (v < 0)
      return false;
    out = out << 4 | static_cast<uint64_t>(v);
  }
  // An empty group fails; the caller's fixed substrings keep every group at 12 digits or fewer,
  // which fits in 64 bits.
  return !s.empty();
}
} // namespace

std::optional<Guid> Guid::parse(std::string_view text) {
  // Braces are dropped only as a pair around exactly 36 characters; a single brace fails the
  // length check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  uint64_t d1, d2, d3, d4a, d4b;
  if (!parseHex(text.substr(0, 8), d1) || !parseHex(text.substr(9, 4), d2) ||
      !parseHex(text.substr(14, 4), d3) || !parseHex(text.substr(19, 4), d4a) ||
      !parseHex(text.substr(24, 12), d4b))
    return std::nullopt;
  std::array<uint8_t, 8> d4{};
  // The fourth group gives Data4[0..1] and the fifth gives Data4[2..7], high byte first: "B101"
  // yields 0xB1, 0x01.
  d4[0] = static_cast<uint8_t>(d4a >> 8);
  d4[1] = static_cast<uint8_t>(d4a);
  for (int i = 0; i < 6; ++i)
    d4[2 + i] = static_cast<uint8_t>(d4b >> (8 * (5 - i)));
  return Guid(static_cast<uint32_t>(d1), static_cast<uint16_t>(d2), static_cast<uint16_t>(d3), d4);
}

Guid Guid::fromBytes(const void *p) {
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return Guid(b);
}

std::string Guid::str() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto hex = [&](std::string &out, uint8_t v) {
    out += digits[v >> 4];
    out += digits[v & 15];
  };
  std::string s;
  // Stored bytes 4F C2 D1 59 print as "59D1C24F".
  for (int i = 3; i >= 0; --i)
    hex(s, bytes_[i]);
  s += '-';
  hex(s, bytes_[5]);
  hex(s, bytes_[4]);
  s += '-';
  hex(s, bytes_[7]);
  hex(s, bytes_[6]);
  s += '-';
  hex(s, bytes_[8]);
  hex(s, bytes_[9]);
  s += '-';
  for (int i = 10; i < 16; ++i)
    hex(s, bytes_[i]);
  return s;
}

void PrintTo(const Guid &g, std::ostream *out) {
  *out << g.str();
}

} // namespace sim
