#include "tools/boardsim/s3_attack_matrix.h"

#include "firmware/contract/boot_script_table.h"
#include "sim/platform.h"
#include "sim/s3/boot_script_codec.h"
#include "sim/s3/write_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

namespace boardsim {
namespace {

// A register of a device other than the controllers the boot script programs: the pad window.
constexpr uint64_t kOtherDevice = 0xFED0C210;

// The resume path's writes are taken instead of reaching the devices: every case starts from the
// same device state, and nothing is written to a device between cases.
using Write = sim::RecordedWrite;
using sim::WriteRecorder;

// A byte range the operating system can write, in the table, the state or a pointer.
struct Range {
  std::string name;
  uint64_t address;
  unsigned bytes; // 1 to 8
  bool isLength;  // a length or count: the overflow value is one that wraps its sums
};

// The values each range is forged with, truncated to its width (little-endian).
struct Forgery {
  const char *name;
  uint64_t (*value)(const Range &);
};

uint64_t widthMask(unsigned bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

const Forgery kForgeries[] = {
    {"zero", [](const Range &) { return uint64_t{0}; }},
    {"all ones", [](const Range &r) { return widthMask(r.bytes); }},
    {"a pointer into another device", [](const Range &) { return kOtherDevice; }},
    // Lengths and counts that wrap when added to an offset or multiplied by a unit; for
    // addresses, one whose range wraps around the address space.
    {"a value that makes lengths overflow",
     [](const Range &r) {
       if (r.isLength && r.bytes == 4)
         return uint64_t{0x20000000}; // times the 8-byte unit: 2^32
       return widthMask(r.bytes) - 0x0F;
     }},
};

template <typename T> T load(uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void *>(address), sizeof v);
  return v;
}

// The ranges the boot script depends on: the state record (ScriptBase is the pointer to the
// table), the table's header and end entry, and each entry's head, address and data. The
// entries are found by walking the untouched table up to its total length.
std::vector<Range> attackRanges(const sim::LowMemory &memory, uint64_t state) {
  std::vector<Range> out = {
      {"state ScriptBase (the pointer to the table)",
       state + offsetof(BOOT_SCRIPT_STATE, ScriptBase), 8, false},
      {"state ScriptLength", state + offsetof(BOOT_SCRIPT_STATE, ScriptLength), 4, true},
      {"state ScriptPages", state + offsetof(BOOT_SCRIPT_STATE, ScriptPages), 2, true},
      {"state Closed and SmmResident", state + offsetof(BOOT_SCRIPT_STATE, Closed), 2, false}};
  const auto base = load<uint64_t>(state + offsetof(BOOT_SCRIPT_STATE, ScriptBase));
  if (base == 0 || !memory.contains(base, sizeof(SCRIPT_TABLE_HEADER)))
    return out;
  out.push_back({"table header opcode", base + offsetof(SCRIPT_TABLE_HEADER, OpCode), 2, false});
  out.push_back({"table header length", base + offsetof(SCRIPT_TABLE_HEADER, Length), 1, true});
  out.push_back(
      {"table header total length", base + offsetof(SCRIPT_TABLE_HEADER, TableLength), 4, true});
  const auto total = load<uint32_t>(base + offsetof(SCRIPT_TABLE_HEADER, TableLength));
  if (!memory.contains(base, total))
    return out;
  const sim::ScriptDecodeResult decoded =
      sim::decodeScriptTable({reinterpret_cast<const uint8_t *>(base), total});
  unsigned n = 0;
  for (const sim::ScriptEntry &e : decoded.table.entries) {
    const uint64_t at = base + e.offset;
    ++n;
    out.push_back({fmt::format("entry {} opcode", n), at + offsetof(SCRIPT_MEM_WRITE_ENTRY, OpCode),
                   2, false});
    out.push_back({fmt::format("entry {} length", n), at + offsetof(SCRIPT_MEM_WRITE_ENTRY, Length),
                   1, true});
    out.push_back(
        {fmt::format("entry {} width", n), at + offsetof(SCRIPT_MEM_WRITE_ENTRY, Width), 4, false});
    out.push_back(
        {fmt::format("entry {} count", n), at + offsetof(SCRIPT_MEM_WRITE_ENTRY, Count), 4, true});
    out.push_back({fmt::format("entry {} address", n),
                   at + offsetof(SCRIPT_MEM_WRITE_ENTRY, Address), 8, false});
    const auto data = static_cast<unsigned>(e.write.data.size());
    if (data > 0)
      out.push_back({fmt::format("entry {} value", n), at + sizeof(SCRIPT_MEM_WRITE_ENTRY),
                     std::min(data, 8u), false});
  }
  if (decoded.table.endOffset)
    out.push_back({"end entry", base + *decoded.table.endOffset, 3, false});
  return out;
}

// Memory the resume path or a forgery may change, kept to be put back after every case.
struct Saved {
  uint64_t address;
  std::vector<uint8_t> bytes;
};

Saved save(uint64_t address, uint64_t length) {
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  return {address, std::vector<uint8_t>(p, p + length)};
}

std::string describe(const Write &w) {
  return fmt::format("{:#x} <- {:#x} ({}-bit)", w.address, w.value, w.widthBits);
}

} // namespace

S3AttackResult runS3AttackMatrix(const sim::Board &board, std::ostream *progress,
                                 const sim::PlatformOptions &engine) {
  S3AttackResult result;
  sim::Board b = board;
  b.s3.tamper.clear();
  b.s3.cycles = 1; // the run-time records are made before this sleep
  sim::Platform platform(b, engine);
  sim::BootReport report = platform.boot();
  if (!report.dxe || !report.lockboxes) {
    result.noCase = "the boot ended before anything was stored: " + report.endedBy;
    return result;
  }
  sim::LowMemory &memory = report.dxe->memory();
  const sim::Lockbox *addressBox =
      report.lockboxes->find(sim::Guid::fromBytes(&gScriptAddressLockboxGuid));
  const uint64_t state = addressBox ? addressBox->address : 0;
  if (state == 0 || !memory.contains(state, sizeof(BOOT_SCRIPT_STATE))) {
    result.noCase = "no lockbox names the boot-script state";
    return result;
  }
  const sim::ResumeMemoryCheck check = [&memory](uint64_t a, uint64_t n) {
    return memory.contains(a, n);
  };

  // Everything a case can change: the state, the table's pages and every range a lockbox goes
  // back to.
  std::vector<Saved> saved = {save(state, sizeof(BOOT_SCRIPT_STATE))};
  const auto base = load<uint64_t>(state + offsetof(BOOT_SCRIPT_STATE, ScriptBase));
  const auto pages = load<uint16_t>(state + offsetof(BOOT_SCRIPT_STATE, ScriptPages));
  if (base != 0 && memory.contains(base, uint64_t{pages} * 4096))
    saved.push_back(save(base, uint64_t{pages} * 4096));
  for (const sim::Lockbox &box : report.lockboxes->lockboxes())
    if (!box.bytes.empty() && memory.contains(box.address, box.bytes.size()))
      saved.push_back(save(box.address, box.bytes.size()));
  const sim::LockboxVault vault = *report.lockboxes;
  auto putBack = [&] {
    for (const Saved &s : saved)
      std::memcpy(reinterpret_cast<void *>(s.address), s.bytes.data(), s.bytes.size());
    *report.lockboxes = vault;
  };

  // What the untouched table makes the resume path write.
  WriteRecorder clean;
  (void)sim::runS3Resume(*report.lockboxes, check, clean);
  putBack();
  const std::set<Write> recorded(clean.writes.begin(), clean.writes.end());

  for (const Range &range : attackRanges(memory, state)) {
    for (const Forgery &f : kForgeries) {
      const uint64_t value = f.value(range) & widthMask(range.bytes);
      const std::string name = fmt::format("{} = {} ({:#x})", range.name, f.name, value);
      std::memcpy(reinterpret_cast<void *>(range.address), &value, range.bytes);
      WriteRecorder machine;
      const sim::ResumeRun run = sim::runS3Resume(*report.lockboxes, check, machine);
      putBack();
      ++result.cases;
      std::string what;
      if (run.refused) {
        ++result.refused;
        if (!machine.writes.empty())
          what = fmt::format("refused ({}) but wrote {}", *run.refused,
                             describe(machine.writes.front()));
        else if (run.refused->empty())
          what = "refused without saying why";
      } else {
        if (run.bytesRefused != 0)
          ++result.partlyRefused;
        for (const Write &w : machine.writes)
          if (!recorded.count(w)) {
            what = fmt::format("wrote {}, which the boot did not record", describe(w));
            break;
          }
      }
      if (what.empty() && machine.otherAccesses != 0)
        what = fmt::format("made {} accesses other than memory writes", machine.otherAccesses);
      if (!what.empty()) {
        result.broken.push_back(name + ": " + what);
        if (progress)
          *progress << result.broken.back() << '\n';
      }
    }
  }
  return result;
}

} // namespace boardsim
