#include "sim/module_image.h"

#include "sim/common/file_read.h"

#include <dlfcn.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

ModuleInstance::~ModuleInstance() {
  if (handle_)
    dlclose(handle_);
  if (fd_ >= 0)
    close(fd_);
}

void *ModuleInstance::symbol(const char *name) const {
  return dlsym(handle_, name);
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
