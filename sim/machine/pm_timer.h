// The ACPI power-management timer of the system-on-chip's ACPI I/O block: a 24-bit counter at
// 3,579,545 Hz driven by the virtual clock, at the block's base + 8 (4 ports). The block decodes
// while configuration register 0x40 of 00:1f.0 (16 bits) has bit 1 set, at the base in its bits
// 15:7; the machine re-evaluates that whenever the function's configuration is written.
#pragma once

#include "sim/machine/bus.h"
#include "sim/machine/device.h"
#include "sim/machine/pci.h"
#include "sim/machine/virtual_clock.h"

#include <cstdint>
#include <optional>

namespace sim {

inline constexpr uint64_t kPmTimerHz = 3'579'545;
inline constexpr uint32_t kPmTimerMask = 0xFFFFFF;
inline constexpr PciAddress kAcpiBlockFunction{0, 31, 0};
inline constexpr uint16_t kAcpiBaseRegister = 0x40;
inline constexpr uint16_t kPmTimerOffset = 8;

struct PmTimerConfig {
  uint32_t start = 0;  // the count at time 0 (24 bits)
  bool frozen = false; // the counter never advances
  bool fitted = true;  // false: the ACPI block has no timer, nothing decodes at its ports
  bool operator==(const PmTimerConfig &) const = default;
};

class PmTimer final : public IoDevice {
public:
  PmTimer(const PmTimerConfig &config, const VirtualClock &clock)
      : config_(config), clock_(clock), hz_(config.frozen ? 0 : kPmTimerHz) {}

  // Any width; a port above the first reads the count shifted down, so a byte read of each of
  // the four ports gives its bytes. Bits above the 24-bit count read 0. Writes are ignored.
  // Defined here: the machine calls it directly for the timer's ports, the port firmware polls
  // in its tightest loop.
  uint32_t ioRead(uint16_t port, unsigned widthBits) override {
    const unsigned shift = port_ && port >= *port_ ? 8u * (port - *port_) : 32u;
    return shift >= 32 ? 0 : (count() >> shift) & allOnes(widthBits);
  }
  void ioWrite(uint16_t, unsigned, uint32_t) override {}

  // Maps the timer where the ACPI base register of `space` puts it, or nowhere when the block is
  // disabled or the function is absent. Ports another device decodes are left to it.
  void decode(const PciConfigSpace &space, IoBus &io);

  // The port whose dword read gives the whole count (the block's timer port).
  bool isCountPort(uint16_t port) const { return port == countPort_; }
  uint32_t count() const { return countAt(clock_.nanoseconds()); }
  // The count at time `ns` of the clock (the machine has the time at hand when it polls). A
  // frozen timer runs at 0 Hz: no branch on the poll's path.
  uint32_t countAt(uint64_t ns) const {
    return static_cast<uint32_t>((config_.start + VirtualClock::ticksAt(ns, hz_)) & kPmTimerMask);
  }
  // The same where the clock's 64-bit form suffices (the first seconds of a boot); false
  // otherwise, `count` untouched.
  bool quickCountAt(uint64_t ns, uint32_t &count) const {
    uint64_t ticks = 0;
    if (!VirtualClock::quickTicksAt(ns, hz_, ticks)) [[unlikely]]
      return false;
    count = static_cast<uint32_t>((config_.start + ticks) & kPmTimerMask);
    return true;
  }
  std::optional<uint16_t> port() const { return port_; }
  const PmTimerConfig &config() const { return config_; }

private:
  PmTimerConfig config_;
  const VirtualClock &clock_;
  uint64_t hz_; // 0 while frozen
  std::optional<uint16_t> port_;
  // port_ as one compare: a value no port has while the block is off.
  uint32_t countPort_ = kNoPort;
  static constexpr uint32_t kNoPort = 0x10000;
};

} // namespace sim
