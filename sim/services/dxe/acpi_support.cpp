/*
 * Implements the EFI_ACPI_SUPPORT_PROTOCOL entry points. Each EFIAPI function recovers its
 * AcpiSupport from This through OwnedTable and runs fault injection through services().enter. Any
 * status returned by that check goes straight back to firmware; otherwise the call reaches the
 * member that does the work and traces its result. Tables are kept as owned byte copies in
 * tables_, with handles taken from a counter that starts at 1. The free helpers read header fields
 * from those copies for accounts and tests.
 */
#include "sim/services/dxe/acpi_support.h"

#include "sim/services/core/host_functions.h"

#include "firmware/uefi/acpi.h"
#include "sim/common/status.h"
#include "sim/services/dxe/dxe_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr size_t kHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
constexpr size_t kChecksumOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum);
constexpr uint32_t kKnownVersions = EFI_ACPI_TABLE_VERSION_NONE | EFI_ACPI_TABLE_VERSION_1_0B |
                                    EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 |
                                    EFI_ACPI_TABLE_VERSION_4_0 | EFI_ACPI_TABLE_VERSION_5_0;

// Reads up to `length` bytes from `offset`. It stops early at the end of the table, or at a NUL
// when toNul is set, and turns each byte outside printable ASCII into '?'. Example: bytes
// 'A','B',0x01,'D' give "AB?D".
std::string text(const std::vector<uint8_t> &table, size_t offset, size_t length, bool toNul) {
  std::string s;
  for (size_t i = offset; i < offset + length && i < table.size(); ++i) {
    if (toNul && table[i] == 0)
      break;
    s += table[i] >= 0x20 && table[i] < 0x7F ? static_cast<char>(table[i]) : '?';
  }
  return s;
}

EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL *This, INTN index, VOID **table,
                               EFI_ACPI_TABLE_VERSION *version, UINTN *handle) {
  AcpiSupport &a = AcpiSupport::of(This);
  // An injected fault returns before the member function sees any argument.
  if (auto fault = a.services().enter("GetAcpiTable"))
    return *fault;
  return a.getTable(index, table, version, handle);
}

EFI_STATUS EFIAPI SetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL *This, VOID *table, BOOLEAN checksum,
                               EFI_ACPI_TABLE_VERSION version, UINTN *handle) {
  AcpiSupport &a = AcpiSupport::of(This);
  if (auto fault = a.services().enter("SetAcpiTable"))
    return *fault;
  return a.setTable(table, checksum, version, handle);
}

EFI_STATUS EFIAPI PublishTables(EFI_ACPI_SUPPORT_PROTOCOL *This, EFI_ACPI_TABLE_VERSION version) {
  AcpiSupport &a = AcpiSupport::of(This);
  if (auto fault = a.services().enter("PublishTables"))
    return *fault;
  return a.publish(version);
}

// Pairs each entry point's address with its name as a string for hostFunction.
#define FN(f) reinterpret_cast<const void *>(&f), #f
constexpr ArgSpec V = value();
constexpr ArgSpec kThis = self(HandedKind::AcpiSupport);

} // namespace

// The list is built once, on first call, so the returned span stays valid for every later caller.
std::span<const HostFunction> acpiSupportFunctions() {
  static const HostFunction kList[] = {
      hostFunction(FN(GetAcpiTable), Returns::Status,
                   {kThis, V, writeFixed(8), writeFixed(4), writeFixed(8)}),
      // A table as long as its header's Length (a UINT32 at offset 4); none removes one.
      hostFunction(FN(SetAcpiTable), Returns::Status,
                   {kThis, readTable(4, true), V, V, updateFixed(8)}),
      hostFunction(FN(PublishTables), Returns::Status, {kThis, V}),
  };
  return kList;
}

#undef FN

AcpiSupport::AcpiSupport(DxeServices &services)
    : services_(services),
      interface_(services.handed(), FirmwareAccess::Read, HandedKind::AcpiSupport) {
  // Filling the table and setting owner is what lets of() get from the This that firmware passes
  // back to this object.
  interface_->table.GetAcpiTable = GetAcpiTable;
  interface_->table.SetAcpiTable = SetAcpiTable;
  interface_->table.PublishTables = PublishTables;
  interface_->owner = this;
}

AcpiSupport &AcpiSupport::of(const EFI_ACPI_SUPPORT_PROTOCOL *This) {
  return OwnedTable<EFI_ACPI_SUPPORT_PROTOCOL, AcpiSupport>::ownerOf(This);
}

EFI_STATUS AcpiSupport::getTable(INTN index, VOID **table, EFI_ACPI_TABLE_VERSION *version,
                                 UINTN *handle) {
  // Every return path goes through done, so each call leaves one trace line with its final status.
  auto done = [&](EFI_STATUS s) {
    if (services_.tracing())
      services_.svc(fmt::format("GetAcpiTable index {} -> {}", index, statusName(s)));
    return s;
  };
  // A negative index is refused here instead of wrapping round in the size_t conversion below.
  if (!table || !version || !handle || index < 0)
    return done(EFI_INVALID_PARAMETER);
  if (static_cast<size_t>(index) >= tables_.size())
    return done(EFI_NOT_FOUND);
  // The caller gets a pool copy of its own to free.
  const InstalledAcpiTable &t = tables_[static_cast<size_t>(index)];
  // The copy is exactly the stored length. If allocation fails, the call returns
  // EFI_OUT_OF_RESOURCES with nothing written.
  void *copy = services_.memory().allocatePool(t.data.size());
  if (!copy)
    return done(EFI_OUT_OF_RESOURCES);
  std::memcpy(copy, t.data.data(), t.data.size());
  *table = copy;
  *version = t.versions;
  *handle = t.handle;
  return done(EFI_SUCCESS);
}

EFI_STATUS AcpiSupport::setTable(VOID *table, BOOLEAN checksum, EFI_ACPI_TABLE_VERSION version,
                                 UINTN *handle) {
  // The incoming handle is captured before anything writes it. It is recorded even for calls that
  // fail later, but only when the pointer is non-null.
  const UINTN handleIn = handle ? *handle : 0;
  if (handle)
    setHandlesSeen_.push_back(handleIn);
  std::vector<uint8_t> copy;
  uint32_t length = 0;
  std::string signature = "(null)";
  // The header is read only when a table was given. memcpy reads the UINT32 Length without
  // assuming the caller's pointer is aligned for it.
  if (table) {
    const auto *header = static_cast<const uint8_t *>(table);
    signature = text(std::vector<uint8_t>(header, header + 4), 0, 4, false);
    std::memcpy(&length, header + offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length), sizeof length);
  }
  // The OEM table id appears only once copy holds the validated bytes. The handle written back is
  // appended only on success with a table.
  auto done = [&](EFI_STATUS s) {
    if (services_.tracing())
      services_.svc(fmt::format("SetAcpiTable {}{} length {:#x} checksum {} version {:#x} handle "
                                "{} -> {}{}",
                                signature, copy.empty() ? "" : " " + acpiOemTableId(copy), length,
                                checksum ? 1 : 0, version, handleIn, statusName(s),
                                s == EFI_SUCCESS && table ? fmt::format(" handle {}", *handle)
                                                          : std::string()));
    return s;
  };
  if (!handle)
    return done(EFI_INVALID_PARAMETER);
  // handleIn 0 matches no installed table, because handles start at 1.
  auto installed = std::find_if(tables_.begin(), tables_.end(),
                                [&](const InstalledAcpiTable &t) { return t.handle == handleIn; });

  if (!table) {
    // A null table with the handle of an installed one removes it.
    if (handleIn == 0 || installed == tables_.end())
      return done(EFI_INVALID_PARAMETER);
    tables_.erase(installed);
    return done(EFI_SUCCESS);
  }

  // The copy is as long as the header says: refuse a length that cannot be a table, and one that
  // runs past the end of the caller's pool block.
  const uint64_t block = services_.memory().poolBlockSize(table);
  // A block size of 0 sets no bound from the block. Example: a header that claims 0x100 bytes
  // inside a 0x80-byte pool block is refused before anything is copied.
  if (length < kHeaderSize || length > kMaxTableLength || (block != 0 && length > block))
    return done(EFI_INVALID_PARAMETER);
  // The mask must name at least one version and no bit outside the known versions.
  if (version == 0 || (version & ~kKnownVersions) != 0)
    return done(EFI_INVALID_PARAMETER);
  // A nonzero handle must name an installed table. An unknown handle is refused rather than
  // starting a new table.
  if (handleIn != 0 && installed == tables_.end())
    return done(EFI_INVALID_PARAMETER);

  const auto *bytes = static_cast<const uint8_t *>(table);
  copy.assign(bytes, bytes + length);
  // The checksum byte is zeroed first so its old value does not count, then set so that all bytes
  // sum to zero modulo 256. Example: if the other bytes sum to 0x37, the byte becomes 0xC9. If
  // they sum to 0, 0x100 truncates to 0.
  if (checksum) {
    copy[kChecksumOffset] = 0;
    uint8_t sum = 0;
    for (uint8_t b : copy)
      sum = static_cast<uint8_t>(sum + b);
    copy[kChecksumOffset] = static_cast<uint8_t>(0x100 - sum);
  }

  // A replaced table keeps its place and handle. publishedVersions is cleared, so the new contents
  // count as unpublished until the next PublishTables.
  if (installed != tables_.end()) {
    installed->data = copy;
    installed->versions = version;
    installed->publishedVersions = 0;
  } else {
    // A handle is written back only for a new table. On replacement, *handle is left as it came
    // in.
    tables_.push_back({nextHandle_++, copy, version, 0});
    *handle = tables_.back().handle;
  }
  return done(EFI_SUCCESS);
}

EFI_STATUS AcpiSupport::publish(EFI_ACPI_TABLE_VERSION version) {
  auto done = [&](EFI_STATUS s) {
    if (services_.tracing())
      services_.svc(fmt::format("PublishTables version {:#x} -> {}", version, statusName(s)));
    return s;
  };
  if (version == 0 || (version & ~kKnownVersions) != 0)
    return done(EFI_INVALID_PARAMETER);
  // Only calls that pass the version check are recorded.
  publishCalls_.push_back(version);
  // Only versions that both the table and the call name are added. Example: a table installed for
  // 2.0|3.0 and published with 3.0|5.0 gains 3.0 alone.
  for (auto &t : tables_)
    t.publishedVersions |= t.versions & version;
  return done(EFI_SUCCESS);
}

std::string acpiSignature(const std::vector<uint8_t> &table) {
  return text(table, 0, 4, false);
}
std::string acpiOemId(const std::vector<uint8_t> &table) {
  return text(table, offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId), 6, false);
}
std::string acpiOemTableId(const std::vector<uint8_t> &table) {
  return text(table, offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId), 8, true);
}

// This is the same rule that setTable's checksum fix produces.
bool acpiChecksumValid(const std::vector<uint8_t> &table) {
  uint8_t sum = 0;
  for (uint8_t b : table)
    sum = static_cast<uint8_t>(sum + b);
  return sum == 0;
}

// Names come out in the fixed order of kNames, whatever order the bits were set in, and any bit
// not listed there is ignored.
std::vector<std::string> acpiVersionNames(uint32_t versions) {
  static constexpr std::pair<uint32_t, const char *> kNames[] = {
      {EFI_ACPI_TABLE_VERSION_NONE, "none"}, {EFI_ACPI_TABLE_VERSION_1_0B, "1.0b"},
      {EFI_ACPI_TABLE_VERSION_2_0, "2.0"},   {EFI_ACPI_TABLE_VERSION_3_0, "3.0"},
      {EFI_ACPI_TABLE_VERSION_4_0, "4.0"},   {EFI_ACPI_TABLE_VERSION_5_0, "5.0"}};
  std::vector<std::string> out;
  for (const auto &[bit, name] : kNames)
    if (versions & bit)
      out.emplace_back(name);
  return out;
}

} // namespace sim
