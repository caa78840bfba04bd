// Memory the firmware services hand out: real host memory below 4 GiB, so firmware's pointer and
// integer arithmetic works unchanged. Pages and pool come from separate mappings; every block is
// tracked, so a free of a foreign, already freed or wrongly sized block is caught, never done.
// Everything still allocated is released when the boot ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class LowMemory {
public:
  LowMemory() = default;
  ~LowMemory();
  LowMemory(const LowMemory &) = delete;
  LowMemory &operator=(const LowMemory &) = delete;

  // Pages anywhere below `maxAddress` (inclusive last byte). Returns 0 when none can be had.
  uint64_t allocatePages(uint64_t pages, uint64_t maxAddress);
  // The exact range at `address`, when it is free below 4 GiB. Returns false otherwise.
  bool allocatePagesAt(uint64_t address, uint64_t pages);
  // False (and nothing freed) unless [address, pages) is exactly one live page allocation.
  bool freePages(uint64_t address, uint64_t pages);

  void *allocatePool(uint64_t size);
  // False (and nothing freed) unless `p` is a live pool block.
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

private:
  std::map<uint64_t, uint64_t> pages_; // address -> bytes (page multiple)
  struct PoolBlock {
    uint64_t mapped; // length of the mapping (whole pages)
    uint64_t size;   // what the caller asked for
  };
  std::map<uint64_t, PoolBlock> pool_;
  std::vector<std::string> badFrees_;
};

} // namespace sim
