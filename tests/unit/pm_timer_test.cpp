// The ACPI power-management timer: decoded from configuration register 0x40 of 00:1f.0 through
// either configuration mechanism, counting at 3.579545 MHz of virtual time.
#include "firmware/cpu_primitives.h"
#include "sim/host_cpu/cpu_backend.h"
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using sim::Machine;
using sim::MachineConfig;

constexpr uint64_t kAcpiBaseReg = 0xE00F8040; // 00:1f.0 register 0x40 in the ECAM window

MachineConfig withLpc(sim::PmTimerConfig timer = {}, uint32_t reg40 = 0) {
  MachineConfig m;
  m.pci.push_back({{0, 31, 0}, {{0x00, 0x7F028086}, {0x40, reg40}}, {}});
  m.pmTimer = timer;
  return m;
}

// The count the timer must show after `ns` of virtual time.
uint32_t expectedCount(uint32_t start, uint64_t ns) {
  return static_cast<uint32_t>((start + ns * 3579545 / 1'000'000'000) & 0xFFFFFF);
}

TEST(PmTimer, DecodesWhereTheAcpiBaseRegisterPutsItWhileEnabled) {
  struct Step {
    const char *name;
    bool viaCf8;
    uint16_t reg40;
    std::optional<uint16_t> port;
  };
  const Step steps[] = {
      {"enabled at 0x400 through ECAM", false, 0x0402, 0x408},
      {"moved to 0x500 through 0xCF8/0xCFC", true, 0x0502, 0x508},
      {"disabled, base kept", false, 0x0500, std::nullopt},
      {"base bits below 7 are not part of it", true, 0x047E, 0x408},
  };
  Machine m(withLpc());
  EXPECT_FALSE(m.pmTimer().port()) << "register 0x40 reads 0 at power-on";
  EXPECT_EQ(m.portIn(0x408, 32), 0xFFFFFFFFu);
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    if (s.viaCf8) {
      m.portOut(0xCF8, 32, 0x8000F840);
      m.portOut(0xCFC, 16, s.reg40);
    } else {
      m.mmioWrite(kAcpiBaseReg, 16, s.reg40);
    }
    EXPECT_EQ(m.pmTimer().port(), s.port);
    for (uint16_t port : {0x408, 0x508}) {
      if (port != s.port) {
        EXPECT_EQ(m.portIn(port, 32), 0xFFFFFFFFu) << port;
      }
    }
    if (s.port) {
      const uint32_t v = m.portIn(*s.port, 32);
      EXPECT_EQ(v, expectedCount(0, m.clock().nanoseconds()));
    }
  }
}

TEST(PmTimer, ABoardThatEnablesTheBlockDecodesItFromPowerOn) {
  Machine m(withLpc({}, 0x0403));
  EXPECT_EQ(m.pmTimer().port(), std::optional<uint16_t>(0x408));
}

TEST(PmTimer, NothingDecodesWithoutTheLpcFunction) {
  Machine m(MachineConfig{});
  m.mmioWrite(kAcpiBaseReg, 16, 0x0402);
  EXPECT_FALSE(m.pmTimer().port());
  EXPECT_EQ(m.portIn(0x408, 32), 0xFFFFFFFFu);
}

TEST(PmTimer, CountsVirtualTimeAndWrapsAt24Bits) {
  Machine m(withLpc({.start = 0xFFFF00, .frozen = false}, 0x0402));
  EXPECT_EQ(m.portIn(0x408, 32), expectedCount(0xFFFF00, 1000)) << "one I/O access: 1 us";
  for (int i = 0; i < 100; ++i)
    m.pause();
  EXPECT_EQ(m.portIn(0x408, 32), expectedCount(0xFFFF00, 3000));
  while (m.clock().nanoseconds() < 200'000) // past the wrap: 0x100 ticks take about 72 us
    m.portIn(0x80, 8);
  const uint32_t v = m.portIn(0x408, 32);
  EXPECT_EQ(v, expectedCount(0xFFFF00, m.clock().nanoseconds()));
  EXPECT_LT(v, 0xFFFF00u) << "wrapped";
  EXPECT_EQ(v >> 24, 0u) << "upper bits read 0";
}

TEST(PmTimer, NarrowReadsAndReadsOfTheOtherPortsTakeTheirBytes) {
  Machine m(withLpc({.start = 0xABCDEF, .frozen = true}, 0x0402));
  EXPECT_EQ(m.portIn(0x408, 8), 0xEFu);
  EXPECT_EQ(m.portIn(0x408, 16), 0xCDEFu);
  EXPECT_EQ(m.portIn(0x409, 8), 0xCDu);
  EXPECT_EQ(m.portIn(0x40A, 16), 0x00ABu);
  EXPECT_EQ(m.portIn(0x40B, 8), 0x00u);
  m.portOut(0x408, 32, 0);
  EXPECT_EQ(m.portIn(0x408, 32), 0xABCDEFu) << "frozen, and writes are ignored";
}

// The poll's own path: exact once the 64-bit product of time and rate overflows (past about
// 5,150 s of virtual time), and every read in the open section whether or not the trace is
// recorded, also when the section's list has to grow.
TEST(PmTimer, ThePollIsExactLateInTimeAndAlwaysInItsSection) {
  struct Case {
    const char *name;
    uint64_t startNs;
    bool trace;
  };
  const Case cases[] = {
      {"early, trace off", 0, false},
      {"early, trace on", 0, true},
      {"past the 64-bit product, trace off", 6'000'000'000'000, false},
      {"past the 64-bit product, trace on", 6'000'000'000'000, true},
  };
  constexpr uint32_t kStart = 0x123456;
  constexpr int kReads = 3000; // more than a fresh section list holds
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(withLpc({.start = kStart, .frozen = false}, 0x0402));
    m.trace().enable(c.trace);
    m.clock().advance(c.startNs);
    m.trace().module("Poll");
    std::vector<sim::Access> expected;
    for (int i = 0; i < kReads; ++i) {
      const uint32_t v = m.portIn(0x408, 32);
      const auto ticks = static_cast<uint64_t>(
          static_cast<unsigned __int128>(m.clock().nanoseconds()) * 3579545 / 1'000'000'000);
      ASSERT_EQ(v, static_cast<uint32_t>((kStart + ticks) & 0xFFFFFF)) << "read " << i;
      expected.push_back({sim::AccessKind::IoRead, 32, 0x408, v});
    }
    EXPECT_EQ(m.trace().section("# module Poll"), expected);
    EXPECT_EQ(m.trace().accesses().size(), c.trace ? expected.size() : 0u);
  }
}

// The measurement firmware makes against the timer, once the block is enabled: spin on the timer
// until 3580 ticks passed, reading the TSC right after the first and the last timer read.
struct TscMeasurement {
  uint64_t hz;
  unsigned passes;
};

template <typename Cpu> TscMeasurement measureTsc(Cpu cpu) {
  const uint32_t first = cpu.portIn32(0x408);
  const uint64_t t0 = cpu.readTsc();
  unsigned passes = 0;
  while (((first + 3579 - cpu.portIn32(0x408)) & 0x800000) == 0) {
    cpu.pause();
    if (++passes == 10'000)
      return {0, passes}; // the timer stopped
  }
  return {(cpu.readTsc() - t0) * 1000, passes};
}

struct MachineCalls {
  Machine &m;
  uint32_t portIn32(uint16_t port) { return m.portIn(port, 32); }
  uint64_t readTsc() { return m.readTsc(); }
  void pause() { m.pause(); }
};

struct FirmwarePrimitives {
  uint32_t portIn32(uint16_t port) { return PortIn32(port); }
  uint64_t readTsc() { return CpuReadTsc(); }
  void pause() { CpuPause(); }
};

// Made through the machine's own calls and through the firmware's primitives (whose TSC read and
// pause go to the machine's clock without calling it): both find the board's frequency in as many
// passes.
TEST(PmTimer, ATscMeasurementAgainstTheTimerFindsTheBoardsFrequency) {
  for (uint32_t start : {0u, 0xFFFF00u}) {
    SCOPED_TRACE(start);
    MachineConfig cfg = withLpc({.start = start, .frozen = false});
    cfg.tscHz = 1'600'000'000;
    auto enabled = [&cfg] {
      auto m = std::make_unique<Machine>(cfg);
      if ((m->mmioRead(kAcpiBaseReg, 8) & 2) == 0)
        m->mmioWrite(kAcpiBaseReg, 16, 0x0402);
      return m;
    };
    const auto direct = enabled();
    const TscMeasurement own = measureTsc(MachineCalls{*direct});
    const auto bound = enabled();
    sim::CpuBinding bind(*bound);
    const TscMeasurement primitives = measureTsc(FirmwarePrimitives{});

    EXPECT_NEAR(static_cast<double>(own.hz), 1.6e9, 1.6e9 * 0.002);
    EXPECT_EQ(primitives.hz, own.hz);
    EXPECT_EQ(primitives.passes, own.passes);
    EXPECT_EQ(bound->clock().nanoseconds(), direct->clock().nanoseconds());
  }
}

} // namespace
