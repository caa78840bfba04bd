#include "sim/machine/host_window.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

// The name every window's memory file carries, so that a window can tell the mappings of other
// windows from the rest of the address space.
constexpr const char *kFileName = "sim-device-window";

struct Mapping {
  uint64_t start;
  uint64_t end;
  unsigned long inode;
  bool isWindow; // made by a FixedHostWindow
};

// The process's mappings that intersect [start, end), as the kernel reports them.
std::vector<Mapping> mappingsIn(uint64_t start, uint64_t end) {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  const std::string marker = std::string("/memfd:") + kFileName;
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t a = 0, b = 0;
    unsigned long inode = 0;
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %*s %*s %*s %lu %n", &a, &b, &inode,
                    &pathAt) < 3)
      continue;
    if (b <= start || a >= end)
      continue;
    const bool isWindow =
        pathAt > 0 && line.compare(static_cast<size_t>(pathAt), marker.size(), marker) == 0;
    out.push_back({a, b, inode, isWindow});
  }
  return out;
}

// How many windows this process has placed so far. A kept window whose address no window was
// placed at since it was kept still holds that address: the pool then needs no question to the
// kernel. (A count, not a registry: it only ever says "maybe changed".)
std::atomic<uint64_t> gWindowsPlaced{0};

[[noreturn]] void cannotMap(uint64_t address, size_t size, const std::string &why) {
  throw std::runtime_error(
      fmt::format("cannot place a device register window at {:#x} to {:#x} in host memory: {}",
                  address, address + size - 1, why));
}

} // namespace

FixedHostWindow::FixedHostWindow(uint64_t address, size_t size)
    : address_(address), size_(size), written_((size / kPage + 63) / 64) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (size == 0 || address % page != 0 || size % page != 0 || address + size < address)
    cannotMap(address, size, "the window must be whole pages below 2^64");
  fd_ = memfd_create(kFileName, MFD_CLOEXEC);
  if (fd_ < 0)
    cannotMap(address, size, std::strerror(errno));
  struct stat st {};
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0 || fstat(fd_, &st) != 0) {
    const int e = errno;
    close(fd_);
    cannotMap(address, size, std::strerror(e));
  }
  inode_ = st.st_ino;
  void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) {
    const int e = errno;
    close(fd_);
    cannotMap(address, size, std::strerror(e));
  }
  view_ = static_cast<uint8_t *>(view);

  auto *want = reinterpret_cast<void *>(address);
  void *fixed = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd_, 0);
  std::string why;
  if (fixed == MAP_FAILED && errno == EEXIST) {
    // Taken: over another window's mapping only, never over anything else of the process (nor
    // blindly, when the kernel's list of mappings cannot be read).
    const auto there = mappingsIn(address, address + size);
    const bool onlyWindows =
        !there.empty() &&
        std::all_of(there.begin(), there.end(), [](const Mapping &m) { return m.isWindow; });
    if (onlyWindows)
      fixed = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0);
    else
      why = "the host already uses that memory (choose a base between 0x10000000 and 0x3fffffff)";
  } else if (fixed == MAP_FAILED) {
    why = std::strerror(errno);
  } else if (fixed != want) {
    // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint only.
    munmap(fixed, size);
    fixed = MAP_FAILED;
    why = "the host placed the mapping elsewhere";
  }
  if (fixed == MAP_FAILED) {
    munmap(view_, size);
    close(fd_);
    cannotMap(address, size, why.empty() ? std::string(std::strerror(errno)) : why);
  }
  gWindowsPlaced.fetch_add(1, std::memory_order_relaxed);
}

// Whether [start, end) is one mapping of the memory file with that inode. The kernel answers this
// for an exact mapping range without listing every mapping of the process.
static bool mapsWholly(uint64_t start, uint64_t end, unsigned long inode) {
  struct stat st {};
  const std::string path = fmt::format("/proc/self/map_files/{:x}-{:x}", start, end);
  return stat(path.c_str(), &st) == 0 && st.st_ino == inode;
}

FixedHostWindow::~FixedHostWindow() {
  // Release the parts of the fixed range that still map this window's file; parts a newer
  // window took over belong to it. Usually nobody took any: then one question settles it.
  if (mapsWholly(address_, address_ + size_, inode_)) {
    munmap(reinterpret_cast<void *>(address_), size_);
    munmap(view_, size_);
    close(fd_);
    return;
  }
  for (const auto &m : mappingsIn(address_, address_ + size_))
    if (m.isWindow && m.inode == inode_) {
      const uint64_t a = std::max(m.start, address_);
      const uint64_t b = std::min(m.end, address_ + size_);
      munmap(reinterpret_cast<void *>(a), b - a);
    }
  munmap(view_, size_);
  close(fd_);
}

void FixedHostWindow::zero() {
  for (size_t word = 0; word < written_.size(); ++word) {
    for (uint64_t bits = written_[word]; bits != 0; bits &= bits - 1) {
      const size_t page = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      std::memset(view_ + page * kPage, 0, kPage);
    }
    written_[word] = 0;
  }
}

bool FixedHostWindow::holdsAddressWhole() const {
  return mapsWholly(address_, address_ + size_, inode_);
}

std::unique_ptr<FixedHostWindow> HostWindowPool::take(uint64_t address, size_t size) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->window->address() != address || it->window->size() != size)
      continue;
    Kept k = std::move(*it);
    kept_.erase(it);
    // A window of another machine that took the address over since leaves this one useless.
    if (k.placedBefore != gWindowsPlaced.load(std::memory_order_relaxed) &&
        !k.window->holdsAddressWhole())
      break;
    k.window->zero();
    return std::move(k.window);
  }
  return std::make_unique<FixedHostWindow>(address, size);
}

void HostWindowPool::give(std::unique_ptr<FixedHostWindow> window) {
  if (window)
    kept_.push_back({std::move(window), gWindowsPlaced.load(std::memory_order_relaxed)});
}

bool FixedHostWindow::holdsAddress() const {
  uint64_t covered = 0;
  for (const auto &m : mappingsIn(address_, address_ + size_))
    if (m.isWindow && m.inode == inode_)
      covered += std::min(m.end, address_ + size_) - std::max(m.start, address_);
  return covered == size_;
}

} // namespace sim
