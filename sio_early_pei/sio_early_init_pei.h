// SioEarlyInitPei: pad registers, progress code, the PCI register clear, then the walk that probes
// every catalogue placement and programs each chip that answers.
#pragma once

#include "firmware/module_entry.h"
#include "firmware/contract/sio_early_init_done.h"
#include "firmware/uefi/pei_services.h"

inline constexpr UINTN PAD_CONFIG_WINDOW = 0xFED0C000;
inline constexpr UINT32 PAD_CONFIG_VALUE = 0x2003CC81;
inline constexpr UINTN PAD_CONFIG_OFFSET_COUNT = 14;
extern CONST UINT16 gPadConfigOffsets[PAD_CONFIG_OFFSET_COUNT];

extern "C" EFI_STATUS EFIAPI SioEarlyInitPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS SioEarlyInitWalk(CONST EFI_PEI_SERVICES **PeiServices);
