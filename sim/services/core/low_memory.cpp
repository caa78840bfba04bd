#include "sim/services/core/low_memory.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t k4G = 1ull << 32;
constexpr uint64_t kPoolAlignment = 8;
// What the bytes between a pool block's end and its guard page hold until it is freed.
constexpr uint8_t kSlackFill = 0xA5;
// What a freed block holds when it stays mapped.
constexpr uint8_t kFreedFill = 0xAF;

// A mapping of its own, for what the arena cannot place: `bytes` read-write, then `guard`
// inaccessible bytes.
void *mapLow(uint64_t bytes, uint64_t guard, uint64_t maxAddress) {
  // MAP_32BIT places the mapping in the first 2 GiB, below any limit the firmware asks for
  // except a very low one, which is checked below.
  void *p = mmap(nullptr, bytes + guard, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  const auto a = reinterpret_cast<uint64_t>(p);
  if (a + bytes - 1 > maxAddress || a + bytes + guard > k4G ||
      (guard && mprotect(static_cast<uint8_t *>(p) + bytes, guard, PROT_NONE) != 0)) {
    munmap(p, bytes + guard);
    return nullptr;
  }
  return p;
}
} // namespace

LowMemory::LowMemory()
    : arena_(std::make_shared<LowMemoryArena>()), freed_(FreedBlocks::Inaccessible) {}

LowMemory::LowMemory(std::shared_ptr<LowMemoryArena> arena, FreedBlocks freed)
    : arena_(arena ? std::move(arena) : std::make_shared<LowMemoryArena>()), freed_(freed) {}

LowMemory::~LowMemory() {
  for (const auto &[a, b] : pages_)
    unmap(a, b.mapped, b.inArena, false);
  for (const auto &[a, b] : pool_)
    unmap(b.mapping, b.mapped, b.inArena, false);
}

uint64_t LowMemory::map(uint64_t pages, uint64_t maxAddress, bool &inArena) {
  if (const uint64_t a = arena_->take(pages, maxAddress)) {
    inArena = true;
    return a;
  }
  inArena = false;
  return reinterpret_cast<uint64_t>(mapLow(pages * kPage, kPage, maxAddress));
}

void LowMemory::unmap(uint64_t address, uint64_t mapped, bool inArena, bool freedByFirmware) {
  if (!inArena) {
    munmap(reinterpret_cast<void *>(address), mapped);
    return;
  }
  const bool poison = freedByFirmware && freed_ == FreedBlocks::Poisoned;
  if (poison) // the guard page is not the block's
    std::memset(reinterpret_cast<void *>(address), kFreedFill, mapped - kPage);
  // A block released with its boot stays mapped for the next boot: nothing can reach it any more
  // but a stale pointer, and under AddressSanitizer that is reported.
  arena_->give(address, poison || !freedByFirmware);
}

uint64_t LowMemory::allocatePages(uint64_t pages, uint64_t maxAddress) {
  if (pages == 0 || pages > (k4G / kPage))
    return 0;
  bool inArena = false;
  const uint64_t a = map(pages, maxAddress, inArena);
  if (a)
    pages_[a] = {pages * kPage, pages * kPage + kPage, inArena};
  return a;
}

bool LowMemory::allocatePagesAt(uint64_t address, uint64_t pages) {
  if (pages == 0 || address % kPage != 0 || address + pages * kPage > k4G || address == 0)
    return false;
  // The arena's region is taken as a whole, free slots or not.
  const uint64_t end = address + pages * kPage;
  if (address < arena_->base() + LowMemoryArena::kBytes && end > arena_->base())
    return false;
  void *p = mmap(reinterpret_cast<void *>(address), pages * kPage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  if (reinterpret_cast<uint64_t>(p) != address) {
    munmap(p, pages * kPage);
    return false;
  }
  pages_[address] = {pages * kPage, pages * kPage, false};
  return true;
}

bool LowMemory::freePages(uint64_t address, uint64_t pages) {
  auto it = pages_.find(address);
  if (it == pages_.end() || it->second.bytes != pages * kPage) {
    noteBadFree(fmt::format(
        "FreePages of {:#x} ({} pages): not a live page allocation of that size", address, pages));
    return false;
  }
  unmap(address, it->second.mapped, it->second.inArena, true);
  pages_.erase(it);
  return true;
}

void *LowMemory::allocatePool(uint64_t size) {
  if (size > k4G)
    return nullptr;
  const uint64_t dataPages = std::max<uint64_t>((size + kPage - 1) / kPage, 1);
  bool inArena = false;
  const uint64_t mapping = map(dataPages, k4G - 1, inArena);
  if (!mapping)
    return nullptr;
  const uint64_t guard = mapping + dataPages * kPage;
  const uint64_t start = (guard - size) & ~(kPoolAlignment - 1);
  std::memset(reinterpret_cast<void *>(start + size), kSlackFill, guard - (start + size));
  pool_[start] = {mapping, dataPages * kPage + kPage, size, inArena};
  return reinterpret_cast<void *>(start);
}

bool LowMemory::freePool(void *p) {
  auto it = pool_.find(reinterpret_cast<uint64_t>(p));
  if (it == pool_.end()) {
    noteBadFree(fmt::format("FreePool of {}: not a live pool block", p));
    return false;
  }
  const PoolBlock &b = it->second;
  const uint64_t end = it->first + b.size;
  const uint64_t guard = b.mapping + b.mapped - kPage;
  const auto *slack = reinterpret_cast<const uint8_t *>(end);
  for (uint64_t i = 0; i < guard - end; ++i)
    if (slack[i] != kSlackFill) {
      noteBadFree(fmt::format("FreePool of {}: written past the end of its {}-byte block (byte {} "
                              "after it is {:#04x})",
                              p, b.size, i, slack[i]));
      break;
    }
  unmap(b.mapping, b.mapped, b.inArena, true);
  pool_.erase(it);
  return true;
}

uint64_t LowMemory::poolBlockSize(const void *p) const {
  auto it = pool_.find(reinterpret_cast<uint64_t>(p));
  return it == pool_.end() ? 0 : it->second.size;
}

bool LowMemory::contains(uint64_t address, uint64_t length) const {
  if (length > UINT64_MAX - address)
    return false;
  const uint64_t end = address + length;
  auto inside = [&](const auto &blocks, auto usable) {
    auto it = blocks.upper_bound(address);
    if (it == blocks.begin())
      return false;
    --it;
    return end <= it->first + usable(it->second);
  };
  return inside(pages_, [](const PageBlock &b) { return b.bytes; }) ||
         inside(pool_, [](const PoolBlock &b) { return b.size; });
}

} // namespace sim
