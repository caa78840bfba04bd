// PCI configuration space: functions addressed by bus/device/function, reached through the legacy
// 0xCF8/0xCFC mechanism and through the memory-mapped (ECAM) window. Absent functions read all
// ones and drop writes.
#pragma once

#include "sim/machine/device.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct PciAddress {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  auto operator<=>(const PciAddress &) const = default;
};

// A PCI address as accounts, board files and messages write it: "BB:DD.F" in hex.
std::string pciAddressText(PciAddress a);
// How test frameworks print a PCI address: its text.
void PrintTo(const PciAddress &a, std::ostream *out);

// A 32-bit register and its value (initial configuration dwords, power-on register values).
struct RegisterInit {
  uint32_t offset;
  uint32_t value;
  bool operator==(const RegisterInit &) const = default;
};

// A function as fitted at power-on: its configuration dwords and, for a device with registers
// behind BAR0 (an Ethernet controller), the power-on values of those registers.
struct PciFunctionConfig {
  PciAddress address;
  struct Dword {
    uint16_t offset;
    uint32_t value;
  };
  std::vector<Dword> dwords; // initial register contents; a later entry for an offset wins
  // Present: the function has a register window at BAR0's memory base (see nic_registers.h);
  // registers not listed start at 0.
  std::optional<std::vector<RegisterInit>> mmio;

  // The initial value of configuration dword `offset` (0 when not listed).
  uint32_t dword(uint16_t offset) const;
};

// A function's 4 KiB of configuration space, all zero at first. Boards and firmware touch the
// first 256 bytes; the extended space past them is kept only once a non-zero byte is written
// there, so a machine's functions cost a few hundred bytes each instead of 4 KiB to clear.
class PciFunction {
public:
  PciFunction() = default;
  PciFunction(const PciFunction &other);
  PciFunction &operator=(const PciFunction &other);
  PciFunction(PciFunction &&) noexcept = default;
  PciFunction &operator=(PciFunction &&) noexcept = default;

  uint32_t read(uint16_t offset, unsigned widthBits) const;
  void write(uint16_t offset, unsigned widthBits, uint32_t value);
  uint8_t byte(uint16_t offset) const {
    offset &= 0xFFF;
    if (offset < kStandardBytes)
      return standard_[offset];
    return extended_ ? (*extended_)[offset - kStandardBytes] : 0;
  }
  uint32_t dword(uint16_t offset) const { return read(offset & 0xFFC, 32); }

private:
  static constexpr uint16_t kStandardBytes = 256;
  using Extended = std::array<uint8_t, 4096 - kStandardBytes>;
  void setByte(uint16_t offset, uint8_t value);

  std::array<uint8_t, kStandardBytes> standard_{};
  std::unique_ptr<Extended> extended_; // null: every extended byte reads 0
};

class PciConfigSpace {
public:
  // Called after every write through a configuration mechanism (ECAM or 0xCF8/0xCFC) to a
  // function that is present, so that devices decoding from configuration registers follow.
  using WriteObserver = std::function<void(PciAddress)>;
  PciConfigSpace() = default;
  // The index points into the space's own functions.
  PciConfigSpace(const PciConfigSpace &) = delete;
  PciConfigSpace &operator=(const PciConfigSpace &) = delete;
  void observeWrites(WriteObserver observer) { observer_ = std::move(observer); }

  PciFunction &add(PciAddress a);
  PciFunction *find(PciAddress a) {
    return const_cast<PciFunction *>(std::as_const(*this).find(a));
  }
  // A search of the sorted keys: a PCI walk asks for every function number of every device it
  // probes, most of them absent.
  const PciFunction *find(PciAddress a) const {
    const uint32_t k = key(a);
    const auto it = std::lower_bound(index_.begin(), index_.end(), k,
                                     [](const auto &e, uint32_t v) { return e.first < v; });
    return it != index_.end() && it->first == k ? it->second : nullptr;
  }
  uint32_t read(PciAddress a, uint16_t offset, unsigned widthBits) const;
  void write(PciAddress a, uint16_t offset, unsigned widthBits, uint32_t value);
  const std::map<PciAddress, PciFunction> &functions() const { return functions_; }

private:
  static uint32_t key(PciAddress a) { return uint32_t{a.bus} << 16 | a.device << 8 | a.function; }

  std::map<PciAddress, PciFunction> functions_;
  // Every function of functions_ by its address as one number, sorted.
  std::vector<std::pair<uint32_t, PciFunction *>> index_;
  WriteObserver observer_;
};

// 0xCF8 address latch and 0xCFC..0xCFF data window.
class PciLegacyConfigPorts : public IoDevice {
public:
  explicit PciLegacyConfigPorts(PciConfigSpace &space) : space_(space) {}
  uint32_t ioRead(uint16_t port, unsigned widthBits) override;
  void ioWrite(uint16_t port, unsigned widthBits, uint32_t value) override;
  uint32_t latch() const { return latch_; }

private:
  PciConfigSpace &space_;
  uint32_t latch_ = 0;
};

// The memory-mapped window: register r of b:d.f at base + (b << 20 | d << 15 | f << 12 | r).
class PciEcamWindow : public MmioDevice {
public:
  PciEcamWindow(PciConfigSpace &space, uint64_t base) : space_(space), base_(base) {}
  uint32_t mmioRead(uint64_t address, unsigned widthBits) override;
  void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) override;

private:
  PciConfigSpace &space_;
  uint64_t base_;
};

} // namespace sim
