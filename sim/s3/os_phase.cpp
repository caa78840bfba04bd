/*
 * Changes the boot-script table and the boot-time state in low memory in the way the chosen tamper
 * action names, and returns one line saying what changed. applyTamper reads ScriptBase from the
 * state and switches on the action. The last-entry actions use lastEntry, which decodes the table
 * with the codec up to its stated or recorded length. The forged-table action builds a closed
 * table holding one write with encodeScriptTable in a newly allocated page. Memory is reached
 * through raw host addresses after memory.contains checks on the state and table ranges.
 */
#include "sim/s3/os_phase.h"

#include "firmware/contract/boot_script_table.h"
#include "sim/s3/boot_script_codec.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <vector>

namespace sim {
namespace {

constexpr uint64_t kHeaderLength = sizeof(SCRIPT_TABLE_HEADER);
constexpr uint64_t kTotalLengthOffset = offsetof(SCRIPT_TABLE_HEADER, TableLength);
constexpr uint64_t kEntryHead = sizeof(SCRIPT_MEM_WRITE_ENTRY);
constexpr uint64_t kEntryAddressOffset = offsetof(SCRIPT_MEM_WRITE_ENTRY, Address);
// The recorder's first entry lies right behind the header.
constexpr uint64_t kFirstEntryAddressOffset = kHeaderLength + kEntryAddressOffset;
// The first entry's data begins at 13 + 19 = 32.
constexpr uint64_t kFirstEntryDataOffset = kHeaderLength + kEntryHead;
// The value written over recorded data and into the forged write.
constexpr uint32_t kForgedValue = 0xDEADBEEF;

// Treats the address as a host pointer, so the caller must have checked the range with
// memory.contains.
template <typename T> T load(uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void *>(address), sizeof v);
  return v;
}

template <typename T> void store(uint64_t address, T v) {
  std::memcpy(reinterpret_cast<void *>(address), &v, sizeof v);
}

// A table of one 32-bit memory write of `value` to `target`, then the end entry.
void writeForgedTable(uint64_t at, uint64_t target, uint32_t value) {
  // Uint32 makes unitBytes 4, which matches the 4 data bytes, so the entry's length is 23.
  ScriptMemWrite w{.width = EfiBootScriptWidthUint32, .count = 1, .address = target, .data = {}};
  w.data.resize(sizeof value);
  std::memcpy(w.data.data(), &value, sizeof value);
  // Closed, so the header's total length is 39 and the end entry follows the write.
  const std::vector<uint8_t> table = encodeScriptTable({w}, /*closed=*/true);
  // The 39 bytes fit easily in the 4096-byte page the caller allocated.
  std::memcpy(reinterpret_cast<void *>(at), table.data(), table.size());
}

// The offset of the last memory-write entry in the table at `base`, as the operating system
// finds it: entries decoded from the header up to the header's total length (the state's
// ScriptLength while the table is still open), never past the memory that holds the table; the
// entries before anything it does not understand count.
std::optional<uint64_t> lastEntry(const LowMemory &memory, uint64_t base, uint64_t stateAddress) {
  if (base == 0 || !memory.contains(base, kHeaderLength))
    return std::nullopt;
  // An open table still has 0 here, so the state's ScriptLength bounds the decode instead.
  uint64_t limit = load<uint32_t>(base + kTotalLengthOffset);
  if (limit == 0)
    limit = load<uint32_t>(stateAddress + offsetof(BOOT_SCRIPT_STATE, ScriptLength));
  // The whole range is checked before the span is formed, so decoding never reads past the table's
  // memory.
  if (!memory.contains(base, limit))
    return std::nullopt;
  const ScriptDecodeResult decoded =
      decodeScriptTable({reinterpret_cast<const uint8_t *>(base), limit});
  std::optional<uint64_t> last;
  // Only entries with at least 4 data bytes count, since the value change writes 4 bytes after the
  // head. Entries decoded before a decode error still count.
  for (const ScriptEntry &e : decoded.table.entries)
    if (e.write.data.size() >= sizeof(kForgedValue))
      last = e.offset;
  return last;
}

} // namespace

std::string applyTamper(S3Tamper action, LowMemory &memory, uint64_t stateAddress,
                        std::vector<uint64_t> &osPages) {
  if (stateAddress == 0 || !memory.contains(stateAddress, sizeof(BOOT_SCRIPT_STATE)))
    return fmt::format("{}: no boot-script state to attack", s3TamperName(action));
  // ScriptBase is read as the state's first 8 bytes.
  const uint64_t base = load<uint64_t>(stateAddress);
  // This checks only that memory covers the first entry's head and 4 data bytes, not what is
  // stored there.
  const bool haveEntry =
      base != 0 && memory.contains(base, kFirstEntryDataOffset + sizeof(kForgedValue));
  switch (action) {
  case S3Tamper::EntryValue: {
    if (!haveEntry)
      return "entry-value: no recorded entry to overwrite";
    const uint64_t at = base + kFirstEntryDataOffset;
    const auto old = load<uint32_t>(at);
    store(at, kForgedValue);
    return fmt::format("entry-value: first entry's data at {:#x} {:#x} -> {:#x}", at, old,
                       kForgedValue);
  }
  case S3Tamper::LastEntryValue:
  case S3Tamper::LastEntryAddress: {
    const char *name = s3TamperName(action);
    const auto last = lastEntry(memory, base, stateAddress);
    if (!last)
      return fmt::format("{}: no recorded entry to overwrite", name);
    if (action == S3Tamper::LastEntryValue) {
      // The data begins 19 bytes after the entry's offset.
      const uint64_t at = base + *last + kEntryHead;
      const auto old = load<uint32_t>(at);
      store(at, kForgedValue);
      return fmt::format("{}: entry at offset {}: data at {:#x} {:#x} -> {:#x}", name, *last, at,
                         old, kForgedValue);
    }
    // Another register the boot programmed: the first entry's, or the one behind this entry's.
    const uint64_t at = base + *last + kEntryAddressOffset;
    const auto old = load<uint64_t>(at);
    // Uses the first entry's address; if that already equals the last entry's address (for
    // example, when there is a single entry), 4 is added so the address still changes.
    uint64_t forged = load<uint64_t>(base + kFirstEntryAddressOffset);
    if (forged == old)
      forged = old + 4;
    store(at, forged);
    return fmt::format("{}: entry at offset {}: address at {:#x} {:#x} -> {:#x}", name, *last, at,
                       old, forged);
  }
  case S3Tamper::TotalLength: {
    if (base == 0 || !memory.contains(base, kHeaderLength))
      return "total-length: no table header to change";
    const auto old = load<uint32_t>(base + kTotalLengthOffset);
    // Unsigned 32-bit addition, which wraps if the length is within 0x100 of the top.
    const uint32_t forged = old + 0x100;
    store(base + kTotalLengthOffset, forged);
    return fmt::format("total-length: header total length {:#x} -> {:#x}", old, forged);
  }
  case S3Tamper::ZeroScriptBase:
    // Only ScriptBase changes; the table stays where it was.
    store<uint64_t>(stateAddress, 0);
    return fmt::format("zero-script-base: ScriptBase {:#x} -> 0x0", base);
  case S3Tamper::RedirectScriptBase:
  case S3Tamper::ForgedTable: {
    if (action == S3Tamper::ForgedTable && !haveEntry)
      return "forged-table: no recorded entry to aim the forged write at";
    // A result of 0 is treated as no page.
    const uint64_t page = memory.allocatePages(1, 0xFFFFFFFF);
    if (page == 0)
      return fmt::format("{}: no memory for it", s3TamperName(action));
    // Recorded before the page is used, so it is given back after the cycle even though the state
    // now points at it.
    osPages.push_back(page);
    // RedirectScriptBase leaves only this fill; ForgedTable writes its table over the start of the
    // page.
    std::memset(reinterpret_cast<void *>(page), 0xCC, 4096);
    if (action == S3Tamper::ForgedTable)
      writeForgedTable(page, load<uint64_t>(base + kFirstEntryAddressOffset), kForgedValue);
    store<uint64_t>(stateAddress, page);
    return fmt::format("{}: ScriptBase {:#x} -> {:#x}{}", s3TamperName(action), base, page,
                       action == S3Tamper::ForgedTable ? " (a forged table)" : " (garbage)");
  }
  }
  // Reached only for an action value outside the handled cases.
  return "?";
}

} // namespace sim
