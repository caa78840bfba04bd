// The I/O and memory buses. Port decode is a flat table (one byte per port) so that a decoded
// access costs an index and a virtual call; memory decode is a short list of windows.
#pragma once

#include "sim/machine/device.h"

#include <cstdint>
#include <vector>

namespace sim {

class IoBus {
public:
  IoBus();
  // Routes ports [first, first + count) to the device; a later map of the same port replaces
  // the earlier one (a device moving its runtime block re-maps itself).
  void map(uint16_t first, uint32_t count, IoDevice *device);
  // Like map, but leaves ports that another device already decodes to it: a block a device moves
  // at run time never takes over a fixed decoder's ports.
  void mapFree(uint16_t first, uint32_t count, IoDevice *device);
  void unmap(uint16_t first, uint32_t count, const IoDevice *device);
  IoDevice *deviceAt(uint16_t port) const { return devices_[decode_[port]]; }

private:
  std::vector<uint8_t> decode_;     // one entry per port: index into devices_
  std::vector<IoDevice *> devices_; // index 0: unclaimed
  uint8_t indexOf(IoDevice *device);
};

class MemBus {
public:
  void map(uint64_t base, uint64_t size, MmioDevice *device);
  MmioDevice *deviceAt(uint64_t address) const {
    for (const auto &w : windows_)
      if (address - w.base < w.size)
        return w.device;
    return nullptr;
  }

private:
  struct Window {
    uint64_t base;
    uint64_t size;
    MmioDevice *device;
  };
  std::vector<Window> windows_;
};

} // namespace sim
