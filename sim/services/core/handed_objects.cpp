#include "sim/services/core/handed_objects.h"

#include "sim/common/fixed_reservation.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// Firmware sees these objects' addresses, and traces and messages may show them: a fixed place
// makes them the same on every run. Above 4 GiB, clear of where the host loads programs and
// libraries and of AddressSanitizer's shadow.
constexpr uint64_t kFirstBase = 0x300000000000;
constexpr unsigned kCandidates = 64;

} // namespace

HandedObjects::HandedObjects() {
  base_ = reserveAtFirstFree(kFirstBase, static_cast<int64_t>(kBytes), kCandidates, kBytes);
  if (base_ == 0) {
    void *r = mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED)
      throw std::bad_alloc();
    base_ = reinterpret_cast<uint64_t>(r);
  }
  top_ = base_;
}

HandedObjects::~HandedObjects() {
  munmap(reinterpret_cast<void *>(base_), kBytes);
}

namespace {

template <typename List> auto firstAfter(List &list, uint64_t address) {
  return std::upper_bound(list.begin(), list.end(), address,
                          [](uint64_t a, const auto &entry) { return a < entry.begin; });
}

} // namespace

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
    auto rw = firstAfter(readWrite_, at);
    const bool mapped = rw != readWrite_.begin() && std::prev(rw)->begin <= at &&
                        at + pages * kPage <= std::prev(rw)->end;
    if (!mapped) {
      if (mprotect(reinterpret_cast<void *>(at), pages * kPage, PROT_READ | PROT_WRITE) != 0)
        throw std::bad_alloc();
      readWrite_.insert(rw, Run{at, at + pages * kPage});
    }
    top_ += (pages + 1) * kPage;
  }
  live_.insert(firstAfter(live_, at), Block{at, at + pages * kPage, access, kind, bytes});
  return reinterpret_cast<void *>(at);
}

void HandedObjects::give(const void *object) {
  const auto at = reinterpret_cast<uint64_t>(object);
  auto it = firstAfter(live_, at);
  if (it == live_.begin() || std::prev(it)->begin != at)
    return;
  --it;
  std::memset(reinterpret_cast<void *>(at), 0, it->bytes);
  auto &list = freeByPages_[(it->end - it->begin) / kPage];
  live_.erase(it);
  // Lowest address last, so that the next request of this size takes it first.
  auto pos = list.begin();
  while (pos != list.end() && *pos > at)
    ++pos;
  list.insert(pos, at);
  ++gives_;
}

bool HandedObjects::backedAt(uint64_t begin, uint64_t end) const {
  auto it = firstAfter(readWrite_, begin);
  return it != readWrite_.begin() && end <= std::prev(it)->end;
}

bool HandedObjects::reset() {
  if (!live_.empty())
    return false;
  // Every block's pages are zero again (each object was cleared when it went) and stay
  // read-write: the next platform's requests carve the same blocks at no cost.
  top_ = base_;
  for (auto &[pages, list] : freeByPages_)
    list.clear();
  ++gives_; // every mapping of the old layout must be looked at again
  return true;
}

std::optional<HandedObjects::Block> HandedObjects::blockAt(uint64_t address) const {
  auto it = firstAfter(live_, address);
  if (it == live_.begin() || address >= std::prev(it)->end)
    return std::nullopt;
  return *std::prev(it);
}

} // namespace sim
