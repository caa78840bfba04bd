// SioEarlyInitPei on simulated boards: the exact bus sequence of the module, and what it leaves
// in the chips.
#include "sim/platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace {

using sim::Access;
using sim::ioR8;
using sim::ioW32;
using sim::ioW8;
using sim::memR32;
using sim::memW32;

constexpr uint32_t kPadValue = 0x2003CC81;
constexpr uint64_t kStatusUnsupported = 0x8000000000000003ull;

struct Placement {
  uint16_t port;
  std::optional<uint8_t> key;
};
// The nine placements in the order the walk visits them.
const Placement kPlacements[9] = {{0x164E, std::nullopt}, {0x2E, 0x87}, {0x4E, 0x87},
                                  {0x2E, 0x55},           {0x4E, 0x55}, {0x164E, 0x55},
                                  {0x2E, 0x67},           {0x4E, 0x67}, {0x3F0, 0x87}};

sim::Board boardWith(std::vector<sim::SuperIoChipConfig> chips, uint32_t reg4c = 0xFED0C002) {
  sim::Board b;
  b.machine.superio = std::move(chips);
  b.machine.pci.push_back({{0, 31, 0}, {{0x4C, reg4c}, {0x80, 0x12345678}}});
  return b;
}

// Stops after PEI, so the chips hold what SioEarlyInitPei left in them.
sim::BootReport bootOnce(sim::Board board) {
  sim::Platform platform(std::move(board),
                         sim::PlatformOptions{.trace = true, .stopAfter = sim::BootPhase::Pei});
  return platform.boot();
}

std::vector<Access> peiSection(const sim::BootReport &r) {
  return r.machine->trace().section("# module SioEarlyInitPei");
}

// The accesses before the register 0x4C read: 14 pad writes, progress code, PCI clear.
std::vector<Access> prologue() {
  std::vector<Access> a;
  for (uint32_t off : {0x210, 0x200, 0x1F0, 0x1E0, 0x1D0, 0x1B0, 0x190, 0x1C0, 0x1A0, 0x170, 0x150,
                       0x140, 0x180, 0x160})
    a.push_back(memW32(0xFED0C000 + off, kPadValue));
  a.push_back(ioW8(0x80, 0x70));
  a.push_back(ioW32(0xCF8, 0x8000F880));
  a.push_back(ioW32(0xCFC, 0));
  return a;
}

void appendProbe(std::vector<Access> &a, const Placement &p, uint8_t read) {
  if (p.key) {
    a.push_back(ioW8(p.port, *p.key));
    a.push_back(ioW8(p.port, *p.key));
  }
  a.push_back(ioW8(p.port, 0x20));
  a.push_back(ioR8(p.port + 1, read));
}

TEST(SioEarlyInit, NoChipProbesEveryPlacementAndWritesNothingElse) {
  auto r = bootOnce(boardWith({}));
  std::vector<Access> want = prologue();
  want.push_back(memR32(0xE00F804C, 0xFED0C002));
  for (uint32_t off : {0x5A0, 0x580, 0x5C0})
    want.push_back(memW32(0xFED0C000 + off, kPadValue));
  for (const auto &p : kPlacements)
    appendProbe(want, p, 0xFF);
  EXPECT_EQ(peiSection(r), want);
  ASSERT_EQ(r.modules.size(), 1u);
  EXPECT_EQ(r.modules[0].status, 0u);
  ASSERT_EQ(r.ppis.size(), 1u);
  EXPECT_EQ(r.ppis[0].guid.str(), "6F3BDEE2-6FCF-492E-80AC-7C786D9FC397");
  EXPECT_EQ(r.ppis[0].flags, 0x80000010u);
  EXPECT_EQ(r.machine->pci().find({0, 31, 0})->dword(0x80), 0u) << "register 0x80 cleared";
}

TEST(SioEarlyInit, SecondPadWindowFollowsRegister4C) {
  struct Case {
    uint32_t reg4c;
    uint32_t base;
  };
  for (const Case c :
       {Case{0xFED0C002, 0xFED0C000}, Case{0xFED1FFFF, 0xFED1C000}, Case{0x00003FFF, 0x00000000}}) {
    SCOPED_TRACE(c.reg4c);
    auto s = peiSection(bootOnce(boardWith({}, c.reg4c)));
    ASSERT_GT(s.size(), 21u);
    EXPECT_EQ(s[17], memR32(0xE00F804C, c.reg4c));
    EXPECT_EQ(s[18], memW32(c.base + 0x5A0, kPadValue));
    EXPECT_EQ(s[19], memW32(c.base + 0x580, kPadValue));
    EXPECT_EQ(s[20], memW32(c.base + 0x5C0, kPadValue));
    EXPECT_EQ(s[21], ioW8(0x164E, 0x20)) << "catalogue walk starts right after the pad writes";
  }
}

// Which rows answer for a chip fitted at each placement, and what the chip ends up with.
struct PlacementCase {
  const char *name;
  sim::SuperIoChipConfig chip;
  std::set<size_t> answeringRows;
  uint32_t scriptWrites; // data-port writes the chip took
};

void PrintTo(const PlacementCase &c, std::ostream *os) {
  *os << c.name;
}

class ChipAtPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ChipAtPlacement, OnlyTheMatchingRowsProgramTheChip) {
  const PlacementCase &c = GetParam();
  auto r = bootOnce(boardWith({c.chip}));
  auto s = peiSection(r);

  // Every row is probed, in order; a row whose probe answered is followed by its script.
  std::set<size_t> answered;
  size_t row = 0;
  for (size_t i = 0; i + 1 < s.size() && row < 9; ++i) {
    const Placement &p = kPlacements[row];
    if (s[i] == ioW8(p.port, 0x20) && s[i + 1].kind == sim::AccessKind::IoRead &&
        s[i + 1].address == p.port + 1u) {
      if (s[i + 1].value != 0xFF)
        answered.insert(row);
      ++row;
    }
  }
  EXPECT_EQ(row, 9u) << "all nine placements probed";
  EXPECT_EQ(answered, c.answeringRows);
  const auto &chip = *r.machine->chips().at(0);
  EXPECT_EQ(chip.registerWrites(), c.scriptWrites);
  // A keyed chip that answered got its exit key; one whose ID reads 0xFF looks absent and is left
  // in configuration mode by its own probe.
  if (c.chip.key) {
    EXPECT_EQ(chip.inConfigMode(), c.answeringRows.empty());
  }
}

sim::SuperIoChipConfig chip(uint16_t port, std::optional<uint8_t> key, uint8_t id = 0x52) {
  return sim::SuperIoChipConfig{.port = port, .key = key, .chipId = id};
}

INSTANTIATE_TEST_SUITE_P(EachPlacement, ChipAtPlacement,
                         ::testing::Values(
                             PlacementCase{
                                 "keyless_164e", chip(0x164E, std::nullopt, 0xF4), {0, 5}, 21 + 45},
                             PlacementCase{"key87_2e", chip(0x2E, 0x87), {1}, 48},
                             PlacementCase{"key87_4e", chip(0x4E, 0x87), {2}, 48},
                             PlacementCase{"key55_2e", chip(0x2E, 0x55), {3}, 45},
                             PlacementCase{"key55_4e", chip(0x4E, 0x55), {4}, 45},
                             PlacementCase{"key55_164e", chip(0x164E, 0x55), {5}, 45},
                             PlacementCase{"key67_2e", chip(0x2E, 0x67), {6}, 39},
                             PlacementCase{"key67_4e", chip(0x4E, 0x67), {7}, 39},
                             PlacementCase{"key87_3f0", chip(0x3F0, 0x87), {8}, 48},
                             // A keyed chip whose ID register reads 0x00 still answers.
                             PlacementCase{"key87_id00", chip(0x2E, 0x87, 0x00), {1}, 48},
                             // A chip whose ID reads 0xFF is indistinguishable from no chip.
                             PlacementCase{"key87_idff", chip(0x2E, 0x87, 0xFF), {}, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SioEarlyInit, ChipAnsweringOnlyKey55At2EGetsScriptExitKeyThenPatches) {
  auto r = bootOnce(boardWith({chip(0x2E, 0x55)}));
  auto s = peiSection(r);
  std::vector<Access> want = prologue();
  want.push_back(memR32(0xE00F804C, 0xFED0C002));
  for (uint32_t off : {0x5A0, 0x580, 0x5C0})
    want.push_back(memW32(0xFED0C000 + off, kPadValue));
  appendProbe(want, kPlacements[0], 0xFF);
  appendProbe(want, kPlacements[1], 0xFF); // 0x87 at 0x2E: nothing, and no exit key
  appendProbe(want, kPlacements[2], 0xFF);
  appendProbe(want, kPlacements[3], 0x52);
  const size_t scriptStart = want.size();
  ASSERT_GE(s.size(), scriptStart + 90 + 1 + 48);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.begin()));
  // 45 pairs, register to 0x2E then value to 0x2F.
  for (size_t i = 0; i < 45; ++i) {
    EXPECT_EQ(s[scriptStart + 2 * i].address, 0x2Eu);
    EXPECT_EQ(s[scriptStart + 2 * i + 1].address, 0x2Fu);
    EXPECT_TRUE(s[scriptStart + 2 * i].isWrite() && s[scriptStart + 2 * i + 1].isWrite());
  }
  EXPECT_EQ(s[scriptStart + 90], ioW8(0x2E, 0xAA));
  // 24 read-then-write patches at 0x0B23..0x0B59, landing in the chip's LDN 0x0A block.
  const uint16_t patchPorts[24] = {0xB23, 0xB24, 0xB25, 0xB26, 0xB27, 0xB29, 0xB2A, 0xB2B,
                                   0xB34, 0xB37, 0xB3F, 0xB40, 0xB41, 0xB42, 0xB43, 0xB44,
                                   0xB45, 0xB46, 0xB54, 0xB55, 0xB56, 0xB57, 0xB58, 0xB59};
  const uint8_t patchValues[24] = {5, 4, 5, 5, 5, 4, 5, 4, 5, 4, 5, 5,
                                   5, 4, 5, 4, 5, 4, 5, 5, 5, 4, 5, 4};
  const auto &c = *r.machine->chips().at(0);
  for (size_t i = 0; i < 24; ++i) {
    const size_t at = scriptStart + 91 + 2 * i;
    EXPECT_EQ(s[at].kind, sim::AccessKind::IoRead);
    EXPECT_EQ(s[at].address, patchPorts[i]);
    EXPECT_EQ(s[at + 1], ioW8(patchPorts[i], patchValues[i]));
    EXPECT_EQ(c.runtimeByte(patchPorts[i] - 0xB00), patchValues[i]);
  }
  // Rows 4 to 8 are probed afterwards and find nothing; row 6 probes 0x2E with 0x67.
  std::vector<Access> tail;
  for (size_t row = 4; row < 9; ++row)
    appendProbe(tail, kPlacements[row], 0xFF);
  ASSERT_EQ(s.size(), scriptStart + 91 + 48 + tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), s.begin() + scriptStart + 91 + 48));

  // What the script left in the chip: four serial ports active, the others inactive.
  struct Ldn {
    uint8_t ldn;
    uint16_t base;
    uint8_t irq;
    uint8_t active;
  };
  for (const Ldn l : {Ldn{0x04, 0x3F8, 4, 1}, Ldn{0x05, 0x2F8, 3, 1}, Ldn{0x0B, 0x3E8, 6, 1},
                      Ldn{0x0C, 0x2E8, 7, 1}, Ldn{0x00, 0x3F0, 0, 0}, Ldn{0x03, 0x378, 0, 0},
                      Ldn{0x0A, 0xB00, 0, 1}}) {
    SCOPED_TRACE(l.ldn);
    EXPECT_EQ(c.ldnReg(l.ldn, 0x60) << 8 | c.ldnReg(l.ldn, 0x61), l.base);
    EXPECT_EQ(c.ldnReg(l.ldn, 0x70), l.irq);
    EXPECT_EQ(c.ldnReg(l.ldn, 0x30), l.active);
  }
  EXPECT_EQ(c.globalReg(0x22), 0x30);
}

TEST(SioEarlyInit, KeylessChipGetsItsScriptWithoutKeysAndBit0OfC00Cleared) {
  auto cfg = chip(0x164E, std::nullopt, 0x33);
  cfg.answersKeyedProbe = false; // only row 0 answers on this port
  auto r = bootOnce(boardWith({cfg}));
  auto s = peiSection(r);
  const size_t first = 21; // prologue + ECAM read + 3 pad writes
  EXPECT_EQ(s[first], ioW8(0x164E, 0x20)) << "no key before the keyless probe";
  EXPECT_EQ(s[first + 1], ioR8(0x164F, 0x33));
  // 21 pairs, then the patch: read 0xC00, write it back with bit 0 clear; no key in between.
  const size_t patch = first + 2 + 42;
  for (size_t i = first + 2; i < patch; ++i)
    EXPECT_TRUE((s[i].address == 0x164E || s[i].address == 0x164F) && s[i].isWrite()) << i;
  EXPECT_EQ(s[patch].kind, sim::AccessKind::IoRead);
  EXPECT_EQ(s[patch].address, 0xC00u);
  EXPECT_EQ(s[patch + 1], ioW8(0xC00, s[patch].value & 0xFE));
  EXPECT_EQ(s[patch + 2], ioW8(0x2E, 0x87)) << "row 1 follows directly";
  // 0xF0 and 0xF1 of LDN 7 were each written twice, in place.
  std::vector<uint8_t> ldn7;
  for (size_t i = first + 2 + 2 * 13; i < patch; i += 2)
    ldn7.push_back(static_cast<uint8_t>(s[i].value));
  EXPECT_EQ(ldn7, (std::vector<uint8_t>{0x07, 0x60, 0x61, 0xF0, 0xF1, 0xF0, 0xF1, 0x30}));
  const auto &c = *r.machine->chips().at(0);
  EXPECT_EQ(c.ldnReg(3, 0x60) << 8 | c.ldnReg(3, 0x61), 0x3F8);
  EXPECT_EQ(c.ldnReg(2, 0x60) << 8 | c.ldnReg(2, 0x61), 0x2F8);
  EXPECT_EQ(c.ldnReg(7, 0xF0), 0x23);
  EXPECT_EQ(c.registerWrites(), 21u) << "the silent variant does not take the 0x55 script";
}

TEST(SioEarlyInit, PhysicalKeylessChipAlsoAnswersTheKey55ProbeOnItsPort) {
  auto r = bootOnce(boardWith({chip(0x164E, std::nullopt, 0xF4)}));
  auto s = peiSection(r);
  // Row 5: 0x55 twice selects register 0x55 twice, then 0x20 reads the chip ID.
  const std::vector<Access> row5 = {ioW8(0x164E, 0x55), ioW8(0x164E, 0x55), ioW8(0x164E, 0x20),
                                    ioR8(0x164F, 0xF4)};
  EXPECT_NE(std::search(s.begin(), s.end(), row5.begin(), row5.end()), s.end());
  const auto &c = *r.machine->chips().at(0);
  EXPECT_EQ(c.registerWrites(), 21u + 45u);
  EXPECT_EQ(c.ldnReg(0x04, 0x60) << 8 | c.ldnReg(0x04, 0x61), 0x3F8)
      << "the 0x55 script landed on the keyless chip";
}

TEST(SioEarlyInit, FailingInstallPpiIsTheModuleStatusAndChipsStayProgrammed) {
  auto board = boardWith({chip(0x2E, 0x87)});
  board.faults.push_back({"InstallPpi", 1, kStatusUnsupported});
  auto r = bootOnce(board);
  ASSERT_EQ(r.modules.size(), 1u);
  EXPECT_EQ(r.modules[0].status, kStatusUnsupported);
  EXPECT_TRUE(r.ppis.empty());
  const auto &c = *r.machine->chips().at(0);
  EXPECT_EQ(c.registerWrites(), 48u);
  EXPECT_EQ(c.ldnReg(0x02, 0x30), 1);
  EXPECT_EQ(c.ldnReg(0x08, 0x30), 1);
  EXPECT_EQ(r.faultsFired, std::vector<std::string>{"InstallPpi#1"});
}

TEST(SioEarlyInit, EveryBootStartsFromPowerOn) {
  sim::Platform platform(boardWith({chip(0x2E, 0x87)}),
                         sim::PlatformOptions{.trace = true, .stopAfter = sim::BootPhase::Pei});
  auto first = platform.boot();
  auto second = platform.boot();
  EXPECT_EQ(peiSection(first), peiSection(second));
  EXPECT_EQ(second.machine->chips().at(0)->registerWrites(), 48u);
}

} // namespace
