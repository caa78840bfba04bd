// The boot-script table's codec: tables of every width class survive encode and decode unchanged,
// an open table is not an error, and every kind of malformed table stops the decoding at the
// right offset with the right fault, keeping the entries in front of it.
#include "sim/s3/boot_script_codec.h"

#include "firmware/contract/boot_script_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ScriptFault;
using sim::ScriptMemWrite;

void put32(Bytes &b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

ScriptMemWrite write(uint32_t width, uint32_t count, uint64_t address, Bytes data) {
  return ScriptMemWrite{
      .width = width, .count = count, .address = address, .data = std::move(data)};
}

// Two entries as the recorder writes them: a 32-bit register write at offset 13 (23 bytes) and two
// byte writes at offset 36 (21 bytes); the end entry at 57; 60 bytes in all.
const std::vector<ScriptMemWrite> kTwoWrites = {write(2, 1, 0xFED0CE00, {0x00, 0x04, 0x00, 0x00}),
                                                write(0, 2, 0x80, {0x5A, 0xA5})};

TEST(BootScriptCodec, EveryWidthClassSurvivesEncodeAndDecode) {
  const std::vector<ScriptMemWrite> writes = {
      write(0, 3, 0x80, {1, 2, 3}),                      // bytes, stepping
      write(1, 1, 0x1000, {0x34, 0x12}),                 // 16-bit
      write(2, 1, 0xFED0CE00, {0x00, 0x04, 0x00, 0x00}), // 32-bit, as the PCI policy records
      write(3, 1, 0x2000, {1, 2, 3, 4, 5, 6, 7, 8}),     // 64-bit
      write(6, 2, 0x3000, {1, 0, 0, 0, 2, 0, 0, 0}),     // FIFO: one address
      write(8, 4, 0x4000, {0xEE, 0xEE, 0xEE, 0xEE}),     // fill
      write(2, 0, 0x5000, {}),                           // no units at all
      write(0, 236, 0x6000, Bytes(236, 0x77)),           // the largest entry: 255 bytes
  };
  const Bytes bytes = sim::encodeScriptTable(writes, /*closed=*/true);
  const sim::ScriptDecodeResult r = sim::decodeScriptTable(bytes);

  ASSERT_FALSE(r.error) << sim::describe(*r.error);
  EXPECT_EQ(r.table.totalLength, bytes.size());
  ASSERT_TRUE(r.table.endOffset);
  EXPECT_EQ(*r.table.endOffset + 3, bytes.size());
  ASSERT_EQ(r.table.entries.size(), writes.size());
  uint32_t offset = sizeof(SCRIPT_TABLE_HEADER);
  for (size_t i = 0; i < writes.size(); ++i) {
    const sim::ScriptEntry &e = r.table.entries[i];
    EXPECT_EQ(e.write, writes[i]) << "entry " << i;
    EXPECT_EQ(e.offset, offset) << "entry " << i;
    EXPECT_EQ(e.length, sizeof(SCRIPT_MEM_WRITE_ENTRY) + writes[i].data.size()) << "entry " << i;
    offset += e.length;
  }
  EXPECT_EQ(r.table.entries.back().length, 255);
}

TEST(BootScriptCodec, AClosedTableEndsWithTheEndEntryAndStatesItsSize) {
  const Bytes bytes = sim::encodeScriptTable(kTwoWrites, /*closed=*/true);
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_THAT(Bytes(bytes.begin(), bytes.begin() + 3), testing::ElementsAre(0xAA, 0x00, 13));
  EXPECT_THAT(Bytes(bytes.end() - 3, bytes.end()), testing::ElementsAre(0xFF, 0x00, 0x03));
  uint32_t total = 0;
  std::memcpy(&total, bytes.data() + 5, 4);
  EXPECT_EQ(total, 60u);
}

// The recorder keeps the table open until ready-to-lock: no end entry, total length 0. That is
// a table whose bytes simply end, not an error.
TEST(BootScriptCodec, AnOpenTableDecodesWithoutAnEndEntry) {
  const Bytes bytes = sim::encodeScriptTable(kTwoWrites, /*closed=*/false);
  const sim::ScriptDecodeResult r = sim::decodeScriptTable(bytes);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.table.endOffset);
  EXPECT_EQ(r.table.totalLength, 0u);
  EXPECT_EQ(r.table.entries.size(), 2u);
}

struct MalformedCase {
  const char *what;
  std::function<void(Bytes &)> edit; // applied to the closed two-entry table
  ScriptFault fault;
  uint32_t offset;
  size_t entriesBefore; // decoded and kept in front of the fault
  std::string described;
};

TEST(BootScriptCodec, EveryMalformedTableStopsAtTheFaultWithTheEntriesInFrontOfIt) {
  const MalformedCase cases[] = {
      {"header cut short", [](Bytes &b) { b.resize(12); }, ScriptFault::ShortHeader, 0, 0,
       "12 bytes: too short for the 13-byte table header"},
      {"header opcode", [](Bytes &b) { b[0] = 0xAB; }, ScriptFault::HeaderOpcode, 0, 0,
       "the table header has opcode 0x00ab, not 0x00aa"},
      {"header length", [](Bytes &b) { b[2] = 12; }, ScriptFault::HeaderLength, 0, 0,
       "the table header has length 12, not 13"},
      {"stray bytes where the end entry belongs", [](Bytes &b) { b.resize(59); },
       ScriptFault::StrayBytes, 57, 2,
       "2 stray bytes at offset 57: too short for an entry's opcode and length"},
      {"end entry of length 4", [](Bytes &b) { b[59] = 4; }, ScriptFault::EndLength, 57, 2,
       "end entry at offset 57 has length 4, not 3"},
      {"bytes behind the end entry", [](Bytes &b) { b.push_back(0); }, ScriptFault::EndNotLast, 57,
       2, "end entry at offset 57 ends at 60, not at the total length 61"},
      {"unknown opcode", [](Bytes &b) { b[36] = 0x07; }, ScriptFault::UnknownOpcode, 36, 1,
       "unknown opcode 0x0007 at offset 36"},
      {"the header's opcode as an entry", [](Bytes &b) { b[13] = 0xAA; },
       ScriptFault::UnknownOpcode, 13, 0, "unknown opcode 0x00aa at offset 13"},
      {"entry shorter than its head", [](Bytes &b) { b[15] = 18; },
       ScriptFault::EntryShorterThanHead, 13, 0,
       "memory-write entry at offset 13 has length 18, shorter than its 19-byte head"},
      {"entry past the end", [](Bytes &b) { b[38] = 200; }, ScriptFault::EntryPastEnd, 36, 1,
       "memory-write entry at offset 36 of length 200 runs past the total length 60"},
      {"width code 12", [](Bytes &b) { put32(b, 16, 12); }, ScriptFault::WidthCode, 13, 0,
       "memory-write entry at offset 13 has width code 12"},
      {"length disagrees with width and count", [](Bytes &b) { put32(b, 20, 2); },
       ScriptFault::DataLength, 13, 0,
       "memory-write entry at offset 13 has length 23, but width code 2 and count 2 make 27"},
      // 8-byte units times this count is 2^32: a 32-bit product would wrap to 19 + 4 = 23.
      {"count whose data size wraps 32 bits",
       [](Bytes &b) {
         put32(b, 16, 3);
         put32(b, 20, 0x20000000);
       },
       ScriptFault::DataLength, 13, 0,
       "memory-write entry at offset 13 has length 23, but width code 3 and count 536870912 make "
       "4294967315"},
  };
  for (const MalformedCase &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = sim::encodeScriptTable(kTwoWrites, /*closed=*/true);
    c.edit(bytes);
    const sim::ScriptDecodeResult r = sim::decodeScriptTable(bytes);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->fault, c.fault);
    EXPECT_EQ(r.error->offset, c.offset);
    EXPECT_EQ(sim::describe(*r.error), c.described);
    ASSERT_EQ(r.table.entries.size(), c.entriesBefore);
    for (size_t i = 0; i < c.entriesBefore; ++i)
      EXPECT_EQ(r.table.entries[i].write, kTwoWrites[i]);
  }
}

TEST(BootScriptCodec, EmptyAndTinyInputsAreAShortHeader) {
  for (size_t size : {0, 1, 12}) {
    const Bytes bytes(size, 0xAA);
    const sim::ScriptDecodeResult r = sim::decodeScriptTable(bytes);
    ASSERT_TRUE(r.error) << size;
    EXPECT_EQ(r.error->fault, ScriptFault::ShortHeader) << size;
    EXPECT_EQ(r.error->available, size);
  }
}

// The header decoder alone (the resume path reads the header from the lockbox before it knows
// which bytes make the table): the total length is reported even for a header it refuses.
TEST(BootScriptCodec, TheHeaderAloneReportsItsTotalLengthAndItsFault) {
  Bytes bytes = sim::encodeScriptTable(kTwoWrites, /*closed=*/true);
  bytes.resize(13);
  const sim::ScriptHeaderResult good = sim::decodeScriptHeader(bytes);
  EXPECT_FALSE(good.error);
  EXPECT_EQ(good.totalLength, 60u);

  bytes[2] = 14;
  const sim::ScriptHeaderResult bad = sim::decodeScriptHeader(bytes);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->fault, ScriptFault::HeaderLength);
  EXPECT_EQ(bad.error->length, 14);
  EXPECT_EQ(bad.totalLength, 60u);
}

} // namespace
