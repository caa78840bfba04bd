// The CMOS banks behind 0x70/0x71 and 0x72/0x73, as firmware reaches them through the machine.
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

namespace {

using sim::CmosBanks;
using sim::Machine;
using sim::MachineConfig;

// Sets only the CMOS contents; every other machine setting keeps its default.
MachineConfig withCmos(const CmosBanks &banks) {
  MachineConfig m;
  m.cmos = banks;
  return m;
}

// Selects the cell through the index port and reads it from the data port right after it, which is
// indexPort + 1; an 8-bit read fills only the low byte, and the cast keeps that byte.
uint8_t readCell(Machine &m, uint16_t indexPort, uint8_t index) {
  m.portOut(indexPort, 8, index);
  return static_cast<uint8_t>(m.portIn(indexPort + 1, 8));
}

TEST(Cmos, EachBankReadsAndWritesTheSelectedCell) {
  CmosBanks initial;
  initial.standard[0x0E] = 0x11;
  initial.extended[0x68] = 0x09;
  initial.extended[0x69] = 0xF6;
  Machine m(withCmos(initial));
  EXPECT_EQ(readCell(m, 0x72, 0x68), 0x09);
  EXPECT_EQ(readCell(m, 0x72, 0x69), 0xF6);
  EXPECT_EQ(readCell(m, 0x70, 0x0E), 0x11);
  // Index 0x68 was set only in the extended bank; the same index on the standard bank reads the
  // default zero.
  EXPECT_EQ(readCell(m, 0x70, 0x68), 0x00) << "the banks are separate";

  // Each write goes to whichever cell the last index write selected, so each pair must stay in
  // this order.
  m.portOut(0x72, 8, 0x68);
  m.portOut(0x73, 8, 0x0A);
  m.portOut(0x72, 8, 0x69);
  m.portOut(0x73, 8, 0xF5);
  m.portOut(0x70, 8, 0x0E);
  m.portOut(0x71, 8, 0x22);
  EXPECT_EQ(m.cmos().contents().extended[0x68], 0x0A);
  EXPECT_EQ(m.cmos().contents().extended[0x69], 0xF5);
  EXPECT_EQ(m.cmos().contents().standard[0x0E], 0x22);
  CmosBanks expected = initial;
  expected.standard[0x0E] = 0x22;
  expected.extended[0x68] = 0x0A;
  expected.extended[0x69] = 0xF5;
  EXPECT_EQ(m.cmos().contents(), expected) << "nothing else changed";
}

TEST(Cmos, IndexBitSevenIsNotPartOfTheIndex) {
  CmosBanks initial;
  initial.standard[0x0E] = 0x5A;
  initial.extended[0x68] = 0xA5;
  Machine m(withCmos(initial));
  // 0x8E & 0x7F = 0x0E, so the same cell is read, and bit 7 masks NMI as well.
  EXPECT_EQ(readCell(m, 0x70, 0x8E), 0x5A) << "0x8E selects 0x0E with NMI masked";
  EXPECT_TRUE(m.cmos().nmiMasked());
  // The mask follows each index write, so writing 0x0E without bit 7 clears it again.
  EXPECT_EQ(readCell(m, 0x70, 0x0E), 0x5A);
  EXPECT_FALSE(m.cmos().nmiMasked());
  // 0xE8 & 0x7F = 0x68.
  EXPECT_EQ(readCell(m, 0x72, 0xE8), 0xA5) << "the extended index keeps its low 7 bits";
}

TEST(Cmos, IndexPortsAreWriteOnlyAndWideAccessesCoverTheNextPorts) {
  CmosBanks initial;
  initial.extended[0x69] = 0xF6;
  Machine m(withCmos(initial));
  m.portOut(0x72, 8, 0x69);
  EXPECT_EQ(m.portIn(0x70, 8), 0xFFu);
  EXPECT_EQ(m.portIn(0x72, 8), 0xFFu);
  // The low byte comes from port 0x72, which reads 0xFF, and the high byte from 0x73, which holds
  // the cell selected at 0x69.
  EXPECT_EQ(m.portIn(0x72, 16), 0xF6FFu) << "index port, then the selected cell";
  // The low byte 0x68 goes to the index port and the high byte 0x33 to the data port.
  m.portOut(0x72, 16, 0x3368); // index 0x68, then 0x33 into it
  EXPECT_EQ(m.cmos().contents().extended[0x68], 0x33);
  // From the low byte up: 0x72 gives 0xFF, 0x73 gives 0x33, and 0x74 and 0x75 give 0xFF each.
  EXPECT_EQ(m.portIn(0x72, 32), 0xFFFF33FFu) << "ports past the CMOS read all ones";
}

TEST(Cmos, BatteryLossContentsAreDeterministicPerSeed) {
  const CmosBanks a = sim::cmosAfterBatteryLoss(7);
  EXPECT_EQ(sim::cmosAfterBatteryLoss(7), a);
  EXPECT_NE(sim::cmosAfterBatteryLoss(8), a);
  EXPECT_NE(a.standard, a.extended) << "the banks get different bytes";
  int distinct = 0;
  // Counts how many of the 127 cells after cell 0 differ from it.
  for (int i = 1; i < 128; ++i)
    distinct += a.extended[i] != a.extended[0];
  EXPECT_GT(distinct, 100) << "not a constant fill";
  // Fixed for good: boards and saved runs rely on these bytes.
  EXPECT_EQ(sim::cmosAfterBatteryLoss(1).standard[0], 0xC1);
}

} // namespace
