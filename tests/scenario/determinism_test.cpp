// Two runs of boardsim with the same board and options write the same bytes: the access trace
// and the JSON account. Addresses that firmware sees come from the same places on every run, and
// what cannot (addresses inside a module image) is shown relative to its image.
#include "tests/support/two_runs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DeterminismTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("boardsim-determinism-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Output {
    std::string trace;
    std::string account;
  };
  // One boardsim run in its own process: `args`, plus the trace to a file and the account as JSON.
  Output run(const std::string &args, int n) const {
    const fs::path trace = dir_ / ("trace-" + std::to_string(n));
    const fs::path account = dir_ / ("account-" + std::to_string(n));
    const std::string command = std::string(BOARDSIM_PATH) + " " + args + " --trace '" +
                                trace.string() + "' --json > '" + account.string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return {readFile(trace), readFile(account)};
  }
  // The default board with `changes` merged in, written to a file; returns "--board FILE".
  std::string board(const json &changes) const {
    const fs::path file = dir_ / "board.json";
    const std::string command =
        std::string(BOARDSIM_PATH) + " --print-default-board > '" + file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    json doc = json::parse(readFile(file));
    doc.merge_patch(changes);
    std::ofstream(file) << doc.dump(2);
    return "--board '" + file.string() + "'";
  }

  fs::path dir_;
};

struct Case {
  const char *name;
  json board; // merged into the default board; null for the built-in board itself
  const char *options;
};

TEST_F(DeterminismTest, TwoRunsWriteTheSameTraceAndAccount) {
  const json badStatus = "0x8000000000000002"; // EFI_INVALID_PARAMETER
  const Case cases[] = {
      {"default board", nullptr, ""},
      {"three boots with two S3 cycles each", nullptr, "--boots 3 --s3=2"},
      {"S3 with a tampered table, an SMM instance and faults",
       {{"s3", 2},
        {"s3_tamper", {"redirect-script-base"}},
        {"smm", {{"smm_instance", true}}},
        {"faults",
         {{{"service", "FreePool"}, {"call", 1}, {"status", badStatus}},
          {{"service", "ReadSection"}, {"call", 2}, {"status", badStatus}}}}},
       "--boots 2"},
      {"a driver unloaded after its entry failed, beside an SMM instance",
       {{"smm", {{"smm_instance", true}}},
        {"faults", {{{"service", "LocateProtocol"}, {"call", 4}, {"status", badStatus}}}}},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = (c.board.is_null() ? std::string() : board(c.board)) + " " + c.options;
    const Output first = run(args, 1);
    const Output second = run(args, 2);
    ASSERT_FALSE(first.trace.empty());
    ASSERT_FALSE(first.account.empty());
    EXPECT_EQ(first.trace, second.trace);
    EXPECT_EQ(first.account, second.account);
  }
}

// What the default board's trace names: no status, priority level, memory type or known GUID as a
// number.
TEST_F(DeterminismTest, ServiceLinesNameStatusesLevelsAndKnownGuids) {
  const std::string trace = run("", 1).trace;
  std::istringstream lines(trace);
  size_t svc = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("svc ", 0) != 0 && line.rfind("# event notify ", 0) != 0)
      continue;
    ++svc;
    EXPECT_FALSE(std::regex_search(line, std::regex(" tpl [0-9]"))) << line;
    EXPECT_FALSE(std::regex_search(line, std::regex("memory type [0-9]"))) << line;
    // A configuration value read shows the value; every other result is a status name.
    static const std::regex valueRead("^svc Get(8|16|32|64|Bool|Size|Ptr) ");
    const size_t arrow = line.find(" -> ");
    if (arrow != std::string::npos && !std::regex_search(line, valueRead)) {
      EXPECT_EQ(line.compare(arrow + 4, 4, "EFI_"), 0) << line;
    }
  }
  EXPECT_GT(svc, 10u);
  for (const char *expected :
       {"svc InstallPpi SIO_EARLY_INIT_DONE_PPI_GUID -> EFI_SUCCESS",
        "svc LocateProtocol EFI_PCD_PROTOCOL_GUID -> EFI_SUCCESS",
        "svc CreateEventEx type 0x200 tpl TPL_NOTIFY group EFI_EVENT_GROUP_READY_TO_BOOT -> "
        "EFI_SUCCESS",
        "svc GetVariable \"Setup\" SETUP_VARIABLE_GUID size 900 -> EFI_SUCCESS",
        "svc AllocatePool memory type EfiBootServicesData size 0x8 -> EFI_SUCCESS",
        "svc AllocatePages AllocateMaxAddress 0xffffffff memory type EfiACPIMemoryNVS pages 1 -> "
        "EFI_SUCCESS",
        "# event notify 2 tpl TPL_CALLBACK"})
    EXPECT_NE(trace.find(expected), std::string::npos) << expected;
}

// The account reads each module's accesses from sections kept whether or not the trace is
// recorded: every shipped board tells the same account, readable and JSON, with and without it.
TEST_F(DeterminismTest, AccountIsTheSameWithAndWithoutTheTrace) {
  size_t boards = 0;
  for (const auto &entry : fs::directory_iterator(fs::path(BOARDFW_SOURCE_DIR) / "docs/boards")) {
    if (entry.path().extension() != ".json")
      continue;
    ++boards;
    const std::string args = "--board '" + entry.path().string() + "' --boots 2";
    for (const char *form : {"", " --json"}) {
      const fs::path plain = dir_ / "plain";
      const fs::path traced = dir_ / "traced";
      const std::string bin = std::string(BOARDSIM_PATH) + " " + args + form;
      // A broken invariant may end a board's run with a failing status, never a crash; the
      // outputs still match.
      const int plainStatus = std::system((bin + " > '" + plain.string() + "' 2>&1").c_str());
      const int tracedStatus = std::system(
          (bin + " --trace '" + (dir_ / "trace").string() + "' > '" + traced.string() + "' 2>&1")
              .c_str());
      EXPECT_TRUE(WIFEXITED(plainStatus) && WIFEXITED(tracedStatus)) << args << form;
      EXPECT_EQ(plainStatus, tracedStatus) << args << form;
      const std::string without = readFile(plain);
      EXPECT_FALSE(without.empty()) << args << form;
      EXPECT_EQ(without, readFile(traced)) << args << form;
    }
  }
  EXPECT_GT(boards, 0u);
}

// Every output of boardsim, not only the trace and the JSON account, is the same on every run:
// the readable account, the messages, the pictures, the tables of the matrices and of board sets
// (worker processes and all), for boots that go well and for boots with faults and bad inputs.
// Each command runs twice, in two processes, in two folders that hold the same files.
TEST_F(DeterminismTest, EveryOutputOfEveryKindOfRunIsTheSameOnEveryRun) {
  const fs::path templ = dir_ / "template.json";
  ASSERT_EQ(
      std::system((std::string(BOARDSIM_PATH) + " --print-default-board > '" + templ.string() + "'")
                      .c_str()),
      0);
  const json base = json::parse(readFile(templ));
  const auto variant = [&](const json &changes) {
    json doc = base;
    doc.merge_patch(changes);
    return doc.dump(2);
  };
  const json deviceError = "EFI_DEVICE_ERROR";
  const std::string faulty =
      variant({{"s3", 1},
               {"s3_tamper", {"entry-value"}},
               {"faults",
                {{{"service", "AllocatePool"}, {"call", 3}, {"status", deviceError}},
                 {{"service", "SetVariable"}, {"call", 2}, {"status", deviceError}},
                 {{"service", "ReadSection"}, {"call", 9}, {"status", deviceError}}}}});
  const std::string quiet = variant({{"s3", 0}});
  const std::string noTimer = variant({{"pm_timer", nullptr}});
  const std::string boards = BOARDFW_SOURCE_DIR "/docs/boards/";
  struct RunCase {
    const char *name;
    std::map<std::string, std::string> inputs;
    std::string args;
  };
  const RunCase cases[] = {
      {"the readable account, the trace and the pictures of a board with faults",
       {{"board.json", faulty}},
       "--board board.json --boots 2 --trace trace.txt --timeline timeline.json --vcd boot.vcd "
       "--acpi-out acpi"},
      {"the JSON account and the store of a board with faults",
       {{"board.json", faulty}},
       "--board board.json --boots 3 --json --nvram nv.bin"},
      {"the account of a board without a PM timer",
       {{"board.json", noTimer}},
       "--board board.json"},
      {"the fault matrix in two worker processes",
       {{"board.json", quiet}},
       "--fault-matrix --verbose --jobs 2 --board board.json"},
      {"the fault matrix's JSON Lines, one slice", {}, "--fault-matrix --json --shard 2/3"},
      {"a set of boards and its table",
       {{"board.json", quiet}},
       "--board board.json --board " + boards + "presence-missing.json --boots 2"},
      {"a set of boards under the fault matrix, in two workers",
       {},
       "--fault-matrix --jobs 2 --board " + boards},
      {"the Super I/O fits", {}, "--sio-fits --limit 8"},
      {"the S3 attack matrix", {}, "--s3-attack-matrix"},
      {"a board file with a syntax error",
       {{"board.json", "{\"s3\": 1,\n}"}},
       "--board board.json"},
      {"a damaged store file", {{"nv.bin", "not a store"}}, "--nvram nv.bin"},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = testsupport::runInFreshFolder(dir_ / "first", c.inputs, c.args);
    const auto second = testsupport::runInFreshFolder(dir_ / "second", c.inputs, c.args);
    EXPECT_FALSE(first.outputs.at("(stdout)").empty() && first.outputs.at("(stderr)").empty())
        << "the run printed nothing";
    EXPECT_EQ(testsupport::firstDifference(first, second), "");
  }
}

} // namespace
