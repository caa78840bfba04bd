// The register file of an Ethernet controller: 0x20000 bytes of 32-bit registers at the memory
// base its BAR0 decodes, backed by real host memory at exactly that address (firmware reads a
// register with ordinary loads as well as through MMIO accesses).
#pragma once

#include "sim/machine/device.h"
#include "sim/machine/host_window.h"
#include "sim/machine/pci.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint32_t kNicWindowSize = 0x20000;
// The registers firmware programs on every listed controller (and copies into the boot script).
inline constexpr uint32_t kNicProgrammedRegisters[] = {0xE00, 0xE30};

// Where a function's register window lies: BAR0's memory base with the flag bits masked, its
// upper half from dword 0x14 for a 64-bit memory BAR (bits 2:1 == 10b).
struct NicPlacement {
  uint64_t base = 0;
  std::string problem; // empty when the function can have a window at `base`
};
NicPlacement placeNicWindow(const PciFunctionConfig &function);

// Where firmware finds the programmed registers of an Ethernet-class function (class word 0x0200)
// that has no register file: BAR0's memory base as the board set it at power-on (flag bits
// masked, the upper half from dword 0x14 for a 64-bit BAR, a 32-bit address kept within 32 bits)
// plus each programmed offset. None for a function with registers, another class, an I/O BAR0 or
// a base of 0, which firmware leaves alone.
std::vector<uint64_t> unbackedNicRegisters(const PciFunctionConfig &function);

// The first reason the functions' register windows cannot be fitted, if any: a function with
// registers but no usable memory BAR0, a base that is not 4 KiB aligned, a register offset that is
// not a dword inside the window, a window overlapping another one or the fixed windows (PCI
// configuration, pad configuration).
struct NicWindowProblem {
  size_t function;   // index into the list
  std::string field; // "mmio", or "mmio.<offset>" for one register
  std::string expected;
};
std::optional<NicWindowProblem> checkNicWindows(const std::vector<PciFunctionConfig> &functions);

// A controller's registers at one moment, by offset: 0xE00, 0xE30 and every register the board
// gave a power-on value.
struct NicSnapshot {
  PciAddress address;
  std::map<uint32_t, uint32_t> registers;
  bool operator==(const NicSnapshot &) const = default;
};

// How test frameworks print a snapshot: "BB:DD.F 0xe00=0x400 0xe30=0x10000".
void PrintTo(const NicSnapshot &s, std::ostream *out);

class NicRegisters : public MmioDevice {
public:
  // `base` from placeNicWindow. Throws std::runtime_error naming the address when the host cannot
  // map the window there. With a `pool`, the window comes from there when it can and goes back
  // there when this ends.
  NicRegisters(PciAddress address, uint32_t bar0, uint64_t base,
               const std::vector<RegisterInit> &powerOnValues,
               std::shared_ptr<HostWindowPool> pool = nullptr);
  ~NicRegisters() override;
  NicRegisters(const NicRegisters &) = delete;
  NicRegisters &operator=(const NicRegisters &) = delete;

  uint32_t mmioRead(uint64_t address, unsigned widthBits) override;
  void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) override;

  // The register at `offset` from the base (bytes past the window read as 0xFF).
  uint32_t reg(uint32_t offset) const;
  // Every register back to its power-on value (the board's values, 0 elsewhere).
  void powerOn();
  NicSnapshot snapshot() const;

  uint64_t address() const { return window_->address(); }
  PciAddress pciAddress() const { return pci_; }
  // BAR0 as the board set it at power-on.
  uint32_t bar0() const { return bar0_; }
  const std::map<uint32_t, uint32_t> &powerOnValues() const { return powerOn_; }
  // Whether firmware's plain loads at address() reach this window (see FixedHostWindow).
  bool holdsAddress() const { return window_->holdsAddress(); }

private:
  PciAddress pci_;
  uint32_t bar0_;
  std::map<uint32_t, uint32_t> powerOn_;
  std::shared_ptr<HostWindowPool> pool_;
  std::unique_ptr<FixedHostWindow> window_;
};

} // namespace sim
