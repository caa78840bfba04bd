/*
 * Counts cold resets while a configured PCI function is missing. The walk calls
 * MatchPresenceDevice for every function, and that call can only set *Found. ApplyPresenceRetry
 * then reads a count and its complement from two extended CMOS cells, and either clears them or
 * stores the next count and resets. Each cell access goes through an index/data port pair with
 * interrupts masked, so no handler runs between selecting a cell and touching it.
 */
#include "board_pci_policy_dxe/presence_retry.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/pci_walk.h"
#include "board_pci_policy_dxe/reg_access.h"
#include "firmware/cpu_primitives.h"

namespace {

// Bit 9 of the x86 FLAGS register, the interrupt-enable flag.
constexpr UINT16 FLAGS_INTERRUPT_ENABLE = 0x0200;

VOID WriteRetryCounter(UINT8 Count) {
  PortPairWrite8(EXT_CMOS_INDEX_PORT, EXT_CMOS_DATA_PORT, CMOS_RETRY_COUNT, Count);
  // The check cell holds the complement: for Count 3 it holds 0xFC, and 3 ^ 0xFC is 0xFF.
  PortPairWrite8(EXT_CMOS_INDEX_PORT, EXT_CMOS_DATA_PORT, CMOS_RETRY_CHECK,
                 static_cast<UINT8>(~Count));
}

} // namespace

VOID MatchPresenceDevice(CONST BOARD_SETUP_DATA *SetupData, UINTN ConfigOffset, BOOLEAN *Found) {
  if (SetupData == nullptr || Found == nullptr || SetupData->PresenceCheckEnable == 0) {
    return;
  }
  CONST UINT16 VendorId = PcieCfgRead16(ConfigOffset + PCI_VENDOR_ID_OFFSET);
  CONST UINT16 DeviceId = PcieCfgRead16(ConfigOffset + PCI_DEVICE_ID_OFFSET);
  // Never cleared here, so one match anywhere in the walk keeps Found TRUE.
  if (VendorId == SetupData->PresenceVendorId && DeviceId == SetupData->PresenceDeviceId) {
    *Found = TRUE;
  }
}

VOID ApplyPresenceRetry(CONST BOARD_SETUP_DATA *SetupData, BOOLEAN Found) {
  if (SetupData == nullptr || SetupData->PresenceCheckEnable == 0) {
    return;
  }
  UINT8 Count = PortPairRead8(EXT_CMOS_INDEX_PORT, EXT_CMOS_DATA_PORT, CMOS_RETRY_COUNT);
  CONST UINT8 Check = PortPairRead8(EXT_CMOS_INDEX_PORT, EXT_CMOS_DATA_PORT, CMOS_RETRY_CHECK);
  // Cells both lost to 0 XOR to 0, not 0xFF, so the series restarts at 0.
  if (static_cast<UINT8>(Count ^ Check) != 0xFF) {
    // Lost or damaged cells start a new series.
    Count = 0;
  }
  if (Count >= PRESENCE_RETRY_LIMIT || Found) {
    WriteRetryCounter(0);
    return;
  }
  // Stored before the reset so the next boot sees the raised count.
  WriteRetryCounter(static_cast<UINT8>(Count + 1));
  mRuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  // Should the reset return, the boot simply goes on.
}

UINT8 PortPairRead8(UINT16 IndexPort, UINT16 DataPort, UINT8 Index) {
  CONST UINT16 Flags = CpuReadFlags16();
  CpuIrqOff();
  PortOut8(IndexPort, Index);
  CONST UINT8 Value = PortIn8(DataPort);
  if ((Flags & FLAGS_INTERRUPT_ENABLE) != 0) {
    CpuIrqOn();
  }
  return Value;
}

VOID PortPairWrite8(UINT16 IndexPort, UINT16 DataPort, UINT8 Index, UINT8 Value) {
  CONST UINT16 Flags = CpuReadFlags16();
  CpuIrqOff();
  PortOut8(IndexPort, Index);
  PortOut8(DataPort, Value);
  if ((Flags & FLAGS_INTERRUPT_ENABLE) != 0) {
    CpuIrqOn();
  }
}
