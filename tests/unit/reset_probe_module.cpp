// A test-only driver image that resets the board from a nested notification: its ready-to-boot
// notification installs a protocol in the SMM database, whose SMM notification (also this image's)
// calls ResetSystem. Built like the modules (no exceptions, EFIAPI), so a reset from here unwinds
// through firmware frames of both calling conventions.
#include "firmware/module_entry.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/smm_base2.h"

namespace {

constexpr EFI_GUID gResetProbeProtocolGuid = {
    0x0C7E57A1, 0x52E7, 0x4B3D, {0x9E, 0x11, 0x6A, 0x2F, 0x83, 0x40, 0xD5, 0x7E}};

EFI_RUNTIME_SERVICES *mRuntimeServices;
EFI_SMM_SYSTEM_TABLE2 *mSmst;
UINT32 mAfterReset; // counts what ran after a reset that came back: must stay 0

EFI_STATUS EFIAPI ResetProbeOnProtocol(CONST EFI_GUID *Protocol, VOID *Interface,
                                       EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  mRuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  mAfterReset++;
  return EFI_SUCCESS;
}

VOID EFIAPI ResetProbeOnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  EFI_HANDLE Handle = nullptr;
  mSmst->SmmInstallProtocolInterface(&Handle, &gResetProbeProtocolGuid, EFI_NATIVE_INTERFACE,
                                     nullptr);
  mAfterReset++;
}

} // namespace

extern "C" FW_ENTRY_POINT UINT32 EFIAPI ResetProbeAfterReset(VOID) {
  return mAfterReset;
}

// Run inside SMM: registers the SMM notification and arms the ready-to-boot one.
extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI ResetProbeEntryPoint(EFI_HANDLE ImageHandle,
                                                                 EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                   reinterpret_cast<VOID **>(&SmmBase)) != EFI_SUCCESS ||
      SmmBase->GetSmstLocation(SmmBase, &mSmst) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  VOID *Registration = nullptr;
  mSmst->SmmRegisterProtocolNotify(&gResetProbeProtocolGuid, ResetProbeOnProtocol, &Registration);
  EFI_EVENT Event = nullptr;
  return BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResetProbeOnReadyToBoot,
                                     nullptr, &gEfiEventReadyToBootGuid, &Event);
}
