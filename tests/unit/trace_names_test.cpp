// Names in trace lines: statuses, task priority levels and the GUIDs the platform knows.
#include "sim/common/status.h"
#include "sim/services/core/guid_names.h"

#include "firmware/uefi/protocol/pcd.h"

#include <gtest/gtest.h>

namespace {

// Bit 63 is the error bit of a 64-bit status; OR-ing a code into it builds the error values below,
// so kError | 14 is 0x800000000000000e.
constexpr uint64_t kError = 1ull << 63;

TEST(TraceNames, StatusesByNameAndOnlyUnknownValuesInHex) {
  struct Case {
    uint64_t status;
    const char *name;
  };
  // Named values cover success, warnings (top bit clear) and errors; an unnamed value, even a bare
  // kError or warning 8, comes back as lower-case hex with a 0x prefix and no padding.
  const Case cases[] = {
      {0, "EFI_SUCCESS"},
      {kError | 2, "EFI_INVALID_PARAMETER"},
      {kError | 14, "EFI_NOT_FOUND"},
      {kError | 21, "EFI_ABORTED"},
      {kError | 26, "EFI_SECURITY_VIOLATION"},
      {kError | 35, "EFI_HTTP_ERROR"},
      {1, "EFI_WARN_UNKNOWN_GLYPH"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {7, "EFI_WARN_RESET_REQUIRED"},
      {kError | 29, "0x800000000000001d"}, // a gap in the list of errors
      {kError | 36, "0x8000000000000024"},
      {kError, "0x8000000000000000"},
      {8, "0x8"},
      {0x1234, "0x1234"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::statusName(c.status), c.name) << std::hex << c.status;
}

TEST(TraceNames, TaskPriorityLevels) {
  EXPECT_EQ(sim::tplName(4), "TPL_APPLICATION");
  EXPECT_EQ(sim::tplName(8), "TPL_CALLBACK");
  EXPECT_EQ(sim::tplName(16), "TPL_NOTIFY");
  EXPECT_EQ(sim::tplName(31), "TPL_HIGH_LEVEL");
  // Level 9 lies between named levels and comes back in decimal.
  EXPECT_EQ(sim::tplName(9), "9");
}

TEST(TraceNames, KnownGuidsByNameOthersInRegistryForm) {
  EXPECT_EQ(sim::guidLabel(&gEfiPcdProtocolGuid), "EFI_PCD_PROTOCOL_GUID");
  EXPECT_EQ(sim::guidLabel(&gEfiPcdProtocolGuid, true), "EFI_PCD_PROTOCOL_GUID");
  const auto unknown = *sim::Guid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(sim::guidLabel(unknown), "00112233-4455-6677-8899-AABBCCDDEEFF");
  // The braced form is asked for with true; a known GUID keeps its bare name either way.
  EXPECT_EQ(sim::guidLabel(unknown, true), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(sim::knownGuidName(unknown), std::nullopt);
  EXPECT_EQ(sim::guidLabel(static_cast<const EFI_GUID *>(nullptr)), "(null)");
}

} // namespace
