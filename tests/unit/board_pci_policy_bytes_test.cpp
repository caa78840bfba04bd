// The driver's byte routines and register accessors.
#include "board_pci_policy_dxe/byte_routines.h"
#include "board_pci_policy_dxe/reg_access.h"
#include "tests/unit/board_pci_policy_fakes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using bpp_test::FakeCpu;

// Every placement of two ranges in a small buffer, overlapping either way or not at all, must
// give what an overlap-safe reference copy gives.
TEST(BoardPciBytes, CopyBytesMatchesAnOverlapSafeCopyForEveryPlacement) {
  // Destinations and sources 0 to 5 with lengths 0 to 8 cover forward overlap, backward overlap,
  // identical ranges and disjoint ranges. The last byte touched is at most index 12 (5 + 8 - 1),
  // inside the 16-byte buffer.
  for (size_t to = 0; to < 6; ++to) {
    for (size_t from = 0; from < 6; ++from) {
      for (size_t length = 0; length <= 8; ++length) {
        std::array<uint8_t, 16> actual{};
        // The buffer holds 0x40, 0x41 and so on, so every byte is distinct and a byte taken from
        // the wrong place changes the comparison.
        std::iota(actual.begin(), actual.end(), uint8_t{0x40});
        std::array<uint8_t, 16> expected = actual;
        // memmove serves as the reference because it is defined for overlapping ranges.
        std::memmove(expected.data() + to, expected.data() + from, length);

        void *result = CopyBytes(actual.data() + to, actual.data() + from, length);
        // CopyBytes has to return the destination pointer, as memmove does.
        EXPECT_EQ(result, actual.data() + to);
        EXPECT_EQ(actual, expected) << "to " << to << " from " << from << " length " << length;
      }
    }
  }
}

TEST(BoardPciBytes, ZeroBytesClearsExactlyTheRange) {
  std::array<uint8_t, 12> buffer;
  buffer.fill(0xEE);
  // Clearing 5 bytes from index 3 may touch only indices 3 to 7, and the call returns its
  // destination.
  EXPECT_EQ(ZeroBytes(buffer.data() + 3, 5), buffer.data() + 3);
  const std::array<uint8_t, 12> expected = {0xEE, 0xEE, 0xEE, 0,    0,    0,
                                            0,    0,    0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(buffer, expected);
  // A zero length must write nothing, not even the first byte.
  ZeroBytes(buffer.data(), 0);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST(BoardPciBytes, GuidEqualComparesAllSixteenBytesAtAnyAlignment) {
  const EFI_GUID base = {
      0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};
  // GUIDs copied to odd addresses: the comparison must not need alignment.
  alignas(8) uint8_t storage[40] = {};
  // Offsets 1 and 21 place both 16-byte GUIDs at odd addresses, and both still fit inside the 40
  // bytes of storage.
  auto *a = reinterpret_cast<EFI_GUID *>(storage + 1);
  auto *b = reinterpret_cast<EFI_GUID *>(storage + 21);
  // The value -1 is the equal case, and 0 to 15 flip the low bit of each byte in turn, so a
  // comparison that skips any byte fails.
  for (int flipped = -1; flipped < 16; ++flipped) {
    std::memcpy(a, &base, sizeof base);
    std::memcpy(b, &base, sizeof base);
    if (flipped >= 0)
      reinterpret_cast<uint8_t *>(b)[flipped] ^= 0x01;
    EXPECT_EQ(GuidEqual(a, b), flipped < 0 ? TRUE : FALSE) << "byte " << flipped << " differs";
    EXPECT_EQ(GuidEqual(b, a), flipped < 0 ? TRUE : FALSE) << "byte " << flipped << " differs";
  }
}

TEST(BoardPciRegisters, EachAccessorMakesOneAccessOfItsWidthAtItsAddress) {
  FakeCpu cpu;
  // Each read answers the top `width` bits of one pattern, so a wrong width shows in the value.
  cpu.onMmioRead = [](uint64_t, unsigned width) {
    // Width 8 answers 0xA1B2C3D4 >> 24 = 0xA1 and width 16 answers 0xA1B2.
    return width == 32 ? 0xA1B2C3D4u : 0xA1B2C3D4u >> (32 - width);
  };
  struct Case {
    const char *name;
    std::function<uint64_t()> call;
    uint64_t result;
    std::string access;
  };
  // Writes return the value written. The configuration accessors add their offset to 0xE0000000,
  // so 0xF800E becomes 0xE00F800E. The address 0x1FED0C004 checks that the upper bits survive.
  const Case cases[] = {
      {"RegRead8", [] { return RegRead8(0xFED0C001); }, 0xA1, "mem r8 0xfed0c001 0xa1"},
      {"RegRead16", [] { return RegRead16(0xFED0C002); }, 0xA1B2, "mem r16 0xfed0c002 0xa1b2"},
      {"RegRead32", [] { return RegRead32(0x1FED0C004); }, 0xA1B2C3D4,
       "mem r32 0x1fed0c004 0xa1b2c3d4"},
      {"RegWrite16", [] { return RegWrite16(0xE00F8040, 0x0402); }, 0x0402,
       "mem w16 0xe00f8040 0x402"},
      {"RegWrite32", [] { return RegWrite32(0xFE000E00, 0x00000B00); }, 0xB00,
       "mem w32 0xfe000e00 0xb00"},
      {"PcieCfgRead8", [] { return PcieCfgRead8(0xF800E); }, 0xA1, "mem r8 0xe00f800e 0xa1"},
      {"PcieCfgRead16", [] { return PcieCfgRead16(0x10000A); }, 0xA1B2,
       "mem r16 0xe010000a 0xa1b2"},
      {"PcieCfgRead32", [] { return PcieCfgRead32(0xFF7010); }, 0xA1B2C3D4,
       "mem r32 0xe0ff7010 0xa1b2c3d4"},
  };
  for (const Case &c : cases) {
    // Clearing the log before each case means each accessor must log exactly one access.
    cpu.log.clear();
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(cpu.log, std::vector<std::string>{c.access}) << c.name;
  }
}

} // namespace
