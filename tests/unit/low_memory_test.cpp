// Pool blocks end at a guard page: a read one byte past a block faults, a write into the few
// alignment bytes before the guard is reported when the block is freed.
#include "sim/services/low_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kPage = 4096;

uint64_t at(const void *p) {
  return reinterpret_cast<uint64_t>(p);
}

// A read that the compiler may not drop, as a firmware loop walking a buffer does.
uint8_t readByte(const void *p, uint64_t offset) {
  return static_cast<const volatile uint8_t *>(p)[offset];
}

TEST(LowMemoryPool, BlocksAreAlignedBelow4GAndEndJustBeforeTheGuard) {
  sim::LowMemory memory;
  for (uint64_t size : {0ull, 1ull, 7ull, 8ull, 9ull, 13ull, 4095ull, 4096ull, 4097ull, 10000ull}) {
    SCOPED_TRACE(size);
    auto *p = static_cast<uint8_t *>(memory.allocatePool(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(at(p) % 8, 0u);
    EXPECT_LT(at(p) + size, 1ull << 32);
    // The guard starts at the next page boundary, at most 7 bytes after the block.
    const uint64_t guard = (at(p) + size + kPage - 1) / kPage * kPage;
    EXPECT_LE(guard - (at(p) + size), 7u);
    EXPECT_EQ(memory.poolBlockSize(p), size);
    std::memset(p, 0x11, size); // the whole block is usable
    EXPECT_TRUE(memory.contains(at(p), size));
    EXPECT_FALSE(memory.contains(at(p), size + 1)); // the slack is not the caller's
  }
  EXPECT_TRUE(memory.badFrees().empty());
}

TEST(LowMemoryPoolDeathTest, ReadingOneBytePastABlockFaults) {
  sim::LowMemory memory;
  // 36 bytes: a table header. Its 4 slack bytes end at the guard, so the reader that trusts a
  // length field one too long gets through the slack and faults on the next byte.
  void *header = memory.allocatePool(36);
  void *word = memory.allocatePool(8);
  ASSERT_NE(header, nullptr);
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(readByte(word, 7), readByte(word, 7));
  EXPECT_DEATH(readByte(word, 8), "");
  EXPECT_DEATH(readByte(header, 40), "");
}

TEST(LowMemoryPoolDeathTest, AFreedBlockCannotBeReadAgain) {
  sim::LowMemory memory;
  void *p = memory.allocatePool(64);
  ASSERT_TRUE(memory.freePool(p));
  EXPECT_DEATH(readByte(p, 0), "");
}

TEST(LowMemoryPool, AWriteIntoTheSlackIsReportedAtFreePool) {
  struct Case {
    uint64_t size;
    int64_t writeAt; // offset from the block's start; -1 for no stray write
    bool reported;
  };
  const Case cases[] = {
      {13, -1, false}, // a clean free of a block with slack
      {13, 13, true},  // one byte past the end
      {13, 15, true},  // the last byte before the guard
      {13, 12, false}, // the block's own last byte
      {1, 7, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, write at " << c.writeAt);
    sim::LowMemory memory;
    auto *p = static_cast<uint8_t *>(memory.allocatePool(c.size));
    ASSERT_NE(p, nullptr);
    if (c.writeAt >= 0)
      p[c.writeAt] = 0;
    EXPECT_TRUE(memory.freePool(p)); // the block itself is still handed back
    EXPECT_FALSE(memory.isLivePool(p));
    ASSERT_EQ(memory.badFrees().size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_NE(memory.badFrees()[0].find("written past the end of its"), std::string::npos)
          << memory.badFrees()[0];
    }
  }
}

TEST(LowMemoryPool, BadFreesAreStillRefused) {
  sim::LowMemory memory;
  auto *p = static_cast<uint8_t *>(memory.allocatePool(32));
  EXPECT_FALSE(memory.freePool(p + 8)); // inside a block
  EXPECT_TRUE(memory.freePool(p));
  EXPECT_FALSE(memory.freePool(p)); // twice
  EXPECT_EQ(memory.badFrees().size(), 2u);
  EXPECT_EQ(memory.livePoolBlocks(), 0u);
}

} // namespace
