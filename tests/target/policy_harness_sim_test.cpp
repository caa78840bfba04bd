// The PCI policy harness's situations, run against the simulator: ready-to-lock installed before
// the driver on a platform with SMM communication, a PM timer that never ticks and one that does,
// a walk over three bridges to an Ethernet-class function with an unlisted ID, and the presence
// series with a present and a missing device. Both this test and the harness application take
// their expectations from target/policy_expectations.h, so the simulated boot and the boot on
// real firmware are held to the same outcome.
#include "sim/board/board_json.h"
#include "sim/platform.h"
#include "target/policy_expectations.h"
#include "tools/boardsim/account.h"
#include "tests/support/board_builders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::hex;
using testsupport::pciFunction;

// The harness's bridges carry an ID of their own.
json bridge(const std::string &address, uint8_t secondary, uint8_t subordinate) {
  return testsupport::bridge(address, secondary, subordinate, 0x01, 0xB0017E57);
}

constexpr const char *kSetupGuid = "A04A27F4-DF00-4D42-B552-39511302113D";
constexpr uint64_t kAcpiBaseRegister = 0xE00F8040;

// Invented IDs carry vendor 0x7E57, which no maker holds.
// The harness machine's shape: root port (bus 1) -> PCIe-to-PCI bridge (bus 2) -> PCI bridge
// (bus 3) -> an Ethernet-class function whose ID the driver does not list, with a memory BAR
// and registers at 0xE00/0xE30 the driver must leave alone.
json harnessBoard() {
  json unlisted = pciFunction("03:02.0", 0xE0017E57, 0x0200);
  unlisted["registers"]["0x10"] = "0x20000000";
  unlisted["mmio"] = {{"0xe00", "0x400"}, {"0xe30", "0x10000"}};
  json pci = json::array({pciFunction("00:1f.0", 0x1F007E57, 0x0601), bridge("00:1c.0", 1, 3),
                          bridge("01:00.0", 2, 3), bridge("02:01.0", 3, 3), unlisted});
  std::string setup(900 * 2, '0');
  return {{"name", "policy-harness"},
          {"pci", pci},
          {"setup_data", {{"EthernetRegE00Enable", 1}}},
          {"variables",
           json::array(
               {{{"name", "Setup"}, {"guid", kSetupGuid}, {"attributes", 7}, {"data", setup}}})},
          {"ready_to_lock", "before_drivers"}};
}

json withCells(json doc, policy_expect::Cells cells) {
  doc["cmos"] = {{"extended", {{"0x68", hex(cells.Count)}, {"0x69", hex(cells.Check)}}}};
  return doc;
}

json presenceBoard(bool devicePresent, policy_expect::Cells cells) {
  json pci = json::array({pciFunction("00:1f.0", 0x1F007E57, 0x0601), bridge("00:1c.0", 1, 1)});
  if (devicePresent)
    pci.push_back(pciFunction("01:00.0",
                              uint32_t{policy_expect::PRESENCE_DEVICE_ID} << 16 |
                                  policy_expect::PRESENCE_VENDOR_ID,
                              0x0200));
  json doc = harnessBoard();
  doc["pci"] = pci;
  doc["setup_data"] = {{"EthernetRegE00Enable", 1},
                       {"PresenceCheckEnable", 1},
                       {"PresenceDeviceId", hex(policy_expect::PRESENCE_DEVICE_ID)},
                       {"PresenceVendorId", hex(policy_expect::PRESENCE_VENDOR_ID)}};
  return withCells(doc, cells);
}

sim::Platform platformFor(const json &doc) {
  sim::PlatformOptions options;
  options.trace = true;
  return sim::Platform(sim::parseBoard(doc, "policy-harness.json", {}), options);
}

std::pair<uint8_t, uint8_t> cells(const sim::BootReport &r) {
  const auto &c = r.machine->cmos().contents().extended;
  return {c[policy_expect::COUNT_CELL], c[policy_expect::CHECK_CELL]};
}

std::pair<uint8_t, uint8_t> pair(policy_expect::Cells c) {
  return {c.Count, c.Check};
}

const sim::ModuleRun *driver(const sim::BootReport &r) {
  for (const auto &m : r.modules)
    if (m.name == "BoardPciPolicyDxe" && !m.smm)
      return &m;
  return nullptr;
}

TEST(PolicyHarnessSituations, ReadyToLockBeforeTheDriverSendsTheEmptyCloseRequests) {
  json doc = harnessBoard();
  doc["pm_timer"] = {{"frozen", true}};
  auto platform = platformFor(doc);
  auto r = platform.boot();
  ASSERT_NE(driver(r), nullptr);
  EXPECT_EQ(driver(r)->status, 0u);

  const auto &requests = r.smmCommunication->requests();
  ASSERT_GE(requests.size(), policy_expect::EMPTY_CLOSE_REQUEST_COUNT);
  const char *names[] = {"", "store", "update", "fetch", "set-attributes"};
  for (size_t i = 0; i < policy_expect::EMPTY_CLOSE_REQUEST_COUNT; ++i) {
    SCOPED_TRACE(i);
    const auto &wanted = policy_expect::EMPTY_CLOSE_REQUESTS[i];
    EXPECT_EQ(requests[i].command, names[wanted.Command]);
    EXPECT_EQ(requests[i].commSize, wanted.CommSize);
    EXPECT_EQ(requests[i].messageLength, wanted.CommSize - policy_expect::COMMUNICATE_HEADER_SIZE);
  }
  const json account = boardsim::bootAccount(r);
  EXPECT_EQ(account["boot_script"]["state"]["Closed"], 1);
  EXPECT_EQ(account["boot_script"]["state"]["ScriptBase"], "0x0");
  // A timer that never ticks: the wait ends and nothing is published.
  EXPECT_TRUE(account["tsc_frequency_hz"].is_null());
}

TEST(PolicyHarnessSituations, TheWalkCrossesTheBridgesAndProgramsNothing) {
  json doc = harnessBoard();
  doc["tsc_hz"] = 2'000'000'000;
  auto platform = platformFor(doc);
  auto r = platform.boot();
  ASSERT_NE(driver(r), nullptr);
  EXPECT_EQ(driver(r)->status, 0u);
  EXPECT_FALSE(r.reset.has_value());
  bool reachedBus3 = false;
  for (const auto &a : r.machine->trace().section("# module BoardPciPolicyDxe")) {
    if (a.kind == sim::AccessKind::MemRead && a.address == 0xE0000000 + (3u << 20 | 2u << 15))
      reachedBus3 = true;
    // The only memory write the driver may make here is the ACPI base of the TSC measurement.
    if (a.kind == sim::AccessKind::MemWrite) {
      EXPECT_EQ(a.address, kAcpiBaseRegister) << sim::formatAccess(a);
    }
  }
  EXPECT_TRUE(reachedBus3) << "the walk must reach the function behind the third bridge";

  // With a ticking timer the frequency is published, close to the board's TSC.
  const json account = boardsim::bootAccount(r);
  ASSERT_TRUE(account["tsc_frequency_hz"].is_number());
  const uint64_t published = account["tsc_frequency_hz"];
  const uint64_t board = doc["tsc_hz"];
  EXPECT_LE(published, board * policy_expect::TSC_PLAUSIBLE_FACTOR);
  EXPECT_LE(board, published * policy_expect::TSC_PLAUSIBLE_FACTOR);
}

TEST(PolicyHarnessSituations, PresentDeviceClearsTheSeries) {
  auto platform = platformFor(presenceBoard(true, policy_expect::PRESENT_START));
  auto r = platform.boot();
  EXPECT_FALSE(r.reset.has_value());
  EXPECT_EQ(cells(r), pair(policy_expect::SERIES_CLEARED));
}

TEST(PolicyHarnessSituations, MissingDeviceCountsResetsAndTheNextBootEndsTheSeries) {
  auto platform = platformFor(presenceBoard(false, policy_expect::SERIES_START));
  auto first = platform.boot();
  ASSERT_TRUE(first.reset.has_value());
  EXPECT_EQ(cells(first), pair(policy_expect::SERIES_AFTER_RESET));
  auto second = platform.boot();
  EXPECT_FALSE(second.reset.has_value());
  EXPECT_EQ(cells(second), pair(policy_expect::SERIES_CLEARED));
  EXPECT_EQ(second.phase, sim::BootPhase::ReadyToBoot);
}

} // namespace
