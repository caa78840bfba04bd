// A machine stand-in that records memory writes and counts every other access: for code that
// should only ever write memory (the S3 resume path).
#pragma once

#include "sim/host_cpu/cpu_backend.h"

#include <cstdint>
#include <vector>

namespace testsupport {

struct Write {
  uint64_t address;
  unsigned widthBits;
  uint32_t value;
  bool operator==(const Write &) const = default;
};

class RecordingMachine : public sim::CpuBackend {
public:
  std::vector<Write> writes;
  int otherAccesses = 0;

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
    return 0;
  }
};

} // namespace testsupport
