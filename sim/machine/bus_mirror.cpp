/*
 * Keeps host copies of bus pages. add places a page's window, from the pool when there is one, and
 * fills it through peek. refresh re-peeks the part of each mirrored page that a written range
 * overlaps. With a pool, the destructor hands every window back to it.
 */
#include "sim/machine/bus_mirror.h"

#include <algorithm>

namespace sim {

BusMirror::~BusMirror() {
  if (pool_)
    for (Page &p : pages_)
      pool_->give(std::move(p.window));
}

void BusMirror::add(uint64_t page) {
  // A page already mirrored is left alone, so no second window is placed at its address.
  if (std::any_of(pages_.begin(), pages_.end(), [&](const Page &p) { return p.address == page; }))
    return;
  Page p{page,
         pool_ ? pool_->take(page, kPageSize) : std::make_unique<FixedHostWindow>(page, kPageSize)};
  fill(p, 0, kPageSize);
  pages_.push_back(std::move(p));
}

std::vector<uint64_t> BusMirror::pages() const {
  std::vector<uint64_t> out;
  for (const Page &p : pages_)
    out.push_back(p.address);
  return out;
}

void BusMirror::fill(Page &page, uint64_t from, uint64_t to) {
  if (from >= to)
    return;
  peek_(page.address + from, std::span<uint8_t>(page.window->bytes() + from, to - from));
  page.window->noteWritten(from, to - from);
}

void BusMirror::refresh(uint64_t address, uint64_t size) {
  for (Page &p : pages_) {
    const uint64_t from = std::max(address, p.address);
    // Example: a 16-byte write at 0x1FF8 refills offsets 0xFF8–0xFFF of the page at 0x1000 and
    // 0x0–0x7 of the page at 0x2000.
    const uint64_t to = std::min(address + size, p.address + kPageSize);
    if (from < to)
      fill(p, from - p.address, to - p.address);
  }
}

} // namespace sim
