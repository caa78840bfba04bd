#include "sim/services/low_memory.h"

#include <fmt/format.h>
#include <sys/mman.h>

namespace sim {
namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t k4G = 1ull << 32;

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
    munmap(reinterpret_cast<void *>(a), b.mapped);
}

uint64_t LowMemory::allocatePages(uint64_t pages, uint64_t maxAddress) {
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
  if (reinterpret_cast<uint64_t>(p) != address) {
    munmap(p, pages * kPage);
    return false;
  }
  pages_[address] = pages * kPage;
  return true;
}

bool LowMemory::freePages(uint64_t address, uint64_t pages) {
  auto it = pages_.find(address);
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
  const uint64_t bytes = ((size == 0 ? 1 : size) + kPage - 1) / kPage * kPage;
  if (size > k4G)
    return nullptr;
  void *p = mapLow(bytes, k4G - 1);
  if (p)
    pool_[reinterpret_cast<uint64_t>(p)] = {bytes, size};
  return p;
}

bool LowMemory::freePool(void *p) {
  auto it = pool_.find(reinterpret_cast<uint64_t>(p));
  if (it == pool_.end()) {
    noteBadFree(fmt::format("FreePool of {}: not a live pool block", p));
    return false;
  }
  munmap(p, it->second.mapped);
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
  return inside(pages_, [](uint64_t bytes) { return bytes; }) ||
         inside(pool_, [](const PoolBlock &b) { return b.size; });
}

} // namespace sim
