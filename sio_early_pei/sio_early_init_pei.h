// SioEarlyInitPei: pad registers, progress code, the PCI register clear, then the walk that probes
// every catalogue placement and programs each chip that answers.
#pragma once

#include "firmware/module_entry.h"
#include "firmware/uefi/pei_services.h"

// {6F3BDEE2-6FCF-492E-80AC-7C786D9FC397}: installed when early SIO initialisation is done.
inline constexpr EFI_GUID SIO_EARLY_INIT_DONE_PPI_GUID = {
    0x6F3BDEE2, 0x6FCF, 0x492E, {0x80, 0xAC, 0x7C, 0x78, 0x6D, 0x9F, 0xC3, 0x97}};

inline constexpr UINTN PAD_CONFIG_WINDOW = 0xFED0C000;
inline constexpr UINT32 PAD_CONFIG_VALUE = 0x2003CC81;
inline constexpr UINTN PAD_CONFIG_OFFSET_COUNT = 14;
extern CONST UINT16 gPadConfigOffsets[PAD_CONFIG_OFFSET_COUNT];

extern "C" EFI_STATUS EFIAPI SioEarlyInitPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS SioEarlyInitWalk(CONST EFI_PEI_SERVICES **PeiServices);
