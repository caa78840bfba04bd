// How many simulated boots a second the simulator sustains: the budget for fuzzing and for
// multi-boot studies. Trace off and on, PEI only, the DXE drivers' entries (BoardPciPolicyDxe's
// PCI walk, TSC measurement and presence check included), whole boots as the default board runs
// them (ready-to-lock, ready-to-boot and its S3 cycle) and without the S3 cycle, the whole boot
// under the image engine, the cost of one bus access on its own, and what a driver whose entry
// fails costs its module image.
//
// Run it on one quiet core, a few repetitions, medians only:
//   taskset -c 1 ./build/bin/boot_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true    (one command line)
//
// On a shared machine the time moves with the load; the instructions of one boot do not. Count
// them under callgrind, collecting inside Platform::boot only, twice with different run lengths,
// and divide the difference in instructions by the difference in boots (callgrind_annotate
// --inclusive=yes --tree=caller shows the calls of Platform::boot()); the difference leaves out
// what the first boots pay once (loading the modules):
//   valgrind --tool=callgrind --toggle-collect='sim::Platform::boot()'
//       ./build/bin/boot_bench --benchmark_filter='BM_WholeBootTraceOff$'
//       --benchmark_min_time=0.05          (and again with --benchmark_min_time=1)
#include "firmware/cpu_primitives.h"
#include "sim/host_cpu/cpu_backend.h"
#include "sim/module_image.h"
#include "sim/platform.h"

#include <benchmark/benchmark.h>

namespace {

// Bus accesses one boot of `board` makes, counted once from a traced boot.
double busAccessesPerBoot(const sim::Board &board, sim::BootPhase stopAfter) {
  sim::Platform platform(board, sim::PlatformOptions{.trace = true, .stopAfter = stopAfter});
  const auto report = platform.boot();
  return static_cast<double>(report.machine->trace().accesses().size());
}

void bootBoard(benchmark::State &state, sim::Board board, bool trace, sim::BootPhase stopAfter) {
  const double accesses = busAccessesPerBoot(board, stopAfter);
  sim::Platform platform(std::move(board),
                         sim::PlatformOptions{.trace = trace, .stopAfter = stopAfter});
  for (auto _ : state) {
    auto report = platform.boot();
    benchmark::DoNotOptimize(report.modules.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bus_accesses"] = accesses;
}

void bootDefaultBoard(benchmark::State &state, bool trace, sim::BootPhase stopAfter) {
  bootBoard(state, sim::defaultBoard(), trace, stopAfter);
}

sim::Board withoutS3() {
  sim::Board board = sim::defaultBoard();
  board.s3.cycles = 0;
  return board;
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
void BM_WholeBootWithoutS3TraceOff(benchmark::State &s) {
  bootBoard(s, withoutS3(), false, sim::BootPhase::ReadyToBoot);
}
void BM_WholeBootWithoutS3TraceOn(benchmark::State &s) {
  bootBoard(s, withoutS3(), true, sim::BootPhase::ReadyToBoot);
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

// The whole default-board boot with all three shipped images run in the CPU emulator (the PEI
// module in the IA32 processor, the DXE drivers in the x64 one). One platform, so the code
// translated in the first boot is reused.
void BM_WholeBootImageEngineTraceOff(benchmark::State &state) {
  sim::PlatformOptions options;
  options.engine = sim::Engine::Image;
  sim::Platform platform(sim::defaultBoard(), options);
  for (auto _ : state) {
    auto report = platform.boot();
    benchmark::DoNotOptimize(report.modules.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// One port access through the bus and a chip model, no primitive and no module involved (items
// are accesses, two per iteration).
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

// One port access as firmware makes it: the primitive, the thread's binding, the bus and a chip
// model, trace off. Items are accesses.
void BM_BusAccessPortRead(benchmark::State &state) {
  sim::MachineConfig cfg;
  cfg.superio.push_back({.port = 0x2E, .key = 0x87, .chipId = 0x52});
  sim::Machine m(cfg);
  sim::CpuBinding bind(m);
  PortOut8(0x2E, 0x87);
  PortOut8(0x2E, 0x87);
  PortOut8(0x2E, 0x20);
  for (auto _ : state)
    benchmark::DoNotOptimize(PortIn8(0x2F));
  state.SetItemsProcessed(state.iterations());
}

// The same for a memory-mapped register (PCI configuration through the ECAM window).
void BM_BusAccessMmioRead(benchmark::State &state) {
  sim::MachineConfig cfg;
  cfg.pci.push_back({.address = {0, 0x1f, 0}, .dwords = {{0x00, 0x12345678}}});
  sim::Machine m(cfg);
  sim::CpuBinding bind(m);
  const UINTN id = 0xE0000000u + (0x1Fu << 15);
  for (auto _ : state)
    benchmark::DoNotOptimize(MmioRead32(id));
  state.SetItemsProcessed(state.iterations());
}

// The same port access with the trace on: one record appended per access.
void BM_BusAccessPortReadTraced(benchmark::State &state) {
  sim::MachineConfig cfg;
  cfg.superio.push_back({.port = 0x2E, .key = 0x87, .chipId = 0x52});
  sim::Machine m(cfg);
  m.trace().enable(true);
  sim::CpuBinding bind(m);
  PortOut8(0x2E, 0x87);
  PortOut8(0x2E, 0x87);
  PortOut8(0x2E, 0x20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PortIn8(0x2F));
    if (m.trace().entries().size() > (1u << 20)) {
      state.PauseTiming();
      m.trace().clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A driver whose entry failed, as far as its image goes: an instance taken, unloaded (every page
// of the copy inaccessible) and ended (the copy back in the pool for the next boot).
void BM_FailedDriverInstance(benchmark::State &state) {
  sim::ModuleImage image("BoardPciPolicyDxe",
                         sim::defaultModuleDirectory() / "BoardPciPolicyDxe.so");
  for (auto _ : state)
    image.instantiate()->unload();
  state.SetItemsProcessed(state.iterations());
  state.counters["copies_loaded"] = static_cast<double>(image.loadedCopies());
}

BENCHMARK(BM_PeiOnlyTraceOff);
BENCHMARK(BM_WholeBootTraceOff);
BENCHMARK(BM_WholeBootTraceOn);
BENCHMARK(BM_WholeBootWithoutS3TraceOff);
BENCHMARK(BM_WholeBootWithoutS3TraceOn);
BENCHMARK(BM_DxeEntriesTraceOff);
BENCHMARK(BM_WholeBootWithSmmInstanceTraceOff);
BENCHMARK(BM_WholeBootImageEngineTraceOff);
BENCHMARK(BM_ChipRegisterRead);
BENCHMARK(BM_BusAccessPortRead);
BENCHMARK(BM_BusAccessMmioRead);
BENCHMARK(BM_BusAccessPortReadTraced);
BENCHMARK(BM_FailedDriverInstance)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
