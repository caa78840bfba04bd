#include "sim/services/core/handed_objects.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace sim {

HandedObjects::HandedObjects() {
  void *r = mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED)
    throw std::bad_alloc();
  base_ = reinterpret_cast<uint64_t>(r);
  top_ = base_;
}

HandedObjects::~HandedObjects() {
  munmap(reinterpret_cast<void *>(base_), kBytes);
}

void *HandedObjects::take(size_t bytes, FirmwareAccess access, HandedKind kind) {
  const uint64_t pages = (std::max<uint64_t>(bytes, 1) + kPage - 1) / kPage;
  uint64_t at = 0;
  if (auto it = freeByPages_.find(pages); it != freeByPages_.end() && !it->second.empty()) {
    at = it->second.back();
    it->second.pop_back(); // zero already: its last object was cleared when it came back
  } else {
    // A guard page after the block: the host's own overrun of an object faults too.
    if (top_ + (pages + 1) * kPage > base_ + kBytes)
      throw std::bad_alloc();
    at = top_;
    if (mprotect(reinterpret_cast<void *>(at), pages * kPage, PROT_READ | PROT_WRITE) != 0)
      throw std::bad_alloc();
    top_ += (pages + 1) * kPage;
    pagesOf_[at] = pages;
  }
  live_[at] = Block{at, at + pages * kPage, access, kind, bytes};
  return reinterpret_cast<void *>(at);
}

void HandedObjects::give(const void *object) {
  const auto at = reinterpret_cast<uint64_t>(object);
  auto it = live_.find(at);
  if (it == live_.end())
    return;
  std::memset(reinterpret_cast<void *>(at), 0, it->second.bytes);
  live_.erase(it);
  auto &list = freeByPages_[pagesOf_.at(at)];
  // Lowest address last, so that the next request of this size takes it first.
  auto pos = list.begin();
  while (pos != list.end() && *pos > at)
    ++pos;
  list.insert(pos, at);
  ++gives_;
}

bool HandedObjects::backedAt(uint64_t begin, uint64_t end) const {
  auto it = pagesOf_.upper_bound(begin);
  if (it == pagesOf_.begin())
    return false;
  --it;
  return end <= it->first + it->second * kPage;
}

bool HandedObjects::reset() {
  if (!live_.empty())
    return false;
  // Every block's pages are zero again (each object was cleared when it went); they become
  // inaccessible and are made accessible again as new requests carve them.
  if (top_ > base_ && mprotect(reinterpret_cast<void *>(base_), top_ - base_, PROT_NONE) != 0)
    return false;
  top_ = base_;
  freeByPages_.clear();
  pagesOf_.clear();
  ++gives_; // every mapping of the old layout must be looked at again
  return true;
}

std::optional<HandedObjects::Block> HandedObjects::blockAt(uint64_t address) const {
  auto it = live_.upper_bound(address);
  if (it == live_.begin())
    return std::nullopt;
  --it;
  if (address >= it->second.end)
    return std::nullopt;
  return it->second;
}

} // namespace sim
