// The bus capture of --vcd: a Value Change Dump that keeps the format's rules, from whose buses
// every access of the trace reads back in order, with the boot's number, phase and running code
// as signals that change where the timeline's phases start. The GTKWave save file beside it names
// the capture, lays out every signal the capture declares in a form that reads, zooms to the
// whole run and puts a marker where each phase starts; where GTKWave and Xvfb are installed,
// GTKWave itself opens it so. Output files that cannot be written are refused before any boot.
#include "tests/support/boardsim_run.h"
#include "tests/support/picture_runs.h"
#include "tools/boardsim/gtkwave_layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::accessLines;
using testsupport::kPictureRuns;
using testsupport::PictureRun;

// A capture as a reader sees it: the signals by identifier code, and the value changes in order.
struct Vcd {
  struct Var {
    std::string path; // "board.io.port"
    unsigned bits = 0;
  };
  struct Change {
    uint64_t ns;
    std::string code;
    std::string value; // "0"/"1" for a scalar, the bits of a vector
  };
  std::map<std::string, Var> vars;
  std::vector<Change> changes;
  std::string problem; // the first rule of the format broken, or ""
};

// Reads a capture by the format's rules: declarations in $...$end commands, scopes that close,
// identifier codes declared before they change, vectors no wider than their signal, time stamps
// that only move on.
Vcd readVcd(const std::string &text) {
  Vcd vcd;
  std::istringstream in(text);
  std::vector<std::string> scopes;
  bool definitions = true;
  std::optional<uint64_t> now;
  auto fail = [&](const std::string &why) {
    if (vcd.problem.empty())
      vcd.problem = why;
  };
  for (std::string word; in >> word && vcd.problem.empty();) {
    if (definitions) {
      if (!word.starts_with("$")) {
        fail("text outside a command in the declarations: " + word);
        break;
      }
      std::vector<std::string> args;
      for (std::string a; in >> a && a != "$end";)
        args.push_back(a);
      if (word == "$scope") {
        if (args.size() != 2)
          fail("bad $scope");
        else
          scopes.push_back(args[1]);
      } else if (word == "$upscope") {
        if (scopes.empty())
          fail("$upscope without a scope");
        else
          scopes.pop_back();
      } else if (word == "$var") {
        if (args.size() < 4 || scopes.empty()) {
          fail("bad $var");
          continue;
        }
        std::string path;
        for (const auto &s : scopes)
          path += s + ".";
        const unsigned bits = static_cast<unsigned>(std::stoul(args[1]));
        if (args.size() == 5 && args[4] != "[" + std::to_string(bits - 1) + ":0]")
          fail("range does not match the size: " + args[3]);
        if (!vcd.vars.emplace(args[2], Vcd::Var{path + args[3], bits}).second)
          fail("identifier code declared twice: " + args[2]);
      } else if (word == "$enddefinitions") {
        if (!scopes.empty())
          fail("scopes left open");
        definitions = false;
      }
      continue;
    }
    if (word == "$dumpvars" || word == "$end")
      continue;
    if (word.starts_with("#")) {
      const uint64_t t = std::stoull(word.substr(1));
      if (now && t <= *now)
        fail("time does not move on at " + word);
      now = t;
      continue;
    }
    if (!now) {
      fail("a value before the first time stamp");
      break;
    }
    std::string value, code;
    if (word[0] == 'b' || word[0] == 'B') {
      value = word.substr(1);
      in >> code;
    } else {
      value = word.substr(0, 1);
      code = word.substr(1);
    }
    auto var = vcd.vars.find(code);
    if (var == vcd.vars.end())
      fail("change of an undeclared code " + code);
    else if (value.empty() || value.size() > var->second.bits ||
             value.find_first_not_of("01xzXZ") != std::string::npos)
      fail("bad value " + word + " for " + var->second.path);
    vcd.changes.push_back({*now, code, value});
  }
  if (definitions)
    fail("no $enddefinitions");
  return vcd;
}

uint64_t number(const std::string &bits) {
  uint64_t n = 0;
  for (char c : bits)
    n = n << 1 | (c == '1');
  return n;
}

// A vector of ASCII characters, trailing spaces dropped.
std::string textOf(const std::string &bits) {
  std::string padded = std::string((8 - bits.size() % 8) % 8, '0') + bits, out;
  for (size_t i = 0; i + 8 <= padded.size(); i += 8)
    out += static_cast<char>(number(padded.substr(i, 8)));
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

// What the capture says, signal by signal over time.
struct Reading {
  std::vector<std::string> accesses;                   // as the trace writes them
  std::vector<std::pair<uint64_t, std::string>> phase; // each change of board.boot.phase
  uint64_t lastBoot = 0;
};

Reading readBack(const Vcd &vcd) {
  Reading r;
  std::map<std::string, std::string> value; // by path
  for (size_t i = 0; i < vcd.changes.size();) {
    const uint64_t t = vcd.changes[i].ns;
    std::map<std::string, std::string> before = value;
    for (; i < vcd.changes.size() && vcd.changes[i].ns == t; ++i)
      value[vcd.vars.at(vcd.changes[i].code).path] = vcd.changes[i].value;
    for (const char *bus : {"io", "mem"}) {
      const std::string p = std::string("board.") + bus + ".";
      if (value[p + "strobe"] != "1" || before[p + "strobe"] == "1")
        continue;
      const uint64_t address = number(value[p + (bus == std::string("io") ? "port" : "address")]);
      r.accesses.push_back(
          fmt::format("{} {}{} {:#x} {:#x}", bus, textOf(value[p + "dir"]) == "W" ? 'w' : 'r',
                      number(value[p + "width"]), address, number(value[p + "data"])));
    }
    const std::string phase = textOf(value["board.boot.phase"]);
    if (phase != textOf(before["board.boot.phase"]))
      r.phase.emplace_back(t, phase);
    r.lastBoot = number(value["board.boot.number"]);
  }
  return r;
}

class VcdCapture : public testsupport::BoardsimRunTest,
                   public ::testing::WithParamInterface<PictureRun> {};

TEST_P(VcdCapture, BusesHoldEveryAccessAndPhasesStartWhereTheTimelineSays) {
  const PictureRun &c = GetParam();
  const auto r = boardsim(c.args + " --vcd boot.vcd --timeline boot.json --trace boot.trace");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Vcd vcd = readVcd(read(dir_ / "boot.vcd"));
  ASSERT_EQ(vcd.problem, "");
  const Reading reading = readBack(vcd);
  const std::vector<std::string> want = accessLines(read(dir_ / "boot.trace"));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(reading.accesses, want);
  EXPECT_EQ(reading.lastBoot, c.boots);

  // Each phase of the timeline starts, on the same clock, where the capture's phase signal turns
  // to its name (a part of a phase shows after a colon: "S3 cycle 1: resume").
  const json timeline = json::parse(read(dir_ / "boot.json"));
  std::map<std::pair<int, int>, std::string> trackName;
  std::vector<std::pair<uint64_t, std::string>> phaseStarts;
  for (const json &e : timeline["traceEvents"]) {
    if (e["name"] == "thread_name")
      trackName[{e["pid"], e["tid"]}] = e["args"]["name"];
    else if (e["ph"] == "X" && e["name"] == trackName[{e["pid"], e["tid"]}])
      phaseStarts.emplace_back(std::llround(e["ts"].get<double>() * 1000), e["name"]);
  }
  std::vector<std::pair<uint64_t, std::string>> captured;
  for (const auto &[t, phase] : reading.phase) {
    const std::string name = phase.substr(0, phase.find(':'));
    if (!name.empty() && (captured.empty() || captured.back().second != name))
      captured.emplace_back(t, name);
  }
  std::sort(phaseStarts.begin(), phaseStarts.end());
  EXPECT_EQ(captured, phaseStarts);
}

INSTANTIATE_TEST_SUITE_P(Runs, VcdCapture, ::testing::ValuesIn(kPictureRuns),
                         [](const auto &info) { return std::string(info.param.name); });

// The save file's settings and signal lines, as GTKWave reads them.
struct Layout {
  std::map<std::string, std::string> settings;           // "[dumpfile]" -> "\"boot.vcd\""
  std::vector<std::pair<unsigned, std::string>> signals; // flags, name
  std::vector<std::string> markerLine;                   // the words after '*'
  std::map<char, std::string> markerNames;
  int groups = 0;
  std::string problem;
};

Layout readLayout(const std::string &text) {
  Layout l;
  std::istringstream in(text);
  unsigned flags = 0;
  bool flagged = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[*]") || line.empty())
      continue;
    if (line.starts_with("[markername] ")) {
      l.markerNames[line[13]] = line.substr(14);
    } else if (line.starts_with("[")) {
      const size_t end = line.find(']');
      l.settings[line.substr(0, end + 1)] = line.substr(end + 2);
    } else if (line.starts_with("*")) {
      std::istringstream words(line.substr(1));
      for (std::string w; words >> w;)
        l.markerLine.push_back(w);
    } else if (line.starts_with("@")) {
      flags = static_cast<unsigned>(std::stoul(line.substr(1), nullptr, 16));
      flagged = true;
    } else if (line.starts_with("-")) {
      if (!flagged || !(flags & 0x200))
        l.problem = "a blank line without its flags: " + line;
      l.groups += (flags & 0x800000) ? 1 : (flags & 0x1000000) ? -1 : 0;
      if (l.groups < 0)
        l.problem = "a group closed that was not open: " + line;
    } else {
      if (!flagged)
        l.problem = "a signal before any flags: " + line;
      l.signals.emplace_back(flags, line);
    }
  }
  if (l.groups != 0 && l.problem.empty())
    l.problem = "groups left open";
  return l;
}

using GtkwaveLayout = testsupport::BoardsimRunTest;

TEST_F(GtkwaveLayout, NamesTheCaptureLaysOutItsSignalsAndMarksThePhases) {
  const auto r = boardsim("--boots 2 --s3=2 --vcd boot.vcd");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Vcd vcd = readVcd(read(dir_ / "boot.vcd"));
  ASSERT_EQ(vcd.problem, "");
  const Layout layout = readLayout(read(dir_ / "boot.gtkw"));
  ASSERT_EQ(layout.problem, "");
  EXPECT_EQ(layout.settings.at("[dumpfile]"), "\"boot.vcd\"");
  EXPECT_EQ(layout.settings.at("[savefile]"), "\"boot.gtkw\"");

  // Every signal of the capture, once, named as GTKWave names it; names shown as text, the rest
  // as numbers (the strobes as levels).
  std::set<std::string> declared;
  for (const auto &[code, var] : vcd.vars)
    declared.insert(var.bits == 1 ? var.path : fmt::format("{}[{}:0]", var.path, var.bits - 1));
  std::set<std::string> laidOut;
  for (const auto &[flags, name] : layout.signals) {
    EXPECT_TRUE(laidOut.insert(name).second) << name << " twice";
    const bool text = name.find(".phase[") != std::string::npos ||
                      name.find(".code[") != std::string::npos ||
                      name.find(".dir[") != std::string::npos;
    EXPECT_EQ((flags & 0x800) != 0, text) << name;
    if (!text) {
      EXPECT_NE(flags & (0x2 | 0x4 | 0x8), 0u) << name;
    }
  }
  EXPECT_EQ(laidOut, declared);

  // The view spans the whole run: GTKWave's zoom z shows 2^-z time units per 200 pixels, and the
  // waves get about 660 of the window's 1200 pixels.
  ASSERT_EQ(layout.markerLine.size(), 28u);
  const double unitsPerPixel = std::pow(2.0, -std::stod(layout.markerLine[0])) / 200;
  const uint64_t end = vcd.changes.back().ns;
  EXPECT_EQ(layout.settings.at("[size]"), "1200 750");
  EXPECT_GE(unitsPerPixel * 660, static_cast<double>(end) * 0.99);
  EXPECT_LE(unitsPerPixel * 660, static_cast<double>(end) * 1.5);

  // A named marker at each phase's start, in order, with the phase's name; the capture's phase
  // signal turns to that phase there.
  const Reading reading = readBack(vcd);
  size_t markers = 0;
  for (size_t i = 0; i < 26; ++i) {
    const std::string &at = layout.markerLine[2 + i];
    const char letter = static_cast<char>('A' + i);
    if (at == "-1") {
      EXPECT_FALSE(layout.markerNames.contains(letter));
      continue;
    }
    ++markers;
    ASSERT_TRUE(layout.markerNames.contains(letter));
    std::string name = layout.markerNames.at(letter);
    if (name.starts_with("boot 2 "))
      name = name.substr(7);
    const uint64_t t = std::stoull(at);
    auto change = std::find_if(reading.phase.begin(), reading.phase.end(),
                               [&](const auto &p) { return p.first == t; });
    ASSERT_NE(change, reading.phase.end()) << "marker " << letter << " at " << t;
    EXPECT_EQ(change->second.substr(0, change->second.find(':')), name) << letter;
  }
  // PEI, DXE, ready-to-lock, ready-to-boot and two S3 cycles in each of two boots.
  EXPECT_EQ(markers, 12u);
}

TEST(GtkwaveLayoutPath, SitsBesideTheCaptureWithoutReplacingIt) {
  const struct {
    const char *vcd, *layout;
  } cases[] = {
      {"boot.vcd", "boot.gtkw"},   {"out/boot.vcd", "out/boot.gtkw"},
      {"capture", "capture.gtkw"}, {"boot.gtkw", "boot.gtkw.gtkw"},
      {"a.b.vcd", "a.b.gtkw"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(boardsim::gtkwaveLayoutPath(c.vcd), fs::path(c.layout)) << c.vcd;
}

// GTKWave itself, run from another folder on a virtual display: it finds the capture beside
// the save file, shows the signals laid out, and reads each phase's name at its marker.
TEST_F(GtkwaveLayout, GtkwaveOpensTheCaptureAsLaidOut) {
  if (std::string(GTKWAVE_PATH).empty() || std::string(XVFB_RUN_PATH).empty())
    GTEST_SKIP() << "GTKWave or xvfb-run is not installed (scripts/deps.sh installs them when it "
                    "can: they are optional)";
  const auto r = boardsim("--s3 --vcd boot.vcd");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  write("ask.tcl", R"(set out [open "answers.txt" w]
puts $out "dump [gtkwave::getDumpFileName]"
foreach s [gtkwave::getDisplayedSignals] { puts $out "signal $s" }
foreach m {A B C D E F G H} {
  if {[gtkwave::getNamedMarker $m] >= 0} {
    puts $out "marker $m [gtkwave::getTraceValueAtNamedMarkerFromName $m {board.boot.phase[319:0]}]"
  }
}
close $out
gtkwave::/File/Quit
)");
  fs::create_directory(dir_ / "elsewhere");
  const std::string command = "cd '" + (dir_ / "elsewhere").string() + "' && timeout 120 " +
                              XVFB_RUN_PATH + " -a " + GTKWAVE_PATH +
                              " -S ../ask.tcl ../boot.gtkw > gtkwave.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read(dir_ / "elsewhere" / "gtkwave.log");
  std::istringstream answers(read(dir_ / "elsewhere" / "answers.txt"));
  const Layout layout = readLayout(read(dir_ / "boot.gtkw"));
  std::vector<std::string> signals, expected;
  for (const auto &[flags, name] : layout.signals)
    expected.push_back(name);
  std::map<char, std::string> phaseAt;
  std::string dump;
  for (std::string line; std::getline(answers, line);) {
    if (line.starts_with("dump "))
      dump = line.substr(5);
    else if (line.starts_with("signal "))
      signals.push_back(line.substr(7));
    else if (line.starts_with("marker "))
      phaseAt[line[7]] = line.substr(9, line.find_last_not_of(' ') - 8);
  }
  EXPECT_EQ(fs::path(dump), fs::canonical(dir_ / "boot.vcd"));
  EXPECT_EQ(signals, expected);
  ASSERT_FALSE(phaseAt.empty());
  for (const auto &[letter, phase] : phaseAt)
    EXPECT_EQ(phase.substr(0, phase.find(':')), layout.markerNames.at(letter)) << letter;
}

// Outputs that cannot be written, or that would write over one another, end the run before any
// boot (exit 1, the file named), and leave no file behind.
TEST_F(GtkwaveLayout, OutputsThatCannotBeWrittenAreRefusedBeforeAnyBoot) {
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "taken.gtkw");
  const struct {
    const char *args;
    const char *message;
  } cases[] = {
      {"--vcd folder", "cannot write the VCD file folder: it is a folder"},
      {"--vcd taken.vcd", "cannot write the GTKWave save file taken.gtkw: it is a folder"},
      {"--vcd same.vcd --vcd-bits same.vcd",
       "cannot write the VCD file and the one-bit VCD file both to same.vcd"},
      {"--timeline t.json --report ./t.json", "both to t.json"},
      {"--vcd 'say\"hi.vcd'", "cannot name a file with a quote"},
      {"--report missing/r.html", "cannot write the report file missing/r.html: the folder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = boardsim(std::string(c.args) + " --nvram store.bin");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir_))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"err.txt", "folder", "out.txt", "taken.gtkw"}));
  }
}

} // namespace
