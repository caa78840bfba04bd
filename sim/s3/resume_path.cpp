#include "sim/s3/resume_path.h"

#include "firmware/contract/boot_script_table.h"
#include "sim/s3/boot_script_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace sim {
namespace {

constexpr uint8_t kHeaderLength = sizeof(SCRIPT_TABLE_HEADER);
constexpr uint8_t kEndLength = sizeof(SCRIPT_END_ENTRY);
// The smallest closed table: the header and the end entry.
constexpr uint32_t kSmallestTable = kHeaderLength + kEndLength;

// The caller's check, asked only about ranges that do not wrap around the address space.
bool vouched(const ResumeMemoryCheck &memory, uint64_t address, uint64_t length) {
  if (length > std::numeric_limits<uint64_t>::max() - address)
    return false;
  return memory(address, length);
}

const uint8_t *at(uint64_t address) {
  return reinterpret_cast<const uint8_t *>(address);
}

template <typename T> T load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

LockboxRestore restoreOne(const Lockbox &box, const ResumeMemoryCheck &memory) {
  LockboxRestore r{.guid = box.guid, .address = box.address, .bytes = box.bytes.size()};
  if (!vouched(memory, box.address, box.bytes.size())) {
    r.problem = fmt::format("{:#x}+{:#x} is not firmware memory", box.address, box.bytes.size());
    return r;
  }
  if (box.bytes.empty())
    return r;
  auto *target = reinterpret_cast<uint8_t *>(box.address);
  for (size_t i = 0; i < box.bytes.size(); ++i)
    r.bytesChanged += target[i] != box.bytes[i];
  std::memmove(target, box.bytes.data(), box.bytes.size());
  return r;
}

struct Checked {
  std::vector<ScriptMemWrite> writes;
  std::optional<std::string> refused;
  // The entries from the first one that is not wholly vouched for on; see ResumeRun.
  size_t entriesRefused = 0;
  size_t bytesRefused = 0;
  std::optional<std::string> entriesRefusedWhy;
  std::vector<uint64_t> addressesRefused;
};

Checked refuse(std::string why) {
  return Checked{.writes = {}, .refused = std::move(why)};
}

// Checks the decoded table (`total` bytes at `table`) and refuses it at the first thing that is
// not exactly as the recorder writes it. Only the first `vouchedLength` bytes came from the table
// lockbox: the first entry that does not lie wholly inside them ends the part that runs; it and
// everything behind it are only counted, to say what was refused. The decoded writes are copies,
// so writes that land on the table's own pages cannot change what runs.
Checked checkTable(const uint8_t *table, uint32_t total, uint32_t vouchedLength) {
  ScriptDecodeResult decoded = decodeScriptTable({table, total});
  const std::vector<ScriptEntry> &entries = decoded.table.entries;
  // An entry runs only from bytes the lockbox holds; its length byte counts only when the
  // lockbox holds it too. (Every earlier entry lay inside, so offset <= vouchedLength.)
  auto outside = [&](uint32_t offset, uint8_t length) {
    return vouchedLength < total &&
           (vouchedLength - offset < kEndLength || length > vouchedLength - offset);
  };
  auto refuseFrom = [&](size_t first, uint32_t offset) {
    Checked c;
    c.entriesRefused = entries.size() - first;
    c.bytesRefused = total - offset;
    const std::string notEntries =
        decoded.error ? "; after them, " + describe(*decoded.error) : std::string();
    c.entriesRefusedWhy = fmt::format(
        "{} memory-write entr{} ({} bytes with what follows) from offset {} on lie beyond the {} "
        "bytes the table lockbox holds, where the operating system could have written them; the "
        "header claims {}{}",
        c.entriesRefused, c.entriesRefused == 1 ? "y" : "ies", c.bytesRefused, offset,
        vouchedLength, total, notEntries);
    for (size_t i = 0; i < first; ++i)
      c.writes.push_back(std::move(decoded.table.entries[i].write));
    for (size_t i = first; i < entries.size(); ++i)
      c.addressesRefused.push_back(entries[i].write.address);
    return c;
  };
  for (size_t i = 0; i < entries.size(); ++i)
    if (outside(entries[i].offset, entries[i].length))
      return refuseFrom(i, entries[i].offset);
  // Where decoding stopped: the bad bytes, or the end entry.
  if (decoded.error && outside(decoded.error->offset, decoded.error->length))
    return refuseFrom(entries.size(), decoded.error->offset);
  if (!decoded.error && decoded.table.endOffset &&
      outside(*decoded.table.endOffset, static_cast<uint8_t>(kEndLength)))
    return refuseFrom(entries.size(), *decoded.table.endOffset);
  if (decoded.error)
    return refuse(describe(*decoded.error));
  if (!decoded.table.endOffset)
    return refuse(fmt::format("no end entry before the total length {}", total));
  Checked c;
  for (ScriptEntry &e : decoded.table.entries)
    c.writes.push_back(std::move(e.write));
  return c;
}

void writeUnit(CpuBackend &machine, uint64_t address, const uint8_t *src, uint64_t unit) {
  switch (unit) {
  case 1:
    machine.mmioWrite(address, 8, src[0]);
    break;
  case 2:
    machine.mmioWrite(address, 16, load<uint16_t>(src));
    break;
  case 4:
    machine.mmioWrite(address, 32, load<uint32_t>(src));
    break;
  default: // 8 bytes: the machine's widest access is 32 bits, low half first
    machine.mmioWrite(address, 32, load<uint32_t>(src));
    machine.mmioWrite(address + 4, 32, load<uint32_t>(src + 4));
    break;
  }
}

void runWrite(CpuBackend &machine, const ScriptMemWrite &w) {
  const uint64_t unit = w.unitBytes();
  for (uint64_t i = 0; i < w.count; ++i) {
    const uint64_t address = w.fifo() ? w.address : w.address + i * unit;
    const uint8_t *src = w.data.data() + (w.fill() ? 0 : i * unit);
    writeUnit(machine, address, src, unit);
  }
}

// The lockbox `guid` when it went back in place without a problem; otherwise nullptr and why
// it vouches for nothing.
const Lockbox *restoredInPlace(const LockboxVault &vault, const ResumeRun &run, const Guid &guid,
                               const char *what, std::string &why) {
  const Lockbox *box = vault.find(guid);
  if (!box) {
    why = fmt::format("the {} lockbox is missing", what);
    return nullptr;
  }
  if (!(box->attributes & kLockboxRestoreInPlace)) {
    why = fmt::format("the {} lockbox is not restored in place (attributes {:#x})", what,
                      box->attributes);
    return nullptr;
  }
  for (const LockboxRestore &r : run.restored)
    if (r.guid == guid && !r.problem.empty()) {
      why = fmt::format("the {} lockbox could not be restored: {}", what, r.problem);
      return nullptr;
    }
  return box;
}

// Finds the table through the state and checks it; fills what it learns into `run`. ScriptBase
// comes from the restored address lockbox and the table's bytes, as far as it holds them, from
// the restored table lockbox: nothing the operating system could have written after the boot.
Checked findAndCheckTable(const LockboxVault &vault, const ResumeMemoryCheck &memory,
                          ResumeRun &run) {
  const Guid addressGuid = Guid::fromBytes(&gScriptAddressLockboxGuid);
  const Lockbox *addressBox = vault.find(addressGuid);
  if (!addressBox)
    return refuse("no lockbox holds the boot-script address");
  const uint64_t state = addressBox->address;
  run.stateAddress = state;
  if (!vouched(memory, state, sizeof(uint64_t)))
    return refuse(fmt::format("the boot-script state at {:#x} is not firmware memory", state));
  std::string why;
  if (!restoredInPlace(vault, run, addressGuid, "boot-script address", why))
    return refuse(fmt::format("nothing vouches for the ScriptBase at {:#x}: {}", state, why));
  if (addressBox->bytes.size() < sizeof(uint64_t))
    return refuse(fmt::format("the boot-script address lockbox holds {} bytes, not the 8 of "
                              "ScriptBase",
                              addressBox->bytes.size()));

  const auto base = load<uint64_t>(addressBox->bytes.data());
  run.tableAddress = base;
  if (base == 0)
    return refuse("nothing was recorded: the boot-script state's ScriptBase is 0");
  if (!vouched(memory, base, kHeaderLength))
    return refuse(fmt::format("the table header at {:#x} is not firmware memory", base));

  const Guid tableGuid = Guid::fromBytes(&gScriptTableLockboxGuid);
  const Lockbox *tableBox = restoredInPlace(vault, run, tableGuid, "table", why);
  if (!tableBox)
    return refuse(fmt::format("no restored lockbox vouches for the table at {:#x}: {}", base, why));
  const uint64_t boxSize = tableBox->bytes.size();
  if (base < tableBox->address || base - tableBox->address >= boxSize)
    return refuse(fmt::format("no restored lockbox vouches for the table at {:#x}: the table "
                              "lockbox holds {:#x}+{:#x}",
                              base, tableBox->address, boxSize));
  const uint8_t *boxed = tableBox->bytes.data() + (base - tableBox->address);
  const uint64_t boxedLength = boxSize - (base - tableBox->address);
  if (boxedLength < kHeaderLength)
    return refuse(fmt::format("the table lockbox holds only {} bytes of the table at {:#x}, not "
                              "its {}-byte header",
                              boxedLength, base, kHeaderLength));

  const ScriptHeaderResult header = decodeScriptHeader({boxed, kHeaderLength});
  run.totalLength = header.totalLength;
  if (header.error) {
    const ScriptDecodeError &e = *header.error;
    if (e.fault == ScriptFault::HeaderOpcode)
      return refuse(fmt::format("the table header at {:#x} has opcode {:#06x}, not {:#06x}", base,
                                e.opcode, SCRIPT_TABLE_HEADER_OPCODE));
    return refuse(fmt::format("the table header at {:#x} has length {}, not {}", base, e.length,
                              kHeaderLength));
  }
  const uint32_t total = header.totalLength;
  if (total < kSmallestTable)
    return refuse(fmt::format("the table's total length {} is below {}, the header and the end "
                              "entry",
                              total, kSmallestTable));
  if (!vouched(memory, base, total))
    return refuse(
        fmt::format("the table at {:#x} of total length {} runs past its pages", base, total));
  // The table as it runs: the lockbox's bytes, then (read only to report them) what lies in
  // memory beyond them up to the total length.
  const auto vouchedLength = static_cast<uint32_t>(std::min<uint64_t>(boxedLength, total));
  std::vector<uint8_t> table(boxed, boxed + vouchedLength);
  table.insert(table.end(), at(base) + vouchedLength, at(base) + total);
  return checkTable(table.data(), total, vouchedLength);
}

} // namespace

ResumeRun runS3Resume(LockboxVault &vault, const ResumeMemoryCheck &memory, CpuBackend &machine) {
  ResumeRun run;
  for (const Lockbox &box : vault.lockboxes())
    if (box.attributes & kLockboxRestoreInPlace)
      run.restored.push_back(restoreOne(box, memory));

  Checked table = findAndCheckTable(vault, memory, run);
  if (table.refused) {
    run.refused = std::move(table.refused);
    return run;
  }
  for (const ScriptMemWrite &w : table.writes) {
    runWrite(machine, w);
    ++run.entriesRun;
  }
  run.entriesRefused = table.entriesRefused;
  run.bytesRefused = table.bytesRefused;
  run.entriesRefusedWhy = std::move(table.entriesRefusedWhy);
  run.addressesRefused = std::move(table.addressesRefused);
  return run;
}

} // namespace sim
