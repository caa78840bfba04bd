#include "sim/board/board.h"

namespace sim {

CmosBanks CmosInit::contents() const {
  CmosBanks banks = batteryLost ? cmosAfterBatteryLoss(seed) : CmosBanks{};
  for (const auto &[cell, value] : standard)
    banks.standard.at(cell) = value;
  for (const auto &[cell, value] : extended)
    banks.extended.at(cell) = value;
  return banks;
}

MachineConfig Board::machineForBoot(unsigned bootNumber) const {
  MachineConfig m = machine;
  if (bootNumber >= 1 && bootNumber <= boots.size() && boots[bootNumber - 1].superio)
    m.superio = *boots[bootNumber - 1].superio;
  m.cmos = cmos.contents();
  return m;
}

} // namespace sim
