// The standard header that begins every ACPI description table.
#pragma once

#include "firmware/uefi/base.h"

#pragma pack(push, 1)
// Packed to one byte so the struct can be laid over a table's raw bytes with no padding; the
// asserts below pin the 36-byte size and each field offset.
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  // Counts the whole table, this header included.
  UINT32 Length;
  UINT8 Revision;
  // Set so that all Length bytes of the table sum to zero modulo 256.
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 OemTableId[8]; // bytes, not a UINT64: tables are matched on it as text
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)

static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36, "ACPI table header is 36 bytes");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length) == 4, "ACPI header layout");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9, "ACPI header layout");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10, "ACPI header layout");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16, "ACPI header layout");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemRevision) == 24, "ACPI header layout");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorId) == 28, "ACPI header layout");
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32, "ACPI header layout");
