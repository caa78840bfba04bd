// Failed comparisons print records the way the account and the trace show them, not as raw bytes.
#include "sim/platform.h"
#include "sim/services/smm/lockbox_service.h"
#include "sim/services/store/variable_store.h"
#include "sim/s3/boot_script_codec.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Shared by the GUID and lockbox cases, so both expected strings carry the same GUID text: bare
// for the GUID, in braces inside the lockbox line.
const sim::Guid kGuid{0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

// Pairs what the printer produced with the text expected; `what` names the record when the two
// differ.
struct PrintCase {
  const char *what;
  std::string printed;
  std::string expected;
};

TEST(TestPrinting, RecordsPrintAsTheyReadInTheAccount) {
  // Filled with bytes 0 through 39, one more than the 32 the printer lists, so the long-value case
  // checks that the rest is cut to "... (40 bytes)".
  std::vector<uint8_t> many(40);
  for (size_t i = 0; i < many.size(); ++i)
    many[i] = static_cast<uint8_t>(i);
  // Each printed string is produced while the array is built, before any comparison runs.
  // Addresses and values print as lowercase hex and GUIDs as uppercase.
  const PrintCase cases[] = {
      {"I/O write", testing::PrintToString(sim::ioW8(0x2E, 0x87)), "io w8 0x2e 0x87"},
      {"memory read", testing::PrintToString(sim::memR32(0xE00F804C, 0xFED0C002)),
       "mem r32 0xe00f804c 0xfed0c002"},
      {"accesses in a list",
       testing::PrintToString(
           std::vector<sim::Access>{sim::ioW8(0x2E, 0x87), sim::ioR8(0x2F, 0xFF)}),
       "{ io w8 0x2e 0x87, io r8 0x2f 0xff }"},
      {"GUID", testing::PrintToString(kGuid), "59D1C24F-50F1-401A-B101-F33E0DAED443"},
      {"PCI address", testing::PrintToString(sim::PciAddress{1, 0x1c, 1}), "01:1c.1"},
      {"controller registers",
       testing::PrintToString(sim::NicSnapshot{{1, 0, 0}, {{0xE00, 0x400}, {0xE30, 0x10000}}}),
       "01:00.0 0xe00=0x400 0xe30=0x10000"},
      {"variable value", testing::PrintToString(sim::StoredVariable{7, {0x00, 0x04, 0xF8}}),
       "attributes 0x00000007: 00 04 f8"},
      {"long variable value", testing::PrintToString(sim::StoredVariable{3, many}),
       "attributes 0x00000003: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 "
       "16 17 18 19 1a 1b 1c 1d 1e 1f ... (40 bytes)"},
      {"lockbox", testing::PrintToString(sim::Lockbox{kGuid, 0x7F000, 1, {0xAA, 0x55}}),
       "lockbox {59D1C24F-50F1-401A-B101-F33E0DAED443} from 0x7f000 attributes 0x1: aa 55"},
      {"boot-script entry",
       testing::PrintToString(sim::ScriptEntry{13, 23, {2, 1, 0xFED0CE00, {0x00, 0x04, 0, 0}}}),
       "entry at offset 13 length 23: mem write width 2 count 1 at 0xfed0ce00: 00 04 00 00"},
      {"boot-script decode error",
       testing::PrintToString(sim::ScriptDecodeError{.fault = sim::ScriptFault::UnknownOpcode,
                                                     .offset = 36,
                                                     .available = 7,
                                                     .opcode = 7}),
       "unknown opcode 0x0007 at offset 36"},
  };
  // Streaming `what` labels each failed comparison with the record kind.
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, c.expected) << c.what;
}

// What an engineer sees when a trace comparison fails: the differing accesses as trace lines.
TEST(TestPrinting, AFailedTraceComparisonShowsTraceLines) {
  // Differs from `want` only in the second write's value, and 0x01 prints as "0x1" with no zero
  // padding.
  const std::vector<sim::Access> got{sim::ioW8(0x2E, 0x87), sim::ioW8(0x2E, 0x01)};
  const std::vector<sim::Access> want{sim::ioW8(0x2E, 0x87), sim::ioW8(0x2E, 0x87)};
  // The inner EXPECT_EQ must fail exactly once, without aborting the test, and its message must
  // contain `got` printed as trace lines.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(got, want), "{ io w8 0x2e 0x87, io w8 0x2e 0x1 }");
}

} // namespace
