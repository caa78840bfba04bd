// The operating system phase between ready-to-boot and an S3 sleep, as an attacker may use it:
// the boot script's table and the boot-time state lie in ACPI NVS, which the operating system can
// write. Each action changes that memory the way one attack would and says what it changed.
#pragma once

#include "sim/board/board.h"
#include "sim/services/core/low_memory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Applies `action` to the table and state of the recorder whose boot-time state lies at
// `stateAddress`. Memory the action needs (a forged table) comes from `memory`, one page each,
// and is added to `osPages`: it is the operating system's, to be given back when its cycle is over.
// Touches only memory `memory` vouches for; returns what was done, or why nothing could be.
std::string applyTamper(S3Tamper action, LowMemory &memory, uint64_t stateAddress,
                        std::vector<uint64_t> &osPages);

} // namespace sim
