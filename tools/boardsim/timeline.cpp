#include "tools/boardsim/timeline.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {
namespace {

using nlohmann::json;

// One event of a boot before it is written: times in virtual nanoseconds from the boot's start.
struct Event {
  uint64_t ns = 0;
  std::optional<uint64_t> durationNs; // a slice; an instant when empty
  int track = 0;
  std::string name;
  json args;
};

// The tracks of one boot, numbered in the order they are first used; viewers list the phases
// first, then the reset, the modules, notifications and the devices, each group in that order.
class Tracks {
public:
  int operator()(const std::string &name) {
    auto [it, added] = ids_.try_emplace(name, static_cast<int>(ids_.size()) + 1);
    if (added)
      names_.push_back(name);
    return it->second;
  }
  const std::vector<std::string> &names() const { return names_; }
  int sortIndex(size_t i) const {
    const std::string &n = names_[i];
    const int group = n.starts_with("device: ")  ? 4
                      : n == "notifications"     ? 3
                      : n.starts_with("module ") ? 2
                      : n == "reset"             ? 1
                                                 : 0;
    return group * 10000 + static_cast<int>(i);
  }

private:
  std::map<std::string, int> ids_;
  std::vector<std::string> names_;
};

// A slice that is open until the next header ends it.
struct Open {
  std::string track;
  std::string name;
  uint64_t startNs = 0;
};

std::optional<unsigned> s3CycleOf(std::string_view event) {
  for (std::string_view prefix : {"os ", "s3-sleep "})
    if (event.starts_with(prefix)) {
      unsigned n = 0;
      for (char c : event.substr(prefix.size())) {
        if (c < '0' || c > '9')
          return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      return n;
    }
  return std::nullopt;
}

// Builds the events of one boot from its trace entries and what the platform recorded of it.
class BootEvents {
public:
  explicit BootEvents(const sim::BootReport &report) : report_(report) {}

  std::vector<Event> build() {
    const sim::Trace &trace = report_.machine->trace();
    for (const auto &e : trace.entries()) {
      endNs_ = e.ns;
      if (!e.isNote) {
        access(e);
        continue;
      }
      const std::string_view subject = trace.noteSubject(e);
      switch (e.noteKind) {
      case sim::NoteKind::Boot:
        break;
      case sim::NoteKind::Module:
        module(std::string(subject), e.ns);
        break;
      case sim::NoteKind::Event:
        event(std::string(subject), e.ns);
        break;
      case sim::NoteKind::Service: {
        const std::string_view service = subject.substr(0, subject.find(' '));
        events_.push_back({e.ns, 0, tracks_(contextTrack()), std::string(service),
                           json{{"call", std::string(subject)}}});
        break;
      }
      case sim::NoteKind::Cpu:
      case sim::NoteKind::Other:
        events_.push_back({e.ns, std::nullopt, tracks_(contextTrack()), std::string(subject), {}});
        break;
      }
    }
    closeNotify(endNs_);
    closeStep(endNs_);
    closeModule(endNs_);
    closePhase(endNs_);
    if (report_.reset)
      events_.push_back({endNs_, std::nullopt, tracks_("reset"),
                         report_.reset->type == EfiResetCold ? "cold reset" : "reset",
                         json{{"type", report_.reset->type}, {"ended", report_.endedBy}}});
    // Per track in time order; a slice before the slices it encloses.
    std::stable_sort(events_.begin(), events_.end(), [](const Event &a, const Event &b) {
      if (a.ns != b.ns)
        return a.ns < b.ns;
      return a.durationNs.value_or(0) > b.durationNs.value_or(0);
    });
    return std::move(events_);
  }

  const Tracks &tracks() const { return tracks_; }
  uint64_t endNs() const { return endNs_; }

private:
  void access(const sim::Trace::Entry &e) {
    const auto key = std::pair{e.access.isIo(), e.access.address};
    auto it = devices_.find(key);
    if (it == devices_.end())
      it = devices_.emplace(key, "device: " + report_.machine->deviceName(e.access)).first;
    events_.push_back({e.ns, std::nullopt, tracks_(it->second), sim::formatAccess(e.access), {}});
  }

  // The module that ran the first entry point is the PEI module; one run as an SMM module is
  // named with " (SMM)" in its header.
  std::string phaseOfModule(const std::string &header) const {
    for (size_t i = 0; i < report_.modules.size(); ++i) {
      const sim::ModuleRun &m = report_.modules[i];
      if (header == m.name + (m.smm ? " (SMM)" : ""))
        return i == 0 ? "PEI" : m.smm ? "SMM" : "DXE";
    }
    return "DXE";
  }

  void module(const std::string &name, uint64_t ns) {
    closeNotify(ns); // the header comes back when a notification inside the entry returns
    if (module_ && module_->name == name)
      return;
    closeModule(ns);
    enterPhase(phaseOfModule(name), ns);
    module_ = Open{"module " + name, name, ns};
  }

  void event(const std::string &name, uint64_t ns) {
    closeNotify(ns);
    if (name.starts_with("notify ") || name.starts_with("smm-notify ")) {
      notify_ = Open{"notifications", name, ns};
      return;
    }
    closeModule(ns);
    if (name == "dxe-ready-to-lock" || name == "smm-ready-to-lock") {
      enterPhase("ready-to-lock", ns);
      step(name, ns);
    } else if (name == "ready-to-boot") {
      enterPhase("ready-to-boot", ns);
    } else if (auto cycle = s3CycleOf(name)) {
      enterPhase(fmt::format("S3 cycle {}", *cycle), ns);
      step(name.starts_with("os ") ? "operating system" : "sleep", ns);
    } else if (name == "s3-resume") {
      step("resume", ns);
    } else {
      enterPhase(name, ns);
    }
  }

  // A part of a phase (the operating system's run, sleep and resume of an S3 cycle; one of the
  // two ready-to-lock announcements): a slice inside the phase's slice on its track.
  void step(const std::string &name, uint64_t ns) {
    if (step_ && step_->name == name)
      return; // the header again, after a notification
    closeStep(ns);
    if (phase_)
      step_ = Open{phase_->track, name, ns};
  }

  void enterPhase(const std::string &phase, uint64_t ns) {
    if (phase_ && phase_->name == phase)
      return;
    closeStep(ns);
    closePhase(ns);
    phase_ = Open{phase, phase, ns};
  }

  std::string contextTrack() const {
    if (notify_)
      return notify_->track;
    if (module_)
      return module_->track;
    return phase_ ? phase_->track : "platform";
  }

  void close(std::optional<Open> &open, uint64_t ns) {
    if (!open)
      return;
    events_.push_back({open->startNs, ns - open->startNs, tracks_(open->track), open->name, {}});
    open.reset();
  }
  void closeNotify(uint64_t ns) { close(notify_, ns); }
  void closeModule(uint64_t ns) { close(module_, ns); }
  void closeStep(uint64_t ns) { close(step_, ns); }
  void closePhase(uint64_t ns) {
    closeStep(ns);
    close(phase_, ns);
  }

  const sim::BootReport &report_;
  std::vector<Event> events_;
  Tracks tracks_;
  std::map<std::pair<bool, uint64_t>, std::string> devices_;
  std::optional<Open> phase_, step_, module_, notify_;
  uint64_t endNs_ = 0;
};

// Trace Event Format times are microseconds; the virtual clock counts nanoseconds.
double micros(uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

} // namespace

TimelineWriter::TimelineWriter(const std::filesystem::path &file)
    : out_(file, "the timeline file") {
  out_.write(R"({"displayTimeUnit": "ns",)"
             "\n"
             R"("otherData": {"clock": "simulated virtual time"},)"
             "\n"
             R"("traceEvents": [)");
}

void TimelineWriter::addBoot(const sim::BootReport &report) {
  BootEvents boot(report);
  const std::vector<Event> events = boot.build();
  const int pid = static_cast<int>(report.bootNumber);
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
       {"args", {{"name", fmt::format("boot {}", report.bootNumber)}}}});
  add({{"name", "process_sort_index"},
       {"ph", "M"},
       {"pid", pid},
       {"tid", 0},
       {"args", {{"sort_index", pid}}}});
  const auto &names = boot.tracks().names();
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
         {"args", {{"sort_index", boot.tracks().sortIndex(i)}}}});
  }
  for (const Event &e : events) {
    json j = {{"name", e.name}, {"pid", pid}, {"tid", e.track}, {"ts", micros(offsetNs_ + e.ns)}};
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
  offsetNs_ += boot.endNs();
}

void TimelineWriter::close() {
  out_.write("\n]}\n");
  out_.close();
}

} // namespace boardsim
