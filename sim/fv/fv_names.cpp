/*
 * Maps file and section type codes to their names and back, for listings and command lines. Two
 * constant tables pair each named code with its name. nameOf scans a table for a code's display
 * name. parseType first matches text against the names, ignoring case, and only then reads it as a
 * decimal or 0x-prefixed hex number that must fit in a byte. Both directions search linearly, and
 * the first matching entry wins.
 */
#include "sim/fv/fv_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace sim::fv {
namespace {

using NameTable = std::pair<uint8_t, std::string_view>;

constexpr std::array<NameTable, 16> kFileTypes{{
    {0x01, "RAW"},
    {0x02, "FREEFORM"},
    {0x03, "SECURITY_CORE"},
    {0x04, "PEI_CORE"},
    {0x05, "DXE_CORE"},
    {0x06, "PEIM"},
    {0x07, "DRIVER"},
    {0x08, "COMBINED_PEIM_DRIVER"},
    {0x09, "APPLICATION"},
    {0x0A, "MM"},
    {0x0B, "FIRMWARE_VOLUME_IMAGE"},
    {0x0C, "COMBINED_MM_DXE"},
    {0x0D, "MM_CORE"},
    {0x0E, "MM_STANDALONE"},
    {0x0F, "MM_CORE_STANDALONE"},
    {0xF0, "FFS_PAD"},
}};

constexpr std::array<NameTable, 15> kSectionTypes{{
    {0x01, "COMPRESSION"},
    {0x02, "GUID_DEFINED"},
    {0x03, "DISPOSITION"},
    {0x10, "PE32"},
    {0x11, "PIC"},
    {0x12, "TE"},
    {0x13, "DXE_DEPEX"},
    {0x14, "VERSION"},
    {0x15, "USER_INTERFACE"},
    {0x16, "COMPATIBILITY16"},
    {0x17, "FIRMWARE_VOLUME_IMAGE"},
    {0x18, "FREEFORM_SUBTYPE_GUID"},
    {0x19, "RAW"},
    {0x1B, "PEI_DEPEX"},
    {0x1C, "MM_DEPEX"},
}};

template <size_t N> std::string_view nameOf(const std::array<NameTable, N> &table, uint8_t type) {
  for (const auto &[value, name] : table)
    if (value == type)
      return name;
  // Any code without an entry, such as 0xF1 as a file type, gets this same text, so a listing
  // cannot tell two unnamed codes apart by name.
  return "UNKNOWN";
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first so that std::equal never reads past the end of b. Each char is
  // cast to unsigned char because std::toupper is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::optional<uint8_t> parseNumber(std::string_view text) {
  int base = 10;
  // The size must exceed 2, so "0x" on its own stays decimal and then fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // This rejects trailing characters ("25z"), values that do not fit a byte ("256") and empty
  // text. "0x19" gives 25. A sign is never accepted, because from_chars takes no '+' and no '-'
  // for an unsigned value.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 0xFF)
    return std::nullopt;
  return static_cast<uint8_t>(value);
}

template <size_t N>
std::optional<uint8_t> parseType(const std::array<NameTable, N> &table, std::string_view text) {
  // A name such as "pe32" matches "PE32" and gives 0x10. Only when no name matches is the text
  // read as a number, so "0x10" gives the same result.
  for (const auto &[value, name] : table)
    if (equalsIgnoreCase(text, name))
      return value;
  return parseNumber(text);
}

} // namespace

std::string_view fileTypeName(uint8_t type) {
  return nameOf(kFileTypes, type);
}
std::string_view sectionTypeName(uint8_t type) {
  return nameOf(kSectionTypes, type);
}
std::optional<uint8_t> parseFileType(std::string_view text) {
  return parseType(kFileTypes, text);
}
std::optional<uint8_t> parseSectionType(std::string_view text) {
  return parseType(kSectionTypes, text);
}

} // namespace sim::fv
