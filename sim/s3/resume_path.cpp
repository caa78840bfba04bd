#include "sim/s3/resume_path.h"

#include "firmware/contract/boot_script_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace sim {
namespace {

constexpr uint8_t kHeaderLength = sizeof(SCRIPT_TABLE_HEADER);
constexpr uint8_t kEndLength = sizeof(SCRIPT_END_ENTRY);
constexpr uint8_t kMemWriteHead = sizeof(SCRIPT_MEM_WRITE_ENTRY);
constexpr uint16_t kMemWriteOpcode = EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE;
// The smallest closed table: the header and the end entry.
constexpr uint32_t kSmallestTable = kHeaderLength + kEndLength;
// Width codes 0-3 step the address, 4-7 keep it (FIFO), 8-11 repeat the first unit (fill).
constexpr uint32_t kLastWidthCode = EfiBootScriptWidthFillUint64;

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

// One memory-write entry, copied out of the table so that running it cannot be disturbed by
// what the writes themselves touch.
struct MemWrite {
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;
};

struct Checked {
  std::vector<MemWrite> writes;
  std::optional<std::string> refused;
  // The entries from the first one that is not wholly vouched for on; see ResumeRun.
  size_t entriesRefused = 0;
  size_t bytesRefused = 0;
  std::optional<std::string> entriesRefusedWhy;
};

Checked refuse(std::string why) {
  return Checked{.writes = {}, .refused = std::move(why)};
}

// One entry read at `offset` of a table of `total` bytes: a memory write, the end entry (which
// must end exactly at the total length), or why the bytes there are not an entry.
struct Parsed {
  enum Kind { Write, End, Bad } kind = Bad;
  uint32_t length = 0;
  MemWrite write;
  std::string bad;
};

Parsed parseEntry(const uint8_t *table, uint32_t total, uint32_t offset) {
  auto bad = [](std::string why) { return Parsed{.kind = Parsed::Bad, .bad = std::move(why)}; };
  if (total - offset < 3)
    return bad(fmt::format("{} stray bytes at offset {}: too short for an entry's opcode and "
                           "length",
                           total - offset, offset));
  const auto opcode = load<uint16_t>(table + offset);
  const uint8_t length = table[offset + 2];
  if (opcode == SCRIPT_END_OPCODE) {
    if (length != kEndLength)
      return bad(fmt::format("end entry at offset {} has length {}, not 3", offset, length));
    if (offset + kEndLength != total)
      return bad(fmt::format("end entry at offset {} ends at {}, not at the total length {}",
                             offset, offset + kEndLength, total));
    return Parsed{.kind = Parsed::End, .length = kEndLength};
  }
  if (opcode != kMemWriteOpcode)
    return bad(fmt::format("unknown opcode {:#06x} at offset {}", opcode, offset));
  if (length < kMemWriteHead)
    return bad(fmt::format("memory-write entry at offset {} has length {}, shorter than its "
                           "19-byte head",
                           offset, length));
  if (length > total - offset)
    return bad(fmt::format("memory-write entry at offset {} of length {} runs past the total "
                           "length {}",
                           offset, length, total));
  const auto head = load<SCRIPT_MEM_WRITE_ENTRY>(table + offset);
  const uint32_t width = head.Width;
  const uint32_t count = head.Count;
  const uint64_t address = head.Address;
  if (width > kLastWidthCode)
    return bad(fmt::format("memory-write entry at offset {} has width code {}", offset, width));
  const uint64_t unit = uint64_t{1} << (width & 3);
  const uint64_t expected = kMemWriteHead + unit * count; // at most 19 + 8 * (2^32 - 1)
  if (length != expected)
    return bad(fmt::format("memory-write entry at offset {} has length {}, but width code {} "
                           "and count {} make {}",
                           offset, length, width, count, expected));
  const uint8_t *data = table + offset + kMemWriteHead;
  return Parsed{.kind = Parsed::Write,
                .length = length,
                .write =
                    MemWrite{.width = width,
                             .count = count,
                             .address = address,
                             .data = std::vector<uint8_t>(data, data + (length - kMemWriteHead))}};
}

// The entries from `offset` on lie beyond the `vouchedLength` bytes the table lockbox holds:
// none of them runs. They are walked only to say what was refused.
void refuseTail(const uint8_t *table, uint32_t total, uint32_t offset, uint32_t vouchedLength,
                Checked &c) {
  c.bytesRefused = total - offset;
  std::string notEntries;
  for (uint32_t at = offset; at < total;) {
    const Parsed p = parseEntry(table, total, at);
    if (p.kind == Parsed::Bad) {
      notEntries = "; after them, " + p.bad;
      break;
    }
    if (p.kind == Parsed::End)
      break;
    ++c.entriesRefused;
    at += p.length;
  }
  c.entriesRefusedWhy = fmt::format(
      "{} memory-write entr{} ({} bytes with what follows) from offset {} on lie beyond the {} "
      "bytes the table lockbox holds, where the operating system could have written them; the "
      "header claims {}{}",
      c.entriesRefused, c.entriesRefused == 1 ? "y" : "ies", c.bytesRefused, offset, vouchedLength,
      total, notEntries);
}

// Walks the whole table (`total` bytes at `table`) and refuses it at the first thing that is not
// exactly as the recorder writes it. Only the first `vouchedLength` bytes came from the table
// lockbox: the first entry that does not lie wholly inside them ends the part that runs.
Checked checkTable(const uint8_t *table, uint32_t total, uint32_t vouchedLength) {
  Checked c;
  uint32_t offset = kHeaderLength;
  while (offset < total) {
    // Entries only run from bytes the lockbox holds; its length byte is read only when the
    // lockbox holds it too. (Every earlier entry lay inside, so offset <= vouchedLength.)
    if (vouchedLength < total &&
        (vouchedLength - offset < kEndLength || table[offset + 2] > vouchedLength - offset)) {
      refuseTail(table, total, offset, vouchedLength, c);
      return c;
    }
    Parsed p = parseEntry(table, total, offset);
    if (p.kind == Parsed::Bad)
      return refuse(std::move(p.bad));
    if (p.kind == Parsed::End)
      return c;
    c.writes.push_back(std::move(p.write));
    offset += p.length;
  }
  return refuse(fmt::format("no end entry before the total length {}", total));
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

void runWrite(CpuBackend &machine, const MemWrite &w) {
  const uint64_t unit = uint64_t{1} << (w.width & 3);
  const bool fifo =
      w.width >= EfiBootScriptWidthFifoUint8 && w.width <= EfiBootScriptWidthFifoUint64;
  const bool fill = w.width >= EfiBootScriptWidthFillUint8;
  for (uint64_t i = 0; i < w.count; ++i) {
    const uint64_t address = fifo ? w.address : w.address + i * unit;
    const uint8_t *src = w.data.data() + (fill ? 0 : i * unit);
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

  // Fields of the packed header are copied out before anything takes them by reference.
  const auto header = load<SCRIPT_TABLE_HEADER>(boxed);
  const uint16_t opcode = header.OpCode;
  const uint8_t length = header.Length;
  const uint32_t total = header.TableLength;
  run.totalLength = total;
  if (opcode != SCRIPT_TABLE_HEADER_OPCODE)
    return refuse(fmt::format("the table header at {:#x} has opcode {:#06x}, not {:#06x}", base,
                              opcode, SCRIPT_TABLE_HEADER_OPCODE));
  if (length != kHeaderLength)
    return refuse(fmt::format("the table header at {:#x} has length {}, not {}", base, length,
                              kHeaderLength));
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
  for (const MemWrite &w : table.writes) {
    runWrite(machine, w);
    ++run.entriesRun;
  }
  run.entriesRefused = table.entriesRefused;
  run.bytesRefused = table.bytesRefused;
  run.entriesRefusedWhy = std::move(table.entriesRefusedWhy);
  return run;
}

} // namespace sim
