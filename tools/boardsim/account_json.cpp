// The JSON account of a boot (the published --json form), rendered from the typed account.
#include "tools/boardsim/account.h"

#include "firmware/contract/boot_script_table.h"
#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "tools/boardsim/sio_config_decode.h"

#include <fmt/format.h>

namespace boardsim {
namespace {

using nlohmann::json;

// Formats lowercase hex with a 0x prefix through fmt's '#' flag, so 255 gives "0xff" and 0 gives
// "0x0". Every address, register, id and status in the JSON goes through here, so readers get
// these as strings, never as JSON numbers.
std::string hex(uint64_t v) {
  return fmt::format("{:#x}", v);
}

// An absent value becomes JSON null instead of a missing key. Each object then has the same keys
// whether or not the value was known.
template <typename T> json hexOrNull(const std::optional<T> &v) {
  return v ? json(hex(*v)) : json(nullptr);
}

// Like hexOrNull, but a present value keeps its own JSON type (number, string or bool) instead of
// becoming a hex string.
template <typename T> json valueOrNull(const std::optional<T> &v) {
  return v ? json(*v) : json(nullptr);
}

// Builds the probe list for both the PEI and the DXE parts of the account. A probe with no key
// gets the string "none", not null, which matches keyText in the text form.
json probesJson(const std::vector<ProbeOutcome> &probes) {
  json list = json::array();
  for (const auto &p : probes)
    list.push_back({{"row", p.row},
                    {"port", hex(p.keyPort)},
                    {"key", p.key ? hex(*p.key) : std::string("none")},
                    {"read", hex(p.read)},
                    {"answered", p.answered}});
  return list;
}

// A boot without a DXE outcome gives null for the whole "dxe" key, not an empty object.
json dxeJson(const std::optional<DxeOutcome> &dxe) {
  if (!dxe)
    return nullptr;
  // An event with no group gets null for "group". The other event fields are always present.
  json events = json::array();
  for (const auto &e : dxe->events)
    events.push_back({{"event", e.number},
                      {"tpl", e.tpl},
                      {"group", e.group ? json(e.group->str()) : json(nullptr)},
                      {"ready_to_boot", e.readyToBoot},
                      {"notify_runs", e.notifyRuns},
                      {"closed", e.closed}});
  return {{"probes", probesJson(dxe->probes)},
          {"ready_to_boot_armed", dxe->readyToBootArmed},
          {"events", events},
          {"bad_frees", dxe->badFrees},
          {"pool_blocks_left", dxe->poolBlocksLeft}};
}

// An interface that carries an error gets its error text in place of uid, base, irq and dma. The
// two sets of keys never appear together, so a reader has to test for "error" before reading the
// others.
json interfacesJson(const std::vector<InterfaceOutcome> &interfaces) {
  json list = json::array();
  for (const auto &i : interfaces) {
    json j = {{"guid", i.guid.str()}, {"class", i.deviceClass}, {"handle", i.handle}};
    if (i.error) {
      j["error"] = *i.error;
    } else {
      j["uid"] = i.uid;
      j["base"] = hex(i.base);
      j["irq"] = i.irq;
      j["dma"] = i.dma;
    }
    list.push_back(std::move(j));
  }
  return list;
}

} // namespace

// The keys name_note, decoded, since_previous_boot and changes are added only when their optional
// is set. A missing key here means "does not apply", which is different from null.
json variablesJson(const std::vector<VariableOutcome> &variables) {
  json list = json::array();
  // The default copy of the record usually holds the working record's bytes: decoded once.
  const std::vector<uint8_t> *decodedBytes = nullptr;
  // Holds the decode of the bytes that decodedBytes points at, and is reused for a later record
  // whose bytes compare equal.
  json decoded;
  for (const auto &v : variables) {
    json j = {{"name", v.name},
              {"guid", v.guid.str()},
              {"attributes", v.attributes},
              {"data", sim::toHex(v.data)}};
    if (v.nameNote)
      j["name_note"] = *v.nameNote;
    if (v.sioRecord) {
      // Only the most recent decode is remembered, and it is matched by content. Records with
      // bytes A, A decode once, but A, B, A decode three times.
      if (!decodedBytes || *decodedBytes != v.data) {
        decoded = decodeSioConfig(v.data);
        // Points into the caller's vector, which the const reference keeps alive for the whole
        // call, so the pointer stays valid across iterations.
        decodedBytes = &v.data;
      }
      j["decoded"] = decoded;
    }
    if (v.sincePreviousBoot)
      j["since_previous_boot"] = *v.sincePreviousBoot;
    // Each change becomes {field, old, new}. The text form prints the same before/after pair as
    // "old -> new".
    if (v.changes) {
      json changes = json::array();
      for (const auto &c : *v.changes)
        changes.push_back({{"field", c.field}, {"old", c.before}, {"new", c.after}});
      j["changes"] = changes;
    }
    list.push_back(std::move(j));
  }
  return list;
}

namespace {

// Offsets become hex-string keys. A plain nlohmann::json object sorts its keys as strings, so
// "0x10" comes before "0x8" and the JSON order is not numeric.
json registersJson(const std::map<uint32_t, uint32_t> &regs) {
  json j = json::object();
  for (const auto &[offset, value] : regs)
    j[hex(offset)] = hex(value);
  return j;
}

// Renders one entry for each NIC snapshot, giving its PCI address text and register map. Both the
// before-sleep and after-resume snapshots of each S3 cycle use it.
json snapshotJson(const std::vector<sim::NicSnapshot> &nics) {
  json list = json::array();
  for (const auto &n : nics)
    list.push_back(
        {{"address", sim::pciAddressText(n.address)}, {"registers", registersJson(n.registers)}});
  return list;
}

// Gives null when no recorder state was found; otherwise the same object scriptStateJson builds.
json stateJson(const std::optional<ScriptState> &s) {
  return s ? scriptStateJson(*s) : json(nullptr);
}

// Every entry is shown as a memory write: the opcode key is always
// EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE. This matches the "mem write" wording of the text form.
json scriptJson(const ScriptOutcome &s) {
  json entries = json::array();
  for (const auto &e : s.entries) {
    // Stays null unless the entry has decoded values. A reader then falls back to the raw "data"
    // hex, as the text form does when the bytes make no whole units.
    json values = nullptr;
    if (e.values) {
      values = json::array();
      for (uint64_t v : *e.values)
        values.push_back(hex(v));
    }
    entries.push_back({{"opcode", hex(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE)},
                       {"length", e.length},
                       {"width", e.width},
                       {"count", e.count},
                       {"address", hex(e.address)},
                       {"data", sim::toHex(e.data)},
                       {"values", values}});
  }
  // state_address and state are always present, possibly as null. header_total_length, end_entry
  // and problem are added only when known.
  json out = {{"state_address", hexOrNull(s.stateAddress)},
              {"state", stateJson(s.state)},
              {"entries", entries}};
  if (s.headerTotalLength)
    out["header_total_length"] = *s.headerTotalLength;
  if (s.endEntry)
    out["end_entry"] = *s.endEntry;
  if (s.problem)
    out["problem"] = *s.problem;
  return out;
}

// total is copied from the counts, not summed here. plain_accesses appears only when it is
// nonzero, so its absence means zero.
json accessCountsJson(const AccessCounts &c) {
  json counts = {{"io_reads", c.ioReads},
                 {"io_writes", c.ioWrites},
                 {"mem_reads", c.memReads},
                 {"mem_writes", c.memWrites},
                 {"total", c.total}};
  if (c.plain)
    counts["plain_accesses"] = c.plain;
  return counts;
}

// Builds one object per sleep-and-resume cycle. The fields of the resume run that may be unknown
// (addresses, total length, refusal reasons) become null instead of being left out.
json s3Json(const std::vector<S3CycleOutcome> &cycles) {
  json list = json::array();
  for (const auto &c : cycles) {
    json restored = json::array();
    const sim::ResumeRun &run = c.run;
    for (const auto &r : run.restored)
      restored.push_back({{"guid", r.guid.str()},
                          {"address", hex(r.address)},
                          {"bytes", r.bytes},
                          {"bytes_changed", r.bytesChanged},
                          {"problem", r.problem.empty() ? json(nullptr) : json(r.problem)}});
    // "same" is worked out here from the two values. That is the same test notRestoredNote and
    // s3Summary use in the text form, so both forms count the same registers as changed.
    json comparison = json::array();
    for (const auto &r : c.nicRegisters)
      comparison.push_back({{"address", sim::pciAddressText(r.address)},
                            {"register", hex(r.offset)},
                            {"before_sleep", hex(r.beforeSleep)},
                            {"after_resume", hex(r.afterResume)},
                            {"same", r.afterResume == r.beforeSleep},
                            {"last_write_not_run", r.lastWriteNotRun}});
    list.push_back({{"cycle", c.cycle},
                    {"tampered", c.tampered},
                    {"smm_records", c.smmRecords},
                    {"lockboxes_restored", restored},
                    {"state_address", hexOrNull(run.stateAddress)},
                    {"table_address", hexOrNull(run.tableAddress)},
                    {"total_length", valueOrNull(run.totalLength)},
                    {"refused", valueOrNull(run.refused)},
                    {"entries_run", run.entriesRun},
                    {"entries_refused", run.entriesRefused},
                    {"bytes_refused", run.bytesRefused},
                    {"entries_refused_why", valueOrNull(run.entriesRefusedWhy)},
                    {"nics", snapshotJson(c.nicsAfterResume)},
                    {"superio", chipsJson(c.superioAfterResume)},
                    {"nics_before_sleep", snapshotJson(c.nicsBeforeSleep)},
                    {"nic_registers", comparison},
                    {"nics_restored", c.nicsRestored()}});
  }
  return list;
}

// Writes the policy driver's results straight into the boot object at the top level. It must run
// after that object is built, and any key it sets replaces one of the same name.
void addPolicyJson(json &boot, const PolicyOutcome &p) {
  json nics = json::array();
  for (const auto &n : p.nics)
    nics.push_back({{"address", sim::pciAddressText(n.address)},
                    {"id", hex(n.id)},
                    {"listed", n.listed},
                    {"bar0", hex(n.bar0)},
                    {"window", hex(n.window)},
                    {"power_on", registersJson(n.powerOn)},
                    {"registers", registersJson(n.registers)},
                    {"walk_outcome", {{"code", n.walk.code}, {"reason", n.walk.reason}}}});
  boot["nics"] = nics;
  json unclaimed = json::array();
  for (const auto &u : p.unclaimedMemory)
    unclaimed.push_back({{"address", hex(u.address)}, {"reads", u.reads}, {"writes", u.writes}});
  boot["unclaimed_memory"] = unclaimed;
  // Null when no TSC frequency was published. tsc_record says separately whether the driver
  // measured it and, if not published, why.
  boot["tsc_frequency_hz"] = valueOrNull(p.tscFrequencyHz);
  boot["tsc_record"] = {{"measured_by_driver", p.tscRecord.measuredByDriver},
                        {"published", p.tscRecord.published},
                        {"pm_timer_reads", p.tscRecord.pmTimerReads},
                        {"not_published_because", p.tscRecord.notPublishedReason
                                                      ? json(*p.tscRecord.notPublishedReason)
                                                      : json(nullptr)}};
  // boot_script has to be assigned before "tokens" is added inside it. Assigning it afterwards
  // would replace the object and lose the tokens.
  boot["boot_script"] = scriptJson(p.bootScript);
  json tokens = json::object();
  for (const auto &[token, value] : p.scriptTokens)
    tokens[hex(token)] = hexOrNull(value);
  boot["boot_script"]["tokens"] = tokens;
  boot["smm_script_state"] = stateJson(p.smmScriptState);
  json lockboxes = json::array();
  for (const auto &b : p.lockboxes)
    lockboxes.push_back({{"guid", b.guid.str()},
                         {"attributes", b.attributes},
                         {"address", hex(b.address)},
                         {"size", b.data.size()},
                         {"data", sim::toHex(b.data)}});
  boot["lockboxes"] = lockboxes;
  json requests = json::array();
  for (const auto &r : p.lockboxRequests)
    requests.push_back(sim::describe(r));
  boot["lockbox_requests"] = requests;
  // The retry-count and check cells are keyed by their CMOS offsets under "extended", the same
  // cells the presence check below reports.
  boot["cmos"] = {{"extended", {{"0x68", hex(p.cmosRetryCount)}, {"0x69", hex(p.cmosRetryCheck)}}}};
  // An unchecked presence gives only {"checked": false}. The cells and the decision appear only
  // once a check was made.
  if (!p.presence.checked)
    boot["presence"] = {{"checked", false}};
  else
    boot["presence"] = {
        {"checked", true},
        {"cells_read",
         {{"0x68", hexOrNull(p.presence.countRead)}, {"0x69", hexOrNull(p.presence.checkRead)}}},
        {"cells_written",
         {{"0x68", hexOrNull(p.presence.countWritten)},
          {"0x69", hexOrNull(p.presence.checkWritten)}}},
        {"decision", p.presence.decision}};
  // The "smm_entry" counts appear only when the SMM instance's entry was counted.
  json accesses = {{"entry", accessCountsJson(p.entryAccesses)}};
  if (p.smmEntryAccesses)
    accesses["smm_entry"] = accessCountsJson(*p.smmEntryAccesses);
  boot["policy_accesses"] = accesses;
  json blocked = json::array();
  for (const auto &b : p.blockedCalls)
    blocked.push_back({{"what", b.what}, {"module", b.module}, {"address", b.where}});
  boot["blocked_calls"] = blocked;
  boot["s3_resumes"] = s3Json(p.s3Resumes);
}

} // namespace

// Renders one object per chip with its logical devices. A chip without a key shows "none", and
// "in_config_mode" tells whether configuration mode was left open.
json chipsJson(const std::vector<sim::SuperIoChipSnapshot> &chips) {
  json list = json::array();
  for (const auto &chip : chips) {
    json ldns = json::array();
    for (const auto &l : chip.ldns)
      ldns.push_back(
          {{"ldn", hex(l.ldn)}, {"active", l.active}, {"base", hex(l.base)}, {"irq", l.irq}});
    list.push_back({{"port", hex(chip.port)},
                    {"key", chip.key ? hex(*chip.key) : std::string("none")},
                    {"id", hex(chip.chipId)},
                    {"register_writes", chip.registerWrites},
                    {"in_config_mode", chip.leftInConfigMode},
                    {"ldns", ldns}});
  }
  return list;
}

// The keys use the recorder's field-name casing. The text form prints this same object through
// dump(), so renaming a key changes both forms.
json scriptStateJson(const ScriptState &s) {
  return {{"ScriptBase", hex(s.scriptBase)},
          {"ScriptLength", s.scriptLength},
          {"ScriptPages", s.scriptPages},
          {"Closed", s.closed},
          {"SmmResident", s.smmResident}};
}

// Builds each list first and then assembles the boot object. The optional keys (variables_removed,
// image_faults, program) and the policy keys are added afterwards.
json toJson(const BootAccount &a) {
  json modules = json::array();
  for (const auto &m : a.modules)
    modules.push_back({{"name", m.name},
                       {"status", hex(m.status)},
                       {"status_name", sim::statusName(m.status)},
                       {"returned", m.returned},
                       {"smm", m.smm},
                       {"unloaded", m.unloaded}});
  json pads = json::array();
  for (const auto &[address, value] : a.pei.padRegisters)
    pads.push_back({{"address", hex(address)}, {"value", hex(value)}});
  json post = json::array();
  for (uint32_t code : a.pei.postCodes)
    post.push_back(hex(code));
  json ppis = json::array();
  for (const auto &p : a.pei.ppis)
    ppis.push_back(p.str());
  json acpi = json::array();
  for (const auto &t : a.acpiTables)
    acpi.push_back({{"handle", t.handle},
                    {"signature", t.signature},
                    {"oem_id", t.oemId},
                    {"oem_table_id", t.oemTableId},
                    {"length", t.data.size()},
                    {"checksum_valid", t.checksumValid},
                    {"versions", t.versions},
                    {"published_versions", t.publishedVersions},
                    {"data", sim::toHex(t.data)}});
  json notFired = json::array();
  for (const auto &r : a.faultsNotFired)
    notFired.push_back({{"service", r.service},
                        {"call", r.call},
                        {"status", sim::statusName(r.status)},
                        {"calls_made", r.callsMade}});
  json clashes = json::array();
  // Each clash always pairs exactly two interfaces, so every field is a two-element array in the
  // same order.
  for (const auto &c : a.interfaceClashes)
    clashes.push_back({{"handles", {c.handles[0], c.handles[1]}},
                       {"classes", {c.classes[0], c.classes[1]}},
                       {"bases", {hex(c.bases[0]), hex(c.bases[1])}}});
  json boot = {{"boot", a.boot},
               {"modules", modules},
               {"pei",
                {{"pad_registers", pads},
                 {"post_codes", post},
                 {"lpc_reg_80", hexOrNull(a.pei.lpcReg80)},
                 {"probes", probesJson(a.pei.probes)},
                 {"ppis", ppis}}},
               {"superio", chipsJson(a.superio)},
               {"dxe", dxeJson(a.dxe)},
               {"variables", variablesJson(a.variables)},
               {"interfaces", interfacesJson(a.interfaces)},
               {"acpi_tables", acpi},
               {"faults_fired", a.faultsFired},
               {"faults_not_fired", notFired},
               {"acpi_tables_note", valueOrNull(a.acpiTablesNote)},
               {"reset", a.reset ? json({{"type", a.reset->type == EfiResetCold
                                                      ? std::string("cold")
                                                      : std::to_string(a.reset->type)},
                                         {"status", hex(a.reset->status)}})
                                 : json(nullptr)},
               {"ended_by", a.endedBy},
               {"interface_clashes", clashes}};
  // Added only when removals were tracked; an empty list still gives an empty array.
  if (a.variablesRemoved) {
    json removed = json::array();
    for (const auto &r : *a.variablesRemoved)
      removed.push_back({{"name", r.name}, {"guid", r.guid.str()}});
    boot["variables_removed"] = removed;
  }
  // Runs after the object is complete, so the policy keys sit beside the boot's own keys at the
  // top level.
  addPolicyJson(boot, a.policy);
  if (a.imageFaults)
    boot["image_faults"] = *a.imageFaults;
  if (a.program)
    boot["program"] = *a.program;
  return boot;
}

// Builds the typed account first, so the JSON and the text are rendered from the same value.
json bootAccount(const sim::BootReport &report) {
  return toJson(makeBootAccount(report));
}

} // namespace boardsim
