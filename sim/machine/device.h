// Device models sit on the machine's I/O and memory buses. A device sees accesses already
// decoded to it; unclaimed ports and addresses never reach a device.
#pragma once

#include <cstdint>

namespace sim {

class IoDevice {
public:
  virtual ~IoDevice() = default;
  virtual uint32_t ioRead(uint16_t port, unsigned widthBits) = 0;
  virtual void ioWrite(uint16_t port, unsigned widthBits, uint32_t value) = 0;
};

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  virtual uint32_t mmioRead(uint64_t address, unsigned widthBits) = 0;
  virtual void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) = 0;
};

inline uint32_t allOnes(unsigned widthBits) {
  return widthBits >= 32 ? 0xFFFFFFFFu : ((1u << widthBits) - 1);
}

} // namespace sim
