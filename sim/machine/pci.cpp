/*
 * Keeps PCI configuration space for a set of functions and gives two access paths into it, both
 * ending in PciConfigSpace::read and write. PciFunction stores a function's 4 KiB as a fixed
 * 256-byte array plus an extended array that it allocates on the first non-zero write past byte
 * 255. PciConfigSpace owns the functions in a map and looks them up through a sorted vector of
 * numeric keys. A read of an absent function returns all ones, and a write to a present function
 * is followed by the write observer. PciLegacyConfigPorts takes the address from its 0xCF8 latch,
 * while PciEcamWindow takes it from the offset into its window.
 */
#include "sim/machine/pci.h"

#include <fmt/format.h>

#include <ostream>

namespace sim {

uint32_t PciFunctionConfig::dword(uint16_t offset) const {
  uint32_t v = 0;
  // There is no break, so the last matching entry wins: entries at 0x10 holding 1 and then 2
  // return 2.
  for (const auto &d : dwords)
    if (d.offset == offset)
      v = d.value;
  return v;
}

PciFunction::PciFunction(const PciFunction &other)
    : standard_(other.standard_),
      extended_(other.extended_ ? std::make_unique<Extended>(*other.extended_) : nullptr) {}

PciFunction &PciFunction::operator=(const PciFunction &other) {
  if (this != &other)
    *this = PciFunction(other);
  return *this;
}

uint32_t PciFunction::read(uint16_t offset, unsigned widthBits) const {
  uint32_t v = 0;
  // Bytes combine little-endian, with byte i shifted into bits 8i. For example, a 16-bit read at
  // 0x40 over bytes 0x03, 0x12 gives 0x1203. byte() masks each offset to 12 bits.
  for (unsigned i = 0; i < widthBits / 8; ++i)
    v |= static_cast<uint32_t>(byte(static_cast<uint16_t>(offset + i))) << (8 * i);
  return v;
}

void PciFunction::write(uint16_t offset, unsigned widthBits, uint32_t value) {
  for (unsigned i = 0; i < widthBits / 8; ++i)
    setByte(static_cast<uint16_t>((offset + i) & 0xFFF), static_cast<uint8_t>(value >> (8 * i)));
}

void PciFunction::setByte(uint16_t offset, uint8_t value) {
  if (offset < kStandardBytes) {
    standard_[offset] = value;
    return;
  }
  if (!extended_) {
    // A zero byte written to an unallocated extended space needs no allocation.
    if (value == 0)
      return; // it reads 0 already
    extended_ = std::make_unique<Extended>();
    extended_->fill(0);
  }
  (*extended_)[offset - kStandardBytes] = value;
}

PciFunction &PciConfigSpace::add(PciAddress a) {
  // An existing function is returned untouched. Map nodes do not move, so the pointer stored in
  // the index stays valid.
  const auto [it, added] = functions_.try_emplace(a);
  if (added) {
    const uint32_t k = key(a);
    // Inserting at the lower bound keeps index_ sorted for find's binary search.
    const auto at = std::lower_bound(index_.begin(), index_.end(), k,
                                     [](const auto &e, uint32_t v) { return e.first < v; });
    index_.insert(at, {k, &it->second});
  }
  return it->second;
}

uint32_t PciConfigSpace::read(PciAddress a, uint16_t offset, unsigned widthBits) const {
  const PciFunction *f = find(a);
  // An absent function reads as all ones of the access width.
  return f ? f->read(offset, widthBits) : allOnes(widthBits);
}

void PciConfigSpace::write(PciAddress a, uint16_t offset, unsigned widthBits, uint32_t value) {
  PciFunction *f = find(a);
  if (!f)
    return;
  f->write(offset, widthBits, value);
  if (observer_)
    observer_(a);
}

namespace {
// The latch holds bus in bits 23:16, device in 15:11 and function in 10:8. For example, 0x8000F840
// gives 00:1f.0 at register 0x40.
PciAddress fromLatch(uint32_t latch) {
  return {static_cast<uint8_t>(latch >> 16), static_cast<uint8_t>((latch >> 11) & 0x1F),
          static_cast<uint8_t>((latch >> 8) & 7)};
}
uint16_t latchOffset(uint32_t latch, uint16_t port) {
  // The latch supplies the dword register in bits 7:2 and the port supplies the byte within it.
  // With register 0x40, a read at 0xCFE reaches offset 0x42.
  return static_cast<uint16_t>((latch & 0xFC) | (port & 3));
}
} // namespace

uint32_t PciLegacyConfigPorts::ioRead(uint16_t port, unsigned widthBits) {
  // The latch is only read or written as a whole dword; narrower reads see all ones and narrower
  // writes are dropped.
  if (port == 0xCF8)
    return widthBits == 32 ? latch_ : allOnes(widthBits);
  // Latch bit 31 enables the data window; while it is clear, the data ports read all ones.
  if (port >= 0xCFC && (latch_ & 0x80000000u))
    return space_.read(fromLatch(latch_), latchOffset(latch_, port), widthBits);
  return allOnes(widthBits);
}

void PciLegacyConfigPorts::ioWrite(uint16_t port, unsigned widthBits, uint32_t value) {
  if (port == 0xCF8) {
    if (widthBits == 32)
      latch_ = value;
    return;
  }
  if (port >= 0xCFC && (latch_ & 0x80000000u))
    space_.write(fromLatch(latch_), latchOffset(latch_, port), widthBits, value);
}

namespace {
PciAddress fromEcam(uint64_t off) {
  // The offset holds bus in bits 27:20, device in 19:15, function in 14:12 and register in 11:0.
  // For example, offset 0xF8040 is 00:1f.0 register 0x40.
  return {static_cast<uint8_t>(off >> 20), static_cast<uint8_t>((off >> 15) & 0x1F),
          static_cast<uint8_t>((off >> 12) & 7)};
}
} // namespace

uint32_t PciEcamWindow::mmioRead(uint64_t address, unsigned widthBits) {
  const uint64_t off = address - base_;
  return space_.read(fromEcam(off), static_cast<uint16_t>(off & 0xFFF), widthBits);
}

void PciEcamWindow::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  const uint64_t off = address - base_;
  space_.write(fromEcam(off), static_cast<uint16_t>(off & 0xFFF), widthBits, value);
}

std::string pciAddressText(PciAddress a) {
  // This prints bus 0, device 31, function 0 as "00:1f.0".
  return fmt::format("{:02x}:{:02x}.{:x}", a.bus, a.device, a.function);
}

void PrintTo(const PciAddress &a, std::ostream *out) {
  *out << pciAddressText(a);
}

} // namespace sim
