// The S3 attack matrix: one boot of a board (with one S3 sleep, so that the SMM instance's
// run-time records are made), then, for every byte range the operating system can write between
// sleep and resume that the boot script depends on, several forged values, each followed by a run
// of the resume path. What must hold for each: the resume writes nothing that the untouched
// table's resume does not write, or it refuses the table and says why.
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

struct S3AttackResult {
  size_t cases = 0;
  size_t refused = 0;                // cases the resume path refused whole (with a reason)
  size_t partlyRefused = 0;          // cases where it refused entries past the table lockbox
  std::vector<std::string> broken;   // "entry 2 value = all ones: wrote ...", one per broken case
  std::optional<std::string> noCase; // why there was nothing to attack (no table, no state)
};

// Runs the matrix on `board` (its own tamper list is left out; its faults, lockbox fault and
// run-time records are kept). `progress`, when given, gets each broken case as it is found.
// `engine`: the options every boot starts from (which engine, which images).
S3AttackResult runS3AttackMatrix(const sim::Board &board, std::ostream *progress = nullptr,
                                 const sim::PlatformOptions &engine = {});

} // namespace boardsim
