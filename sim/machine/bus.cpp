#include "sim/machine/bus.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

IoBus::IoBus() : decode_(65536, 0), devices_{nullptr} {}

uint8_t IoBus::indexOf(IoDevice *device) {
  auto it = std::find(devices_.begin(), devices_.end(), device);
  if (it != devices_.end())
    return static_cast<uint8_t>(it - devices_.begin());
  if (devices_.size() >= 255)
    throw std::length_error("too many I/O devices on one bus");
  devices_.push_back(device);
  return static_cast<uint8_t>(devices_.size() - 1);
}

void IoBus::map(uint16_t first, uint32_t count, IoDevice *device) {
  const uint8_t idx = indexOf(device);
  for (uint32_t i = 0; i < count && first + i <= 0xFFFF; ++i)
    decode_[first + i] = idx;
}

void IoBus::mapFree(uint16_t first, uint32_t count, IoDevice *device) {
  const uint8_t idx = indexOf(device);
  for (uint32_t i = 0; i < count && first + i <= 0xFFFF; ++i)
    if (decode_[first + i] == 0)
      decode_[first + i] = idx;
}

void IoBus::unmap(uint16_t first, uint32_t count, const IoDevice *device) {
  for (uint32_t i = 0; i < count && first + i <= 0xFFFF; ++i)
    if (devices_[decode_[first + i]] == device)
      decode_[first + i] = 0;
}

void MemBus::map(uint64_t base, uint64_t size, MmioDevice *device) {
  windows_.push_back({base, size, device});
}

} // namespace sim
