/*
 * Places the PM timer's four ports where the ACPI base register of 00:1f.0 puts them, unmapping
 * the previous ports first.
 */
#include "sim/machine/pm_timer.h"

namespace sim {

void PmTimer::decode(const PciConfigSpace &space, IoBus &io) {
  if (port_)
    io.unmap(*port_, 4, this);
  port_.reset();
  countPort_ = kNoPort;
  const PciFunction *lpc = space.find(kAcpiBlockFunction);
  if (!config_.fitted || !lpc)
    return;
  const auto reg = static_cast<uint16_t>(lpc->read(kAcpiBaseRegister, 16));
  if ((reg & 2) == 0)
    return;
  // The base comes from bits 15:7, so a register value of 0x0403 puts the timer at 0x0408.
  port_ = static_cast<uint16_t>((reg & 0xFF80) + kPmTimerOffset);
  countPort_ = *port_;
  io.mapFree(*port_, 4, this);
}

} // namespace sim
