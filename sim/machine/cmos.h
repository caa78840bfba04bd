// The battery-backed CMOS: the standard bank behind index port 0x70 / data port 0x71 and the
// extended bank behind 0x72 / 0x73, 128 bytes each. Bit 7 of a byte written to 0x70 is the NMI
// mask, not part of the index; the extended bank takes the low 7 bits of its index as well. The
// index ports are write-only, as on real chipsets, and read 0xFF.
#pragma once

#include "sim/machine/device.h"

#include <array>
#include <cstdint>

namespace sim {

inline constexpr uint16_t kCmosFirstPort = 0x70;
inline constexpr uint32_t kCmosPortCount = 4;

struct CmosBanks {
  std::array<uint8_t, 128> standard{};
  std::array<uint8_t, 128> extended{};
  bool operator==(const CmosBanks &) const = default;
};

// What both banks hold after the battery was lost: bytes of a deterministic generator (the same
// seed gives the same bytes on every run and every host), standard bank first.
CmosBanks cmosAfterBatteryLoss(uint64_t seed);

class Cmos : public IoDevice {
public:
  explicit Cmos(const CmosBanks &initial) : banks_(initial) {}
  // An access wider than a byte covers the following ports, lowest first, as consecutive byte
  // accesses (a 16-bit write to 0x70 selects the index, then writes the cell).
  uint32_t ioRead(uint16_t port, unsigned widthBits) override;
  void ioWrite(uint16_t port, unsigned widthBits, uint32_t value) override;

  const CmosBanks &contents() const { return banks_; }
  bool nmiMasked() const { return nmiMasked_; }

private:
  uint8_t readByte(uint16_t port) const;
  void writeByte(uint16_t port, uint8_t value);

  CmosBanks banks_;
  uint8_t standardIndex_ = 0;
  uint8_t extendedIndex_ = 0;
  bool nmiMasked_ = false;
};

} // namespace sim
