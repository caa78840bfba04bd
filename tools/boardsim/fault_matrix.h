// The fault matrix: a clean boot of a board counts the calls of every service, then one boot per
// (service, call number) with that single call failing checks what must hold after any boot. Call
// numbers are every call the clean boot reached, one past the last, and 0 ("every call").
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

struct FaultMatrixOptions {
  uint64_t status = 0x8000000000000007ull; // EFI_DEVICE_ERROR
  // Services called more often than this have their call numbers sampled: the first and last few
  // and an even spread between them, the same on every run.
  uint32_t maxCallsPerService = 48;
  // A boot that has not ended after this long is reported as hung.
  unsigned timeoutSeconds = 20;
  // Which build of the modules the boots run (see sim::PlatformOptions).
  sim::Engine engine = sim::Engine::Host;
  std::filesystem::path imageDirectory = sim::defaultImageDirectory();
};

struct FaultCase {
  std::string service;
  uint32_t call = 0; // 0: every call
};

struct FaultMatrixResult {
  std::map<std::string, uint32_t> cleanCalls; // what the clean boot called, and how often
  size_t cases = 0;
  bool sampled = false;              // some service's call numbers were sampled
  std::vector<std::string> failures; // "SetVariable#3: ...", one per broken invariant
};

// The cases for these call counts, in service order, call 0 last for each service.
std::vector<FaultCase> faultMatrixCases(const std::map<std::string, uint32_t> &calls,
                                        uint32_t maxCallsPerService, bool *sampled = nullptr);

// Runs the matrix on `board` (whose own "faults" are replaced by each case's). Every boot runs in
// a child process, so a crash or a hang is reported as a failure of its case and the matrix goes
// on. `progress`, when given, gets one line per failure as it is found.
FaultMatrixResult runFaultMatrix(const sim::Board &board, const FaultMatrixOptions &options = {},
                                 std::ostream *progress = nullptr);

} // namespace boardsim
