#include "tools/boardsim/sio_fits.h"

#include "sim/common/status.h"
#include "sim/platform.h"
#include "sio/sio_catalogue.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/shared_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <optional>
#include <string>

namespace boardsim {
namespace {

using nlohmann::json;

// The key a catalogue row probes with; nullopt for the keyless row.
std::optional<uint8_t> rowKey(size_t row) {
  const uint8_t key = gSioChipCatalogue[row].EnterKey;
  return key == 0xFF ? std::nullopt : std::optional<uint8_t>(key);
}

// A kind is told by its key and, for the 0x87 kind at 0x3F0, by its port too.
std::string kindName(std::optional<uint8_t> key, uint16_t port) {
  if (!key)
    return "keyless";
  if (*key == 0x87 && port == 0x3F0)
    return "0x87 at 0x3f0";
  return fmt::format("{:#x}", *key);
}

std::string rowKind(size_t row) {
  return kindName(rowKey(row), gSioChipCatalogue[row].KeyPort);
}

// What register 0x20 reads on a chip of each kind: the keyless kind's is the ID SioConfigDxe
// expects of it; any other ID but 0xFF makes a keyed chip answer.
uint8_t chipIdOf(std::optional<uint8_t> key) {
  if (!key)
    return 0xF4;
  switch (*key) {
  case 0x55:
    return 0x10;
  case 0x67:
    return 0x30;
  default:
    return 0x52;
  }
}

// The placement ports in the order the catalogue first names them, and the keys probed on each.
std::vector<std::pair<uint16_t, std::vector<std::optional<uint8_t>>>> placements() {
  std::vector<std::pair<uint16_t, std::vector<std::optional<uint8_t>>>> out;
  for (size_t row = 0; row < SIO_CATALOGUE_ROWS; ++row) {
    const uint16_t port = gSioChipCatalogue[row].KeyPort;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto &p) { return p.first == port; });
    if (it == out.end())
      it = out.insert(out.end(), {port, {}});
    if (std::find(it->second.begin(), it->second.end(), rowKey(row)) == it->second.end())
      it->second.push_back(rowKey(row));
  }
  return out;
}

const sim::SuperIoChipConfig *chipAt(const std::vector<sim::SuperIoChipConfig> &fit,
                                     uint16_t port) {
  for (const auto &c : fit)
    if (c.port == port)
      return &c;
  return nullptr;
}

json hazard(const char *type, const std::string &what) {
  return {{"type", type}, {"what", what}};
}

// The hazards a module's probes show: a row that a chip of another kind answered.
void probeHazards(const std::vector<ProbeOutcome> &probes, const char *module, bool programs,
                  const std::vector<sim::SuperIoChipConfig> &fit, json &hazards) {
  for (const auto &p : probes) {
    if (!p.answered)
      continue;
    const size_t row = p.row;
    const uint16_t port = gSioChipCatalogue[row].KeyPort;
    const sim::SuperIoChipConfig *chip = chipAt(fit, port);
    if (!chip) {
      hazards.push_back(hazard(
          "answered-without-chip",
          fmt::format("{}: row {} at {:#x} answered with no chip there", module, row, port)));
      continue;
    }
    if (chip->key == rowKey(row))
      continue;
    const std::string chipKind = kindName(chip->key, chip->port);
    if (!chip->key)
      hazards.push_back(
          hazard("keyless-answers-keyed-probe",
                 fmt::format("{}: the keyless chip at {:#x} answered row {}'s probe with key {:#x}",
                             module, port, row, gSioChipCatalogue[row].EnterKey)));
    // Counts copied out of the packed row: the formatter takes its arguments by reference, and
    // a reference to a misaligned field is not allowed.
    const unsigned pairs = gSioChipCatalogue[row].ScriptCount;
    const unsigned patches = gSioChipCatalogue[row].IoPatchCount;
    if (programs)
      hazards.push_back(hazard(
          "programmed-as-another-kind",
          fmt::format("{}: the {} chip at {:#x} was programmed with the {} kind's script ({} "
                      "pairs, {} I/O patches) of row {}",
                      module, chipKind, port, rowKind(row), pairs, patches, row)));
    else
      hazards.push_back(hazard("detected-as-another-kind",
                               fmt::format("{}: the {} chip at {:#x} was taken for the {} kind "
                                           "(row {}, slot {})",
                                           module, chipKind, port, rowKind(row), row,
                                           gSioChipCatalogue[row].Slot)));
  }
}

std::vector<size_t> answeredRows(const std::vector<ProbeOutcome> &probes) {
  std::vector<size_t> rows;
  for (const auto &p : probes)
    if (p.answered)
      rows.push_back(p.row);
  return rows;
}

// Keyed chips in configuration mode in a machine.
void configModeHazards(const sim::Machine &machine, const char *when, json &hazards) {
  for (const auto &chip : machine.chips())
    if (chip->inConfigMode() && chip->config().key)
      hazards.push_back(hazard("left-in-configuration-mode",
                               fmt::format("the {} chip at {:#x} is in configuration mode {}",
                                           kindName(chip->config().key, chip->config().port),
                                           chip->config().port, when)));
}

// What the fits of one board share. A fit's PEI-only boot keeps its report while the whole boot
// runs, so each of the two has a memory of its own (the module images lend each platform a copy).
struct FitKeep {
  explicit FitKeep(const sim::Board &board) : peiOnly(board), whole(peiOnly.withOwnMemory()) {}
  SharedPlatformParts peiOnly;
  SharedPlatformParts whole;
};

json runFit(const sim::Board &board, const std::vector<sim::SuperIoChipConfig> &fit, size_t number,
            const FitKeep &keep, const sim::PlatformOptions &engine) {
  sim::PlatformOptions peiOptions = engine;
  peiOptions.stopAfter = sim::BootPhase::Pei;
  sim::Board b = board;
  b.machine.superio = fit;
  b.boots.clear();
  // The chips as SioEarlyInitPei leaves them for the rest of PEI, then the whole boot.
  sim::Platform peiOnly(b, keep.peiOnly.apply(peiOptions));
  const sim::BootReport afterPei = peiOnly.boot();
  sim::Platform platform(b, keep.whole.apply(engine));
  const sim::BootReport report = platform.boot();
  const BootAccount boot = makeBootAccount(report);
  json chips = json::array();
  for (const auto &c : fit)
    chips.push_back({{"port", fmt::format("{:#x}", c.port)},
                     {"key", c.key ? fmt::format("{:#x}", *c.key) : std::string("none")},
                     {"kind", kindName(c.key, c.port)},
                     {"id", fmt::format("{:#x}", c.chipId)}});
  json hazards = json::array();
  probeHazards(boot.pei.probes, "SioEarlyInitPei", true, fit, hazards);
  const std::vector<ProbeOutcome> dxeProbes =
      boot.dxe ? boot.dxe->probes : std::vector<ProbeOutcome>{};
  probeHazards(dxeProbes, "SioConfigDxe", false, fit, hazards);
  configModeHazards(*afterPei.machine, "after SioEarlyInitPei, for the rest of PEI", hazards);
  configModeHazards(*report.machine, "after the boot", hazards);
  json modules = json::object();
  for (const auto &m : boot.modules)
    if (!m.smm)
      modules[m.name] = sim::statusName(m.status);
  return {{"fit", number},
          {"chips", chips},
          {"modules", modules},
          {"pei_rows_programmed", answeredRows(boot.pei.probes)},
          {"dxe_rows_detected", answeredRows(dxeProbes)},
          {"interfaces", boot.interfaces.size()},
          {"superio", chipsJson(boot.superio)},
          {"hazards", hazards}};
}

} // namespace

json runSioFit(const sim::Board &board, const std::vector<sim::SuperIoChipConfig> &fit,
               size_t number) {
  return runFit(board, fit, number, FitKeep(board), {});
}

std::vector<std::vector<sim::SuperIoChipConfig>> sioFits() {
  const auto places = placements();
  size_t total = 1;
  for (const auto &[port, keys] : places)
    total *= keys.size() + 1;
  std::vector<std::vector<sim::SuperIoChipConfig>> fits;
  fits.reserve(total);
  for (size_t n = 0; n < total; ++n) {
    // Mixed radix, the last placement varying fastest: option 0 is no chip, k a chip answering
    // the k-th key probed there.
    std::vector<sim::SuperIoChipConfig> fit;
    size_t rest = n;
    std::vector<size_t> option(places.size());
    for (size_t i = places.size(); i-- > 0;) {
      option[i] = rest % (places[i].second.size() + 1);
      rest /= places[i].second.size() + 1;
    }
    for (size_t i = 0; i < places.size(); ++i)
      if (option[i] != 0) {
        const std::optional<uint8_t> key = places[i].second[option[i] - 1];
        fit.push_back(sim::SuperIoChipConfig{
            .port = places[i].first, .key = key, .chipId = chipIdOf(key), .initialRegisters = {}});
      }
    fits.push_back(std::move(fit));
  }
  return fits;
}

json runSioFits(const sim::Board &board, size_t limit, const sim::PlatformOptions &engine) {
  const auto fits = sioFits();
  const size_t count = limit == 0 ? fits.size() : std::min(limit, fits.size());
  json results = json::array();
  std::map<std::string, std::pair<size_t, size_t>> byType; // fits showing it, first fit
  const FitKeep keep(board);
  for (size_t i = 0; i < count; ++i) {
    json fit = runFit(board, fits[i], i, keep, engine);
    std::set<std::string> types;
    for (const auto &h : fit["hazards"])
      types.insert(h["type"].get<std::string>());
    for (const auto &t : types) {
      auto [it, fresh] = byType.try_emplace(t, 0, i);
      ++it->second.first;
    }
    results.push_back(std::move(fit));
  }
  json hazards = json::object();
  for (const auto &[type, seen] : byType)
    hazards[type] = {{"fits", seen.first}, {"first_fit", seen.second}};
  return {{"board", board.label()},
          {"fits_total", fits.size()},
          {"fits", results},
          {"hazards", hazards}};
}

void printSioFits(const json &result, std::ostream &out) {
  out << fmt::format("Super I/O fits on {}: {} of {} booted\n", result["board"].get<std::string>(),
                     result["fits"].size(), result["fits_total"].get<size_t>());
  const auto rows = [](const json &list) {
    std::string s;
    for (const auto &r : list)
      s += (s.empty() ? "" : " ") + std::to_string(r.get<size_t>());
    return s.empty() ? std::string("-") : s;
  };
  // One format for the header and the rows, so that each heading stands over its column.
  const auto row = [&](auto fit, const std::string &chips, const std::string &pei,
                       const std::string &dxe, auto interfaces) {
    out << fmt::format("{:>3}  {:<46}  {:<14}  {:<14}  {:>10}\n", fit, chips, pei, dxe, interfaces);
  };
  if (!result["fits"].empty())
    row("fit", "chips (port key)", "PEI programmed", "DXE detected", "interfaces");
  for (const auto &f : result["fits"]) {
    std::string chips;
    for (const auto &c : f["chips"])
      chips += fmt::format("{}{} {}", chips.empty() ? "" : ", ", c["port"].get<std::string>(),
                           c["key"].get<std::string>());
    row(f["fit"].get<size_t>(), chips.empty() ? "no chip" : chips, rows(f["pei_rows_programmed"]),
        rows(f["dxe_rows_detected"]), f["interfaces"].get<size_t>());
    for (const auto &h : f["hazards"])
      out << "    hazard " << h["type"].get<std::string>() << ": " << h["what"].get<std::string>()
          << '\n';
  }
  if (result["hazards"].empty())
    out << "no hazard in these fits\n";
  for (const auto &[type, seen] : result["hazards"].items())
    out << fmt::format("{}: {} fit{} (first: fit {})\n", type, seen["fits"].get<size_t>(),
                       seen["fits"].get<size_t>() == 1 ? "" : "s", seen["first_fit"].get<size_t>());
}

} // namespace boardsim
