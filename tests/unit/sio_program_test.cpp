// The per-kind programming procedures on modelled chips: the exact bus sequence each one makes and
// what the chip holds afterwards. Built once against each module build of the chip code;
// SIO_PROGRAM_TEST_LOW_BYTE_FIRST says in which order that build reads LDN 0x0B's base registers.
#include "firmware/contract/sio_config_record.h"
#include "sio/sio_program.h"

#include "sim/host_cpu/cpu_backend.h"
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#ifndef SIO_PROGRAM_TEST_LOW_BYTE_FIRST
#error "SIO_PROGRAM_TEST_LOW_BYTE_FIRST must say which base byte the linked build reads first"
#endif

namespace {

using sim::Access;
using sim::ioR8;
using sim::ioW8;
using sim::SuperIoChipConfig;

using ProgramFn = BOOLEAN (*)(CONST VOID *, UINT16);
using ProbeFn = BOOLEAN (*)(UINT16);

// ---------------------------------------------------------------------------------------------
// Records and chips

// The record as the driver creates it on a first boot: both UARTs of every sub-record on at
// 0x3F8/IRQ 4 and 0x2F8/IRQ 3, the third and fourth (where a kind has them) off at 0x3E8/IRQ 5 and
// 0x2E8/IRQ 7, LDN 7 of the keyless chip on, every other byte 0.
SIO_CONFIG defaultRecord() {
  // Value-initialised, so every field the lambdas below leave alone is 0, as the record
  // description above says. This covers the KBC, floppy, parallel-port and power bytes.
  SIO_CONFIG c{};
  // Each UART entry is {Irq, Base, Enable}. The tests below depend on this order when they check
  // register 0x70 against the first value and registers 0x60/0x61 against the second.
  auto firstTwo = [](SIO_UART_CONFIG *u) {
    u[0] = {4, 0x03F8, 1};
    u[1] = {3, 0x02F8, 1};
  };
  // Takes firstTwo by reference. A four-UART sub-record gets the first two switched on as in
  // firstTwo, plus the third and fourth present but switched off.
  auto four = [&](SIO_UART_CONFIG *u) {
    firstTwo(u);
    u[2] = {5, 0x03E8, 0};
    u[3] = {7, 0x02E8, 0};
  };
  // Slot0 is the keyless chip's sub-record (kKeyless below). Its LDN 7 enable is the only non-UART
  // byte the default sets.
  firstTwo(c.Slot0.Uart);
  c.Slot0.Ldn7Enable = 1;
  firstTwo(c.Slot1.Uart);
  firstTwo(c.Slot2.Uart);
  // Slots 3 to 7 hold four UART entries each; slots 0, 1, 2 and 8 hold two.
  four(c.Slot3.Uart);
  four(c.Slot4.Uart);
  four(c.Slot5.Uart);
  four(c.Slot6.Uart);
  four(c.Slot7.Uart);
  firstTwo(c.Slot8.Uart);
  return c;
}

using Reg = SuperIoChipConfig::Reg;

// Fields not named here, such as answersKeyedProbe, keep their SuperIoChipConfig defaults.
SuperIoChipConfig chipAt(uint16_t port, std::optional<uint8_t> key, uint8_t id,
                         std::vector<Reg> initial = {}) {
  return SuperIoChipConfig{
      .port = port, .key = key, .chipId = id, .initialRegisters = std::move(initial)};
}

// A 0x87-key chip as its boot script leaves it where it matters here: LDN 0x0B at 0x0290, the
// parallel port's 0xF0 at 0x3C.
SuperIoChipConfig key87Chip(uint16_t port, std::vector<Reg> extra = {}) {
  // Each Reg is {LDN, register, value}. An LDN of -1, used further down, seeds the global register
  // file instead of one LDN's. A caller's extra entries are appended after these three, so the
  // tests below expect them to win where they name the same register.
  std::vector<Reg> regs = {{0x0B, 0x60, 0x02}, {0x0B, 0x61, 0x90}, {0x01, 0xF0, 0x3C}};
  regs.insert(regs.end(), extra.begin(), extra.end());
  // Every 0x87 chip here reports ID 0x52, which is the value probeAndEnter expects from it.
  return chipAt(port, 0x87, 0x52, std::move(regs));
}

// A machine with the given chips, bound to this thread so that the procedures reach it, with
// every access traced.
class Bench {
public:
  // The trace is switched on in the constructor, before any procedure runs, so the very first
  // probe write is recorded.
  explicit Bench(std::vector<SuperIoChipConfig> chips)
      : machine_(configWith(std::move(chips))), binding_(machine_) {
    machine_.trace().enable(true);
  }
  // Returns a copy of the traced accesses. Tests compare it whole against a Seq, or cut it up with
  // ldnSteps and afterExit.
  std::vector<Access> accesses() const { return machine_.trace().accesses(); }
  // Always returns the first configured chip. at() throws on a bench with no chips, which is why
  // the tests with an empty port check for chips before calling this.
  const sim::SuperIoChip &chip() const { return *machine_.chips().at(0); }

private:
  static sim::MachineConfig configWith(std::vector<SuperIoChipConfig> chips) {
    sim::MachineConfig m;
    m.superio = std::move(chips);
    return m;
  }
  // Declared before binding_, so it is built before the binding that points the procedures at it
  // and outlives it. Reordering the two would bind to a machine not yet constructed.
  sim::Machine machine_;
  sim::CpuBinding binding_;
};

// ---------------------------------------------------------------------------------------------
// Expected sequences

// Builds an expected access sequence on one configuration port (index P, data P + 1).
class Seq {
public:
  // The port is the index port. Data goes to port + 1, worked out in 16-bit arithmetic.
  explicit Seq(uint16_t port) : port_(port) {}
  // The key byte twice in a row on the index port is what the chip model needs before it enters
  // configuration mode.
  Seq &key(uint8_t k) {
    a_.push_back(ioW8(port_, k));
    a_.push_back(ioW8(port_, k));
    return *this;
  }
  // 0xAA on the index port takes a keyed chip out of configuration mode.
  Seq &exit() {
    a_.push_back(ioW8(port_, 0xAA));
    return *this;
  }
  // A register write shows up as two accesses: an index write of the register number, then a data
  // write of the value.
  Seq &w(uint8_t reg, uint8_t value) {
    a_.push_back(ioW8(port_, reg));
    a_.push_back(ioW8(static_cast<uint16_t>(port_ + 1), value));
    return *this;
  }
  // The read records the value the chip should return. A wrong register or a wrong answer both
  // show in the comparison.
  Seq &r(uint8_t reg, uint8_t value) {
    a_.push_back(ioW8(port_, reg));
    a_.push_back(ioR8(static_cast<uint16_t>(port_ + 1), value));
    return *this;
  }
  // Selecting an LDN is a plain write to global register 0x07.
  Seq &ldn(uint8_t n) { return w(0x07, n); }
  // The keyed prologue: probe (leaving the chip again), then configuration mode afresh.
  Seq &probeAndEnter(uint8_t k, uint8_t id) { return key(k).r(0x20, id).exit().key(k); }
  // LDN 0x0B's base registers, in the order the linked build reads them.
  Seq &ldn0BBaseReads(uint8_t high, uint8_t low) {
#if SIO_PROGRAM_TEST_LOW_BYTE_FIRST
    // Low byte first: for base 0x0290 this reads 0x90 from 0x61, then 0x02 from 0x60.
    return r(0x61, low).r(0x60, high);
#else
    return r(0x60, high).r(0x61, low);
#endif
  }
  // Continue on another port pair (LDN 0x0B's own index/data pair).
  Seq &on(uint16_t port) {
    // Every later step goes to the new pair. For LDN 0x0B that pair is the chip's base + 5 and +
    // 6.
    port_ = port;
    return *this;
  }
  // Returns a copy, so one built Seq can be compared more than once.
  std::vector<Access> done() const {
    return a_;
  }

private:
  uint16_t port_;
  std::vector<Access> a_;
};

// True only for an 8-bit write of exactly `value` to `port`. This tells an index write of 0x07 or
// 0xAA apart from the same byte written to the data port.
bool isIndexWrite(const Access &a, uint16_t port, uint8_t value) {
  return a == ioW8(port, value);
}

// The accesses made while LDN `ldn` is selected: from right after its 0x07 write up to the next
// LDN selection or the exit key. Empty when the LDN is never selected.
std::vector<Access> ldnSteps(const std::vector<Access> &t, uint16_t port, uint8_t ldn) {
  const Access select = ioW8(port, 0x07);
  const Access number = ioW8(static_cast<uint16_t>(port + 1), ldn);
  // Looks at pairs of accesses, so the bound is i + 1. Only the first selection of the LDN is
  // used; a later reselection of the same LDN is not returned.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != select || t[i + 1] != number)
      continue;
    std::vector<Access> steps;
    for (size_t j = i + 2; j < t.size(); ++j) {
      // The stretch ends at the next LDN selection or at the exit key. A trace with neither runs
      // to its end.
      if (isIndexWrite(t[j], port, 0x07) || isIndexWrite(t[j], port, 0xAA))
        break;
      steps.push_back(t[j]);
    }
    return steps;
  }
  return {};
}

// The accesses after the last exit key on `port`.
std::vector<Access> afterExit(const std::vector<Access> &t, uint16_t port) {
  // Scanning from the back finds the last exit key. The `i-- > 0` form visits size - 1 down to 0
  // without unsigned underflow.
  for (size_t i = t.size(); i-- > 0;)
    if (isIndexWrite(t[i], port, 0xAA))
      return {t.begin() + static_cast<std::ptrdiff_t>(i) + 1, t.end()};
  // With no exit key on the port, as with the keyless chip, the whole trace comes back unchanged.
  return t;
}

// ---------------------------------------------------------------------------------------------
// Whole sequences, every field distinct so that a field sent to the wrong register shows

struct FullCase {
  const char *name;
  ProgramFn program;
  SuperIoChipConfig chip;
  SIO_CONFIG record;
  // Picks out of the whole record the sub-record that the procedure under test is given.
  const void *(*subRecord)(const SIO_CONFIG &);
  // The complete trace the procedure must produce, prologue included, access for access.
  std::vector<Access> want;
};

// Each case gives the fields of its slot values that differ from one another. A field sent to the
// wrong LDN or register therefore changes the trace.
std::vector<FullCase> fullCases() {
  std::vector<FullCase> cases;
  {
    SIO_CONFIG c = defaultRecord();
    auto &k = c.Slot2;
    k.KbcEnable = 0x01;
    // This kind puts UART 0 on LDN 2 and UART 1 on LDN 3. Base 0x03E8 is written low byte first:
    // 0x61 = 0xE8, then 0x60 = 0x03.
    k.Uart[0] = {0x0A, 0x03E8, 0x01};
    k.Uart[1] = {0x0B, 0x02E8, 0x00};
    k.FdcEnable = 0x01;
    // Activates LDN 0x0B and reads its base 0x0290. After the exit key, three indexed writes
    // follow through the pair at 0x0295/0x0296.
    k.Ldn0BEnable = 0x01;
    k.LptEnable = 0x00;
    // The merge keeps the high bits of the chip's 0x3C: (0x3C & 0xF8) | 0x02 = 0x3A, the value
    // written to LDN 1's 0xF0.
    k.LptRegF0 = 0x02;
    k.LptIrq = 0x07;
    // Register 0x28 receives the stored byte ORed with 0x18, here 0x38. The power byte is 0x01 |
    // 0x08 | 0x10 | 0x40 = 0x59, and register 0x25 gets its complement 0xA6.
    k.GlobalReg28 = 0x20;
    // A non-zero Ldn8Value makes LDN 8 clear bit 0 of global 0x2D (0x03 to 0x02). It then writes
    // 0x08 to 0xF5, the stored value to 0xF6, and activates the LDN.
    k.Ldn8Value = 0x05;
    // Power byte: floppy (bit 0), floppy with register 0x28 (bit 3), UART 0 (bit 4), LDN 0x0B
    // (bit 6).
    cases.push_back({"key87_at_4e", SioProgramKey87, key87Chip(0x4E, {{-1, 0x2D, 0x03}}), c,
                     [](const SIO_CONFIG &r) -> const void * { return &r.Slot2; },
                     Seq(0x4E)
                         .probeAndEnter(0x87, 0x52)
                         .w(0x28, 0x38)
                         .w(0x22, 0x59)
                         .w(0x25, 0xA6)
                         .ldn(0x05)
                         .w(0x30, 0x01)
                         .ldn(0x02)
                         .w(0x70, 0x0A)
                         .w(0x61, 0xE8)
                         .w(0x60, 0x03)
                         .w(0x30, 0x01)
                         .ldn(0x03)
                         .w(0x70, 0x0B)
                         .w(0x61, 0xE8)
                         .w(0x60, 0x02)
                         .w(0x30, 0x00)
                         .ldn(0x01)
                         .r(0xF0, 0x3C)
                         .w(0xF0, 0x3A)
                         .w(0x70, 0x07)
                         .w(0x30, 0x00)
                         .ldn(0x00)
                         .w(0x30, 0x01)
                         .ldn(0x0B)
                         .w(0x30, 0x01)
                         .ldn0BBaseReads(0x02, 0x90)
                         .ldn(0x08)
                         .r(0x2D, 0x03)
                         .w(0x2D, 0x02)
                         .w(0xF5, 0x08)
                         .w(0xF6, 0x05)
                         .w(0x30, 0x01)
                         .exit()
                         .on(0x0295)
                         .w(0x4E, 0x00)
                         .w(0x02, 0x87)
                         .w(0x03, 0xFF)
                         .done()});
  }
  {
    SIO_CONFIG c = defaultRecord();
    // The 0x55 kind writes no global registers. KBC goes to LDN 7, UARTs 0 to 3 to LDNs 4, 5, 0x0B
    // and 0x0C, floppy to LDN 0 and parallel port to LDN 3.
    auto &k = c.Slot5;
    k.KbcEnable = 0x01;
    k.Uart[0] = {0x04, 0x03F8, 0x01};
    k.Uart[1] = {0x03, 0x02F8, 0x00};
    k.Uart[2] = {0x05, 0x03E8, 0x01};
    // An enable of 0x02 reaches LDN 0x0C's 0x30 as 0x02, not folded to 1.
    k.Uart[3] = {0x07, 0x02E8, 0x02};
    k.FdcEnable = 0x00;
    k.LptEnable = 0x01;
    // The chip is seeded with 0xF0 = 0x3B, so the merge gives (0x3B & 0xF8) | 0x04 = 0x3C.
    k.LptRegF0 = 0x04;
    k.LptIrq = 0x05;
    cases.push_back({"key55_at_164e", SioProgramKey55,
                     chipAt(0x164E, 0x55, 0x30, {{0x03, 0xF0, 0x3B}}), c,
                     [](const SIO_CONFIG &r) -> const void * { return &r.Slot5; },
                     Seq(0x164E)
                         .probeAndEnter(0x55, 0x30)
                         .ldn(0x07)
                         .w(0x30, 0x01)
                         .ldn(0x04)
                         .w(0x70, 0x04)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x03)
                         .w(0x30, 0x01)
                         .ldn(0x05)
                         .w(0x70, 0x03)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x02)
                         .w(0x30, 0x00)
                         .ldn(0x0B)
                         .w(0x70, 0x05)
                         .w(0x61, 0xE8)
                         .w(0x60, 0x03)
                         .w(0x30, 0x01)
                         .ldn(0x0C)
                         .w(0x70, 0x07)
                         .w(0x61, 0xE8)
                         .w(0x60, 0x02)
                         .w(0x30, 0x02)
                         .ldn(0x00)
                         .w(0x30, 0x00)
                         .ldn(0x03)
                         .r(0xF0, 0x3B)
                         .w(0xF0, 0x3C)
                         .w(0x70, 0x05)
                         .w(0x30, 0x01)
                         .exit()
                         .done()});
  }
  {
    SIO_CONFIG c = defaultRecord();
    // The 0x67 kind programs only UARTs 0 to 3, on LDNs 0 to 3, with no global or other LDN
    // writes.
    auto &k = c.Slot6;
    k.Uart[0] = {0x03, 0x02F8, 0x01};
    k.Uart[1] = {0x04, 0x03F8, 0x00};
    // This kind ORs 0x50 into each interrupt, so 0x0A is written as 0x5A. Base 0x0A20 splits into
    // 0x61 = 0x20 and 0x60 = 0x0A.
    k.Uart[2] = {0x0A, 0x0A20, 0x01};
    k.Uart[3] = {0x07, 0x02E8, 0x00};
    cases.push_back({"key67_at_2e", SioProgramKey67, chipAt(0x2E, 0x67, 0x1C), c,
                     [](const SIO_CONFIG &r) -> const void * { return &r.Slot6; },
                     Seq(0x2E)
                         .probeAndEnter(0x67, 0x1C)
                         .ldn(0x00)
                         .w(0x70, 0x53)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x02)
                         .w(0x30, 0x01)
                         .ldn(0x01)
                         .w(0x70, 0x54)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x03)
                         .w(0x30, 0x00)
                         .ldn(0x02)
                         .w(0x70, 0x5A)
                         .w(0x61, 0x20)
                         .w(0x60, 0x0A)
                         .w(0x30, 0x01)
                         .ldn(0x03)
                         .w(0x70, 0x57)
                         .w(0x61, 0xE8)
                         .w(0x60, 0x02)
                         .w(0x30, 0x00)
                         .exit()
                         .done()});
  }
  {
    SIO_CONFIG c = defaultRecord();
    auto &k = c.Slot8;
    k.Uart[0] = {0x04, 0x03F8, 0x00};
    k.Uart[1] = {0x03, 0x02F8, 0x01};
    // At 0x3F0, PowerBit0 is the bit-0 source of the power byte, the role FdcEnable has on the
    // 0x2E chip.
    k.PowerBit0 = 0x01;
    k.LptEnable = 0x01;
    // 0x01 merged into the seeded 0x3C gives (0x3C & 0xF8) | 0x01 = 0x39.
    k.LptRegF0 = 0x01;
    k.LptIrq = 0x07;
    // A zero 0x28 byte still gives 0x18 in register 0x28. The power byte comes out as 0x01 | 0x08
    // | 0x20 = 0x29, complement 0xD6.
    k.GlobalReg28 = 0x00;
    // Power byte: PowerBit0 (bit 0), parallel port (bit 3), UART 1 (bit 5).
    cases.push_back({"key87_at_3f0", SioProgramKey87At3F0, key87Chip(0x3F0), c,
                     [](const SIO_CONFIG &r) -> const void * { return &r.Slot8; },
                     Seq(0x3F0)
                         .probeAndEnter(0x87, 0x52)
                         .w(0x28, 0x18)
                         .w(0x22, 0x29)
                         .w(0x25, 0xD6)
                         .ldn(0x05)
                         .w(0x30, 0x00)
                         .ldn(0x06)
                         .w(0x30, 0x00)
                         .ldn(0x07)
                         .w(0x30, 0x00)
                         .ldn(0x08)
                         .w(0x30, 0x00)
                         .ldn(0x09)
                         .w(0x30, 0x00)
                         .ldn(0x02)
                         .w(0x70, 0x04)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x03)
                         .w(0x30, 0x00)
                         .ldn(0x03)
                         .w(0x70, 0x03)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x02)
                         .w(0x30, 0x01)
                         .ldn(0x00)
                         .w(0x30, 0x00)
                         .ldn(0x01)
                         .r(0xF0, 0x3C)
                         .w(0xF0, 0x39)
                         .w(0x70, 0x07)
                         .w(0x30, 0x01)
                         .exit()
                         .done()});
  }
  {
    SIO_CONFIG c = defaultRecord();
    auto &k = c.Slot0;
    k.Uart[0] = {0x04, 0x03F8, 0x01};
    // The keyless kind swaps the order: Uart[0] goes to LDN 3 and Uart[1] to LDN 2. Base 0x0A28
    // splits into 0x28 and 0x0A.
    k.Uart[1] = {0x0B, 0x0A28, 0x00};
    // 0x02 reaches LDN 7's activation register unchanged.
    k.Ldn7Enable = 0x02;
    // No keys at all: the first access is the ID read, and nothing follows LDN 7.
    cases.push_back({"keyless_at_164e", SioProgramKeyless, chipAt(0x164E, std::nullopt, 0xF4), c,
                     [](const SIO_CONFIG &r) -> const void * { return &r.Slot0; },
                     Seq(0x164E)
                         .r(0x20, 0xF4)
                         .ldn(0x03)
                         .w(0x70, 0x04)
                         .w(0x61, 0xF8)
                         .w(0x60, 0x03)
                         .w(0x30, 0x01)
                         .ldn(0x02)
                         .w(0x70, 0x0B)
                         .w(0x61, 0x28)
                         .w(0x60, 0x0A)
                         .w(0x30, 0x00)
                         .ldn(0x07)
                         .w(0x30, 0x02)
                         .done()});
  }
  return cases;
}

TEST(SioProgram, EachProcedureMakesItsExactBusSequence) {
  for (const FullCase &c : fullCases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine holding only its own chip, so the trace starts empty.
    Bench bench({c.chip});
    // The procedures take the sub-record as an untyped pointer, together with the chip's index
    // port.
    EXPECT_EQ(c.program(c.subRecord(c.record), c.chip.port), TRUE);
    EXPECT_EQ(bench.accesses(), c.want);
    // A keyless chip has no key, so the model counts it as in configuration mode throughout. Its
    // expected sequence writes no exit key.
    EXPECT_EQ(bench.chip().inConfigMode(), !c.chip.key.has_value())
        << "a keyed chip is left outside configuration mode";
  }
}

// ---------------------------------------------------------------------------------------------
// Nobody answers

TEST(SioProgram, ProbeLeavesAnAnsweringChipAndAbandonsAnEmptyPort) {
  struct Case {
    const char *name;
    ProbeFn probe;
    uint16_t port;
    std::vector<SuperIoChipConfig> chips;
    bool answers;
    std::vector<Access> want;
  };
  // In these cases a keyed probe counts as answered when ID register 0x20 reads anything other
  // than 0xFF, including 0x00. A probe that reads 0xFF ends without an exit key.
  const Case cases[] = {
      {"0x87 chip answers 0x87",
       SioProbeKey87,
       0x2E,
       {chipAt(0x2E, 0x87, 0x52)},
       true,
       Seq(0x2E).key(0x87).r(0x20, 0x52).exit().done()},
      {"0x55 chip at 0x164e",
       SioProbeKey55,
       0x164E,
       {chipAt(0x164E, 0x55, 0x30)},
       true,
       Seq(0x164E).key(0x55).r(0x20, 0x30).exit().done()},
      {"0x67 chip whose id reads 0",
       SioProbeKey67,
       0x4E,
       {chipAt(0x4E, 0x67, 0x00)},
       true,
       Seq(0x4E).key(0x67).r(0x20, 0x00).exit().done()},
      {"0x87 chip ignores 0x55",
       SioProbeKey55,
       0x2E,
       {chipAt(0x2E, 0x87, 0x52)},
       false,
       Seq(0x2E).key(0x55).r(0x20, 0xFF).done()},
      {"empty port", SioProbeKey67, 0x4E, {}, false, Seq(0x4E).key(0x67).r(0x20, 0xFF).done()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(c.chips);
    EXPECT_EQ(c.probe(c.port), c.answers ? TRUE : FALSE);
    EXPECT_EQ(bench.accesses(), c.want);
    // Only an answering chip is checked, and it must have been taken back out of configuration
    // mode by the probe's exit key.
    if (!c.chips.empty() && c.answers) {
      EXPECT_FALSE(bench.chip().inConfigMode());
    }
  }
}

TEST(SioProgram, NoAnsweringChipMeansFalseAfterTheProbeAlone) {
  struct Case {
    const char *name;
    ProgramFn program;
    uint16_t port;
    std::vector<SuperIoChipConfig> chips;
    std::vector<Access> want;
  };
  // The keyless procedure accepts only ID 0xF4: 0x52 and 0xF5 fail just as an empty port does. A
  // keyed chip reporting 0xFF is treated as absent.
  const Case cases[] = {
      {"key87, empty port", SioProgramKey87, 0x2E, {}, Seq(0x2E).key(0x87).r(0x20, 0xFF).done()},
      {"key87, a 0x55 chip there",
       SioProgramKey87,
       0x2E,
       {chipAt(0x2E, 0x55, 0x30)},
       Seq(0x2E).key(0x87).r(0x20, 0xFF).done()},
      {"key55, a 0x67 chip there",
       SioProgramKey55,
       0x4E,
       {chipAt(0x4E, 0x67, 0x1C)},
       Seq(0x4E).key(0x55).r(0x20, 0xFF).done()},
      {"key55 at 0x164e, empty",
       SioProgramKey55,
       0x164E,
       {},
       Seq(0x164E).key(0x55).r(0x20, 0xFF).done()},
      {"key67, an 0x87 chip there",
       SioProgramKey67,
       0x2E,
       {key87Chip(0x2E)},
       Seq(0x2E).key(0x67).r(0x20, 0xFF).done()},
      {"key87 at 0x3f0, chip id 0xff",
       SioProgramKey87At3F0,
       0x3F0,
       {chipAt(0x3F0, 0x87, 0xFF)},
       Seq(0x3F0).key(0x87).r(0x20, 0xFF).done()},
      {"keyless, empty port", SioProgramKeyless, 0x164E, {}, Seq(0x164E).r(0x20, 0xFF).done()},
      {"keyless, another chip id",
       SioProgramKeyless,
       0x164E,
       {chipAt(0x164E, std::nullopt, 0x52)},
       Seq(0x164E).r(0x20, 0x52).done()},
      {"keyless, id 0xf5",
       SioProgramKeyless,
       0x164E,
       {chipAt(0x164E, std::nullopt, 0xF5)},
       Seq(0x164E).r(0x20, 0xF5).done()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(c.chips);
    // No sub-record at all: a procedure that finds no chip must not read it.
    EXPECT_EQ(c.program(nullptr, c.port), FALSE);
    // Each failing procedure stops after the key writes and the single ID read.
    EXPECT_EQ(bench.accesses(), c.want);
    if (!c.chips.empty()) {
      EXPECT_EQ(bench.chip().registerWrites(), 0u) << "the chip took no register write";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The two 0x87 procedures: power byte, register 0x28, the LDNs only one of them has

TEST(SioProgram, Key87PowerByteAndItsComplement) {
  struct Case {
    const char *name;
    uint8_t bit0Source; // FdcEnable, or PowerBit0 at 0x3F0
    uint8_t globalReg28;
    uint8_t lptEnable;
    uint8_t uart0Enable;
    uint8_t uart1Enable;
    uint8_t ldn0BEnable; // 0x87 chip at 0x2E only
    // Expected register 0x28 is the stored byte ORed with 0x18: 0x00 gives 0x18, 0x40 gives 0x58,
    // 0xE7 gives 0xFF.
    uint8_t want28;
    uint8_t wantPower;    // 0x87 chip at 0x2E
    uint8_t wantPower3F0; // 0x87 chip at 0x3F0
  };
  // Power bits: bit 0 comes from the bit-0 source. Bit 3 comes from the parallel port, or from
  // that source with a non-zero 0x28 byte. Bits 4 and 5 come from UARTs 0 and 1, bit 6 from LDN
  // 0x0B (0x2E chip only). The "any non-zero" row gives 0x79 at 0x2E and 0x39 at 0x3F0.
  const Case cases[] = {
      {"default sub-record", 0, 0, 0, 1, 1, 0, 0x18, 0x30, 0x30},
      {"bit 0 source and 0x28 set bit 3 without lpt", 1, 1, 0, 1, 1, 0, 0x19, 0x39, 0x39},
      {"bit 0 source without 0x28, lpt off", 1, 0, 0, 1, 1, 0, 0x18, 0x31, 0x31},
      {"bit 0 source without 0x28, lpt on", 1, 0, 1, 1, 1, 0, 0x18, 0x39, 0x39},
      {"0x28 without bit 0 source, lpt off", 0, 1, 0, 0, 0, 0, 0x19, 0x00, 0x00},
      {"0x28 without bit 0 source, lpt on", 0, 1, 1, 0, 0, 0, 0x19, 0x08, 0x08},
      {"uart 1 only", 0, 0, 0, 0, 1, 0, 0x18, 0x20, 0x20},
      {"ldn 0x0b only", 0, 0, 0, 0, 0, 1, 0x18, 0x40, 0x00},
      {"any non-zero byte is on", 0x80, 0x40, 0x02, 0x02, 0xFF, 0x10, 0x58, 0x79, 0x39},
      {"0x28 keeps its own bits", 0, 0xE7, 0, 1, 1, 0, 0xFF, 0x30, 0x30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("0x87 chip at 0x2e");
      SIO_CONFIG r = defaultRecord();
      // Slot1 is the sub-record of the 0x87 chip at 0x2E.
      auto &k = r.Slot1;
      k.FdcEnable = c.bit0Source;
      k.GlobalReg28 = c.globalReg28;
      k.LptEnable = c.lptEnable;
      k.Uart[0].Enable = c.uart0Enable;
      k.Uart[1].Enable = c.uart1Enable;
      k.Ldn0BEnable = c.ldn0BEnable;
      Bench bench({key87Chip(0x2E)});
      ASSERT_EQ(SioProgramKey87(&k, 0x2E), TRUE);
      const auto t = bench.accesses();
      // The slice below needs at least 13 accesses; fewer would read past the end of the trace.
      ASSERT_GE(t.size(), 13u);
      const auto globals = Seq(0x2E)
                               .w(0x28, c.want28)
                               .w(0x22, c.wantPower)
                               .w(0x25, static_cast<uint8_t>(~c.wantPower))
                               .done();
      // The prologue takes seven accesses: two key writes, the index and data of the ID read, the
      // exit key, and two key writes. The three global writes therefore fill entries 7 to 12.
      EXPECT_EQ(std::vector<Access>(t.begin() + 7, t.begin() + 13), globals);
      EXPECT_EQ(bench.chip().globalReg(0x28), c.want28);
      EXPECT_EQ(bench.chip().globalReg(0x22), c.wantPower);
      EXPECT_EQ(bench.chip().globalReg(0x25), static_cast<uint8_t>(~c.wantPower));
    }
    {
      SCOPED_TRACE("0x87 chip at 0x3f0");
      SIO_CONFIG r = defaultRecord();
      // Slot8 has no LDN 0x0B byte, so ldn0BEnable is not applied and bit 6 stays clear at 0x3F0.
      auto &k = r.Slot8;
      k.PowerBit0 = c.bit0Source;
      k.GlobalReg28 = c.globalReg28;
      k.LptEnable = c.lptEnable;
      k.Uart[0].Enable = c.uart0Enable;
      k.Uart[1].Enable = c.uart1Enable;
      Bench bench({key87Chip(0x3F0)});
      ASSERT_EQ(SioProgramKey87At3F0(&k, 0x3F0), TRUE);
      const auto t = bench.accesses();
      ASSERT_GE(t.size(), 13u);
      const auto globals = Seq(0x3F0)
                               .w(0x28, c.want28)
                               .w(0x22, c.wantPower3F0)
                               .w(0x25, static_cast<uint8_t>(~c.wantPower3F0))
                               .done();
      EXPECT_EQ(std::vector<Access>(t.begin() + 7, t.begin() + 13), globals);
      EXPECT_EQ(bench.chip().globalReg(0x28), c.want28);
      EXPECT_EQ(bench.chip().globalReg(0x22), c.wantPower3F0);
      EXPECT_EQ(bench.chip().globalReg(0x25), static_cast<uint8_t>(~c.wantPower3F0));
    }
  }
}

TEST(SioProgram, Key87Ldn8ValueGatesRegister2DAndLdn8) {
  // Clearing bit 0 of 0xA5 gives 0xA4. The other set bits must survive the read-modify-write.
  constexpr uint8_t kInitial2D = 0xA5; // bit 0 set, as is a neighbour worth keeping
  struct Case {
    uint8_t ldn8Value;
    uint8_t want2D, wantF5, wantF6, wantActive;
    std::vector<Access> wantSteps; // while LDN 8 is selected
  };
  // With Ldn8Value 0, LDN 8 is only deactivated. 0x2D, 0xF5 and 0xF6 keep their seeded 0xA5, 0x11
  // and 0x22.
  const Case cases[] = {
      {0x00, kInitial2D, 0x11, 0x22, 0x00, Seq(0x2E).w(0x30, 0x00).done()},
      {0x05, 0xA4, 0x08, 0x05, 0x01,
       Seq(0x2E)
           .r(0x2D, kInitial2D)
           .w(0x2D, 0xA4)
           .w(0xF5, 0x08)
           .w(0xF6, 0x05)
           .w(0x30, 0x01)
           .done()},
      {0xFE, 0xA4, 0x08, 0xFE, 0x01,
       Seq(0x2E)
           .r(0x2D, kInitial2D)
           .w(0x2D, 0xA4)
           .w(0xF5, 0x08)
           .w(0xF6, 0xFE)
           .w(0x30, 0x01)
           .done()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Ldn8Value " << int(c.ldn8Value));
    SIO_CONFIG r = defaultRecord();
    r.Slot1.Ldn8Value = c.ldn8Value;
    // LDN 8 as the boot script leaves it (active), with recognisable 0xF5/0xF6.
    Bench bench({key87Chip(
        0x2E,
        {{-1, 0x2D, kInitial2D}, {0x08, 0x30, 0x01}, {0x08, 0xF5, 0x11}, {0x08, 0xF6, 0x22}})});
    ASSERT_EQ(SioProgramKey87(&r.Slot1, 0x2E), TRUE);
    // Only LDN 8's stretch is compared, from its selection up to the next LDN selection.
    EXPECT_EQ(ldnSteps(bench.accesses(), 0x2E, 0x08), c.wantSteps);
    EXPECT_EQ(bench.chip().globalReg(0x2D), c.want2D);
    EXPECT_EQ(bench.chip().ldnReg(0x08, 0xF5), c.wantF5);
    EXPECT_EQ(bench.chip().ldnReg(0x08, 0xF6), c.wantF6);
    EXPECT_EQ(bench.chip().ldnReg(0x08, 0x30), c.wantActive);
  }
}

TEST(SioProgram, Key87Ldn0BEnableProgramsItsOwnPairAfterTheExitKey) {
  struct Case {
    uint8_t enable;
    std::vector<Access> wantAfterExit;
  };
  // 0x295 is the seeded base 0x0290 + 5.
  const auto pair = Seq(0x295).w(0x4E, 0x00).w(0x02, 0x87).w(0x03, 0xFF).done();
  // 0x80 counts as on, just as 0x01 does.
  const Case cases[] = {{0x00, {}}, {0x01, pair}, {0x80, pair}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Ldn0BEnable " << int(c.enable));
    SIO_CONFIG r = defaultRecord();
    r.Slot1.Ldn0BEnable = c.enable;
    Bench bench({key87Chip(0x2E)});
    ASSERT_EQ(SioProgramKey87(&r.Slot1, 0x2E), TRUE);
    EXPECT_EQ(afterExit(bench.accesses(), 0x2E), c.wantAfterExit);
    const auto &chip = bench.chip();
    // Register 0x30 receives the stored byte itself, so 0x80 reads back as 0x80.
    EXPECT_EQ(chip.ldnReg(0x0B, 0x30), c.enable) << "activated as stored";
    if (c.enable != 0) {
      // Once LDN 0x0B is active, the chip model decodes its runtime block at the base read from
      // 0x60/0x61.
      EXPECT_EQ(chip.runtimeBase(), std::optional<uint16_t>(0x0290));
      EXPECT_EQ(chip.runtimeIndexedReg(0x02), 0x87);
      EXPECT_EQ(chip.runtimeIndexedReg(0x03), 0xFF);
    } else {
      // With the LDN off nothing is written through the pair, so the indexed registers keep their
      // initial 0.
      EXPECT_EQ(chip.runtimeIndexedReg(0x02), 0x00);
      EXPECT_EQ(chip.runtimeIndexedReg(0x03), 0x00);
    }
  }
}

// The early module's build reads the low base byte first, the driver's the high byte first; both
// form the same base, and LDN 0x0B's pair sits at base + 5 / base + 6 in 16-bit port arithmetic.
TEST(SioProgram, Key87FormsLdn0BBaseInTheBuildsReadOrder) {
  struct Case {
    uint16_t base;
    uint16_t indexPort;
    bool decoded; // the chip's block lies wholly below the top of the I/O space
  };
  // The index port is base + 5 in 16-bit arithmetic: 0x0A40 gives 0x0A45. At 0xFFFA the data port
  // wraps to 0x0000; at 0xFFFB the index port itself wraps.
  const Case cases[] = {
      {0x0A40, 0x0A45, true},
      {0x0290, 0x0295, true},
      {0xFFFA, 0xFFFF, false}, // data port wraps to 0x0000
      {0xFFFB, 0x0000, false}, // index port wraps
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "base 0x" << std::hex << c.base);
    const auto high = static_cast<uint8_t>(c.base >> 8);
    const auto low = static_cast<uint8_t>(c.base & 0xFF);
    SIO_CONFIG r = defaultRecord();
    r.Slot1.Ldn0BEnable = 0x01;
    // These LDN 0x0B seeds come after key87Chip's 0x0290 pair, and the reads below expect the
    // appended values.
    Bench bench({key87Chip(0x2E, {{0x0B, 0x60, high}, {0x0B, 0x61, low}})});
    ASSERT_EQ(SioProgramKey87(&r.Slot1, 0x2E), TRUE);
    const auto t = bench.accesses();

#if SIO_PROGRAM_TEST_LOW_BYTE_FIRST
    // Within LDN 0x0B's stretch, the activation write comes before the two base reads.
    const auto reads = Seq(0x2E).w(0x30, 0x01).r(0x61, low).r(0x60, high).done();
#else
    const auto reads = Seq(0x2E).w(0x30, 0x01).r(0x60, high).r(0x61, low).done();
#endif
    EXPECT_EQ(ldnSteps(t, 0x2E, 0x0B), reads);
    const auto want = Seq(c.indexPort).w(0x4E, 0x00).w(0x02, 0x87).w(0x03, 0xFF).done();
    EXPECT_EQ(afterExit(t, 0x2E), want);
    // For wrapped bases only the trace is checked, because the chip does not decode a block
    // running past 0xFFFF.
    if (c.decoded) {
      EXPECT_EQ(bench.chip().runtimeBase(), std::optional<uint16_t>(c.base));
      EXPECT_EQ(bench.chip().runtimeIndexedReg(0x02), 0x87);
      EXPECT_EQ(bench.chip().runtimeIndexedReg(0x03), 0xFF);
    }
  }
}

TEST(SioProgram, Key87At3F0SwitchesLdn0AndLdn5To9OffWhateverPowerBit0Holds) {
  // 0xFF shows that any non-zero PowerBit0 counts as on.
  for (uint8_t powerBit0 : {0x00, 0x01, 0xFF}) {
    SCOPED_TRACE(testing::Message() << "PowerBit0 " << int(powerBit0));
    SIO_CONFIG r = defaultRecord();
    r.Slot8.PowerBit0 = powerBit0;
    // Every LDN it touches starts active, so each 0 read back was written.
    std::vector<Reg> active;
    // LDN 0 and LDNs 5 to 9 start active here, covering every LDN this procedure switches off.
    for (int ldn : {0x00, 0x05, 0x06, 0x07, 0x08, 0x09})
      active.push_back({ldn, 0x30, 0x01});
    Bench bench({key87Chip(0x3F0, active)});
    ASSERT_EQ(SioProgramKey87At3F0(&r.Slot8, 0x3F0), TRUE);
    for (int ldn : {0x00, 0x05, 0x06, 0x07, 0x08, 0x09})
      EXPECT_EQ(bench.chip().ldnReg(static_cast<uint8_t>(ldn), 0x30), 0x00) << "LDN " << ldn;
    // PowerBit0 changes only bit 0 of the power byte; it has no effect on the LDNs switched off
    // above.
    EXPECT_EQ(bench.chip().globalReg(0x22) & 0x01, powerBit0 != 0 ? 0x01 : 0x00);
    // This kind has no LDN 0x0B pair, so the trace ends at the exit key.
    EXPECT_EQ(afterExit(bench.accesses(), 0x3F0), std::vector<Access>{})
        << "no device writes after the exit key";
  }
}

// ---------------------------------------------------------------------------------------------
// Field meanings shared by several kinds

struct Kind {
  const char *name;
  ProgramFn program;
  SuperIoChipConfig chip;
  void *(*subRecord)(SIO_CONFIG &);
};

const Kind kKeyless{"keyless", SioProgramKeyless, chipAt(0x164E, std::nullopt, 0xF4),
                    [](SIO_CONFIG &r) -> void * { return &r.Slot0; }};
const Kind kKey87{"key87", SioProgramKey87, key87Chip(0x2E),
                  [](SIO_CONFIG &r) -> void * { return &r.Slot1; }};
const Kind kKey55{"key55", SioProgramKey55, chipAt(0x4E, 0x55, 0x30),
                  [](SIO_CONFIG &r) -> void * { return &r.Slot4; }};
// The 0x55 and 0x67 kinds share index port 0x4E. This causes no clash because runKind builds a
// separate bench for each run.
const Kind kKey67{"key67", SioProgramKey67, chipAt(0x4E, 0x67, 0x1C),
                  [](SIO_CONFIG &r) -> void * { return &r.Slot7; }};
const Kind kKey87At3F0{"key87 at 0x3f0", SioProgramKey87At3F0, key87Chip(0x3F0),
                       [](SIO_CONFIG &r) -> void * { return &r.Slot8; }};

// Runs a kind's procedure on its chip with the default record after `edit`, and hands the bench
// to `check`.
template <typename Edit, typename Check>
void runKind(const Kind &kind, std::vector<Reg> initial, Edit edit, Check check) {
  SCOPED_TRACE(kind.name);
  SIO_CONFIG r = defaultRecord();
  edit(r);
  // Copied so that the shared Kind constants keep their seeds between runs.
  SuperIoChipConfig chip = kind.chip;
  // Test-specific seeds go after the kind's own, so a seed for the same register comes later in
  // the list.
  chip.initialRegisters.insert(chip.initialRegisters.end(), initial.begin(), initial.end());
  Bench bench({chip});
  // A failed ASSERT returns from runKind only, so `check` is skipped for that run.
  ASSERT_EQ(kind.program(kind.subRecord(r), chip.port), TRUE);
  check(bench);
}

// Each enable byte lands in the activation register of its own LDN as stored; the one exception
// is LDN 8 of the 0x87 chip, which is switched on or off from Ldn8Value.
TEST(SioProgram, EnableBytesReachTheirLdnAsStored) {
  struct Case {
    const Kind *kind;
    const char *field;
    void (*set)(SIO_CONFIG &);
    uint8_t ldn;
    uint8_t want;
  };
  // 2 is neither 0 nor 1, so a procedure that folded the enable to a boolean would show up. LDN 8
  // is the exception: it is activated with 0x01.
  const Case cases[] = {
      {&kKeyless, "Uart[0]", [](SIO_CONFIG &r) { r.Slot0.Uart[0].Enable = 2; }, 0x03, 0x02},
      {&kKeyless, "Uart[1]", [](SIO_CONFIG &r) { r.Slot0.Uart[1].Enable = 2; }, 0x02, 0x02},
      {&kKeyless, "Ldn7Enable", [](SIO_CONFIG &r) { r.Slot0.Ldn7Enable = 2; }, 0x07, 0x02},
      {&kKey87, "KbcEnable", [](SIO_CONFIG &r) { r.Slot1.KbcEnable = 2; }, 0x05, 0x02},
      {&kKey87, "Uart[0]", [](SIO_CONFIG &r) { r.Slot1.Uart[0].Enable = 2; }, 0x02, 0x02},
      {&kKey87, "Uart[1]", [](SIO_CONFIG &r) { r.Slot1.Uart[1].Enable = 2; }, 0x03, 0x02},
      {&kKey87, "LptEnable", [](SIO_CONFIG &r) { r.Slot1.LptEnable = 2; }, 0x01, 0x02},
      {&kKey87, "FdcEnable", [](SIO_CONFIG &r) { r.Slot1.FdcEnable = 2; }, 0x00, 0x02},
      {&kKey87, "Ldn0BEnable", [](SIO_CONFIG &r) { r.Slot1.Ldn0BEnable = 2; }, 0x0B, 0x02},
      {&kKey87, "Ldn8Value", [](SIO_CONFIG &r) { r.Slot1.Ldn8Value = 2; }, 0x08, 0x01},
      {&kKey55, "KbcEnable", [](SIO_CONFIG &r) { r.Slot4.KbcEnable = 2; }, 0x07, 0x02},
      {&kKey55, "Uart[0]", [](SIO_CONFIG &r) { r.Slot4.Uart[0].Enable = 2; }, 0x04, 0x02},
      {&kKey55, "Uart[1]", [](SIO_CONFIG &r) { r.Slot4.Uart[1].Enable = 2; }, 0x05, 0x02},
      {&kKey55, "Uart[2]", [](SIO_CONFIG &r) { r.Slot4.Uart[2].Enable = 2; }, 0x0B, 0x02},
      {&kKey55, "Uart[3]", [](SIO_CONFIG &r) { r.Slot4.Uart[3].Enable = 2; }, 0x0C, 0x02},
      {&kKey55, "FdcEnable", [](SIO_CONFIG &r) { r.Slot4.FdcEnable = 2; }, 0x00, 0x02},
      {&kKey55, "LptEnable", [](SIO_CONFIG &r) { r.Slot4.LptEnable = 2; }, 0x03, 0x02},
      {&kKey67, "Uart[0]", [](SIO_CONFIG &r) { r.Slot7.Uart[0].Enable = 2; }, 0x00, 0x02},
      {&kKey67, "Uart[1]", [](SIO_CONFIG &r) { r.Slot7.Uart[1].Enable = 2; }, 0x01, 0x02},
      {&kKey67, "Uart[2]", [](SIO_CONFIG &r) { r.Slot7.Uart[2].Enable = 2; }, 0x02, 0x02},
      {&kKey67, "Uart[3]", [](SIO_CONFIG &r) { r.Slot7.Uart[3].Enable = 2; }, 0x03, 0x02},
      {&kKey87At3F0, "Uart[0]", [](SIO_CONFIG &r) { r.Slot8.Uart[0].Enable = 2; }, 0x02, 0x02},
      {&kKey87At3F0, "Uart[1]", [](SIO_CONFIG &r) { r.Slot8.Uart[1].Enable = 2; }, 0x03, 0x02},
      {&kKey87At3F0, "LptEnable", [](SIO_CONFIG &r) { r.Slot8.LptEnable = 2; }, 0x01, 0x02},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    runKind(*c.kind, {}, c.set,
            [&](const Bench &bench) { EXPECT_EQ(bench.chip().ldnReg(c.ldn, 0x30), c.want); });
  }
}

// The parallel port's mode register keeps bits 7:3 of what the chip holds and gets the stored
// byte ORed in whole, then the interrupt and the activation follow.
TEST(SioProgram, ParallelPortModeMergeKeepsHighBitsAndOrsTheStoredByteUnmasked) {
  struct LptKind {
    const Kind *kind;
    uint8_t ldn;
    void (*set)(SIO_CONFIG &, uint8_t regF0);
  };
  const LptKind kinds[] = {
      {&kKey87, 0x01,
       [](SIO_CONFIG &r, uint8_t v) {
         r.Slot1.LptRegF0 = v;
         r.Slot1.LptIrq = 0x07;
         r.Slot1.LptEnable = 0x01;
       }},
      {&kKey55, 0x03,
       [](SIO_CONFIG &r, uint8_t v) {
         r.Slot4.LptRegF0 = v;
         r.Slot4.LptIrq = 0x07;
         r.Slot4.LptEnable = 0x01;
       }},
      {&kKey87At3F0, 0x01,
       [](SIO_CONFIG &r, uint8_t v) {
         r.Slot8.LptRegF0 = v;
         r.Slot8.LptIrq = 0x07;
         r.Slot8.LptEnable = 0x01;
       }},
  };
  struct Case {
    uint8_t chipF0;
    uint8_t regF0;
    uint8_t want;
  };
  // The whole stored byte is ORed in unmasked, over the chip's high bits: (0x87 & 0xF8) | 0x30 =
  // 0xB0, (0x07 & 0xF8) | 0 = 0x00, and 0x05 with 0xFF gives 0xFF.
  const Case cases[] = {
      {0x3C, 0x00, 0x38}, {0x07, 0x00, 0x00}, {0x3F, 0x03, 0x3B},
      {0x00, 0x48, 0x48}, {0x87, 0x30, 0xB0}, {0x05, 0xFF, 0xFF},
  };
  for (const LptKind &k : kinds) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << "chip 0xF0 0x" << int(c.chipF0)
                                      << ", LptRegF0 0x" << int(c.regF0));
      const uint16_t port = k.kind->chip.port;
      runKind(
          *k.kind, {{k.ldn, 0xF0, c.chipF0}}, [&](SIO_CONFIG &r) { k.set(r, c.regF0); },
          [&](const Bench &bench) {
            // After the merge, the interrupt 0x07 and then the activation follow, in that order
            // and with nothing else in between.
            EXPECT_EQ(
                ldnSteps(bench.accesses(), port, k.ldn),
                Seq(port).r(0xF0, c.chipF0).w(0xF0, c.want).w(0x70, 0x07).w(0x30, 0x01).done());
            EXPECT_EQ(bench.chip().ldnReg(k.ldn, 0xF0), c.want);
            EXPECT_EQ(bench.chip().ldnReg(k.ldn, 0x70), 0x07);
          });
    }
  }
}

TEST(SioProgram, Key67OrsFiveIntoTheHighNibbleOfEveryUartIrq) {
  struct Case {
    uint8_t irq;
    uint8_t want;
  };
  // The OR leaves the low nibble alone and can add bits to the high one: 0xA3 becomes 0xF3, and
  // 0x50 stays 0x50.
  const Case cases[] = {{0x04, 0x54}, {0x03, 0x53}, {0x00, 0x50},
                        {0x0F, 0x5F}, {0x50, 0x50}, {0xA3, 0xF3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Irq " << int(c.irq));
    runKind(
        kKey67, {},
        [&](SIO_CONFIG &r) {
          for (auto &u : r.Slot7.Uart)
            u.Irq = c.irq;
        },
        [&](const Bench &bench) {
          for (uint8_t ldn = 0; ldn < 4; ++ldn)
            EXPECT_EQ(bench.chip().ldnReg(ldn, 0x70), c.want) << "LDN " << int(ldn);
        });
  }
}

// The other kinds write the stored interrupt unchanged and split the base into 0x61/0x60.
TEST(SioProgram, UartGroupsWriteIrqAndBaseAsStored) {
  struct Case {
    const Kind *kind;
    SIO_UART_CONFIG *(*uart)(SIO_CONFIG &);
    uint8_t ldn;
  };
  // The 0x67 kind is left out because it ORs 0x50 into the interrupt, which the test above covers.
  const Case cases[] = {
      {&kKeyless, [](SIO_CONFIG &r) { return &r.Slot0.Uart[1]; }, 0x02},
      {&kKey87, [](SIO_CONFIG &r) { return &r.Slot1.Uart[0]; }, 0x02},
      {&kKey55, [](SIO_CONFIG &r) { return &r.Slot4.Uart[3]; }, 0x0C},
      {&kKey87At3F0, [](SIO_CONFIG &r) { return &r.Slot8.Uart[1]; }, 0x03},
  };
  for (const Case &c : cases) {
    runKind(
        *c.kind, {},
        [&](SIO_CONFIG &r) {
          *c.uart(r) = {0xA5, 0xFEDC, 0x01};
        },
        [&](const Bench &bench) {
          EXPECT_EQ(bench.chip().ldnReg(c.ldn, 0x70), 0xA5);
          // The high byte of 0xFEDC goes to 0x60 and the low byte to 0x61.
          EXPECT_EQ(bench.chip().ldnReg(c.ldn, 0x60), 0xFE);
          EXPECT_EQ(bench.chip().ldnReg(c.ldn, 0x61), 0xDC);
        });
  }
}

} // namespace
