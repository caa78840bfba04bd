/*
 * Implements the register window over a vector of (dword offset, value) pairs that is kept sorted
 * by offset and searched by binary search.
 */
#include "sim/machine/simple_devices.h"

#include <algorithm>

namespace sim {
namespace {
// The first register at or after `offset`.
RegisterWindow::Registers::const_iterator at(const RegisterWindow::Registers &regs,
                                             uint32_t offset) {
  return std::lower_bound(regs.begin(), regs.end(), offset,
                          [](const auto &r, uint32_t o) { return r.first < o; });
}
} // namespace

uint32_t RegisterWindow::mmioRead(uint64_t address, unsigned widthBits) {
  const auto off = static_cast<uint32_t>(address - base_);
  const auto it = at(regs_, off & ~3u);
  // An unwritten dword reads 0. The byte offset picks the shift, so a 16-bit read at 0x12 returns
  // bits 31:16 of dword 0x10.
  const uint32_t dword = it != regs_.end() && it->first == (off & ~3u) ? it->second : 0;
  return (dword >> (8 * (off & 3))) & allOnes(widthBits);
}

void RegisterWindow::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  const auto off = static_cast<uint32_t>(address - base_);
  const uint32_t shift = 8 * (off & 3);
  const uint32_t mask = allOnes(widthBits) << shift;
  // This turns the const_iterator from at() into a mutable iterator through its distance from
  // begin.
  auto it = regs_.begin() + (at(regs_, off & ~3u) - regs_.begin());
  if (it == regs_.end() || it->first != (off & ~3u))
    it = regs_.insert(it, {off & ~3u, 0});
  // Only the written bytes change; for example, an 8-bit write at 0x11 replaces bits 15:8.
  it->second = (it->second & ~mask) | ((value << shift) & mask);
}

} // namespace sim
