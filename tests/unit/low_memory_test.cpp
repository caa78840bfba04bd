// Pool blocks end at a guard page: a read one byte past a block faults, a write into the few
// alignment bytes before the guard is reported when the block is freed. Memory from an arena
// shared by successive owners (a platform's boots) comes back zeroed at the same addresses.
#include "sim/common/sanitizers.h"
#include "sim/services/core/low_memory.h"
#include "tests/support/access_fault.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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
  static_cast<uint8_t *>(word)[7] = 0x5C;
  EXPECT_EQ(readByte(word, 7), 0x5C) << "the block's last byte is the caller's";
  EXPECT_ACCESS_FAULT(readByte(word, 8));
  EXPECT_ACCESS_FAULT(readByte(header, 40));
}

TEST(LowMemoryPoolDeathTest, AFreedBlockCannotBeReadAgain) {
  sim::LowMemory memory;
  void *p = memory.allocatePool(64);
  ASSERT_TRUE(memory.freePool(p));
  EXPECT_ACCESS_FAULT(readByte(p, 0));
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

// ---- memory from a shared arena, as a platform's boots use it ------------------------------

namespace arena {

constexpr uint64_t kPage = 4096;
uint64_t at(const void *p) {
  return reinterpret_cast<uint64_t>(p);
}

std::shared_ptr<sim::LowMemoryArena> newArena() {
  return std::make_shared<sim::LowMemoryArena>();
}

TEST(LowMemoryArena, ALaterOwnerGetsTheSameAddressesZeroed) {
  auto shared = newArena();
  std::vector<uint64_t> first;
  {
    sim::LowMemory boot1(shared, sim::FreedBlocks::Poisoned);
    for (uint64_t size : {36ull, 4096ull, 8ull}) {
      auto *p = static_cast<uint8_t *>(boot1.allocatePool(size));
      ASSERT_NE(p, nullptr);
      std::memset(p, 0x5A, size);
      first.push_back(at(p));
    }
    const uint64_t pages = boot1.allocatePages(3, 0xFFFFFFFF);
    ASSERT_NE(pages, 0u);
    std::memset(reinterpret_cast<void *>(pages), 0x5A, 3 * kPage);
    first.push_back(pages);
  } // the boot ends: everything goes back to the arena
  EXPECT_EQ(shared->slotsInUse(), 0u);

  sim::LowMemory boot2(shared, sim::FreedBlocks::Poisoned);
  std::vector<uint64_t> second;
  for (uint64_t size : {36ull, 4096ull, 8ull}) {
    auto *p = static_cast<uint8_t *>(boot2.allocatePool(size));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < size; ++i)
      ASSERT_EQ(p[i], 0) << "byte " << i << " of a " << size << "-byte block";
    second.push_back(at(p));
  }
  const uint64_t pages = boot2.allocatePages(3, 0xFFFFFFFF);
  ASSERT_NE(pages, 0u);
  for (uint64_t i = 0; i < 3 * kPage; ++i)
    ASSERT_EQ(reinterpret_cast<const uint8_t *>(pages)[i], 0) << "page byte " << i;
  second.push_back(pages);
  EXPECT_EQ(first, second);
  // A lone arena finds one of its fixed places, so addresses repeat from run to run.
  ASSERT_TRUE(shared->fixedPlace());
  EXPECT_GE(first[0], sim::LowMemoryArena::kFirstBase);
  EXPECT_LT(first[0] + kPage, 0x80000000u);
}

TEST(LowMemoryArena, APoisonedFreeIsStillCheckedAndFilled) {
  sim::LowMemory memory(newArena(), sim::FreedBlocks::Poisoned);
  auto *p = static_cast<uint8_t *>(memory.allocatePool(13));
  ASSERT_NE(p, nullptr);
  p[14] = 0; // into the slack
  EXPECT_TRUE(memory.freePool(p));
  ASSERT_EQ(memory.badFrees().size(), 1u);
  EXPECT_NE(memory.badFrees()[0].find("written past the end"), std::string::npos);
  EXPECT_FALSE(memory.freePool(p)) << "a second free is refused";
  EXPECT_FALSE(memory.freePages(at(p) & ~(kPage - 1), 1)) << "a pool block is no page block";
  EXPECT_EQ(memory.badFrees().size(), 3u);
}

TEST(LowMemoryArena, APoisonedFreeFillsTheBlockWithTheFreedPattern) {
  if (sim::kAddressSanitizer)
    GTEST_SKIP() << "under AddressSanitizer the read of a freed block is itself reported";
  sim::LowMemory memory(newArena(), sim::FreedBlocks::Poisoned);
  auto *p = static_cast<uint8_t *>(memory.allocatePool(13));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x11, 13);
  ASSERT_TRUE(memory.freePool(p));
  for (uint64_t i = 0; i < 13; ++i)
    EXPECT_EQ(readByte(p, i), 0xAF) << "byte " << i;
}

TEST(LowMemoryArenaDeathTest, PoolInAnArenaStillEndsAtAGuardPage) {
  sim::LowMemory memory(newArena(), sim::FreedBlocks::Poisoned);
  void *word = memory.allocatePool(8);
  void *page = memory.allocatePool(4096);
  ASSERT_NE(word, nullptr);
  ASSERT_NE(page, nullptr);
  static_cast<uint8_t *>(word)[7] = 0x5C;
  EXPECT_EQ(readByte(word, 7), 0x5C) << "the block's last byte is the caller's";
  EXPECT_ACCESS_FAULT(readByte(word, 8));
  EXPECT_ACCESS_FAULT(readByte(page, 4096));
}

TEST(LowMemoryArena, ARequestBelowTheArenaGetsAMappingOfItsOwnWithinTheLimit) {
  auto shared = newArena();
  sim::LowMemory memory(shared, sim::FreedBlocks::Poisoned);
  const uint64_t limit = shared->base() - 1;
  const uint64_t low = memory.allocatePages(1, limit);
  if (low == 0)
    GTEST_SKIP() << "the host has nothing free below " << std::hex << shared->base();
  EXPECT_LE(low + kPage - 1, limit);
  EXPECT_FALSE(shared->holds(low));
  EXPECT_TRUE(memory.freePages(low, 1));
  EXPECT_TRUE(memory.badFrees().empty());
}

TEST(LowMemoryArena, AnExactAddressInsideTheArenaIsRefusedFreeSlotOrNot) {
  auto shared = newArena();
  sim::LowMemory memory(shared, sim::FreedBlocks::Poisoned);
  EXPECT_FALSE(memory.allocatePagesAt(shared->base() + 16 * kPage, 1));
  EXPECT_FALSE(memory.allocatePagesAt(shared->base(), 1));
  EXPECT_EQ(memory.livePageBlocks(), 0u);
}

TEST(LowMemoryArena, MoreThanTheArenaHoldsGetsAMappingOfItsOwnBelow4G) {
  auto shared = newArena();
  sim::LowMemory memory(shared, sim::FreedBlocks::Poisoned);
  const uint64_t big = memory.allocatePages(sim::LowMemoryArena::kBytes / kPage, 0xFFFFFFFF);
  if (big == 0)
    GTEST_SKIP() << "the host has no room for " << sim::LowMemoryArena::kBytes
                 << " bytes below 4 GiB";
  EXPECT_FALSE(shared->holds(big));
  EXPECT_LT(big + sim::LowMemoryArena::kBytes, 1ull << 32);
  EXPECT_TRUE(memory.freePages(big, sim::LowMemoryArena::kBytes / kPage));
  EXPECT_TRUE(memory.badFrees().empty());
}

TEST(LowMemoryArena, FreeSlotsOfOtherSizesAreJoinedWhenTheArenaIsFull) {
  sim::LowMemoryArena a;
  // Fill the arena with one-page slots (two pages each with the guard), then give all back.
  std::vector<uint64_t> slots;
  while (uint64_t s = a.take(1, 0xFFFFFFFF))
    slots.push_back(s);
  ASSERT_EQ(slots.size(), sim::LowMemoryArena::kBytes / kPage / 2);
  for (uint64_t s : slots)
    a.give(s, true);
  // Five pages need three neighbouring slots joined: the lowest ones.
  const uint64_t big = a.take(5, 0xFFFFFFFF);
  ASSERT_EQ(big, slots[0]);
  auto *bytes = reinterpret_cast<uint8_t *>(big);
  for (uint64_t i = 0; i < 5 * kPage; ++i)
    ASSERT_EQ(bytes[i], 0);
  std::memset(bytes, 0x11, 5 * kPage); // all five pages are writable
  // The next one-page request takes the first slot after the joined run.
  EXPECT_EQ(a.take(1, 0xFFFFFFFF), slots[3]);
  EXPECT_EQ(a.slotsInUse(), 2u);
}

TEST(LowMemoryArenaDeathTest, AJoinedSlotKeepsAGuardPage) {
  sim::LowMemoryArena a;
  std::vector<uint64_t> slots;
  while (uint64_t s = a.take(1, 0xFFFFFFFF))
    slots.push_back(s);
  for (uint64_t s : slots)
    a.give(s, true);
  const uint64_t big = a.take(2, 0xFFFFFFFF); // two slots (four pages) joined
  ASSERT_EQ(big, slots[0]);
  EXPECT_ACCESS_FAULT(readByte(reinterpret_cast<void *>(big), 2 * kPage));
}

// Started over, an arena hands out what a new one would: the same places relative to its base,
// every byte zero, even where an earlier block was written and then given back inaccessible, or
// lies under what became the guard page of a joined slot. While a slot is out it is refused.
TEST(LowMemoryArena, StartedOverItHandsOutWhatANewOneWould) {
  constexpr uint64_t kAnywhere = 0xFFFFFFFF;
  sim::LowMemoryArena used;
  std::vector<uint64_t> slots;
  while (uint64_t s = used.take(1, kAnywhere)) {
    std::memset(reinterpret_cast<void *>(s), 0x22, kPage);
    slots.push_back(s);
  }
  for (size_t i = 0; i < slots.size(); ++i)
    used.give(slots[i], i % 3 != 0); // every third one inaccessible, written pages and all
  // The two lowest slots joined: the second one's written page is the new slot's guard now.
  const uint64_t joined = used.take(2, kAnywhere);
  ASSERT_EQ(joined, slots[0]);
  std::memset(reinterpret_cast<void *>(joined), 0x33, 2 * kPage);
  EXPECT_FALSE(used.reset()) << "a slot is still out";
  used.give(joined, true);
  ASSERT_TRUE(used.reset());
  EXPECT_EQ(used.slotsInUse(), 0u);

  sim::LowMemoryArena fresh;
  // Together these cover the first ten pages, written, joined and inaccessible ones alike.
  for (uint64_t pages : {1ull, 1ull, 3ull, 1ull, 2ull}) {
    const uint64_t a = used.take(pages, kAnywhere);
    const uint64_t b = fresh.take(pages, kAnywhere);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(a - used.base(), b - fresh.base()) << pages << " pages";
    for (uint64_t i = 0; i < pages * kPage; ++i)
      ASSERT_EQ(readByte(reinterpret_cast<void *>(a), i), 0)
          << "byte " << i << " at " << std::hex << a;
  }
}

TEST(LowMemoryArenaDeathTest, StartedOverItKeepsItsGuardPages) {
  sim::LowMemoryArena a;
  const uint64_t first = a.take(2, 0xFFFFFFFF);
  a.give(first, true);
  ASSERT_TRUE(a.reset());
  const uint64_t again = a.take(1, 0xFFFFFFFF);
  ASSERT_EQ(again, first);
  EXPECT_ACCESS_FAULT(readByte(reinterpret_cast<void *>(again), kPage))
      << "the page after a one-page slot is its guard, though it was a block's page before";
}

} // namespace arena

} // namespace
