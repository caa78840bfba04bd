#include "tools/boardsim/account.h"

#include "sim/common/status.h"
#include "sio/sio_catalogue.h"

#include <fmt/format.h>

namespace boardsim {
namespace {

using nlohmann::json;

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

// The catalogue walk probes rows in order; each probe is "0x20 to the index port, read the data
// port". Reading those pairs out of the module's trace section gives each row's outcome.
json probeOutcomes(const std::vector<sim::Access> &pei) {
  json probes = json::array();
  size_t row = 0;
  for (size_t i = 0; i + 1 < pei.size() && row < SIO_CATALOGUE_ROWS; ++i) {
    const SIO_CHIP_DESCRIPTOR &d = gSioChipCatalogue[row];
    const sim::Access &w = pei[i];
    const sim::Access &r = pei[i + 1];
    if (w == sim::ioW8(d.IndexPort, 0x20) && r.kind == sim::AccessKind::IoRead &&
        r.address == d.DataPort) {
      probes.push_back({{"row", row},
                        {"port", hex(d.KeyPort)},
                        {"key", d.EnterKey == 0xFF ? std::string("none") : hex(d.EnterKey)},
                        {"read", hex(r.value)},
                        {"answered", r.value != 0xFF}});
      ++row;
    }
  }
  return probes;
}

json chipState(const sim::SuperIoChip &chip) {
  const auto &c = chip.config();
  json ldns = json::array();
  for (unsigned ldn = 0; ldn < 0x10; ++ldn) {
    const uint8_t act = chip.ldnReg(ldn, 0x30);
    const uint16_t base = static_cast<uint16_t>(chip.ldnReg(ldn, 0x60) << 8 | chip.ldnReg(ldn, 0x61));
    if (act == 0 && base == 0)
      continue;
    ldns.push_back({{"ldn", hex(ldn)},
                    {"active", act != 0},
                    {"base", hex(base)},
                    {"irq", chip.ldnReg(ldn, 0x70) & 0x0F}});
  }
  return {{"port", hex(c.port)},
          {"key", c.key ? hex(*c.key) : std::string("none")},
          {"id", hex(c.chipId)},
          {"register_writes", chip.registerWrites()},
          {"in_config_mode", chip.inConfigMode() && c.key.has_value()},
          {"ldns", ldns}};
}

} // namespace

json bootAccount(const sim::BootReport &report) {
  const sim::Machine &m = *report.machine;
  json modules = json::array();
  for (const auto &mod : report.modules)
    modules.push_back({{"name", mod.name}, {"status", hex(mod.status)}, {"status_name", sim::statusName(mod.status)}});

  json pads = json::array();
  for (const auto &[offset, value] : m.padWindow().registers())
    pads.push_back({{"address", hex(sim::kPadWindowBase + offset)}, {"value", hex(value)}});
  json post = json::array();
  for (uint32_t code : m.postCodes().codes())
    post.push_back(hex(code));
  json ppis = json::array();
  for (const auto &p : report.ppis)
    ppis.push_back(p.guid.str());
  json chips = json::array();
  for (const auto &chip : m.chips())
    chips.push_back(chipState(*chip));
  const auto *lpc = m.pci().find({0, 31, 0});

  return {{"boot", report.bootNumber},
          {"modules", modules},
          {"pei",
           {{"pad_registers", pads},
            {"post_codes", post},
            {"lpc_reg_80", lpc ? json(hex(lpc->dword(0x80))) : json(nullptr)},
            {"probes", probeOutcomes(m.trace().section("# module SioEarlyInitPei"))},
            {"ppis", ppis}}},
          {"superio", chips},
          {"variables", json::array()},
          {"interfaces", json::array()},
          {"acpi_tables", json::array()},
          {"faults_fired", report.faultsFired},
          {"reset", nullptr}};
}

void printBootText(const json &boot, std::ostream &out) {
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
    out << fmt::format("  {} returned {}\n", m["name"].get<std::string>(),
                       m["status_name"].get<std::string>());
  out << "Super I/O chips after the boot\n";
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
  if (!boot["faults_fired"].empty()) {
    std::string f;
    for (const auto &x : boot["faults_fired"])
      f += (f.empty() ? "" : ", ") + x.get<std::string>();
    out << fmt::format("Injected faults that fired: {}\n", f);
  }
}

void printSummary(const json &account, std::ostream &out) {
  out << "== Summary ==\n";
  for (const auto &b : account["boots"]) {
    size_t answered = 0;
    for (const auto &p : b["pei"]["probes"])
      answered += p["answered"].get<bool>();
    std::string mods;
    for (const auto &m : b["modules"])
      mods += fmt::format("{}{} {}", mods.empty() ? "" : ", ", m["name"].get<std::string>(),
                          m["status_name"].get<std::string>());
    out << fmt::format("boot {}: {}; {} of 9 placements answered; reset: {}\n",
                       b["boot"].get<unsigned>(), mods, answered,
                       b["reset"].is_null() ? "none" : b["reset"].dump());
  }
}

} // namespace boardsim
