#include "firmware/module_entry.h"
#include "firmware/uefi/event_groups.h"
#include "sio_config_dxe/acpi_table.h"
#include "sio_config_dxe/chip_detect.h"
#include "sio_config_dxe/config_record.h"
#include "sio_config_dxe/sio_config_dxe.h"

EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

namespace {

// Event groups arrived with UEFI 2.0; an older system table has no CreateEventEx.
constexpr UINT32 SIO_MIN_SYSTEM_TABLE_REVISION = 0x00020000;

VOID EFIAPI SioIgnoreNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
}

} // namespace

EFI_STATUS SioRegisterReadyToBoot(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event) {
  if (mSystemTable->Hdr.Revision < SIO_MIN_SYSTEM_TABLE_REVISION) {
    return EFI_UNSUPPORTED;
  }
  return mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl,
                                      NotifyFunction != nullptr ? NotifyFunction : SioIgnoreNotify,
                                      NotifyContext, &gEfiEventReadyToBootGuid, Event);
}

EFI_STATUS SioConfigInitialize(VOID) {
  // The record lives only while the driver starts; what persists is in the two variables.
  SIO_CONFIG Config;
  EFI_EVENT ReadyToBootEvent = nullptr;

  // Each step runs whatever the earlier ones did; only arming the notification decides the
  // driver's status.
  SioLoadOrCreateConfig(&Config);
  SioDetectAndPublish();
  SioRefreshPresence(&Config);
  return SioRegisterReadyToBoot(TPL_NOTIFY, SioInstallAcpiTable, nullptr, &ReadyToBootEvent);
}

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI SioConfigDxeEntryPoint(EFI_HANDLE ImageHandle,
                                                                   EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
  return SioConfigInitialize();
}
