#include "sim/machine/pm_timer.h"

namespace sim {

uint32_t PmTimer::count() const {
  const uint64_t ticks = config_.frozen ? 0 : clock_.ticksAt(kPmTimerHz);
  return static_cast<uint32_t>((config_.start + ticks) & kPmTimerMask);
}

uint32_t PmTimer::ioRead(uint16_t port, unsigned widthBits) {
  const unsigned shift = port_ && port >= *port_ ? 8u * (port - *port_) : 32u;
  return shift >= 32 ? 0 : (count() >> shift) & allOnes(widthBits);
}

void PmTimer::decode(const PciConfigSpace &space, IoBus &io) {
  if (port_)
    io.unmap(*port_, 4, this);
  port_.reset();
  const PciFunction *lpc = space.find(kAcpiBlockFunction);
  if (!lpc)
    return;
  const auto reg = static_cast<uint16_t>(lpc->read(kAcpiBaseRegister, 16));
  if ((reg & 2) == 0)
    return;
  port_ = static_cast<uint16_t>((reg & 0xFF80) + kPmTimerOffset);
  io.mapFree(*port_, 4, this);
}

} // namespace sim
