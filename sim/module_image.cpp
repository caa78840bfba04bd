#include "sim/module_image.h"

#include "sim/common/file_read.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;

struct SegmentSearch {
  const link_map *map;
  std::vector<AddressRange> ranges;
};

int collectSegments(dl_phdr_info *info, size_t, void *arg) {
  auto *search = static_cast<SegmentSearch *>(arg);
  if (info->dlpi_addr != search->map->l_addr || !info->dlpi_name ||
      std::strcmp(info->dlpi_name, search->map->l_name) != 0)
    return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
      continue;
    const uint64_t begin = (info->dlpi_addr + ph.p_vaddr) / kPage * kPage;
    const uint64_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + kPage - 1) / kPage * kPage;
    search->ranges.push_back({begin, end});
  }
  return 1;
}

// The image's loaded segments, merged where they touch.
std::vector<AddressRange> loadedRanges(void *handle) {
  link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
    return {};
  SegmentSearch search{map, {}};
  dl_iterate_phdr(collectSegments, &search);
  std::sort(search.ranges.begin(), search.ranges.end(),
            [](const AddressRange &a, const AddressRange &b) { return a.begin < b.begin; });
  std::vector<AddressRange> merged;
  for (const AddressRange &r : search.ranges) {
    if (!merged.empty() && r.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

} // namespace

ModuleInstance::ModuleInstance(void *handle, int fd, std::string name)
    : handle_(handle), fd_(fd), name_(std::move(name)), ranges_(loadedRanges(handle)) {}

ModuleInstance::~ModuleInstance() {
  if (handle_)
    dlclose(handle_);
  for (const AddressRange &r : reserved_)
    munmap(reinterpret_cast<void *>(r.begin), r.end - r.begin);
  if (fd_ >= 0)
    close(fd_);
}

void *ModuleInstance::symbol(const char *name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

bool ModuleInstance::contains(const void *address) const {
  const auto a = reinterpret_cast<uint64_t>(address);
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange &r) { return r.contains(a); });
}

void ModuleInstance::unload() {
  if (!handle_)
    return;
  dlclose(handle_);
  handle_ = nullptr;
  // Hold the freed addresses. Where the loader kept a segment mapped (the image was still in use
  // elsewhere) the reservation fails and the segment simply stays where it was.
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
  bytes_.assign(read.bytes->begin(), read.bytes->end());
  if (bytes_.empty())
    throw std::runtime_error("module image " + file.string() + " is empty");
}

std::unique_ptr<ModuleInstance> ModuleImage::instantiate() const {
  // The loader shares one copy per file; a new in-memory file per instance gives a new copy.
  const int fd = memfd_create(name_.c_str(), MFD_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("memfd_create failed for module " + name_);
  size_t done = 0;
  while (done < bytes_.size()) {
    const ssize_t n = write(fd, bytes_.data() + done, bytes_.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot stage module image " + name_);
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    close(fd);
    const char *err = dlerror();
    throw std::runtime_error("cannot load module " + name_ + ": " + (err ? err : "unknown error"));
  }
  return std::make_unique<ModuleInstance>(handle, fd, name_);
}

std::filesystem::path defaultModuleDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

} // namespace sim
