/*
 * Programs pad registers and probes legacy super I/O chips, then announces that it is done with a
 * PPI. The entry point writes PAD_CONFIG_VALUE into the fourteen listed registers of the fixed pad
 * window, in array order, and then hands over to SioEarlyInitWalk. The walk posts a progress code,
 * zeroes an LPC bridge register, writes the same value into three registers of a second window
 * whose base it reads from the bridge, and applies every catalogue row in turn. The PPI is
 * installed only after the last row.
 */
#include "sio_early_pei/sio_early_init_pei.h"

#include "firmware/cpu_primitives.h"
#include "firmware/module_entry.h"
#include "sio/sio_access.h"
#include "sio/sio_catalogue.h"

// The module executes in place from flash: everything here is constant, the stack is the only
// writable memory it uses.

constexpr UINT16 gPadConfigOffsets[PAD_CONFIG_OFFSET_COUNT] = {
    0x210, 0x200, 0x1F0, 0x1E0, 0x1D0, 0x1B0, 0x190,
    0x1C0, 0x1A0, 0x170, 0x150, 0x140, 0x180, 0x160,
};

// A single descriptor with TERMINATE_LIST set, so InstallPpi reads no entry after it.
static constexpr EFI_PEI_PPI_DESCRIPTOR gSioEarlyInitDonePpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &SIO_EARLY_INIT_DONE_PPI_GUID, nullptr};

namespace {
constexpr UINT8 PROGRESS_CODE_PORT = 0x80;
constexpr UINT8 PROGRESS_CODE_SIO_EARLY_INIT = 0x70;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINTN PCIE_CONFIG_WINDOW = 0xE0000000;

// The LPC bridge: bus 0, device 31, function 0.
constexpr UINT32 LPC_BUS = 0;
constexpr UINT32 LPC_DEVICE = 31;
constexpr UINT32 LPC_FUNCTION = 0;

// A register's address for the legacy configuration mechanism (0xCF8/0xCFC).
constexpr UINT32 LegacyConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  // Bit 31 enables the access; device 31 shifted by 11 is 0xF800, so register 0x80 becomes
  // 0x80000000 | 0xF800 | 0x80.
  return 0x80000000u | (Bus << 16) | (Device << 11) | (Function << 8) | Register;
}

// A register's address in the memory-mapped configuration window.
constexpr UINTN EcamAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  // Device 31 shifted by 15 is 0xF8000, so register 0x4C lands at 0xE0000000 + 0xF804C.
  return PCIE_CONFIG_WINDOW +
         ((static_cast<UINTN>(Bus) << 20) | (Device << 15) | (Function << 12) | Register);
}

constexpr UINT32 LPC_REG_80_ADDRESS = LegacyConfigAddress(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, 0x80);
static_assert(LPC_REG_80_ADDRESS == 0x8000F880);
// The second pad window's base lives in bits 31:14 of this register.
constexpr UINTN LPC_REG_4C_ECAM = EcamAddress(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, 0x4C);
static_assert(LPC_REG_4C_ECAM == 0xE00F804C);
constexpr UINT32 PAD_BASE_MASK = 0xFFFFC000;
constexpr UINT32 SECOND_WINDOW_OFFSETS[] = {0x5A0, 0x580, 0x5C0};

// The enter key goes out twice, then the chip-ID register is read through the index/data pair. A
// chip that does not answer gives SIO_NO_CHIP and the row ends there. Otherwise the script pairs
// are written in order and the exit key closes configuration mode. The I/O patches run only after
// that, as read-modify-write: (byte & AndMask) | OrMask.
VOID ApplyCatalogueRow(CONST SIO_CHIP_DESCRIPTOR &Row) {
  CONST BOOLEAN Keyed = Row.EnterKey != SIO_KEY_NONE;
  if (Keyed) {
    PortOut8(Row.KeyPort, Row.EnterKey);
    PortOut8(Row.KeyPort, Row.EnterKey);
  }
  PortOut8(Row.IndexPort, SIO_REG_CHIP_ID);
  if (PortIn8(Row.DataPort) == SIO_NO_CHIP) {
    return; // nobody answers with this key: no script, no exit key
  }
  for (UINT8 i = 0; i < Row.ScriptCount; ++i) {
    PortOut8(Row.IndexPort, Row.Script[i].Register);
    PortOut8(Row.DataPort, Row.Script[i].Value);
  }
  if (Keyed) {
    PortOut8(Row.KeyPort, Row.ExitKey);
  }
  for (UINT8 i = 0; i < Row.IoPatchCount; ++i) {
    CONST SIO_IO_PATCH &Patch = Row.IoPatch[i];
    CONST UINT8 Byte = PortIn8(Patch.Port);
    PortOut8(Patch.Port, static_cast<UINT8>((Byte & Patch.AndMask) | Patch.OrMask));
  }
}
} // namespace

EFI_STATUS SioEarlyInitWalk(CONST EFI_PEI_SERVICES **PeiServices) {
  PortOut8(PROGRESS_CODE_PORT, PROGRESS_CODE_SIO_EARLY_INIT);

  // The address must be latched in 0xCF8 before the data write, which then zeroes register 0x80 of
  // the bridge.
  PortOut32(PCI_CONFIG_ADDRESS_PORT, LPC_REG_80_ADDRESS);
  PortOut32(PCI_CONFIG_DATA_PORT, 0);

  // Keeping bits 31:14 drops the low flag bits; a read of 0x12345678 gives the base 0x12344000.
  CONST UINT32 Base = MmioRead32(LPC_REG_4C_ECAM) & PAD_BASE_MASK;
  for (UINT32 Offset : SECOND_WINDOW_OFFSETS) {
    MmioWrite32(static_cast<UINTN>(Base) + Offset, PAD_CONFIG_VALUE);
  }

  for (UINT8 Row = 0; Row < SIO_CATALOGUE_ROWS; ++Row) {
    ApplyCatalogueRow(gSioChipCatalogue[Row]);
  }

  // The walk reports InstallPpi's status; the probes themselves return nothing.
  return (*PeiServices)->InstallPpi(PeiServices, &gSioEarlyInitDonePpi);
}

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI
SioEarlyInitPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  for (UINT8 i = 0; i < PAD_CONFIG_OFFSET_COUNT; ++i) {
    MmioWrite32(PAD_CONFIG_WINDOW + gPadConfigOffsets[i], PAD_CONFIG_VALUE);
  }
  return SioEarlyInitWalk(PeiServices);
}
