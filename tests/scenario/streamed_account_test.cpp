// The account of a run is written boot by boot: the JSON form is still the one document the whole
// account dumps to, and the summary kept for the end of the run comes back whole and in order,
// however much of it went to a temporary file.
#include "tests/support/boardsim_run.h"
#include "tools/boardsim/output_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::BoardsimRunTest;
using testsupport::RunResult;

class StreamedAccount : public BoardsimRunTest {};

TEST_F(StreamedAccount, TheJsonIsTheWholeDocumentDumpedAtOnce) {
  const std::string presence =
      std::string("--board ") + BOARDFW_SOURCE_DIR + "/docs/boards/presence-missing.json";
  struct Case {
    std::string args;
    size_t boots;
  };
  // Boots 3 to 12 of the default board are alike but for their numbers (one of two digits), so
  // their text is the previous boot's with the number changed.
  const Case cases[] = {{"", 1},       {"--boots 3", 3},         {"--s3 3", 1},
                        {"--s3 0", 1}, {"--boots 2 --check", 2}, {presence + " --boots 11", 11},
                        {"--boots 12", 12}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = boardsim(c.args + " --json");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out.substr(0, 2000);
    EXPECT_EQ(doc.dump(2) + "\n", r.out);
    ASSERT_EQ(doc["boots"].size(), c.boots);
    for (size_t i = 0; i < c.boots; ++i)
      EXPECT_EQ(doc["boots"][i]["boot"], i + 1);
  }
}

// The readable form ends with one summary line per boot, in order, and nothing after them.
TEST_F(StreamedAccount, TheSummaryHasEveryBootInOrder) {
  const RunResult r = boardsim("--boots 40");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const size_t summary = r.out.find("== Summary ==\n");
  ASSERT_NE(summary, std::string::npos);
  // Lines longer than the page are continued on indented lines.
  std::istringstream lines(r.out.substr(summary + 14));
  std::vector<std::string> boots;
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with(" "))
      boots.push_back(line.substr(0, line.find(':')));
  ASSERT_EQ(boots.size(), 40u);
  for (unsigned boot = 1; boot <= 40; ++boot)
    EXPECT_EQ(boots[boot - 1], "boot " + std::to_string(boot));
}

TEST(TextSpool, WhatSpillsToTheFileComesBackBeforeWhatStayedInMemory) {
  for (size_t limit : {0u, 5u, 64u, 1u << 20}) {
    SCOPED_TRACE(limit);
    boardsim::TextSpool spool(limit);
    std::string want;
    for (int i = 0; i < 200; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      spool.append(line);
      want += line;
    }
    std::ostringstream got;
    spool.copyTo(got);
    EXPECT_EQ(got.str(), want);
  }
}

} // namespace
