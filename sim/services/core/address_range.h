// A half-open range of host addresses, [begin, end): where a module image's code and data were
// mapped, kept after the image is gone so that calls into it can be recognised and refused.
#pragma once

#include <cstdint>

namespace sim {

struct AddressRange {
  uint64_t begin = 0;
  uint64_t end = 0;

  bool contains(uint64_t address) const { return address >= begin && address < end; }
  bool operator==(const AddressRange &) const = default;
};

} // namespace sim
