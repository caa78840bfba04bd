// The platform's ACPI support service as DXE drivers see it: EFI_ACPI_SUPPORT_PROTOCOL over a
// list of installed tables. SetAcpiTable keeps a copy of the table (checksum fixed on request) and
// hands out a handle; a known handle replaces or removes that table; PublishTables records for
// which ACPI versions the tables were made visible. Every call goes through fault injection
// ("GetAcpiTable", "SetAcpiTable", "PublishTables") and leaves a "svc" line in the trace.
#pragma once

#include "firmware/uefi/protocol/acpi_support.h"
#include "sim/services/core/owned_table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

class DxeServices;

struct InstalledAcpiTable {
  UINTN handle = 0;
  std::vector<uint8_t> data;      // the copy, as long as its header's length
  uint32_t versions = 0;          // EFI_ACPI_TABLE_VERSION mask it was installed for
  uint32_t publishedVersions = 0; // versions published since it was installed or replaced
};

class AcpiSupport {
public:
  // The largest table accepted; anything longer is taken for a damaged header.
  static constexpr uint32_t kMaxTableLength = 16u << 20;

  explicit AcpiSupport(DxeServices &services);
  AcpiSupport(const AcpiSupport &) = delete;
  AcpiSupport &operator=(const AcpiSupport &) = delete;

  EFI_ACPI_SUPPORT_PROTOCOL *protocol() { return &interface_->table; }
  // Installed tables in installation order (a replaced table keeps its place).
  const std::vector<InstalledAcpiTable> &tables() const { return tables_; }
  // The version masks of every successful PublishTables call, in order.
  const std::vector<uint32_t> &publishCalls() const { return publishCalls_; }
  // The handle argument of every SetAcpiTable call as it came in (before the service wrote it).
  const std::vector<UINTN> &setHandlesSeen() const { return setHandlesSeen_; }

  static AcpiSupport &of(const EFI_ACPI_SUPPORT_PROTOCOL *This);
  DxeServices &services() { return services_; }
  EFI_STATUS getTable(INTN index, VOID **table, EFI_ACPI_TABLE_VERSION *version, UINTN *handle);
  EFI_STATUS setTable(VOID *table, BOOLEAN checksum, EFI_ACPI_TABLE_VERSION version, UINTN *handle);
  EFI_STATUS publish(EFI_ACPI_TABLE_VERSION version);

private:
  DxeServices &services_;
  Handed<OwnedTable<EFI_ACPI_SUPPORT_PROTOCOL, AcpiSupport>> interface_;
  std::vector<InstalledAcpiTable> tables_;
  std::vector<uint32_t> publishCalls_;
  std::vector<UINTN> setHandlesSeen_;
  UINTN nextHandle_ = 1;
};

// Helpers for accounts and tests over an ACPI table's bytes.
std::string acpiSignature(const std::vector<uint8_t> &table);  // 4 characters
std::string acpiOemId(const std::vector<uint8_t> &table);      // 6 characters, as stored
std::string acpiOemTableId(const std::vector<uint8_t> &table); // up to the first NUL of 8
bool acpiChecksumValid(const std::vector<uint8_t> &table);     // all bytes sum to zero
std::vector<std::string> acpiVersionNames(uint32_t versions);  // "1.0b", "2.0", ...

} // namespace sim
