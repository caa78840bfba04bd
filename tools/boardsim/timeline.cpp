#include "tools/boardsim/timeline.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {
namespace {

using nlohmann::json;

// One event of a boot before it is written: times on the pictures' clock from the boot's start.
struct Event {
  uint64_t ns = 0;
  std::optional<uint64_t> durationNs; // a slice; an instant when empty
  size_t track = 0;
  std::string name;
  json args;
};

// Viewers list the phases first, then the reset, the modules, notifications and the devices,
// each group in the order its tracks were first used.
int sortIndex(const std::string &track, size_t i) {
  const int group = track.starts_with("device: ")  ? 4
                    : track == "notifications"     ? 3
                    : track.starts_with("module ") ? 2
                    : track == "reset"             ? 1
                                                   : 0;
  return group * 10000 + static_cast<int>(i);
}

// Trace Event Format times are microseconds; the clocks count nanoseconds.
double micros(uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

json virtualTimes(const Stretch &s) {
  return {{"virtual_start_us", micros(s.virtualStartNs)},
          {"virtual_us", micros(s.virtualEndNs - s.virtualStartNs)}};
}

// A run of reads of one register, one after the other in the trace (a poll of the PM timer, a
// status port): one slice with its count instead of an instant per read.
bool continuesRun(const PlacedAccess &first, const PlacedAccess &next) {
  const sim::Access &a = first.access, &b = next.access;
  return !a.isWrite() && a.kind == b.kind && a.widthBits == b.widthBits && a.address == b.address &&
         !a.plain && !b.plain;
}

void addAccesses(const BootPicture &picture, std::vector<Event> &events) {
  const auto &accesses = picture.accesses;
  for (size_t i = 0; i < accesses.size();) {
    size_t end = i + 1;
    // Consecutive in the trace: nothing else was noted between them.
    while (end < accesses.size() && continuesRun(accesses[i], accesses[end]) &&
           accesses[end - 1].entry + 1 == accesses[end].entry)
      ++end;
    const PlacedAccess &first = accesses[i];
    if (end - i == 1) {
      events.push_back({first.endNs, std::nullopt, first.device, sim::formatAccess(first.access),
                        json{{"virtual_at_us", micros(first.virtualEndNs)}}});
    } else {
      const PlacedAccess &last = accesses[end - 1];
      std::string line = sim::formatAccess(first.access);
      line.erase(line.rfind(' ')); // the register without the value read
      events.push_back({first.startNs, last.endNs - first.startNs, first.device,
                        fmt::format("{} x{}", line, end - i),
                        json{{"reads", end - i},
                             {"first", sim::formatAccess(first.access)},
                             {"last", sim::formatAccess(last.access)},
                             {"virtual_start_us", micros(first.virtualStartNs)},
                             {"virtual_us", micros(last.virtualEndNs - first.virtualStartNs)}}});
    }
    i = end;
  }
}

std::vector<Event> bootEvents(const BootPicture &picture) {
  std::vector<Event> events;
  for (const BootSpan &s : picture.spans) {
    switch (s.kind) {
    case BootSpan::Kind::Service:
      events.push_back({s.startNs, s.endNs - s.startNs, s.track, s.name, json{{"call", s.line}}});
      break;
    case BootSpan::Kind::Other:
      events.push_back({s.startNs, std::nullopt, s.track, s.name, {}});
      break;
    default:
      events.push_back({s.startNs, s.endNs - s.startNs, s.track, s.name, virtualTimes(s)});
      break;
    }
  }
  addAccesses(picture, events);
  if (picture.resetType) {
    const size_t track = static_cast<size_t>(
        std::find(picture.tracks.begin(), picture.tracks.end(), "reset") - picture.tracks.begin());
    events.push_back({picture.endNs, std::nullopt, track,
                      *picture.resetType == EfiResetCold ? "cold reset" : "reset",
                      json{{"type", *picture.resetType}, {"ended", picture.endedBy}}});
  }
  // Per track in time order; a slice before the slices it encloses.
  std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
    if (a.ns != b.ns)
      return a.ns < b.ns;
    return a.durationNs.value_or(0) > b.durationNs.value_or(0);
  });
  return events;
}

} // namespace

TimelineWriter::TimelineWriter(const std::filesystem::path &file)
    : out_(file, "the timeline file") {
  const json clock = fmt::format("simulated virtual time; each trace line that is not a bus access "
                                 "takes {} us, each phase at least {} us",
                                 micros(kNoteStepNs), micros(kMinPhaseNs));
  out_.write(R"({"displayTimeUnit": "ns",)"
             "\n"
             R"("otherData": {"clock": )" +
             clock.dump() + "},\n" + R"("traceEvents": [)");
}

void TimelineWriter::addBoot(const sim::BootReport &report) {
  addBoot(makeBootPicture(report));
}

void TimelineWriter::addBoot(const BootPicture &picture) {
  const std::vector<Event> events = bootEvents(picture);
  const int pid = static_cast<int>(picture.boot);
  std::string text;
  auto add = [&](const json &event) {
    text += firstEvent_ ? "\n" : ",\n";
    text += event.dump();
    firstEvent_ = false;
  };
  add({{"name", "process_name"},
       {"ph", "M"},
       {"pid", pid},
       {"tid", 0},
       {"args", {{"name", fmt::format("boot {}", picture.boot)}}}});
  add({{"name", "process_sort_index"},
       {"ph", "M"},
       {"pid", pid},
       {"tid", 0},
       {"args", {{"sort_index", pid}}}});
  const auto &names = picture.tracks;
  for (size_t i = 0; i < names.size(); ++i) {
    const int tid = static_cast<int>(i) + 1;
    add({{"name", "thread_name"},
         {"ph", "M"},
         {"pid", pid},
         {"tid", tid},
         {"args", {{"name", names[i]}}}});
    add({{"name", "thread_sort_index"},
         {"ph", "M"},
         {"pid", pid},
         {"tid", tid},
         {"args", {{"sort_index", sortIndex(names[i], i)}}}});
  }
  for (const Event &e : events) {
    json j = {{"name", e.name},
              {"pid", pid},
              {"tid", static_cast<int>(e.track) + 1},
              {"ts", micros(offsetNs_ + e.ns)}};
    if (e.durationNs) {
      j["ph"] = "X";
      j["dur"] = micros(*e.durationNs);
    } else {
      j["ph"] = "i";
      j["s"] = "t";
    }
    if (!e.args.is_null())
      j["args"] = e.args;
    add(j);
  }
  out_.write(text);
  offsetNs_ += picture.endNs;
}

void TimelineWriter::close() {
  out_.write("\n]}\n");
  out_.close();
}

} // namespace boardsim
