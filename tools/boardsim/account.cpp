/*
 * Turns the report of a finished simulated boot into a BootAccount, the record shown to the user.
 * makeBootAccount fills it in one pass: module results, PEI registers and post codes, superio
 * probe outcomes read back from traced port accesses, DXE events and memory, variables, legacy
 * device interfaces asked for their resources through the services' gate, overlaps between those
 * interfaces, ACPI tables or a note on their absence, and fault rules that never fired.
 * markVariableChanges is a separate later step that compares the variables with the store of an
 * earlier boot.
 */
#include "tools/boardsim/boot_account.h"

#include "firmware/contract/legacy_device_interface.h"
#include "firmware/contract/sio_config_record.h"
#include "firmware/uefi/event_groups.h"
#include "sim/common/efi_guid.h"
#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "sim/common/utf.h"
#include "sim/services/dxe/acpi_support.h"
#include "sio/sio_catalogue.h"
#include "tools/boardsim/sio_config_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <new>
#include <span>

namespace boardsim {
namespace {

// Converted at compile time so they compare directly with the sim::Guid values in the report.
constexpr sim::Guid kSioVariableGuid = sim::toGuid(SIO_CONFIG_VARIABLE_GUID);
constexpr sim::Guid kReadyToBootGroup = sim::toGuid(gEfiEventReadyToBootGuid);

// The catalogue walk probes rows in order; each probe is "0x20 to the index port, read the data
// port". Reading those pairs out of the module's access section gives each row's outcome.
std::vector<ProbeOutcome> probeOutcomes(sim::SectionViews sections) {
  // row advances only when the current row's probe is found, so accesses that don't match it are
  // skipped and never credited to a later row.
  std::vector<ProbeOutcome> probes;
  size_t row = 0;
  const sim::Access *w = nullptr; // the access before (at a section's start, the section before's)
  for (const std::span<const sim::Access> accesses : sections)
    for (const sim::Access &r : accesses) {
      // Checked before the catalogue is indexed, so gSioChipCatalogue is never read past its last
      // row; later accesses are ignored.
      if (row == SIO_CATALOGUE_ROWS)
        return probes;
      const SIO_CHIP_DESCRIPTOR &d = gSioChipCatalogue[row];
      // A probe is the exact 8-bit write of 0x20 to this row's index port followed directly by a
      // read of its data port.
      if (w && *w == sim::ioW8(d.IndexPort, 0x20) && r.kind == sim::AccessKind::IoRead &&
          r.address == d.DataPort) {
        // An EnterKey of 0xFF is stored as no key, and a read of 0xFF counts as unanswered.
        probes.push_back(
            {.row = static_cast<unsigned>(row),
             .keyPort = d.KeyPort,
             .key = d.EnterKey == 0xFF ? std::nullopt : std::optional<uint8_t>(d.EnterKey),
             .read = r.value,
             .answered = r.value != 0xFF});
        ++row;
      }
      w = &r;
    }
  return probes;
}

// Pairs a legacy device GUID with the class name the account prints.
struct DeviceClass {
  const EFI_GUID *guid;
  const char *name;
};
constexpr DeviceClass kDeviceClasses[] = {{&LEGACY_SERIAL_DEVICE_GUID, "serial"},
                                          {&LEGACY_PARALLEL_DEVICE_GUID, "parallel"},
                                          {&LEGACY_FLOPPY_DEVICE_GUID, "floppy"},
                                          {&LEGACY_PS2_DEVICE_GUID, "ps2"}};

// Every installed legacy device interface, asked for its resources as a consumer would.
std::vector<InterfaceOutcome> interfaces(sim::DxeServices &dxe) {
  std::vector<InterfaceOutcome> list;
  // Each protocol whose GUID is a listed class yields one InterfaceOutcome, with either resources
  // or an error, so a failing interface still shows.
  for (const auto &h : dxe.handles())
    for (const auto &p : h->protocols)
      for (const auto &c : kDeviceClasses) {
        if (p.guid != sim::Guid::fromBytes(c.guid))
          continue;
        InterfaceOutcome i{.guid = p.guid, .deviceClass = c.name, .handle = h->number};
        // An interface left behind by a driver the platform unloaded cannot be read or asked.
        auto gone = dxe.unloadedModuleAt(p.interface);
        // The interface is read as its driver could read it: an emulated image may have
        // installed a pointer to anywhere.
        LEGACY_DEVICE_INTERFACE iface{};
        // Reading is skipped when the interface lies in an unloaded image; gone then holds that
        // driver's name.
        if (!gone && !dxe.gate().readFirmware(p.interface, &iface, sizeof iface)) {
          i.error = "the interface lies outside the memory its driver may reach";
          list.push_back(std::move(i));
          continue;
        }
        // The function pointer read from a live interface can still point into an unloaded image,
        // so it is checked too before any call.
        if (!gone)
          gone = dxe.unloadedModuleAt(reinterpret_cast<const void *>(iface.GetResource));
        if (gone) {
          i.error = "its driver " + *gone + " was unloaded";
          list.push_back(std::move(i));
          continue;
        }
        // The answers go where the driver may write them, never into the host's own memory.
        struct Answers {
          LEGACY_RESOURCE *resource;
          UINT32 uid;
        };
        static_assert(sizeof(Answers) <= sim::DxeServices::kCallAnswerBytes);
        // Placement new into the services' answer buffer, which the static_assert shows is large
        // enough; the braces zero both fields, so a callee that writes nothing leaves a null
        // resource. GetResource receives the addresses of these two fields as its arguments.
        auto *answers = new (dxe.callAnswers()) Answers{};
        // Through the services' gate: under the image engine the interface is emulated code.
        const EFI_STATUS st =
            dxe.gate().call(reinterpret_cast<const void *>(iface.GetResource),
                            {sim::gateArg(&answers->resource), sim::gateArg(&answers->uid)});
        LEGACY_RESOURCE res{};
        // Three ends: success with a readable resource fills uid, base, IRQ and DMA; success with
        // an unreadable resource is an error; any other case, including success with a null
        // resource, records the status's name.
        if (st == EFI_SUCCESS && answers->resource &&
            dxe.gate().readFirmware(answers->resource, &res, sizeof res)) {
          i.uid = answers->uid;
          i.base = res.Base;
          i.irq = res.Irq;
          i.dma = res.Dma;
        } else if (st == EFI_SUCCESS && answers->resource) {
          i.error = "its resource lies outside the memory its driver may reach";
        } else {
          i.error = sim::statusName(st);
        }
        list.push_back(std::move(i));
      }
  return list;
}

// The tables installed through the ACPI support service, as they stand at the end of the boot.
std::vector<AcpiTableOutcome> acpiTables(const sim::BootReport &report) {
  std::vector<AcpiTableOutcome> list;
  if (!report.acpiSupport)
    return list;
  for (const auto &t : report.acpiSupport->tables())
    list.push_back({.handle = t.handle,
                    .signature = sim::acpiSignature(t.data),
                    .oemId = sim::acpiOemId(t.data),
                    .oemTableId = sim::acpiOemTableId(t.data),
                    .checksumValid = sim::acpiChecksumValid(t.data),
                    .versions = sim::acpiVersionNames(t.versions),
                    .publishedVersions = sim::acpiVersionNames(t.publishedVersions),
                    .data = t.data});
  return list;
}

// The fault rules of the boot that never fired: a rule for call 5 of a service called 4 times
// changes nothing, and the user should hear so.
std::vector<FaultRuleNotFired> faultsNotFired(const sim::BootReport &report) {
  std::vector<FaultRuleNotFired> list;
  if (!report.faults)
    return list;
  for (const auto &rule : report.faults->rules()) {
    // Fired entries read "service#call"; the '#' keeps a rule for Foo from matching a Foo2#1
    // entry.
    const std::string prefix = rule.service + "#";
    const bool fired = std::any_of(
        report.faultsFired.begin(), report.faultsFired.end(), [&](const std::string &f) {
          // A rule with call 0 matches any call of its service; otherwise the text after '#' must
          // equal the number, so a rule for call 5 fires only on "service#5".
          return f.starts_with(prefix) &&
                 (rule.call == 0 || f.substr(prefix.size()) == std::to_string(rule.call));
        });
    // callsMade lets the user set the rule's call number against how many calls there were.
    if (!fired)
      list.push_back({.service = rule.service,
                      .call = rule.call,
                      .status = rule.status,
                      .callsMade = report.faults->calls(rule.service)});
  }
  return list;
}

// Why a boot that ran the DXE drivers installed no ACPI table; none when it installed one.
std::optional<std::string> acpiTablesNote(const sim::BootReport &report) {
  if (!report.dxe || (report.acpiSupport && !report.acpiSupport->tables().empty()))
    return std::nullopt;
  // Causes are tried in this order and the first that holds is the note; the last line is what
  // remains when none does.
  if (report.endedBy != "ready-to-boot reached")
    return "the boot ended before ready-to-boot, when SioConfigDxe installs its table";
  if (!report.acpiSupport)
    return "the board offers no ACPI support service (\"acpi_support\": false)";
  if (report.volumes.empty())
    return "the board lists no firmware volumes, so there is no \"TOLMSIO\" table to install "
           "(a board file without \"firmware_volumes\" has none; start one from "
           "--print-default-board)";
  // SioConfigDxe counts as failed when its entry returned a nonzero status or it was unloaded.
  for (const auto &mod : report.modules)
    if (mod.name == "SioConfigDxe" && (mod.status != 0 || mod.unloaded))
      return "SioConfigDxe's entry failed, so its ready-to-boot notification never ran";
  return "SioConfigDxe found no usable \"TOLMSIO\" table in the firmware volumes";
}

// Published legacy devices whose I/O ranges overlap: two drivers of the operating system would
// fight over those ports. Ranges: 8 ports from the base, 1 for a PS/2 controller's base.
std::vector<InterfaceClash> interfaceClashes(const std::vector<InterfaceOutcome> &interfaces) {
  std::vector<InterfaceClash> list;
  // The end is exclusive and widened to 64 bits: a serial base 0x3F8 covers 0x3F8 to 0x3FF with
  // end 0x400, a PS/2 base 0x60 ends at 0x61.
  const auto end = [](const InterfaceOutcome &i) {
    return uint64_t{i.base} + (i.deviceClass == "ps2" ? 1 : 8);
  };
  // Each unordered pair is compared once; interfaces with an error are left out, as their bases
  // were never read.
  for (size_t a = 0; a < interfaces.size(); ++a)
    for (size_t b = a + 1; b < interfaces.size(); ++b) {
      const InterfaceOutcome &x = interfaces[a];
      const InterfaceOutcome &y = interfaces[b];
      // Half-open ranges overlap when each starts before the other ends: bases 0x3F8 and 0x3FC
      // clash, 0x3F8 and 0x400 do not.
      if (!x.error && !y.error && x.base < end(y) && y.base < end(x))
        list.push_back({.handles = {x.handle, y.handle},
                        .classes = {x.deviceClass, y.deviceClass},
                        .bases = {x.base, y.base}});
    }
  return list;
}

// Says which code units of a name the account shows as U+FFFD.
std::string loneSurrogateNote(const sim::Utf8Name &name) {
  std::string units;
  for (char16_t c : name.loneSurrogates)
    units += fmt::format("{}U+{:04X}", units.empty() ? "" : ", ", static_cast<unsigned>(c));
  return fmt::format("the name holds {} ({}), shown as U+FFFD",
                     name.loneSurrogates.size() == 1 ? "a lone surrogate" : "lone surrogates",
                     units);
}

// The fields of a configuration record, flattened: "slot 1 uart 0 base" -> "0x3f8".
std::vector<std::pair<std::string, std::string>>
recordFieldValues(const std::vector<uint8_t> &bytes) {
  // The decoded JSON holds a "slots" array, each slot with its number, kind, plain fields and a
  // "uarts" array, plus a top-level chip_count.
  const nlohmann::json decoded = decodeSioConfig(bytes);
  std::vector<std::pair<std::string, std::string>> fields;
  const auto text = [](const nlohmann::json &v) {
    // Strings are taken unquoted; numbers and other values use their JSON text.
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  for (const auto &slot : decoded["slots"]) {
    const std::string prefix = fmt::format("slot {} ", slot["slot"].get<int>());
    // nlohmann::json keeps object keys sorted, so two records list their fields in the same order,
    // which variableChanges relies on when it pairs them by index.
    for (auto it = slot.begin(); it != slot.end(); ++it) {
      // The slot number is already in the prefix, and the kind is left out.
      if (it.key() == "slot" || it.key() == "kind")
        continue;
      if (it.key() != "uarts") {
        fields.emplace_back(prefix + it.key(), text(it.value()));
        continue;
      }
      for (size_t u = 0; u < it->size(); ++u)
        for (auto f = (*it)[u].begin(); f != (*it)[u].end(); ++f)
          fields.emplace_back(fmt::format("{}uart {} {}", prefix, u, f.key()), text(f.value()));
    }
  }
  fields.emplace_back("chip_count", text(decoded["chip_count"]));
  return fields;
}

// What changed in a variable: its attributes, its size, the record's fields or the bytes.
std::vector<FieldChange> variableChanges(const sim::StoredVariable &old,
                                         const VariableOutcome &now) {
  std::vector<FieldChange> changes;
  if (old.attributes != now.attributes)
    changes.push_back(
        {"attributes", fmt::format("{:#x}", old.attributes), fmt::format("{:#x}", now.attributes)});
  if (old.data.size() != now.data.size())
    changes.push_back({"size", std::to_string(old.data.size()), std::to_string(now.data.size())});
  // Fields are compared only when the variable carries an SIO record and both sides have exactly
  // its size, so the decoder never gets a record of the wrong length.
  const bool records = now.sioRecord && old.data.size() == sizeof(SIO_CONFIG) &&
                       now.data.size() == sizeof(SIO_CONFIG);
  if (records) {
    const auto a = recordFieldValues(old.data);
    const auto b = recordFieldValues(now.data);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i].second != b[i].second)
        changes.push_back({a[i].first, a[i].second, b[i].second});
  } else if (old.data.size() == now.data.size()) {
    // Other same-size data gives only a count of differing bytes; a size change is reported by the
    // size entry alone.
    size_t differ = 0;
    for (size_t i = 0; i < old.data.size(); ++i)
      differ += old.data[i] != now.data[i];
    if (differ)
      changes.push_back({"data", fmt::format("{} bytes differ", differ), ""});
  }
  return changes;
}

std::optional<DxeOutcome> dxeOutcome(const sim::BootReport &report) {
  if (!report.dxe)
    return std::nullopt;
  DxeOutcome dxe;
  // An event counts as ready-to-boot by the GUID of its group.
  for (const auto &e : report.dxe->events())
    dxe.events.push_back({.number = e->number,
                          .tpl = e->tpl,
                          .group = e->group,
                          .readyToBoot = e->group == kReadyToBootGroup,
                          .notifyRuns = e->notifyRuns,
                          .closed = e->closed});
  // The same probe walk as in PEI, over the trace sections headed "# module SioConfigDxe".
  dxe.probes = probeOutcomes(report.machine->trace().sectionViews("# module SioConfigDxe"));
  dxe.readyToBootArmed = report.readyToBootArmed;
  // Memory figures as they stand at the end of the boot: bad frees counted and pool blocks still
  // live.
  dxe.badFrees = report.dxe->memory().badFrees();
  dxe.poolBlocksLeft = report.dxe->memory().livePoolBlocks();
  return dxe;
}

} // namespace

// Sorts by each address as "{:#x}" text, so 0x10 comes before 0x8, the order a text listing takes,
// where the map's own order is numeric.
std::vector<std::pair<uint32_t, uint32_t>>
registersInTextOrder(const std::map<uint32_t, uint32_t> &registers) {
  std::vector<std::pair<uint32_t, uint32_t>> list(registers.begin(), registers.end());
  std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
    return fmt::format("{:#x}", a.first) < fmt::format("{:#x}", b.first);
  });
  return list;
}

std::vector<VariableOutcome> variablesOutcome(const sim::VariableStore &store) {
  std::vector<VariableOutcome> list;
  for (const auto &[key, v] : store.all()) {
    // Names are UTF-16 in the store; lone surrogates are shown as U+FFFD and get a note saying
    // which they were.
    const sim::Utf8Name name = sim::utf16ToUtf8(key.first);
    // A variable is flagged as an SIO record by its GUID alone; variableChanges also checks the
    // size.
    VariableOutcome out{.name = name.text,
                        .nameNote = std::nullopt,
                        .guid = key.second,
                        .attributes = v.attributes,
                        .data = v.data,
                        .sioRecord = key.second == kSioVariableGuid};
    if (!name.loneSurrogates.empty())
      out.nameNote = loneSurrogateNote(name);
    list.push_back(std::move(out));
  }
  return list;
}

void markVariableChanges(std::vector<VariableOutcome> &variables,
                         std::vector<RemovedVariable> &removed, const sim::VariableStore &before) {
  // Matched by the names as the account shows them, so the same conversion stands on both sides.
  std::map<std::pair<std::string, sim::Guid>, const sim::StoredVariable *> earlier;
  // Each earlier variable stays in the map until a current one matches it; the pointers still set
  // at the end are the removed ones.
  for (const auto &[key, v] : before.all())
    earlier.emplace(std::pair{sim::toUtf8(key.first), key.second}, &v);
  for (VariableOutcome &v : variables) {
    const auto it = earlier.find({v.name, v.guid});
    const sim::StoredVariable *old = it == earlier.end() ? nullptr : it->second;
    // A match nulls the entry, so a second current variable that shows the same name finds nothing
    // and counts as created.
    if (old)
      it->second = nullptr; // still there: not removed
    if (!old) {
      v.sincePreviousBoot = "created";
    } else if (old->data != v.data || old->attributes != v.attributes) {
      v.sincePreviousBoot = "changed";
      v.changes = variableChanges(*old, v);
    } else
      v.sincePreviousBoot = "kept";
  }
  // Cleared first, so calling this again replaces the list instead of adding to it.
  removed.clear();
  for (const auto &[key, v] : before.all()) {
    std::pair<std::string, sim::Guid> shown{sim::toUtf8(key.first), key.second};
    if (earlier.at(shown))
      removed.push_back({std::move(shown.first), shown.second});
  }
}

void markVariableChanges(BootAccount &boot, const sim::VariableStore &before) {
  // emplace() starts an empty list, replacing any earlier one; the optional stays empty for a boot
  // never compared.
  boot.variablesRemoved.emplace();
  markVariableChanges(boot.variables, *boot.variablesRemoved, before);
}

BootAccount makeBootAccount(const sim::BootReport &report) {
  const sim::Machine &m = *report.machine;
  BootAccount a;
  a.boot = report.bootNumber;
  for (const auto &mod : report.modules)
    a.modules.push_back({.name = mod.name,
                         .status = mod.status,
                         .returned = mod.returned,
                         .smm = mod.smm,
                         .unloaded = mod.unloaded});
  for (const auto &[offset, value] : m.padWindow().registers())
    a.pei.padRegisters.emplace(static_cast<uint32_t>(sim::kPadWindowBase + offset), value);
  a.pei.postCodes.assign(m.postCodes().codes().begin(), m.postCodes().codes().end());
  // PCI bus 0, device 31, function 0; when it is absent, lpcReg80 keeps its default.
  if (const auto *lpc = m.pci().find({0, 31, 0}))
    a.pei.lpcReg80 = lpc->dword(0x80);
  a.pei.probes = probeOutcomes(m.trace().sectionViews("# module SioEarlyInitPei"));
  for (const auto &p : report.ppis)
    a.pei.ppis.push_back(p.guid);
  a.superio = report.endOfBoot.chips;
  a.dxe = dxeOutcome(report);
  a.variables = variablesOutcome(report.variables);
  // Interfaces are asked only when DXE ran; clashes are then computed from whatever list there is,
  // empty otherwise.
  if (report.dxe)
    a.interfaces = interfaces(*report.dxe);
  a.interfaceClashes = interfaceClashes(a.interfaces);
  a.acpiTables = acpiTables(report);
  a.acpiTablesNote = acpiTablesNote(report);
  a.faultsFired = report.faultsFired;
  a.faultsNotFired = faultsNotFired(report);
  if (report.reset)
    a.reset = ResetOutcome{.type = report.reset->type, .status = report.reset->status};
  a.endedBy = report.endedBy;
  a.policy = makePolicyOutcome(report);
  return a;
}

} // namespace boardsim
