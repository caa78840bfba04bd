#include "sim/board/board.h"

#include "firmware/contract/presence_cmos.h"
#include "sim/board/variable_fields.h"

namespace sim {

// A realistic board: a 0x87-key chip at 0x2E; the host bridge at 00:00.0; a PCI Express root port
// at 00:1c.0 with a listed Intel Ethernet controller behind it on bus 1 (registers at 0x20000000);
// the system-on-chip's LPC bridge at 00:1f.0 with its pad window base in register 0x4C and its
// ACPI block not yet enabled (register 0x40 reads 0); setup data asking for both controller
// registers and for a presence check of that controller, which is fitted; the CMOS retry counter
// cleared; its ACPI tables in the volume the build makes, which the drivers are loaded from; one S3
// sleep and resume after the boot.
Board defaultBoard() {
  Board b;
  b.name = "default";
  b.machine.superio.push_back(SuperIoChipConfig{.port = 0x2E, .key = 0x87, .chipId = 0x52});
  b.machine.pci.push_back(PciFunctionConfig{
      .address = {0, 0, 0}, .dwords = {{0x00, 0x7F008086}, {0x08, 0x06000000}}, .mmio = {}});
  // Bridge header (type 1): buses 0 -> 1..1, memory window 0x20000000-0x200fffff.
  b.machine.pci.push_back(PciFunctionConfig{.address = {0, 28, 0},
                                            .dwords = {{0x00, 0x7F018086},
                                                       {0x04, 0x00000006},
                                                       {0x08, 0x06040000},
                                                       {0x0C, 0x00010000},
                                                       {0x18, 0x00010100},
                                                       {0x20, 0x20002000}},
                                            .mmio = {}});
  b.machine.pci.push_back(PciFunctionConfig{
      .address = {0, 31, 0},
      .dwords = {{0x00, 0x7F028086}, {0x08, 0x06010000}, {0x4C, 0xFED0C002}, {0x80, 0x00000001}},
      .mmio = {}});
  b.machine.pci.push_back(PciFunctionConfig{
      .address = {1, 0, 0},
      .dwords = {{0x00, 0x15338086}, {0x04, 0x00000006}, {0x08, 0x02000003}, {0x10, 0x20000000}},
      .mmio = std::vector<RegisterInit>{{0xE00, 0x00000400}, {0xE30, 0x00010000}}});
  b.setupData = SetupDataInit{.ethernetRegE00Enable = 1,
                              .presenceCheckEnable = 1,
                              .presenceDeviceId = 0x1533,
                              .presenceVendorId = 0x8086};
  // The "Setup" variable asks for bits 17 and 18 of the Ethernet controllers' register 0xE30.
  const VariableLayout &setupLayout = knownVariableLayouts().front();
  std::vector<uint8_t> setup(setupLayout.size, 0);
  setup.at(namedByte(setupLayout, "EthernetRegE30Set")->offset) = 1;
  b.variables.push_back(VariableInit{.name = std::u16string(setupLayout.name),
                                     .guid = setupLayout.guid,
                                     .attributes = 7,
                                     .data = setup});
  // The retry counter at 0 with its complement: a valid pair.
  b.cmos.extended = {{CMOS_RETRY_COUNT, 0x00}, {CMOS_RETRY_CHECK, 0xFF}};
  // One S3 sleep and resume at the end: the recorded register writes are replayed.
  b.s3.cycles = 1;
  b.firmwareVolumes.push_back(
      FirmwareVolumeInit{.file = {}, .built = "default_board.fv", .image = {}});
  b.driversVolume = 0;
  b.acpiSupport = true;
  return b;
}

} // namespace sim
