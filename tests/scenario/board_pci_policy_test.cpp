// BoardPciPolicyDxe on simulated boards: the PCI walk and its bus bound, the Ethernet controller
// registers and their boot-script records, the presence retry over a series of boots, the TSC
// record, the recorder's close and lockboxes at ready-to-lock, and the driver's failure paths.
#include "sim/board/board_json.h"
#include "sim/common/sanitizers.h"
#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tests/support/board_builders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using sim::Access;
using sim::AccessKind;
using testsupport::bridge;
using testsupport::hex;
using testsupport::nic;
using testsupport::pciFunction;

constexpr uint64_t kEcam = 0xE0000000;
constexpr uint64_t kNotFound = 0x800000000000000Eull;
constexpr const char *kSetupGuid = "A04A27F4-DF00-4D42-B552-39511302113D";
constexpr const char *kTableLockbox = "AEA6B965-DCF5-4311-B4B8-0F12464494D2";
constexpr const char *kBootCopyLockbox = "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D";
constexpr const char *kAddressLockbox = "1810AB4A-2314-4DF6-81EB-67C6EC058591";

uint64_t cfg(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return kEcam + (uint64_t{bus} << 20 | dev << 15 | fn << 12 | reg);
}

// A PCI function in board-file form.
json setupVariable(uint8_t e30Set, size_t size = 900) {
  std::string data(size * 2, '0');
  if (size > 883) {
    const std::string b = fmt::format("{:02x}", e30Set);
    data[883 * 2] = b[0];
    data[883 * 2 + 1] = b[1];
  }
  return {{"name", "Setup"}, {"guid", kSetupGuid}, {"attributes", 7}, {"data", data}};
}

// A board with the LPC bridge, the given functions, setup data asking for both registers and no
// presence check, and the "Setup" variable asking for bits 17 and 18.
json baseBoard(json functions = json::array()) {
  json pci = json::array({pciFunction("00:1f.0", 0x7F028086, 0x0601, 0)});
  for (auto &f : functions)
    pci.push_back(f);
  return {{"name", "policy-test"},
          {"pci", pci},
          {"setup_data", {{"EthernetRegE00Enable", 1}}},
          {"variables", json::array({setupVariable(1)})}};
}

sim::Board board(const json &doc) {
  return sim::parseBoard(doc, "policy-test.json", {});
}

sim::PlatformOptions traced() {
  sim::PlatformOptions o;
  o.trace = true;
  return o;
}

sim::BootReport bootOnce(const json &doc) {
  sim::Platform platform(board(doc), traced());
  return platform.boot();
}

std::vector<Access> driver(const sim::BootReport &r) {
  return r.machine->trace().section("# module BoardPciPolicyDxe");
}

const sim::ModuleRun *module(const sim::BootReport &r, const std::string &name, bool smm = false) {
  for (const auto &m : r.modules)
    if (m.name == name && m.smm == smm)
      return &m;
  return nullptr;
}

// Buses whose device 0 the walk examined (its class word read).
std::set<unsigned> busesVisited(const std::vector<Access> &a) {
  std::set<unsigned> buses;
  for (const auto &x : a)
    if (x.kind == AccessKind::MemRead && x.widthBits == 16 && x.address >= kEcam &&
        ((x.address - kEcam) & 0xFFFFF) == 0x0A)
      buses.insert(static_cast<unsigned>((x.address - kEcam) >> 20));
  return buses;
}

size_t count(const std::vector<Access> &a, AccessKind kind, uint64_t address) {
  return static_cast<size_t>(std::count_if(
      a.begin(), a.end(), [&](const Access &x) { return x.kind == kind && x.address == address; }));
}

std::set<unsigned> range(unsigned first, unsigned last) {
  std::set<unsigned> s;
  for (unsigned b = first; b <= last; ++b)
    s.insert(b);
  return s;
}

size_t svcLines(const sim::BootReport &r, const std::string &section, const std::string &prefix) {
  std::string text = r.machine->trace().text();
  size_t n = 0;
  bool in = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind("# module ", 0) == 0 || line.rfind("# event ", 0) == 0 ||
        line.rfind("# boot ", 0) == 0)
      in = line == section;
    else if (in && line.rfind("svc " + prefix, 0) == 0)
      ++n;
    pos = end + 1;
  }
  return n;
}

// ---- the walk -----------------------------------------------------------------------------------

struct Topology {
  const char *name;
  json functions;
  std::set<unsigned> buses;
};

TEST(PciWalk, BusBoundFollowsTheBridgesMet) {
  const Topology cases[] = {
      {"no bridge", json::array(), range(0, 1)},
      {"bridge on bus 0 to bus 3", json::array({bridge("00:1c.0", 1, 3)}), range(0, 3)},
      {"nested bridge on bus 3 to bus 5",
       json::array({bridge("00:1c.0", 1, 3), bridge("03:00.0", 4, 5)}), range(0, 5)},
      {"a lower subordinate changes nothing",
       json::array({bridge("00:1c.0", 1, 4), bridge("02:00.0", 3, 2)}), range(0, 4)},
      {"subordinate 255: every bus once", json::array({bridge("00:1c.0", 1, 255)}), range(0, 255)},
      {"a bridge on a bus beyond the bound is never met", json::array({bridge("05:00.0", 6, 9)}),
       range(0, 1)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bootOnce(baseBoard(c.functions));
    const auto a = driver(r);
    EXPECT_EQ(busesVisited(a), c.buses);
    // Each bus once: an absent device is looked at once per visit.
    for (unsigned b : c.buses)
      EXPECT_EQ(count(a, AccessKind::MemRead, cfg(b, 1, 0, 0x0A)), 1u) << "bus " << b;
  }
}

TEST(PciWalk, SkippedDevicesAndSingleFunctionDevices) {
  // 00:03: function 0 absent, function 1 present: never examined. 00:04: single-function
  // header, a function 2 that answers is not examined. 00:05: multi-function, all examined.
  auto r = bootOnce(baseBoard(json::array({pciFunction("00:03.1", 0x11118086, 0x0200),
                                           pciFunction("00:04.0", 0x22228086, 0x0780, 0x00),
                                           pciFunction("00:04.2", 0x7F108086, 0x0780, 0x00),
                                           pciFunction("00:05.0", 0x33338086, 0x0780, 0x80),
                                           pciFunction("00:05.6", 0x34348086, 0x0780, 0x00)})));
  const auto a = driver(r);
  EXPECT_EQ(count(a, AccessKind::MemRead, cfg(0, 3, 0, 0x0A)), 1u);
  for (unsigned f = 1; f < 8; ++f) {
    EXPECT_EQ(count(a, AccessKind::MemRead, cfg(0, 3, f, 0x0A)), 0u) << f;
    EXPECT_EQ(count(a, AccessKind::MemRead, cfg(0, 4, f, 0x0A)), 0u) << f;
    EXPECT_EQ(count(a, AccessKind::MemRead, cfg(0, 5, f, 0x0A)), 1u) << f;
  }
  // The header type of function 0 is read once per present device.
  EXPECT_EQ(count(a, AccessKind::MemRead, cfg(0, 3, 0, 0x0E)), 0u);
  EXPECT_EQ(count(a, AccessKind::MemRead, cfg(0, 4, 0, 0x0E)), 1u);
}

// ---- Ethernet controllers -----------------------------------------------------------------------

const uint32_t kListed[] = {0x15318086, 0x15338086, 0x15348086, 0x15368086, 0x15378086,
                            0x15388086, 0x15398086, 0x157B8086, 0x157C8086, 0x15F68086};

uint32_t reg(const sim::BootReport &r, sim::PciAddress a, uint32_t offset) {
  return r.machine->nic(a)->reg(offset);
}

TEST(NicPolicy, EveryListedControllerIsProgrammedAndNearMissesAreNot) {
  json functions = json::array();
  for (unsigned i = 0; i < 10; ++i)
    functions.push_back(nic(fmt::format("02:{:02x}.0", i), kListed[i], 0x20000000 + i * 0x100000));
  // Near misses: a listed device ID under another vendor, a listed ID with class 0x0280, an
  // unlisted Intel Ethernet controller.
  functions.push_back(nic("02:0a.0", 0x153310EC, 0x21000000));
  functions.push_back(nic("02:0b.0", 0x15338086, 0x21100000, 0x400, 0x10000, 0x0280));
  functions.push_back(nic("02:0c.0", 0x7F118086, 0x21200000));
  functions.push_back(bridge("00:1c.0", 2, 2));
  auto r = bootOnce(baseBoard(functions));
  for (unsigned i = 0; i < 10; ++i) {
    SCOPED_TRACE(hex(kListed[i]));
    EXPECT_EQ(reg(r, {2, uint8_t(i), 0}, 0xE00), 0xB00u);
    EXPECT_EQ(reg(r, {2, uint8_t(i), 0}, 0xE30), 0x70000u);
  }
  for (unsigned d : {0x0a, 0x0b, 0x0c}) {
    EXPECT_EQ(reg(r, {2, uint8_t(d), 0}, 0xE00), 0x400u) << d;
    EXPECT_EQ(reg(r, {2, uint8_t(d), 0}, 0xE30), 0x10000u) << d;
  }
  // No register access at all for the near misses.
  const auto a = driver(r);
  for (uint64_t base : {0x21000000u, 0x21100000u, 0x21200000u})
    for (const auto &x : a)
      EXPECT_FALSE(x.address >= base && x.address < base + 0x20000) << sim::formatAccess(x);
  // "Setup" is read once per Ethernet-class function (10 listed + 2 unlisted), never for 0x0280.
  EXPECT_EQ(svcLines(r, "# module BoardPciPolicyDxe", "GetVariable \"Setup\""), 12u);
  // Twenty records, in walk order, E00 before E30 for each controller.
  const json script = boardsim::bootAccount(r)["boot_script"];
  ASSERT_EQ(script["entries"].size(), 20u);
  for (unsigned i = 0; i < 10; ++i) {
    const uint64_t base = 0x20000000 + i * 0x100000;
    EXPECT_EQ(script["entries"][2 * i]["address"], hex(base + 0xE00));
    EXPECT_EQ(script["entries"][2 * i]["data"], "000b0000");
    EXPECT_EQ(script["entries"][2 * i + 1]["address"], hex(base + 0xE30));
    EXPECT_EQ(script["entries"][2 * i + 1]["data"], "00000700");
  }
}

struct RegisterCase {
  const char *name;
  uint8_t e00Enable;
  uint8_t e30Set;
  uint32_t e00Before, e30Before;
  uint32_t e00After, e30After;
  size_t records;
};

TEST(NicPolicy, RegisterValuesForBothOptions) {
  const RegisterCase cases[] = {
      {"both asked", 1, 1, 0x400, 0x10000, 0xB00, 0x70000, 2},
      {"all ones", 1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFBFF, 0xFFFFFFFF, 2},
      {"E30 cleared", 1, 0, 0x400, 0x10000, 0xB00, 0x0, 2},
      {"E30 clears bits 16-18 only", 1, 0, 0x0, 0xFFFFFFFF, 0xB00, 0xFFF8FFFF, 2},
      {"E00 not enabled", 0, 1, 0x400, 0x10000, 0x400, 0x70000, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json doc =
        baseBoard(json::array({bridge("00:1c.0", 1, 1),
                               nic("01:00.0", 0x15338086, 0x20000000, c.e00Before, c.e30Before)}));
    doc["setup_data"]["EthernetRegE00Enable"] = c.e00Enable;
    doc["variables"] = json::array({setupVariable(c.e30Set)});
    auto r = bootOnce(doc);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE00), c.e00After);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE30), c.e30After);
    EXPECT_EQ(boardsim::bootAccount(r)["boot_script"]["entries"].size(), c.records);
  }
}

// The byte a board file names "EthernetRegE30Set" is the one the driver decides register 0xE30 by.
TEST(NicPolicy, TheNamedSetupByteDecidesRegisterE30) {
  const std::pair<json, uint32_t> cases[] = {{0, 0x0}, {1, 0x70000}, {"0x80", 0x70000}};
  for (const auto &[value, e30After] : cases) {
    SCOPED_TRACE(value.dump());
    json doc = baseBoard(json::array({nic("01:00.0", 0x15338086, 0x20000000)}));
    doc["variables"] = json::array(
        {{{"name", "Setup"}, {"guid", kSetupGuid}, {"fields", {{"EthernetRegE30Set", value}}}}});
    auto r = bootOnce(doc);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE30), e30After);
  }
}

TEST(NicPolicy, AccessOrderForOneControllerIsE00ThenE30) {
  auto r = bootOnce(baseBoard(json::array({nic("01:00.0", 0x15338086, 0x20000000)})));
  std::vector<Access> regs;
  for (const auto &x : driver(r))
    if (x.address >= 0x20000000 && x.address < 0x20020000)
      regs.push_back(x);
  const std::vector<Access> want = {
      {AccessKind::MemRead, 32, 0x20000E00, 0x400},
      {AccessKind::MemWrite, 32, 0x20000E00, 0xB00},
      {AccessKind::MemRead, 32, 0x20000E30, 0x10000},
      {AccessKind::MemWrite, 32, 0x20000E30, 0x70000},
  };
  EXPECT_EQ(regs, want);
}

TEST(NicPolicy, UnreadableSetupVariableActsAsZero) {
  // Absent, and larger than the 900-byte buffer: bits 16-18 of 0xE30 are cleared.
  for (std::optional<size_t> size : {std::optional<size_t>{}, std::optional<size_t>{901}}) {
    json doc = baseBoard(json::array({nic("01:00.0", 0x15338086, 0x20000000)}));
    doc["variables"] = size ? json::array({setupVariable(1, *size)}) : json::array();
    auto r = bootOnce(doc);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE30), 0u) << (size ? "oversize" : "absent");
  }
}

struct BarCase {
  const char *name;
  json registers; // BAR0 and BAR1 dwords
  uint64_t window;
  bool programmed;
  uint64_t recordedE00;
};

TEST(NicPolicy, BarFlagBitsAreMaskedAndUnusableBarsLeftAlone) {
  const BarCase cases[] = {
      {"32-bit memory BAR", {{"0x10", "0x20000000"}}, 0x20000000, true, 0x20000E00},
      {"prefetchable 32-bit BAR", {{"0x10", "0x20000008"}}, 0x20000000, true, 0x20000E00},
      {"64-bit BAR below 4 GiB",
       {{"0x10", "0x20000004"}, {"0x14", "0x0"}},
       0x20000000,
       true,
       0x20000E00},
      {"64-bit BAR above 4 GiB",
       {{"0x10", "0x0000000c"}, {"0x14", "0x2000"}},
       0x200000000000,
       true,
       0x200000000E00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json n = nic("01:00.0", 0x15338086, 0);
    for (const auto &[k, v] : c.registers.items())
      n["registers"][k] = v;
    auto r = bootOnce(baseBoard(json::array({n})));
    ASSERT_EQ(r.machine->nic({1, 0, 0})->address(), c.window);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE00), 0xB00u);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE30), 0x70000u);
    const json script = boardsim::bootAccount(r)["boot_script"];
    ASSERT_EQ(script["entries"].size(), 2u);
    EXPECT_EQ(script["entries"][0]["address"], hex(c.recordedE00));
  }
  // An I/O BAR or a BAR that reads 0 on a listed controller: no register access, no record.
  for (uint32_t bar : {0x0000E001u, 0x0u}) {
    SCOPED_TRACE(hex(bar));
    auto r = bootOnce(baseBoard(json::array({pciFunction("01:00.0", 0x15338086, 0x0200, 0, bar)})));
    for (const auto &x : driver(r))
      EXPECT_TRUE(x.isIo() || (x.address >= kEcam && x.address < kEcam + 0x10000000))
          << sim::formatAccess(x);
    EXPECT_TRUE(boardsim::bootAccount(r)["boot_script"]["entries"].empty());
  }
}

// A listed controller without a register file, at BAR0 values that point where no window is: the
// controller is programmed through the bus where nothing (or the configuration window) answers,
// the recorder copies what a bus read returns, and the account lists the unanswered accesses.
TEST(NicPolicy, AListedControllerWithoutRegistersIsProgrammedWhereNothingAnswers) {
  struct Case {
    const char *name;
    uint32_t bar0, bar1;
    uint64_t e00;            // where firmware finds register 0xE00
    std::string recordedE00; // the data of its boot-script entry, as the bus answered
    bool unclaimed;          // nothing decodes there (else the configuration window does)
    bool lowWindowHost;      // the host maps a page there only without AddressSanitizer
  };
  const Case cases[] = {
      {"32-bit BAR", 0x20000000, 0, 0x20000E00, "ffffffff", true, false},
      {"reserved type bits", 0x30000006, 0, 0x30000E00, "ffffffff", true, false},
      {"64-bit BAR below 4 GiB", 0x2000000C, 0, 0x20000E00, "ffffffff", true, false},
      {"BAR at the top of 4 GiB", 0xFFFFF000, 0, 0xFFFFFE00, "ffffffff", true, true},
      {"64-bit BAR above 4 GiB", 0x0000000C, 0x1, 0x100000E00, "ffffffff", true, true},
      // Register 0xE00 of 00:00.0's configuration space: 0 at power-on, 0xB00 once programmed.
      {"BAR on the configuration window", 0xE0000000, 0, 0xE0000E00, "000b0000", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (sim::kAddressSanitizer && c.lowWindowHost)
      continue; // AddressSanitizer keeps that range for itself
    json n = pciFunction("01:00.0", 0x15338086, 0x0200, 0, c.bar0);
    n["registers"]["0x14"] = hex(c.bar1);
    json doc = baseBoard(json::array({pciFunction("00:00.0", 0x7F008086, 0x0600), n}));
    auto r = bootOnce(doc);
    EXPECT_EQ(module(r, "BoardPciPolicyDxe")->status, 0u);
    const auto a = driver(r);
    const uint64_t e30 = c.e00 + 0x30;
    if (c.unclaimed) {
      EXPECT_EQ(count(a, AccessKind::MemRead, c.e00), 1u);
      EXPECT_EQ(count(a, AccessKind::MemWrite, c.e00), 1u);
      EXPECT_EQ(count(a, AccessKind::MemWrite, e30), 1u);
    }
    const json account = boardsim::bootAccount(r);
    const json &entries = account["boot_script"]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["address"], hex(c.e00));
    EXPECT_EQ(entries[0]["data"], c.recordedE00);
    EXPECT_EQ(entries[1]["address"], hex(e30));
    json unclaimed = json::array();
    if (c.unclaimed)
      unclaimed = {{{"address", hex(c.e00)}, {"reads", 1}, {"writes", 1}},
                   {{"address", hex(e30)}, {"reads", 1}, {"writes", 1}}};
    // This board leaves the second pad window's base at 0, so the early module's three pad
    // writes land at 0x580-0x5c0 where nothing answers; only the controller's addresses matter.
    json controllerUnclaimed = json::array();
    for (const json &u : account["unclaimed_memory"])
      if (std::stoull(u["address"].get<std::string>(), nullptr, 16) >= 0x10000)
        controllerUnclaimed.push_back(u);
    EXPECT_EQ(controllerUnclaimed, unclaimed);
  }
}

// ---- presence retry -----------------------------------------------------------------------------

json presenceBoard(bool devicePresent, std::optional<std::pair<uint8_t, uint8_t>> cells) {
  json functions = json::array({bridge("00:1c.0", 1, 1)});
  if (devicePresent)
    functions.push_back(nic("01:00.0", 0x15338086, 0x20000000));
  json doc = baseBoard(functions);
  doc["setup_data"] = {{"EthernetRegE00Enable", 1},
                       {"PresenceCheckEnable", 1},
                       {"PresenceDeviceId", "0x1533"},
                       {"PresenceVendorId", "0x8086"}};
  if (cells)
    doc["cmos"] = {{"extended", {{"0x68", hex(cells->first)}, {"0x69", hex(cells->second)}}}};
  return doc;
}

std::pair<uint8_t, uint8_t> cells(const sim::BootReport &r) {
  const auto &c = r.machine->cmos().contents().extended;
  return {c[0x68], c[0x69]};
}

TEST(PresenceRetry, ElevenBootsFromClearedCellsWhileTheDeviceIsMissing) {
  sim::Platform platform(board(presenceBoard(false, std::pair<uint8_t, uint8_t>{0x00, 0xFF})),
                         traced());
  for (unsigned boot = 1; boot <= 10; ++boot) {
    SCOPED_TRACE(boot);
    auto r = platform.boot();
    ASSERT_TRUE(r.reset.has_value());
    EXPECT_EQ(r.reset->type, static_cast<uint32_t>(EfiResetCold));
    EXPECT_EQ(cells(r), (std::pair<uint8_t, uint8_t>{uint8_t(boot), uint8_t(~boot)}));
    EXPECT_FALSE(module(r, "BoardPciPolicyDxe")->returned);
    // Nothing of the boot after the reset: no ready-to-lock, no ready-to-boot.
    EXPECT_EQ(r.phase, sim::BootPhase::Dxe);
    EXPECT_TRUE(r.lockboxes->lockboxes().empty());
  }
  auto eleventh = platform.boot();
  EXPECT_FALSE(eleventh.reset.has_value());
  EXPECT_EQ(cells(eleventh), (std::pair<uint8_t, uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(eleventh.phase, sim::BootPhase::ReadyToBoot);
  // The next boot starts a new series.
  auto twelfth = platform.boot();
  EXPECT_TRUE(twelfth.reset.has_value());
  EXPECT_EQ(cells(twelfth), (std::pair<uint8_t, uint8_t>{0x01, 0xFE}));
}

struct PresenceCase {
  const char *name;
  bool present;
  uint8_t count, check;
  uint8_t countAfter, checkAfter;
  bool reset;
};

TEST(PresenceRetry, DecisionFromTheCellsAndTheDevice) {
  const PresenceCase cases[] = {
      {"ninth attempt", false, 0x09, 0xF6, 0x0A, 0xF5, true},
      {"tenth attempt used up", false, 0x0A, 0xF5, 0x00, 0xFF, false},
      {"valid counter 255", false, 0xFF, 0x00, 0x00, 0xFF, false},
      {"invalid 00/00", false, 0x00, 0x00, 0x01, 0xFE, true},
      {"invalid ff/ff", false, 0xFF, 0xFF, 0x01, 0xFE, true},
      {"found, cleared cells", true, 0x00, 0xFF, 0x00, 0xFF, false},
      {"found mid-series", true, 0x05, 0xFA, 0x00, 0xFF, false},
      {"found, invalid cells", true, 0x12, 0x34, 0x00, 0xFF, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bootOnce(presenceBoard(c.present, std::pair<uint8_t, uint8_t>{c.count, c.check}));
    EXPECT_EQ(cells(r), (std::pair<uint8_t, uint8_t>{c.countAfter, c.checkAfter}));
    EXPECT_EQ(r.reset.has_value(), c.reset);
    // Each index-then-data pair runs with interrupts off, and they come back on afterwards.
    EXPECT_TRUE(r.machine->interruptsEnabled());
    // The pairs: read 0x68, read 0x69, write 0x68, write 0x69.
    std::vector<Access> cmos;
    for (const auto &x : driver(r))
      if (x.isIo() && (x.address == 0x72 || x.address == 0x73))
        cmos.push_back(x);
    const std::vector<Access> want = {sim::ioW8(0x72, 0x68), sim::ioR8(0x73, c.count),
                                      sim::ioW8(0x72, 0x69), sim::ioR8(0x73, c.check),
                                      sim::ioW8(0x72, 0x68), sim::ioW8(0x73, c.countAfter),
                                      sim::ioW8(0x72, 0x69), sim::ioW8(0x73, c.checkAfter)};
    EXPECT_EQ(cmos, want);
  }
}

TEST(PresenceRetry, DisabledCheckTouchesNoCellAndAnyClassMatches) {
  json off = presenceBoard(false, std::pair<uint8_t, uint8_t>{0x03, 0xFC});
  off["setup_data"]["PresenceCheckEnable"] = 0;
  auto r = bootOnce(off);
  EXPECT_FALSE(r.reset.has_value());
  for (const auto &x : driver(r))
    EXPECT_FALSE(x.isIo() && (x.address == 0x72 || x.address == 0x73)) << sim::formatAccess(x);
  EXPECT_EQ(cells(r), (std::pair<uint8_t, uint8_t>{0x03, 0xFC}));

  // The configured device is the root port itself: a bridge counts as found.
  json bridgeMatch = presenceBoard(false, std::pair<uint8_t, uint8_t>{0x03, 0xFC});
  bridgeMatch["setup_data"]["PresenceDeviceId"] = "0x7f01";
  auto found = bootOnce(bridgeMatch);
  EXPECT_FALSE(found.reset.has_value());
  EXPECT_EQ(cells(found), (std::pair<uint8_t, uint8_t>{0x00, 0xFF}));
}

TEST(PresenceRetry, ControllersAreProgrammedAndRecordedBeforeTheReset) {
  json doc = presenceBoard(true, std::pair<uint8_t, uint8_t>{0x00, 0xFF});
  doc["setup_data"]["PresenceDeviceId"] = "0x1234"; // never fitted
  auto r = bootOnce(doc);
  ASSERT_TRUE(r.reset.has_value());
  EXPECT_EQ(reg(r, {1, 0, 0}, 0xE00), 0xB00u);
  EXPECT_EQ(reg(r, {1, 0, 0}, 0xE30), 0x70000u);
  EXPECT_EQ(boardsim::bootAccount(r)["boot_script"]["entries"].size(), 2u);
}

// ---- TSC record ---------------------------------------------------------------------------------

TEST(TscRecord, MeasuredFromTheBoardsTscAgainstThePmTimer) {
  for (uint64_t hz : {1'600'000'000ull, 2'400'000'000ull}) {
    json doc = baseBoard();
    doc["tsc_hz"] = hz;
    auto r = bootOnce(doc);
    const json a = boardsim::bootAccount(r);
    ASSERT_FALSE(a["tsc_frequency_hz"].is_null());
    const auto published = a["tsc_frequency_hz"].get<uint64_t>();
    // At least 3580 timer ticks (1.0001 ms) pass between the two TSC reads, and at most one more
    // pass of the loop (a port read, 1 us of virtual time).
    EXPECT_GE(published, hz) << hz;
    EXPECT_LE(published, static_cast<uint64_t>(hz * 1.0025)) << hz;
    // The driver enabled the ACPI block with one 16-bit write of 0x0402.
    const auto d = driver(r);
    EXPECT_EQ(count(d, AccessKind::MemWrite, 0xE00F8040), 1u);
    EXPECT_NE(std::find(d.begin(), d.end(), Access{AccessKind::MemWrite, 16, 0xE00F8040, 0x0402}),
              d.end());
  }
}

TEST(TscRecord, AnEnabledBlockIsLeftAloneAndAnExistingTableWins) {
  json enabled = baseBoard();
  enabled["pci"][0]["registers"]["0x40"] = "0x00000403";
  auto r = bootOnce(enabled);
  EXPECT_EQ(count(driver(r), AccessKind::MemWrite, 0xE00F8040), 0u);
  EXPECT_FALSE(boardsim::bootAccount(r)["tsc_frequency_hz"].is_null());

  json existing = baseBoard();
  existing["tsc_table_hz"] = 1234567;
  auto e = bootOnce(existing);
  const auto d = driver(e);
  EXPECT_EQ(count(d, AccessKind::MemRead, 0xE00F8040), 0u);
  EXPECT_EQ(count(d, AccessKind::IoRead, 0x408), 0u);
  EXPECT_EQ(boardsim::bootAccount(e)["tsc_frequency_hz"], 1234567);
}

std::vector<uint32_t> pmTimerReads(const sim::BootReport &r) {
  std::vector<uint32_t> reads;
  for (const auto &x : driver(r))
    if (x.kind == AccessKind::IoRead && x.address == 0x408)
      reads.push_back(static_cast<uint32_t>(x.value));
  return reads;
}

TEST(TscRecord, TimerWrapAndStoppedTimer) {
  // Virtual time is deterministic: the first boot tells where the counter stands when the driver
  // first reads it, the second starts the counter so that this read gives 0xFFFF00.
  const auto first = pmTimerReads(bootOnce(baseBoard()));
  ASSERT_FALSE(first.empty());
  json wrap = baseBoard();
  wrap["pm_timer"] = {{"start", hex((0xFFFF00u - first[0]) & 0xFFFFFFu)}};
  auto w = bootOnce(wrap);
  const auto reads = pmTimerReads(w);
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads.front(), 0xFFFF00u);
  // The wait ends at the first read of 0x000CFC or above, through the 24-bit wrap; 0x000CFB and
  // everything before it keep it waiting.
  EXPECT_GE(reads.back(), 0xCFCu);
  EXPECT_LT(reads.back(), 0xD00u);
  for (size_t i = 1; i + 1 < reads.size(); ++i)
    EXPECT_TRUE(reads[i] >= 0xFFFF00 || reads[i] <= 0xCFB) << hex(reads[i]);
  EXPECT_FALSE(boardsim::bootAccount(w)["tsc_frequency_hz"].is_null());

  // A timer that never advances: the wait gives up, nothing is published, the driver goes on.
  json frozen = presenceBoard(true, std::nullopt);
  frozen["pm_timer"] = {{"frozen", true}};
  auto f = bootOnce(frozen);
  const json a = boardsim::bootAccount(f);
  EXPECT_TRUE(a["tsc_frequency_hz"].is_null());
  EXPECT_EQ(reg(f, {1, 0, 0}, 0xE00), 0xB00u);
  EXPECT_EQ(module(f, "BoardPciPolicyDxe")->status, 0u);
  EXPECT_EQ(f.dxe->memory().badFrees().size(), 0u);
}

// An unpublished frequency comes with its reason, read from what the driver did: its accesses to
// the ACPI base register and the timer port, its calls and its faults. A board without a timer
// (`"pm_timer": null`) is one of the reasons, and nothing decodes its ports.
TEST(TscRecord, AnUnpublishedFrequencySaysWhyFromWhatTheDriverDid) {
  struct ReasonCase {
    const char *name;
    std::function<void(json &)> change;
    std::vector<std::string> says; // parts of "not_published_because", in order
  };
  const json deviceError = "EFI_DEVICE_ERROR";
  const ReasonCase cases[] = {
      {"no PM timer",
       [](json &b) { b["pm_timer"] = nullptr; },
       {"nothing answered at the PM timer port 0x408 (",
        " reads, all 0xffffffff): the driver "
        "enabled the ACPI block at 0x400 (register 0x40 of 00:1f.0 written 0x402), yet no timer "
        "answers there"}},
      {"a frozen timer",
       [](json &b) {
         b["pm_timer"] = {{"start", "0x1234"}, {"frozen", true}};
       },
       {"the PM timer at port 0x408 never advanced (", " reads, all 0x1234)"}},
      {"no function at 00:1f.0",
       [](json &b) { b["pci"].erase(0); },
       {"nothing answered at the PM timer port 0x408", "no PCI function answers at 00:1f.0 (its "
                                                       "register 0x40 read 0xff)"}},
      {"the block enabled elsewhere",
       [](json &b) { b["pci"][0]["registers"]["0x40"] = "0x603"; },
       {"nothing answered at the PM timer port 0x408", "register 0x40 of 00:1f.0 read 0x03: the "
                                                       "ACPI block was enabled already"}},
      {"the installation failed",
       [&](json &b) {
         b["faults"] = {
             {{"service", "InstallConfigurationTable"}, {"call", 1}, {"status", deviceError}}};
       },
       {"the measurement ran (", " ticks), but InstallConfigurationTable failed (injected fault "
                                 "InstallConfigurationTable#1)"}},
      {"no pool for the word",
       [&](json &b) {
         b["faults"] = {{{"service", "AllocatePool"}, {"call", 0}, {"status", deviceError}}};
       },
       {"the measurement ran (", "but the driver installed no table: it publishes the value from "
                                 "an 8-byte pool block, and AllocatePool failed"}},
      {"a counter too slow to count",
       [](json &b) { b["tsc_hz"] = 500; },
       {"the measurement ran (", "but the driver installed no table: the time-stamp counter did "
                                 "not advance over it"}},
  };
  for (const ReasonCase &c : cases) {
    SCOPED_TRACE(c.name);
    json doc = baseBoard();
    c.change(doc);
    const json record = boardsim::bootAccount(bootOnce(doc))["tsc_record"];
    EXPECT_FALSE(record["published"].get<bool>());
    ASSERT_TRUE(record["not_published_because"].is_string()) << record.dump();
    const std::string reason = record["not_published_because"].get<std::string>();
    EXPECT_TRUE(reason.starts_with(c.says.front())) << reason;
    size_t at = 0;
    for (const std::string &part : c.says) {
      at = reason.find(part, at);
      EXPECT_NE(at, std::string::npos) << part << "\nin: " << reason;
    }
  }
  const json published = boardsim::bootAccount(bootOnce(baseBoard()))["tsc_record"];
  EXPECT_TRUE(published["published"].get<bool>());
  EXPECT_TRUE(published["not_published_because"].is_null());
}

// ---- the recorder and its lockboxes at ready-to-lock
// ---------------------------------------------

json defaultPolicyBoard() {
  return baseBoard(json::array({bridge("00:1c.0", 1, 1), nic("01:00.0", 0x15338086, 0x20000000)}));
}

const sim::Lockbox *lockbox(const sim::BootReport &r, const char *guid) {
  return r.lockboxes ? r.lockboxes->find(*sim::Guid::parse(guid)) : nullptr;
}

std::vector<uint8_t> memoryAt(uint64_t address, size_t length) {
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  return {p, p + length};
}

TEST(Recorder, ReadyToLockClosesTheTableIntoTheThreeLockboxes) {
  auto r = bootOnce(defaultPolicyBoard());
  const json a = boardsim::bootAccount(r);
  const json &state = a["boot_script"]["state"];
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["Closed"], 1);
  EXPECT_EQ(state["SmmResident"], 0);
  EXPECT_EQ(state["ScriptPages"], 6);
  EXPECT_EQ(state["ScriptLength"], 13 + 2 * 23);
  EXPECT_EQ(a["boot_script"]["header_total_length"], 13 + 2 * 23 + 3);
  EXPECT_TRUE(a["boot_script"]["end_entry"].get<bool>());

  const uint64_t base = std::stoull(state["ScriptBase"].get<std::string>(), nullptr, 16);
  const std::vector<uint8_t> table = memoryAt(base, 13 + 2 * 23 + 3);
  const sim::Lockbox *t = lockbox(r, kTableLockbox);
  const sim::Lockbox *copy = lockbox(r, kBootCopyLockbox);
  const sim::Lockbox *addr = lockbox(r, kAddressLockbox);
  ASSERT_TRUE(t && copy && addr);
  EXPECT_EQ(t->bytes, table);
  EXPECT_EQ(t->address, base);
  EXPECT_EQ(t->attributes, 1u);
  EXPECT_EQ(copy->bytes, table);
  EXPECT_EQ(copy->attributes, 0u);
  const uint64_t stateAddress =
      std::stoull(a["boot_script"]["state_address"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(addr->address, stateAddress);
  EXPECT_EQ(addr->bytes, memoryAt(stateAddress, 8));
  EXPECT_EQ(addr->attributes, 1u);
  // The table and state live in memory that the lockbox service accepted as firmware memory.
  EXPECT_TRUE(r.dxe->memory().contains(base, 6 * 4096));
}

// Runs `call` on the boot's services and machine after the boot, as a later component would.
template <typename F> void afterBoot(sim::BootReport &r, F call) {
  sim::CpuBinding cpu(*r.machine);
  sim::DxeBinding services(*r.dxe);
  call(*r.dxe);
}

TEST(Recorder, AReadyToLockAnnouncedAgainStoresNothingMore) {
  auto r = bootOnce(defaultPolicyBoard());
  const size_t requests = r.smmCommunication->requests().size();
  const std::vector<sim::Lockbox> before = r.lockboxes->lockboxes();
  afterBoot(r, [](sim::DxeServices &dxe) {
    EFI_HANDLE h = nullptr;
    const auto guid = *sim::Guid::parse("60FF8964-E906-41D0-AFED-F241E974E08E");
    EXPECT_EQ(dxe.installProtocol(&h, static_cast<const EFI_GUID *>(guid.data()),
                                  EFI_NATIVE_INTERFACE, nullptr),
              0u);
  });
  EXPECT_EQ(r.smmCommunication->requests().size(), requests);
  EXPECT_EQ(r.lockboxes->lockboxes(), before);
}

TEST(Recorder, ReadyToLockBeforeTheDriverClosesAnEmptyTable) {
  json doc = defaultPolicyBoard();
  doc["ready_to_lock"] = "before_drivers";
  auto r = bootOnce(doc);
  const json a = boardsim::bootAccount(r);
  // The notification saw the new state at once: closed with nothing recorded, so the two table
  // lockboxes are not created and the address lockbox holds 8 zero bytes.
  EXPECT_EQ(a["boot_script"]["state"]["Closed"], 1);
  EXPECT_EQ(a["boot_script"]["state"]["ScriptBase"], "0x0");
  EXPECT_EQ(lockbox(r, kTableLockbox), nullptr);
  EXPECT_EQ(lockbox(r, kBootCopyLockbox), nullptr);
  ASSERT_NE(lockbox(r, kAddressLockbox), nullptr);
  EXPECT_EQ(lockbox(r, kAddressLockbox)->bytes, std::vector<uint8_t>(8, 0));
  // The controller is programmed all the same; its writes are not recorded.
  EXPECT_EQ(reg(r, {1, 0, 0}, 0xE00), 0xB00u);
  EXPECT_TRUE(a["boot_script"]["entries"].empty());
  EXPECT_EQ(module(r, "BoardPciPolicyDxe")->status, 0u);
}

TEST(Recorder, AnSmmInstanceAdoptsTheStateAndTakesOverAtSmmReadyToLock) {
  json doc = defaultPolicyBoard();
  doc["smm"] = {{"smm_instance", true}};
  auto r = bootOnce(doc);
  ASSERT_NE(module(r, "BoardPciPolicyDxe", true), nullptr);
  EXPECT_EQ(module(r, "BoardPciPolicyDxe", true)->status, 0u);
  const json a = boardsim::bootAccount(r);
  // Both instances recorded into the one table: four entries, closed once.
  EXPECT_EQ(a["boot_script"]["entries"].size(), 4u);
  EXPECT_EQ(a["boot_script"]["state"]["Closed"], 1);
  // Only the first instance registered the DXE notification.
  EXPECT_EQ(svcLines(r, "# module BoardPciPolicyDxe (SMM)", "CreateEvent"), 0u);
  EXPECT_EQ(svcLines(r, "# module BoardPciPolicyDxe", "CreateEvent"), 1u);
  // The SMM-resident copy: the closed state, marked resident, in SMRAM.
  const json &smmState = a["smm_script_state"];
  ASSERT_FALSE(smmState.is_null());
  EXPECT_EQ(smmState["SmmResident"], 1);
  EXPECT_EQ(smmState["Closed"], 1);
  EXPECT_EQ(smmState["ScriptBase"], a["boot_script"]["state"]["ScriptBase"]);
  EXPECT_EQ(smmState["ScriptLength"], a["boot_script"]["state"]["ScriptLength"]);
  EXPECT_EQ(r.smm->registrations().size(), 1u);
  EXPECT_EQ(r.smm->registrations()[0]->runs, 1u);
  ASSERT_NE(lockbox(r, kTableLockbox), nullptr);
  EXPECT_EQ(lockbox(r, kTableLockbox)->bytes.size(), 13u + 4 * 23 + 3);
}

// ---- failure paths ------------------------------------------------------------------------------

TEST(DriverEntry, WithoutSetupDataTheEntryFailsAndLeavesNothingRegistered) {
  json doc = defaultPolicyBoard();
  doc.erase("setup_data");
  auto r = bootOnce(doc);
  const sim::ModuleRun *m = module(r, "BoardPciPolicyDxe");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->status, kNotFound);
  EXPECT_TRUE(m->unloaded);
  // No walk: not one PCI configuration read after the start-up, no CMOS cell, no controller.
  EXPECT_EQ(reg(r, {1, 0, 0}, 0xE00), 0x400u);
  for (const auto &x : driver(r))
    EXPECT_FALSE(x.address == 0x72 || (x.address >= 0x20000000 && x.address < 0x20020000));
  // What start-up did stays: the TSC table. The ready-to-lock notification was withdrawn before
  // the image went away, so nothing calls into it and the table is never closed.
  EXPECT_FALSE(boardsim::bootAccount(r)["tsc_frequency_hz"].is_null());
  EXPECT_TRUE(r.dxe->blockedCalls().empty());
  EXPECT_TRUE(r.lockboxes->lockboxes().empty());
  EXPECT_EQ(r.phase, sim::BootPhase::ReadyToBoot);
}

// A failing entry leaves nothing that would lead into its unloaded image: neither notification,
// and no published state without a closer. A state that ready-to-lock closed already stays: the
// resume path puts the address lockbox back into it.
TEST(DriverEntry, AFailingEntryTakesBackItsRegistrationsAndAnUnusedState) {
  struct Case {
    const char *name;
    json changes;
    const char *token; // 0x30000 at the end
    size_t lockboxes;
  };
  const Case cases[] = {
      {"DXE instance", {{"setup_data", nullptr}}, "0x0", 0},
      {"DXE and SMM instances",
       {{"setup_data", nullptr}, {"smm", {{"smm_instance", true}}}},
       "0x0",
       0},
      {"ready-to-lock before the drivers",
       {{"setup_data", nullptr},
        {"smm", {{"smm_instance", true}}},
        {"ready_to_lock", "before_drivers"}},
       nullptr,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json doc = defaultPolicyBoard();
    for (const auto &[k, v] : c.changes.items())
      doc[k] = v;
    auto r = bootOnce(doc);
    for (const auto &m : r.modules) {
      if (m.name == "BoardPciPolicyDxe") {
        EXPECT_TRUE(m.unloaded);
      }
    }
    const json a = boardsim::bootAccount(r);
    EXPECT_EQ(a["blocked_calls"], json::array());
    for (const auto &reg : r.smm->registrations())
      EXPECT_FALSE(reg->active) << "SMM notify " << reg->number;
    if (c.token)
      EXPECT_EQ(a["boot_script"]["tokens"]["0x30000"], c.token);
    else
      EXPECT_EQ(a["boot_script"]["tokens"]["0x30000"], a["boot_script"]["state_address"]);
    EXPECT_EQ(r.lockboxes->lockboxes().size(), c.lockboxes);
    EXPECT_TRUE(r.dxe->memory().badFrees().empty());
    EXPECT_EQ(r.phase, sim::BootPhase::ReadyToBoot);
  }
}

struct FaultCase {
  const char *name;
  json faults;
  json boardChanges;
  size_t entries;   // boot-script entries at the end
  size_t lockboxes; // lockboxes held at the end
  bool tscPublished;
};

TEST(DriverEntry, ServiceFailuresDoNotStopThePolicy) {
  const FaultCase cases[] = {
      {"no page for the recorder's state",
       json::array({{{"service", "AllocatePages"}, {"call", 1}, {"status", "0x8000000000000009"}}}),
       json::object(), 0, 0, true},
      {"the table's first allocation fails, the next record tries again",
       json::array({{{"service", "AllocatePages"}, {"call", 2}, {"status", "0x8000000000000009"}}}),
       json::object(), 1, 3, true},
      {"no pool for the TSC word",
       json::array({{{"service", "AllocatePool"}, {"call", 0}, {"status", "0x8000000000000009"}}}),
       json::object(), 2, 3, false},
      {"every lockbox message lost",
       json::array({{{"service", "Communicate"}, {"call", 0}, {"status", "0x8000000000000003"}}}),
       json::object(), 2, 0, true},
      {"no configuration-value protocol", json::array(), json{{"pcd", false}}, 2, 3, true},
      {"no SMM communication", json::array(), json{{"smm", {{"communication", false}}}}, 2, 0,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json doc = defaultPolicyBoard();
    doc["faults"] = c.faults;
    for (const auto &[k, v] : c.boardChanges.items())
      doc[k] = v;
    auto r = bootOnce(doc);
    EXPECT_EQ(module(r, "BoardPciPolicyDxe")->status, 0u);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE00), 0xB00u);
    EXPECT_EQ(reg(r, {1, 0, 0}, 0xE30), 0x70000u);
    // The measurement enables the ACPI I/O block whether or not its result can be published.
    EXPECT_EQ(count(driver(r), AccessKind::MemWrite, 0xE00F8040), 1u);
    const json a = boardsim::bootAccount(r);
    if (c.boardChanges.contains("pcd")) {
      // Without the store nobody can find the state; the module still closes its own table.
      EXPECT_TRUE(a["boot_script"]["state"].is_null());
    } else {
      EXPECT_EQ(a["boot_script"]["entries"].size(), c.entries);
    }
    EXPECT_EQ(r.lockboxes ? r.lockboxes->lockboxes().size() : 0u, c.lockboxes);
    EXPECT_EQ(!a["tsc_frequency_hz"].is_null(), c.tscPublished);
    EXPECT_TRUE(r.dxe->memory().badFrees().empty());
  }
}

} // namespace
