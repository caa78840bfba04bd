/*
 * Models both CMOS banks as index/data port pairs. A write to an index port latches a 7-bit cell
 * index, and for the standard bank the NMI mask too. Data-port accesses read or write the latched
 * cell. Wider accesses split into byte accesses on consecutive ports.
 */
#include "sim/machine/cmos.h"

namespace sim {

CmosBanks cmosAfterBatteryLoss(uint64_t seed) {
  // splitmix64: small, well mixed even for neighbouring seeds, and fixed here for good.
  uint64_t state = seed;
  // Each call advances the state by a fixed step and mixes it. The cast keeps the low 8 bits, one
  // call per cell, 256 calls in all.
  const auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  CmosBanks banks;
  for (auto *bank : {&banks.standard, &banks.extended})
    for (auto &cell : *bank)
      cell = static_cast<uint8_t>(next());
  return banks;
}

uint8_t Cmos::readByte(uint16_t port) const {
  switch (port) {
  case kCmosFirstPort + 1:
    return banks_.standard[standardIndex_];
  case kCmosFirstPort + 3:
    return banks_.extended[extendedIndex_];
  default:
    return 0xFF; // an index port, or past the CMOS ports
  }
}

void Cmos::writeByte(uint16_t port, uint8_t value) {
  switch (port) {
  case kCmosFirstPort:
    // Writing 0x8A selects cell 0x0A and sets the NMI mask.
    standardIndex_ = value & 0x7F;
    nmiMasked_ = (value & 0x80) != 0;
    break;
  case kCmosFirstPort + 1:
    banks_.standard[standardIndex_] = value;
    break;
  case kCmosFirstPort + 2:
    // Bit 7 is simply dropped here: 0x85 selects cell 0x05.
    extendedIndex_ = value & 0x7F;
    break;
  case kCmosFirstPort + 3:
    banks_.extended[extendedIndex_] = value;
    break;
  default:
    break;
  }
}

uint32_t Cmos::ioRead(uint16_t port, unsigned widthBits) {
  uint32_t v = 0;
  // A 16-bit read at 0x71 puts the standard cell in bits 0–7 and 0xFF from index port 0x72 in bits
  // 8–15.
  for (unsigned i = 0; i < widthBits / 8; ++i)
    v |= static_cast<uint32_t>(readByte(static_cast<uint16_t>(port + i))) << (8 * i);
  return v;
}

void Cmos::ioWrite(uint16_t port, unsigned widthBits, uint32_t value) {
  // Value 0x550C written 16 bits wide at 0x70 selects cell 0x0C, then stores 0x55 there.
  for (unsigned i = 0; i < widthBits / 8; ++i)
    writeByte(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace sim
