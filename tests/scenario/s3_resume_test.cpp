// S3 sleep and resume after the boot: the resume path restores the lockboxes and replays the
// recorded Ethernet register writes; attacks on the table in ACPI NVS change nothing on the bus;
// a lockbox service that cannot restore makes the path refuse or replay what is there.
#include "sim/board/board_json.h"
#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tests/support/board_builders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::bridge;
using testsupport::hex;

// The listed controller every board here carries.
json nic(const std::string &address, uint32_t bar0) {
  return testsupport::nic(address, 0x15338086, bar0);
}
using sim::Access;

json setupVariable(uint8_t e30Set) {
  std::string data(1800, '0');
  data[883 * 2 + 1] = static_cast<char>('0' + e30Set);
  return {{"name", "Setup"},
          {"guid", "A04A27F4-DF00-4D42-B552-39511302113D"},
          {"attributes", 7},
          {"data", data}};
}

// Three controllers behind two levels of bridges.
json severalControllers(uint8_t e00Enable, uint8_t e30Set, unsigned cycles) {
  return {{"name", "s3-test"},
          {"pci",
           {{{"address", "00:1f.0"}, {"registers", {{"0x0", "0x7f028086"}, {"0x8", "0x06010000"}}}},
            bridge("00:1c.0", 1, 3),
            nic("01:00.0", 0x20000000),
            bridge("01:01.0", 2, 3),
            nic("02:00.0", 0x20100000),
            nic("03:00.0", 0x20200000)}},
          {"setup_data", {{"EthernetRegE00Enable", e00Enable}}},
          {"variables", json::array({setupVariable(e30Set)})},
          {"s3", cycles}};
}

struct Booted {
  sim::BootReport report;
  json account;
};

Booted boot(const json &doc) {
  sim::Platform platform(sim::parseBoard(doc, "s3-test.json", {}),
                         sim::PlatformOptions{.trace = true});
  Booted b{platform.boot(), nullptr};
  b.account = boardsim::bootAccount(b.report);
  return b;
}

// The accesses of every "# event s3-resume" section, one list per resume.
std::vector<std::vector<Access>> resumeSections(const sim::Trace &trace) {
  std::vector<std::vector<Access>> out;
  bool in = false;
  for (const auto &e : trace.entries()) {
    if (e.isNote) {
      const std::string &line = trace.noteText(e);
      if (line.rfind("# ", 0) == 0 && line.rfind("# event notify", 0) != 0) {
        in = line == "# event s3-resume";
        if (in)
          out.emplace_back();
      }
    } else if (in) {
      out.back().push_back(e.access);
    }
  }
  return out;
}

// The writes the table recorded, in table order, as the resume path must replay them.
std::vector<Access> recordedWrites(const json &account) {
  std::vector<Access> out;
  for (const auto &e : account["boot_script"]["entries"])
    out.push_back(sim::memW32(std::stoull(e["address"].get<std::string>(), nullptr, 16),
                              static_cast<uint32_t>(__builtin_bswap32(static_cast<uint32_t>(
                                  std::stoul(e["data"].get<std::string>(), nullptr, 16))))));
  return out;
}

TEST(S3Resume, RegistersComeBackOverThreeCyclesForBothOptions) {
  for (uint8_t e00 : {0, 1})
    for (uint8_t e30 : {0, 1}) {
      SCOPED_TRACE(fmt::format("E00 enable {}, E30 set {}", e00, e30));
      const auto b = boot(severalControllers(e00, e30, 3));
      const json &resumes = b.account["s3_resumes"];
      ASSERT_EQ(resumes.size(), 3u);
      const auto writes = recordedWrites(b.account);
      EXPECT_EQ(writes.size(), e00 ? 6u : 3u);
      const auto sections = resumeSections(b.report.machine->trace());
      ASSERT_EQ(sections.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_TRUE(resumes[i]["refused"].is_null()) << resumes[i]["refused"];
        EXPECT_EQ(resumes[i]["entries_run"], writes.size());
        EXPECT_TRUE(resumes[i]["nics_restored"].get<bool>()) << resumes[i]["nic_registers"];
        // Exactly the recorded writes, in order, and nothing else on the bus.
        EXPECT_EQ(sections[i], writes);
      }
    }
}

TEST(S3Resume, DefaultBoardResumesItsController) {
  sim::Board board = sim::defaultBoard();
  board.s3.cycles = 1;
  sim::Platform platform(board, sim::PlatformOptions{.trace = true});
  auto report = platform.boot();
  const json a = boardsim::bootAccount(report);
  ASSERT_EQ(a["s3_resumes"].size(), 1u);
  EXPECT_EQ(a["s3_resumes"][0]["entries_run"], 2);
  EXPECT_TRUE(a["s3_resumes"][0]["nics_restored"].get<bool>());
  EXPECT_EQ(a["s3_resumes"][0]["nics"][0]["registers"]["0xe00"], "0xb00");
  EXPECT_EQ(a["s3_resumes"][0]["nics"][0]["registers"]["0xe30"], "0x70000");
}

struct TamperCase {
  const char *action;
  const char *restoredLockbox; // the lockbox whose restore undid the attack
};

TEST(S3Resume, AttacksOnTheTableChangeNothingOnTheBus) {
  const TamperCase cases[] = {{"entry-value", "AEA6B965-DCF5-4311-B4B8-0F12464494D2"},
                              {"total-length", "AEA6B965-DCF5-4311-B4B8-0F12464494D2"},
                              {"zero-script-base", "1810AB4A-2314-4DF6-81EB-67C6EC058591"},
                              {"redirect-script-base", "1810AB4A-2314-4DF6-81EB-67C6EC058591"},
                              {"forged-table", "1810AB4A-2314-4DF6-81EB-67C6EC058591"}};
  const auto clean = boot(severalControllers(1, 1, 1));
  const auto cleanSections = resumeSections(clean.report.machine->trace());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action);
    json doc = severalControllers(1, 1, 2);
    doc["s3_tamper"] = json::array({c.action});
    const auto b = boot(doc);
    const json &resumes = b.account["s3_resumes"];
    ASSERT_EQ(resumes.size(), 2u);
    const auto sections = resumeSections(b.report.machine->trace());
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(resumes[i]["tampered"].size(), 1u);
      EXPECT_TRUE(resumes[i]["refused"].is_null()) << resumes[i]["refused"];
      EXPECT_TRUE(resumes[i]["nics_restored"].get<bool>());
      EXPECT_EQ(sections[i], cleanSections[0]) << "the resume writes what an untouched table does";
      size_t changed = 0;
      for (const auto &r : resumes[i]["lockboxes_restored"])
        if (r["guid"] == c.restoredLockbox)
          changed += r["bytes_changed"].get<size_t>();
      EXPECT_GT(changed, 0u) << "the restore replaced the tampered bytes";
    }
  }
}

struct UnvouchedCase {
  const char *fault;
  const char *tamper;
  const char *why; // a part of the refusal
};

TEST(S3Resume, ATableNoRestoredLockboxVouchesForIsRefusedWhole) {
  const UnvouchedCase cases[] = {
      {"no-restore-in-place", "entry-value", "address lockbox is not restored in place"},
      {"no-restore-in-place", "zero-script-base", "address lockbox is not restored in place"},
      {"no-restore-in-place", "forged-table", "address lockbox is not restored in place"},
      {"lose-address", "entry-value", "no lockbox holds the boot-script address"},
      {"lose-table", "total-length", "the table lockbox is missing"},
      // The table in memory is untouched, but nothing vouches that it is.
      {"lose-table", "zero-script-base", "the table lockbox is missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(fmt::format("{} + {}", c.fault, c.tamper));
    json doc = severalControllers(1, 1, 1);
    doc["s3_tamper"] = json::array({c.tamper});
    doc["s3_lockbox_fault"] = c.fault;
    const auto b = boot(doc);
    const json &r = b.account["s3_resumes"][0];
    ASSERT_TRUE(r["refused"].is_string());
    EXPECT_NE(r["refused"].get<std::string>().find(c.why), std::string::npos) << r["refused"];
    EXPECT_EQ(r["entries_run"], 0);
    EXPECT_TRUE(resumeSections(b.report.machine->trace())[0].empty());
    EXPECT_EQ(b.report.machine->nic({1, 0, 0})->reg(0xE00), 0x400u) << "power-on value";
  }
}

// A lockbox call of the close failing: the table lockbox is not stored (call 1) or does not get
// its restore-in-place attribute (call 2). The table then lies only in memory the operating
// system can write.
TEST(S3Resume, ATableWhoseLockboxWasNotStoredInPlaceIsRefused) {
  for (unsigned call : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("Communicate call {} fails", call));
    json doc = severalControllers(1, 1, 1);
    doc["s3_tamper"] = json::array({"entry-value"});
    doc["faults"] =
        json::array({{{"service", "Communicate"}, {"call", call}, {"status", "EFI_DEVICE_ERROR"}}});
    const auto b = boot(doc);
    const json &r = b.account["s3_resumes"][0];
    ASSERT_TRUE(r["refused"].is_string());
    EXPECT_NE(r["refused"].get<std::string>().find("no restored lockbox vouches for the table"),
              std::string::npos)
        << r["refused"];
    EXPECT_EQ(r["entries_run"], 0);
    const auto sections = resumeSections(b.report.machine->trace());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_TRUE(sections[0].empty()) << "nothing of the table ran";
    EXPECT_EQ(b.report.machine->nic({1, 0, 0})->reg(0xE00), 0x400u);
  }
}

json withSmmRecord(unsigned cycles) {
  json doc = severalControllers(1, 1, cycles);
  doc["smm"] = {{"smm_instance", true}};
  doc["s3_smm_records"] = json::array({{{"address", "0x20100e30"}, {"value", "0x12345"}}});
  return doc;
}

TEST(S3Resume, EntriesTheSmmInstanceRecordsAfterReadyToLockAreNotRunAndTheAccountSaysSo) {
  json doc = withSmmRecord(2);
  // The header's total length in ACPI NVS is attacked too: the table lockbox carries the length
  // that the SMM-resident recorder kept current, and puts it back.
  doc["s3_tamper"] = json::array({"total-length"});
  const auto b = boot(doc);
  const json &resumes = b.account["s3_resumes"];
  ASSERT_EQ(resumes.size(), 2u);
  const auto sections = resumeSections(b.report.machine->trace());
  // Both instances recorded the three controllers' two registers before ready-to-lock; the SMM
  // instance then adds one entry before each sleep, beyond what the table lockbox holds.
  const auto bootWrites = recordedWrites(b.account);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_TRUE(resumes[i]["refused"].is_null()) << resumes[i]["refused"];
    EXPECT_EQ(resumes[i]["entries_run"], 12);
    EXPECT_EQ(resumes[i]["entries_refused"], i + 1);
    EXPECT_EQ(resumes[i]["bytes_refused"], 23 * (i + 1) + 3);
    ASSERT_TRUE(resumes[i]["entries_refused_why"].is_string());
    EXPECT_NE(resumes[i]["entries_refused_why"].get<std::string>().find("beyond the 292 bytes"),
              std::string::npos)
        << resumes[i]["entries_refused_why"];
    EXPECT_EQ(sections[i], std::vector<Access>(bootWrites.begin(), bootWrites.begin() + 12));
  }
  // The table lockbox keeps the size it was stored with at SMM ready-to-lock.
  const sim::Lockbox *table =
      b.report.lockboxes->find(*sim::Guid::parse("AEA6B965-DCF5-4311-B4B8-0F12464494D2"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->bytes.size(), 13u + 12 * 23 + 3);
}

// The operating system rewrites the run-time entry, which lies only in ACPI NVS: its value, or
// its address (an arbitrary memory-mapped write at resume).
TEST(S3Resume, ARewrittenRunTimeEntryNeverReachesADevice) {
  const auto clean = boot(withSmmRecord(1));
  const auto cleanSections = resumeSections(clean.report.machine->trace());
  for (const char *tamper : {"last-entry-value", "last-entry-address"}) {
    SCOPED_TRACE(tamper);
    json doc = withSmmRecord(1);
    doc["s3_tamper"] = json::array({tamper});
    const auto b = boot(doc);
    const json &r = b.account["s3_resumes"][0];
    ASSERT_EQ(r["tampered"].size(), 1u);
    EXPECT_NE(r["tampered"][0].get<std::string>().find("entry at offset 289"), std::string::npos)
        << r["tampered"][0];
    EXPECT_TRUE(r["refused"].is_null()) << r["refused"];
    EXPECT_EQ(r["entries_refused"], 1);
    EXPECT_TRUE(r["entries_refused_why"].is_string());
    EXPECT_EQ(resumeSections(b.report.machine->trace())[0], cleanSections[0]);
    EXPECT_NE(b.report.machine->nic({2, 0, 0})->reg(0xE30), 0xDEADBEEFu);
    EXPECT_NE(b.report.machine->nic({1, 0, 0})->reg(0xE00), 0x12345u);
  }
}

// A failed fetch of the copy taken at close (its lockbox was never stored: Communicate call 3)
// while the operating system has rewritten the table: the SMM-resident recorder must not store
// the rewritten bytes in the table lockbox.
TEST(S3Resume, AFailedFetchPutsNoRewrittenByteIntoTheTableLockbox) {
  json doc = withSmmRecord(2);
  doc["s3_lockbox_fault"] = "no-restore-in-place";
  doc["s3_tamper"] = json::array({"entry-value", "total-length"});
  doc["faults"] =
      json::array({{{"service", "Communicate"}, {"call", 3}, {"status", "EFI_DEVICE_ERROR"}}});
  const auto b = boot(doc);
  const sim::Lockbox *table =
      b.report.lockboxes->find(*sim::Guid::parse("AEA6B965-DCF5-4311-B4B8-0F12464494D2"));
  ASSERT_NE(table, nullptr);
  const std::vector<uint8_t> forged = {0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(std::search(table->bytes.begin(), table->bytes.end(), forged.begin(), forged.end()),
            table->bytes.end());
  const json &second = b.account["s3_resumes"][1];
  ASSERT_EQ(second["smm_records"].size(), 1u);
  EXPECT_NE(second["smm_records"][0].get<std::string>().find("EFI_OUT_OF_RESOURCES"),
            std::string::npos)
      << second["smm_records"][0];
}

// The SMM instance's first run-time record is refused by the lockbox service, at the update of
// the stored table's length (Communicate call 6) or of the entry's head (call 7). The record says
// so, and the table and its lockbox stay as before it: every resume of the boot still restores
// the controller. Stored half-updated, the table lockbox made every later resume refuse the table.
TEST(S3Resume, ARefusedRunTimeLockboxUpdateCostsOnlyItsOwnRecord) {
  for (const int call : {6, 7}) {
    SCOPED_TRACE(call);
    json doc = json::parse(
        std::ifstream(std::string(BOARDFW_SOURCE_DIR) + "/docs/boards/smm-run-time-record.json"));
    doc["s3"] = 3;
    doc["faults"] =
        json::array({{{"service", "Communicate"}, {"call", call}, {"status", "EFI_DEVICE_ERROR"}}});
    const auto b = boot(doc);
    const json &resumes = b.account["s3_resumes"];
    ASSERT_EQ(resumes.size(), 3u);
    for (size_t i = 0; i < resumes.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const json &r = resumes[i];
      ASSERT_EQ(r["smm_records"].size(), 1u);
      EXPECT_NE(r["smm_records"][0].get<std::string>().find(i == 0 ? "EFI_OUT_OF_RESOURCES"
                                                                   : "recorded, EFI_SUCCESS"),
                std::string::npos)
          << r["smm_records"][0];
      EXPECT_TRUE(r["refused"].is_null()) << r["refused"];
      EXPECT_EQ(r["entries_refused"], i) << "each later cycle adds one; the refused record none";
    }
    EXPECT_EQ(b.report.machine->nic({1, 0, 0})->reg(0xE00), 0xB00u);
    // Register 0xE30 was written at run time in every cycle: the first cycle's write has no entry
    // and is lost, a finding; the later ones have an entry past the stored table, which resume
    // never runs by design, and the account says so.
    for (size_t i = 0; i < resumes.size(); ++i)
      for (const json &r : resumes[i]["nic_registers"])
        if (r["register"] == "0xe30")
          EXPECT_EQ(r["last_write_not_run"], i != 0) << i + 1;
    EXPECT_NE(boardsim::summaryLine(boardsim::makeBootAccount(b.report))
                  .find("; 3 S3 resumes: 0 refused, 1 register not restored (and 2 last written "
                        "by run-time entries resume does not run)\n"),
              std::string::npos)
        << boardsim::summaryLine(boardsim::makeBootAccount(b.report));
  }
}

TEST(S3Resume, NothingStoredMeansNothingToResume) {
  json doc = severalControllers(1, 1, 1);
  doc["smm"] = {{"communication", false}};
  const auto b = boot(doc);
  const json &r = b.account["s3_resumes"][0];
  EXPECT_FALSE(r["refused"].is_null());
  EXPECT_EQ(r["entries_run"], 0);
  EXPECT_FALSE(r["nics_restored"].get<bool>());
  EXPECT_EQ(b.report.machine->nic({1, 0, 0})->reg(0xE00), 0x400u);
}

} // namespace

namespace {

// The operating system's forged tables are its own: each cycle's are given back once its resume
// has run. Kept, 64 of them a cycle filled the firmware's memory after about 250 cycles and the
// run ended in bad_alloc. Over 300 cycles the memory a boot holds stays what one cycle leaves.
TEST(S3Resume, ForgedTablesOfEveryCycleAreGivenBackAndMemoryStaysFlat) {
  for (const char *tamper : {"forged-table", "redirect-script-base"}) {
    SCOPED_TRACE(tamper);
    const auto run = [&](unsigned cycles) {
      json b = sim::boardToJson(sim::defaultBoard());
      b["s3_tamper"] = json::array();
      for (int i = 0; i < 64; ++i)
        b["s3_tamper"].push_back(tamper);
      sim::Board board = sim::parseBoard(b, "forged-tables", {});
      board.s3.cycles = cycles; // as `--s3 N` sets it (up to 1,000; the board key stops at 100)
      sim::Platform platform(board);
      const sim::BootReport report = platform.boot();
      EXPECT_EQ(report.s3Resumes.size(), cycles);
      for (const auto &c : report.s3Resumes)
        EXPECT_EQ(c.tampered.size(), 64u);
      return std::pair{report.dxe->memory().livePageBlocks(), report.s3Resumes.back().tampered};
    };
    const auto [oneCycle, firstTampers] = run(1);
    const auto [manyCycles, lastTampers] = run(300);
    EXPECT_EQ(manyCycles, oneCycle);
    // The last cycle's system got its pages where the first one's were.
    EXPECT_EQ(lastTampers, firstTampers);
  }
}

} // namespace
