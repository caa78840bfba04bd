// The time-stamp-counter frequency, published once per boot as a configuration table for
// components that time intervals with the TSC.
#pragma once

#include "firmware/contract/acpi_pm_timer.h"
#include "firmware/contract/tsc_frequency_table.h"
#include "firmware/uefi/base.h"
#include "firmware/uefi/system_table.h"

// PM-timer ticks taken as 1 ms, and the factor from ticks per ms to ticks per second.
inline constexpr UINT32 TSC_MEASURE_PM_TICKS = 3579;
inline constexpr UINT64 TSC_MEASURE_SCALE = 1000;
// A PM timer that does not advance must not hold the boot: the wait gives up after this many TSC
// ticks (far above 1 ms at any plausible frequency) or this many timer reads, whichever first.
inline constexpr UINT64 TSC_MEASURE_MAX_TICKS = 1ULL << 28;
inline constexpr UINT32 TSC_MEASURE_MAX_PASSES = 1U << 24;

// Start-up step 3: measure and publish the frequency unless a table is installed already.
// Always EFI_SUCCESS; a failed allocation or measurement publishes nothing, and the measurement
// (with the ACPI I/O block it enables) runs whether the allocation succeeded or not.
EFI_STATUS TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// TSC ticks per second, measured over 3580 PM-timer ticks; 0 when the timer did not advance.
UINT64 MeasureTscFrequency(VOID);

// The VendorTable of the first configuration table with this GUID: EFI_SUCCESS, or EFI_NOT_FOUND
// with *Table set to null.
EFI_STATUS FindConfigurationTable(CONST EFI_GUID *Guid, VOID **Table);
