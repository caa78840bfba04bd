// A machine stand-in for code that should only ever write device memory (the S3 resume path): it
// keeps every memory write instead of letting it reach a device, and counts every other access,
// which such code must not make. Reads answer all ones, as a bus where nothing answers does.
#pragma once

#include "sim/host_cpu/cpu_backend.h"

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace sim {

struct RecordedWrite {
  uint64_t address = 0;
  unsigned widthBits = 0;
  uint32_t value = 0;
  auto operator<=>(const RecordedWrite &) const = default;
};

// How test frameworks print a write: as its trace line reads.
inline void PrintTo(const RecordedWrite &w, std::ostream *out) {
  *out << fmt::format("mem w{} {:#x} {:#x}", w.widthBits, w.address, w.value);
}

class WriteRecorder : public CpuBackend {
public:
  std::vector<RecordedWrite> writes;
  size_t otherAccesses = 0;

  void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) override {
    writes.push_back({address, widthBits, value});
  }
  uint32_t mmioRead(uint64_t, unsigned) override { return other(); }
  uint32_t portIn(uint16_t, unsigned) override { return other(); }
  void portOut(uint16_t, unsigned, uint32_t) override { other(); }
  void irqOff() override { other(); }
  void irqOn() override { other(); }
  uint16_t flags16() override { return static_cast<uint16_t>(other()); }
  uint64_t readTsc() override { return other(); }
  void pause() override { other(); }

private:
  uint32_t other() {
    ++otherAccesses;
    return 0xFFFFFFFF;
  }
};

} // namespace sim
