// Runs one catalogue row's programming procedure (the DXE build's) after a boot, on the machine
// that boot left, so that an engineer sees what a settings change would do to the chip before
// flashing it.
#pragma once

#include "sim/platform.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace boardsim {

struct ProgramRequest {
  unsigned slot = 0;
  // The 159-byte record to take the slot's sub-record from; the stored "TolmSioConfig" when empty.
  std::optional<std::vector<uint8_t>> record;
};

class ProgramError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Appends the procedure's accesses to the boot's trace under "# event program" and returns the
// account of the run: slot, port, procedure, result, and the chip's registers afterwards.
// Throws ProgramError when the slot or the record cannot be used.
nlohmann::json programSlot(sim::BootReport &report, const ProgramRequest &request);
void printProgram(const nlohmann::json &program, std::ostream &out);

} // namespace boardsim
