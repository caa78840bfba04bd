// The folder a boardsim run test works in lies right in the temporary directory and is gone when
// the test ends, whatever the test is named: a test run leaves nothing behind.
#include "tests/support/boardsim_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class RunFolder : public testsupport::BoardsimRunTest, public ::testing::WithParamInterface<int> {};

// Parameterized names ("Cli/RunFolder.IsRemovedWhole/0") hold '/'.
TEST_P(RunFolder, IsRemovedWhole) {
  ASSERT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(dir_.parent_path(), fs::temp_directory_path());
  write("file.txt", "something");
  TearDown();
  const std::string mine = "boardsim-run-" + std::to_string(::getpid()) + "-";
  for (const auto &entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(mine))
        << entry.path() << " is left behind";
}

INSTANTIATE_TEST_SUITE_P(Cli, RunFolder, ::testing::Values(0));

} // namespace
