// The board's Super I/O ACPI table, installed once at ready-to-boot.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/system_table.h"

// Ready-to-boot notification: installs the table and closes its own event, so it runs once.
VOID EFIAPI SioInstallAcpiTable(EFI_EVENT Event, VOID *Context);
