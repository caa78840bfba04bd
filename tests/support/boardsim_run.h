// Running the boardsim program from a test: a private folder per test, files written into it and
// read back, and one run with its exit code, standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

struct RunResult {
  int exitCode;
  std::string out;
  std::string err;
};

class BoardsimRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    const ::testing::TestInfo &test = *::testing::UnitTest::GetInstance()->current_test_info();
    // One folder right in the temporary directory: the names of parameterized tests hold '/',
    // which would otherwise make a folder inside a folder, and only the inner one be removed.
    std::string name = "boardsim-run-" + std::to_string(::getpid()) + "-" + test.test_suite_name() +
                       "-" + test.name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Runs boardsim with `args` in the test's folder, after the shell commands `prefix`; standard
  // output goes to `stdoutTo` (and is read back only when that is out.txt), standard error to
  // err.txt.
  RunResult boardsim(const std::string &args, const std::string &stdoutTo = "out.txt",
                     const std::string &prefix = "") const {
    const std::string command = "cd '" + dir_.string() + "' && " + prefix + " exec " +
                                BOARDSIM_PATH + " " + args + " > " + stdoutTo + " 2> err.txt";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            stdoutTo == "out.txt" ? read(dir_ / "out.txt") : std::string(), read(dir_ / "err.txt")};
  }

  std::filesystem::path dir_;
};

} // namespace testsupport
