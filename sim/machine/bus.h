// The I/O and memory buses. Port decode is a two-level table of device pointers (256 pages of 256
// ports): a decoded access costs two loads and a virtual call, and a machine starts with one
// shared page of nobody, so building a bus clears 2 KiB instead of a 64 KiB table. Memory decode
// is a short list of windows.
#pragma once

#include "sim/machine/device.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class IoBus {
public:
  IoBus();
  // Pages point into the bus itself.
  IoBus(const IoBus &) = delete;
  IoBus &operator=(const IoBus &) = delete;
  // Routes ports [first, first + count) to the device; a later map of the same port replaces
  // the earlier one (a device moving its runtime block re-maps itself). Ports past 0xFFFF are
  // left out: a range never wraps around to port 0.
  void map(uint16_t first, uint32_t count, IoDevice *device);
  // Like map, but leaves ports that another device already decodes to it: a block a device moves
  // at run time never takes over a fixed decoder's ports.
  void mapFree(uint16_t first, uint32_t count, IoDevice *device);
  // Ports of the range that decode to `device` become unclaimed; the others stay as they are.
  void unmap(uint16_t first, uint32_t count, const IoDevice *device);
  // The device that decodes `port`, or null.
  IoDevice *deviceAt(uint16_t port) const { return pages_[port >> 8]->at[port & 0xFF]; }

private:
  struct Page {
    std::array<IoDevice *, 256> at;
  };
  // A board decodes a handful of pages (legacy ports, configuration ports, the chips' and the
  // ACPI block's); they live in the bus itself, cleared when first used, and only more than
  // that many come from the heap.
  static constexpr size_t kInlinePages = 8;
  static const Page kNobody;

  Page &writablePage(unsigned index);
  template <typename Set> void forEachPort(uint16_t first, uint32_t count, Set set);

  std::array<const Page *, 256> pages_;
  std::array<Page, kInlinePages> inline_; // the first inlineUsed_ are in use
  size_t inlineUsed_ = 0;
  std::vector<std::unique_ptr<Page>> owned_;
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
  // The lowest window start above `address` (UINT64_MAX when none): where no window holds
  // `address`, no device answers anywhere before it.
  uint64_t nextWindowAbove(uint64_t address) const {
    uint64_t next = UINT64_MAX;
    for (const auto &w : windows_)
      if (w.base > address && w.base < next)
        next = w.base;
    return next;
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
