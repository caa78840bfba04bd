// Event groups and marker protocols (installed without an interface) that announce boot phases.
#pragma once

#include "firmware/uefi/base.h"

// Signalled just before the boot manager loads a boot option.
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// Signalled when ExitBootServices is called.
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};

// Installed in DXE when SMRAM is about to be locked.
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};

// Installed in the SMM protocol database at the same moment, for SMM-resident code.
inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
