#include "sio_config_dxe/acpi_table.h"

#include "sio_config_dxe/sio_config_dxe.h"

VOID EFIAPI SioInstallAcpiTable(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  // This build carries no firmware-volume section lookup, so there is no table to walk yet;
  // the notification still closes its event so that it runs at most once.
  mBootServices->CloseEvent(Event);
}
