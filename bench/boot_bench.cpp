// How many simulated boots a second the simulator sustains: the budget for fuzzing and for
// multi-boot studies. Trace off and on, PEI only, the DXE drivers' entries (BoardPciPolicyDxe's
// PCI walk, TSC measurement and presence check included) and whole boots with ready-to-lock.
#include "sim/platform.h"

#include <benchmark/benchmark.h>

namespace {

void bootBoard(benchmark::State &state, sim::Board board, bool trace, sim::BootPhase stopAfter) {
  sim::Platform platform(std::move(board),
                         sim::PlatformOptions{.trace = trace, .stopAfter = stopAfter});
  for (auto _ : state) {
    auto report = platform.boot();
    benchmark::DoNotOptimize(report.modules.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void bootDefaultBoard(benchmark::State &state, bool trace, sim::BootPhase stopAfter) {
  bootBoard(state, sim::defaultBoard(), trace, stopAfter);
}

void BM_PeiOnlyTraceOff(benchmark::State &s) {
  bootDefaultBoard(s, false, sim::BootPhase::Pei);
}
void BM_WholeBootTraceOff(benchmark::State &s) {
  bootDefaultBoard(s, false, sim::BootPhase::ReadyToBoot);
}
void BM_WholeBootTraceOn(benchmark::State &s) {
  bootDefaultBoard(s, true, sim::BootPhase::ReadyToBoot);
}
void BM_DxeEntriesTraceOff(benchmark::State &s) {
  bootDefaultBoard(s, false, sim::BootPhase::Dxe);
}
// The default board with a second BoardPciPolicyDxe instance run as an SMM module: two walks, two
// recorders on one table, and the SMM-resident state at ready-to-lock.
void BM_WholeBootWithSmmInstanceTraceOff(benchmark::State &s) {
  sim::Board board = sim::defaultBoard();
  board.smm.smmInstance = true;
  bootBoard(s, std::move(board), false, sim::BootPhase::ReadyToBoot);
}

// The cost of one port access through the bus and a chip model, no module involved.
void BM_ChipRegisterRead(benchmark::State &state) {
  sim::MachineConfig cfg;
  cfg.superio.push_back({.port = 0x2E, .key = 0x87, .chipId = 0x52});
  sim::Machine m(cfg);
  m.portOut(0x2E, 8, 0x87);
  m.portOut(0x2E, 8, 0x87);
  for (auto _ : state) {
    m.portOut(0x2E, 8, 0x20);
    benchmark::DoNotOptimize(m.portIn(0x2F, 8));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_PeiOnlyTraceOff);
BENCHMARK(BM_WholeBootTraceOff);
BENCHMARK(BM_WholeBootTraceOn);
BENCHMARK(BM_DxeEntriesTraceOff);
BENCHMARK(BM_WholeBootWithSmmInstanceTraceOff);
BENCHMARK(BM_ChipRegisterRead);

} // namespace

BENCHMARK_MAIN();
