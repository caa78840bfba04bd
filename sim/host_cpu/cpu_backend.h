// The host side of the hardware primitives: firmware modules call PortIn8, MmioWrite32 and the
// rest; on the host those land on the CpuBackend bound to the running boot (the machine model).
#pragma once

#include <cstdint>

#include "sim/machine/virtual_clock.h"

namespace sim {

class CpuBackend {
public:
  virtual ~CpuBackend() = default;
  virtual uint32_t portIn(uint16_t port, unsigned widthBits) = 0;
  virtual void portOut(uint16_t port, unsigned widthBits, uint32_t value) = 0;
  virtual uint32_t mmioRead(uint64_t address, unsigned widthBits) = 0;
  virtual void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) = 0;
  virtual void irqOff() = 0;
  virtual void irqOn() = 0;
  virtual uint16_t flags16() = 0;
  virtual uint64_t readTsc() = 0;
  virtual void pause() = 0;
  // A plain load or store of device memory, one that did not go through the access routines
  // (only the image engine can see them). By default the same as the routines' access.
  virtual uint32_t plainRead(uint64_t address, unsigned widthBits) {
    return mmioRead(address, widthBits);
  }
  virtual void plainWrite(uint64_t address, unsigned widthBits, uint32_t value) {
    mmioWrite(address, widthBits, value);
  }

  // Where a backend keeps processor time in a VirtualClock, the time-stamp counter read and the
  // pause go straight to it, and readTsc() and pause() are not called: a timer poll makes three
  // primitive calls a pass, and two of them only read or advance the clock.
  struct ProcessorTime {
    VirtualClock *clock = nullptr;
    uint64_t pauseNs = 0;
  };
  const ProcessorTime &processorTime() const { return time_; }

protected:
  // `clock` must outlive the backend's bindings; its tsc() and advance(pauseNs) must be what
  // readTsc() and pause() do.
  void keepTimeIn(VirtualClock &clock, uint64_t pauseNs) { time_ = {&clock, pauseNs}; }

private:
  ProcessorTime time_;
};

// Binds a backend to the calling thread for its lifetime, restoring the previous binding after.
// This is the one seam between firmware code and the simulator: a module calling a primitive
// with nothing bound is a harness bug and aborts with a message.
class CpuBinding {
public:
  explicit CpuBinding(CpuBackend &backend);
  ~CpuBinding();
  CpuBinding(const CpuBinding &) = delete;
  CpuBinding &operator=(const CpuBinding &) = delete;

  static CpuBackend *current();

private:
  CpuBackend *previous_;
};

} // namespace sim
