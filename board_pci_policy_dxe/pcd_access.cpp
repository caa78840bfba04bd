#include "board_pci_policy_dxe/pcd_access.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"

EFI_PCD_PROTOCOL *mPcdProtocol;

EFI_PCD_PROTOCOL *PcdProtocolGet(VOID) {
  if (mPcdProtocol != nullptr) {
    return mPcdProtocol;
  }
  // The service writes the interface straight into the cache.
  CONST EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiPcdProtocolGuid, nullptr,
                                                          reinterpret_cast<VOID **>(&mPcdProtocol));
  if (EFI_ERROR(Status)) {
    // Whatever a failed lookup left behind is no interface; the next call asks again.
    mPcdProtocol = nullptr;
  }
  return mPcdProtocol;
}

UINT64 PcdRead64(CONST EFI_GUID *TokenSpaceGuid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = PcdProtocolGet();
  if (Pcd == nullptr) {
    return 0;
  }
  return Pcd->Get64(TokenSpaceGuid, TokenNumber);
}

UINT64 PcdWrite64(CONST EFI_GUID *TokenSpaceGuid, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL *Pcd = PcdProtocolGet();
  if (Pcd != nullptr) {
    Pcd->Set64(TokenSpaceGuid, TokenNumber, Value);
  }
  return Value;
}
