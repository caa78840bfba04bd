// The fault matrix on the default board and two scenario boards (a presence series start and
// three Ethernet controllers), the cases it makes, and the invariants catching a broken boot.
#include "sim/board/board_json.h"
#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/boot_invariants.h"
#include "tools/boardsim/fault_matrix.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The default board with two more controllers on the root port's bus (devices 1 and 2).
sim::Board severalNics() {
  json doc = sim::boardToJson(sim::defaultBoard());
  for (unsigned device : {1u, 2u}) {
    json nic = {{"address", fmt::format("01:{:02x}.0", device)},
                {"mmio", {{"0xe00", "0x400"}, {"0xe30", "0x10000"}}},
                {"registers",
                 {{"0x0", "0x15338086"},
                  {"0x4", "0x6"},
                  {"0x8", "0x02000003"},
                  {"0x10", fmt::format("{:#x}", 0x20000000 + device * 0x100000)}}}};
    doc["pci"].push_back(nic);
  }
  doc["name"] = "several-nics";
  return sim::parseBoard(doc, "several-nics.json", {});
}

// The default board with the SMM instance, which records one register write at run time before
// its S3 sleep.
sim::Board smmRecords() {
  sim::Board board = sim::defaultBoard();
  board.smm.smmInstance = true;
  board.s3.cycles = 1;
  board.s3.smmRecords.push_back({0x20000E30, 0x12345});
  board.name = "smm-records";
  return board;
}

// The default board whose operating system rewrites the table in every way that changes it; with
// the table lockbox's set-attributes failed, the forgery stays in memory over the resume.
sim::Board tableTampered() {
  sim::Board board = sim::defaultBoard();
  board.s3.cycles = 2;
  board.s3.tamper = {sim::S3Tamper::TotalLength, sim::S3Tamper::EntryValue,
                     sim::S3Tamper::LastEntryValue, sim::S3Tamper::LastEntryAddress};
  board.name = "table-tampered";
  return board;
}

struct MatrixBoard {
  const char *name;
  sim::Board (*make)();
};

class FaultMatrix : public testing::TestWithParam<MatrixBoard> {};

TEST_P(FaultMatrix, EverySingleFaultLeavesTheInvariantsStanding) {
  const sim::Board board = GetParam().make();
  const boardsim::FaultMatrixResult r = boardsim::runFaultMatrix(board);
  // The clean boot reached the services that both halves depend on.
  for (const char *service : {"InstallPpi", "SetVariable", "AllocatePages"})
    EXPECT_GT(r.cleanCalls.count(service), 0u) << service;
  EXPECT_EQ(r.cases, boardsim::faultMatrixCases(r.cleanCalls, 48).size() + 1);
  std::string failures;
  for (const auto &f : r.failures)
    failures += f + "\n";
  EXPECT_TRUE(r.failures.empty()) << failures;
}

INSTANTIATE_TEST_SUITE_P(Boards, FaultMatrix,
                         testing::Values(MatrixBoard{"default", [] { return sim::defaultBoard(); }},
                                         MatrixBoard{"presence_missing",
                                                     [] {
                                                       return sim::loadBoardFile(
                                                           std::string(BOARDFW_SOURCE_DIR) +
                                                           "/docs/boards/presence-missing.json");
                                                     }},
                                         MatrixBoard{"several_nics", severalNics},
                                         MatrixBoard{"smm_records", smmRecords},
                                         MatrixBoard{"table_tampered", tableTampered}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FaultMatrixCases, EveryCallOnePastTheLastAndEveryCallAtOnce) {
  const auto cases = boardsim::faultMatrixCases({{"A", 2}, {"B", 0}}, 48);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto &c : cases)
    got.emplace_back(c.service, c.call);
  const std::vector<std::pair<std::string, uint32_t>> want = {{"A", 1}, {"A", 2}, {"A", 3},
                                                              {"A", 0}, {"B", 1}, {"B", 0}};
  EXPECT_EQ(got, want);
}

TEST(FaultMatrixCases, BusyServicesAreSampledTheSameWayEveryTime) {
  bool sampled = false;
  const auto cases = boardsim::faultMatrixCases({{"A", 1000}}, 20, &sampled);
  EXPECT_TRUE(sampled);
  EXPECT_LE(cases.size(), 22u);
  std::vector<uint32_t> calls;
  for (const auto &c : cases)
    calls.push_back(c.call);
  // First and last calls, one past the last, every call; strictly rising in between.
  EXPECT_EQ(calls.front(), 1u);
  EXPECT_EQ(calls[calls.size() - 3], 1000u);
  EXPECT_EQ(calls[calls.size() - 2], 1001u);
  EXPECT_EQ(calls.back(), 0u);
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end() - 1));
  EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end());
  bool again = false;
  EXPECT_EQ(boardsim::faultMatrixCases({{"A", 1000}}, 20, &again).size(), cases.size());
}

// A crash or a hang inside one case's boot costs that case only: the worker that booted it is
// replaced and every later case runs and holds, with one worker or several.
class LostCases : public testing::TestWithParam<unsigned> {};

TEST_P(LostCases, ACrashAndAHangCostOnlyTheirOwnCases) {
  const sim::Board board = sim::defaultBoard();
  boardsim::FaultMatrixOptions options;
  options.jobs = GetParam();
  options.timeoutMs = 300;
  options.beforeBoot = [](const boardsim::FaultCase &c) {
    if (c.service == "SetVariable" && c.call == 1)
      std::abort();
    if (c.service == "SetVariable" && c.call == 2)
      for (;;)
        pause();
  };
  const boardsim::FaultMatrixResult r = boardsim::runFaultMatrix(board, options);
  const std::vector<std::string> want = {
      fmt::format("SetVariable#1: crashed with signal {}", SIGABRT),
      "SetVariable#2: hung: no end after 300 ms"};
  EXPECT_EQ(r.failures, want);
  EXPECT_EQ(r.cases, boardsim::faultMatrixCases(r.cleanCalls, 48).size() + 1);

  // Every case came back once, in order, and the ones after the lost two ran to their end.
  const auto cases = boardsim::faultMatrixCases(r.cleanCalls, 48);
  std::vector<std::string> seen;
  size_t held = 0;
  boardsim::runFaultCases(board, cases, options, [&](size_t i, boardsim::FaultCaseResult c) {
    seen.push_back(boardsim::caseName(c.fault));
    EXPECT_EQ(boardsim::caseName(cases[i]), seen.back());
    held += c.verdict == boardsim::FaultCaseResult::Verdict::Held;
  });
  EXPECT_EQ(seen.size(), cases.size());
  EXPECT_EQ(held, cases.size() - 2);
}

INSTANTIATE_TEST_SUITE_P(Workers, LostCases, testing::Values(1u, 3u),
                         [](const auto &info) { return fmt::format("jobs{}", info.param); });

// A worker holds several cases and boardsim hears of their ends only when it looks: each case's
// time still counts from the end of the case before it, so slow cases in a row, each within the
// time allowed and together well beyond it, all hold.
TEST(FaultMatrixDeadline, SlowCasesInARowEachHaveTheirOwnTime) {
  boardsim::FaultMatrixOptions options;
  options.timeoutMs = 300;
  options.beforeBoot = [](const boardsim::FaultCase &) { usleep(200 * 1000); };
  const std::vector<boardsim::FaultCase> cases = {
      {"SetVariable", 1}, {"SetVariable", 2}, {"SetVariable", 3}, {"SetVariable", 4}};
  std::vector<std::string> verdicts;
  boardsim::runFaultCases(sim::defaultBoard(), cases, options,
                          [&](size_t, boardsim::FaultCaseResult c) {
                            verdicts.push_back(boardsim::verdictName(c.verdict));
                          });
  EXPECT_EQ(verdicts, std::vector<std::string>(cases.size(), "held"));
}

// What the matrix prints: with verbose, one verdict line per case (the status by name); after a
// broken case's lines, the faults entry that boots it on its own.
TEST(FaultMatrixProgress, VerboseNamesEveryCaseAndABrokenCaseHowToReproduceIt) {
  boardsim::FaultMatrixOptions options;
  options.verbose = true;
  options.beforeBoot = [](const boardsim::FaultCase &c) {
    if (c.service == "SetVariable" && c.call == 1)
      std::abort();
  };
  std::ostringstream progress;
  const boardsim::FaultMatrixResult r =
      boardsim::runFaultMatrix(sim::defaultBoard(), options, &progress);
  std::vector<std::string> lines;
  std::istringstream in(progress.str());
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  const auto verdicts = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
    return l.ends_with(": held") || l.ends_with(": crashed");
  });
  EXPECT_EQ(static_cast<size_t>(verdicts), r.cases);
  EXPECT_EQ(lines.front(), "no fault: held");
  const auto crashed =
      std::find(lines.begin(), lines.end(), "SetVariable#1 EFI_DEVICE_ERROR: crashed");
  ASSERT_NE(crashed, lines.end());
  ASSERT_LT(crashed + 2, lines.end());
  EXPECT_EQ(crashed[1], fmt::format("SetVariable#1: crashed with signal {}", SIGABRT));
  EXPECT_EQ(crashed[2], "  as a plain boot: \"faults\": [{\"service\": \"SetVariable\", "
                        "\"call\": 1, \"status\": \"EFI_DEVICE_ERROR\"}]");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.starts_with("  as a plain boot"); }),
            1);
}

// The board's own fault rules stay in every case, the clean boot included, which is judged as
// --check judges a plain boot; a broken case is told with the board's rules and its own.
TEST(FaultMatrixBoardRules, StayInEveryCaseAndInTheLinesThatReproduceOne) {
  sim::Board board = sim::defaultBoard();
  board.faults.push_back({"Communicate", 1, EFI_DEVICE_ERROR}); // the table lockbox's store
  boardsim::FaultMatrixOptions options;
  options.beforeBoot = [](const boardsim::FaultCase &c) {
    if (c.service == "SetVariable" && c.call == 1)
      std::abort();
  };
  std::ostringstream progress;
  const boardsim::FaultMatrixResult r = boardsim::runFaultMatrix(board, options, &progress);
  ASSERT_FALSE(r.failures.empty());
  EXPECT_EQ(r.failures.front().rfind("no fault: S3 resume 1 refused the boot script", 0), 0u)
      << r.failures.front();
  EXPECT_NE(progress.str().find(
                "  as a plain boot: \"faults\": [{\"service\": \"Communicate\", \"call\": 1, "
                "\"status\": \"EFI_DEVICE_ERROR\"}, {\"service\": \"SetVariable\", \"call\": 1, "
                "\"status\": \"EFI_DEVICE_ERROR\"}]\n"),
            std::string::npos)
      << progress.str();
  // Without the rule the same board's matrix holds.
  board.faults.clear();
  options.beforeBoot = nullptr;
  EXPECT_TRUE(boardsim::runFaultMatrix(board, options).failures.empty());
}

TEST(LostCleanBoot, ACrashMakesNoCases) {
  boardsim::FaultMatrixOptions options;
  options.beforeBoot = [](const boardsim::FaultCase &c) {
    if (c.service.empty())
      std::abort();
  };
  const boardsim::FaultMatrixPlan plan = boardsim::planFaultMatrix(sim::defaultBoard(), options);
  EXPECT_EQ(plan.clean.verdict, boardsim::FaultCaseResult::Verdict::Crashed);
  EXPECT_TRUE(plan.cases.empty());
}

// The checks themselves: a boot of the default board is clean, and each kind of damage to what it
// left behind is named.
class BrokenBoot : public testing::Test {
protected:
  sim::Board board = sim::defaultBoard();
  sim::Platform platform{board};
  sim::BootReport report = platform.boot();
  boardsim::BootAccount account = boardsim::makeBootAccount(report);

  // The lockbox of the closed table, to damage.
  boardsim::LockboxOutcome &tableLockbox() {
    const auto guid = *sim::Guid::parse("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
    for (auto &l : account.policy.lockboxes)
      if (l.guid == guid)
        return l;
    throw std::logic_error("no table lockbox");
  }

  std::vector<std::string> policy(bool recordingMayFail = false) {
    return boardsim::policyInvariantViolations(board, report, account, recordingMayFail);
  }
};

TEST_F(BrokenBoot, ACleanBootBreaksNothing) {
  EXPECT_TRUE(boardsim::sioInvariantViolations(board, report, account).empty());
  EXPECT_TRUE(policy().empty());
}

TEST_F(BrokenBoot, AControllerRegisterWithoutItsRecord) {
  account.policy.nics.at(0).registers.at(0xE00) = 0xF00;
  ASSERT_EQ(policy().size(), 1u);
  EXPECT_NE(policy()[0].find("no boot-script record"), std::string::npos) << policy()[0];
  EXPECT_TRUE(policy(true).empty()); // unless recording failed
}

TEST_F(BrokenBoot, TableLockboxThatDiffersFromTheTable) {
  auto &data = tableLockbox().data;
  std::fill(data.begin(), data.end(), 0);
  EXPECT_EQ(policy().size(), 2u); // differs from its copy and from the table
}

TEST_F(BrokenBoot, DuplicateUidsAndABadFree) {
  ASSERT_GE(account.interfaces.size(), 2u);
  account.interfaces[1].uid = account.interfaces[0].uid;
  report.dxe->memory().noteBadFree("FreePool of 0x1000: not a live pool block");
  const auto v = boardsim::sioInvariantViolations(board, report, account);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("bad free"), std::string::npos);
  EXPECT_NE(v[1].find("carry UID"), std::string::npos);
}

TEST_F(BrokenBoot, PeiStatusOtherThanTheFaultDictates) {
  board.faults.push_back({"InstallPpi", 1, 0x8000000000000007ull});
  const auto v = boardsim::sioInvariantViolations(board, report, account);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("SioEarlyInitPei returned"), std::string::npos);
}

// A run-time record changes the table lockbox (the header's total length, and the old end entry
// overwritten by the new entry's head); anything else is a real difference from the copy.
struct LockboxEdit {
  const char *name;
  size_t offset; // from the end when `fromEnd`
  bool fromEnd;
  uint8_t value;
  bool broken;
};

TEST(RunTimeRecords, TheTableLockboxMayDifferFromItsCopyOnlyWhereTheyWrite) {
  const sim::Board board = smmRecords();
  sim::Platform platform{board};
  const sim::BootReport report = platform.boot();
  const boardsim::BootAccount clean = boardsim::makeBootAccount(report);
  const auto tableGuid = *sim::Guid::parse("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
  ASSERT_TRUE(boardsim::policyInvariantViolations(board, report, clean, false).empty());
  const LockboxEdit edits[] = {
      {"a byte of a recorded entry", 13 + 19, false, 0x5A, true},
      {"the header's opcode", 0, false, 0xAB, true},
      {"the total length shrinks", 5, false, 0x00, true},
      {"the old end entry becomes no entry head", 3, true, 0x07, true},
      {"the old end entry's place holds a memory-write head of another length", 1, true, 0x1B,
       false},
  };
  for (const LockboxEdit &e : edits) {
    SCOPED_TRACE(e.name);
    boardsim::BootAccount account = clean;
    for (auto &l : account.policy.lockboxes)
      if (l.guid == tableGuid)
        l.data.at(e.fromEnd ? l.data.size() - e.offset : e.offset) = e.value;
    const auto v = boardsim::policyInvariantViolations(board, report, account, false);
    EXPECT_EQ(!v.empty(), e.broken);
    if (e.broken && !v.empty()) {
      EXPECT_EQ(v[0], "the table lockbox and its boot-time copy differ");
    }
  }
}

} // namespace
