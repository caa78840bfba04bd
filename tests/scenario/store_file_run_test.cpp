// boardsim runs on a store file: names planted beside it, a linked store, many runs on one store
// at once, and a store that cannot be written.
#include "sim/services/store/store_file_lock.h"
#include "sim/services/store/variable_store.h"
#include "tests/support/boardsim_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

using testsupport::RunResult;

class StoreFileRun : public testsupport::BoardsimRunTest {
protected:
  // Runs boardsim with `args` in the test's folder, after the shell commands `prefix`.
  RunResult boardsim(const std::string &args, const std::string &prefix = "") const {
    return BoardsimRunTest::boardsim(args, "out.txt", prefix);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_))
      out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(StoreFileRun, ALinkPlantedAtTheOldTemporaryNameKeepsItsTargetUntouched) {
  std::ofstream(dir_ / "victim") << "precious";
  fs::create_symlink(dir_ / "victim", dir_ / "nv.bin.tmp");
  const RunResult run = boardsim("--nvram nv.bin");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(read(dir_ / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir_ / "nv.bin.tmp"));
  EXPECT_FALSE(sim::VariableStore::load(dir_ / "nv.bin").all().empty());
}

TEST_F(StoreFileRun, ALinkedStoreStaysALinkAndItsTargetKeepsTheVariables) {
  fs::create_directories(dir_ / "keep");
  fs::create_symlink("keep/real.bin", dir_ / "nv.bin");
  const RunResult first = boardsim("--nvram nv.bin --json");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("\"created\""), std::string::npos);
  const RunResult second = boardsim("--nvram nv.bin --json");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // The second run found what the first stored: nothing created again.
  EXPECT_EQ(second.out.find("\"created\""), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir_ / "nv.bin"));
  EXPECT_EQ(fs::read_symlink(dir_ / "nv.bin"), "keep/real.bin");
  EXPECT_FALSE(sim::VariableStore::load(dir_ / "keep" / "real.bin").all().empty());
}

// Every run that starts from a missing store creates the configuration variables; a run that
// started from another's store keeps them. With one run at a time, exactly one creates them.
TEST_F(StoreFileRun, ConcurrentRunsOnOneStoreLoseNoUpdate) {
  constexpr int kRuns = 8;
  std::string script = "cd '" + dir_.string() + "' && for i in";
  for (int i = 0; i < kRuns; ++i)
    script += " " + std::to_string(i);
  script += std::string("; do (") + BOARDSIM_PATH +
            " --nvram nv.bin --json > out$i 2> err$i; echo $? > rc$i) & done; wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  int creators = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto n = std::to_string(i);
    EXPECT_EQ(read(dir_ / ("rc" + n)), "0\n") << "run " << i << ": " << read(dir_ / ("err" + n));
    const std::string out = read(dir_ / ("out" + n));
    EXPECT_NE(out.find("\"kept\""), std::string::npos) << "run " << i;
    creators += out.find("\"created\"") != std::string::npos;
  }
  EXPECT_EQ(creators, 1) << "runs started from the same store and one update was lost";
  EXPECT_FALSE(sim::VariableStore::load(dir_ / "nv.bin").all().empty());
}

TEST_F(StoreFileRun, ARunThatMustNotWaitIsRefusedWhileAnotherHoldsTheStore) {
  sim::StoreFileLock held(dir_ / "nv.bin", sim::StoreFileLock::Wait::Never);
  const RunResult run = boardsim("--nvram nv.bin --nvram-no-wait");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("nv.bin is in use: another run holds nv.bin.lock"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "nv.bin")) << "the refused run touched the store";
}

// A store that cannot be written ends the run with exit 1, the file and the reason; the old
// store stays whole and nothing is left beside it.
TEST_F(StoreFileRun, AStoreThatCannotBeWrittenEndsTheRunWithTheReason) {
  struct Case {
    const char *what;
    std::string store;
    std::string prefix; // shell commands before boardsim
    std::string message;
  };
  const Case cases[] = {
      {"folder missing", "missing/nv.bin", "",
       "cannot open its lock file missing/nv.bin.lock: No such file or directory"},
      {"folder is a file", "out.txt/nv.bin", "",
       "cannot open its lock file out.txt/nv.bin.lock: Not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(boardsim("--nvram nv.bin").exitCode, 0);
    const std::string old = read(dir_ / "nv.bin");
    auto before = names();
    before.erase("out.txt");
    before.erase("err.txt");
    const RunResult run = boardsim("--nvram " + c.store, c.prefix);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("boardsim: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(read(dir_ / "nv.bin"), old);
    auto after = names();
    after.erase("out.txt");
    after.erase("err.txt");
    EXPECT_EQ(after, before);
  }
}

// The temporary files of a run killed mid-save are removed by the next run that holds the lock:
// only this store's, only regular files, and only those whose writer is no live process.
TEST_F(StoreFileRun, TemporaryFilesOfAKilledRunAreRemovedByTheNextRun) {
  // A process id that is surely no live process: a child that has ended and been reaped.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"nv.bin.tmp-" + dead + "-123", true},
      {"nv.bin.tmp-" + dead + "-18446744073709551615", true},
      {"nv.bin.tmp-" + live + "-7", false},    // a writer that is still running
      {"other.bin.tmp-" + dead + "-1", false}, // another store's
      {"nv.bin.tmp-" + dead, false},           // not the writer's pattern
      {"nv.bin.tmp-" + dead + "-1x", false},
      {"nv.bin.tmp-x-1", false},
      {"nv.bin.tmp", false},
  };
  for (const auto &c : cases)
    write(c.name, "partial");
  fs::create_directories(dir_ / ("nv.bin.tmp-" + dead + "-5"));       // a folder: kept
  fs::create_symlink("victim", dir_ / ("nv.bin.tmp-" + dead + "-6")); // a link: kept
  const RunResult run = boardsim("--nvram nv.bin");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const auto &c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / ("nv.bin.tmp-" + dead + "-5")));
  EXPECT_TRUE(fs::is_symlink(dir_ / ("nv.bin.tmp-" + dead + "-6")));
  EXPECT_FALSE(sim::VariableStore::load(dir_ / "nv.bin").all().empty());
}

// A folder the run may not write in, without a lock file yet: the reason given is the real one.
TEST_F(StoreFileRun, AReadOnlyFolderIsReportedAsSuch) {
  const auto folder = dir_ / "ro";
  fs::create_directories(folder);
  std::string reason;
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (!at.empty())
        std::system(("umount '" + at.string() + "'").c_str());
    }
  } unmount;
  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    reason = "Permission denied";
  } else if (std::system(
                 ("mount -t tmpfs -o ro tmpfs '" + folder.string() + "' 2>/dev/null").c_str()) ==
             0) {
    unmount.at = folder;
    reason = "Read-only file system";
  } else {
    GTEST_SKIP() << "cannot make a read-only folder here";
  }
  const RunResult run = boardsim("--nvram ro/nv.bin");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot open its lock file ro/nv.bin.lock: " + reason), std::string::npos)
      << run.err;
  std::error_code ignored; // TearDown removes the folder: it must be writable again
  fs::permissions(folder, fs::perms::owner_all, ignored);
}

// Hard links do not share a store: the run says so instead of letting it pass unnoticed.
TEST_F(StoreFileRun, AStoreWithASecondHardLinkIsNamedInANote) {
  ASSERT_EQ(boardsim("--nvram nv.bin").exitCode, 0);
  const RunResult alone = boardsim("--nvram nv.bin");
  EXPECT_EQ(alone.err.find("hard links"), std::string::npos) << alone.err;
  fs::create_hard_link(dir_ / "nv.bin", dir_ / "same.bin");
  const RunResult run = boardsim("--nvram same.bin");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("boardsim: note: the store same.bin has 2 names (hard links)"),
            std::string::npos)
      << run.err;
}

// A small file system of its own (root only: elsewhere the test is skipped) that holds the store
// and nothing more, so that the next save finds the disk full.
TEST_F(StoreFileRun, AFullDiskEndsTheRunWithTheReasonAndKeepsTheOldStore) {
  const auto mount = dir_ / "full";
  fs::create_directories(mount);
  if (::geteuid() != 0 ||
      std::system(
          ("mount -t tmpfs -o size=4k tmpfs '" + mount.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    fs::path at;
    ~Unmount() { std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{mount};
  ASSERT_EQ(boardsim("--nvram full/nv.bin").exitCode, 0);
  const std::string old = read(mount / "nv.bin");
  const RunResult run = boardsim("--nvram full/nv.bin");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot save variable store file full/nv.bin: "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_EQ(read(mount / "nv.bin"), old);
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(mount))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"nv.bin", "nv.bin.lock"}));
}

} // namespace
