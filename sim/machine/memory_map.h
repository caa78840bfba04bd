// The fixed windows of the machine's memory map. Device windows that a board places (register
// windows behind BARs) must stay clear of them.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

inline constexpr uint64_t kEcamBase = 0xE0000000;
inline constexpr uint64_t kEcamSize = 0x10000000;
inline constexpr uint64_t kPadWindowBase = 0xFED0C000;
inline constexpr uint64_t kPadWindowSize = 0x1000;
// The simulator's own memory for firmware (pool, pages, the boot-script table) is placed at one
// of the addresses from 0x40000000 up, below 2 GiB: a register window there could not be mapped.
inline constexpr uint64_t kFirmwareMemoryBase = 0x40000000;
inline constexpr uint64_t kFirmwareMemorySize = 0x40000000;
// Where the host can place memory of its own at a chosen address: its user address space (four
// paging levels), which register windows and mirrored pages must not leave.
inline constexpr uint64_t kHostUserSpaceEnd = 0x800000000000;

struct FixedMemoryWindow {
  const char *name;
  uint64_t base;
  uint64_t size;
};

constexpr std::array<FixedMemoryWindow, 3> fixedMemoryWindows() {
  return {{{"PCI configuration window", kEcamBase, kEcamSize},
           {"pad configuration window", kPadWindowBase, kPadWindowSize},
           {"simulator's firmware memory", kFirmwareMemoryBase, kFirmwareMemorySize}}};
}

} // namespace sim
