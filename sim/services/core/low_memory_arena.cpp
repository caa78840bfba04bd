#include "sim/services/core/low_memory_arena.h"

#include "sim/machine/memory_map.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace sim {
namespace {

// AddressSanitizer keeps the program's own low memory below this address and its shadow above.
constexpr uint64_t kLowMemoryEnd = 0x7FFF8000;
// Boards keep their register windows out of every place the arena may take.
static_assert(LowMemoryArena::kFirstBase >= kFirmwareMemoryBase &&
              kLowMemoryEnd <= kFirmwareMemoryBase + kFirmwareMemorySize);

bool protect(uint64_t address, uint64_t bytes, int prot) {
  return bytes == 0 || mprotect(reinterpret_cast<void *>(address), bytes, prot) == 0;
}

// Pages handed out start zeroed, whatever an earlier holder left in them.
void clean(uint64_t address, uint64_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
  std::memset(reinterpret_cast<void *>(address), 0, bytes);
}

} // namespace

LowMemoryArena::LowMemoryArena() {
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  for (uint64_t at = kFirstBase; at + kBytes <= kLowMemoryEnd; at += kBytes) {
    void *p =
        mmap(reinterpret_cast<void *>(at), kBytes, PROT_NONE, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
      continue;
    if (reinterpret_cast<uint64_t>(p) != at) { // a kernel that took the address as a hint only
      munmap(p, kBytes);
      continue;
    }
    base_ = at;
    fixed_ = true;
    break;
  }
  if (!fixed_) {
    void *p = mmap(nullptr, kBytes, PROT_NONE, kFlags | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
      throw std::runtime_error("no room below 2 GiB for the firmware's memory");
    base_ = reinterpret_cast<uint64_t>(p);
  }
  top_ = base_;
}

LowMemoryArena::~LowMemoryArena() {
  // Whatever is mapped here later starts with no poisoned bytes of ours (only slots were
  // poisoned, and they all lie below top_).
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(base_), top_ - base_);
  munmap(reinterpret_cast<void *>(base_), kBytes);
}

uint64_t LowMemoryArena::take(uint64_t pages, uint64_t maxAddress) {
  if (pages == 0 || pages >= kBytes / kPage)
    return 0;
  if (uint64_t a = reuse(pages, maxAddress))
    return a;
  if (uint64_t a = carve(pages, maxAddress))
    return a;
  return merge(pages, maxAddress);
}

void LowMemoryArena::markFree(uint64_t start, uint64_t pages) {
  std::vector<uint64_t> &list = freeBySize_[pages];
  const auto at = std::lower_bound(list.begin(), list.end(), start, std::greater<>());
  if (at != list.end() && *at == start)
    return;
  list.insert(at, start);
  ++freeSlots_;
}

void LowMemoryArena::markTaken(uint64_t start, uint64_t pages) {
  auto it = freeBySize_.find(pages);
  if (it == freeBySize_.end())
    return;
  std::vector<uint64_t> &list = it->second;
  const auto at = std::lower_bound(list.begin(), list.end(), start, std::greater<>());
  if (at == list.end() || *at != start)
    return;
  list.erase(at);
  --freeSlots_;
}

// The lowest free slot of exactly that size: no change of its layout, usually no system call.
uint64_t LowMemoryArena::reuse(uint64_t pages, uint64_t maxAddress) {
  auto sized = freeBySize_.find(pages);
  if (sized == freeBySize_.end() || sized->second.empty())
    return 0;
  const uint64_t start = sized->second.back();
  if (start + pages * kPage - 1 > maxAddress)
    return 0; // every other slot of that size lies higher
  Slot &slot = slots_.at(start);
  if (!slot.accessible && !protect(start, pages * kPage, PROT_READ | PROT_WRITE))
    return 0;
  clean(start, pages * kPage);
  markTaken(start, pages);
  slot.free = false;
  slot.accessible = true;
  return start;
}

// A new slot from the part of the region never handed out; its pages are fresh, hence zero.
uint64_t LowMemoryArena::carve(uint64_t pages, uint64_t maxAddress) {
  const uint64_t span = pages + 1;
  if (span * kPage > base_ + kBytes - top_ || top_ + pages * kPage - 1 > maxAddress)
    return 0;
  if (!protect(top_, pages * kPage, PROT_READ | PROT_WRITE))
    return 0;
  const uint64_t start = top_;
  place(start, {span, pages, false, true});
  top_ += span * kPage;
  return start;
}

// Neighbouring free slots joined into one when nothing else fits: the region is full of slots of
// other sizes.
uint64_t LowMemoryArena::merge(uint64_t pages, uint64_t maxAddress) {
  if (freeSlots_ == 0)
    return 0; // nothing to join: every slot is held
  const uint64_t span = pages + 1;
  auto runStart = slots_.end();
  uint64_t runSpan = 0;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const bool follows = runStart != slots_.end() &&
                         runStart->first + runSpan * kPage == it->first && it->second.free;
    if (!follows) {
      runStart = it->second.free ? it : slots_.end();
      runSpan = it->second.free ? it->second.span : 0;
    } else {
      runSpan += it->second.span;
    }
    if (runStart == slots_.end() || runSpan < span)
      continue;
    const uint64_t start = runStart->first;
    if (start + pages * kPage - 1 > maxAddress)
      return 0;
    if (!protect(start, runSpan * kPage, PROT_NONE) ||
        !protect(start, pages * kPage, PROT_READ | PROT_WRITE))
      return 0;
    const auto runEnd = std::next(it);
    for (auto joined = runStart; joined != runEnd; ++joined)
      markTaken(joined->first, joined->second.pages);
    for (auto joined = runStart; joined != runEnd;)
      spare_.push_back(slots_.extract(joined++));
    joined_ = true;
    clean(start, pages * kPage);
    const uint64_t rest = runSpan - span;
    if (rest >= 2) {
      place(start, {span, pages, false, true});
      place(start + span * kPage, {rest, rest - 1, true, false});
      markFree(start + span * kPage, rest - 1);
    } else {
      place(start, {runSpan, pages, false, true}); // a spare page joins the guard
    }
    return start;
  }
  return 0;
}

void LowMemoryArena::place(uint64_t start, Slot slot) {
  if (spare_.empty()) {
    slots_.emplace(start, slot);
    return;
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = start;
  node.mapped() = slot;
  slots_.insert(std::move(node));
}

void LowMemoryArena::give(uint64_t address, bool keepAccessible) {
  auto it = slots_.find(address);
  if (it == slots_.end() || it->second.free)
    return;
  Slot &slot = it->second;
  if (!keepAccessible && protect(address, slot.pages * kPage, PROT_NONE))
    slot.accessible = false;
  // Under AddressSanitizer an access through a stale pointer is reported even where the pages
  // stay mapped.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), slot.pages * kPage);
  slot.free = true;
  markFree(address, slot.pages);
}

bool LowMemoryArena::reset() {
  if (slotsInUse() != 0)
    return false;
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(base_), top_ - base_);
  for (const auto &[start, slot] : slots_) {
    // Pages still mapped are zeroed in place and stay in memory; pages that went inaccessible
    // (and guard pages that were once a block's) are dropped, so they read zero when mapped again.
    const uint64_t kept = slot.accessible ? slot.pages * kPage : 0;
    std::memset(reinterpret_cast<void *>(start), 0, kept);
    const uint64_t dropFrom =
        slot.accessible && !joined_ ? start + slot.span * kPage : start + kept;
    const uint64_t end = start + slot.span * kPage;
    if (dropFrom < end &&
        madvise(reinterpret_cast<void *>(dropFrom), end - dropFrom, MADV_DONTNEED) != 0)
      return false;
  }
  if (!protect(base_, top_ - base_, PROT_NONE))
    return false;
  while (!slots_.empty())
    spare_.push_back(slots_.extract(slots_.begin()));
  for (auto &[pages, list] : freeBySize_)
    list.clear();
  freeSlots_ = 0;
  joined_ = false;
  top_ = base_;
  return true;
}

size_t LowMemoryArena::slotsInUse() const {
  return slots_.size() - freeSlots_;
}

const LowMemoryArena::Slot *LowMemoryArena::slotPagesAt(uint64_t address, uint64_t &begin,
                                                        uint64_t &end) const {
  auto it = slots_.upper_bound(address);
  if (it == slots_.begin())
    return nullptr;
  --it;
  if (address >= it->first + it->second.pages * kPage)
    return nullptr; // a guard page
  begin = it->first;
  end = it->first + it->second.pages * kPage;
  return &it->second;
}

bool LowMemoryArena::pagesInUseAt(uint64_t address, uint64_t &begin, uint64_t &end) const {
  const Slot *slot = slotPagesAt(address, begin, end);
  return slot && !slot->free;
}

bool LowMemoryArena::pagesMappedAt(uint64_t address, uint64_t &begin, uint64_t &end) const {
  const Slot *slot = slotPagesAt(address, begin, end);
  return slot && (!slot->free || slot->accessible);
}

} // namespace sim
