// What the overheads around a boot cost at scale: the fault matrix of the default board through
// one worker process (items are cases), and `boardsim --boots 1000` end to end, the account
// included (the program itself, its output thrown away).
//
// Run it on one quiet core, medians only:
//   taskset -c 1 ./build/bin/scale_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true    (one command line)
// Resident memory of a long run is measured outside: /usr/bin/time -v boardsim --boots 100000.
#include "sim/platform.h"
#include "tools/boardsim/boot_account.h"
#include "tools/boardsim/boot_invariants.h"
#include "tools/boardsim/shared_platform.h"
#include "tools/boardsim/fault_matrix.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

// The fault matrix through one worker; with the argument 1, on the shipped images under the image
// engine (the worker keeps one engine for all its cases).
void BM_FaultMatrixDefaultBoardOneWorker(benchmark::State &state) {
  const sim::Board board = sim::defaultBoard();
  boardsim::FaultMatrixOptions options; // one worker
  if (state.range(0) == 1)
    options.engine = sim::Engine::Image;
  const boardsim::FaultMatrixPlan plan = boardsim::planFaultMatrix(board, options);
  size_t broken = 0;
  for (auto _ : state)
    boardsim::runFaultCases(
        board, plan.cases, options,
        [&](size_t, const boardsim::FaultCaseResult &r) { broken += r.broken.size(); });
  if (broken != 0)
    state.SkipWithError("a case broke an invariant: the figures would not be the usual run's");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * plan.cases.size()));
  state.counters["cases"] = static_cast<double>(plan.cases.size());
}

// One fault case's own work, inside this process: a platform made on what a worker keeps (the
// parts platforms of one board share, and the device windows), its boot, the account and the boot
// checks. What the fault matrix costs beyond this is the worker's plumbing (the socket, the case's
// message) and what a run pays once (boardsim's start, the worker's start, the clean boot).
void BM_FaultCaseInProcess(benchmark::State &state) {
  sim::Board board = sim::defaultBoard();
  board.faults.push_back({"GetVariable", 1, 0x800000000000000E}); // EFI_NOT_FOUND
  const boardsim::SharedPlatformParts parts(board);
  const auto windows = std::make_shared<sim::HostWindowPool>();
  size_t broken = 0;
  for (auto _ : state) {
    sim::Platform platform(board, parts.apply({.windows = windows}));
    const sim::BootReport report = platform.boot();
    broken +=
        boardsim::bootInvariantViolations(board, report, boardsim::makeBootAccount(report)).size();
  }
  if (broken != 0)
    state.SkipWithError("the case broke an invariant: the figures would not be the usual run's");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Runs boardsim with `args`, standard output to /dev/null; its exit status.
int runBoardsim(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(BOARDSIM_PATH)};
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, BOARDSIM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void boots(benchmark::State &state, std::vector<std::string> args) {
  for (auto _ : state)
    if (runBoardsim(args) != 0) {
      state.SkipWithError("boardsim failed");
      break;
    }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Boots1000Text(benchmark::State &s) {
  boots(s, {"--boots", "1000"});
}
void BM_Boots1000Json(benchmark::State &s) {
  boots(s, {"--boots", "1000", "--json"});
}

} // namespace

BENCHMARK(BM_FaultMatrixDefaultBoardOneWorker)
    ->ArgName("image")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_FaultCaseInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Boots1000Text)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Boots1000Json)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
