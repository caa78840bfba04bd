// Runs over several boards: slices of a run that add up to the whole run, the table that --merge
// makes from the slices' lines, and the requests a set refuses.
#include "tests/support/boardsim_run.h"
#include "tools/boardsim/board_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::BoardsimRunTest;
using testsupport::RunResult;

const std::string kBoards = fmt::format("--board {0}/docs/boards/presence-missing.json --board "
                                        "{0}/docs/boards/controller-without-window.json",
                                        BOARDFW_SOURCE_DIR);

class BoardSet : public BoardsimRunTest {};

// The fault matrix (clean boots and cases) and plain boots (whole boards) alike.
TEST_F(BoardSet, SlicesConcatenatedAreTheWholeRunAndMergeToItsTable) {
  for (const std::string mode : {"--fault-matrix", "--boots 2"}) {
    SCOPED_TRACE(mode);
    const std::string args = mode + " --json " + kBoards;
    const RunResult whole = boardsim(args);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    ASSERT_FALSE(whole.out.empty());
    for (unsigned n = 1; n <= 4; ++n) {
      std::string files;
      std::string joined;
      for (unsigned k = 1; k <= n; ++k) {
        const std::string file = fmt::format("slice-{}-of-{}.jsonl", k, n);
        const RunResult slice = boardsim(fmt::format("{} --shard {}/{}", args, k, n), file);
        ASSERT_EQ(slice.exitCode, 0) << slice.err;
        joined += read(dir_ / file);
        files += " " + file;
      }
      EXPECT_EQ(joined, whole.out) << n << " slices";
      const RunResult merged = boardsim("--merge" + files);
      EXPECT_EQ(merged.exitCode, whole.exitCode);
      EXPECT_EQ(merged.out, whole.err) << n << " slices";
    }
  }
}

TEST_F(BoardSet, AFolderRunsItsBoardFilesInNameOrder) {
  std::filesystem::create_directory(dir_ / "boards");
  write("boards/b.json", R"({"name": "second"})");
  write("boards/a.json", R"({"name": "first"})");
  write("boards/notes.txt", "not a board");
  const RunResult r = boardsim("--board boards --json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> boards;
  for (std::string line; std::getline(lines, line);)
    boards.push_back(nlohmann::json::parse(line)["board"]);
  EXPECT_EQ(boards, (std::vector<std::string>{"boards/a.json", "boards/b.json"}));
}

// A merge counts every line's broken invariants and says so in its exit code; what is not a
// result of boardsim --json is refused with the file and line, and so is nothing at all.
TEST_F(BoardSet, MergeTellsBrokenFromHeldAndRefusesWhatIsNoResult) {
  const std::string held = R"({"kind":"fault_case","board":"a","broken":[]})";
  const std::string broken = R"({"kind":"boot","board":"b","broken":["boot 1: x","boot 1: y"]})";
  struct Case {
    const char *name;
    std::string text;
    int exitCode;
    const char *says;
  };
  const Case cases[] = {
      {"held", held + "\n" + held + "\n", 0, "a      held          2       0"},
      {"broken", held + "\n" + broken + "\n", 1, "b      broken        1       2"},
      {"not json", held + "\n{oops\n", 2, "in.jsonl:2: not a result line"},
      {"another kind", R"({"kind":"summary","board":"a","broken":[]})", 2,
       "in.jsonl:1: not a result line"},
      {"no broken list", R"({"kind":"boot","board":"a"})", 2, "in.jsonl:1: not a result line"},
      {"empty", "", 2, "hold no results"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write("in.jsonl", c.text);
    const RunResult r = boardsim("--merge in.jsonl");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  const RunResult missing = boardsim("--merge nowhere.jsonl");
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("cannot read nowhere.jsonl"), std::string::npos) << missing.err;
}

TEST_F(BoardSet, RefusedRequests) {
  std::filesystem::create_directory(dir_ / "empty");
  struct Case {
    const char *args;
    const char *says;
  };
  const Case cases[] = {
      {"--shard 0/2", "expected K/N"},
      {"--shard 3/2", "expected K/N"},
      {"--shard 2", "expected K/N"},
      {"--shard 1/0", "expected K/N"},
      {"--shard 1/x", "expected K/N"},
      {"--jobs 2", "--jobs needs --fault-matrix"},
      {"--jobs 0 --fault-matrix", "from 1 to 256"},
      {"--board empty", "no board files"},
      {"--shard 1/2 --trace t.txt", "--trace works on one board at a time"},
      {"--board empty --board empty --nvram s.bin", "--nvram works on one board at a time"},
      {"--merge a.jsonl --board b.json", "--merge reads the JSON Lines"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = boardsim(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The many-machine script on this machine only: its slices' lines in order are the whole run's,
// and its table and exit status are the merge's. Arguments reach boardsim as they are.
TEST_F(BoardSet, TheParallelScriptRunsTheSlicesAndMergesThem) {
  if (std::string(PARALLEL_PATH).empty())
    GTEST_SKIP() << "GNU parallel is not installed (scripts/deps.sh installs it)";
  const std::string script = std::string(BOARDFW_SOURCE_DIR) +
                             "/scripts/parallel-fault-matrix.sh --boardsim " + BOARDSIM_PATH;
  const RunResult whole = boardsim("--fault-matrix --json " + kBoards);
  ASSERT_EQ(whole.exitCode, 0) << whole.err;

  const std::string command = "cd '" + dir_.string() + "' && " + script +
                              " --shards 3 --out results -- " + kBoards + " > table.txt 2> err.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read(dir_ / "err.txt");
  EXPECT_EQ(read(dir_ / "results" / "results.jsonl"), whole.out);
  EXPECT_EQ(read(dir_ / "table.txt"), whole.err);

  // A board name with shell syntax in it is a file name like any other, on every slice.
  const std::string hostile = "cd '" + dir_.string() + "' && " + script +
                              " --shards 2 -- --board 'a b;touch made.json' > table.txt 2> err.txt";
  const int refused = std::system(hostile.c_str());
  ASSERT_TRUE(WIFEXITED(refused));
  EXPECT_EQ(WEXITSTATUS(refused), 2);
  EXPECT_NE(read(dir_ / "err.txt").find("a b;touch made.json"), std::string::npos)
      << read(dir_ / "err.txt");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made.json"));

  // GNU parallel's replacement strings in a board's path are text too, and a newline in it stays
  // inside the board's one row of the table.
  std::filesystem::copy_file(std::string(BOARDFW_SOURCE_DIR) + "/docs/boards/presence-missing.json",
                             dir_ / "b @SHARD@ {#} {=1=}\nline.json");
  const std::string odd = "cd '" + dir_.string() +
                          "' && name=$(printf 'b @SHARD@ {#} {=1=}\\nline.json') && " + script +
                          " --shards 2 -- --board \"$name\" > table.txt 2> err.txt";
  const int ran = std::system(odd.c_str());
  ASSERT_TRUE(WIFEXITED(ran));
  EXPECT_EQ(WEXITSTATUS(ran), 0) << read(dir_ / "err.txt");
  EXPECT_NE(read(dir_ / "table.txt").find("\nb @SHARD@ {#} {=1=}\\x0aline.json  held "),
            std::string::npos)
      << read(dir_ / "table.txt");
}

TEST(ShardRange, TheSlicesCoverEveryUnitOnceInOrder) {
  for (size_t total : {0u, 1u, 5u, 103u})
    for (unsigned n = 1; n <= 7; ++n) {
      size_t next = 0;
      for (unsigned k = 1; k <= n; ++k) {
        const auto [begin, end] = boardsim::shardRange({k, n}, total);
        EXPECT_EQ(begin, next) << total << " " << k << "/" << n;
        EXPECT_LE(end - begin, total / n + 1);
        next = end;
      }
      EXPECT_EQ(next, total);
    }
}

} // namespace
