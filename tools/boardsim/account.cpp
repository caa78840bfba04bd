#include "tools/boardsim/account.h"

#include "firmware/contract/legacy_device_interface.h"
#include "firmware/contract/sio_config_record.h"
#include "firmware/uefi/event_groups.h"
#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "sim/common/utf.h"
#include "sio/sio_catalogue.h"
#include "tools/boardsim/policy_account.h"
#include "tools/boardsim/sio_config_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace boardsim {
namespace {

using nlohmann::json;

std::string hex(uint64_t v) {
  return fmt::format("{:#x}", v);
}

// The catalogue walk probes rows in order; each probe is "0x20 to the index port, read the data
// port". Reading those pairs out of the module's trace section gives each row's outcome.
json probeOutcomes(const std::vector<sim::Access> &pei, size_t rows = SIO_CATALOGUE_ROWS) {
  json probes = json::array();
  size_t row = 0;
  for (size_t i = 0; i + 1 < pei.size() && row < rows; ++i) {
    const SIO_CHIP_DESCRIPTOR &d = gSioChipCatalogue[row % SIO_CATALOGUE_ROWS];
    const sim::Access &w = pei[i];
    const sim::Access &r = pei[i + 1];
    if (w == sim::ioW8(d.IndexPort, 0x20) && r.kind == sim::AccessKind::IoRead &&
        r.address == d.DataPort) {
      probes.push_back({{"row", row % SIO_CATALOGUE_ROWS},
                        {"port", hex(d.KeyPort)},
                        {"key", d.EnterKey == 0xFF ? std::string("none") : hex(d.EnterKey)},
                        {"read", hex(r.value)},
                        {"answered", r.value != 0xFF}});
      ++row;
    }
  }
  return probes;
}

} // namespace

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

namespace {

struct DeviceClass {
  const EFI_GUID *guid;
  const char *name;
};
constexpr DeviceClass kDeviceClasses[] = {{&LEGACY_SERIAL_DEVICE_GUID, "serial"},
                                          {&LEGACY_PARALLEL_DEVICE_GUID, "parallel"},
                                          {&LEGACY_FLOPPY_DEVICE_GUID, "floppy"},
                                          {&LEGACY_PS2_DEVICE_GUID, "ps2"}};

// Every installed legacy device interface, asked for its resources as a consumer would.
json interfaces(const sim::DxeServices &dxe) {
  json list = json::array();
  for (const auto &h : dxe.handles())
    for (const auto &p : h->protocols)
      for (const auto &c : kDeviceClasses) {
        if (p.guid != sim::Guid::fromBytes(c.guid))
          continue;
        auto *iface = static_cast<const LEGACY_DEVICE_INTERFACE *>(p.interface);
        json j = {{"guid", p.guid.str()}, {"class", c.name}, {"handle", h->number}};
        // An interface left behind by a driver the platform unloaded cannot be read or asked.
        auto gone = dxe.unloadedModuleAt(p.interface);
        if (!gone)
          gone = dxe.unloadedModuleAt(reinterpret_cast<const void *>(iface->GetResource));
        if (gone) {
          j["error"] = "its driver " + *gone + " was unloaded";
          list.push_back(j);
          continue;
        }
        LEGACY_RESOURCE *res = nullptr;
        UINT32 uid = 0;
        // Through the services' gate: under the image engine the interface is emulated code.
        const EFI_STATUS st = dxe.gate().call(reinterpret_cast<const void *>(iface->GetResource),
                                              {sim::gateArg(&res), sim::gateArg(&uid)});
        if (st == EFI_SUCCESS && res) {
          j["uid"] = uid;
          j["base"] = hex(res->Base);
          j["irq"] = res->Irq;
          j["dma"] = res->Dma;
        } else {
          j["error"] = sim::statusName(st);
        }
        list.push_back(j);
      }
  return list;
}

// The tables installed through the ACPI support service, as they stand at the end of the boot.
json acpiTables(const sim::BootReport &report) {
  json list = json::array();
  if (!report.acpiSupport)
    return list;
  for (const auto &t : report.acpiSupport->tables())
    list.push_back({{"handle", t.handle},
                    {"signature", sim::acpiSignature(t.data)},
                    {"oem_id", sim::acpiOemId(t.data)},
                    {"oem_table_id", sim::acpiOemTableId(t.data)},
                    {"length", t.data.size()},
                    {"checksum_valid", sim::acpiChecksumValid(t.data)},
                    {"versions", sim::acpiVersionNames(t.versions)},
                    {"published_versions", sim::acpiVersionNames(t.publishedVersions)},
                    {"data", sim::toHex(t.data)}});
  return list;
}

// The fault rules of the boot that never fired: a rule for call 5 of a service called 4 times
// changes nothing, and the user should hear so.
json faultsNotFired(const sim::BootReport &report) {
  json list = json::array();
  if (!report.faults)
    return list;
  for (const auto &rule : report.faults->rules()) {
    const std::string prefix = rule.service + "#";
    const bool fired = std::any_of(
        report.faultsFired.begin(), report.faultsFired.end(), [&](const std::string &f) {
          return f.starts_with(prefix) &&
                 (rule.call == 0 || f.substr(prefix.size()) == std::to_string(rule.call));
        });
    if (!fired)
      list.push_back({{"service", rule.service},
                      {"call", rule.call},
                      {"status", sim::statusName(rule.status)},
                      {"calls_made", report.faults->calls(rule.service)}});
  }
  return list;
}

// Why a boot that ran the DXE drivers installed no ACPI table; null when it installed one.
json acpiTablesNote(const sim::BootReport &report) {
  if (!report.dxe || (report.acpiSupport && !report.acpiSupport->tables().empty()))
    return nullptr;
  if (report.endedBy != "ready-to-boot reached")
    return "the boot ended before ready-to-boot, when SioConfigDxe installs its table";
  if (!report.acpiSupport)
    return "the board offers no ACPI support service (\"acpi_support\": false)";
  if (report.volumes.empty())
    return "the board lists no firmware volumes, so there is no \"TOLMSIO\" table to install "
           "(a board file without \"firmware_volumes\" has none; start one from "
           "--print-default-board)";
  for (const auto &mod : report.modules)
    if (mod.name == "SioConfigDxe" && (mod.status != 0 || mod.unloaded))
      return "SioConfigDxe's entry failed, so its ready-to-boot notification never ran";
  return "SioConfigDxe found no usable \"TOLMSIO\" table in the firmware volumes";
}

// Published legacy devices whose I/O ranges overlap: two drivers of the operating system would
// fight over those ports. Ranges: 8 ports from the base, 1 for a PS/2 controller's base.
json interfaceClashes(const json &interfaces) {
  json list = json::array();
  const auto range = [](const json &i) -> std::optional<std::pair<uint64_t, uint64_t>> {
    if (!i.contains("base"))
      return std::nullopt;
    const uint64_t base = std::stoull(i["base"].get<std::string>(), nullptr, 16);
    return std::pair{base, base + (i["class"] == "ps2" ? 1 : 8)};
  };
  for (size_t a = 0; a < interfaces.size(); ++a)
    for (size_t b = a + 1; b < interfaces.size(); ++b) {
      const auto ra = range(interfaces[a]);
      const auto rb = range(interfaces[b]);
      if (ra && rb && ra->first < rb->second && rb->first < ra->second)
        list.push_back({{"handles", {interfaces[a]["handle"], interfaces[b]["handle"]}},
                        {"classes", {interfaces[a]["class"], interfaces[b]["class"]}},
                        {"bases", {interfaces[a]["base"], interfaces[b]["base"]}}});
    }
  return list;
}

// The fields of a decoded configuration record, flattened: "slot 1 uart 0 base" -> "0x3f8".
std::vector<std::pair<std::string, std::string>> recordFields(const json &decoded) {
  std::vector<std::pair<std::string, std::string>> fields;
  const auto text = [](const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  for (const auto &slot : decoded["slots"]) {
    const std::string prefix = fmt::format("slot {} ", slot["slot"].get<int>());
    for (auto it = slot.begin(); it != slot.end(); ++it) {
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
json variableChanges(const sim::StoredVariable &old, const json &now) {
  json changes = json::array();
  const auto change = [&](std::string field, std::string before, std::string after) {
    changes.push_back({{"field", std::move(field)}, {"old", before}, {"new", after}});
  };
  if (old.attributes != now["attributes"].get<uint32_t>())
    change("attributes", hex(old.attributes), hex(now["attributes"].get<uint32_t>()));
  const std::string data = now["data"].get<std::string>();
  if (old.data.size() != data.size() / 2)
    change("size", std::to_string(old.data.size()), std::to_string(data.size() / 2));
  const json before = decodeSioConfig(old.data);
  const json &after = now.contains("decoded") ? now["decoded"] : json(nullptr);
  if (!before.is_null() && !after.is_null()) {
    const auto a = recordFields(before);
    const auto b = recordFields(after);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i].second != b[i].second)
        change(a[i].first, a[i].second, b[i].second);
  } else if (old.data.size() == data.size() / 2) {
    size_t differ = 0;
    for (size_t i = 0; i < old.data.size(); ++i)
      differ += fmt::format("{:02x}", old.data[i]) != data.substr(2 * i, 2);
    if (differ)
      change("data", fmt::format("{} bytes differ", differ), "");
  }
  return changes;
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

} // namespace

void markVariableChanges(json &boot, const sim::VariableStore &before) {
  // Matched by the names as the account shows them, so the same conversion stands on both sides.
  std::map<std::pair<std::string, std::string>, const sim::StoredVariable *> earlier;
  for (const auto &[key, v] : before.all())
    earlier.emplace(std::pair{sim::toUtf8(key.first), key.second.str()}, &v);
  for (auto &v : boot["variables"]) {
    const auto it = earlier.find({v["name"].get<std::string>(), v["guid"].get<std::string>()});
    const sim::StoredVariable *old = it == earlier.end() ? nullptr : it->second;
    if (old)
      it->second = nullptr; // still there: not removed
    if (!old) {
      v["since_previous_boot"] = "created";
    } else if (sim::toHex(old->data) != v["data"].get<std::string>() ||
               old->attributes != v["attributes"].get<uint32_t>()) {
      v["since_previous_boot"] = "changed";
      v["changes"] = variableChanges(*old, v);
    } else
      v["since_previous_boot"] = "kept";
  }
  json removed = json::array();
  for (const auto &[key, v] : before.all()) {
    const std::pair<std::string, std::string> shown{sim::toUtf8(key.first), key.second.str()};
    if (earlier.at(shown))
      removed.push_back({{"name", shown.first}, {"guid", shown.second}});
  }
  boot["variables_removed"] = removed;
}

json variablesAccount(const sim::VariableStore &store) {
  json list = json::array();
  const sim::Guid sioGuid = sim::Guid::fromBytes(&SIO_CONFIG_VARIABLE_GUID);
  // The default copy of the record usually holds the working record's bytes: decoded once.
  const std::vector<uint8_t> *decodedBytes = nullptr;
  json decoded;
  for (const auto &[key, v] : store.all()) {
    const sim::Utf8Name name = sim::utf16ToUtf8(key.first);
    json j = {{"name", name.text},
              {"guid", key.second.str()},
              {"attributes", v.attributes},
              {"data", sim::toHex(v.data)}};
    if (!name.loneSurrogates.empty())
      j["name_note"] = loneSurrogateNote(name);
    if (key.second == sioGuid) {
      if (!decodedBytes || *decodedBytes != v.data) {
        decoded = decodeSioConfig(v.data);
        decodedBytes = &v.data;
      }
      j["decoded"] = decoded;
    }
    list.push_back(std::move(j));
  }
  return list;
}

namespace {
json dxeAccount(const sim::BootReport &report) {
  if (!report.dxe)
    return nullptr;
  json events = json::array();
  const sim::Guid readyToBoot = sim::Guid::fromBytes(&gEfiEventReadyToBootGuid);
  for (const auto &e : report.dxe->events())
    events.push_back({{"event", e->number},
                      {"tpl", e->tpl},
                      {"group", e->group ? json(e->group->str()) : json(nullptr)},
                      {"ready_to_boot", e->group == readyToBoot},
                      {"notify_runs", e->notifyRuns},
                      {"closed", e->closed}});
  return {{"probes", probeOutcomes(report.machine->trace().section("# module SioConfigDxe"))},
          {"ready_to_boot_armed", report.readyToBootArmed},
          {"events", events},
          {"bad_frees", report.dxe->memory().badFrees()},
          {"pool_blocks_left", report.dxe->memory().livePoolBlocks()}};
}

} // namespace

json bootAccount(const sim::BootReport &report) {
  const sim::Machine &m = *report.machine;
  json modules = json::array();
  for (const auto &mod : report.modules)
    modules.push_back({{"name", mod.name},
                       {"status", hex(mod.status)},
                       {"status_name", sim::statusName(mod.status)},
                       {"returned", mod.returned},
                       {"smm", mod.smm},
                       {"unloaded", mod.unloaded}});

  json pads = json::array();
  for (const auto &[offset, value] : m.padWindow().registers())
    pads.push_back({{"address", hex(sim::kPadWindowBase + offset)}, {"value", hex(value)}});
  json post = json::array();
  for (uint32_t code : m.postCodes().codes())
    post.push_back(hex(code));
  json ppis = json::array();
  for (const auto &p : report.ppis)
    ppis.push_back(p.guid.str());
  const auto *lpc = m.pci().find({0, 31, 0});

  json boot = {{"boot", report.bootNumber},
               {"modules", modules},
               {"pei",
                {{"pad_registers", pads},
                 {"post_codes", post},
                 {"lpc_reg_80", lpc ? json(hex(lpc->dword(0x80))) : json(nullptr)},
                 {"probes", probeOutcomes(m.trace().section("# module SioEarlyInitPei"))},
                 {"ppis", ppis}}},
               {"superio", chipsJson(report.endOfBoot.chips)},
               {"dxe", dxeAccount(report)},
               {"variables", variablesAccount(report.variables)},
               {"interfaces", report.dxe ? interfaces(*report.dxe) : json::array()},
               {"acpi_tables", acpiTables(report)},
               {"faults_fired", report.faultsFired},
               {"faults_not_fired", faultsNotFired(report)},
               {"acpi_tables_note", acpiTablesNote(report)},
               {"reset", report.reset ? json({{"type", report.reset->type == EfiResetCold
                                                           ? std::string("cold")
                                                           : std::to_string(report.reset->type)},
                                              {"status", hex(report.reset->status)}})
                                      : json(nullptr)},
               {"ended_by", report.endedBy}};
  boot["interface_clashes"] = interfaceClashes(boot["interfaces"]);
  addPolicyAccount(boot, report);
  return boot;
}

namespace {

// Whether two accounts are the same in everything but their boot numbers; compared in place, as
// a copy of each account would cost more than the comparison.
bool sameButNumber(const json &a, const json &b) {
  if (!a.is_object() || !b.is_object())
    return a == b;
  size_t compared = 0;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (it.key() == "boot")
      continue;
    const auto other = b.find(it.key());
    if (other == b.end() || *other != *it)
      return false;
    ++compared;
  }
  return compared == b.size() - (b.contains("boot") ? 1 : 0);
}

void printVariables(const json &variables, std::ostream &out) {
  out << "Variables at the end of the boot\n";
  if (variables.empty())
    out << "  none\n";
  for (size_t i = 0; i < variables.size(); ++i) {
    const json &v = variables[i];
    const std::string since = v.value("since_previous_boot", std::string());
    out << fmt::format("  \"{}\" {} attributes {:#x}, {} bytes{}", v["name"].get<std::string>(),
                       v["guid"].get<std::string>(), v["attributes"].get<unsigned>(),
                       v["data"].get<std::string>().size() / 2,
                       since.empty() ? std::string() : " (" + since + " this boot)");
    if (v.contains("name_note"))
      out << " [" << v["name_note"].get<std::string>() << "]";
    const bool record = v.contains("decoded") && !v["decoded"].is_null();
    // A record equal to one shown above it (the default copy of the working record) is named,
    // not shown again.
    const auto first = variables.begin();
    const auto twin =
        std::find_if(first, first + static_cast<std::ptrdiff_t>(i), [&](const json &o) {
          return o["guid"] == v["guid"] && o["data"] == v["data"];
        });
    if (record && twin != first + static_cast<std::ptrdiff_t>(i)) {
      out << fmt::format(": same as {}\n", (*twin)["name"].get<std::string>());
      continue;
    }
    out << '\n';
    if (since == "kept")
      continue;
    if (since == "changed" && v.contains("changes")) {
      for (const auto &c : v["changes"])
        out << fmt::format(
            "    {}: {}{}\n", c["field"].get<std::string>(), c["old"].get<std::string>(),
            c["new"].get<std::string>().empty() ? std::string()
                                                : " -> " + c["new"].get<std::string>());
      continue;
    }
    if (record)
      printSioConfig(v["decoded"], out, "    ");
  }
}

} // namespace

void printBootText(const json &boot, const json *previous, std::ostream &out) {
  if (previous && sameButNumber(boot, *previous)) {
    out << fmt::format("== Boot {} == the same as boot {}\n", boot["boot"].get<unsigned>(),
                       (*previous)["boot"].get<unsigned>());
    return;
  }
  out << fmt::format("== Boot {} ==\n", boot["boot"].get<unsigned>());
  const json &pei = boot["pei"];
  out << "SioEarlyInitPei\n";
  out << fmt::format("  pad registers set: {}\n", pei["pad_registers"].size());
  std::string codes;
  for (const auto &c : pei["post_codes"])
    codes += (codes.empty() ? "" : " ") + c.get<std::string>();
  out << fmt::format("  progress codes: {}\n", codes.empty() ? "none" : codes);
  if (!pei["lpc_reg_80"].is_null())
    out << fmt::format("  PCI 00:1f.0 register 0x80: {}\n", pei["lpc_reg_80"].get<std::string>());
  for (const auto &p : pei["probes"])
    out << fmt::format("  row {} port {:>6} key {:>4}: read {:>4} {}\n", p["row"].get<int>(),
                       p["port"].get<std::string>(), p["key"].get<std::string>(),
                       p["read"].get<std::string>(),
                       p["answered"].get<bool>() ? "-> programmed" : "(no chip)");
  for (const auto &p : pei["ppis"])
    out << fmt::format("  PPI installed: {}\n", p.get<std::string>());
  for (const auto &m : boot["modules"])
    if (m["name"] == "SioEarlyInitPei")
      out << fmt::format("  {} returned {}\n", m["name"].get<std::string>(),
                         m["status_name"].get<std::string>());
  out << "Super I/O chips at the end of the boot\n";
  if (boot["superio"].empty())
    out << "  none fitted\n";
  for (const auto &c : boot["superio"]) {
    out << fmt::format("  chip at {} (key {}, id {}): {} register writes{}\n",
                       c["port"].get<std::string>(), c["key"].get<std::string>(),
                       c["id"].get<std::string>(), c["register_writes"].get<unsigned>(),
                       c["in_config_mode"].get<bool>() ? ", left in configuration mode" : "");
    for (const auto &l : c["ldns"])
      out << fmt::format("    LDN {:>4}: {:<8} base {:>6} irq {}\n", l["ldn"].get<std::string>(),
                         l["active"].get<bool>() ? "active" : "inactive",
                         l["base"].get<std::string>(), l["irq"].get<int>());
  }
  if (!boot["dxe"].is_null()) {
    const json &dxe = boot["dxe"];
    out << "SioConfigDxe\n";
    for (const auto &m : boot["modules"])
      if (m["name"] == "SioConfigDxe")
        out << fmt::format("  returned {}{}\n", m["status_name"].get<std::string>(),
                           m["unloaded"].get<bool>() ? " (image unloaded)" : "");
    std::string answered;
    for (const auto &p : dxe["probes"])
      if (p["answered"].get<bool>())
        answered +=
            fmt::format("{}row {} ({} key {})", answered.empty() ? "" : ", ", p["row"].get<int>(),
                        p["port"].get<std::string>(), p["key"].get<std::string>());
    out << fmt::format("  placements that answered: {}\n", answered.empty() ? "none" : answered);
    for (const auto &i : boot["interfaces"])
      out << fmt::format("  interface {:<8} handle {:>2}: uid {} base {} irq {} dma {}\n",
                         i["class"].get<std::string>(), i["handle"].get<int>(), i.value("uid", 0),
                         i.value("base", std::string("?")), i.value("irq", 0), i.value("dma", 0));
    for (const auto &e : dxe["events"])
      if (e["ready_to_boot"].get<bool>())
        out << fmt::format(
            "  ready-to-boot event {}: {} at signal, notification ran {} time(s), {}\n",
            e["event"].get<int>(), dxe["ready_to_boot_armed"].get<size_t>() ? "armed" : "not armed",
            e["notify_runs"].get<int>(), e["closed"].get<bool>() ? "closed" : "open");
    for (const auto &c : boot["interface_clashes"])
      out << fmt::format("  note: interfaces on handles {} and {} ({} at {}, {} at {}) decode "
                         "overlapping I/O ports\n",
                         c["handles"][0].dump(), c["handles"][1].dump(),
                         c["classes"][0].get<std::string>(), c["bases"][0].get<std::string>(),
                         c["classes"][1].get<std::string>(), c["bases"][1].get<std::string>());
    for (const auto &b : dxe["bad_frees"])
      out << "  caught: " << b.get<std::string>() << '\n';
  }
  printPolicyText(boot, out);
  if (!boot["dxe"].is_null()) {
    out << "ACPI tables installed\n";
    if (boot["acpi_tables"].empty())
      out << "  none"
          << (boot["acpi_tables_note"].is_string()
                  ? ": " + boot["acpi_tables_note"].get<std::string>()
                  : std::string())
          << '\n';
    for (const auto &t : boot["acpi_tables"]) {
      std::string published;
      for (const auto &v : t["published_versions"])
        published += " " + v.get<std::string>();
      out << fmt::format("  {} \"{}\" \"{}\" handle {}: {} bytes, checksum {}, published for{}\n",
                         t["signature"].get<std::string>(), t["oem_id"].get<std::string>(),
                         t["oem_table_id"].get<std::string>(), t["handle"].get<size_t>(),
                         t["length"].get<size_t>(),
                         t["checksum_valid"].get<bool>() ? "valid" : "INVALID",
                         published.empty() ? " no version (not published)" : published);
    }
  }
  printVariables(boot["variables"], out);
  out << fmt::format("Boot ended: {}\n", boot["ended_by"].get<std::string>());
  if (!boot["faults_fired"].empty()) {
    std::string f;
    for (const auto &x : boot["faults_fired"])
      f += (f.empty() ? "" : ", ") + x.get<std::string>();
    out << fmt::format("Injected faults that fired: {}\n", f);
  }
  for (const auto &r : boot["faults_not_fired"])
    out << fmt::format("Fault rule that never fired: {} call {} ({} calls made this boot)\n",
                       r["service"].get<std::string>(),
                       r["call"].get<uint32_t>() == 0 ? std::string("every")
                                                      : std::to_string(r["call"].get<uint32_t>()),
                       r["calls_made"].get<uint32_t>());
}

void printSummary(const json &account, std::ostream &out) {
  out << "== Summary ==\n";
  for (const auto &b : account["boots"])
    out << summaryLine(b);
}

std::string summaryLine(const json &b) {
  {
    size_t answered = 0;
    for (const auto &p : b["pei"]["probes"])
      answered += p["answered"].get<bool>();
    std::string mods;
    for (const auto &m : b["modules"])
      mods += fmt::format("{}{}{} {}", mods.empty() ? "" : ", ", m["name"].get<std::string>(),
                          m["smm"].get<bool>() ? " (SMM)" : "",
                          m["returned"].get<bool>() ? m["status_name"].get<std::string>()
                                                    : std::string("did not return"));
    // Programmed is what the walk did, not whether a value changed: a register that already
    // held the policy's bits is programmed all the same.
    size_t programmed = 0;
    for (const auto &n : b["nics"])
      programmed += n["walk_outcome"]["code"].get<std::string>().starts_with("programmed");
    return fmt::format("boot {}: {}; {} of 9 placements answered; {} device interfaces; {} ACPI "
                       "tables; {} NICs programmed; {} boot-script entries; {} lockboxes; {}\n",
                       b["boot"].get<unsigned>(), mods, answered, b["interfaces"].size(),
                       b["acpi_tables"].size(), programmed, b["boot_script"]["entries"].size(),
                       b["lockboxes"].size(), b["ended_by"].get<std::string>());
  }
}

} // namespace boardsim

namespace boardsim {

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
    for (size_t lead = 0;; lead = indent) {
      if (lead + line.size() <= width) {
        out.append(lead, ' ').append(line).append("\n");
        break;
      }
      // Break at the last space that keeps the line within the width, or hard at the width
      // when one word alone is longer.
      const size_t room = width - lead;
      size_t cut = line.rfind(' ', room);
      if (cut == std::string_view::npos || cut == 0 || cut < line.find_first_not_of(' '))
        cut = room;
      out.append(lead, ' ').append(line.substr(0, cut)).append("\n");
      line.remove_prefix(cut);
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      if (line.empty())
        break;
    }
  }
  return out;
}

} // namespace boardsim
