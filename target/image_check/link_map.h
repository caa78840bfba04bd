// Symbol addresses from the map file that lld-link writes with /map: (the "Publics by Value"
// table), so that an image's entry point can be compared with the function it should name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peimage {

// The absolute address (Rva+Base column) of a public symbol. On IA32 C names carry a leading
// underscore in the map; `name` matches either spelling.
std::optional<uint64_t> findPublicSymbol(const std::string &mapText, const std::string &name);

// One row of the map's section table ("Start Length Name Class"): what the input sections of one
// name add to an output section, also when they were merged into another (/merge:).
struct MapSection {
  std::string name;
  uint64_t length = 0;
};

std::vector<MapSection> mapSections(const std::string &mapText);

// The rows of writable data (.data and .bss, with or without a $ suffix) that hold any bytes. An
// image whose writable data is merged into its code section shows no writable section header, so
// only the map tells that it has any.
std::vector<MapSection> writableDataInMap(const std::string &mapText);

} // namespace peimage
