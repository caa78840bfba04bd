/*
 * Fills the I/O bus's two-level port table lazily. Every page slot starts at the shared empty
 * page, and the first store to a page gives it storage from the inline pages or, once those run
 * out, from the heap. map, mapFree and unmap all walk a clamped port range through forEachPort.
 */
#include "sim/machine/bus.h"

#include <algorithm>

namespace sim {

const IoBus::Page IoBus::kNobody{};

IoBus::IoBus() {
  pages_.fill(&kNobody);
}

IoBus::Page &IoBus::writablePage(unsigned index) {
  // kNobody is const and never written. A page still pointing at it gets its own storage, cleared
  // to null, before any port on it is set.
  if (pages_[index] == &kNobody) {
    Page *page = nullptr;
    if (inlineUsed_ < kInlinePages) {
      page = &inline_[inlineUsed_++];
    } else {
      owned_.push_back(std::make_unique<Page>());
      page = owned_.back().get();
    }
    page->at.fill(nullptr);
    pages_[index] = page;
  }
  // Every page other than kNobody is one of inline_ or owned_.
  return *const_cast<Page *>(pages_[index]);
}

template <typename Set> void IoBus::forEachPort(uint16_t first, uint32_t count, Set set) {
  // Summed in 32 bits and clamped: first 0xFFF0 with count 0x20 stops after 0xFFFF.
  const uint32_t end = std::min<uint32_t>(uint32_t{first} + count, 0x10000);
  for (uint32_t port = first; port < end; ++port)
    set(port);
}

void IoBus::map(uint16_t first, uint32_t count, IoDevice *device) {
  forEachPort(first, count,
              [&](uint32_t port) { writablePage(port >> 8).at[port & 0xFF] = device; });
}

void IoBus::mapFree(uint16_t first, uint32_t count, IoDevice *device) {
  forEachPort(first, count, [&](uint32_t port) {
    if (!deviceAt(static_cast<uint16_t>(port)))
      writablePage(port >> 8).at[port & 0xFF] = device;
  });
}

void IoBus::unmap(uint16_t first, uint32_t count, const IoDevice *device) {
  forEachPort(first, count, [&](uint32_t port) {
    // Checked before writablePage, so unmapping an unclaimed port never allocates a page. A null
    // device matches nothing.
    if (device && deviceAt(static_cast<uint16_t>(port)) == device)
      writablePage(port >> 8).at[port & 0xFF] = nullptr;
  });
}

void MemBus::map(uint64_t base, uint64_t size, MmioDevice *device) {
  // Appended, so deviceAt, which returns the first window holding an address, lets an earlier
  // overlapping window win.
  windows_.push_back({base, size, device});
}

} // namespace sim
