// --report: one HTML page that stands alone (no script, nothing to fetch, and a policy of its own
// that forbids both), with each boot's account as boardsim prints it, a timeline picture per boot,
// and the bus accesses per device and code, counted as the trace counts them. Where Chromium is
// installed it opens the page headless: the DOM it builds holds the same accounts, and it takes a
// screenshot of the size asked for.
#include "tests/support/boardsim_run.h"
#include "tests/support/picture_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::accessLines;
using testsupport::kPictureRuns;
using testsupport::PictureRun;

std::string unescape(std::string text) {
  for (const auto &[entity, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                  std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}})
    for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += 1)
      text.replace(at, std::string_view(entity).size(), c);
  return text;
}

// The text of the page's accounts, in order, as a reader sees it (the line break the parser drops
// after <pre> dropped).
std::string accountsOf(const std::string &html) {
  static const std::regex pre(R"re(<pre class="account" id="[^"]*">\n?([\s\S]*?)</pre>)re");
  std::string out;
  for (std::sregex_iterator it(html.begin(), html.end(), pre), end; it != end; ++it)
    out += unescape((*it)[1].str());
  return out;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    ++n;
  return n;
}

// One boot's access table: its column heads and the numbers of its total row.
struct AccessTable {
  std::vector<std::string> columns; // "module SioConfigDxe", ..., "total"
  std::vector<size_t> totals;
};

std::vector<AccessTable> accessTables(const std::string &html) {
  static const std::regex table(R"re(<table class="accesses">([\s\S]*?)</table>)re");
  static const std::regex head(R"re(<th>([^<]*)</th>)re");
  static const std::regex number(R"re(<td[^>]*>(\d+)</td>)re");
  std::vector<AccessTable> tables;
  for (std::sregex_iterator it(html.begin(), html.end(), table), end; it != end; ++it) {
    const std::string body = (*it)[1].str();
    AccessTable t;
    const std::string firstRow = body.substr(0, body.find("</tr>"));
    for (std::sregex_iterator h(firstRow.begin(), firstRow.end(), head); h != end; ++h)
      t.columns.push_back(unescape((*h)[1].str()));
    t.columns.erase(t.columns.begin()); // "device"
    const std::string lastRow = body.substr(body.rfind("<tr><th>total</th>"));
    for (std::sregex_iterator n(lastRow.begin(), lastRow.end(), number); n != end; ++n)
      t.totals.push_back(std::stoul((*n)[1].str()));
    tables.push_back(std::move(t));
  }
  return tables;
}

// Per boot of a trace: the number of accesses, and those under each module's header.
struct TraceCounts {
  size_t all = 0;
  std::map<std::string, size_t> perModule; // "module NAME"
};

std::vector<TraceCounts> traceCounts(const std::string &trace) {
  std::vector<TraceCounts> boots;
  std::istringstream in(trace);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# boot ")) {
      boots.emplace_back();
    } else if (line.starts_with("# module ")) {
      section = "module " + line.substr(9);
    } else if (line.starts_with("# event ")) {
      section.clear();
    } else if (line.starts_with("io ") || line.starts_with("mem ")) {
      ++boots.back().all;
      if (!section.empty())
        ++boots.back().perModule[section];
    }
  }
  return boots;
}

class ReportPage : public testsupport::BoardsimRunTest,
                   public ::testing::WithParamInterface<PictureRun> {};

TEST_P(ReportPage, StandsAloneAndHoldsTheAccountsPicturesAndCounts) {
  const PictureRun &c = GetParam();
  const auto r = boardsim(c.args + " --report run.html --trace boot.trace");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string html = read(dir_ / "run.html");

  // Nothing to run and nothing to fetch: the one address is the SVG namespace, which names and
  // loads nothing.
  for (const char *banned : {"<script", " src=", " href=", "url(", "@import", "<link", "<iframe"})
    EXPECT_EQ(count(html, banned), 0u) << banned;
  EXPECT_EQ(count(html, "://"), count(html, "xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(html.find(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none';)"),
            std::string::npos);

  EXPECT_EQ(accountsOf(html), r.out);
  EXPECT_EQ(count(html, "<svg "), c.boots);

  const std::vector<TraceCounts> counts = traceCounts(read(dir_ / "boot.trace"));
  const std::vector<AccessTable> tables = accessTables(html);
  ASSERT_EQ(counts.size(), c.boots);
  ASSERT_EQ(tables.size(), c.boots);
  for (size_t b = 0; b < c.boots; ++b) {
    SCOPED_TRACE("boot " + std::to_string(b + 1));
    const AccessTable &t = tables[b];
    ASSERT_EQ(t.totals.size(), t.columns.size());
    EXPECT_EQ(t.columns.back(), "total");
    EXPECT_EQ(t.totals.back(), counts[b].all);
    for (const auto &[module, n] : counts[b].perModule) {
      auto column = std::find(t.columns.begin(), t.columns.end(), module);
      ASSERT_NE(column, t.columns.end()) << module;
      EXPECT_EQ(t.totals[static_cast<size_t>(column - t.columns.begin())], n) << module;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportPage, ::testing::ValuesIn(kPictureRuns),
                         [](const auto &info) { return std::string(info.param.name); });

using ReportLimits = testsupport::BoardsimRunTest;

// A long run draws the first boots and tells every boot: the page stays readable in size and
// still holds the whole account.
TEST_F(ReportLimits, PicturesOfTheFirstBootsAccountsOfAll) {
  const auto r = boardsim("--boots 12 --report run.html");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string html = read(dir_ / "run.html");
  EXPECT_EQ(count(html, "<svg "), 10u);
  EXPECT_EQ(count(html, "<table class=\"accesses\">"), 10u);
  EXPECT_EQ(count(html, "<pre class=\"account\""), 13u); // twelve boots and the closing lines
  EXPECT_EQ(accountsOf(html), r.out);
}

// The page as a browser builds it: headless Chromium's DOM holds the accounts boardsim printed,
// and its screenshot is a PNG of the window's size.
TEST_F(ReportLimits, ChromiumReadsThePageAsBoardsimPrintedIt) {
  if (std::string(CHROMIUM_PATH).empty())
    GTEST_SKIP() << "Chromium is not installed (scripts/deps.sh installs it when it can: it is "
                    "optional)";
  const auto r = boardsim("--s3 --report run.html");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string browser = std::string("timeout 120 ") + CHROMIUM_PATH +
                              " --headless --no-sandbox --disable-gpu --no-first-run"
                              " --disable-extensions --user-data-dir='" +
                              (dir_ / "profile").string() + "' --window-size=1280,1600 ";
  const std::string page = "'file://" + (dir_ / "run.html").string() + "'";
  const std::string dump = "cd '" + dir_.string() + "' && " + browser + "--dump-dom " + page +
                           " > dom.html 2> chromium.err";
  ASSERT_EQ(std::system(dump.c_str()), 0) << read(dir_ / "chromium.err");
  const std::string dom = read(dir_ / "dom.html");
  EXPECT_EQ(accountsOf(dom), r.out);
  EXPECT_EQ(count(dom, "<svg "), 1u);
  EXPECT_EQ(count(dom, "<script"), 0u);

  const std::string shot = "cd '" + dir_.string() + "' && " + browser + "--screenshot='" +
                           (dir_ / "run.png").string() + "' " + page + " 2> chromium.err";
  ASSERT_EQ(std::system(shot.c_str()), 0) << read(dir_ / "chromium.err");
  const std::string png = read(dir_ / "run.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
      v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 1600u);
}

} // namespace
