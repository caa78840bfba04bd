#include "sim/board/board.h"

namespace sim {

MachineConfig Board::machineForBoot(unsigned bootNumber) const {
  MachineConfig m = machine;
  if (bootNumber >= 1 && bootNumber <= boots.size() && boots[bootNumber - 1].superio)
    m.superio = *boots[bootNumber - 1].superio;
  return m;
}

// A realistic board: a 0x87-key chip at 0x2E and the system-on-chip's LPC bridge at 00:1f.0
// with its pad window base in register 0x4C; its ACPI tables in the volume the build makes, which
// the drivers are loaded from.
Board defaultBoard() {
  Board b;
  b.name = "default";
  b.machine.superio.push_back(SuperIoChipConfig{.port = 0x2E, .key = 0x87, .chipId = 0x52});
  b.machine.pci.push_back(PciFunctionConfig{
      .address = {0, 31, 0},
      .dwords = {{0x00, 0x5AC08086}, {0x08, 0x06010000}, {0x4C, 0xFED0C002}, {0x80, 0x00000001}}});
  b.firmwareVolumes.push_back(FirmwareVolumeInit{.file = "default_board.fv", .image = {}});
  b.driversVolume = 0;
  b.acpiSupport = true;
  return b;
}

} // namespace sim
