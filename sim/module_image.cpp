#include "sim/module_image.h"

#include "sim/common/file_read.h"
#include "sim/common/sanitizers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <stdexcept>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {
namespace {

// Copies a module's data. In a build with AddressSanitizer the module's variables are separated
// by poisoned red zones and this copy covers them all, so it goes byte by byte, unseen by the
// sanitizer (a memcpy would be checked); elsewhere it is a plain copy, done at every borrow.
#if SIM_ADDRESS_SANITIZER
__attribute__((no_sanitize("address"))) void copyModuleData(uint8_t *to, const uint8_t *from,
                                                            size_t n) {
  auto *dst = static_cast<volatile uint8_t *>(to);
  const auto *src = static_cast<const volatile uint8_t *>(from);
  for (size_t i = 0; i < n; ++i)
    dst[i] = src[i];
}
#else
void copyModuleData(uint8_t *to, const uint8_t *from, size_t n) {
  std::memcpy(to, from, n);
}
#endif

} // namespace

// Bytes that were writable right after loading, to be put back before each borrower starts.
struct PristineBytes {
  uint8_t *at;
  std::vector<uint8_t> bytes;
};

// Pages and the access the loader gave them, in the order it gave it (a segment, then the part
// of the data made read-only after relocation).
struct PageProtection {
  AddressRange pages;
  int prot;
};

struct LoadedCopy {
  void *handle = nullptr;
  // The in-memory file stays open while the copy is loaded: the loader knows a copy by its path,
  // and a closed descriptor's number (and path) would be handed to the next copy.
  int fd = -1;
  std::vector<AddressRange> ranges;
  std::vector<PageProtection> protections;
  std::vector<PristineBytes> pristine;
  bool borrowed = false;
  // Symbols looked up so far: every boot asks for the same entry points again.
  std::vector<std::pair<std::string, void *>> symbols;

  ~LoadedCopy() {
    if (handle)
      dlclose(handle);
    if (fd >= 0)
      close(fd);
  }
  void *symbol(const char *name) {
    for (const auto &[n, address] : symbols)
      if (n == name)
        return address;
    void *address = dlsym(handle, name);
    symbols.emplace_back(name, address);
    return address;
  }
  void restore() {
    for (PristineBytes &p : pristine)
      copyModuleData(p.at, p.bytes.data(), p.bytes.size());
  }
};

class ModuleCopyPool {
public:
  ModuleCopyPool(std::string name, std::vector<char> bytes)
      : name_(std::move(name)), bytes_(std::move(bytes)) {}

  // A copy no instance holds, its writable data back at load values; a new copy when all are
  // borrowed. The lowest free copy is taken, so a process's sequence of boots sees the same
  // copies in the same order.
  LoadedCopy *borrow() {
    for (auto &c : copies_)
      if (!c->borrowed) {
        c->restore();
        c->borrowed = true;
        return c.get();
      }
    copies_.push_back(load());
    copies_.back()->borrowed = true;
    return copies_.back().get();
  }
  void giveBack(LoadedCopy *copy) { copy->borrowed = false; }
  // The copy of an instance that was unloaded (its entry failed): every page of it inaccessible,
  // and not handed out, until the instance ends. False, and nothing changed, when the kernel
  // refuses.
  static bool park(LoadedCopy *copy) {
    for (const AddressRange &r : copy->ranges)
      if (!protect(r, PROT_NONE)) {
        restoreProtections(*copy);
        return false;
      }
    return true;
  }
  // The unloaded instance ended: the copy gets the access the loader gave its pages and is
  // handed out again, its data put back at the next borrow. A copy whose pages cannot be given
  // their access again is closed instead.
  void unpark(LoadedCopy *copy) {
    if (restoreProtections(*copy))
      giveBack(copy);
    else
      discard(copy);
  }
  // Closes a copy for good.
  void discard(LoadedCopy *copy) {
    std::erase_if(copies_, [&](const auto &c) { return c.get() == copy; });
  }
  size_t size() const { return copies_.size(); }

private:
  std::unique_ptr<LoadedCopy> load() const;
  static bool protect(const AddressRange &r, int prot) {
    return mprotect(reinterpret_cast<void *>(r.begin), r.end - r.begin, prot) == 0;
  }
  static bool restoreProtections(const LoadedCopy &copy) {
    bool all = true;
    for (const PageProtection &p : copy.protections)
      all = protect(p.pages, p.prot) && all;
    return all;
  }

  std::string name_;
  std::vector<char> bytes_;
  std::vector<std::unique_ptr<LoadedCopy>> copies_;
};

namespace {

constexpr uint64_t kPage = 4096;

uint64_t pageDown(uint64_t a) {
  return a / kPage * kPage;
}
uint64_t pageUp(uint64_t a) {
  return (a + kPage - 1) / kPage * kPage;
}

struct SegmentSearch {
  const link_map *map;
  std::vector<AddressRange> ranges;
  std::vector<AddressRange> writable;
  std::vector<PageProtection> protections;
};

int protectionOf(ElfW(Word) flags) {
  return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) |
         ((flags & PF_X) ? PROT_EXEC : 0);
}

int collectSegments(dl_phdr_info *info, size_t, void *arg) {
  auto *search = static_cast<SegmentSearch *>(arg);
  if (info->dlpi_addr != search->map->l_addr || !info->dlpi_name ||
      std::strcmp(info->dlpi_name, search->map->l_name) != 0)
    return 0;
  // The loader makes the relocated read-only part of the data segment read-only, in whole pages.
  AddressRange relro{0, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO)
      relro = {pageDown(info->dlpi_addr + ph.p_vaddr),
               pageDown(info->dlpi_addr + ph.p_vaddr + ph.p_memsz)};
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
      continue;
    const uint64_t begin = info->dlpi_addr + ph.p_vaddr;
    const uint64_t end = begin + ph.p_memsz;
    search->ranges.push_back({pageDown(begin), pageUp(end)});
    search->protections.push_back({{pageDown(begin), pageUp(end)}, protectionOf(ph.p_flags)});
    if ((ph.p_flags & PF_W) == 0)
      continue;
    // The segment without the read-only pages: a piece before them and a piece after them.
    if (begin < std::min(end, relro.begin))
      search->writable.push_back({begin, std::min(end, relro.begin)});
    if (std::max(begin, relro.end) < end)
      search->writable.push_back({std::max(begin, relro.end), end});
  }
  if (relro.begin < relro.end)
    search->protections.push_back({relro, PROT_READ});
  return 1;
}

// The merged ranges a loaded image occupies.
std::vector<AddressRange> merged(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange &a, const AddressRange &b) { return a.begin < b.begin; });
  std::vector<AddressRange> out;
  for (const AddressRange &r : ranges) {
    if (!out.empty() && r.begin <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

} // namespace

std::unique_ptr<LoadedCopy> ModuleCopyPool::load() const {
  // The loader shares one copy per file; a new in-memory file per copy gives a new copy.
  auto copy = std::make_unique<LoadedCopy>();
  copy->fd = memfd_create(name_.c_str(), MFD_CLOEXEC);
  if (copy->fd < 0)
    throw std::runtime_error("memfd_create failed for module " + name_);
  size_t done = 0;
  while (done < bytes_.size()) {
    const ssize_t n = write(copy->fd, bytes_.data() + done, bytes_.size() - done);
    if (n <= 0)
      throw std::runtime_error("cannot stage module image " + name_);
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(copy->fd);
  copy->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!copy->handle) {
    const char *err = dlerror();
    throw std::runtime_error("cannot load module " + name_ + ": " + (err ? err : "unknown error"));
  }
  link_map *map = nullptr;
  if (dlinfo(copy->handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
    throw std::runtime_error("cannot find where module " + name_ + " was loaded");
  SegmentSearch search{map, {}, {}, {}};
  dl_iterate_phdr(collectSegments, &search);
  copy->ranges = merged(std::move(search.ranges));
  copy->protections = std::move(search.protections);
  for (const AddressRange &w : search.writable) {
    auto *at = reinterpret_cast<uint8_t *>(w.begin);
    std::vector<uint8_t> bytes(w.end - w.begin);
    copyModuleData(bytes.data(), at, bytes.size());
    copy->pristine.push_back({at, std::move(bytes)});
  }
  return copy;
}

ModuleInstance::ModuleInstance(std::shared_ptr<ModuleCopyPool> pool, LoadedCopy *copy,
                               std::string name)
    : pool_(std::move(pool)), copy_(copy), name_(std::move(name)), ranges_(copy->ranges) {}

ModuleInstance::~ModuleInstance() {
  if (copy_)
    pool_->giveBack(copy_);
  if (parked_)
    pool_->unpark(parked_);
  for (const AddressRange &r : reserved_)
    munmap(reinterpret_cast<void *>(r.begin), r.end - r.begin);
}

void *ModuleInstance::symbol(const char *name) const {
  return copy_ ? copy_->symbol(name) : nullptr;
}

bool ModuleInstance::contains(const void *address) const {
  const auto a = reinterpret_cast<uint64_t>(address);
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange &r) { return r.contains(a); });
}

std::string ModuleInstance::describe(const void *address) const {
  if (!contains(address) || ranges_.empty())
    return {};
  return fmt::format("{}+{:#x}", name_, reinterpret_cast<uint64_t>(address) - ranges_[0].begin);
}

void ModuleInstance::unload() {
  if (!copy_)
    return;
  LoadedCopy *copy = std::exchange(copy_, nullptr);
  if (ModuleCopyPool::park(copy)) {
    parked_ = copy;
    return;
  }
  // The kernel would not make the copy inaccessible: it is closed instead, and its addresses are
  // held. Where the loader kept a segment mapped (the image was still in use elsewhere) the
  // reservation fails and the segment simply stays where it was.
  pool_->discard(copy);
  for (const AddressRange &r : ranges_) {
    void *p = mmap(reinterpret_cast<void *>(r.begin), r.end - r.begin, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
      continue;
    if (reinterpret_cast<uint64_t>(p) != r.begin) {
      munmap(p, r.end - r.begin); // a kernel that took the address as a hint only
      continue;
    }
    reserved_.push_back(r);
  }
}

ModuleImage::ModuleImage(std::string name, const std::filesystem::path &file)
    : name_(std::move(name)) {
  FileRead read = readRegularFile(file, 256u << 20);
  if (!read.bytes)
    throw std::runtime_error("cannot read module image " + file.string() + ": " + read.error);
  if (read.bytes->empty())
    throw std::runtime_error("module image " + file.string() + " is empty");
  pool_ = std::make_shared<ModuleCopyPool>(
      name_, std::vector<char>(read.bytes->begin(), read.bytes->end()));
}

std::unique_ptr<ModuleInstance> ModuleImage::instantiate() const {
  return std::make_unique<ModuleInstance>(pool_, pool_->borrow(), name_);
}

size_t ModuleImage::loadedCopies() const {
  return pool_->size();
}

std::filesystem::path defaultModuleDirectory() {
  // Read once: the program does not move while it runs, and every platform's options ask for it
  // (a fault-matrix worker makes one per case).
  static const std::filesystem::path directory = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
  }();
  return directory;
}

} // namespace sim
