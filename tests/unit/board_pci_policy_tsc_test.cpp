// The TSC frequency record: the measurement against the PM timer, its bound, and publishing.
#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/tsc_frequency.h"
#include "tests/unit/board_pci_policy_fakes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace bpp_test;

// GUID under which the module publishes the measured frequency as a configuration table; the tests
// look the word up again through FindConfigurationTable with the same GUID.
const EFI_GUID kTscTable = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};
// TSC value at the start of each measurement; scriptTimer moves the TSC to kT0 + ticks, so a
// test's tick count is the TSC distance the module measures.
constexpr uint64_t kT0 = 1'000'000;

// Each test gets a fresh fake CPU and DXE world; SetUp starts the module on that world and
// TearDown clears the module's variables, so no test sees the system table or state of another.
class TscFrequency : public ::testing::Test {
protected:
  FakeCpu cpu;
  DxeWorld world;
  // What the default onReadTsc returns; it stays kT0 until scriptTimer's port hook changes it, so
  // every TSC read before the scripted end read sees kT0.
  uint64_t tsc = kT0;
  // Returned for an 8-bit read of 0xE00F8040; the enable test varies it to decide whether the
  // module writes that register.
  uint8_t acpiBaseByte = 0x03; // ACPI I/O block enabled

  void SetUp() override {
    // StartModule must come before any module call, because the module's lookups and allocations
    // go through the world's system table.
    StartModule(world.systemTable());
    cpu.onReadTsc = [this] { return tsc; };
    cpu.onMmioRead = [this](uint64_t address, unsigned width) -> uint32_t {
      // Only an 8-bit read of this one address yields the byte; a read of any other address, or of
      // another width, returns all ones.
      return address == 0xE00F8040 && width == 8 ? acpiBaseByte : 0xFFFFFFFF;
    };
  }
  void TearDown() override { ResetModuleVariables(); }

  // The PM timer answers `reads` in order, then the last one forever; when it hands out
  // `reads[endAt]`, the TSC jumps to kT0 + ticks.
  void scriptTimer(std::vector<uint32_t> reads, size_t endAt, uint64_t ticks) {
    // The lambda keeps its own copy of the script and its own counter, and is mutable so each call
    // moves the counter; a later scriptTimer call starts again from the first read.
    cpu.onPortIn = [this, reads, endAt, ticks, next = size_t{0}](uint16_t port,
                                                                 unsigned width) mutable {
      EXPECT_EQ(port, 0x408);
      EXPECT_EQ(width, 32u);
      // Once the script is used up, the last reading repeats; with reads {0x100} every call
      // returns 0x100, which is a timer that never moves.
      const size_t index = next < reads.size() ? next++ : reads.size() - 1;
      // The jump happens on the read that hands out reads[endAt], so TSC reads after it see kT0 +
      // ticks; an endAt such as 99 lies past every script, the jump never fires, and the test
      // controls the TSC on its own.
      if (index == endAt)
        tsc = kT0 + ticks;
      return reads[index];
    };
  }
  // Collects the log up to the first line that starts with prefix (rfind at position 0 is a
  // starts-with test); with "io " it keeps only the register accesses that come before the first
  // timer read.
  std::vector<std::string> linesBefore(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &line : cpu.log) {
      if (line.rfind(prefix, 0) == 0)
        break;
      out.push_back(line);
    }
    return out;
  }
};

// Bytes with bit 1 clear (0x00, 0x01, 0xFD) must get the 16-bit write of 0x402, and bytes with bit
// 1 set (0x02, 0x03, 0x82) must not; the other bits do not matter.
TEST_F(TscFrequency, TheAcpiBlockIsEnabledOnlyWhenItsEnableBitIsClear) {
  struct Case {
    uint8_t byte;
    bool written;
  };
  const Case cases[] = {{0x00, true},  {0x01, true},  {0xFD, true},
                        {0x02, false}, {0x03, false}, {0x82, false}};
  for (const Case &c : cases) {
    // Cleared on each pass so that linesBefore sees only the accesses of this measurement.
    cpu.log.clear();
    acpiBaseByte = c.byte;
    scriptTimer({0x100, 0x100 + 3580}, 1, 1000);
    MeasureTscFrequency();
    // {:#x} gives the log's form of the byte, for example 0xfd, and 0x0 for zero.
    std::vector<std::string> expected = {"mem r8 0xe00f8040 " + fmt::format("{:#x}", c.byte)};
    if (c.written)
      expected.push_back("mem w16 0xe00f8040 0x402");
    EXPECT_EQ(linesBefore("io "), expected) << "byte " << int(c.byte);
  }
}

TEST_F(TscFrequency, TicksOverThe3580TimerTicksScaleToHertz) {
  // The wait starts at 0x100. The passes see distances of 0x400 and 3579, which do not end it, and
  // then 3580, which does; that last read moves the TSC by 1,600,000, and a factor of 1000 gives
  // 1,600,000,000 Hz.
  scriptTimer({0x100, 0x500, 0x100 + 3579, 0x100 + 3580}, 3, 1'600'000);
  EXPECT_EQ(MeasureTscFrequency(), 1'600'000'000u);
  // One starting read and three reads in the wait.
  EXPECT_EQ(cpu.portReads, 4u);
  EXPECT_EQ(cpu.pauses, 2u) << "one pause in each pass that did not end the wait";
}

TEST_F(TscFrequency, TheWaitRunsThroughTheWrapOfThe24BitTimer) {
  // Distances are taken modulo 2^24: (0x000CFC - 0xFFFF00) & 0xFFFFFF = 0xDFC = 3580, and 0x000CFB
  // gives 3579.
  scriptTimer({0xFFFF00, 0xFFFFF0, 0x000010, 0x000CFB, 0x000CFC, 0x000D00}, 4, 1'600'000);
  EXPECT_EQ(MeasureTscFrequency(), 1'600'000'000u);
  EXPECT_EQ(cpu.portReads, 5u) << "0x000CFB does not end the wait, 0x000CFC does";
}

TEST_F(TscFrequency, AStuckTimerEndsTheWaitOnceMoreThan2To28TicksHavePassed) {
  struct Case {
    uint64_t inLoop; // TSC ticks since t0 that the first pass sees
    uint64_t expected;
  };
  // At exactly 2^28 the bound has not yet passed, so the next timer read of 0x100 + 3580 ends the
  // wait normally and gives 2^28 × 1000; one tick more ends the wait by the bound, and the result
  // is 0.
  const Case cases[] = {{1ull << 28, (1ull << 28) * 1000}, {(1ull << 28) + 1, 0}};
  for (const Case &c : cases) {
    cpu.portReads = 0;
    const uint64_t readings[] = {kT0, kT0 + c.inLoop, kT0 + c.inLoop};
    // The first read gives t0, and every read after it gives t0 + inLoop, so each pass sees the
    // same TSC distance; endAt 99 below keeps scriptTimer from moving the TSC.
    cpu.onReadTsc = [&, next = 0]() mutable { return readings[next < 2 ? next++ : 2]; };
    scriptTimer({0x100, 0x100, 0x100 + 3580}, 99, 0);
    EXPECT_EQ(MeasureTscFrequency(), c.expected) << "after " << c.inLoop << " ticks";
  }
  // A TSC that runs on while the timer never moves.
  cpu.portReads = 0;
  // Each TSC read adds 2^20. The 257th pass is the first whose distance, 257 × 2^20, exceeds 2^28
  // = 256 × 2^20, which makes one starting timer read and 257 reads in the wait.
  cpu.onReadTsc = [&] { return tsc += 1u << 20; };
  scriptTimer({0x100}, 99, 0);
  EXPECT_EQ(MeasureTscFrequency(), 0u);
  EXPECT_EQ(cpu.portReads, 1u + 257u);
}

TEST_F(TscFrequency, ATimerAndTscThatNeverMoveEndTheWaitAfter2To24Passes) {
  // Logging is off because the 2^24 passes would otherwise fill the log with one line for each
  // read.
  cpu.logging = false;
  // The TSC also stays at kT0 here, so only the pass count can end the wait.
  cpu.onPortIn = [](uint16_t, unsigned) { return 0x100u; };
  EXPECT_EQ(MeasureTscFrequency(), 0u);
  // One starting read and 2^24 reads in the wait.
  EXPECT_EQ(cpu.portReads, (1u << 24) + 1);
}

TEST_F(TscFrequency, TheMeasuredFrequencyIsPublishedInAnEightBytePoolWord) {
  // 2,500,000 TSC ticks over 3580 timer ticks give 2,500,000,000 Hz.
  scriptTimer({0x100, 0x100 + 3580}, 1, 2'500'000);
  EXPECT_EQ(TscFrequencyInit(nullptr, nullptr), EFI_SUCCESS);
  VOID *word = nullptr;
  ASSERT_EQ(FindConfigurationTable(&kTscTable, &word), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<uint64_t *>(word), 2'500'000'000u);
  // The value is a uint64_t in a pool block of exactly 8 bytes.
  EXPECT_EQ(world.services().memory().poolBlockSize(word), 8u);
}

TEST_F(TscFrequency, AnAlreadyPublishedFrequencyIsNeitherMeasuredNorReplaced) {
  uint64_t theirs = 1'000'000'000;
  // The test's own install is the one counted below.
  ASSERT_EQ(world.bs()->InstallConfigurationTable(&kTscTable, &theirs), EFI_SUCCESS);
  EXPECT_EQ(TscFrequencyInit(nullptr, nullptr), EFI_SUCCESS);
  // Finding the table first skips both the register check and the timer.
  EXPECT_TRUE(cpu.log.empty()) << "no register, no timer";
  EXPECT_EQ(world.calls("AllocatePool"), 0u);
  EXPECT_EQ(world.calls("InstallConfigurationTable"), 1u);
}

TEST_F(TscFrequency, NothingIsPublishedWhenThereIsNoWordOrNoMeasurement) {
  // The timer never moves: the word is given back.
  cpu.logging = false;
  // The timer stays at 0x100 and every TSC read adds 2^24, so the 2^28 bound passes on the 17th
  // pass and the measurement is 0.
  scriptTimer({0x100}, 99, 0);
  cpu.onReadTsc = [&] { return tsc += 1u << 24; };
  EXPECT_EQ(TscFrequencyInit(nullptr, nullptr), EFI_SUCCESS);
  // word starts out non-null so that the check below shows the not-found lookup clears it to null.
  VOID *word = &tsc;
  EXPECT_EQ(FindConfigurationTable(&kTscTable, &word), EFI_NOT_FOUND);
  EXPECT_EQ(word, nullptr);
  // The pool word taken for the value has been freed, and freed exactly once, with no bad frees.
  EXPECT_EQ(world.services().memory().livePoolBlocks(), 0u);
  EXPECT_TRUE(world.services().memory().badFrees().empty());
}

TEST(TscFrequencyPool, WithoutPoolTheBlockIsStillEnabledAndMeasuredButNothingInstalled) {
  FakeCpu cpu;
  // The fault rule fails the first AllocatePool call with EFI_OUT_OF_RESOURCES.
  DxeWorld world({{"AllocatePool", 1, EFI_OUT_OF_RESOURCES}});
  StartModule(world.systemTable());
  // The ACPI I/O block is off; the timer passes 3580 ticks between its first two reads.
  cpu.onMmioRead = [](uint64_t, unsigned) { return 0x00u; };
  uint32_t timer = 0x100;
  // std::exchange returns the current reading and then moves it on by 3580, so the first two reads
  // are 0x100 and 0xEFC.
  cpu.onPortIn = [&](uint16_t, unsigned) { return std::exchange(timer, timer + 3580); };
  EXPECT_EQ(TscFrequencyInit(nullptr, nullptr), EFI_SUCCESS);
  const std::vector<std::string> expected = {"mem r8 0xe00f8040 0x0", "mem w16 0xe00f8040 0x402",
                                             "io r32 0x408 0x100", "io r32 0x408 0xefc"};
  // The register write and both timer reads appear even though the allocation failed.
  EXPECT_EQ(cpu.log, expected) << "the bus effect and the measurement stay";
  EXPECT_EQ(world.calls("InstallConfigurationTable"), 0u);
  VOID *word = nullptr;
  EXPECT_EQ(FindConfigurationTable(&kTscTable, &word), EFI_NOT_FOUND);
  EXPECT_EQ(world.services().memory().livePoolBlocks(), 0u);
  // This test has no fixture, so it clears the module's variables itself.
  ResetModuleVariables();
}

TEST(FindConfigurationTable, TheFirstEntryWithTheGuidWins) {
  // Differs from kTscTable in its last byte only, so a match must compare the whole GUID.
  const EFI_GUID other = {
      0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x88}};
  int a = 0, b = 0, c = 0;
  EFI_CONFIGURATION_TABLE entries[] = {{other, &a}, {kTscTable, &b}, {kTscTable, &c}};
  EFI_SYSTEM_TABLE table{};
  table.NumberOfTableEntries = 3;
  table.ConfigurationTable = entries;
  ResetModuleVariables();
  // Pointing the module's table pointer at a hand-built table makes FindConfigurationTable search
  // only these entries.
  mSystemTable = &table;
  VOID *found = nullptr;
  EXPECT_EQ(FindConfigurationTable(&kTscTable, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  // Only the first NumberOfTableEntries entries are searched, so the two kTscTable entries are now
  // out of reach, and a miss sets the output to null.
  table.NumberOfTableEntries = 1;
  found = &a;
  EXPECT_EQ(FindConfigurationTable(&kTscTable, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  ResetModuleVariables();
}

} // namespace
