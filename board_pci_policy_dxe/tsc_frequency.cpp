#include "board_pci_policy_dxe/tsc_frequency.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/byte_routines.h"
#include "board_pci_policy_dxe/reg_access.h"
#include "firmware/cpu_primitives.h"

namespace {

// Bit 23 of (start + ticks - now) turns over once more than `ticks` timer ticks have passed,
// also across a wrap of the 24-bit counter.
constexpr UINT32 PM_TIMER_ELAPSED_BIT = 1U << 23;

} // namespace

EFI_STATUS TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Published = nullptr;
  if (FindConfigurationTable(&gTscFrequencyTableGuid, &Published) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }

  VOID *Word = nullptr;
  CONST EFI_STATUS Status = mBootServices->AllocatePool(EfiBootServicesData, sizeof(UINT64), &Word);
  // The measurement runs without the word as well: it enables the ACPI I/O block, which later
  // code relies on. Only the publication needs the word.
  CONST UINT64 Frequency = MeasureTscFrequency();
  if (EFI_ERROR(Status) || Word == nullptr) {
    return EFI_SUCCESS;
  }
  if (Frequency == 0) {
    // A timer that never advanced measured nothing; publishing 0 would mislead every reader.
    mBootServices->FreePool(Word);
    return EFI_SUCCESS;
  }
  *static_cast<UINT64 *>(Word) = Frequency;
  mBootServices->InstallConfigurationTable(&gTscFrequencyTableGuid, Word);
  return EFI_SUCCESS;
}

UINT64 MeasureTscFrequency(VOID) {
  // The PM timer answers only while the ACPI I/O block is enabled. An enabled block is left at
  // whatever base it has.
  if ((RegRead8(ACPI_BASE_REGISTER) & ACPI_BASE_ENABLE) == 0) {
    RegWrite16(ACPI_BASE_REGISTER,
               static_cast<UINT16>((ACPI_IO_BASE & ACPI_BASE_ADDRESS_MASK) | ACPI_BASE_ENABLE));
  }

  CONST UINT32 Start = PortIn32(PM_TIMER_PORT);
  CONST UINT64 T0 = CpuReadTsc();
  UINT32 Passes = 0;
  for (;;) {
    CONST UINT32 Now = PortIn32(PM_TIMER_PORT);
    if (((Start + TSC_MEASURE_PM_TICKS - Now) & PM_TIMER_ELAPSED_BIT) != 0) {
      break;
    }
    Passes++;
    if (Passes >= TSC_MEASURE_MAX_PASSES || CpuReadTsc() - T0 > TSC_MEASURE_MAX_TICKS) {
      return 0;
    }
    CpuPause();
  }
  CONST UINT64 T1 = CpuReadTsc();
  return (T1 - T0) * TSC_MEASURE_SCALE;
}

EFI_STATUS FindConfigurationTable(CONST EFI_GUID *Guid, VOID **Table) {
  if (Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  if (Guid == nullptr || mSystemTable == nullptr || mSystemTable->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    CONST EFI_CONFIGURATION_TABLE *Entry = &mSystemTable->ConfigurationTable[Index];
    if (GuidEqual(Guid, &Entry->VendorGuid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
