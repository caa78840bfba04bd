// ACPI support protocol (adds, replaces and publishes ACPI tables by version mask) and the
// ACPI table protocol of current firmware, which installs one table at a time.
#pragma once

#include "firmware/uefi/acpi.h"
#include "firmware/uefi/system_table.h"

inline constexpr EFI_GUID gEfiAcpiSupportProtocolGuid = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};

typedef UINT32 EFI_ACPI_TABLE_VERSION;
#define EFI_ACPI_TABLE_VERSION_NONE (1U << 0)
#define EFI_ACPI_TABLE_VERSION_1_0B (1U << 1)
#define EFI_ACPI_TABLE_VERSION_2_0 (1U << 2)
#define EFI_ACPI_TABLE_VERSION_3_0 (1U << 3)
#define EFI_ACPI_TABLE_VERSION_4_0 (1U << 4)
#define EFI_ACPI_TABLE_VERSION_5_0 (1U << 5)

struct EFI_ACPI_SUPPORT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_ACPI_GET_ACPI_TABLE)(EFI_ACPI_SUPPORT_PROTOCOL *This, INTN Index,
                                                    VOID **Table, EFI_ACPI_TABLE_VERSION *Version,
                                                    UINTN *Handle);
// Handle 0 adds a new table; a handle from an earlier call replaces that table; Table null with
// a handle removes it. The table is copied, and its checksum fixed when Checksum is TRUE.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_SET_ACPI_TABLE)(EFI_ACPI_SUPPORT_PROTOCOL *This, VOID *Table,
                                                    BOOLEAN Checksum,
                                                    EFI_ACPI_TABLE_VERSION Version, UINTN *Handle);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_PUBLISH_TABLES)(EFI_ACPI_SUPPORT_PROTOCOL *This,
                                                    EFI_ACPI_TABLE_VERSION Version);

struct EFI_ACPI_SUPPORT_PROTOCOL {
  EFI_ACPI_GET_ACPI_TABLE GetAcpiTable;
  EFI_ACPI_SET_ACPI_TABLE SetAcpiTable;
  EFI_ACPI_PUBLISH_TABLES PublishTables;
};

inline constexpr EFI_GUID gEfiAcpiTableProtocolGuid = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

struct EFI_ACPI_TABLE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                              VOID *AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize,
                                                              UINTN *TableKey);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                                UINTN TableKey);

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_ACPI_SUPPORT_PROTOCOL, SetAcpiTable) == 0x08, "x64 ACPI support");
static_assert(offsetof(EFI_ACPI_SUPPORT_PROTOCOL, PublishTables) == 0x10, "x64 ACPI support");
#endif
