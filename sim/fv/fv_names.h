// Names of file and section types, for listings and command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::fv {

// "FREEFORM", "RAW", ...; a type without a name gives "UNKNOWN".
std::string_view fileTypeName(uint8_t type);
std::string_view sectionTypeName(uint8_t type);

// A name as above (any case) or a number ("0x19", "25"); nullopt for anything else.
std::optional<uint8_t> parseFileType(std::string_view text);
std::optional<uint8_t> parseSectionType(std::string_view text);

} // namespace sim::fv
