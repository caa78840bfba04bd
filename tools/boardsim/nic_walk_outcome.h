// Why the PCI policy did or did not program one Ethernet controller in a boot, told from what
// the machine saw: the board's topology and the driver's own configuration reads and register
// writes in its trace sections.
#pragma once

#include "sim/platform.h"

#include <string>

namespace boardsim {

struct NicWalkOutcome {
  // "programmed", "programmed_e30_only", "driver_not_run", "walk_not_run", "bus_beyond_walk",
  // "device_absent", "single_function", "not_reached", "not_ethernet", "not_listed",
  // "no_memory_bar", "not_written"
  std::string code;
  std::string reason; // one sentence for a person
  bool operator==(const NicWalkOutcome &) const = default;
};

NicWalkOutcome nicWalkOutcome(const sim::BootReport &report, const sim::NicRegisters &nic);

} // namespace boardsim
