// How many simulated boots a second the simulator sustains: the budget for fuzzing and for
// multi-boot studies. Trace off and on, PEI only and whole boots.
#include "sim/platform.h"

#include <benchmark/benchmark.h>

namespace {

void bootDefaultBoard(benchmark::State &state, bool trace, sim::BootPhase stopAfter) {
  sim::Platform platform(sim::defaultBoard(),
                         sim::PlatformOptions{.trace = trace, .stopAfter = stopAfter});
  for (auto _ : state) {
    auto report = platform.boot();
    benchmark::DoNotOptimize(report.modules.data());
  }
  state.SetItemsProcessed(state.iterations());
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
BENCHMARK(BM_ChipRegisterRead);

} // namespace

BENCHMARK_MAIN();
