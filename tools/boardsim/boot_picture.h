// A boot laid out for the pictures of a run (--timeline, --vcd, --report): which phase, module or
// notification each stretch of the trace belongs to, and where it lies on the pictures' clock.
//
// The pictures' clock is the virtual clock, stretched where it does not move. Service calls,
// modules' and events' starts and the interrupt flag take no virtual time, so everything after
// DXE (ready-to-lock, ready-to-boot with the ACPI install, the operating system's run, sleep and
// resume) would sit at one instant. So every trace line that is not a bus access is given
// kNoteStepNs, in trace order, and a phase, or a part of one, shorter than kMinPhaseNs is
// widened to it at its end. Bus accesses keep their virtual cycles. Each stretch keeps its
// virtual times too, for the pictures that show them.
#pragma once

#include "sim/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

inline constexpr uint64_t kNoteStepNs = 1000;
inline constexpr uint64_t kMinPhaseNs = 20000;

// Times on the pictures' clock, from the boot's start, and on the virtual clock.
struct Stretch {
  uint64_t startNs = 0, endNs = 0;
  uint64_t virtualStartNs = 0, virtualEndNs = 0;
};

struct BootSpan : Stretch {
  // A phase (PEI, DXE, SMM, ready-to-lock, ready-to-boot, S3 cycle N); a part of a phase (an S3
  // cycle's operating system, sleep and resume, ready-to-lock's two announcements); a module's
  // entry; a notification; a service call (one step long); a trace line of another kind (cli,
  // sti, an emulated fault; one step long).
  enum class Kind { Phase, Part, Module, Notification, Service, Other };
  Kind kind = Kind::Other;
  size_t track = 0; // into BootPicture::tracks
  std::string name; // "DXE", "resume", "SioConfigDxe", "notify 2 tpl TPL_CALLBACK", "GetVariable"
  std::string line; // a service call's whole trace line
};

struct PlacedAccess : Stretch {
  sim::Access access;
  size_t entry = 0;  // its place among the trace's entries
  size_t device = 0; // into BootPicture::tracks: "device: CMOS"
  size_t code = 0;   // into BootPicture::tracks: the module, notification or phase that made it
};

// What runs from a moment on: the phase (with its part: "S3 cycle 1: resume") and the code
// (a module, a notification, or nothing between them).
struct RunningMark {
  uint64_t ns = 0;
  std::string phase;
  std::string code;
};

struct BootPicture {
  unsigned boot = 0;
  // Track names in the order they are first used: a phase's own name, "module NAME",
  // "notifications", "device: NAME", "platform" (code before any phase), "reset".
  std::vector<std::string> tracks;
  std::vector<BootSpan> spans;        // in the order they end
  std::vector<PlacedAccess> accesses; // in trace order
  std::vector<RunningMark> marks;     // in time order, one per moment
  std::optional<uint32_t> resetType;  // the reset that ended the boot, if one did
  std::string endedBy;
  uint64_t endNs = 0, virtualEndNs = 0; // the boot's length on both clocks
};

// The boot's picture; its trace must have been recorded.
BootPicture makeBootPicture(const sim::BootReport &report);

} // namespace boardsim
