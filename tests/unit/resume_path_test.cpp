// The S3 resume path's interpreter: lockboxes put back in place, the table found through the
// boot-script state, every way a table is refused (with nothing of it run), and the writes of
// each width code as the machine sees them.
#include "sim/s3/resume_path.h"
#include "sim/s3/write_recorder.h"

#include "firmware/contract/boot_script_table.h"
#include "sim/services/smm/lockbox_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The three lockboxes the recorder leaves: the table itself, a boot copy of it and the box holding
// the boot-script state's ScriptBase. The tests expect run.restored in the order the boxes were
// added, skipping any box that is not restored.
const sim::Guid kTableBox = sim::Guid::fromBytes(&gScriptTableLockboxGuid);
const sim::Guid kCopyBox = sim::Guid::fromBytes(&gScriptBootCopyLockboxGuid);
const sim::Guid kAddressBox = sim::Guid::fromBytes(&gScriptAddressLockboxGuid);
// A lockbox GUID outside the script's three, for boxes whose restore depends only on their
// attributes. Further GUIDs of this kind are made below by changing the last byte.
const sim::Guid kOtherBox{
    0x3C1F0E2D, 0x5B4A, 0x4D69, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

using Write = sim::RecordedWrite;

// Stores v at byte offset `at` in host byte order. The buffer must already reach at + 2, since
// memcpy does not grow it. put32 and put64 below work the same way with 4 and 8 bytes.
void put16(Bytes &b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
void put32(Bytes &b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void put64(Bytes &b, size_t at, uint64_t v) {
  std::memcpy(b.data() + at, &v, 8);
}

// A table as the recorder closes it: header, memory-write entries, end entry, total length set.
class TableBuilder {
public:
  // Header layout as the tests use it: a 16-bit opcode 0x00AA at 0, a length byte of 13 at 2 and a
  // 32-bit total length at 5. The total stays 0 until open() or close() sets it, and the refusal
  // case "total length 0" mimics that state.
  TableBuilder() : bytes_(13, 0) {
    put16(bytes_, 0, 0x00AA);
    bytes_[2] = 13;
  }
  // A memory-write entry (opcode 0x0002) whose length byte is the 19-byte head plus the data, e.g.
  // 23 for four data bytes. write() does not check the data against width times count, so tests
  // can build entries that disagree.
  TableBuilder &write(uint32_t width, uint32_t count, uint64_t address, const Bytes &data) {
    return raw(head(0x0002, static_cast<uint8_t>(19 + data.size()), width, count, address, data));
  }
  // Appends the bytes without checking them, so tests can splice in registerWrite entries, stray
  // bytes or a second header.
  TableBuilder &raw(const Bytes &entry) {
    bytes_.insert(bytes_.end(), entry.begin(), entry.end());
    return *this;
  }
  // The end entry, and the total length set to the table's size.
  Bytes close() {
    // The total is set through open() first. Then the 3-byte end entry (opcode 0x00FF, length 3)
    // is appended and the total rewritten to cover it: an empty builder closes at 13 + 3 = 16
    // bytes, and a table with one register write at 13 + 23 + 3 = 39.
    Bytes b = open();
    b.insert(b.end(), {0xFF, 0x00, 0x03});
    put32(b, 5, static_cast<uint32_t>(b.size()));
    return b;
  }
  // Without an end entry; the total length says the bytes there are.
  Bytes open() const {
    // Works on a copy, so the builder can still be closed afterwards. A bare header opens at 13
    // bytes, below the 16 the runner needs.
    Bytes b = bytes_;
    put32(b, 5, static_cast<uint32_t>(b.size()));
    return b;
  }
  // Builds the 19-byte entry head: opcode at 0, length byte at 2, width code at 3, count at 7 and
  // address at 11, followed by any data from offset 19. The length is passed in rather than
  // computed, so it can contradict what follows, which the refusal cases need.
  static Bytes head(uint16_t opcode, uint8_t length, uint32_t width, uint32_t count,
                    uint64_t address, const Bytes &data = {}) {
    Bytes e(19, 0);
    put16(e, 0, opcode);
    e[2] = length;
    put32(e, 3, width);
    put32(e, 7, count);
    put64(e, 11, address);
    e.insert(e.end(), data.begin(), data.end());
    return e;
  }

private:
  Bytes bytes_;
};

// One register write as the PCI policy records it: width 2, count 1.
Bytes registerWrite(uint64_t address, uint32_t value) {
  // Four data bytes after the head make the length 19 + 4 = 23. In a table with this entry at
  // offset 13, the length byte sits at 15, the width code at 16, the address at 24 and the value
  // at 32; the edits below rely on these offsets.
  Bytes d(4);
  put32(d, 0, value);
  return TableBuilder::head(0x0002, 23, 2, 1, address, d);
}

// Firmware memory (a buffer of this test, the state at its start, the table behind it), the
// vault and the machine of one resume.
class ResumeBench {
public:
  // These are offsets into memory: ScriptBase occupies bytes 0 to 7 and the table starts at 64. A
  // recorded table must therefore fit in 4096 - 64 = 4032 bytes for record() to copy it.
  static constexpr size_t kSize = 4096;
  static constexpr size_t kState = 0;
  static constexpr size_t kTable = 64;

  // The buffer is real host memory, so restores land in it and tests can inspect them afterwards.
  // The vault holds the lockboxes, and machine records every write the script makes.
  Bytes memory = Bytes(kSize, 0);
  sim::LockboxVault vault;
  sim::WriteRecorder machine;
  // The part of `memory` that counts as firmware memory (all of it unless a test says less).
  size_t vouchedSize = kSize;

  // Returns the host address of a byte of memory as a 64-bit integer, the form that lockbox
  // addresses and ScriptBase store.
  uint64_t addr(size_t offset) const { return reinterpret_cast<uint64_t>(memory.data()) + offset; }

  // What the recorder leaves behind at ready-to-lock: the table and the state's ScriptBase in
  // memory, and the three lockboxes.
  void record(const Bytes &table, bool withAddressBox = true) {
    // Puts the table at kTable and, at kState, the table's own address as ScriptBase. The vault
    // then gets the table box (restored in place), the boot copy (attributes 0, so never restored)
    // and, unless withAddressBox is false, the address box holding those 8 ScriptBase bytes.
    std::memcpy(memory.data() + kTable, table.data(), table.size());
    const uint64_t base = addr(kTable);
    std::memcpy(memory.data() + kState, &base, 8);
    vault.add({kTableBox, addr(kTable), sim::kLockboxRestoreInPlace, table});
    vault.add({kCopyBox, addr(kTable), 0, table});
    if (withAddressBox)
      vault.add({kAddressBox, addr(kState), sim::kLockboxRestoreInPlace,
                 Bytes(memory.begin() + kState, memory.begin() + kState + 8)});
  }

  sim::ResumeRun resume() {
    // Counts a range as firmware memory only if it lies wholly in the first vouchedSize bytes. The
    // check subtracts instead of adding address and length, so a range near the top of the address
    // space cannot wrap: for address 2^64 - 2 and length 4, address - base is far above
    // vouchedSize - 4. Because length <= vouchedSize is tested first, vouchedSize - length cannot
    // underflow.
    const sim::ResumeMemoryCheck check = [this](uint64_t address, uint64_t length) {
      const uint64_t base = addr(0);
      return address >= base && length <= vouchedSize && address - base <= vouchedSize - length;
    };
    // Each call runs a whole resume against this bench's memory, vault and machine, which is why
    // the tests make a fresh bench for every case.
    return sim::runS3Resume(vault, check, machine);
  }
};

// Script writes go to the recorder, so their targets, such as this base, need not lie in firmware
// memory.
constexpr uint64_t kNic = 0x10000000;

// Two register writes and a one-byte write at 0x80 (width code 0, count 1) must reach the machine
// in table order, as 32- and 8-bit writes, with nothing else touched.
TEST(ResumePath, ValidTableRunsExactlyItsWritesInOrder) {
  ResumeBench bench;
  const Bytes table = TableBuilder()
                          .raw(registerWrite(kNic + 0xE00, 0x400))
                          .raw(registerWrite(kNic + 0xE30, 0x10000))
                          .write(0, 1, 0x80, {0x5A})
                          .close();
  bench.record(table);

  const sim::ResumeRun run = bench.resume();

  EXPECT_EQ(run.refused, std::nullopt);
  EXPECT_EQ(run.entriesRun, 3u);
  EXPECT_THAT(bench.machine.writes,
              ElementsAre(Write{kNic + 0xE00, 32, 0x400}, Write{kNic + 0xE30, 32, 0x10000},
                          Write{0x80, 8, 0x5A}));
  EXPECT_EQ(bench.machine.otherAccesses, 0u);
  EXPECT_EQ(run.stateAddress, bench.addr(ResumeBench::kState));
  EXPECT_EQ(run.tableAddress, bench.addr(ResumeBench::kTable));
  // totalLength is the header's claim: here 13 + 23 + 23 + 20 + 3 = 82, since the one-byte write's
  // entry is 19 + 1 bytes long.
  EXPECT_EQ(run.totalLength, table.size());
  // The table and the address lockbox ask to be restored; the boot copy does not.
  ASSERT_EQ(run.restored.size(), 2u);
  EXPECT_EQ(run.restored[0].guid, kTableBox);
  EXPECT_EQ(run.restored[0].bytes, table.size());
  EXPECT_EQ(run.restored[1].guid, kAddressBox);
  EXPECT_EQ(run.restored[1].address, bench.addr(ResumeBench::kState));
  // Memory already holds what record() boxed, so restoring it changes no bytes.
  for (const auto &r : run.restored) {
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.bytesChanged, 0u);
  }
}

// An empty table is the 13-byte header plus the 3-byte end entry, 16 bytes, which is the smallest
// total the runner accepts.
TEST(ResumePath, ATableWithNoEntriesRunsNothingAndIsNotRefused) {
  ResumeBench bench;
  bench.record(TableBuilder().close());
  const sim::ResumeRun run = bench.resume();
  EXPECT_EQ(run.refused, std::nullopt);
  EXPECT_EQ(run.entriesRun, 0u);
  EXPECT_EQ(run.totalLength, 16u);
  EXPECT_THAT(bench.machine.writes, IsEmpty());
}

// Describes one entry with the given width code, count and data. The expected field lists an
// offset, bit width and value for each machine write.
struct WidthCase {
  const char *name;
  uint32_t width;
  uint32_t count;
  Bytes data;
  std::vector<Write> expected; // addresses relative to kNic
};

TEST(ResumePath, EachWidthCodeWritesItsUnitsAsRecorded) {
  const Bytes sixteen = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                         0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  // The width codes as tested: the low two bits pick the unit (1, 2, 4 or 8 bytes). Codes 0-3 step
  // the address by one unit, 4-7 keep it (fifo) and 8-11 repeat the first unit (fill). Units are
  // read little-endian from the data, and an 8-byte unit goes out as two 32-bit writes at +0 and
  // +4.
  const WidthCase cases[] = {
      {"uint8 steps a byte", 0, 3, {0xA1, 0xA2, 0xA3}, {{0, 8, 0xA1}, {1, 8, 0xA2}, {2, 8, 0xA3}}},
      {"uint16 steps two bytes",
       1,
       2,
       {0x34, 0x12, 0x78, 0x56},
       {{0, 16, 0x1234}, {2, 16, 0x5678}}},
      {"uint32", 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {{0, 32, 0x04030201}, {4, 32, 0x08070605}}},
      {"uint64 as two 32-bit halves, low first",
       3,
       2,
       sixteen,
       {{0, 32, 0x04030201}, {4, 32, 0x08070605}, {8, 32, 0x14131211}, {12, 32, 0x18171615}}},
      {"fifo uint8 keeps the address", 4, 3, {7, 8, 9}, {{0, 8, 7}, {0, 8, 8}, {0, 8, 9}}},
      {"fifo uint16", 5, 2, {0x34, 0x12, 0x78, 0x56}, {{0, 16, 0x1234}, {0, 16, 0x5678}}},
      {"fifo uint32", 6, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {{0, 32, 0x04030201}, {0, 32, 0x08070605}}},
      {"fifo uint64 writes both halves at the one address",
       7,
       2,
       sixteen,
       {{0, 32, 0x04030201}, {4, 32, 0x08070605}, {0, 32, 0x14131211}, {4, 32, 0x18171615}}},
      {"fill uint8 repeats the first unit",
       8,
       3,
       {0xAB, 0xCD, 0xEF},
       {{0, 8, 0xAB}, {1, 8, 0xAB}, {2, 8, 0xAB}}},
      {"fill uint16", 9, 2, {0x34, 0x12, 0x78, 0x56}, {{0, 16, 0x1234}, {2, 16, 0x1234}}},
      {"fill uint32", 10, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {{0, 32, 0x04030201}, {4, 32, 0x04030201}}},
      {"fill uint64",
       11,
       2,
       sixteen,
       {{0, 32, 0x04030201}, {4, 32, 0x08070605}, {8, 32, 0x04030201}, {12, 32, 0x08070605}}},
      {"count 0 writes nothing", 2, 0, {}, {}},
  };
  // A fresh bench per case keeps earlier writes out of machine.writes, and SCOPED_TRACE names the
  // case that fails.
  for (const WidthCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeBench bench;
    bench.record(TableBuilder().write(c.width, c.count, kNic, c.data).close());
    const sim::ResumeRun run = bench.resume();
    std::vector<Write> expected = c.expected;
    // Adds kNic to the offsets the cases hold. For example, fill uint16 expects writes at kNic and
    // kNic + 2, both of 0x1234.
    for (Write &w : expected)
      w.address += kNic;
    EXPECT_EQ(run.refused, std::nullopt);
    EXPECT_EQ(run.entriesRun, 1u);
    EXPECT_EQ(bench.machine.writes, expected);
  }
}

// Pairs a table that must be refused with a substring its refusal text must contain.
struct RefusalCase {
  const char *name;
  std::function<Bytes()> table;
  const char *reason; // a part of the refusal
};

// A valid one-entry table (36 bytes of header and entry, then the end entry at 36) changed by
// `edit`.
Bytes edited(const std::function<void(Bytes &)> &edit) {
  // Layout: header at 0-12, one register write at 13-35 and the end entry at 36-38, for a total of
  // 39. So t[15] is the entry's length byte, bytes 16-19 hold its width code and t[38] is the end
  // entry's length byte.
  Bytes t = TableBuilder().raw(registerWrite(kNic, 1)).close();
  edit(t);
  return t;
}

TEST(ResumePath, EveryMalformedTableIsRefusedWholeAndNothingOfItRuns) {
  // Each case changes one thing. In the "wraps" case, width code 3 (8-byte units) and count
  // 0x20000000 give 19 + 8 * 536870912 = 4294967315, which wraps to 19 in 32 bits, the very length
  // given, so only a wider sum sees the mismatch. "Past the memory" claims 4096 bytes starting
  // from offset 64.
  const RefusalCase cases[] = {
      {"header opcode", [] { return edited([](Bytes &t) { put16(t, 0, 0x00AB); }); },
       "has opcode 0x00ab, not 0x00aa"},
      {"header length", [] { return edited([](Bytes &t) { t[2] = 14; }); },
       "has length 14, not 13"},
      {"total length 0, as before the close",
       [] { return edited([](Bytes &t) { put32(t, 5, 0); }); }, "total length 0 is below 16"},
      {"total length 15", [] { return edited([](Bytes &t) { put32(t, 5, 15); }); },
       "total length 15 is below 16"},
      {"total length past the memory",
       [] { return edited([](Bytes &t) { put32(t, 5, ResumeBench::kSize); }); },
       "runs past its pages"},
      {"total length near 4 GiB", [] { return edited([](Bytes &t) { put32(t, 5, 0xFFFFFFFF); }); },
       "runs past its pages"},
      {"unknown opcode first",
       [] {
         // Opcode 0x0001 is not a memory write. The refusal names offset 13, where this entry
         // starts.
         return TableBuilder()
             .raw(TableBuilder::head(0x0001, 23, 2, 1, kNic, {0, 0, 0, 0}))
             .close();
       },
       "unknown opcode 0x0001 at offset 13"},
      {"a header where an entry belongs",
       [] {
         // A copy of the header (opcode 0x00AA, length 13) placed where an entry belongs is
         // refused by its opcode, not taken as a second header.
         return TableBuilder().raw({0xAA, 0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).close();
       },
       "unknown opcode 0x00aa at offset 13"},
      {"unknown opcode after a good entry",
       [] {
         // The good entry runs from 13 to 35, and the unknown one starts at 36. The good entry
         // must not run either, because the whole table is refused.
         return TableBuilder()
             .raw(registerWrite(kNic, 1))
             .raw(TableBuilder::head(0x0007, 19, 0, 0, 0))
             .close();
       },
       "unknown opcode 0x0007 at offset 36"},
      {"entry length one byte short", [] { return edited([](Bytes &t) { t[15] = 22; }); },
       "has length 22, but width code 2 and count 1 make 23"},
      {"count whose byte count wraps in 32 bits",
       [] {
         // The entry is head only, with length 19, while its width and count claim 4294967296 data
         // bytes.
         return TableBuilder().raw(TableBuilder::head(0x0002, 19, 3, 0x20000000, kNic)).close();
       },
       "count 536870912 make 4294967315"},
      {"entry shorter than its head", [] { return edited([](Bytes &t) { t[15] = 5; }); },
       "shorter than its 19-byte head"},
      // 14 has the unit of 2 (four bytes), so only the code itself is wrong.
      {"width code 14", [] { return edited([](Bytes &t) { put32(t, 16, 14); }); },
       "has width code 14"},
      {"width code all ones", [] { return edited([](Bytes &t) { put32(t, 16, 0xFFFFFFFF); }); },
       "has width code 4294967295"},
      {"entry running past the total length",
       [] { return edited([](Bytes &t) { put32(t, 5, 30); }); }, "runs past the total length 30"},
      {"stray bytes instead of an end entry",
       [] {
         // open() leaves two bytes after the entry, too few for an entry head, so the total of 38
         // ends in them rather than in an end entry.
         Bytes t = TableBuilder().raw(registerWrite(kNic, 1)).raw({0x02, 0x00}).open();
         return t;
       },
       "2 stray bytes at offset 36"},
      {"end entry of length 4", [] { return edited([](Bytes &t) { t[38] = 4; }); },
       "end entry at offset 36 has length 4"},
      {"end entry before the total length",
       [] {
         // Adds four bytes after the end entry and raises the total to 43, so the end entry at
         // 36-38 no longer closes the table.
         return edited([](Bytes &t) {
           t.insert(t.end(), {0, 0, 0, 0});
           put32(t, 5, 43);
         });
       },
       "end entry at offset 36 ends at 39, not at the total length 43"},
      {"no end entry", [] { return TableBuilder().raw(registerWrite(kNic, 1)).open(); },
       "no end entry before the total length 36"},
      {"header only, no end entry", [] { return TableBuilder().open(); },
       "total length 13 is below 16"},
  };
  // Each refusal must be whole: no entry counted and no write made, while the table address and
  // the header's total length are still reported.
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeBench bench;
    const Bytes table = c.table();
    bench.record(table);
    const sim::ResumeRun run = bench.resume();
    ASSERT_TRUE(run.refused.has_value());
    EXPECT_THAT(*run.refused, HasSubstr(c.reason));
    EXPECT_EQ(run.entriesRun, 0u);
    EXPECT_THAT(bench.machine.writes, IsEmpty());
    EXPECT_EQ(run.tableAddress, bench.addr(ResumeBench::kTable));
    // Reads the total as the case left it, so cases with a bad total check that the runner reports
    // the very value it refused.
    uint32_t total;
    std::memcpy(&total, table.data() + 5, 4);
    EXPECT_EQ(run.totalLength, total);
  }
}

// The table box's restore fails first: vouchedSize 64 + 20 = 84 ends inside the entry, which
// occupies memory offsets 77 to 99. The address box at offsets 0-7 still fits.
TEST(ResumePath, ATableThatLeavesFirmwareMemoryIsRefusedBeforeAnyOfItIsRead) {
  ResumeBench bench;
  const Bytes table = TableBuilder().raw(registerWrite(kNic, 1)).close();
  bench.record(table);
  // Firmware memory ends in the middle of the table's only entry.
  bench.vouchedSize = ResumeBench::kTable + 20;
  // The table lockbox cannot go back either, so its pages keep what they hold.
  const sim::ResumeRun run = bench.resume();
  ASSERT_TRUE(run.refused.has_value());
  EXPECT_THAT(*run.refused, HasSubstr("the table lockbox could not be restored"));
  EXPECT_THAT(run.restored[0].problem, HasSubstr("not firmware memory"));
  // The address box's restore succeeds, so only the table's restore reports a problem.
  EXPECT_EQ(run.restored[1].problem, "");
  EXPECT_THAT(bench.machine.writes, IsEmpty());
}

// Table offsets: the address starts at 24 (13 + 11) and the value at 32 (13 + 19). Byte 32 goes
// from 0x00 to 0xFF, byte 33 from 0x04 to 0xFF, and byte 24 has one bit flipped, so three bytes
// change in the table box and two in the state's ScriptBase.
TEST(ResumePath, RestoreCountsTheChangedBytesAndPutsThemBackBeforeTheTableIsRead) {
  ResumeBench bench;
  const Bytes table = TableBuilder().raw(registerWrite(kNic + 0xE00, 0x400)).close();
  bench.record(table);
  // After the boot someone changed three bytes of the table (the value and the address) and
  // pointed the state's ScriptBase elsewhere (two bytes).
  bench.memory[ResumeBench::kTable + 32] = 0xFF;
  bench.memory[ResumeBench::kTable + 33] = 0xFF;
  bench.memory[ResumeBench::kTable + 24] ^= 0x01;
  bench.memory[ResumeBench::kState + 0] ^= 0x40;
  bench.memory[ResumeBench::kState + 1] ^= 0x01;

  const sim::ResumeRun run = bench.resume();

  ASSERT_EQ(run.restored.size(), 2u);
  EXPECT_EQ(run.restored[0].bytesChanged, 3u);
  EXPECT_EQ(run.restored[1].bytesChanged, 2u);
  // After the restore, memory holds the table as recorded, and the one write carries the original
  // address and value.
  EXPECT_TRUE(std::equal(table.begin(), table.end(), bench.memory.begin() + ResumeBench::kTable));
  EXPECT_EQ(run.tableAddress, bench.addr(ResumeBench::kTable));
  EXPECT_EQ(run.refused, std::nullopt);
  EXPECT_THAT(bench.machine.writes, ElementsAre(Write{kNic + 0xE00, 32, 0x400}));
}

// Only attribute bit 0 asks for a restore. kOtherBox with 0x2 is skipped, alsoRestored with 0x3
// turns 4 zero bytes into 0xDD, and the boot copy with 0 leaves the table's first byte at 0xAA.
TEST(ResumePath, OnlyLockboxesWithTheRestoreBitGoBack) {
  ResumeBench bench;
  bench.record(TableBuilder().close());
  // Attribute bits other than bit 0 neither ask for nor prevent a restore.
  bench.vault.add({kOtherBox, bench.addr(2048), 0x2, Bytes(8, 0xEE)});
  const sim::Guid alsoRestored{0x3C1F0E2D, 0x5B4A, 0x4D69, {0, 0, 0, 0, 0, 0, 0, 1}};
  bench.vault.add({alsoRestored, bench.addr(3072), 0x3, Bytes(4, 0xDD)});
  // The boot copy, stored from the table's address, must not overwrite what is there.
  bench.vault.find(kCopyBox)->bytes.assign(16, 0x77);

  const sim::ResumeRun run = bench.resume();

  ASSERT_EQ(run.restored.size(), 3u);
  EXPECT_EQ(run.restored[0].guid, kTableBox);
  EXPECT_EQ(run.restored[1].guid, kAddressBox);
  EXPECT_EQ(run.restored[2].guid, alsoRestored);
  EXPECT_EQ(run.restored[2].bytesChanged, 4u);
  EXPECT_EQ(bench.memory[3072], 0xDD);
  EXPECT_EQ(bench.memory[2048], 0x00);
  EXPECT_EQ(bench.memory[ResumeBench::kTable], 0xAA);
  EXPECT_EQ(run.refused, std::nullopt);
}

// vouchedSize is 4032, and an 8-byte box at 4028 reaches 4036, so it is refused and the bytes
// inside stay 0. The box at 0x10 lies below memory, and the one at 2^64 - 2 would wrap. Indices 2
// to 4 are these three, after the table and address boxes.
TEST(ResumePath, ALockboxOutsideFirmwareMemoryIsReportedAndNotWritten) {
  ResumeBench bench;
  bench.record(TableBuilder().raw(registerWrite(kNic, 9)).close());
  // Straddling the end of firmware memory: the part inside stays as it is.
  bench.vouchedSize = ResumeBench::kSize - 64;
  bench.vault.add({kOtherBox, bench.addr(ResumeBench::kSize - 68), 1, Bytes(8, 0xEE)});
  // Far away, and at the very top of the address space (the range would wrap).
  const sim::Guid wild{0x3C1F0E2D, 0x5B4A, 0x4D69, {0, 0, 0, 0, 0, 0, 0, 2}};
  const sim::Guid top{0x3C1F0E2D, 0x5B4A, 0x4D69, {0, 0, 0, 0, 0, 0, 0, 3}};
  bench.vault.add({wild, 0x10, 1, Bytes(4, 0xEE)});
  bench.vault.add({top, ~uint64_t{0} - 1, 1, Bytes(4, 0xEE)});

  const sim::ResumeRun run = bench.resume();

  ASSERT_EQ(run.restored.size(), 5u);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_THAT(run.restored[i].problem, HasSubstr("not firmware memory"));
    EXPECT_EQ(run.restored[i].bytesChanged, 0u);
  }
  EXPECT_EQ(bench.memory[ResumeBench::kSize - 68], 0x00);
  // The others are not held up by it.
  EXPECT_EQ(run.refused, std::nullopt);
  EXPECT_THAT(bench.machine.writes, ElementsAre(Write{kNic, 32, 9}));
}

// Without the address box ScriptBase cannot be read, so neither the state address nor the table
// address is known, and nothing runs.
TEST(ResumePath, WithoutTheAddressLockboxTheTableIsNotFound) {
  ResumeBench bench;
  bench.record(TableBuilder().raw(registerWrite(kNic, 1)).close(), /*withAddressBox=*/false);
  const sim::ResumeRun run = bench.resume();
  EXPECT_EQ(run.refused, "no lockbox holds the boot-script address");
  EXPECT_EQ(run.stateAddress, std::nullopt);
  EXPECT_EQ(run.tableAddress, std::nullopt);
  EXPECT_EQ(run.restored.size(), 1u); // the table lockbox still went back
  EXPECT_THAT(bench.machine.writes, IsEmpty());
}

// The 8 zero bytes go back over the 0x40 at kState, so ScriptBase reads 0. The table address is
// reported as 0, and no header is looked at.
TEST(ResumePath, ScriptBaseZeroMeansNothingWasRecorded) {
  // Closing with nothing recorded stores only the address lockbox, holding eight zero bytes.
  ResumeBench bench;
  bench.vault.add(
      {kAddressBox, bench.addr(ResumeBench::kState), sim::kLockboxRestoreInPlace, Bytes(8, 0)});
  bench.memory[ResumeBench::kState] = 0x40; // whatever the OS left there goes back to 0
  const sim::ResumeRun run = bench.resume();
  ASSERT_TRUE(run.refused.has_value());
  EXPECT_THAT(*run.refused, HasSubstr("nothing was recorded"));
  EXPECT_EQ(run.tableAddress, 0u);
  EXPECT_EQ(run.totalLength, std::nullopt);
  EXPECT_THAT(bench.machine.writes, IsEmpty());
}

// The state's location is the address box's own address. In the first block, 0x10 is below memory,
// so the state is refused. In the second, the state is in memory but its ScriptBase of 0x10 places
// the header outside.
TEST(ResumePath, AStateOrHeaderOutsideFirmwareMemoryIsRefusedUnread) {
  {
    SCOPED_TRACE("the state");
    ResumeBench bench;
    bench.vault.add({kAddressBox, 0x10, sim::kLockboxRestoreInPlace, Bytes(8, 0)});
    const sim::ResumeRun run = bench.resume();
    EXPECT_EQ(run.stateAddress, 0x10u);
    ASSERT_TRUE(run.refused.has_value());
    EXPECT_THAT(*run.refused, HasSubstr("boot-script state at 0x10 is not firmware memory"));
    EXPECT_EQ(run.tableAddress, std::nullopt);
  }
  {
    SCOPED_TRACE("the header");
    ResumeBench bench;
    Bytes base(8);
    put64(base, 0, 0x10);
    bench.vault.add(
        {kAddressBox, bench.addr(ResumeBench::kState), sim::kLockboxRestoreInPlace, base});
    const sim::ResumeRun run = bench.resume();
    EXPECT_EQ(run.tableAddress, 0x10u);
    ASSERT_TRUE(run.refused.has_value());
    EXPECT_THAT(*run.refused, HasSubstr("table header at 0x10 is not firmware memory"));
    EXPECT_EQ(run.totalLength, std::nullopt);
    EXPECT_THAT(bench.machine.writes, IsEmpty());
  }
}

// Pairs an edit to a recorded bench with a substring its refusal must contain.
struct UnvouchedCase {
  const char *name;
  std::function<void(ResumeBench &)> edit;
  const char *reason; // a part of the refusal
};

// Each case breaks one tie between the lockboxes and the table. The table in memory stays intact
// every time, yet nothing runs.
TEST(ResumePath, ATableNoRestoredLockboxVouchesForRunsNothing) {
  // find gives access to the vault's own entry, so each edit changes a box that resume() will then
  // use.
  auto box = [](ResumeBench &b, const sim::Guid &g) { return b.vault.find(g); };
  const UnvouchedCase cases[] = {
      {"table lockbox missing", [](ResumeBench &b) { b.vault.remove(kTableBox); },
       "the table lockbox is missing"},
      {"table lockbox not restored in place",
       [&](ResumeBench &b) { box(b, kTableBox)->attributes = 0; },
       "the table lockbox is not restored in place (attributes 0x0)"},
      {"table lockbox stored from elsewhere",
       [&](ResumeBench &b) { box(b, kTableBox)->address = b.addr(2048); },
       "the table lockbox holds"},
      {"table lockbox shorter than the header",
       [&](ResumeBench &b) { box(b, kTableBox)->bytes.resize(12); },
       "holds only 12 bytes of the table"},
      {"address lockbox not restored in place",
       [&](ResumeBench &b) { box(b, kAddressBox)->attributes = 0; },
       "the boot-script address lockbox is not restored in place"},
      {"address lockbox shorter than ScriptBase",
       [&](ResumeBench &b) { box(b, kAddressBox)->bytes.resize(4); },
       "holds 4 bytes, not the 8 of ScriptBase"},
  };
  for (const UnvouchedCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeBench bench;
    bench.record(TableBuilder().raw(registerWrite(kNic, 1)).close());
    c.edit(bench);
    const sim::ResumeRun run = bench.resume();
    ASSERT_TRUE(run.refused.has_value());
    EXPECT_THAT(*run.refused, HasSubstr(c.reason));
    EXPECT_EQ(run.entriesRun, 0u);
    EXPECT_THAT(bench.machine.writes, IsEmpty());
  }
}

// The later box, added after the address box, writes a pointer to 2048 over the state in memory.
// The table is still found at kTable, which shows that ScriptBase is read from the address box's
// bytes.
TEST(ResumePath, ScriptBaseComesFromTheAddressLockboxNotFromMemory) {
  ResumeBench bench;
  bench.record(TableBuilder().raw(registerWrite(kNic, 1)).close());
  // A lockbox restored later over the state (not the address lockbox) points elsewhere.
  const sim::Guid later{0x3C1F0E2D, 0x5B4A, 0x4D69, {0, 0, 0, 0, 0, 0, 0, 4}};
  Bytes elsewhere(8);
  put64(elsewhere, 0, bench.addr(2048));
  bench.vault.add({later, bench.addr(ResumeBench::kState), 1, elsewhere});
  const sim::ResumeRun run = bench.resume();
  EXPECT_EQ(run.tableAddress, bench.addr(ResumeBench::kTable));
  EXPECT_EQ(run.refused, std::nullopt);
  EXPECT_THAT(bench.machine.writes, ElementsAre(Write{kNic, 32, 1}));
}

// bytesRefused counts from the first entry not wholly inside the lockbox up to the total.
// entriesRefused counts the memory-write entries found there, and is 0 when they cannot be parsed.
struct BeyondCase {
  const char *name;
  size_t boxed;                          // bytes of the table the table lockbox holds
  std::function<void(Bytes &)> inMemory; // what lies in memory beyond them
  std::vector<Write> run;
  size_t entriesRefused, bytesRefused;
  const char *why;
};

// The table lockbox holds fewer bytes than the header claims, as after entries recorded at run
// time: only entries wholly inside it run, whatever memory holds behind it.
TEST(ResumePath, EntriesBeyondTheTableLockboxNeverRun) {
  // header 0-12, entries at 13, 36, 59, end entry at 82, total 85.
  const Bytes table = TableBuilder()
                          .raw(registerWrite(kNic, 1))
                          .raw(registerWrite(kNic + 4, 2))
                          .raw(registerWrite(kNic + 8, 3))
                          .close();
  // With boxed at 39 or 36, only the entry at 13 is whole, so the entries at 36 and 59 and 85 - 36
  // = 49 bytes are refused. Boxed at 83 cuts only into the end entry at 82, refusing its 3 bytes
  // and no entries. The table itself is not refused.
  const BeyondCase cases[] = {
      {"the lockbox ends inside the second entry's head, as the recorder leaves it",
       39,
       [](Bytes &) {},
       {{kNic, 32, 1}},
       2,
       49,
       "2 memory-write entries (49 bytes"},
      {"the lockbox ends where the second entry starts",
       36,
       [](Bytes &) {},
       {{kNic, 32, 1}},
       2,
       49,
       "from offset 36 on lie beyond the 36 bytes"},
      {"the lockbox ends inside the end entry",
       83,
       [](Bytes &) {},
       {{kNic, 32, 1}, {kNic + 4, 32, 2}, {kNic + 8, 32, 3}},
       0,
       3,
       "0 memory-write entries"},
      {"rewritten beyond the lockbox: value and address",
       36,
       [](Bytes &t) {
         // Writes the second entry's value at 36 + 19 and the third entry's address at 59 + 11,
         // both outside the 36 boxed bytes, so neither reaches the machine.
         put32(t, 36 + 19, 0xDEADBEEF);
         put64(t, 59 + 11, 0xFED0C000);
       },
       {{kNic, 32, 1}},
       2,
       49,
       "header claims 85"},
      {"garbage beyond the lockbox",
       36,
       [](Bytes &t) { std::fill(t.begin() + 36, t.end(), 0xCC); },
       {{kNic, 32, 1}},
       0,
       49,
       "after them, unknown opcode 0xcccc at offset 36"},
      {"a length byte beyond the lockbox that would reach past the total",
       37,
       [](Bytes &t) { t[38] = 0xFF; },
       {{kNic, 32, 1}},
       0,
       49,
       "runs past the total length"},
  };
  // The table is recorded, then the table box is cut to `boxed` bytes and memory at kTable is
  // replaced by the edited bytes. The restore puts back only the first `boxed` bytes and leaves
  // the rest as edited.
  for (const BeyondCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeBench bench;
    bench.record(table);
    bench.vault.find(kTableBox)->bytes.resize(c.boxed);
    Bytes memory = table;
    c.inMemory(memory);
    std::copy(memory.begin(), memory.end(), bench.memory.begin() + ResumeBench::kTable);
    const sim::ResumeRun run = bench.resume();
    EXPECT_EQ(run.refused, std::nullopt);
    EXPECT_EQ(bench.machine.writes, c.run);
    EXPECT_EQ(run.entriesRun, c.run.size());
    EXPECT_EQ(run.entriesRefused, c.entriesRefused);
    EXPECT_EQ(run.bytesRefused, c.bytesRefused);
    ASSERT_TRUE(run.entriesRefusedWhy.has_value());
    EXPECT_THAT(*run.entriesRefusedWhy, HasSubstr(c.why));
  }
}

// The lockbox holds all 39 bytes up to and including the end entry, while the header claims 39 +
// 23 = 62. A malformed part inside the lockbox refuses the whole table, rather than being reported
// as lying beyond the lockbox.
TEST(ResumePath, MalformedBytesTheLockboxHoldsStillRefuseTheWholeTable) {
  // The end entry lies inside the lockbox but before the total length the header claims.
  ResumeBench bench;
  Bytes table = TableBuilder().raw(registerWrite(kNic, 1)).close();
  const size_t closed = table.size();
  table.insert(table.end(), 23, 0);
  put32(table, 5, static_cast<uint32_t>(table.size()));
  bench.record(table);
  bench.vault.find(kTableBox)->bytes.resize(closed);
  const sim::ResumeRun run = bench.resume();
  ASSERT_TRUE(run.refused.has_value());
  EXPECT_THAT(*run.refused, HasSubstr("end entry at offset 36 ends at 39, not at the total"));
  EXPECT_THAT(bench.machine.writes, IsEmpty());
}

} // namespace
