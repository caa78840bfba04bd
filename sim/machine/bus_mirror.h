// Host pages that show firmware's plain loads what the memory bus answers at addresses that no
// host memory backs.
//
// Firmware reaches device registers through the primitives, which the machine decodes. One kind
// of access bypasses them: the boot-script recorder copies an Ethernet controller's register with
// ordinary loads right after programming it. A controller that has registers in host memory (its
// window) serves those loads itself. For an Ethernet-class function without one (a board that
// gives it no "mmio" registers, or a BAR0 that points elsewhere), the page that holds the register
// is mirrored here: it reads what a bus read of each byte returns (all ones where no device
// answers, a device's register where one does), and the machine brings it up to date after every
// write that could change those bytes. Firmware never stores to these pages.
#pragma once

#include "sim/machine/host_window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace sim {

class BusMirror {
public:
  // What byte reads of the bus return at [address, address + out.size()), without side effects
  // and without a trace line.
  using Peek = std::function<void(uint64_t address, std::span<uint8_t> out)>;

  BusMirror(Peek peek, std::shared_ptr<HostWindowPool> pool)
      : peek_(std::move(peek)), pool_(pool) {}
  ~BusMirror();
  BusMirror(const BusMirror &) = delete;
  BusMirror &operator=(const BusMirror &) = delete;

  // Mirrors the 4 KiB page at `page` (aligned). Throws std::runtime_error naming the address when
  // the host cannot place it there, as a register window does.
  void add(uint64_t page);
  bool empty() const { return pages_.empty(); }
  std::vector<uint64_t> pages() const;
  // Reads again the mirrored bytes of [address, address + size).
  void refresh(uint64_t address, uint64_t size);

  static constexpr uint64_t kPageSize = 4096;

private:
  struct Page {
    uint64_t address;
    std::unique_ptr<FixedHostWindow> window;
  };
  void fill(Page &page, uint64_t from, uint64_t to);

  Peek peek_;
  std::shared_ptr<HostWindowPool> pool_;
  std::vector<Page> pages_;
};

} // namespace sim
