// The two checksums of a volume: 16-bit words over the volume header, bytes over file headers and
// file data. A correct record sums to zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim::fv {

inline uint8_t sum8(std::span<const uint8_t> bytes) {
  uint8_t s = 0;
  for (uint8_t b : bytes)
    s = static_cast<uint8_t>(s + b);
  return s;
}

// Sums little-endian 16-bit words; bytes.size() must be even.
inline uint16_t sum16(std::span<const uint8_t> bytes) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    s = static_cast<uint16_t>(s + (bytes[i] | bytes[i + 1] << 8));
  return s;
}

} // namespace sim::fv
