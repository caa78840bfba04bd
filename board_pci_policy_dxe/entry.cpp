#include "board_pci_policy_dxe/board_pci_policy_dxe.h"

#include "board_pci_policy_dxe/boot_script.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "board_pci_policy_dxe/pci_walk.h"
#include "board_pci_policy_dxe/setup_data.h"
#include "board_pci_policy_dxe/tsc_frequency.h"
#include "firmware/module_entry.h"

EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

EFI_STATUS RecordBootServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS RecordRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

EFI_STATUS BoardPciPolicyMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOARD_SETUP_DATA_PROTOCOL *SetupProtocol = nullptr;
  CONST EFI_STATUS Status = mBootServices->LocateProtocol(
      &gBoardSetupDataProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SetupProtocol));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A producer that publishes no record asks for nothing: no walk, no presence decision.
  if (SetupProtocol == nullptr || SetupProtocol->SetupData == nullptr) {
    return EFI_SUCCESS;
  }
  // May end in a cold reset instead of returning.
  WalkPciHierarchy(SetupProtocol->SetupData);
  return EFI_SUCCESS;
}

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI
BoardPciPolicyDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr ||
      SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Each start-up step runs whatever the earlier ones returned; 3 and 4 use the tables that 1
  // and 2 record.
  RecordBootServices(ImageHandle, SystemTable);
  RecordRuntimeServices(ImageHandle, SystemTable);
  // Before the recorder, which may already store its table at start-up.
  LockboxMessageBufferInit();
  TscFrequencyInit(ImageHandle, SystemTable);
  BootScriptRecorderInit(ImageHandle, SystemTable);

  CONST EFI_STATUS Status = BoardPciPolicyMain(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    // The platform unloads a driver whose entry fails: no notification may stay registered
    // into this image, and no state may stay published without a closer.
    BootScriptRecorderWithdraw();
    LockboxMessageBufferRelease();
  }
  return Status;
}
