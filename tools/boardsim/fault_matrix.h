// The fault matrix: a clean boot of a board counts the calls of every service, then one boot per
// (service, call number) with that single call failing checks what must hold after any boot. Call
// numbers are every call the clean boot reached, one past the last, and 0 ("every call").
//
// The boots run in long-lived worker processes (one per job), case after case, each on a fresh
// platform: a crash or a hang costs only the case it happened in, and a new worker goes on from
// the next one.
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

struct FaultCase {
  std::string service; // empty: the clean boot, no fault
  uint32_t call = 0;   // 0: every call
};

struct FaultMatrixOptions {
  uint64_t status = 0x8000000000000007ull; // EFI_DEVICE_ERROR
  // Services called more often than this have their call numbers sampled: the first and last few
  // and an even spread between them, the same on every run.
  uint32_t maxCallsPerService = 48;
  // A boot that has not ended after this long is reported as hung and its worker is stopped.
  unsigned timeoutMs = 20000;
  // Worker processes booting cases side by side; the results come out in case order all the same.
  unsigned jobs = 1;
  // Which build of the modules the boots run (see sim::PlatformOptions).
  sim::Engine engine = sim::Engine::Host;
  std::filesystem::path imageDirectory = sim::defaultImageDirectory();
  // runFaultMatrix's progress shows every case with its verdict, not only the broken ones.
  bool verbose = false;
  // Runs in the worker right before a case's boot. Tests plant a crash or a hang with it; boardsim
  // never sets it.
  std::function<void(const FaultCase &)> beforeBoot;
};

// What one boot of the matrix came to.
struct FaultCaseResult {
  enum class Verdict { Held, Broken, Crashed, Hung };
  FaultCase fault;
  Verdict verdict = Verdict::Held;
  // One line per broken invariant; a crash or a hang adds the line that says so.
  std::vector<std::string> broken;
  // The clean boot only: what it called, and how often.
  std::map<std::string, uint32_t> calls;
};

const char *verdictName(FaultCaseResult::Verdict verdict);

// The case's name in reports: "no fault", "SetVariable#3", "SetVariable#every".
std::string caseName(const FaultCase &c);
// The fault rules a case boots with: the board's own, which every case keeps, then the case's one
// (none for the clean boot), answering `status`.
std::vector<sim::FaultRule> caseFaultRules(const sim::Board &board, const FaultCase &c,
                                           uint64_t status);

// The clean boot and the cases it makes.
struct FaultMatrixPlan {
  FaultCaseResult clean;
  std::map<std::string, uint32_t> cleanCalls; // what the clean boot called, and how often
  bool sampled = false;                       // some service's call numbers were sampled
  std::vector<FaultCase> cases;               // empty when the clean boot did not end
};

struct FaultMatrixResult {
  std::map<std::string, uint32_t> cleanCalls; // what the clean boot called, and how often
  size_t cases = 0;                           // boots, the clean one included
  bool sampled = false;                       // some service's call numbers were sampled
  std::vector<std::string> failures;          // "SetVariable#3: ...", one per broken invariant
};

// The cases for these call counts, in service order, call 0 last for each service.
std::vector<FaultCase> faultMatrixCases(const std::map<std::string, uint32_t> &calls,
                                        uint32_t maxCallsPerService, bool *sampled = nullptr);

// Boots `board` (whose own "faults" are replaced by each case's) once per case in worker
// processes and hands each result to `done` in the order of `cases`.
void runFaultCases(const sim::Board &board, const std::vector<FaultCase> &cases,
                   const FaultMatrixOptions &options,
                   const std::function<void(size_t index, FaultCaseResult)> &done);

// The clean boot of `board`, in a worker, and the cases its call counts make.
FaultMatrixPlan planFaultMatrix(const sim::Board &board, const FaultMatrixOptions &options = {});

// The clean boot of `board` and then the cases it makes, all on the same workers (one process
// start less than planFaultMatrix and runFaultCases): `planned` gets the plan as soon as the
// clean boot ended, `done` each case's result in case order.
void runPlannedMatrix(const sim::Board &board, const FaultMatrixOptions &options,
                      const std::function<void(const FaultMatrixPlan &)> &planned,
                      const std::function<void(size_t index, FaultCaseResult)> &done);

// Runs the whole matrix on `board`. `progress`, when given, gets one line per failure as it is
// found ("SetVariable#3: ...").
FaultMatrixResult runFaultMatrix(const sim::Board &board, const FaultMatrixOptions &options = {},
                                 std::ostream *progress = nullptr);

} // namespace boardsim
