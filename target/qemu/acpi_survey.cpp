/*
 * Counts the ACPI tables listed by the XSDT that the first configuration-table entry with the ACPI
 * 2.0 GUID points to, and how many of them carry the OEM table id TOLMSIO. SurveyAcpiTables finds
 * the entry by GUID, reads the XSDT address from the RSDP, derives the entry count from the XSDT's
 * length, and passes each nonzero entry to IsSioTable.
 */
#include "target/qemu/acpi_survey.h"

namespace {

inline constexpr EFI_GUID gEfiAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Byte offsets fixed by the ACPI layout: the RSDP's 64-bit XSDT address, and the length, OEM table
// id and total size of the common table header.
constexpr UINTN RSDP_XSDT_ADDRESS = 24;
constexpr UINTN HEADER_LENGTH = 4;
constexpr UINTN HEADER_OEM_TABLE_ID = 16;
constexpr UINTN HEADER_SIZE = 36;

// Table fields are not aligned (XSDT entries start at offset 36): read them a byte at a time.
UINT64 ReadLe(UINTN Address, UINTN Width) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Address);
  UINT64 Value = 0;
  for (UINTN i = 0; i < Width; ++i) {
    Value |= static_cast<UINT64>(Bytes[i]) << (8 * i);
  }
  return Value;
}

BOOLEAN SameGuid(CONST EFI_GUID &A, CONST EFI_GUID &B) {
  CONST UINT8 *X = reinterpret_cast<CONST UINT8 *>(&A);
  CONST UINT8 *Y = reinterpret_cast<CONST UINT8 *>(&B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (X[i] != Y[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN IsSioTable(UINTN Table) {
  static constexpr char Id[8] = {'T', 'O', 'L', 'M', 'S', 'I', 'O', '\0'};
  for (UINTN i = 0; i < sizeof(Id); ++i) {
    // All eight bytes are compared, the zero included, so the field must hold exactly TOLMSIO and
    // a zero byte.
    if (ReadLe(Table + HEADER_OEM_TABLE_ID + i, 1) != static_cast<UINT8>(Id[i])) {
      return FALSE;
    }
  }
  return TRUE;
}

} // namespace

AcpiSurvey SurveyAcpiTables(CONST EFI_SYSTEM_TABLE *SystemTable) {
  AcpiSurvey Survey;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    CONST EFI_CONFIGURATION_TABLE &Entry = SystemTable->ConfigurationTable[i];
    if (!SameGuid(Entry.VendorGuid, gEfiAcpi20TableGuid)) {
      continue;
    }
    CONST UINTN Xsdt = ReadLe(reinterpret_cast<UINTN>(Entry.VendorTable) + RSDP_XSDT_ADDRESS, 8);
    // A zero XSDT address or a too-short header returns with Found still FALSE and both counts
    // zero.
    if (Xsdt == 0) {
      return Survey;
    }
    CONST UINTN Length = ReadLe(Xsdt + HEADER_LENGTH, 4);
    if (Length < HEADER_SIZE) {
      return Survey;
    }
    Survey.Found = TRUE;
    // Entries are 64-bit addresses after the header: a Length of 52 gives (52 - 36) / 8 = 2
    // tables.
    Survey.TableCount = (Length - HEADER_SIZE) / 8;
    for (UINTN k = 0; k < Survey.TableCount; ++k) {
      CONST UINTN Table = ReadLe(Xsdt + HEADER_SIZE + 8 * k, 8);
      if (Table != 0 && IsSioTable(Table)) {
        ++Survey.SioTableCount;
      }
    }
    return Survey;
  }
  return Survey;
}
