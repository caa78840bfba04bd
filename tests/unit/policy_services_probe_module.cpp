// A test-only DXE driver image that leaves notifications behind and then fails its entry, as a
// driver does that the platform then unloads. Its notifications count into a counter that the
// test installs as a protocol: 1 per ready-to-boot notification, 0x100 per SMM ready-to-lock one.
#include "firmware/module_entry.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/smm_base2.h"

namespace {

constexpr EFI_GUID gProbeCounterProtocolGuid = {
    0x5D0C7A1E, 0x3B52, 0x4E0F, {0x9A, 0x61, 0x2C, 0x84, 0x17, 0xF3, 0xB0, 0x4D}};

UINT32 *mCounter;

VOID EFIAPI ProbeOnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  *static_cast<UINT32 *>(Context) += 1;
}

EFI_STATUS EFIAPI ProbeOnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface,
                                        EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  *mCounter += 0x100;
  return EFI_SUCCESS;
}

} // namespace

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI ProbeEntryPoint(EFI_HANDLE ImageHandle,
                                                            EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  if (BootServices->LocateProtocol(&gProbeCounterProtocolGuid, nullptr,
                                   reinterpret_cast<VOID **>(&mCounter)) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  EFI_EVENT Event = nullptr;
  BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeOnReadyToBoot, mCounter,
                              &gEfiEventReadyToBootGuid, &Event);
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  BOOLEAN InSmram = FALSE;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                   reinterpret_cast<VOID **>(&SmmBase)) == EFI_SUCCESS &&
      SmmBase->InSmm(SmmBase, &InSmram) == EFI_SUCCESS && InSmram &&
      SmmBase->GetSmstLocation(SmmBase, &Smst) == EFI_SUCCESS) {
    VOID *Registration = nullptr;
    Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, ProbeOnSmmReadyToLock,
                                    &Registration);
  }
  return EFI_LOAD_ERROR;
}
