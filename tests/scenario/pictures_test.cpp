// The pictures of a run: --timeline writes a Trace Event Format document that keeps the format's
// rules (events well formed, slices nested per track, time moving forward on every track), holds
// every access of the trace (a run of reads of one register as one slice) and gives every phase
// width; --vcd-bits writes a Value Change Dump from which sigrok-cli reads back every access of
// the trace, in order.
#include "tests/support/boardsim_run.h"
#include "tests/support/picture_runs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Pictures = testsupport::BoardsimRunTest;

using testsupport::accessLines;
using testsupport::kPictureRuns;
using testsupport::PictureRun;

// The format's rules, checked on a whole document; returns the first rule broken, or "".
std::string formatProblem(const json &doc) {
  if (!doc.is_object() || !doc.contains("traceEvents") || !doc["traceEvents"].is_array())
    return "no traceEvents list";
  std::map<std::pair<int, int>, double> lastTs;
  std::map<std::pair<int, int>, std::vector<double>> openEnds; // per track, enclosing slice ends
  std::set<std::pair<int, int>> named;
  for (const json &e : doc["traceEvents"]) {
    const std::string where = e.dump().substr(0, 120);
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("ph") ||
        !e["ph"].is_string() || !e.contains("pid") || !e["pid"].is_number_integer() ||
        !e.contains("tid") || !e["tid"].is_number_integer())
      return "event without name, ph, pid or tid: " + where;
    const std::string ph = e["ph"];
    const std::pair track{e["pid"].get<int>(), e["tid"].get<int>()};
    if (ph == "M") {
      static const std::set<std::string> kMeta{"process_name", "process_sort_index", "thread_name",
                                               "thread_sort_index"};
      if (!kMeta.contains(e["name"]) || !e.contains("args") || !e["args"].is_object())
        return "bad metadata event: " + where;
      if (e["name"] == "thread_name")
        named.insert(track);
      continue;
    }
    if (ph != "X" && ph != "i")
      return "phase other than X, i or M: " + where;
    if (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0)
      return "event without a time: " + where;
    if (!named.contains(track))
      return "event on a track without a name: " + where;
    const double ts = e["ts"];
    if (lastTs.contains(track) && ts < lastTs[track])
      return "time goes back on its track: " + where;
    lastTs[track] = ts;
    auto &ends = openEnds[track];
    while (!ends.empty() && ends.back() <= ts)
      ends.pop_back();
    if (ph == "i") {
      if (!e.contains("s") || (e["s"] != "t" && e["s"] != "p" && e["s"] != "g"))
        return "instant without a scope: " + where;
      continue;
    }
    if (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0)
      return "slice without a duration: " + where;
    const double end = ts + e["dur"].get<double>();
    if (!ends.empty() && end > ends.back())
      return "slice overlaps the slice it starts in: " + where;
    ends.push_back(end);
  }
  return "";
}

class TimelineRun : public Pictures, public ::testing::WithParamInterface<PictureRun> {};

TEST_P(TimelineRun, KeepsTheFormatsRulesAndHoldsEveryAccess) {
  const PictureRun &c = GetParam();
  const testsupport::RunResult r = boardsim(c.args + " --timeline boot.json --trace boot.trace");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(read(dir_ / "boot.json"));
  ASSERT_EQ(formatProblem(doc), "");

  // Track names per boot, and the device instants in time order.
  std::map<int, std::set<std::string>> tracks;
  std::map<std::pair<int, int>, std::string> trackName;
  for (const json &e : doc["traceEvents"])
    if (e["name"] == "thread_name") {
      tracks[e["pid"]].insert(e["args"]["name"].get<std::string>());
      trackName[{e["pid"], e["tid"]}] = e["args"]["name"];
    }
  // The device tracks' events in time order: an instant per access, a slice per run of reads of
  // one register.
  struct DeviceEvent {
    double ts;
    json event;
  };
  std::vector<DeviceEvent> deviceEvents;
  double lastOfPreviousBoot = 0, lastOfThisBoot = 0;
  int boot = 0;
  for (const json &e : doc["traceEvents"]) {
    if (e["ph"] == "M")
      continue;
    if (e["pid"] != boot) { // boots follow one another in the file and on the clock
      EXPECT_EQ(e["pid"].get<int>(), boot + 1);
      boot = e["pid"];
      lastOfPreviousBoot = lastOfThisBoot;
      EXPECT_GE(e["ts"].get<double>(), lastOfPreviousBoot) << "boot " << boot;
    }
    lastOfThisBoot = std::max(lastOfThisBoot, e["ts"].get<double>() + e.value("dur", 0.0));
    if (trackName[{e["pid"], e["tid"]}].starts_with("device: "))
      deviceEvents.push_back({e["ts"].get<double>(), e});
  }
  // An instant marks its access's end, a slice the start of its run: an access that ends where a
  // run starts comes before it.
  std::stable_sort(deviceEvents.begin(), deviceEvents.end(), [](const auto &a, const auto &b) {
    if (a.ts != b.ts)
      return a.ts < b.ts;
    return a.event["ph"] == "i" && b.event["ph"] != "i";
  });
  // Walked against the trace: an instant is its access line; a slice stands for the run of reads
  // that starts at its first line and ends at its last, all of one register, and a run is never
  // cut short (the line after it reads another register, or is no read).
  const std::vector<std::string> lines = accessLines(read(dir_ / "boot.trace"));
  auto registerOf = [](const std::string &line) { return line.substr(0, line.rfind(' ')); };
  size_t at = 0;
  for (const DeviceEvent &d : deviceEvents) {
    ASSERT_LT(at, lines.size()) << d.event.dump();
    if (d.event["ph"] == "i") {
      EXPECT_EQ(d.event["name"], lines[at]) << "access " << at;
      ++at;
      continue;
    }
    const json &args = d.event["args"];
    const size_t reads = args["reads"];
    ASSERT_GE(reads, 2u) << d.event.dump();
    ASSERT_LE(at + reads, lines.size()) << d.event.dump();
    EXPECT_EQ(args["first"], lines[at]);
    EXPECT_EQ(args["last"], lines[at + reads - 1]);
    const std::string reg = registerOf(lines[at]);
    EXPECT_TRUE(reg.find(" r") != std::string::npos) << reg;
    EXPECT_EQ(d.event["name"], reg + " x" + std::to_string(reads));
    for (size_t k = at; k < at + reads; ++k)
      EXPECT_EQ(registerOf(lines[k]), reg) << "access " << k;
    if (at + reads < lines.size()) {
      EXPECT_NE(registerOf(lines[at + reads]), reg) << "the run goes on at access " << at + reads;
    }
    at += reads;
  }
  EXPECT_EQ(at, lines.size()) << "accesses of the trace missing from the timeline";

  ASSERT_EQ(tracks.size(), c.boots);
  for (const auto &[pid, names] : tracks) {
    for (const char *t : {"PEI", "DXE", "module SioEarlyInitPei", "module SioConfigDxe",
                          "module BoardPciPolicyDxe", "device: Super I/O chip at 0x2e"})
      EXPECT_TRUE(names.contains(t)) << "boot " << pid << " has no track " << t;
    EXPECT_EQ(names.contains("reset"), c.resets) << "boot " << pid;
    EXPECT_EQ(names.contains("ready-to-boot"), !c.resets) << "boot " << pid;
    for (unsigned n = 1; n <= 4; ++n)
      EXPECT_EQ(names.contains("S3 cycle " + std::to_string(n)), n <= c.s3Cycles)
          << "boot " << pid << " cycle " << n;
  }
}

// Every phase has width of its own, in the boot's order: none shorter than the pictures' minimum
// (20 us), each starting where the one before it ended or later, even those in which virtual
// time stands still (ready-to-lock, ready-to-boot, an S3 cycle).
TEST_P(TimelineRun, EveryPhaseHasWidthInTheBootsOrder) {
  const PictureRun &c = GetParam();
  const testsupport::RunResult r = boardsim(c.args + " --timeline boot.json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(read(dir_ / "boot.json"));
  std::map<std::pair<int, int>, std::string> trackName;
  for (const json &e : doc["traceEvents"])
    if (e["name"] == "thread_name")
      trackName[{e["pid"], e["tid"]}] = e["args"]["name"];
  std::map<int, std::vector<std::pair<double, double>>> phases; // per boot: start, end
  std::map<int, std::vector<std::string>> names;
  for (const json &e : doc["traceEvents"]) {
    if (e["ph"] != "X")
      continue;
    const std::string &track = trackName[{e["pid"], e["tid"]}];
    if (e["name"] != track) // a phase is the slice named as its track
      continue;
    const double ts = e["ts"], dur = e["dur"];
    EXPECT_GE(dur, 20.0) << e.dump();
    phases[e["pid"]].emplace_back(ts, ts + dur);
    names[e["pid"]].push_back(track);
  }
  ASSERT_EQ(phases.size(), c.boots);
  for (auto &[boot, list] : phases) {
    std::sort(list.begin(), list.end());
    for (size_t i = 1; i < list.size(); ++i)
      EXPECT_GE(list[i].first, list[i - 1].second)
          << "boot " << boot << ": phase " << i << " starts inside the one before it";
    // PEI, DXE, then (unless a reset ends the boot) ready-to-lock, ready-to-boot and the cycles.
    const size_t expected = c.resets ? 2 : 4 + c.s3Cycles;
    EXPECT_GE(list.size(), expected) << "boot " << boot;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, TimelineRun, ::testing::ValuesIn(kPictureRuns),
                         [](const auto &info) { return std::string(info.param.name); });

// A broken document is caught by the rules the test above applies.
TEST(TimelineRules, CatchBrokenDocuments) {
  const std::string names =
      R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"t"}},)";
  const struct {
    const char *what;
    std::string events;
  } cases[] = {
      {"time goes back", names + R"({"name":"a","ph":"i","s":"t","pid":1,"tid":1,"ts":5},
                                   {"name":"b","ph":"i","s":"t","pid":1,"tid":1,"ts":4})"},
      {"slices overlap", names + R"({"name":"a","ph":"X","pid":1,"tid":1,"ts":0,"dur":5},
                                   {"name":"b","ph":"X","pid":1,"tid":1,"ts":3,"dur":5})"},
      {"no duration", names + R"({"name":"a","ph":"X","pid":1,"tid":1,"ts":0})"},
      {"unnamed track", R"({"name":"a","ph":"i","s":"t","pid":1,"tid":2,"ts":0})"},
      {"unknown phase", names + R"({"name":"a","ph":"Q","pid":1,"tid":1,"ts":0})"},
  };
  for (const auto &c : cases)
    EXPECT_NE(formatProblem(json::parse("{\"traceEvents\": [" + c.events + "]}")), "") << c.what;
  EXPECT_EQ(formatProblem(json::parse("{\"traceEvents\": [" + names +
                                      R"({"name":"a","ph":"X","pid":1,"tid":1,"ts":0,"dur":5},
                   {"name":"b","ph":"X","pid":1,"tid":1,"ts":1,"dur":4},
                   {"name":"c","ph":"X","pid":1,"tid":1,"ts":5,"dur":0}]})")),
            "");
}

// The accesses sigrok-cli reads back from a VCD file: one per rising strobe, with the address,
// data and width lines as they stand at that sample.
std::vector<std::string> accessesFromCapture(const std::string &csv) {
  std::vector<std::string> out;
  std::istringstream in(csv);
  std::vector<std::string> columns;
  std::map<std::string, bool> previous;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';' || line.starts_with("META "))
      continue;
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');)
      cells.push_back(cell);
    if (columns.empty()) {
      columns = cells;
      continue;
    }
    std::map<std::string, bool> value;
    for (size_t i = 0; i < columns.size() && i < cells.size(); ++i)
      value[columns[i]] = cells[i] == "1";
    auto number = [&](const std::string &prefix, unsigned bits) {
      uint64_t n = 0;
      for (unsigned b = 0; b < bits; ++b)
        n |= uint64_t{value[prefix + std::to_string(b)]} << b;
      return n;
    };
    for (const char *bus : {"io", "mem"})
      for (const char *strobe : {"rd", "wr"}) {
        const std::string name = std::string(bus) + "_" + strobe;
        if (value[name] && !previous[name]) {
          const unsigned width = 8u << number(std::string(bus) + "_width", 2);
          char text[80];
          std::snprintf(text, sizeof text, "%s %c%u 0x%llx 0x%llx", bus,
                        strobe[0] == 'r' ? 'r' : 'w', width,
                        static_cast<unsigned long long>(
                            number(std::string(bus) + "_addr", std::string(bus) == "io" ? 16 : 64)),
                        static_cast<unsigned long long>(number(std::string(bus) + "_data", 32)));
          out.push_back(text);
        }
      }
    previous = value;
  }
  return out;
}

class CaptureRun : public Pictures, public ::testing::WithParamInterface<PictureRun> {};

TEST_P(CaptureRun, SigrokReadsBackEveryAccess) {
  if (std::string(SIGROK_CLI_PATH).empty())
    GTEST_SKIP() << "sigrok-cli is not installed (scripts/deps.sh installs it)";
  const PictureRun &c = GetParam();
  const testsupport::RunResult r = boardsim(c.args + " --vcd-bits boot.vcd --trace boot.trace");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // sigrok-cli samples the file at its time unit, 1 ns; every stretch without a change is folded
  // to two samples, so that the capture stays small. The order and the values of the lines are
  // what is compared.
  const std::string command = std::string("cd '") + dir_.string() + "' && " + SIGROK_CLI_PATH +
                              " -i boot.vcd -I vcd:compress=2 -O csv:label=channel > capture.csv"
                              " 2> sigrok.err";
  ASSERT_EQ(std::system(command.c_str()), 0) << read(dir_ / "sigrok.err");
  const std::vector<std::string> want = accessLines(read(dir_ / "boot.trace"));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(accessesFromCapture(read(dir_ / "capture.csv")), want);
}

INSTANTIATE_TEST_SUITE_P(Runs, CaptureRun, ::testing::ValuesIn(kPictureRuns),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

using PicturesOfTwoRuns = testsupport::BoardsimRunTest;

// Two runs of one board draw the same pictures, byte for byte: nothing of the host (an address,
// the time, a folder) gets into them.
TEST_F(PicturesOfTwoRuns, AreTheSameByteForByte) {
  const std::string args = "--boots 2 --s3 --timeline boot.json --vcd boot.vcd --vcd-bits "
                           "bits.vcd --report boot.html";
  for (const char *run : {"first", "second"}) {
    std::filesystem::create_directory(dir_ / run);
    const auto r = boardsim(args, "out.txt", std::string("cd ") + run + " &&");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  for (const char *file : {"boot.json", "boot.vcd", "boot.gtkw", "bits.vcd", "boot.html"}) {
    const std::string first = read(dir_ / "first" / file);
    EXPECT_FALSE(first.empty()) << file;
    EXPECT_TRUE(first == read(dir_ / "second" / file)) << file << " differs between the runs";
  }
}

} // namespace
