// Virtual time of one boot: every bus access and pause advances it by what it costs, and the
// time-stamp counter and the ACPI power-management timer are read off it.
#pragma once

#include <cstdint>

namespace sim {

class VirtualClock {
public:
  explicit VirtualClock(uint64_t tscHz) : tscHz_(tscHz) {}
  void advance(uint64_t ns) { ns_ += ns; }
  uint64_t nanoseconds() const { return ns_; }
  uint64_t tsc() const { return ticksAt(tscHz_); }
  // Ticks of a counter running at `hz` since time 0 (exact, whatever the elapsed time).
  uint64_t ticksAt(uint64_t hz) const { return ticksAt(ns_, hz); }
  // The same at time `ns`.
  static uint64_t ticksAt(uint64_t ns, uint64_t hz) {
    // Firmware polls these counters in tight loops: the product fits 64 bits for the first
    // seconds of virtual time at any usual frequency, and a 64-bit division by a constant is
    // cheap; the exact 128-bit form covers the rest, out of line.
    uint64_t ticks = 0;
    if (quickTicksAt(ns, hz, ticks)) [[likely]]
      return ticks;
    return wideTicksAt(ns, hz);
  }
  // The 64-bit form alone: false (and `ticks` untouched) where only the exact form will do.
  static bool quickTicksAt(uint64_t ns, uint64_t hz, uint64_t &ticks) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(ns, hz, &product)) [[unlikely]]
      return false;
    ticks = product / 1'000'000'000u;
    return true;
  }

private:
  __attribute__((noinline)) static uint64_t wideTicksAt(uint64_t ns, uint64_t hz) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / 1'000'000'000u);
  }

  uint64_t tscHz_;
  uint64_t ns_ = 0;
};

} // namespace sim
