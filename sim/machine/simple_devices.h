// Small devices: the progress-code port and the pad-configuration window.
#pragma once

#include "sim/machine/device.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

// Port 0x80: keeps every progress code written, in order.
class PostCodePort : public IoDevice {
public:
  uint32_t ioRead(uint16_t, unsigned widthBits) override {
    return codes_.empty() ? allOnes(widthBits) : codes_.back();
  }
  void ioWrite(uint16_t, unsigned, uint32_t value) override { codes_.push_back(value); }
  const std::vector<uint32_t> &codes() const { return codes_; }

private:
  std::vector<uint32_t> codes_;
};

// A window of 32-bit registers that read back what was written (pad configuration).
class RegisterWindow : public MmioDevice {
public:
  // (offset from the window base, value), in offset order.
  using Registers = std::vector<std::pair<uint32_t, uint32_t>>;

  explicit RegisterWindow(uint64_t base) : base_(base) { regs_.reserve(kTypicalRegisters); }
  uint32_t mmioRead(uint64_t address, unsigned widthBits) override;
  void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) override;
  // Registers written so far, by offset from the window base. A boot writes a few dozen: one
  // sorted list costs a boot one allocation where a tree costs one per register.
  const Registers &registers() const { return regs_; }

private:
  static constexpr std::size_t kTypicalRegisters = 32; // what a board's pad set writes, with room
  uint64_t base_;
  Registers regs_;
};

} // namespace sim
