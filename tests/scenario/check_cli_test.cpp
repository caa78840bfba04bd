// boardsim --check and --s3-attack-matrix from the command line: a sound run exits 0, a resume
// that refuses a table no lockbox vouches for is a finding (exit 1) that ends the run, and the
// attack matrix finds nothing broken on boards with and without run-time records.
#include "tests/support/boardsim_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using testsupport::RunResult;

// A board with one listed controller whose table lockbox's store (call 1) or set-attributes
// (call 2) fails at the close; the operating system then rewrites the first entry's value.
std::string lockboxCallFails(unsigned call) {
  return R"({"name": "lockbox-call-fails", "s3": 1, "s3_tamper": ["entry-value"],
  "setup_data": {"EthernetRegE00Enable": 1},
  "pci": [
    {"address": "00:1c.0", "registers": {"0x0": "0x7f018086", "0x8": "0x06040000",
                                         "0xc": "0x00010000", "0x18": "0x00010100"}},
    {"address": "00:1f.0", "registers": {"0x0": "0x7f028086", "0x8": "0x06010000"}},
    {"address": "01:00.0", "registers": {"0x0": "0x15338086", "0x8": "0x02000000",
                                         "0x10": "0x20000000"},
     "mmio": {"0xe00": "0x400", "0xe30": "0x10000"}}],
  "faults": [{"service": "Communicate", "call": )" +
         std::to_string(call) + R"(, "status": "EFI_DEVICE_ERROR"}]})";
}

struct CheckRun {
  const char *name;
  std::string board; // written to board.json when not empty
  std::string args;
  int exitCode;
  const char *out;              // a part of standard output
  const char *err;              // a part of standard error ("" for none expected)
  const char *errNot = nullptr; // what standard error must not say
};

void PrintTo(const CheckRun &r, std::ostream *os) {
  *os << r.name;
}

class CheckCli : public testsupport::BoardsimRunTest,
                 public ::testing::WithParamInterface<CheckRun> {};

TEST_P(CheckCli, EndsWithItsExitCodeAndSaysWhy) {
  const CheckRun &c = GetParam();
  if (!c.board.empty())
    write("board.json", c.board);
  const RunResult r = boardsim(c.args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.out));
  if (*c.err)
    EXPECT_THAT(r.err, HasSubstr(c.err));
  else
    EXPECT_EQ(r.err, "");
  if (c.errNot)
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(c.errNot)));
}

const CheckRun kRuns[] = {
    {"DefaultBoardIsSound", "", "--check", 0,
     "Check: 1 boot and 1 S3 resume checked, nothing broken", ""},
    {"StoreOfTheTableLockboxFailed", lockboxCallFails(1), "--check --board board.json", 1,
     "Check: boot 1: S3 resume 1 refused the boot script",
     "boardsim: check: boot 1: S3 resume 1 refused the boot script: no restored lockbox vouches "
     "for the table"},
    // The rewritten table stays in memory, since nothing restores it in place; the table lockbox
    // still holds the table as the boot closed it, which is no finding.
    {"RestoreInPlaceOfTheTableLockboxNotSet", lockboxCallFails(2), "--check --board board.json", 1,
     "Check: boot 1: S3 resume 1 refused the boot script",
     "boardsim: check: boot 1: S3 resume 1 refused the boot script: no restored lockbox vouches "
     "for the table at 0x40008000: the table lockbox is not restored in place",
     "does not hold the table's bytes"},
    {"TheBootThatBreaksOneIsTheLast", lockboxCallFails(1), "--check --boots 3 --board board.json",
     1, "Check: 1 boot and 1 S3 resume checked, the run ended at the first broken one",
     "boardsim: check"},
    {"AttackMatrixOnTheDefaultBoard", "", "--s3-attack-matrix", 0, "0 broken", ""},
    {"AttackMatrixWithTheTableUnprotected", lockboxCallFails(1),
     "--s3-attack-matrix --board board.json", 0, "0 broken", ""},
    {"AttackMatrixTakesNoBootOptions", "", "--s3-attack-matrix --boots 2", 2, "",
     "--s3-attack-matrix boots the board once"},
};

INSTANTIATE_TEST_SUITE_P(Runs, CheckCli, ::testing::ValuesIn(kRuns),
                         [](const auto &info) { return std::string(info.param.name); });

using CheckJson = testsupport::BoardsimRunTest;

TEST_F(CheckJson, TheAccountNamesWhatBrokeAndHoldsOnlyTheBootsThatRan) {
  write("board.json", lockboxCallFails(2));
  const RunResult r = boardsim("--check --json --boots 2 --board board.json");
  EXPECT_EQ(r.exitCode, 1);
  const auto account = nlohmann::json::parse(r.out);
  EXPECT_EQ(account["boots"].size(), 1u);
  EXPECT_THAT(account["check"]["broken"].get<std::vector<std::string>>(),
              ::testing::Contains(HasSubstr("S3 resume 1 refused the boot script: no restored "
                                            "lockbox vouches for the table at 0x40")));
}

} // namespace
