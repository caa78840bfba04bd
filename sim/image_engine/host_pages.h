// What the host process has mapped, asked page by page: whether a page can be read, written or
// run as code. The image engine shares host memory with emulated code only where the host can
// make that access itself, so an emulated access anywhere else is a reported fault, never a
// crash of the simulator.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class HostPageAccess { None, Read, ReadWrite };

// Probes the page at `address` with the kernel's checked copy (no signal on a hole).
HostPageAccess hostPageAccess(uint64_t address);

// The host's executable mappings (its code and its libraries'), read from /proc/self/maps.
class HostCodeMap {
public:
  // Whether `address` lies in host code; reads the mappings again once when it seems not to.
  bool contains(uint64_t address);

private:
  void reload();
  struct Range {
    uint64_t begin, end;
  };
  std::vector<Range> ranges_;
};

} // namespace sim
