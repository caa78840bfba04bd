#include "sim/machine/simple_devices.h"

namespace sim {

uint32_t RegisterWindow::mmioRead(uint64_t address, unsigned widthBits) {
  const auto off = static_cast<uint32_t>(address - base_);
  auto it = regs_.find(off & ~3u);
  const uint32_t dword = it == regs_.end() ? 0 : it->second;
  return (dword >> (8 * (off & 3))) & allOnes(widthBits);
}

void RegisterWindow::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  const auto off = static_cast<uint32_t>(address - base_);
  const uint32_t shift = 8 * (off & 3);
  const uint32_t mask = allOnes(widthBits) << shift;
  uint32_t &dword = regs_[off & ~3u];
  dword = (dword & ~mask) | ((value << shift) & mask);
}

} // namespace sim
