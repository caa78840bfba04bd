// Symbol addresses from the map file that lld-link writes with /map: (the "Publics by Value"
// table), so that an image's entry point can be compared with the function it should name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace peimage {

// The absolute address (Rva+Base column) of a public symbol. On IA32 C names carry a leading
// underscore in the map; `name` matches either spelling.
std::optional<uint64_t> findPublicSymbol(const std::string &mapText, const std::string &name);

} // namespace peimage
