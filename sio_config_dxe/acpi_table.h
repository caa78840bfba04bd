// The board's Super I/O ACPI table, installed once at ready-to-boot.
#pragma once

#include "firmware/contract/sio_acpi_table_file.h"
#include "firmware/uefi/acpi.h"
#include "firmware/uefi/base.h"
#include "firmware/uefi/system_table.h"

// The table that belongs to the Super I/O devices: this OEM table id, NUL-terminated within the
// 8-byte field.
inline constexpr UINT8 SIO_ACPI_OEM_TABLE_ID[8] = {'T', 'O', 'L', 'M', 'S', 'I', 'O', 0};
static_assert(sizeof(SIO_ACPI_OEM_TABLE_ID) == sizeof(EFI_ACPI_DESCRIPTION_HEADER::OemTableId));

// The table is offered for ACPI 1.0b, 2.0 and 3.0.
inline constexpr UINT32 SIO_ACPI_TABLE_VERSIONS = (1U << 1) | (1U << 2) | (1U << 3);

// TRUE when the Size bytes at Table are long enough to hold the OEM table id and it is ours.
BOOLEAN SioIsSioAcpiTable(CONST VOID *Table, UINTN Size);
// TRUE when the length in the table's header covers at least the 36-byte header and does not
// reach past the Size bytes of its section.
BOOLEAN SioAcpiTableFitsSection(CONST VOID *Table, UINTN Size);

// Ready-to-boot notification: installs the table and closes its own event, so it runs once.
VOID EFIAPI SioInstallAcpiTable(EFI_EVENT Event, VOID *Context);
