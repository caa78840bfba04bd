// The machine model: chip configuration protocol, PCI decode, unclaimed space, trace format.
#include "sim/common/sanitizers.h"
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

namespace {

using sim::kNicWindowSize;
using sim::Machine;
using sim::MachineConfig;
using sim::MemBus;
using sim::MmioDevice;
using sim::RegisterInit;
using sim::SuperIoChipConfig;

MachineConfig withChips(std::vector<SuperIoChipConfig> chips) {
  MachineConfig m;
  m.superio = std::move(chips);
  return m;
}

uint8_t readReg(Machine &m, uint16_t port, uint8_t reg) {
  m.portOut(port, 8, reg);
  return static_cast<uint8_t>(m.portIn(port + 1, 8));
}

TEST(SuperIoChip, EntersConfigurationModeOnlyOnItsKeyWrittenTwiceInARow) {
  struct Case {
    const char *name;
    std::vector<uint8_t> indexWrites;
    bool configMode;
  };
  const Case cases[] = {
      {"own key twice", {0x87, 0x87}, true},
      {"own key once", {0x87}, false},
      {"other key twice", {0x55, 0x55}, false},
      {"interrupted", {0x87, 0x55, 0x87}, false},
      {"then exit key", {0x87, 0x87, 0xAA}, false},
      {"exit then enter again", {0x87, 0x87, 0xAA, 0x87, 0x87}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(withChips({{.port = 0x2E, .key = 0x87, .chipId = 0x52}}));
    for (uint8_t v : c.indexWrites)
      m.portOut(0x2E, 8, v);
    EXPECT_EQ(m.chips()[0]->inConfigMode(), c.configMode);
    EXPECT_EQ(readReg(m, 0x2E, 0x20), c.configMode ? 0x52 : 0xFF);
  }
}

TEST(SuperIoChip, KeepsGlobalAndPerLdnRegisterFiles) {
  Machine m(withChips({{.port = 0x4E, .key = 0x55, .chipId = 0x10}}));
  m.portOut(0x4E, 8, 0x55);
  m.portOut(0x4E, 8, 0x55);
  auto write = [&](uint8_t r, uint8_t v) {
    m.portOut(0x4E, 8, r);
    m.portOut(0x4F, 8, v);
  };
  write(0x22, 0x30);
  write(0x07, 0x04);
  write(0x60, 0x03);
  write(0x07, 0x05);
  write(0x60, 0x02);
  write(0x20, 0x99); // read-only
  EXPECT_EQ(readReg(m, 0x4E, 0x60), 0x02);
  EXPECT_EQ(readReg(m, 0x4E, 0x07), 0x05);
  write(0x07, 0x04);
  EXPECT_EQ(readReg(m, 0x4E, 0x60), 0x03);
  EXPECT_EQ(readReg(m, 0x4E, 0x22), 0x30) << "global registers do not depend on the LDN";
  EXPECT_EQ(readReg(m, 0x4E, 0x20), 0x10);
  m.portOut(0x4E, 8, 0xAA);
  write(0x60, 0x77); // outside configuration mode: lost
  EXPECT_EQ(m.chips()[0]->ldnReg(0x04, 0x60), 0x03);
}

TEST(SuperIoChip, KeylessChipDecodesEveryIndexWrite) {
  Machine m(withChips({{.port = 0x164E, .key = std::nullopt, .chipId = 0xF4}}));
  EXPECT_EQ(readReg(m, 0x164E, 0x20), 0xF4);
  m.portOut(0x164E, 8, 0x55);
  m.portOut(0x164E, 8, 0x55);
  EXPECT_EQ(readReg(m, 0x164E, 0x20), 0xF4) << "a keyed probe reads the ID too";

  SuperIoChipConfig silent{.port = 0x164E, .key = std::nullopt, .chipId = 0xF4};
  silent.answersKeyedProbe = false;
  Machine q(withChips({silent}));
  q.portOut(0x164E, 8, 0x55);
  q.portOut(0x164E, 8, 0x55);
  EXPECT_EQ(readReg(q, 0x164E, 0x20), 0xFF) << "silent variant ignores the keyed probe";
  EXPECT_EQ(readReg(q, 0x164E, 0x20), 0xF4) << "and answers the next plain read";
}

TEST(SuperIoChip, RuntimeBlockAppearsWhileItsLdnIsActive) {
  Machine m(withChips({{.port = 0x2E, .key = 0x55, .chipId = 0x10}}));
  auto write = [&](uint8_t r, uint8_t v) {
    m.portOut(0x2E, 8, r);
    m.portOut(0x2F, 8, v);
  };
  m.portOut(0x2E, 8, 0x55);
  m.portOut(0x2E, 8, 0x55);
  write(0x07, 0x0A);
  write(0x60, 0x0B);
  write(0x61, 0x00);
  m.portOut(0xB23, 8, 0x05);
  EXPECT_EQ(m.portIn(0xB23, 8), 0xFFu) << "inactive: nothing decodes the block";
  write(0x30, 0x01);
  m.portOut(0xB23, 8, 0x05);
  EXPECT_EQ(m.portIn(0xB23, 8), 0x05u);
  write(0x30, 0x00);
  EXPECT_EQ(m.portIn(0xB23, 8), 0xFFu);
}

TEST(SuperIoChip, ARuntimeBlockNeverTakesOverAnotherChipsPorts) {
  Machine m(withChips(
      {{.port = 0x2E, .key = 0x55, .chipId = 0x10}, {.port = 0x4E, .key = 0x87, .chipId = 0x52}}));
  auto write = [&](uint8_t r, uint8_t v) {
    m.portOut(0x2E, 8, r);
    m.portOut(0x2F, 8, v);
  };
  m.portOut(0x2E, 8, 0x55);
  m.portOut(0x2E, 8, 0x55);
  write(0x07, 0x0A); // LDN 0x0A's block moved over 0x40..0x9F, across the other chip's 0x4E/0x4F
  write(0x60, 0x00);
  write(0x61, 0x40);
  write(0x30, 0x01);
  write(0x30, 0x00); // and away again
  m.portOut(0x4E, 8, 0x87);
  m.portOut(0x4E, 8, 0x87);
  EXPECT_EQ(readReg(m, 0x4E, 0x20), 0x52) << "the 0x4E chip still decodes its ports";
}

TEST(SuperIoChip, Ldn0BOfThe87KindExposesAnIndexDataPair) {
  Machine m(withChips({{.port = 0x2E, .key = 0x87, .chipId = 0x52}}));
  auto write = [&](uint8_t r, uint8_t v) {
    m.portOut(0x2E, 8, r);
    m.portOut(0x2F, 8, v);
  };
  m.portOut(0x2E, 8, 0x87);
  m.portOut(0x2E, 8, 0x87);
  write(0x07, 0x0B);
  write(0x60, 0x02);
  write(0x61, 0x90);
  write(0x30, 0x01);
  m.portOut(0x2E, 8, 0xAA);
  m.portOut(0x295, 8, 0x4E);
  m.portOut(0x296, 8, 0x00);
  m.portOut(0x295, 8, 0x02);
  m.portOut(0x296, 8, 0x87);
  EXPECT_EQ(m.chips()[0]->runtimeIndexedReg(0x4E), 0x00);
  EXPECT_EQ(m.chips()[0]->runtimeIndexedReg(0x02), 0x87);
  m.portOut(0x295, 8, 0x02);
  EXPECT_EQ(m.portIn(0x296, 8), 0x87u);
}

TEST(MachineBus, UnclaimedSpaceReadsAllOnesAndIsStillTraced) {
  Machine m(MachineConfig{});
  m.trace().enable(true);
  EXPECT_EQ(m.portIn(0x1234, 8), 0xFFu);
  EXPECT_EQ(m.portIn(0x1234, 16), 0xFFFFu);
  EXPECT_EQ(m.portIn(0x1234, 32), 0xFFFFFFFFu);
  m.portOut(0x1234, 8, 0x5A);
  EXPECT_EQ(m.mmioRead(0x10000000, 32), 0xFFFFFFFFu);
  EXPECT_EQ(m.trace().text(), "io r8 0x1234 0xff\n"
                              "io r16 0x1234 0xffff\n"
                              "io r32 0x1234 0xffffffff\n"
                              "io w8 0x1234 0x5a\n"
                              "mem r32 0x10000000 0xffffffff\n");
}

TEST(MachineBus, PciConfigThroughCf8AndEcamSeeTheSameFunction) {
  MachineConfig cfg;
  cfg.pci.push_back({{0, 31, 0}, {{0x00, 0x7F028086}, {0x80, 0xAABBCCDD}}});
  Machine m(cfg);
  m.portOut(0xCF8, 32, 0x8000F880);
  EXPECT_EQ(m.portIn(0xCFC, 32), 0xAABBCCDDu);
  m.portOut(0xCFC, 32, 0);
  EXPECT_EQ(m.mmioRead(0xE00F8080, 32), 0u);
  EXPECT_EQ(m.mmioRead(0xE00F8000, 16), 0x8086u);
  EXPECT_EQ(m.mmioRead(0xE0100000, 32), 0xFFFFFFFFu) << "absent function";
  m.portOut(0xCF8, 32, 0x8000F800);
  EXPECT_EQ(m.portIn(0xCFE, 16), 0x7F02u);
}

// A controller without a register window whose BAR0 points into the configuration window has its
// registers' page mirrored from the bus: plain loads there read what ECAM reads, also after the
// function behind that page is written through 0xCF8/0xCFC. A write to another function leaves it.
TEST(MachineBus, AMirroredPageOverTheConfigurationWindowFollowsWritesThroughCf8) {
  if (sim::kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer keeps 0xE00F8000 for itself";
  MachineConfig cfg;
  cfg.pci.push_back({{0, 31, 0}, {{0x00, 0x7F028086}, {0x80, 0xAABBCCDD}}});
  cfg.pci.push_back({{0, 30, 0}, {{0x00, 0x7F018086}}});
  cfg.pci.push_back({{0, 2, 0}, {{0x08, 0x02000000}, {0x10, 0xE00F8000}}}); // 00:1f.0's page
  Machine m(cfg);
  const auto *page = reinterpret_cast<const volatile uint32_t *>(uint64_t{0xE00F8000});
  EXPECT_EQ(page[0x80 / 4], 0xAABBCCDDu);
  EXPECT_EQ(page[0], 0x7F028086u);
  m.portOut(0xCF8, 32, 0x8000F880);
  m.portOut(0xCFC, 32, 0x01020304);
  EXPECT_EQ(page[0x80 / 4], 0x01020304u);
  m.portOut(0xCF8, 32, 0x8000F080); // 00:1e.0
  m.portOut(0xCFC, 32, 0x55555555);
  EXPECT_EQ(page[0x80 / 4], 0x01020304u);
  EXPECT_EQ(m.mmioRead(0xE00F0080, 32), 0x55555555u);
}

// Where nothing answers on the bus, a mirrored page reads all ones, every byte of it, also right
// below and right above a controller's register window (which answers for itself).
TEST(MachineBus, AMirroredPageWhereNothingAnswersReadsAllOnesNextToAWindow) {
  MachineConfig cfg;
  cfg.pci.push_back({{0, 2, 0},
                     {{0x08, 0x02000000}, {0x10, 0x20000000}},
                     std::vector<RegisterInit>{{0xE00, 0x400}}});
  cfg.pci.push_back({{0, 3, 0}, {{0x08, 0x02000000}, {0x10, 0x20000000 + kNicWindowSize}}});
  cfg.pci.push_back({{0, 4, 0}, {{0x08, 0x02000000}, {0x10, 0x1FFFF000}}});
  Machine m(cfg);
  for (const uint64_t page : {uint64_t{0x20000000} + kNicWindowSize, uint64_t{0x1FFFF000}}) {
    const auto *bytes = reinterpret_cast<const volatile uint8_t *>(page);
    size_t ones = 0;
    for (size_t i = 0; i < 4096; ++i)
      ones += bytes[i] == 0xFF;
    EXPECT_EQ(ones, 4096u) << std::hex << page;
  }
  EXPECT_EQ(*reinterpret_cast<const volatile uint32_t *>(uint64_t{0x20000E00}), 0x400u);
}

// Where the next register window starts above an address: the end of a stretch nobody answers.
TEST(MemBus, NextWindowAboveAnAddress) {
  struct NoDevice : MmioDevice {
    uint32_t mmioRead(uint64_t, unsigned) override { return 0; }
    void mmioWrite(uint64_t, unsigned, uint32_t) override {}
  } device;
  MemBus bus;
  bus.map(0x3000, 0x1000, &device);
  bus.map(0x1000, 0x1000, &device);
  const struct {
    uint64_t address;
    uint64_t next;
  } cases[] = {{0, 0x1000},      {0x1000, 0x3000},     {0x1FFF, 0x3000},
               {0x2000, 0x3000}, {0x3000, UINT64_MAX}, {0x5000, UINT64_MAX}};
  for (const auto &c : cases)
    EXPECT_EQ(bus.nextWindowAbove(c.address), c.next) << std::hex << c.address;
}

// What a bus walk reads: class word, header type, BARs and a bridge's subordinate bus, through
// ECAM at its width and through 0xCF8/0xCFC alike; absent functions read all ones at any width.
TEST(MachineBus, PciWalkRegistersReadAtTheirWidthThroughBothMechanisms) {
  MachineConfig cfg;
  cfg.pci.push_back({{0, 28, 0}, {{0x08, 0x06040000}, {0x0C, 0x00010000}, {0x18, 0x00030100}}});
  cfg.pci.push_back(
      {{0, 2, 0}, {{0x08, 0x02000003}, {0x0C, 0x00800000}, {0x10, 0x0000000C}, {0x14, 0x2000}}});
  cfg.pci.push_back({{0, 2, 1}, {{0x08, 0x02800000}}});
  cfg.pci.push_back({{255, 31, 7}, {{0x08, 0x0C030000}}});
  Machine m(cfg);
  struct Case {
    sim::PciAddress fn;
    uint16_t offset;
    unsigned width;
    uint32_t value;
  };
  const Case cases[] = {
      {{0, 28, 0}, 0x0A, 16, 0x0604},    {{0, 28, 0}, 0x0E, 8, 0x01},
      {{0, 28, 0}, 0x1A, 8, 0x03},       {{0, 28, 0}, 0x19, 8, 0x01},
      {{0, 2, 0}, 0x0A, 16, 0x0200},     {{0, 2, 0}, 0x0E, 8, 0x80},
      {{0, 2, 0}, 0x10, 32, 0x0000000C}, {{0, 2, 0}, 0x14, 32, 0x2000},
      {{0, 2, 1}, 0x0A, 16, 0x0280},     {{0, 2, 2}, 0x0A, 16, 0xFFFF},
      {{0, 2, 2}, 0x0E, 8, 0xFF},        {{0, 3, 0}, 0x00, 32, 0xFFFFFFFF},
      {{255, 31, 7}, 0x0A, 16, 0x0C03},  {{255, 31, 6}, 0x0A, 16, 0xFFFF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.fn.bus) << ":" << int(c.fn.device) << "."
                                      << int(c.fn.function) << " +" << c.offset);
    const uint64_t ecam = sim::kEcamBase + (uint64_t{c.fn.bus} << 20) +
                          (uint64_t{c.fn.device} << 15) + (uint64_t{c.fn.function} << 12);
    EXPECT_EQ(m.mmioRead(ecam + c.offset, c.width), c.value);
    m.portOut(0xCF8, 32,
              0x80000000u | c.fn.bus << 16 | c.fn.device << 11 | c.fn.function << 8 |
                  (c.offset & 0xFC));
    EXPECT_EQ(m.portIn(static_cast<uint16_t>(0xCFC + (c.offset & 3)), c.width), c.value);
  }
  m.mmioWrite(sim::kEcamBase + (2 << 15) + (2 << 12) + 0x10, 32, 0);
  EXPECT_EQ(m.pci().find({0, 2, 2}), nullptr) << "a write to an absent function adds nothing";
}

TEST(MachineTrace, OffRecordsNothingAndAnnotationsNeverLookLikeAccesses) {
  Machine m(withChips({{.port = 0x2E, .key = 0x87, .chipId = 0x52}}));
  m.portOut(0x2E, 8, 0x87);
  m.trace().module("X");
  EXPECT_TRUE(m.trace().entries().empty());
  m.trace().enable(true);
  m.trace().module("SioEarlyInitPei");
  m.portOut(0x2E, 8, 0x87);
  m.trace().event("ready-to-boot");
  m.mmioWrite(0xFED0C210, 32, 0x2003CC81);
  EXPECT_EQ(m.trace().text(), "# module SioEarlyInitPei\n"
                              "io w8 0x2e 0x87\n"
                              "# event ready-to-boot\n"
                              "mem w32 0xfed0c210 0x2003cc81\n");
  EXPECT_EQ(m.trace().section("# module SioEarlyInitPei").size(), 1u);
}

// The account cuts a module's accesses out of its sections, which are kept with the trace off:
// every stretch under the header, however often the header is re-stated after a notification.
TEST(MachineTrace, SectionsAreKeptWithTheTraceOff) {
  Machine m(withChips({{.port = 0x2E, .key = 0x87, .chipId = 0x52}}));
  m.portOut(0x2E, 8, 0xAA); // before any header: in no section
  m.trace().module("SioConfigDxe");
  m.portOut(0x2E, 8, 0x87);
  m.trace().event("notify 1 tpl TPL_CALLBACK");
  m.mmioWrite(0xFED0C210, 32, 0x2003CC81);
  m.trace().module("SioConfigDxe");
  m.portOut(0x2E, 8, 0x01);
  m.trace().module("Other");
  m.portOut(0x2E, 8, 0x02);
  EXPECT_TRUE(m.trace().entries().empty());
  EXPECT_EQ(m.trace().section("# module SioConfigDxe"),
            (std::vector<sim::Access>{sim::ioW8(0x2E, 0x87), sim::ioW8(0x2E, 0x01)}));
  EXPECT_EQ(m.trace().section("# event notify 1 tpl TPL_CALLBACK"),
            (std::vector<sim::Access>{sim::memW32(0xFED0C210, 0x2003CC81)}));
  EXPECT_EQ(m.trace().section("# module Other"), (std::vector<sim::Access>{sim::ioW8(0x2E, 0x02)}));
  EXPECT_TRUE(m.trace().section("# module Missing").empty());
  // One view per place a header appears, in order, none for a header that never does.
  const auto views = m.trace().sectionViews("# module SioConfigDxe");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(std::vector<sim::Access>(views[0].begin(), views[0].end()),
            (std::vector<sim::Access>{sim::ioW8(0x2E, 0x87)}));
  EXPECT_EQ(std::vector<sim::Access>(views[1].begin(), views[1].end()),
            (std::vector<sim::Access>{sim::ioW8(0x2E, 0x01)}));
  EXPECT_TRUE(m.trace().sectionViews("# module Missing").empty());
  // The views without a copy show the same, a header given more than once included.
  for (const char *header : {"# module SioConfigDxe", "# event notify 1 tpl TPL_CALLBACK",
                             "# module Other", "# module Missing"}) {
    std::vector<sim::Access> joined;
    for (const auto view : m.trace().sectionViews(header))
      joined.insert(joined.end(), view.begin(), view.end());
    EXPECT_EQ(joined, m.trace().section(header)) << header;
  }
  m.trace().clear();
  EXPECT_TRUE(m.trace().section("# module SioConfigDxe").empty());
}

// Machines of one platform pass their trace lists on: the next machine starts with the room but
// none of the sections, accesses or lines of the one that ended, whether that one ran with the
// trace on or off, and a section that outgrows the room keeps every access in order.
TEST(MachineTrace, TheNextMachineStartsWithNothingOfTheListsItTakesOver) {
  const auto pool = std::make_shared<sim::TraceBufferPool>();
  const MachineConfig cfg = withChips({{.port = 0x2E, .key = 0x87, .chipId = 0x52}});
  std::vector<sim::Access> many;
  for (uint32_t i = 0; i < 5000; ++i)
    many.push_back(sim::ioW8(0x80, static_cast<uint8_t>(i)));
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "trace on" : "trace off");
    {
      Machine first(cfg, nullptr, pool);
      first.trace().enable(traced);
      first.trace().module("SioConfigDxe");
      for (const sim::Access &a : many)
        first.portOut(static_cast<uint16_t>(a.address), 8, static_cast<uint32_t>(a.value));
      EXPECT_EQ(first.trace().section("# module SioConfigDxe"), many);
    }
    Machine next(cfg, nullptr, pool);
    EXPECT_TRUE(next.trace().entries().empty());
    EXPECT_TRUE(next.trace().section("# module SioConfigDxe").empty());
    next.portOut(0x2E, 8, 0x87); // before any header: in no section
    next.trace().module("SioConfigDxe");
    next.portOut(0x2E, 8, 0x01);
    // Headers written into the room the ended machine's headers left: longer and shorter ones.
    const std::string longer = "# event notify 12 tpl TPL_NOTIFY, longer than any header before";
    next.trace().noteLine(longer);
    next.portOut(0x2E, 8, 0x02);
    next.trace().module("X");
    next.portOut(0x2E, 8, 0x03);
    EXPECT_EQ(next.trace().section("# module SioConfigDxe"),
              (std::vector<sim::Access>{sim::ioW8(0x2E, 0x01)}));
    EXPECT_EQ(next.trace().section(longer), (std::vector<sim::Access>{sim::ioW8(0x2E, 0x02)}));
    EXPECT_EQ(next.trace().section("# module X"),
              (std::vector<sim::Access>{sim::ioW8(0x2E, 0x03)}));
  }
}

} // namespace
