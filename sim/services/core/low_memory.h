// Memory the firmware services hand out: real host memory below 4 GiB, so firmware's pointer and
// integer arithmetic works unchanged. Pages and pool come from slots of a LowMemoryArena (or,
// for a request the arena cannot meet below its limit, from a mapping of their own); every
// block is tracked, so a free of a foreign, already freed or wrongly sized block is caught, never
// done. Everything still allocated is released when the boot ends.
//
// A pool block ends where an inaccessible guard page begins: a read or write past its end faults
// at once instead of landing in the rest of a page. Its start keeps the 8-byte alignment pool
// promises, so up to 7 bytes lie between the block's end and the guard; they hold a pattern that
// FreePool checks, and a damaged pattern is reported with the bad frees.
//
// What a freed block becomes is the owner's choice. Inaccessible: any later access faults at
// once, at the price of a system call per free (tens of microseconds on some virtual machines).
// Poisoned: the block keeps its mapping for the next request of its size and is filled with a
// pattern (0xAF), and under AddressSanitizer any later access is reported there and then.
#pragma once

#include "sim/services/core/low_memory_arena.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class FreedBlocks { Inaccessible, Poisoned };

class LowMemory {
public:
  // An arena of its own; freed blocks fault at once.
  LowMemory();
  // Blocks from a shared arena (the platform's, reused from boot to boot).
  LowMemory(std::shared_ptr<LowMemoryArena> arena, FreedBlocks freed);
  ~LowMemory();
  LowMemory(const LowMemory &) = delete;
  LowMemory &operator=(const LowMemory &) = delete;

  // Pages anywhere below `maxAddress` (inclusive last byte). Returns 0 when none can be had.
  uint64_t allocatePages(uint64_t pages, uint64_t maxAddress);
  // The exact range at `address`, when it is free below 4 GiB. Returns false otherwise.
  bool allocatePagesAt(uint64_t address, uint64_t pages);
  // False (and nothing freed) unless [address, pages) is exactly one live page allocation.
  bool freePages(uint64_t address, uint64_t pages);

  // An 8-byte aligned block that ends at most 7 bytes before a guard page; null when none can be
  // had below 4 GiB.
  void *allocatePool(uint64_t size);
  // False (and nothing freed) unless `p` is a live pool block. A block whose slack bytes were
  // overwritten is freed all the same and the damage recorded with the bad frees.
  bool freePool(void *p);

  bool isLivePool(const void *p) const { return pool_.count(reinterpret_cast<uint64_t>(p)) != 0; }
  size_t livePoolBlocks() const { return pool_.size(); }
  size_t livePageBlocks() const { return pages_.size(); }
  // The size the block was allocated with; 0 for anything that is not a live pool block.
  uint64_t poolBlockSize(const void *p) const;
  // True when [address, address + length) lies wholly inside one live block: a page allocation,
  // or the bytes a pool block was asked for. Services that read or write memory on a firmware's
  // behalf check its pointers with this first.
  bool contains(uint64_t address, uint64_t length) const;
  // Diagnostics of caught bad frees, in order ("FreePool of 0x1234: not a live pool block").
  const std::vector<std::string> &badFrees() const { return badFrees_; }
  void noteBadFree(std::string what) { badFrees_.push_back(std::move(what)); }

  const std::shared_ptr<LowMemoryArena> &arena() const { return arena_; }
  FreedBlocks freedBlocks() const { return freed_; }

private:
  // `pages` read-write pages and a guard page after them, from the arena when it can; 0 when
  // nothing below `maxAddress` can be had. `inArena` tells where it came from.
  uint64_t map(uint64_t pages, uint64_t maxAddress, bool &inArena);
  // Hands a mapping of `mapped` bytes (its guard page included, if it has one) back;
  // `freedByFirmware` applies the freed-block choice.
  void unmap(uint64_t address, uint64_t mapped, bool inArena, bool freedByFirmware);

  struct PageBlock {
    uint64_t bytes;  // page multiple
    uint64_t mapped; // the mapping, with the guard page after the block if there is one
    bool inArena;
  };
  std::map<uint64_t, PageBlock> pages_; // address -> block
  struct PoolBlock {
    uint64_t mapping; // start of the mapping
    uint64_t mapped;  // length of the mapping (whole pages, the guard page last)
    uint64_t size;    // what the caller asked for
    bool inArena;
  };
  std::map<uint64_t, PoolBlock> pool_;
  std::vector<std::string> badFrees_;
  std::shared_ptr<LowMemoryArena> arena_;
  FreedBlocks freed_;
};

} // namespace sim
