#include "tools/boardsim/policy_account.h"

#include "firmware/contract/acpi_pm_timer.h"
#include "firmware/contract/boot_script_table.h"
#include "firmware/contract/nic_registers.h"
#include "firmware/contract/presence_cmos.h"
#include "firmware/contract/tsc_frequency_table.h"
#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "sim/s3/boot_script_codec.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/nic_walk_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace boardsim {
namespace {

using nlohmann::json;

constexpr const char *kDriver = "BoardPciPolicyDxe";
constexpr uint16_t kCmosIndexPort = EXT_CMOS_INDEX_PORT;
constexpr uint16_t kCmosDataPort = EXT_CMOS_DATA_PORT;
constexpr uint8_t kRetryCountCell = CMOS_RETRY_COUNT;
constexpr uint8_t kRetryCheckCell = CMOS_RETRY_CHECK;

std::string hex(uint64_t v) {
  return fmt::format("{:#x}", v);
}

std::string pciName(sim::PciAddress a) {
  return fmt::format("{:02x}:{:02x}.{:x}", a.bus, a.device, a.function);
}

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

json registersJson(const std::map<uint32_t, uint32_t> &regs) {
  json j = json::object();
  for (const auto &[offset, value] : regs)
    j[hex(offset)] = hex(value);
  return j;
}

// Each controller as the boot left it (before any S3 sleep); its configuration space keeps its
// values through a sleep, so it is read from the machine.
json nicsAccount(const sim::BootReport &report) {
  const sim::Machine &m = *report.machine;
  json list = json::array();
  for (const sim::NicSnapshot &snapshot : report.endOfBoot.nics) {
    const sim::NicRegisters &nic = *m.nic(snapshot.address);
    const uint32_t id = m.pci().read(snapshot.address, 0x00, 32);
    const NicWalkOutcome outcome = nicWalkOutcome(report, nic);
    list.push_back({{"address", pciName(snapshot.address)},
                    {"id", hex(id)},
                    {"listed", listedNic(id) && m.pci().read(snapshot.address, 0x0A, 16) == 0x0200},
                    {"bar0", hex(nic.bar0())},
                    {"window", hex(nic.address())},
                    {"power_on", registersJson(nic.powerOnValues())},
                    {"registers", registersJson(snapshot.registers)},
                    {"walk_outcome", {{"code", outcome.code}, {"reason", outcome.reason}}}});
  }
  return list;
}

std::optional<uint64_t> tscTableValue(const sim::BootReport &report) {
  if (!report.dxe)
    return std::nullopt;
  const sim::Guid tsc = sim::Guid::fromBytes(&gTscFrequencyTableGuid);
  for (const auto &[guid, table] : report.dxe->configurationTables())
    if (guid == tsc) {
      auto bytes = readFirmwareMemory(report, reinterpret_cast<uint64_t>(table), 8);
      if (bytes)
        return le(*bytes, 0, 8);
    }
  return std::nullopt;
}

// The data of a memory-write entry as the values it writes, each as wide as the entry's unit
// (1, 2, 4 or 8 bytes), little-endian as stored; null when the bytes do not make whole units.
json entryValues(const sim::ScriptMemWrite &w) {
  const size_t unit = w.unitBytes();
  if (w.data.empty() || w.data.size() % unit != 0)
    return nullptr;
  json values = json::array();
  for (size_t at = 0; at < w.data.size(); at += unit)
    values.push_back(hex(le(w.data, at, static_cast<unsigned>(unit))));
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

BOOT_SCRIPT_STATE loadState(const std::vector<uint8_t> &bytes) {
  BOOT_SCRIPT_STATE s;
  std::memcpy(&s, bytes.data(), sizeof s);
  return s;
}

json stateJson(const BOOT_SCRIPT_STATE &s) {
  // Fields of the packed record are copied out: the JSON values take them by reference.
  const uint64_t base = s.ScriptBase;
  const uint32_t length = s.ScriptLength;
  const uint16_t pages = s.ScriptPages;
  const uint8_t closed = s.Closed;
  const uint8_t smmResident = s.SmmResident;
  return {{"ScriptBase", hex(base)},
          {"ScriptLength", length},
          {"ScriptPages", pages},
          {"Closed", closed},
          {"SmmResident", smmResident}};
}

// The state behind one configuration-value token, and the table it points to.
json scriptAccount(const sim::BootReport &report, uint64_t token) {
  json out = {{"state_address", nullptr}, {"state", nullptr}, {"entries", json::array()}};
  if (!report.pcd)
    return out;
  const auto address =
      report.pcd->value(sim::Guid::fromBytes(&gBootScriptTokenSpaceGuid), token).value_or(0);
  if (address == 0)
    return out;
  out["state_address"] = hex(address);
  const auto stateBytes = readFirmwareMemory(report, address, sizeof(BOOT_SCRIPT_STATE));
  if (!stateBytes) {
    out["problem"] = "the state address is not firmware memory";
    return out;
  }
  const BOOT_SCRIPT_STATE state = loadState(*stateBytes);
  out["state"] = stateJson(state);
  const uint64_t base = state.ScriptBase;
  // The bytes in use: header and entries, and the end entry once the table is closed.
  const uint64_t length =
      uint64_t{state.ScriptLength} + (state.Closed ? sizeof(SCRIPT_END_ENTRY) : 0);
  if (base == 0)
    return out;
  const auto table = readFirmwareMemory(report, base, length);
  if (!table) {
    out["problem"] =
        fmt::format("the table at {:#x} ({} bytes) is not firmware memory", base, length);
    return out;
  }
  const sim::ScriptDecodeResult decoded = sim::decodeScriptTable(*table);
  const sim::ScriptTable &t = decoded.table;
  out["header_total_length"] = t.totalLength;
  out["end_entry"] = t.endOffset.has_value();
  for (const sim::ScriptEntry &e : t.entries)
    out["entries"].push_back({{"opcode", hex(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE)},
                              {"length", e.length},
                              {"width", e.write.width},
                              {"count", e.write.count},
                              {"address", hex(e.write.address)},
                              {"data", sim::toHex(e.write.data)},
                              {"values", entryValues(e.write)}});
  if (decoded.error)
    out["problem"] = accountProblem(*decoded.error);
  return out;
}

json lockboxesAccount(const sim::BootReport &report) {
  json list = json::array();
  if (!report.lockboxes)
    return list;
  for (const auto &b : report.lockboxes->lockboxes())
    list.push_back({{"guid", b.guid.str()},
                    {"attributes", b.attributes},
                    {"address", hex(b.address)},
                    {"size", b.bytes.size()},
                    {"data", sim::toHex(b.bytes)}});
  return list;
}

// The driver's CMOS pairs, read from its trace section: the index written to 0x72, then the data
// port access.
json presenceAccount(const std::vector<sim::Access> &accesses, const sim::BootReport &report) {
  std::optional<uint8_t> countRead, checkRead, countWritten, checkWritten;
  for (size_t i = 0; i + 1 < accesses.size(); ++i) {
    const sim::Access &a = accesses[i];
    const sim::Access &b = accesses[i + 1];
    if (a.kind != sim::AccessKind::IoWrite || a.address != kCmosIndexPort ||
        b.address != kCmosDataPort)
      continue;
    const bool write = b.kind == sim::AccessKind::IoWrite;
    const auto v = static_cast<uint8_t>(b.value);
    if (a.value == kRetryCountCell)
      (write ? countWritten : countRead) = v;
    else if (a.value == kRetryCheckCell)
      (write ? checkWritten : checkRead) = v;
  }
  if (!countRead && !countWritten)
    return {{"checked", false}};
  auto cell = [](std::optional<uint8_t> v) { return v ? json(hex(*v)) : json(nullptr); };
  const bool resetHere = report.reset && !report.modules.empty() &&
                         report.modules.back().name == kDriver && !report.modules.back().returned;
  std::string decision;
  if (resetHere)
    decision = fmt::format("device missing: cold reset, attempt {}", countWritten.value_or(0));
  else if (countWritten == 0)
    decision = "counter cleared: the boot goes on";
  else
    decision = "the boot goes on";
  return {{"checked", true},
          {"cells_read", {{"0x68", cell(countRead)}, {"0x69", cell(checkRead)}}},
          {"cells_written", {{"0x68", cell(countWritten)}, {"0x69", cell(checkWritten)}}},
          {"decision", decision}};
}

// Plain accesses (only the image engine sees them) are counted apart, so that the counts mean the
// same under both engines.
json accessCounts(const std::vector<sim::Access> &accesses) {
  size_t ior = 0, iow = 0, memr = 0, memw = 0, plain = 0;
  for (const auto &a : accesses)
    if (a.plain)
      ++plain;
    else
      switch (a.kind) {
      case sim::AccessKind::IoRead:
        ++ior;
        break;
      case sim::AccessKind::IoWrite:
        ++iow;
        break;
      case sim::AccessKind::MemRead:
        ++memr;
        break;
      case sim::AccessKind::MemWrite:
        ++memw;
        break;
      }
  json counts = {{"io_reads", ior},
                 {"io_writes", iow},
                 {"mem_reads", memr},
                 {"mem_writes", memw},
                 {"total", accesses.size() - plain}};
  if (plain)
    counts["plain_accesses"] = plain;
  return counts;
}

std::string cellText(const json &cell) {
  return cell.is_null() ? "-" : cell.get<std::string>();
}

} // namespace

json snapshotJson(const std::vector<sim::NicSnapshot> &nics) {
  json list = json::array();
  for (const auto &n : nics)
    list.push_back({{"address", pciName(n.address)}, {"registers", registersJson(n.registers)}});
  return list;
}

// Every register of every controller, as it was before the sleep and right after the resume.
json nicComparison(const sim::S3Cycle &c) {
  json list = json::array();
  for (const auto &before : c.beforeSleep.nics)
    for (const auto &after : c.afterResume.nics)
      if (after.address == before.address)
        for (const auto &[offset, value] : before.registers) {
          const auto it = after.registers.find(offset);
          const uint32_t now = it == after.registers.end() ? 0 : it->second;
          list.push_back({{"address", pciName(before.address)},
                          {"register", hex(offset)},
                          {"before_sleep", hex(value)},
                          {"after_resume", hex(now)},
                          {"same", now == value}});
        }
  return list;
}

json s3Account(const sim::BootReport &report) {
  json list = json::array();
  for (const auto &c : report.s3Resumes) {
    json restored = json::array();
    for (const auto &r : c.run.restored)
      restored.push_back({{"guid", r.guid.str()},
                          {"address", hex(r.address)},
                          {"bytes", r.bytes},
                          {"bytes_changed", r.bytesChanged},
                          {"problem", r.problem.empty() ? json(nullptr) : json(r.problem)}});
    const json comparison = nicComparison(c);
    list.push_back(
        {{"cycle", c.cycle},
         {"tampered", c.tampered},
         {"smm_records", c.smmRecords},
         {"lockboxes_restored", restored},
         {"state_address", c.run.stateAddress ? json(hex(*c.run.stateAddress)) : json(nullptr)},
         {"table_address", c.run.tableAddress ? json(hex(*c.run.tableAddress)) : json(nullptr)},
         {"total_length", c.run.totalLength ? json(*c.run.totalLength) : json(nullptr)},
         {"refused", c.run.refused ? json(*c.run.refused) : json(nullptr)},
         {"entries_run", c.run.entriesRun},
         {"entries_refused", c.run.entriesRefused},
         {"bytes_refused", c.run.bytesRefused},
         {"entries_refused_why",
          c.run.entriesRefusedWhy ? json(*c.run.entriesRefusedWhy) : json(nullptr)},
         {"nics", snapshotJson(c.afterResume.nics)},
         {"superio", chipsJson(c.afterResume.chips)},
         {"nics_before_sleep", snapshotJson(c.beforeSleep.nics)},
         {"nic_registers", comparison},
         {"nics_restored", std::all_of(comparison.begin(), comparison.end(),
                                       [](const json &r) { return r["same"].get<bool>(); })}});
  }
  return list;
}

void addPolicyAccount(json &boot, const sim::BootReport &report) {
  const sim::Machine &m = *report.machine;
  const sim::Trace &trace = m.trace();
  const auto entry = trace.section(std::string("# module ") + kDriver);
  boot["nics"] = nicsAccount(report);
  // Memory accesses no device answered (a controller without a register file, a BAR0 pointing
  // nowhere): reads got all ones, writes were dropped.
  json unclaimed = json::array();
  for (const auto &[address, counts] : m.unclaimedMemory())
    unclaimed.push_back(
        {{"address", hex(address)}, {"reads", counts.reads}, {"writes", counts.writes}});
  boot["unclaimed_memory"] = unclaimed;
  const auto tsc = tscTableValue(report);
  boot["tsc_frequency_hz"] = tsc ? json(*tsc) : json(nullptr);
  // The driver measures only when nobody published the frequency before it.
  const bool measured = std::any_of(entry.begin(), entry.end(), [](const sim::Access &a) {
    return a.kind == sim::AccessKind::MemRead && a.address == ACPI_BASE_REGISTER;
  });
  boot["tsc_record"] = {
      {"measured_by_driver", measured},
      {"published", tsc.has_value()},
      {"pm_timer_reads", std::count_if(entry.begin(), entry.end(), [](const sim::Access &a) {
         return a.kind == sim::AccessKind::IoRead && a.widthBits == 32;
       })}};
  boot["boot_script"] = scriptAccount(report, BOOT_SCRIPT_STATE_TOKEN);
  // The two configuration values the recorders share, as the store holds them (null: unset).
  json tokens = json::object();
  for (const uint64_t token : {BOOT_SCRIPT_STATE_TOKEN, SMM_SCRIPT_STATE_TOKEN}) {
    const auto v = report.pcd
                       ? report.pcd->value(sim::Guid::fromBytes(&gBootScriptTokenSpaceGuid), token)
                       : std::nullopt;
    tokens[hex(token)] = v ? json(hex(*v)) : json(nullptr);
  }
  boot["boot_script"]["tokens"] = tokens;
  boot["smm_script_state"] = scriptAccount(report, SMM_SCRIPT_STATE_TOKEN)["state"];
  boot["lockboxes"] = lockboxesAccount(report);
  json requests = json::array();
  if (report.smmCommunication)
    for (const auto &r : report.smmCommunication->requests())
      requests.push_back(sim::describe(r));
  boot["lockbox_requests"] = requests;
  const sim::CmosBanks &cmos = m.cmos().contents();
  boot["cmos"] = {{"extended",
                   {{"0x68", hex(cmos.extended[kRetryCountCell])},
                    {"0x69", hex(cmos.extended[kRetryCheckCell])}}}};
  boot["presence"] = presenceAccount(entry, report);
  json accesses = {{"entry", accessCounts(entry)}};
  if (auto smm = trace.section(std::string("# module ") + kDriver + " (SMM)"); !smm.empty())
    accesses["smm_entry"] = accessCounts(smm);
  boot["policy_accesses"] = accesses;
  json blocked = json::array();
  if (report.dxe)
    for (const auto &b : report.dxe->blockedCalls())
      blocked.push_back({{"what", b.what}, {"module", b.module}, {"address", b.where}});
  boot["blocked_calls"] = blocked;
  boot["s3_resumes"] = s3Account(report);
}

void printPolicyText(const json &boot, std::ostream &out) {
  const bool ran = std::any_of(boot["modules"].begin(), boot["modules"].end(),
                               [](const json &m) { return m["name"] == kDriver; });
  if (!ran)
    return;
  out << "BoardPciPolicyDxe\n";
  for (const auto &m : boot["modules"])
    if (m["name"] == kDriver)
      out << fmt::format("  {}returned {}{}\n", m["smm"].get<bool>() ? "SMM instance " : "",
                         m["returned"].get<bool>() ? m["status_name"].get<std::string>()
                                                   : std::string("nothing (the board was reset)"),
                         m["unloaded"].get<bool>() ? " (image unloaded)" : "");
  if (boot["tsc_frequency_hz"].is_null())
    out << "  TSC frequency: not published\n";
  else
    out << fmt::format("  TSC frequency: {} Hz ({})\n", boot["tsc_frequency_hz"].get<uint64_t>(),
                       boot["tsc_record"]["measured_by_driver"].get<bool>()
                           ? "measured against the PM timer"
                           : "published before the driver ran");
  if (boot["nics"].empty())
    out << "  Ethernet controllers with registers: none\n";
  for (const auto &n : boot["nics"]) {
    out << fmt::format("  NIC {} id {} BAR0 {}{}\n", n["address"].get<std::string>(),
                       n["id"].get<std::string>(), n["bar0"].get<std::string>(),
                       n["listed"].get<bool>() ? "" : " (not a listed controller)");
    out << "    " << n["walk_outcome"]["reason"].get<std::string>() << '\n';
    for (const auto &[offset, value] : n["registers"].items()) {
      const std::string before = n["power_on"].value(offset, std::string("0x0"));
      out << fmt::format("    register {:>6}: {:>10} -> {:>10}{}\n", offset, before,
                         value.get<std::string>(), before == value ? "" : "  (programmed)");
    }
  }
  for (const auto &u : boot["unclaimed_memory"])
    out << fmt::format("  no device answers at {}: {} reads got all ones, {} writes dropped\n",
                       u["address"].get<std::string>(), u["reads"].get<uint64_t>(),
                       u["writes"].get<uint64_t>());
  const json &bs = boot["boot_script"];
  if (bs["state"].is_null()) {
    out << "  boot script: no recorder state\n";
  } else {
    const json &s = bs["state"];
    out << fmt::format("  boot script: state at {}, table at {}, {} bytes in use, {} pages, {}{}\n",
                       bs["state_address"].get<std::string>(), s["ScriptBase"].get<std::string>(),
                       s["ScriptLength"].get<uint64_t>(), s["ScriptPages"].get<uint64_t>(),
                       s["Closed"].get<int>() ? "closed" : "open",
                       s["SmmResident"].get<int>() ? ", SMM-resident" : "");
    for (const auto &e : bs["entries"]) {
      // Values as the NIC lines show registers; the raw bytes when they make no whole units.
      std::string data;
      if (e["values"].is_array())
        for (const auto &v : e["values"])
          data += (data.empty() ? "" : " ") + v.get<std::string>();
      else
        data = "bytes " + e["data"].get<std::string>();
      out << fmt::format("    mem write width {} count {} at {}: {}\n", e["width"].get<int>(),
                         e["count"].get<int>(), e["address"].get<std::string>(), data);
    }
    if (bs.contains("problem"))
      out << "    table problem: " << bs["problem"].get<std::string>() << '\n';
  }
  if (!boot["smm_script_state"].is_null())
    out << fmt::format("  SMM-resident state: {}\n", boot["smm_script_state"].dump());
  out << fmt::format("  lockboxes: {}\n", boot["lockboxes"].size());
  for (const auto &b : boot["lockboxes"])
    out << fmt::format("    {{{}}} {} bytes from {}, attributes {}\n", b["guid"].get<std::string>(),
                       b["size"].get<size_t>(), b["address"].get<std::string>(),
                       b["attributes"].get<uint64_t>());
  for (const auto &r : boot["lockbox_requests"])
    out << "    request: " << r.get<std::string>() << '\n';
  const json &p = boot["presence"];
  if (!p["checked"].get<bool>())
    out << "  presence check: not made\n";
  else
    out << fmt::format("  presence check: CMOS 0x68/0x69 read {}/{}, written {}/{}: {}\n",
                       cellText(p["cells_read"]["0x68"]), cellText(p["cells_read"]["0x69"]),
                       cellText(p["cells_written"]["0x68"]), cellText(p["cells_written"]["0x69"]),
                       p["decision"].get<std::string>());
  const json &a = boot["policy_accesses"]["entry"];
  out << fmt::format("  bus accesses of the entry: {} ({} I/O reads, {} I/O writes, {} memory "
                     "reads, {} memory writes)\n",
                     a["total"].get<size_t>(), a["io_reads"].get<size_t>(),
                     a["io_writes"].get<size_t>(), a["mem_reads"].get<size_t>(),
                     a["mem_writes"].get<size_t>());
  if (a.contains("plain_accesses"))
    out << fmt::format("  plain accesses of device memory (seen by the image engine only): {}\n",
                       a["plain_accesses"].get<size_t>());
  for (const auto &c : boot["s3_resumes"]) {
    out << fmt::format("S3 sleep and resume {}\n", c["cycle"].get<unsigned>());
    for (const auto &t : c["smm_records"])
      out << "  SMM instance at run time: " << t.get<std::string>() << '\n';
    for (const auto &t : c["tampered"])
      out << "  operating system phase: " << t.get<std::string>() << '\n';
    for (const auto &r : c["lockboxes_restored"])
      out << fmt::format("  lockbox {{{}}} restored to {}: {} bytes, {} of them had changed{}\n",
                         r["guid"].get<std::string>(), r["address"].get<std::string>(),
                         r["bytes"].get<size_t>(), r["bytes_changed"].get<size_t>(),
                         r["problem"].is_null() ? ""
                                                : " (" + r["problem"].get<std::string>() + ")");
    if (c["refused"].is_null())
      out << fmt::format("  table at {}: {} entries run\n", c["table_address"].get<std::string>(),
                         c["entries_run"].get<size_t>());
    else
      out << "  table refused: " << c["refused"].get<std::string>() << '\n';
    if (!c["entries_refused_why"].is_null())
      out << "  not run: " << c["entries_refused_why"].get<std::string>() << '\n';
    for (const auto &r : c["nic_registers"])
      out << fmt::format("  NIC {} register {:>6}: {:>10} before the sleep, {:>10} after the "
                         "resume{}\n",
                         r["address"].get<std::string>(), r["register"].get<std::string>(),
                         r["before_sleep"].get<std::string>(), r["after_resume"].get<std::string>(),
                         r["same"].get<bool>() ? "" : "  (NOT RESTORED)");
  }
  for (const auto &b : boot["blocked_calls"])
    out << fmt::format("  caught: {} into unloaded {} at {}, not run\n",
                       b["what"].get<std::string>(), b["module"].get<std::string>(),
                       b["address"].get<std::string>());
}

} // namespace boardsim
