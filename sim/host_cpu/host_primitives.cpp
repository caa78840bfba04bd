// Host implementation of the processor primitives declared in firmware/cpu_primitives.h.
#include "firmware/cpu_primitives.h"
#include "sim/host_cpu/cpu_backend.h"

#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {
// Initial-exec: this library is loaded with the program, never later, so the binding is read with
// one instruction instead of a call into the loader on every primitive.
thread_local CpuBackend *tBound __attribute__((tls_model("initial-exec"))) = nullptr;

// Every primitive goes through here. The process aborts instead of returning, so no primitive ever
// dereferences a null backend.
CpuBackend &bound() {
  if (tBound == nullptr) {
    std::fputs("boardsim: a firmware primitive ran with no machine bound to this thread\n", stderr);
    std::abort();
  }
  return *tBound;
}
} // namespace

// The binding in force is saved before it is replaced, so bindings nest. An inner binding's
// destructor brings back the outer backend, which requires bindings on a thread to be destroyed in
// reverse order of construction.
CpuBinding::CpuBinding(CpuBackend &backend) : previous_(tBound) {
  tBound = &backend;
}
CpuBinding::~CpuBinding() {
  tBound = previous_;
}
// Unlike bound(), this returns null when nothing is bound, so callers can test for a machine
// without aborting.
CpuBackend *CpuBinding::current() {
  return tBound;
}

} // namespace sim

using sim::bound;

extern "C" {
// The width in bits tells the backend the size of the access. The cast keeps only the low eight
// bits of what it returns.
UINT8 PortIn8(UINT16 Port) {
  return static_cast<UINT8>(bound().portIn(Port, 8));
}
UINT16 PortIn16(UINT16 Port) {
  return static_cast<UINT16>(bound().portIn(Port, 16));
}
UINT32 PortIn32(UINT16 Port) {
  return bound().portIn(Port, 32);
}
VOID PortOut8(UINT16 Port, UINT8 Value) {
  bound().portOut(Port, 8, Value);
}
VOID PortOut16(UINT16 Port, UINT16 Value) {
  bound().portOut(Port, 16, Value);
}
VOID PortOut32(UINT16 Port, UINT32 Value) {
  bound().portOut(Port, 32, Value);
}

UINT8 MmioRead8(UINTN Address) {
  return static_cast<UINT8>(bound().mmioRead(Address, 8));
}
UINT16 MmioRead16(UINTN Address) {
  return static_cast<UINT16>(bound().mmioRead(Address, 16));
}
UINT32 MmioRead32(UINTN Address) {
  return bound().mmioRead(Address, 32);
}
VOID MmioWrite8(UINTN Address, UINT8 Value) {
  bound().mmioWrite(Address, 8, Value);
}
VOID MmioWrite16(UINTN Address, UINT16 Value) {
  bound().mmioWrite(Address, 16, Value);
}
VOID MmioWrite32(UINTN Address, UINT32 Value) {
  bound().mmioWrite(Address, 32, Value);
}

VOID CpuIrqOff(VOID) {
  bound().irqOff();
}
VOID CpuIrqOn(VOID) {
  bound().irqOn();
}
UINT16 CpuReadFlags16(VOID) {
  return bound().flags16();
}
UINT64 CpuReadTsc(VOID) {
  sim::CpuBackend &b = bound();
  // When the backend keeps time in a VirtualClock, the counter is read from the clock and
  // readTsc() is never called.
  if (sim::VirtualClock *clock = b.processorTime().clock)
    return clock->tsc();
  return b.readTsc();
}
VOID CpuPause(VOID) {
  sim::CpuBackend &b = bound();
  const sim::CpuBackend::ProcessorTime &time = b.processorTime();
  // The clock moves by the backend's pauseNs: with pauseNs 100, ten pauses advance it by 1000 ns
  // without calling pause().
  if (time.clock) {
    time.clock->advance(time.pauseNs);
    return;
  }
  b.pause();
}
}
