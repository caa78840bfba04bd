// What BoardPciPolicyDxe did in one boot, read from the machine, the services and the driver's
// access sections: the Ethernet controllers' registers, the TSC record, the boot-script recorder's
// state and table, the lockboxes, the CMOS cells and the presence decision.
#include "tools/boardsim/boot_account.h"

#include "firmware/contract/acpi_pm_timer.h"
#include "firmware/contract/boot_script_table.h"
#include "firmware/contract/nic_registers.h"
#include "firmware/contract/presence_cmos.h"
#include "firmware/contract/tsc_frequency_table.h"
#include "sim/common/efi_guid.h"
#include "sim/common/status.h"
#include "sim/s3/boot_script_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace boardsim {
namespace {

constexpr const char *kDriver = "BoardPciPolicyDxe";
constexpr sim::Guid kTokenSpace = sim::toGuid(gBootScriptTokenSpaceGuid);
constexpr sim::Guid kTscTable = sim::toGuid(gTscFrequencyTableGuid);

// Bytes of firmware memory, copied only when the whole range is a live block of the boot's
// memory or of SMRAM: the account never follows a pointer it cannot vouch for.
std::optional<std::vector<uint8_t>> readFirmwareMemory(const sim::BootReport &report,
                                                       uint64_t address, uint64_t length) {
  const bool ok = (report.dxe && report.dxe->memory().contains(address, length)) ||
                  (report.smm && report.smm->smram().contains(address, length));
  if (!ok || length > (1u << 24))
    return std::nullopt;
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  return std::vector<uint8_t>(p, p + length);
}

uint64_t le(const std::vector<uint8_t> &b, size_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i)
    v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

bool listedNic(uint32_t id) {
  return std::find(std::begin(NicIdTable), std::end(NicIdTable), id) != std::end(NicIdTable);
}

// Each controller as the boot left it (before any S3 sleep); its configuration space keeps its
// values through a sleep, so it is read from the machine.
std::vector<NicOutcome> nicsOutcome(const sim::BootReport &report, const NicWalkReader &walk) {
  const sim::Machine &m = *report.machine;
  std::vector<NicOutcome> list;
  for (const sim::NicSnapshot &snapshot : report.endOfBoot.nics) {
    const sim::NicRegisters &nic = *m.nic(snapshot.address);
    const uint32_t id = m.pci().read(snapshot.address, 0x00, 32);
    list.push_back({.address = snapshot.address,
                    .id = id,
                    .listed = listedNic(id) && m.pci().read(snapshot.address, 0x0A, 16) == 0x0200,
                    .bar0 = nic.bar0(),
                    .window = nic.address(),
                    .powerOn = nic.powerOnValues(),
                    .registers = snapshot.registers,
                    .walk = walk.outcome(nic)});
  }
  return list;
}

std::optional<uint64_t> tscTableValue(const sim::BootReport &report) {
  if (!report.dxe)
    return std::nullopt;
  for (const auto &[guid, table] : report.dxe->configurationTables())
    if (guid == kTscTable) {
      auto bytes = readFirmwareMemory(report, reinterpret_cast<uint64_t>(table), 8);
      if (bytes)
        return le(*bytes, 0, 8);
    }
  return std::nullopt;
}

// The data of a memory-write entry as the values it writes, each as wide as the entry's unit
// (1, 2, 4 or 8 bytes), little-endian as stored; none when the bytes do not make whole units.
std::optional<std::vector<uint64_t>> entryValues(const sim::ScriptMemWrite &w) {
  const size_t unit = w.unitBytes();
  if (w.data.empty() || w.data.size() % unit != 0)
    return std::nullopt;
  std::vector<uint64_t> values;
  for (size_t at = 0; at < w.data.size(); at += unit)
    values.push_back(le(w.data, at, static_cast<unsigned>(unit)));
  return values;
}

// The account's own words for what the codec found wrong, kept as the account has always said
// them (the resume path says them in full sentences: sim::describe).
std::string accountProblem(const sim::ScriptDecodeError &e) {
  using sim::ScriptFault;
  switch (e.fault) {
  case ScriptFault::ShortHeader:
    return fmt::format("{} bytes: too short for the 13-byte header", e.available);
  case ScriptFault::HeaderOpcode:
  case ScriptFault::HeaderLength:
    return fmt::format("header opcode {:#06x} length {}: not a table header", e.opcode, e.length);
  case ScriptFault::StrayBytes:
    return fmt::format("offset {}: {} stray bytes after the last entry", e.offset, e.available);
  case ScriptFault::EndLength:
    return fmt::format("offset {}: end entry of length {}", e.offset, e.length);
  case ScriptFault::EndNotLast:
    return fmt::format("offset {}: bytes after the end entry", e.offset);
  case ScriptFault::UnknownOpcode:
    return fmt::format("offset {}: unknown opcode {:#06x}", e.offset, e.opcode);
  case ScriptFault::EntryShorterThanHead:
  case ScriptFault::EntryPastEnd:
    return fmt::format("offset {}: memory-write entry of length {} does not fit", e.offset,
                       e.length);
  case ScriptFault::WidthCode:
    return fmt::format("offset {}: width code {}", e.offset, e.width);
  case ScriptFault::DataLength:
    return fmt::format("offset {}: width {} count {} needs {} data bytes, entry has {}", e.offset,
                       e.width, e.count, e.expected - sizeof(SCRIPT_MEM_WRITE_ENTRY),
                       e.length - sizeof(SCRIPT_MEM_WRITE_ENTRY));
  }
  return sim::describe(e);
}

ScriptState loadState(const std::vector<uint8_t> &bytes) {
  BOOT_SCRIPT_STATE s;
  std::memcpy(&s, bytes.data(), sizeof s);
  return {.scriptBase = s.ScriptBase,
          .scriptLength = s.ScriptLength,
          .scriptPages = s.ScriptPages,
          .closed = s.Closed,
          .smmResident = s.SmmResident};
}

std::optional<uint64_t> tokenValue(const sim::BootReport &report, uint64_t token) {
  return report.pcd ? report.pcd->value(kTokenSpace, token) : std::nullopt;
}

// The state behind one configuration-value token, and the table it points to.
ScriptOutcome scriptOutcome(const sim::BootReport &report, uint64_t token) {
  ScriptOutcome out;
  const uint64_t address = tokenValue(report, token).value_or(0);
  if (address == 0)
    return out;
  out.stateAddress = address;
  const auto stateBytes = readFirmwareMemory(report, address, sizeof(BOOT_SCRIPT_STATE));
  if (!stateBytes) {
    out.problem = "the state address is not firmware memory";
    return out;
  }
  const ScriptState state = loadState(*stateBytes);
  out.state = state;
  // The bytes in use: header and entries, and the end entry once the table is closed.
  const uint64_t length =
      uint64_t{state.scriptLength} + (state.closed ? sizeof(SCRIPT_END_ENTRY) : 0);
  if (state.scriptBase == 0)
    return out;
  const auto table = readFirmwareMemory(report, state.scriptBase, length);
  if (!table) {
    out.problem = fmt::format("the table at {:#x} ({} bytes) is not firmware memory",
                              state.scriptBase, length);
    return out;
  }
  const sim::ScriptDecodeResult decoded = sim::decodeScriptTable(*table);
  const sim::ScriptTable &t = decoded.table;
  out.headerTotalLength = t.totalLength;
  out.endEntry = t.endOffset.has_value();
  for (const sim::ScriptEntry &e : t.entries)
    out.entries.push_back({.length = e.length,
                           .width = e.write.width,
                           .count = e.write.count,
                           .address = e.write.address,
                           .data = e.write.data,
                           .values = entryValues(e.write)});
  if (decoded.error)
    out.problem = accountProblem(*decoded.error);
  return out;
}

std::vector<LockboxOutcome> lockboxesOutcome(const sim::BootReport &report) {
  std::vector<LockboxOutcome> list;
  if (!report.lockboxes)
    return list;
  for (const auto &b : report.lockboxes->lockboxes())
    list.push_back(
        {.guid = b.guid, .attributes = b.attributes, .address = b.address, .data = b.bytes});
  return list;
}

// What the account reads of the driver's accesses, found in one pass over them: a boot's entry
// holds over a thousand, most of them the TSC measurement's PM-timer polls, and the account is
// made for every boot of a long run and every fault case.
// The driver's reads of the PM timer port, as the TSC measurement polled it.
struct TimerReads {
  size_t count = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  bool allSame = true;
};

struct EntryScan {
  AccessCounts counts;
  int64_t pmTimerReads = 0; // dword port reads: the measurement's polls
  bool readAcpiBase = false;
  std::optional<uint8_t> acpiBase;         // the byte the driver read at the ACPI base register
  std::optional<uint16_t> acpiBaseWritten; // what it wrote there to enable the block
  TimerReads timer;
  // The CMOS cells as the driver read and wrote them: the index written to the extended index
  // port, then the data port access.
  std::optional<uint8_t> countRead, checkRead, countWritten, checkWritten;
};

EntryScan scanEntry(sim::SectionViews sections) {
  EntryScan s;
  size_t perKind[4] = {};
  size_t all = 0;
  // The access before (in the section before, at a section's start), when it wrote the CMOS
  // index port.
  const sim::Access *index = nullptr;
  for (const std::span<const sim::Access> accesses : sections) {
    all += accesses.size();
    for (const sim::Access &a : accesses) {
      if (index && a.address == EXT_CMOS_DATA_PORT) {
        const bool write = a.kind == sim::AccessKind::IoWrite;
        const auto v = static_cast<uint8_t>(a.value);
        if (index->value == CMOS_RETRY_COUNT)
          (write ? s.countWritten : s.countRead) = v;
        else if (index->value == CMOS_RETRY_CHECK)
          (write ? s.checkWritten : s.checkRead) = v;
      }
      index = a.kind == sim::AccessKind::IoWrite && a.address == EXT_CMOS_INDEX_PORT ? &a : nullptr;
      if (a.kind == sim::AccessKind::IoRead && a.widthBits == 32) {
        ++s.pmTimerReads;
        if (a.address == PM_TIMER_PORT) {
          const auto v = static_cast<uint32_t>(a.value);
          TimerReads &t = s.timer;
          t.first = t.count++ == 0 ? v : t.first;
          t.allSame = t.allSame && v == t.first;
          t.last = v;
        }
      }
      if (a.kind == sim::AccessKind::MemRead && a.address == ACPI_BASE_REGISTER) {
        s.readAcpiBase = true;
        s.acpiBase = static_cast<uint8_t>(a.value);
      }
      if (a.kind == sim::AccessKind::MemWrite && a.address == ACPI_BASE_REGISTER)
        s.acpiBaseWritten = static_cast<uint16_t>(a.value);
      if (a.plain)
        ++s.counts.plain;
      else
        ++perKind[static_cast<size_t>(a.kind)];
    }
  }
  s.counts.ioReads = perKind[static_cast<size_t>(sim::AccessKind::IoRead)];
  s.counts.ioWrites = perKind[static_cast<size_t>(sim::AccessKind::IoWrite)];
  s.counts.memReads = perKind[static_cast<size_t>(sim::AccessKind::MemRead)];
  s.counts.memWrites = perKind[static_cast<size_t>(sim::AccessKind::MemWrite)];
  s.counts.total = all - s.counts.plain;
  return s;
}

// Why no TSC frequency table is there at the end of the boot, from what the driver did: its
// accesses (the ACPI base register, the PM-timer polls), its calls and its faults.
std::string tscNotPublishedReason(const EntryScan &scan, const sim::BootReport &report) {
  const auto module = std::find_if(report.modules.begin(), report.modules.end(),
                                   [](const sim::ModuleRun &m) { return m.name == kDriver; });
  if (module == report.modules.end())
    return "BoardPciPolicyDxe did not run";
  std::optional<std::string> fault;
  for (const sim::ImageFault &f : report.imageFaults)
    if (f.module == kDriver && !fault)
      fault = fmt::format("the driver's code faulted at {} ({})", f.where, f.what);
  const TimerReads &t = scan.timer;
  if (!scan.acpiBase || t.count == 0) {
    if (fault)
      return *fault + (scan.acpiBase ? ", during the measurement" : ", before the measurement");
    return fmt::format("the driver did not measure: its entry ended before the measurement "
                       "({})",
                       module->returned ? "returned " + sim::statusName(module->status)
                                        : std::string("it did not return"));
  }
  if (t.allSame && t.first == 0xFFFFFFFF) {
    std::string why;
    if (*scan.acpiBase == 0xFF)
      why = "no PCI function answers at 00:1f.0 (its register 0x40 read 0xff), so the driver "
            "took the ACPI block for enabled and nothing decodes the timer";
    else if (scan.acpiBaseWritten)
      why = fmt::format("the driver enabled the ACPI block at {:#x} (register 0x40 of 00:1f.0 "
                        "written {:#x}), yet no timer answers there: the board has no PM timer",
                        ACPI_IO_BASE, *scan.acpiBaseWritten);
    else
      why = fmt::format("register 0x40 of 00:1f.0 read {:#04x}: the ACPI block was enabled "
                        "already, so the driver left it where it was, and no timer answers at "
                        "{:#x}",
                        *scan.acpiBase, PM_TIMER_PORT);
    return fmt::format("nothing answered at the PM timer port {:#x} ({} reads, all 0xffffffff): "
                       "{}",
                       PM_TIMER_PORT, t.count, why);
  }
  if (t.allSame)
    return fmt::format("the PM timer at port {:#x} never advanced ({} reads, all {:#x}): a "
                       "frozen timer measures nothing, and the driver publishes no 0",
                       PM_TIMER_PORT, t.count, t.first);
  const uint32_t ticks = (t.last - t.first) & 0xFFFFFF;
  const std::string measured =
      fmt::format("the measurement ran ({} PM-timer reads, {} ticks)", t.count, ticks);
  if (fault)
    return measured + ", then " + *fault;
  const auto fired = [&](std::string_view service) -> std::optional<std::string> {
    for (const std::string &f : report.faultsFired)
      if (f.starts_with(service) && f.size() > service.size() && f[service.size()] == '#')
        return f;
    return std::nullopt;
  };
  if (auto f = fired("InstallConfigurationTable"))
    return measured + ", but InstallConfigurationTable failed (injected fault " + *f + ")";
  if (report.faults && report.faults->calls("InstallConfigurationTable") > 0)
    return measured + ", but InstallConfigurationTable did not keep the table";
  if (auto f = fired("AllocatePool"))
    return measured +
           ", but the driver installed no table: it publishes the value from an "
           "8-byte pool block, and AllocatePool failed (injected fault " +
           *f + ")";
  return measured + ", but the driver installed no table: the time-stamp counter did not "
                    "advance over it, and the driver publishes no 0";
}

// The presence decision from the CMOS cells the entry read and wrote.
PresenceOutcome presenceOutcome(const EntryScan &scan, const sim::BootReport &report) {
  if (!scan.countRead && !scan.countWritten)
    return PresenceOutcome{};
  PresenceOutcome p{.checked = true,
                    .countRead = scan.countRead,
                    .checkRead = scan.checkRead,
                    .countWritten = scan.countWritten,
                    .checkWritten = scan.checkWritten};
  const bool resetHere = report.reset && !report.modules.empty() &&
                         report.modules.back().name == kDriver && !report.modules.back().returned;
  if (resetHere)
    p.decision = fmt::format("device missing: cold reset, attempt {}", p.countWritten.value_or(0));
  else if (p.countWritten == 0)
    p.decision = "counter cleared: the boot goes on";
  else
    p.decision = "the boot goes on";
  return p;
}

// Every register of every controller, as it was before the sleep and right after the resume.
std::vector<NicRegisterComparison> nicComparison(const sim::Machine &m, const sim::S3Cycle &c) {
  const std::vector<uint64_t> &notRun = c.run.addressesRefused;
  std::vector<NicRegisterComparison> list;
  for (const auto &before : c.beforeSleep.nics)
    for (const auto &after : c.afterResume.nics)
      if (after.address == before.address)
        for (const auto &[offset, value] : before.registers) {
          const auto it = after.registers.find(offset);
          const uint64_t address = m.nic(before.address)->address() + offset;
          list.push_back({.address = before.address,
                          .offset = offset,
                          .beforeSleep = value,
                          .afterResume = it == after.registers.end() ? 0 : it->second,
                          .lastWriteNotRun =
                              std::find(notRun.begin(), notRun.end(), address) != notRun.end()});
        }
  return list;
}

std::vector<S3CycleOutcome> s3Outcome(const sim::BootReport &report) {
  std::vector<S3CycleOutcome> list;
  for (const auto &c : report.s3Resumes)
    list.push_back({.cycle = c.cycle,
                    .tampered = c.tampered,
                    .smmRecords = c.smmRecords,
                    .run = c.run,
                    .nicsAfterResume = c.afterResume.nics,
                    .superioAfterResume = c.afterResume.chips,
                    .nicsBeforeSleep = c.beforeSleep.nics,
                    .nicRegisters = nicComparison(*report.machine, c)});
  return list;
}

} // namespace

bool S3CycleOutcome::nicsRestored() const {
  return std::all_of(nicRegisters.begin(), nicRegisters.end(),
                     [](const NicRegisterComparison &r) { return r.afterResume == r.beforeSleep; });
}

PolicyOutcome makePolicyOutcome(const sim::BootReport &report) {
  const sim::Machine &m = *report.machine;
  const sim::Trace &trace = m.trace();
  const auto entry = trace.sectionViews(std::string("# module ") + kDriver);
  const auto smmEntry = trace.sectionViews(std::string("# module ") + kDriver + " (SMM)");
  PolicyOutcome p;
  p.nics = nicsOutcome(report, NicWalkReader(report, entry, smmEntry));
  // Memory accesses no device answered (a controller without a register file, a BAR0 pointing
  // nowhere): reads got all ones, writes were dropped.
  for (const auto &[address, counts] : m.unclaimedMemory())
    p.unclaimedMemory.push_back(
        {.address = address, .reads = counts.reads, .writes = counts.writes});
  const EntryScan scan = scanEntry(entry);
  p.tscFrequencyHz = tscTableValue(report);
  // The driver measures only when nobody published the frequency before it.
  p.tscRecord.measuredByDriver = scan.readAcpiBase;
  p.tscRecord.published = p.tscFrequencyHz.has_value();
  p.tscRecord.pmTimerReads = scan.pmTimerReads;
  if (!p.tscRecord.published)
    p.tscRecord.notPublishedReason = tscNotPublishedReason(scan, report);
  p.bootScript = scriptOutcome(report, BOOT_SCRIPT_STATE_TOKEN);
  // The two configuration values the recorders share, as the store holds them (none: unset).
  for (const uint64_t token : {BOOT_SCRIPT_STATE_TOKEN, SMM_SCRIPT_STATE_TOKEN})
    p.scriptTokens[token] = tokenValue(report, token);
  p.smmScriptState = scriptOutcome(report, SMM_SCRIPT_STATE_TOKEN).state;
  p.lockboxes = lockboxesOutcome(report);
  if (report.smmCommunication)
    p.lockboxRequests = report.smmCommunication->requests();
  const sim::CmosBanks &cmos = m.cmos().contents();
  p.cmosRetryCount = cmos.extended[CMOS_RETRY_COUNT];
  p.cmosRetryCheck = cmos.extended[CMOS_RETRY_CHECK];
  p.presence = presenceOutcome(scan, report);
  p.entryAccesses = scan.counts;
  if (const EntryScan smm = scanEntry(smmEntry); smm.counts.total + smm.counts.plain != 0)
    p.smmEntryAccesses = smm.counts;
  if (report.dxe)
    p.blockedCalls = report.dxe->blockedCalls();
  p.s3Resumes = s3Outcome(report);
  return p;
}

} // namespace boardsim
