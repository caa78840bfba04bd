// The configuration table that publishes the time-stamp-counter frequency: written by the PCI
// policy driver, read by whoever times intervals with the TSC (and by the simulator's account).
#pragma once

#include "firmware/uefi/base.h"

// VendorTable of this configuration table points to one UINT64: TSC ticks per second.
inline constexpr EFI_GUID gTscFrequencyTableGuid = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};
