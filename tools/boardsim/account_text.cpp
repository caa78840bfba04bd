// The readable account of a boot and its summary line, rendered from the typed account.
#include "tools/boardsim/account.h"

#include "firmware/contract/sio_config_record.h"
#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "tools/boardsim/sio_config_decode.h"

#include <fmt/format.h>

#include <algorithm>

namespace boardsim {
namespace {

// printPolicyText prints nothing unless some module has exactly this name, and it prints one line
// for each module that does.
constexpr const char *kPolicyDriver = "BoardPciPolicyDxe";

// Must format the same way as the JSON form's hex so that the two forms show identical numbers.
std::string hex(uint64_t v) {
  return fmt::format("{:#x}", v);
}

// An absent key reads "none", as in the JSON form.
std::string keyText(const std::optional<uint8_t> &key) {
  return key ? hex(*key) : std::string("none");
}

// An unread or unwritten CMOS cell shows as "-".
std::string cellText(const std::optional<uint8_t> &cell) {
  return cell ? hex(*cell) : std::string("-");
}

// A register that did not come back: a finding, unless its last write was an entry the SMM
// instance recorded at run time, past the table the lockbox holds, which resume never runs.
std::string notRestoredNote(const NicRegisterComparison &r) {
  // Equal values give no note at all. Any difference gives one of the two notes.
  if (r.afterResume == r.beforeSleep)
    return "";
  if (r.lastWriteNotRun)
    return "  (not restored: last written at run time, by an entry resume does not run)";
  return "  (NOT RESTORED)";
}

// The S3 part of the summary line: resumes, refused tables and registers that did not come back.
std::string s3Summary(const std::vector<S3CycleOutcome> &cycles) {
  // With no cycles the summary line gets nothing appended.
  if (cycles.empty())
    return "";
  // Each changed register is counted in exactly one of notRestored or runTimeOnly, depending on
  // lastWriteNotRun.
  size_t refused = 0, notRestored = 0, runTimeOnly = 0;
  for (const auto &c : cycles) {
    // The bool adds 0 or 1: a cycle counts as refused when the run recorded a refusal reason. For
    // example, 2 cycles with one refusal and 3 changed registers, one of them run-time only, give
    // "; 2 S3 resumes: 1 refused, 2 registers not restored (and 1 last written ...)".
    refused += c.run.refused.has_value();
    for (const auto &r : c.nicRegisters)
      if (r.afterResume != r.beforeSleep)
        (r.lastWriteNotRun ? runTimeOnly : notRestored) += 1;
  }
  std::string text =
      fmt::format("; {} S3 resume{}: {} refused, {} register{} not restored", cycles.size(),
                  cycles.size() == 1 ? "" : "s", refused, notRestored, notRestored == 1 ? "" : "s");
  if (runTimeOnly)
    text +=
        fmt::format(" (and {} last written by run-time entries resume does not run)", runTimeOnly);
  return text;
}

// The size check means a flagged variable of the wrong size is never decoded in the text form and
// gets only its header line. The JSON form decodes it regardless.
bool isRecord(const VariableOutcome &v) {
  return v.sioRecord && v.data.size() == sizeof(SIO_CONFIG);
}

void printVariables(const std::vector<VariableOutcome> &variables, std::ostream &out) {
  out << "Variables at the end of the boot\n";
  if (variables.empty())
    out << "  none\n";
  for (size_t i = 0; i < variables.size(); ++i) {
    const VariableOutcome &v = variables[i];
    // Empty when the variable has no note about the previous boot, so no "(... this boot)" suffix
    // is printed.
    const std::string since = v.sincePreviousBoot.value_or("");
    out << fmt::format("  \"{}\" {} attributes {:#x}, {} bytes{}", v.name, v.guid.str(),
                       v.attributes, v.data.size(),
                       since.empty() ? std::string() : " (" + since + " this boot)");
    if (v.nameNote)
      out << " [" << *v.nameNote << "]";
    // A record equal to one shown above it (the default copy of the working record) is named,
    // not shown again.
    const auto first = variables.begin();
    // Searches only the variables before index i and finds the first one with the same GUID and
    // bytes; its name may differ.
    const auto twin =
        std::find_if(first, first + static_cast<std::ptrdiff_t>(i), [&](const VariableOutcome &o) {
          return o.guid == v.guid && o.data == v.data;
        });
    // Only SIO records are folded this way; a non-record twin is printed in full. A default copy
    // after the working record prints ": same as" followed by the working record's name.
    if (isRecord(v) && twin != first + static_cast<std::ptrdiff_t>(i)) {
      out << fmt::format(": same as {}\n", twin->name);
      continue;
    }
    out << '\n';
    // A variable kept from the previous boot gets only its header line.
    if (since == "kept")
      continue;
    // A changed variable lists its fields. A change with an empty new value prints only the old
    // one.
    if (since == "changed" && v.changes) {
      for (const auto &c : *v.changes)
        out << fmt::format("    {}: {}{}\n", c.field, c.before,
                           c.after.empty() ? std::string() : " -> " + c.after);
      continue;
    }
    // Otherwise the record is decoded and printed in full, indented under its header.
    if (isRecord(v))
      printSioConfig(decodeSioConfig(v.data), out, "    ");
  }
}

// Prints the policy section only when a module with the driver's name ran, whether or not the DXE
// part exists.
void printPolicyText(const BootAccount &boot, std::ostream &out) {
  const bool ran = std::any_of(boot.modules.begin(), boot.modules.end(),
                               [](const ModuleOutcome &m) { return m.name == kPolicyDriver; });
  if (!ran)
    return;
  const PolicyOutcome &p = boot.policy;
  out << "BoardPciPolicyDxe\n";
  // Gives one line per instance. An instance that never returned means the board was reset during
  // it.
  for (const auto &m : boot.modules)
    if (m.name == kPolicyDriver)
      out << fmt::format("  {}returned {}{}\n", m.smm ? "SMM instance " : "",
                         m.returned ? sim::statusName(m.status)
                                    : std::string("nothing (the board was reset)"),
                         m.unloaded ? " (image unloaded)" : "");
  // The reason falls back to "?" when none was recorded.
  if (!p.tscFrequencyHz)
    out << "  TSC frequency: not published: " << p.tscRecord.notPublishedReason.value_or("?")
        << '\n';
  else
    out << fmt::format("  TSC frequency: {} Hz ({})\n", *p.tscFrequencyHz,
                       p.tscRecord.measuredByDriver ? "measured against the PM timer"
                                                    : "published before the driver ran");
  if (p.nics.empty())
    out << "  Ethernet controllers with registers: none\n";
  for (const auto &n : p.nics) {
    out << fmt::format("  NIC {} id {} BAR0 {}{}\n", sim::pciAddressText(n.address), hex(n.id),
                       hex(n.bar0), n.listed ? "" : " (not a listed controller)");
    out << "    " << n.walk.reason << '\n';
    for (const auto &[offset, value] : registersInTextOrder(n.registers)) {
      // A register missing from the power-on map counts as 0x0, so a nonzero value shows as
      // "(programmed)".
      const auto it = n.powerOn.find(offset);
      const std::string before = it == n.powerOn.end() ? std::string("0x0") : hex(it->second);
      const std::string now = hex(value);
      // Compares the formatted strings, so a register whose value did not change is not flagged.
      out << fmt::format("    register {:>6}: {:>10} -> {:>10}{}\n", hex(offset), before, now,
                         before == now ? "" : "  (programmed)");
    }
  }
  for (const auto &u : p.unclaimedMemory)
    out << fmt::format("  no device answers at {}: {} reads got all ones, {} writes dropped\n",
                       hex(u.address), u.reads, u.writes);
  const ScriptOutcome &bs = p.bootScript;
  if (!bs.state) {
    out << "  boot script: no recorder state\n";
  } else {
    const ScriptState &s = *bs.state;
    // A missing state address prints as 0x0.
    out << fmt::format("  boot script: state at {}, table at {}, {} bytes in use, {} pages, {}{}\n",
                       hex(bs.stateAddress.value_or(0)), hex(s.scriptBase), s.scriptLength,
                       s.scriptPages, s.closed ? "closed" : "open",
                       s.smmResident ? ", SMM-resident" : "");
    for (const auto &e : bs.entries) {
      // Values as the NIC lines show registers; the raw bytes when they make no whole units.
      std::string data;
      if (e.values)
        for (uint64_t v : *e.values)
          data += (data.empty() ? "" : " ") + hex(v);
      else
        data = "bytes " + sim::toHex(e.data);
      out << fmt::format("    mem write width {} count {} at {}: {}\n", e.width, e.count,
                         hex(e.address), data);
    }
    if (bs.problem)
      out << "    table problem: " << *bs.problem << '\n';
  }
  if (p.smmScriptState)
    out << fmt::format("  SMM-resident state: {}\n", scriptStateJson(*p.smmScriptState).dump());
  out << fmt::format("  lockboxes: {}\n", p.lockboxes.size());
  for (const auto &b : p.lockboxes)
    out << fmt::format("    {{{}}} {} bytes from {}, attributes {}\n", b.guid.str(), b.data.size(),
                       hex(b.address), b.attributes);
  for (const auto &r : p.lockboxRequests)
    out << "    request: " << sim::describe(r) << '\n';
  const PresenceOutcome &pr = p.presence;
  if (!pr.checked)
    out << "  presence check: not made\n";
  else
    out << fmt::format("  presence check: CMOS 0x68/0x69 read {}/{}, written {}/{}: {}\n",
                       cellText(pr.countRead), cellText(pr.checkRead), cellText(pr.countWritten),
                       cellText(pr.checkWritten), pr.decision);
  const AccessCounts &a = p.entryAccesses;
  out << fmt::format("  bus accesses of the entry: {} ({} I/O reads, {} I/O writes, {} memory "
                     "reads, {} memory writes)\n",
                     a.total, a.ioReads, a.ioWrites, a.memReads, a.memWrites);
  // Printed only when nonzero, as in the JSON form.
  if (a.plain)
    out << fmt::format("  plain accesses of device memory (seen by the image engine only): {}\n",
                       a.plain);
  // Gives one section per sleep-and-resume cycle, headed by its cycle number.
  for (const auto &c : p.s3Resumes) {
    out << fmt::format("S3 sleep and resume {}\n", c.cycle);
    for (const auto &t : c.smmRecords)
      out << "  SMM instance at run time: " << t << '\n';
    for (const auto &t : c.tampered)
      out << "  operating system phase: " << t << '\n';
    for (const auto &r : c.run.restored)
      out << fmt::format("  lockbox {{{}}} restored to {}: {} bytes, {} of them had changed{}\n",
                         r.guid.str(), hex(r.address), r.bytes, r.bytesChanged,
                         r.problem.empty() ? "" : " (" + r.problem + ")");
    // A table that was not refused reports the number of entries run, or "?" when its address is
    // unknown.
    if (!c.run.refused)
      out << fmt::format("  table at {}: {} entries run\n",
                         c.run.tableAddress ? hex(*c.run.tableAddress) : std::string("?"),
                         c.run.entriesRun);
    else
      out << "  table refused: " << *c.run.refused << '\n';
    if (c.run.entriesRefusedWhy)
      out << "  not run: " << *c.run.entriesRefusedWhy << '\n';
    for (const auto &r : c.nicRegisters)
      out << fmt::format("  NIC {} register {:>6}: {:>10} before the sleep, {:>10} after the "
                         "resume{}\n",
                         sim::pciAddressText(r.address), hex(r.offset), hex(r.beforeSleep),
                         hex(r.afterResume), notRestoredNote(r));
  }
  for (const auto &b : p.blockedCalls)
    out << fmt::format("  caught: {} into unloaded {} at {}, not run\n", b.what, b.module, b.where);
}

} // namespace

// When previous is given and has the same facts, the boot is told in one line and nothing else is
// printed.
void printBootText(const BootAccount &boot, const BootAccount *previous, std::ostream &out) {
  if (previous && boot.sameFactsAs(*previous)) {
    out << fmt::format("== Boot {} == the same as boot {}\n", boot.boot, previous->boot);
    return;
  }
  out << fmt::format("== Boot {} ==\n", boot.boot);
  const PeiOutcome &pei = boot.pei;
  out << "SioEarlyInitPei\n";
  out << fmt::format("  pad registers set: {}\n", pei.padRegisters.size());
  std::string codes;
  // Space-separated hex codes, or "none" when there are no codes.
  for (uint32_t c : pei.postCodes)
    codes += (codes.empty() ? "" : " ") + hex(c);
  out << fmt::format("  progress codes: {}\n", codes.empty() ? "none" : codes);
  if (pei.lpcReg80)
    out << fmt::format("  PCI 00:1f.0 register 0x80: {}\n", hex(*pei.lpcReg80));
  for (const auto &p : pei.probes)
    out << fmt::format("  row {} port {:>6} key {:>4}: read {:>4} {}\n", p.row, hex(p.keyPort),
                       keyText(p.key), hex(p.read), p.answered ? "-> programmed" : "(no chip)");
  for (const auto &p : pei.ppis)
    out << fmt::format("  PPI installed: {}\n", p.str());
  // Only the early PEI module's return is printed in this section.
  for (const auto &m : boot.modules)
    if (m.name == "SioEarlyInitPei")
      out << fmt::format("  {} returned {}\n", m.name, sim::statusName(m.status));
  out << "Super I/O chips at the end of the boot\n";
  if (boot.superio.empty())
    out << "  none fitted\n";
  for (const auto &c : boot.superio) {
    out << fmt::format("  chip at {} (key {}, id {}): {} register writes{}\n", hex(c.port),
                       keyText(c.key), hex(c.chipId), c.registerWrites,
                       c.leftInConfigMode ? ", left in configuration mode" : "");
    for (const auto &l : c.ldns)
      out << fmt::format("    LDN {:>4}: {:<8} base {:>6} irq {}\n", hex(l.ldn),
                         l.active ? "active" : "inactive", hex(l.base), l.irq);
  }
  // The stored record can read otherwise (a 0x55 chip's serial port 3 runs active at IRQ 6 while
  // the default record's UART 2 says off at IRQ 5): the early walk writes each kind's fixed
  // script, the DXE driver publishes what it reads back and only stores the record.
  if (std::any_of(pei.probes.begin(), pei.probes.end(),
                  [](const ProbeOutcome &p) { return p.answered; }))
    out << "  (as each kind's fixed script in SioEarlyInitPei set them; no boot programs a chip "
           "from the stored record: boardsim --program SLOT applies a slot's settings)\n";
  // The DXE section appears only when the boot has a DXE outcome.
  if (boot.dxe) {
    const DxeOutcome &dxe = *boot.dxe;
    out << "SioConfigDxe\n";
    for (const auto &m : boot.modules)
      if (m.name == "SioConfigDxe")
        out << fmt::format("  returned {}{}\n", sim::statusName(m.status),
                           m.unloaded ? " (image unloaded)" : "");
    std::string answered;
    // Only the probes that answered are listed, comma-separated, or "none" when no probe answered.
    for (const auto &p : dxe.probes)
      if (p.answered)
        answered += fmt::format("{}row {} ({} key {})", answered.empty() ? "" : ", ", p.row,
                                hex(p.keyPort), keyText(p.key));
    out << fmt::format("  placements that answered: {}\n", answered.empty() ? "none" : answered);
    // An interface with an error shows "?" for its base, but its uid, irq and dma are still
    // printed.
    for (const auto &i : boot.interfaces)
      out << fmt::format("  interface {:<8} handle {:>2}: uid {} base {} irq {} dma {}\n",
                         i.deviceClass, i.handle, i.uid, i.error ? std::string("?") : hex(i.base),
                         i.irq, i.dma);
    // Only ready-to-boot events are printed here.
    for (const auto &e : dxe.events)
      if (e.readyToBoot)
        out << fmt::format(
            "  ready-to-boot event {}: {} at signal, notification ran {} time(s), {}\n", e.number,
            dxe.readyToBootArmed ? "armed" : "not armed", e.notifyRuns,
            e.closed ? "closed" : "open");
    for (const auto &c : boot.interfaceClashes)
      out << fmt::format("  note: interfaces on handles {} and {} ({} at {}, {} at {}) decode "
                         "overlapping I/O ports\n",
                         c.handles[0], c.handles[1], c.classes[0], hex(c.bases[0]), c.classes[1],
                         hex(c.bases[1]));
    for (const auto &b : dxe.badFrees)
      out << "  caught: " << b << '\n';
  }
  // Placed between the DXE and ACPI sections. It prints on its own test, so it can appear when
  // there is no DXE outcome.
  printPolicyText(boot, out);
  // The ACPI tables are listed only for boots that have a DXE outcome.
  if (boot.dxe) {
    out << "ACPI tables installed\n";
    if (boot.acpiTables.empty())
      out << "  none" << (boot.acpiTablesNote ? ": " + *boot.acpiTablesNote : std::string())
          << '\n';
    for (const auto &t : boot.acpiTables) {
      // Builds the versions as a string with each one led by a space. An empty result means the
      // table was not published for any version.
      std::string published;
      for (const auto &v : t.publishedVersions)
        published += " " + v;
      out << fmt::format("  {} \"{}\" \"{}\" handle {}: {} bytes, checksum {}, published for{}\n",
                         t.signature, t.oemId, t.oemTableId, t.handle, t.data.size(),
                         t.checksumValid ? "valid" : "INVALID",
                         published.empty() ? " no version (not published)" : published);
    }
  }
  // The variables are printed for every boot that is not folded into one line.
  printVariables(boot.variables, out);
  out << fmt::format("Boot ended: {}\n", boot.endedBy);
  if (!boot.faultsFired.empty()) {
    std::string f;
    for (const auto &x : boot.faultsFired)
      f += (f.empty() ? "" : ", ") + x;
    out << fmt::format("Injected faults that fired: {}\n", f);
  }
  // A rule whose call number is 0 reads "every"; any other number is printed as is.
  for (const auto &r : boot.faultsNotFired)
    out << fmt::format("Fault rule that never fired: {} call {} ({} calls made this boot)\n",
                       r.service, r.call == 0 ? std::string("every") : std::to_string(r.call),
                       r.callsMade);
}

std::string summaryLine(const BootAccount &b) {
  // Counts only the PEI probes that answered and compares them with SIO_CONFIG_SLOTS, not with the
  // number of probes.
  const size_t answered = std::count_if(b.pei.probes.begin(), b.pei.probes.end(),
                                        [](const ProbeOutcome &p) { return p.answered; });
  std::string mods;
  // Each module is listed with its status, or "did not return" when it never returned.
  for (const auto &m : b.modules)
    mods += fmt::format("{}{}{} {}", mods.empty() ? "" : ", ", m.name, m.smm ? " (SMM)" : "",
                        m.returned ? sim::statusName(m.status) : std::string("did not return"));
  // Programmed is what the walk did, not whether a value changed: a register that already held
  // the policy's bits is programmed all the same.
  const size_t programmed =
      std::count_if(b.policy.nics.begin(), b.policy.nics.end(),
                    [](const NicOutcome &n) { return n.walk.code.starts_with("programmed"); });
  // The S3 part comes last and is empty without cycles, so the line always ends in the newline
  // here.
  return fmt::format("boot {}: {}; {} of {} placements answered; {} device interfaces; {} ACPI "
                     "tables; {} NICs programmed; {} boot-script entries; {} lockboxes; {}{}\n",
                     b.boot, mods, answered, SIO_CONFIG_SLOTS, b.interfaces.size(),
                     b.acpiTables.size(), programmed, b.policy.bootScript.entries.size(),
                     b.policy.lockboxes.size(), b.endedBy, s3Summary(b.policy.s3Resumes));
}

// Works line by line. Each output line ends in a newline, even the last one when the input has
// none. A trailing newline in the input does not add an empty line.
std::string fitColumns(std::string_view text, size_t width) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Continuation lines go four columns deeper than the line's own indentation.
    const size_t indent = std::min(line.find_first_not_of(' '), width / 2) + 4;
    // The first piece keeps the line's own spaces with lead 0; every later piece is prefixed with
    // indent spaces.
    for (size_t lead = 0;; lead = indent) {
      if (lead + line.size() <= width) {
        out.append(lead, ' ').append(line).append("\n");
        break;
      }
      // Break at the last space that keeps the line within the width, or hard at the width
      // when one word alone is longer.
      const size_t room = width - lead;
      // A space at index room or below keeps the cut text, plus lead, within the width. For
      // example, with width 20, "  alpha beta gamma delta" cuts at index 18, giving "  alpha beta
      // gamma" and then "      delta".
      size_t cut = line.rfind(' ', room);
      // A cut at 0 or inside the leading spaces would print an empty piece, so the line is cut
      // hard at room instead.
      if (cut == std::string_view::npos || cut == 0 || cut < line.find_first_not_of(' '))
        cut = room;
      out.append(lead, ' ').append(line.substr(0, cut)).append("\n");
      // Drops the printed text and the spaces after it. A remainder of only spaces ends the line.
      line.remove_prefix(cut);
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      if (line.empty())
        break;
    }
  }
  return out;
}

} // namespace boardsim
