#include "sio_early_pei/sio_early_init_pei.h"

#include "firmware/cpu_primitives.h"
#include "firmware/module_entry.h"
#include "sio/sio_catalogue.h"

// The module executes in place from flash: everything here is constant, the stack is the only
// writable memory it uses.

constexpr UINT16 gPadConfigOffsets[PAD_CONFIG_OFFSET_COUNT] = {
    0x210, 0x200, 0x1F0, 0x1E0, 0x1D0, 0x1B0, 0x190,
    0x1C0, 0x1A0, 0x170, 0x150, 0x140, 0x180, 0x160,
};

static constexpr EFI_PEI_PPI_DESCRIPTOR gSioEarlyInitDonePpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &SIO_EARLY_INIT_DONE_PPI_GUID, nullptr};

namespace {
constexpr UINT8 PROGRESS_CODE_PORT = 0x80;
constexpr UINT8 PROGRESS_CODE_SIO_EARLY_INIT = 0x70;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
// Bus 0, device 31, function 0, register 0x80, through the legacy configuration mechanism.
constexpr UINT32 LPC_REG_80_ADDRESS = 0x8000F880;
// Bus 0, device 31, function 0, register 0x4C in the memory-mapped configuration window:
// the second pad window's base lives in bits 31:14.
constexpr UINTN LPC_REG_4C_ECAM = 0xE00F804C;
constexpr UINT32 PAD_BASE_MASK = 0xFFFFC000;
constexpr UINT32 SECOND_WINDOW_OFFSETS[] = {0x5A0, 0x580, 0x5C0};

VOID ApplyCatalogueRow(CONST SIO_CHIP_DESCRIPTOR &Row) {
  const BOOLEAN Keyed = Row.EnterKey != 0xFF;
  if (Keyed) {
    PortOut8(Row.KeyPort, Row.EnterKey);
    PortOut8(Row.KeyPort, Row.EnterKey);
  }
  PortOut8(Row.IndexPort, 0x20);
  if (PortIn8(Row.DataPort) == 0xFF)
    return; // nobody answers with this key: no script, no exit key
  for (UINT8 i = 0; i < Row.ScriptCount; ++i) {
    PortOut8(Row.IndexPort, Row.Script[i].Register);
    PortOut8(Row.DataPort, Row.Script[i].Value);
  }
  if (Keyed)
    PortOut8(Row.KeyPort, Row.ExitKey);
  for (UINT8 i = 0; i < Row.IoPatchCount; ++i) {
    CONST SIO_IO_PATCH &Patch = Row.IoPatch[i];
    const UINT8 Byte = PortIn8(Patch.Port);
    PortOut8(Patch.Port, static_cast<UINT8>((Byte & Patch.AndMask) | Patch.OrMask));
  }
}
} // namespace

EFI_STATUS SioEarlyInitWalk(CONST EFI_PEI_SERVICES **PeiServices) {
  PortOut8(PROGRESS_CODE_PORT, PROGRESS_CODE_SIO_EARLY_INIT);

  PortOut32(PCI_CONFIG_ADDRESS_PORT, LPC_REG_80_ADDRESS);
  PortOut32(PCI_CONFIG_DATA_PORT, 0);

  const UINT32 Base = MmioRead32(LPC_REG_4C_ECAM) & PAD_BASE_MASK;
  for (UINT32 Offset : SECOND_WINDOW_OFFSETS)
    MmioWrite32(static_cast<UINTN>(Base) + Offset, PAD_CONFIG_VALUE);

  for (UINT8 Row = 0; Row < SIO_CATALOGUE_ROWS; ++Row)
    ApplyCatalogueRow(gSioChipCatalogue[Row]);

  return (*PeiServices)->InstallPpi(PeiServices, &gSioEarlyInitDonePpi);
}

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI
SioEarlyInitPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  for (UINT8 i = 0; i < PAD_CONFIG_OFFSET_COUNT; ++i)
    MmioWrite32(PAD_CONFIG_WINDOW + gPadConfigOffsets[i], PAD_CONFIG_VALUE);
  return SioEarlyInitWalk(PeiServices);
}
