// boardsim --program: a slot's procedure run after a boot, on the machine the boot left.
#include "tools/boardsim/program_slot.h"

#include "firmware/contract/sio_config_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Tracing is on so the procedure's accesses can be read back from the machine's trace afterwards;
// the board is taken by value and moved into the platform.
sim::BootReport bootDefault(sim::Board board = sim::defaultBoard()) {
  sim::Platform platform(std::move(board), sim::PlatformOptions{.trace = true});
  return platform.boot();
}

TEST(ProgramSlot, StoredSettingsReprogramTheFittedChip) {
  auto report = bootDefault();
  // No record bytes are passed, so the procedure takes its sub-record from the settings the boot
  // stored, as the sub_record_from check confirms.
  const auto p = boardsim::programSlot(report, {1, std::nullopt});
  EXPECT_TRUE(p["result"].get<bool>());
  EXPECT_EQ(p["procedure"], "SioProgramKey87");
  EXPECT_EQ(p["sub_record_from"], "stored TolmSioConfig");
  // The default settings: both UARTs on, everything else off.
  EXPECT_EQ(p["chip"]["global"]["0x22"], "0x30");
  EXPECT_EQ(p["chip"]["global"]["0x25"], "0xcf");
  EXPECT_EQ(p["chip"]["global"]["0x28"], "0x18");
  EXPECT_FALSE(p["chip"]["in_config_mode"].get<bool>());
  const auto program = report.machine->trace().section("# event program");
  // At least five lines are required so that program[4] can be indexed without going out of range.
  ASSERT_GE(program.size(), 5u);
  EXPECT_EQ(program[0], sim::ioW8(0x2E, 0x87));
  EXPECT_EQ(program[4], sim::ioW8(0x2E, 0xAA)) << "probe, then the procedure proper";
}

TEST(ProgramSlot, RecordFileSettingsReachLdn0BIndexedRegisters) {
  auto report = bootDefault();
  SIO_CONFIG record{};
  // Only slot 1's first UART entry and its LDN 0B enable are set; every other byte stays zero from
  // the value-initialised record.
  record.Slot1.Uart[0] = {4, 0x3F8, 1};
  record.Slot1.Ldn0BEnable = 1;
  // The struct's raw bytes are copied, so programSlot receives the same byte image a record file
  // would hold.
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  const auto p = boardsim::programSlot(report, {1, bytes});
  EXPECT_TRUE(p["result"].get<bool>());
  EXPECT_FALSE(p["chip"]["ldn_0b_indexed"].contains("0x4e")) << "0x4E was written 0x00";
  EXPECT_EQ(p["chip"]["ldn_0b_indexed"]["0x2"], "0x87");
  EXPECT_EQ(p["chip"]["ldn_0b_indexed"]["0x3"], "0xff");
}

TEST(ProgramSlot, SlotWithoutAChipReturnsFalseAfterTheProbeOnly) {
  auto report = bootDefault();
  const auto p = boardsim::programSlot(report, {6, std::nullopt});
  EXPECT_FALSE(p["result"].get<bool>());
  // Only the count of accesses is checked; any access past the probe would raise it above four.
  EXPECT_EQ(p["accesses"].get<size_t>(), 4u) << "key, key, 0x20, read";
}

TEST(ProgramSlot, UnusableRequestsAreRefused) {
  auto report = bootDefault();
  // An out-of-range slot and a 158-byte record are both refused with ProgramError rather than
  // returning a result.
  EXPECT_THROW(boardsim::programSlot(report, {9, std::nullopt}), boardsim::ProgramError);
  EXPECT_THROW(boardsim::programSlot(report, {1, std::vector<uint8_t>(158, 0)}),
               boardsim::ProgramError);
  sim::Board board = sim::defaultBoard();
  // Stopping after PEI yields a report without stored variables, so a request with no record bytes
  // has nothing to program from and is refused.
  sim::Platform peiOnly(board,
                        sim::PlatformOptions{.trace = true, .stopAfter = sim::BootPhase::Pei});
  auto noVariables = peiOnly.boot();
  EXPECT_THROW(boardsim::programSlot(noVariables, {1, std::nullopt}), boardsim::ProgramError);
}

} // namespace
