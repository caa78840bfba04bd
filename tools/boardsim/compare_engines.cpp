#include "tools/boardsim/compare_engines.h"

#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/engine_account.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

namespace boardsim {
namespace {

// "SioConfigDxe+0x1a40": where code lies inside a module differs from one build to the other.
std::string blankOffsets(const std::string &text) {
  static const std::regex offset("([A-Za-z][A-Za-z0-9]*)\\+0x[0-9a-f]+");
  return std::regex_replace(text, offset, "$1+0xOFFSET");
}

bool plainAccess(const std::string &line) {
  return line.starts_with("mem ") && line.ends_with(" plain");
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(std::move(line));
  return out;
}

// The part of the run a trace line belongs to: the last "# module" or "# event" line before it.
std::string ownerAt(const std::vector<std::string> &trace, size_t index) {
  for (size_t i = std::min(index + 1, trace.size()); i-- > 0;)
    if (trace[i].starts_with("# module ") || trace[i].starts_with("# event "))
      return trace[i].substr(2);
  return "(before any module)";
}

// The lines around `at` of one side, as that side wrote them: `shown[i]` is what comparable line
// i was before its offsets were blanked, `number[i]` its line number in that side's own text.
struct Side {
  const char *name;
  const std::vector<std::string> &comparable;
  std::vector<std::string> shown;
  std::vector<size_t> number;
};

std::string context(const Side &side, size_t at) {
  std::string out;
  const size_t size = side.comparable.size();
  const size_t from = at >= 3 ? at - 3 : 0;
  const size_t to = std::min(size, at + 4);
  for (size_t i = from; i < to; ++i)
    out += fmt::format("  {} {:>6} {}{}\n", side.name, side.number[i], i == at ? "> " : "  ",
                       side.shown[i]);
  if (at >= size)
    out +=
        fmt::format("  {} {:>6} > (end)\n", side.name, size == 0 ? 1 : side.number[size - 1] + 1);
  return out;
}

// Where comparable line `at` stands in the side's own text: "end" past its last line.
std::string lineNumber(const Side &side, size_t at) {
  return at < side.number.size() ? std::to_string(side.number[at]) : std::string("end");
}

// Comparable lines that are the shown lines themselves, numbered from 1.
Side sameLines(const char *name, const std::vector<std::string> &comparable,
               std::vector<std::string> shown) {
  Side side{name, comparable, std::move(shown), {}};
  for (size_t i = 0; i < side.shown.size(); ++i)
    side.number.push_back(i + 1);
  return side;
}

// The trace lines kept for the comparison, as the run wrote them (real offsets), numbered by
// their place in the run's whole trace.
Side traceLines(const char *name, const std::vector<std::string> &comparable,
                const std::vector<std::string> &trace, const std::vector<size_t> &kept) {
  Side side{name, comparable, {}, {}};
  for (size_t index : kept) {
    side.shown.push_back(trace[index]);
    side.number.push_back(index + 1);
  }
  return side;
}

size_t firstDifference(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return i;
  return n;
}

} // namespace

EngineRunText runUnderEngine(const sim::Board &board, bool image,
                             const std::filesystem::path &imageDirectory, unsigned boots) {
  sim::PlatformOptions options;
  options.trace = true;
  options.engine = image ? sim::Engine::Image : sim::Engine::Host;
  options.imageDirectory = imageDirectory;
  sim::Platform platform(board, options);
  nlohmann::json account = {{"board", board.name}, {"boots", nlohmann::json::array()}};
  addEngineAccount(account, platform);
  EngineRunText out;
  for (unsigned i = 0; i < boots; ++i) {
    const sim::VariableStore before = platform.variables();
    sim::BootReport report = platform.boot();
    BootAccount boot = makeBootAccount(report);
    markVariableChanges(boot, before);
    if (image)
      boot.imageFaults = imageFaultsAccount(report);
    for (const sim::ImageFault &f : report.imageFaults)
      out.faults.push_back(fmt::format("boot {}: {}: {}", i + 1, f.where, f.what));
    const size_t first = out.trace.size();
    for (const sim::AccessOrigin &o : report.accessOrigins)
      out.origins[first + o.traceEntry] = o.where;
    for (std::string &l : lines(report.machine->trace().text()))
      out.trace.push_back(std::move(l));
    account["boots"].push_back(toJson(boot));
  }
  out.account = account.dump(2);
  return out;
}

std::vector<std::string> comparableTrace(const std::vector<std::string> &trace,
                                         std::vector<size_t> *kept) {
  std::vector<std::string> out;
  for (size_t i = 0; i < trace.size(); ++i)
    if (!plainAccess(trace[i])) {
      out.push_back(blankOffsets(trace[i]));
      if (kept)
        kept->push_back(i);
    }
  return out;
}

// Keys only the image engine's account has, wherever they are.
void eraseEngineFields(nlohmann::json &j) {
  if (j.is_object()) {
    for (const char *key : {"engine", "images", "image_faults", "plain_accesses"})
      j.erase(key);
    for (auto &[key, value] : j.items())
      eraseEngineFields(value);
  } else if (j.is_array()) {
    for (auto &value : j)
      eraseEngineFields(value);
  }
}

std::string shownAccount(const std::string &accountJson) {
  nlohmann::json j = nlohmann::json::parse(accountJson);
  eraseEngineFields(j);
  return j.dump(2);
}

std::string comparableAccount(const std::string &accountJson) {
  return blankOffsets(shownAccount(accountJson));
}

namespace {

// The faults of emulated code, with their real offsets: the comparison blanks offsets, so this is
// where the report says where the image faulted.
std::string faultLines(const EngineRunText &image) {
  std::string out;
  if (!image.faults.empty())
    out +=
        fmt::format("faults of emulated code under the image engine ({}):\n", image.faults.size());
  for (const std::string &f : image.faults)
    out += "  " + f + "\n";
  return out;
}

} // namespace

EngineComparison compareRuns(const EngineRunText &host, const EngineRunText &image) {
  EngineComparison c;
  std::vector<size_t> hostKept, imageKept;
  const std::vector<std::string> h = comparableTrace(host.trace, &hostKept);
  const std::vector<std::string> m = comparableTrace(image.trace, &imageKept);
  const size_t plain = image.trace.size() - m.size();
  if (const size_t at = firstDifference(h, m); at < h.size() || at < m.size()) {
    const Side hostSide = traceLines("host ", h, host.trace, hostKept);
    const Side imageSide = traceLines("image", m, image.trace, imageKept);
    std::string origin;
    if (at < imageKept.size())
      if (auto it = image.origins.find(imageKept[at]); it != image.origins.end())
        origin = ", made by the image at " + it->second;
    c.report = fmt::format("engines differ: host trace line {}, image trace line {} (in {} under "
                           "the host engine, {} under the image engine{})\n",
                           lineNumber(hostSide, at), lineNumber(imageSide, at), ownerAt(h, at),
                           ownerAt(m, at), origin);
    c.report += "host engine (line numbers of its trace):\n" + context(hostSide, at) +
                "image engine (line numbers of its trace):\n" + context(imageSide, at);
    c.report += faultLines(image);
    return c;
  }
  const std::vector<std::string> ha = lines(comparableAccount(host.account));
  const std::vector<std::string> ma = lines(comparableAccount(image.account));
  if (const size_t at = firstDifference(ha, ma); at < ha.size() || at < ma.size()) {
    const Side hostSide = sameLines("host ", ha, lines(shownAccount(host.account)));
    const Side imageSide = sameLines("image", ma, lines(shownAccount(image.account)));
    c.report = fmt::format(
        "engines differ: the traces agree, the JSON accounts differ at line {}\n", at + 1);
    c.report +=
        "host engine:\n" + context(hostSide, at) + "image engine:\n" + context(imageSide, at);
    c.report += faultLines(image);
    return c;
  }
  c.equal = true;
  c.report = fmt::format("engines agree: {} trace lines and the JSON account equal; the image "
                         "engine also saw {} plain access{}\n",
                         h.size(), plain, plain == 1 ? "" : "es");
  c.report += faultLines(image);
  return c;
}

EngineComparison compareEngines(const sim::Board &board,
                                const std::filesystem::path &imageDirectory, unsigned boots) {
  // One after the other, each platform gone before the next is made, so that both get their
  // firmware memory at the same addresses.
  EngineRunText host = runUnderEngine(board, false, imageDirectory, boots);
  EngineRunText image = runUnderEngine(board, true, imageDirectory, boots);
  return compareRuns(host, image);
}

} // namespace boardsim
