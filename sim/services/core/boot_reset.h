// How a reset ends a boot. ResetSystem records the reset and throws BootEndedByReset. The
// exception unwinds through the firmware frames on the stack (module images carry unwind tables
// and have no handlers of their own) and runs the destructor of every host frame on the way (a
// notification list being walked, an SMM scope, a binding), up to the one place that catches it:
// DxeServices::runUntilReset, through which the platform runs every entry point and phase.
//
// Code that runs firmware by other means (an engine that executes the images in a CPU emulator)
// ends the emulated run at the reset and throws the same signal from its own host frame, so that
// the platform's flow is the same for every engine.
#pragma once

#include <cstdint>

namespace sim {

struct ResetRecord {
  uint32_t type; // EFI_RESET_TYPE
  uint64_t status;
};

// Not derived from std::exception: no handler for ordinary errors may swallow the end of a boot.
struct BootEndedByReset {
  ResetRecord reset;
};

} // namespace sim
