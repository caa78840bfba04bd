#include "sio_config_dxe/acpi_table.h"

#include "firmware/uefi/firmware_file.h"
#include "firmware/uefi/protocol/acpi_support.h"
#include "sio_config_dxe/fv_section.h"
#include "sio_config_dxe/sio_config_dxe.h"

static_assert(SIO_ACPI_TABLE_VERSIONS == (EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 |
                                          EFI_ACPI_TABLE_VERSION_3_0));

namespace {

constexpr UINTN SIO_OEM_TABLE_ID_OFFSET = offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId);
constexpr UINTN SIO_OEM_TABLE_ID_END = SIO_OEM_TABLE_ID_OFFSET + sizeof(SIO_ACPI_OEM_TABLE_ID);
static_assert(SIO_OEM_TABLE_ID_END == 24);

} // namespace

BOOLEAN SioIsSioAcpiTable(CONST VOID *Table, UINTN Size) {
  // A section too short to reach the end of the id field cannot be our table; reading the id out
  // of it would run past the buffer.
  if (Table == nullptr || Size < SIO_OEM_TABLE_ID_END) {
    return FALSE;
  }
  CONST UINT8 *Id = static_cast<CONST UINT8 *>(Table) + SIO_OEM_TABLE_ID_OFFSET;
  for (UINTN Index = 0; Index < sizeof(SIO_ACPI_OEM_TABLE_ID); Index++) {
    if (Id[Index] != SIO_ACPI_OEM_TABLE_ID[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN SioAcpiTableFitsSection(CONST VOID *Table, UINTN Size) {
  // The ACPI support service copies as many bytes as the table's own length field says; a length
  // beyond the section would have it read past the section buffer. A length below the header is
  // no table at all: a service that trusts the header reads all 36 bytes of it, and more.
  if (Table == nullptr || Size < offsetof(EFI_ACPI_DESCRIPTION_HEADER, Revision)) {
    return FALSE;
  }
  CONST UINT8 *Length =
      static_cast<CONST UINT8 *>(Table) + offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length);
  CONST UINT32 TableLength = static_cast<UINT32>(Length[0]) | static_cast<UINT32>(Length[1]) << 8 |
                             static_cast<UINT32>(Length[2]) << 16 |
                             static_cast<UINT32>(Length[3]) << 24;
  return TableLength >= sizeof(EFI_ACPI_DESCRIPTION_HEADER) && TableLength <= Size;
}

VOID EFIAPI SioInstallAcpiTable(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  EFI_ACPI_SUPPORT_PROTOCOL *AcpiSupport = nullptr;
  CONST EFI_STATUS Located = mBootServices->LocateProtocol(&gEfiAcpiSupportProtocolGuid, nullptr,
                                                           reinterpret_cast<VOID **>(&AcpiSupport));

  if (!EFI_ERROR(Located) && AcpiSupport != nullptr) {
    // One handle for the whole walk: the first table we hand over is added, and a later one of
    // ours replaces it rather than adding a second copy.
    UINTN TableHandle = 0;
    for (UINTN Instance = 0;; Instance++) {
      VOID *Table = nullptr;
      UINTN Size = 0;
      if (ReadSectionFromAnyVolume(&SIO_ACPI_TABLE_FILE_GUID, EFI_SECTION_RAW, Instance, &Table,
                                   &Size) != EFI_SUCCESS) {
        break;
      }
      if (SioIsSioAcpiTable(Table, Size) && SioAcpiTableFitsSection(Table, Size)) {
        // The service keeps its own copy, so the section buffer is ours to free either way.
        if (!EFI_ERROR(AcpiSupport->SetAcpiTable(AcpiSupport, Table, TRUE, SIO_ACPI_TABLE_VERSIONS,
                                                 &TableHandle))) {
          AcpiSupport->PublishTables(AcpiSupport, SIO_ACPI_TABLE_VERSIONS);
        }
      }
      mBootServices->FreePool(Table);
    }
  }

  // Closing the event keeps later signals of the group from installing the table again.
  mBootServices->CloseEvent(Event);
}
