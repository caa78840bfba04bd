// PCI configuration space: functions addressed by bus/device/function, reached through the legacy
// 0xCF8/0xCFC mechanism and through the memory-mapped (ECAM) window. Absent functions read all
// ones and drop writes.
#pragma once

#include "sim/machine/device.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace sim {

struct PciAddress {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  auto operator<=>(const PciAddress &) const = default;
};

class PciFunction {
public:
  PciFunction() { space_.fill(0); }
  uint32_t read(uint16_t offset, unsigned widthBits) const;
  void write(uint16_t offset, unsigned widthBits, uint32_t value);
  uint8_t byte(uint16_t offset) const { return space_[offset & 0xFFF]; }
  uint32_t dword(uint16_t offset) const { return read(offset & 0xFFC, 32); }

private:
  std::array<uint8_t, 4096> space_;
};

class PciConfigSpace {
public:
  PciFunction &add(PciAddress a) { return functions_[a]; }
  PciFunction *find(PciAddress a) {
    auto it = functions_.find(a);
    return it == functions_.end() ? nullptr : &it->second;
  }
  const PciFunction *find(PciAddress a) const {
    auto it = functions_.find(a);
    return it == functions_.end() ? nullptr : &it->second;
  }
  uint32_t read(PciAddress a, uint16_t offset, unsigned widthBits) const;
  void write(PciAddress a, uint16_t offset, unsigned widthBits, uint32_t value);
  const std::map<PciAddress, PciFunction> &functions() const { return functions_; }

private:
  std::map<PciAddress, PciFunction> functions_;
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
