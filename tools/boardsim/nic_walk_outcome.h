// Why the PCI policy did or did not program one Ethernet controller in a boot, told from what
// the machine saw: the board's topology and the driver's own configuration reads and register
// writes in its trace sections.
#pragma once

#include "sim/platform.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace boardsim {

struct NicWalkOutcome {
  // "programmed", "programmed_e30_only", "driver_not_run", "walk_not_run", "bus_beyond_walk",
  // "device_absent", "single_function", "not_reached", "not_ethernet", "not_listed",
  // "no_memory_bar", "not_written"
  std::string code;
  std::string reason; // one sentence for a person
  bool operator==(const NicWalkOutcome &) const = default;
};

// What the driver's entries (the DXE one, and the SMM instance's: their access sections) read and
// wrote in one boot, gathered once, and why each controller was or was not programmed.
class NicWalkReader {
public:
  NicWalkReader(const sim::BootReport &report, sim::SectionViews entry, sim::SectionViews smmEntry);
  ~NicWalkReader();
  NicWalkReader(const NicWalkReader &) = delete;
  NicWalkReader &operator=(const NicWalkReader &) = delete;
  NicWalkOutcome outcome(const sim::NicRegisters &nic) const;
  struct Seen;

private:
  const sim::BootReport &report_;
  std::unique_ptr<const Seen> seen_;
};

} // namespace boardsim
