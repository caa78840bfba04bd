// What the account says about the devices and when: the Super I/O chips and the Ethernet
// controllers as the boot left them, before any S3 sleep, and each resume's own view; and why the
// PCI walk did or did not program each controller.
#include "tools/boardsim/account.h"

#include "sim/board/board_json.h"
#include "tests/support/board_builders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;
using testsupport::bridge;
using testsupport::hex;
using testsupport::pciFunction;

json bootAccount(sim::Board board, sim::PlatformOptions options = {}) {
  options.trace = true;
  sim::Platform platform(std::move(board), options);
  const sim::BootReport report = platform.boot();
  return boardsim::bootAccount(report);
}

sim::Board defaultWithCycles(unsigned cycles) {
  sim::Board b = sim::defaultBoard();
  b.s3.cycles = cycles;
  return b;
}

TEST(AccountMoments, ChipsAreShownAsTheBootLeftThemNotAfterTheSleep) {
  const json withoutSleep = bootAccount(defaultWithCycles(0));
  const json withSleep = bootAccount(defaultWithCycles(1));
  ASSERT_EQ(withoutSleep["superio"].size(), 1u);
  EXPECT_EQ(withoutSleep["superio"][0]["register_writes"], 53);
  EXPECT_EQ(withSleep["superio"], withoutSleep["superio"]) << "the S3 cycle changes nothing here";
  // The resume's own view: the sleep powered the chip off and nothing programs it again.
  ASSERT_EQ(withSleep["s3_resumes"].size(), 1u);
  ASSERT_EQ(withSleep["s3_resumes"][0]["superio"].size(), 1u);
  EXPECT_EQ(withSleep["s3_resumes"][0]["superio"][0]["register_writes"], 0);
  EXPECT_EQ(withSleep["nics"], withoutSleep["nics"]);
}

TEST(AccountMoments, ControllersAreShownAsTheBootLeftThemWhenTheResumeDoesNotRestoreThem) {
  sim::Board board = defaultWithCycles(1);
  board.s3.lockboxFault = sim::S3LockboxFault::LoseAddress; // the resume finds no table
  const json b = bootAccount(board);
  ASSERT_EQ(b["nics"].size(), 1u);
  EXPECT_EQ(b["nics"][0]["registers"]["0xe00"], "0xb00");
  EXPECT_EQ(b["nics"][0]["registers"]["0xe30"], "0x70000");
  const json &resume = b["s3_resumes"][0];
  EXPECT_FALSE(resume["refused"].is_null());
  ASSERT_EQ(resume["nics"].size(), 1u);
  EXPECT_EQ(resume["nics"][0]["registers"]["0xe00"], "0x400") << "back at power-on";
}

TEST(AccountMoments, BootScriptEntriesShowTheValuesWritten) {
  sim::Platform platform(defaultWithCycles(0), sim::PlatformOptions{.trace = true});
  const boardsim::BootAccount typed = boardsim::makeBootAccount(platform.boot());
  const json b = boardsim::toJson(typed);
  ASSERT_EQ(b["boot_script"]["entries"].size(), 2u);
  EXPECT_EQ(b["boot_script"]["entries"][0]["values"], json::array({"0xb00"}));
  EXPECT_EQ(b["boot_script"]["entries"][1]["values"], json::array({"0x70000"}));
  std::ostringstream text;
  boardsim::printBootText(typed, text);
  EXPECT_NE(text.str().find("count 1 at 0x20000e00: 0xb00\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("count 1 at 0x20000e30: 0x70000\n"), std::string::npos) << text.str();
}

// ---- why each controller was or was not programmed --------------------------------------------

json controller(const std::string &address, uint32_t id, uint32_t bar0, uint32_t e00 = 0x400,
                uint32_t e30 = 0x10000) {
  json n = pciFunction(address, id, 0x0200);
  n["registers"]["0x10"] = hex(bar0);
  n["mmio"] = {{"0xe00", hex(e00)}, {"0xe30", hex(e30)}};
  return n;
}

// A root port 00:1c.0 (single-function) opening bus 1 with a controller that already holds the
// policy's bits (programmed all the same), a second port 00:1c.1 behind it that the
// walk never sees opening bus 2, and controllers in each place the walk may pass by.
json topology(json setupData) {
  json pci = json::array({
      pciFunction("00:1f.0", 0x7F028086, 0x0601), bridge("00:1c.0", 1, 1, 0x01),
      bridge("00:1c.1", 2, 2, 0x01), controller("01:00.0", 0x15338086, 0x20000000, 0xB00, 0x70000),
      controller("02:00.0", 0x15338086, 0x20100000),
      controller("00:03.1", 0x15338086, 0x20200000), // function 0 of 00:03 absent
      pciFunction("00:04.0", 0x7F108086, 0x0c03),    // single-function
      controller("00:04.1", 0x15338086, 0x20300000),
      controller("00:05.0", 0x7F058086, 0x20400000), // an Ethernet controller not listed
  });
  json doc = {{"name", "walk-outcomes"}, {"pci", pci}, {"setup_data", setupData}};
  std::string setup(1800, '0');
  setup[883 * 2 + 1] = '1';
  doc["variables"] = json::array({{{"name", "Setup"},
                                   {"guid", "A04A27F4-DF00-4D42-B552-39511302113D"},
                                   {"attributes", 7},
                                   {"data", setup}}});
  return doc;
}

std::map<std::string, std::string> outcomes(const json &boot) {
  std::map<std::string, std::string> codes;
  for (const auto &n : boot["nics"]) {
    EXPECT_FALSE(n["walk_outcome"]["reason"].get<std::string>().empty()) << n["address"];
    codes[n["address"].get<std::string>()] = n["walk_outcome"]["code"].get<std::string>();
  }
  return codes;
}

TEST(WalkOutcome, EachControllerSaysWhyItWasOrWasNotProgrammed) {
  struct Case {
    const char *what;
    json setupData;
    sim::BootPhase stopAfter;
    std::map<std::string, std::string> expected;
  };
  const std::map<std::string, std::string> unprogrammedByTopology = {{"02:00.0", "bus_beyond_walk"},
                                                                     {"00:03.1", "device_absent"},
                                                                     {"00:04.1", "single_function"},
                                                                     {"00:05.0", "not_listed"}};
  auto with = [&](const char *reached) {
    auto m = unprogrammedByTopology;
    m["01:00.0"] = reached;
    return m;
  };
  auto all = [&](const char *code) {
    std::map<std::string, std::string> m;
    for (const auto &[address, _] : with(""))
      m[address] = code;
    return m;
  };
  const Case cases[] = {
      {"both options",
       {{"EthernetRegE00Enable", 1}},
       sim::BootPhase::ReadyToBoot,
       with("programmed")},
      {"0xe00 disabled",
       {{"EthernetRegE00Enable", 0}},
       sim::BootPhase::ReadyToBoot,
       with("programmed_e30_only")},
      {"no setup data", nullptr, sim::BootPhase::ReadyToBoot, all("walk_not_run")},
      {"stopped after PEI",
       {{"EthernetRegE00Enable", 1}},
       sim::BootPhase::Pei,
       all("driver_not_run")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const json b = bootAccount(sim::parseBoard(topology(c.setupData), "walk.json", {}),
                               sim::PlatformOptions{.stopAfter = c.stopAfter});
    EXPECT_EQ(outcomes(b), c.expected);
  }
}

TEST(WalkOutcome, TheReadableAccountGivesTheReason) {
  sim::Platform platform(sim::parseBoard(topology({{"EthernetRegE00Enable", 1}}), "walk.json", {}),
                         sim::PlatformOptions{.trace = true});
  const boardsim::BootAccount b = boardsim::makeBootAccount(platform.boot());
  std::ostringstream text;
  boardsim::printBootText(b, text);
  EXPECT_NE(text.str().find("NIC 00:04.1 id 0x15338086 BAR0 0x20300000\n    not reached: function "
                            "1 of a single-function device"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("not reached: bus 02 lies beyond the last bus the walk covered (01)"),
            std::string::npos)
      << text.str();
  const std::string summary = boardsim::summaryLine(b);
  EXPECT_NE(summary.find("; 1 NICs programmed;"), std::string::npos) << summary;
}

// Platforms made one after another on one firmware memory (a fault-matrix worker's cases, a
// fuzzer's inputs) boot as if each had memory of its own: the addresses firmware got, which the
// account shows (the recorder's state page, the boot-script table, lockbox buffers), are a new
// platform's, whatever the platform before allocated; and while a report of the one before still
// holds memory, the next platform is refused instead of sharing it.
TEST(SharedFirmwareMemory, APlatformMadeAfterAnotherBootsAsANewOne) {
  // Made first, while no other memory holds the first of the fixed places.
  const json own = bootAccount(sim::defaultBoard());
  const auto arena = std::make_shared<sim::LowMemoryArena>();
  sim::Board busier = defaultWithCycles(2);
  busier.smm.smmInstance = true;
  sim::Board failing = sim::defaultBoard();
  failing.faults.push_back({"AllocatePool", 2, 0x8000000000000009}); // EFI_OUT_OF_RESOURCES
  for (const sim::Board &before : {busier, failing}) {
    bootAccount(before, sim::PlatformOptions{.arena = arena});
    EXPECT_EQ(bootAccount(sim::defaultBoard(), sim::PlatformOptions{.arena = arena}), own)
        << "after a boot of " << before.faults.size() << " fault rules";
  }
  sim::Platform holder(sim::defaultBoard(), sim::PlatformOptions{.arena = arena});
  const sim::BootReport kept = holder.boot();
  EXPECT_THROW(sim::Platform(sim::defaultBoard(), sim::PlatformOptions{.arena = arena}),
               std::logic_error);
}

} // namespace
