/*
 * Hands out page and pool blocks from anonymous host mappings that lie below 4 GiB, and keeps each
 * live block in pages_ or pool_, keyed by the address returned. A free is accepted only for an
 * exact live entry; anything else is recorded through noteBadFree and left mapped. Each pool block
 * sits flush against a no-access guard page, with a filled slack gap in between, so an overrun
 * either traps at once or is reported when the block is freed. contains checks caller pointers
 * against the same two maps.
 */
#include "sim/services/low_memory.h"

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

// Both checks are needed. For example, 8192 bytes at 0x40000000 end at 0x40001FFF, and that last
// byte must be at or below maxAddress; the mapping must also end at or below 4 GiB.
void *mapLow(uint64_t bytes, uint64_t maxAddress) {
  // MAP_32BIT places the mapping in the first 2 GiB, below any limit the firmware asks for
  // except a very low one, which is checked below.
  void *p =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  const auto a = reinterpret_cast<uint64_t>(p);
  if (a + bytes - 1 > maxAddress || a + bytes > k4G) {
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}
} // namespace

LowMemory::~LowMemory() {
  for (const auto &[a, n] : pages_)
    munmap(reinterpret_cast<void *>(a), n);
  for (const auto &[a, b] : pool_)
    munmap(reinterpret_cast<void *>(b.mapping), b.mapped);
}

uint64_t LowMemory::allocatePages(uint64_t pages, uint64_t maxAddress) {
  // More than 1,048,576 pages cannot fit below 4 GiB. The cap also keeps pages * kPage from
  // overflowing.
  if (pages == 0 || pages > (k4G / kPage))
    return 0;
  void *p = mapLow(pages * kPage, maxAddress);
  if (!p)
    return 0;
  pages_[reinterpret_cast<uint64_t>(p)] = pages * kPage;
  return reinterpret_cast<uint64_t>(p);
}

bool LowMemory::allocatePagesAt(uint64_t address, uint64_t pages) {
  if (pages == 0 || address % kPage != 0 || address + pages * kPage > k4G || address == 0)
    return false;
  void *p = mmap(reinterpret_cast<void *>(address), pages * kPage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map the
  // range elsewhere. The result is therefore compared with the request, and a misplaced mapping is
  // dropped.
  if (reinterpret_cast<uint64_t>(p) != address) {
    munmap(p, pages * kPage);
    return false;
  }
  pages_[address] = pages * kPage;
  return true;
}

bool LowMemory::freePages(uint64_t address, uint64_t pages) {
  auto it = pages_.find(address);
  // The page count must equal the one allocated. A partial free is rejected and recorded, and
  // nothing is unmapped.
  if (it == pages_.end() || it->second != pages * kPage) {
    noteBadFree(fmt::format(
        "FreePages of {:#x} ({} pages): not a live page allocation of that size", address, pages));
    return false;
  }
  munmap(reinterpret_cast<void *>(address), it->second);
  pages_.erase(it);
  return true;
}

void *LowMemory::allocatePool(uint64_t size) {
  if (size > k4G)
    return nullptr;
  // Example: size 100 gives dataBytes 4096 and mapped 8192. Size 0 still gets one data page.
  const uint64_t dataBytes = std::max<uint64_t>((size + kPage - 1) / kPage, 1) * kPage;
  const uint64_t mapped = dataBytes + kPage;
  void *m = mapLow(mapped, k4G - 1);
  if (!m)
    return nullptr;
  const auto mapping = reinterpret_cast<uint64_t>(m);
  const uint64_t guard = mapping + dataBytes;
  // The page after the data is made inaccessible, so any access past the data pages faults at
  // once.
  if (mprotect(reinterpret_cast<void *>(guard), kPage, PROT_NONE) != 0) {
    munmap(m, mapped);
    return nullptr;
  }
  // The block ends as close to the guard as 8-byte alignment allows. For size 100, guard - 100 is
  // offset 3996, which rounds down to 3992, leaving 4 slack bytes that are filled with kSlackFill.
  const uint64_t start = (guard - size) & ~(kPoolAlignment - 1);
  std::memset(reinterpret_cast<void *>(start + size), kSlackFill, guard - (start + size));
  pool_[start] = {mapping, mapped, size};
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
  // A changed slack byte reveals an overrun too small to reach the guard page. Only the first
  // changed byte is reported, and the block is still freed.
  for (uint64_t i = 0; i < guard - end; ++i)
    if (slack[i] != kSlackFill) {
      noteBadFree(fmt::format("FreePool of {}: written past the end of its {}-byte block (byte {} "
                              "after it is {:#04x})",
                              p, b.size, i, slack[i]));
      break;
    }
  munmap(reinterpret_cast<void *>(b.mapping), b.mapped);
  pool_.erase(it);
  return true;
}

uint64_t LowMemory::poolBlockSize(const void *p) const {
  auto it = pool_.find(reinterpret_cast<uint64_t>(p));
  return it == pool_.end() ? 0 : it->second.size;
}

bool LowMemory::contains(uint64_t address, uint64_t length) const {
  // Rejects a range whose end would wrap past 2^64.
  if (length > UINT64_MAX - address)
    return false;
  const uint64_t end = address + length;
  auto inside = [&](const auto &blocks, auto usable) {
    // The only candidate is the last block starting at or before address, because blocks in one
    // map do not overlap. For a pool block only the requested size counts, so a 100-byte block at
    // A holds (A, 100) but not (A, 101).
    auto it = blocks.upper_bound(address);
    if (it == blocks.begin())
      return false;
    --it;
    return end <= it->first + usable(it->second);
  };
  return inside(pages_, [](uint64_t bytes) { return bytes; }) ||
         inside(pool_, [](const PoolBlock &b) { return b.size; });
}

} // namespace sim
