#include "tools/boardsim/boot_picture.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace boardsim {
namespace {

std::optional<unsigned> s3CycleOf(std::string_view event) {
  for (std::string_view prefix : {"os ", "s3-sleep "})
    if (event.starts_with(prefix)) {
      unsigned n = 0;
      for (char c : event.substr(prefix.size())) {
        if (c < '0' || c > '9' || n > 100000000)
          return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      return n;
    }
  return std::nullopt;
}

// A span that is open until a later header ends it.
struct Open {
  BootSpan::Kind kind;
  size_t track;
  std::string name;
  uint64_t startNs;
  uint64_t virtualStartNs;
};

class Walk {
public:
  explicit Walk(const sim::BootReport &report) : report_(report) {
    picture_.boot = report.bootNumber;
  }

  BootPicture run() {
    const sim::Trace &trace = report_.machine->trace();
    const auto &entries = trace.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      const sim::Trace::Entry &e = entries[i];
      virtualNow_ = e.ns;
      if (e.isNote)
        note(trace, e);
      else
        access(e, i);
    }
    now_ = std::max(now_, virtualNow_ + shift_);
    closeNotify();
    closeModule();
    closePhase();
    picture_.endNs = now_;
    picture_.virtualEndNs = virtualNow_;
    if (report_.reset) {
      picture_.resetType = report_.reset->type;
      track("reset");
    }
    picture_.endedBy = report_.endedBy;
    return std::move(picture_);
  }

private:
  size_t track(const std::string &name) {
    auto [it, added] = trackIds_.try_emplace(name, picture_.tracks.size());
    if (added)
      picture_.tracks.push_back(name);
    return it->second;
  }

  void access(const sim::Trace::Entry &e, size_t entry) {
    const sim::Access &a = e.access;
    const auto key = std::pair{a.isIo(), a.address};
    auto it = devices_.find(key);
    if (it == devices_.end())
      it = devices_.emplace(key, track("device: " + report_.machine->deviceName(a))).first;
    // An access is stamped when it ends; it began one cycle earlier.
    const uint64_t cycle = std::min(a.isIo() ? sim::kIoAccessNs : sim::kMemAccessNs, e.ns);
    PlacedAccess placed;
    placed.access = a;
    placed.entry = entry;
    placed.endNs = e.ns + shift_;
    placed.startNs = placed.endNs - cycle;
    placed.virtualEndNs = e.ns;
    placed.virtualStartNs = e.ns - cycle;
    placed.device = it->second;
    placed.code = track(codeTrack());
    now_ = placed.endNs;
    picture_.accesses.push_back(std::move(placed));
  }

  void note(const sim::Trace &trace, const sim::Trace::Entry &e) {
    // The line's step starts where the clock stands: after the last access or step, or later when
    // virtual time moved without an access (a Stall).
    now_ = std::max(now_, e.ns + shift_);
    const std::string_view subject = trace.noteSubject(e);
    switch (e.noteKind) {
    case sim::NoteKind::Boot:
      return; // the boot's own first line: the clock starts after it
    case sim::NoteKind::Module:
      module(std::string(subject));
      break;
    case sim::NoteKind::Event:
      event(std::string(subject));
      break;
    case sim::NoteKind::Service:
      step(BootSpan::Kind::Service, std::string(subject.substr(0, subject.find(' '))),
           std::string(subject));
      return;
    case sim::NoteKind::Cpu:
    case sim::NoteKind::Other:
      step(BootSpan::Kind::Other, std::string(subject), {});
      return;
    }
    advance();
  }

  // A line of its own, one step long, on the track of the code that made it.
  void step(BootSpan::Kind kind, std::string name, std::string line) {
    BootSpan span;
    span.kind = kind;
    span.track = track(codeTrack());
    span.name = std::move(name);
    span.line = std::move(line);
    span.startNs = now_;
    span.virtualStartNs = span.virtualEndNs = virtualNow_;
    advance();
    span.endNs = now_;
    picture_.spans.push_back(std::move(span));
  }

  void advance() {
    now_ += kNoteStepNs;
    shift_ += kNoteStepNs;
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

  void module(const std::string &name) {
    closeNotify(); // the header comes back when a notification inside the entry returns
    if (module_ && module_->name == name)
      return;
    closeModule();
    enterPhase(phaseOfModule(name));
    open(module_, BootSpan::Kind::Module, "module " + name, name);
  }

  void event(const std::string &name) {
    closeNotify();
    if (name.starts_with("notify ") || name.starts_with("smm-notify ")) {
      open(notify_, BootSpan::Kind::Notification, "notifications", name);
      return;
    }
    closeModule();
    if (name == "dxe-ready-to-lock" || name == "smm-ready-to-lock") {
      enterPhase("ready-to-lock");
      part(name);
    } else if (name == "ready-to-boot") {
      enterPhase("ready-to-boot");
    } else if (auto cycle = s3CycleOf(name)) {
      enterPhase(fmt::format("S3 cycle {}", *cycle));
      part(name.starts_with("os ") ? "operating system" : "sleep");
    } else if (name == "s3-resume") {
      part("resume");
    } else {
      enterPhase(name);
    }
  }

  void part(const std::string &name) {
    if (part_ && part_->name == name)
      return; // the header again, after a notification
    closePart();
    if (phase_)
      open(part_, BootSpan::Kind::Part, phase_->name, name);
    mark();
  }

  void enterPhase(const std::string &phase) {
    if (phase_ && phase_->name == phase)
      return;
    closePhase();
    open(phase_, BootSpan::Kind::Phase, phase, phase);
  }

  void open(std::optional<Open> &slot, BootSpan::Kind kind, const std::string &trackName,
            const std::string &name) {
    slot = Open{kind, track(trackName), name, now_, virtualNow_};
    mark();
  }

  std::string codeTrack() const {
    if (notify_)
      return "notifications";
    if (module_)
      return "module " + module_->name;
    return phase_ ? phase_->name : "platform";
  }

  void close(std::optional<Open> &slot, uint64_t minimumNs) {
    if (!slot)
      return;
    // A phase too short to see is widened at its end: everything after it moves on.
    if (now_ - slot->startNs < minimumNs) {
      const uint64_t pad = minimumNs - (now_ - slot->startNs);
      now_ += pad;
      shift_ += pad;
    }
    BootSpan span;
    span.kind = slot->kind;
    span.track = slot->track;
    span.name = std::move(slot->name);
    span.startNs = slot->startNs;
    span.endNs = now_;
    span.virtualStartNs = slot->virtualStartNs;
    span.virtualEndNs = virtualNow_;
    picture_.spans.push_back(std::move(span));
    slot.reset();
    mark();
  }
  void closeNotify() { close(notify_, 0); }
  void closeModule() { close(module_, 0); }
  void closePart() { close(part_, kMinPhaseNs); }
  void closePhase() {
    closePart();
    close(phase_, kMinPhaseNs);
  }

  // What runs from now on, for the pictures that mark it; a later mark at the same moment
  // replaces the one before.
  void mark() {
    RunningMark m{now_, phase_ ? phase_->name : std::string(), {}};
    if (phase_ && part_)
      m.phase += ": " + part_->name;
    if (notify_)
      m.code = notify_->name;
    else if (module_)
      m.code = module_->name;
    auto &marks = picture_.marks;
    if (!marks.empty() && marks.back().ns == m.ns)
      marks.pop_back();
    if (marks.empty() || marks.back().phase != m.phase || marks.back().code != m.code)
      marks.push_back(std::move(m));
  }

  const sim::BootReport &report_;
  BootPicture picture_;
  std::map<std::string, size_t> trackIds_;
  std::map<std::pair<bool, uint64_t>, size_t> devices_;
  std::optional<Open> phase_, part_, module_, notify_;
  uint64_t now_ = 0;        // the pictures' clock
  uint64_t shift_ = 0;      // how far it runs ahead of the virtual clock
  uint64_t virtualNow_ = 0; // the virtual time of the entry being placed
};

} // namespace

BootPicture makeBootPicture(const sim::BootReport &report) {
  return Walk(report).run();
}

} // namespace boardsim
