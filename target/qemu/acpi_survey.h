// A look at the ACPI tables the firmware publishes (through the extended system description table
// that the ACPI 2.0 RSDP points to): how many there are and how many carry the Super I/O driver's
// OEM table id.
#pragma once

#include "firmware/uefi/system_table.h"

struct AcpiSurvey {
  BOOLEAN Found = FALSE; // the firmware publishes an RSDP with an XSDT
  UINTN TableCount = 0;
  UINTN SioTableCount = 0; // OEM table id "TOLMSIO"
};

AcpiSurvey SurveyAcpiTables(CONST EFI_SYSTEM_TABLE *SystemTable);
