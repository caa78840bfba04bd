// Host memory at a fixed address: a device register window that firmware reaches with ordinary
// loads and stores (the boot-script recorder copies a register's content with byte loads) as
// well as through the machine's MMIO accesses, both seeing the same bytes.
//
// The bytes live in an anonymous memory file mapped twice: once where the firmware expects the
// window, once wherever the kernel likes (the machine's own view). Machines of one process that
// place a window at the same address (a test keeping an earlier boot's report while booting the
// same board again) share that address: the newest one takes the fixed mapping over, and the
// older one keeps its bytes in its own view, so its final state stays readable. Only mappings made
// by this class are ever taken over; anything else at the address is a clear error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class FixedHostWindow {
public:
  // Throws std::runtime_error naming the address when the host cannot map the window there
  // (something else lives there, or the address is outside what this process may map).
  FixedHostWindow(uint64_t address, size_t size);
  ~FixedHostWindow();
  FixedHostWindow(const FixedHostWindow &) = delete;
  FixedHostWindow &operator=(const FixedHostWindow &) = delete;

  uint64_t address() const { return address_; }
  size_t size() const { return size_; }
  // The machine's view of the bytes: valid for the window's lifetime, whoever holds the address.
  // Whoever writes through it says so with noteWritten, so that zero() knows what to clear.
  uint8_t *bytes() { return view_; }
  void noteWritten(size_t offset) {
    written_[offset / kPage / 64] |= 1ull << (offset / kPage % 64);
  }
  // The same for the `size` bytes from `offset` (size > 0).
  void noteWritten(size_t offset, size_t size) {
    for (size_t page = offset / kPage; page <= (offset + size - 1) / kPage; ++page)
      noteWritten(page * kPage);
  }
  // Every byte back to 0: the pages written since the last zero() are cleared, so a window whose
  // registers were barely touched costs next to nothing to clear and no system call.
  void zero();
  const uint8_t *bytes() const { return view_; }
  // Whether loads and stores at address() still reach these bytes (false once a newer machine's
  // window took the address over).
  bool holdsAddress() const;
  // The same answer, from one question to the kernel instead of a walk over every mapping; false
  // also when the kernel cannot tell.
  bool holdsAddressWhole() const;

private:
  static constexpr size_t kPage = 4096;
  uint64_t address_;
  size_t size_;
  int fd_ = -1;
  uint8_t *view_ = nullptr;
  unsigned long inode_ = 0;
  std::vector<uint64_t> written_; // one bit per page
};

// Windows of machines that ended, kept mapped for the next machine that wants one at the same
// place: booting a board again then maps nothing. Shared by the machines of one platform.
class HostWindowPool {
public:
  // A kept window at `address` that still holds it, zeroed; else a new one (which may throw as
  // the FixedHostWindow constructor does).
  std::unique_ptr<FixedHostWindow> take(uint64_t address, size_t size);
  void give(std::unique_ptr<FixedHostWindow> window);

private:
  struct Kept {
    std::unique_ptr<FixedHostWindow> window;
    uint64_t placedBefore; // windows the process had placed when this one was kept
  };
  std::vector<Kept> kept_;
};

} // namespace sim
