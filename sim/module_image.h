// Module images on the host. A firmware module builds into a shared object; every instance is a
// fresh load of that object from its own in-memory file, so module-wide variables start at their
// load values on every boot and two instances of one module never share them.
#pragma once

#include "sim/services/address_range.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class ModuleInstance {
public:
  // Takes over a loaded image (`handle` from dlopen) and the in-memory file it was loaded from.
  ModuleInstance(void *handle, int fd, std::string name);
  ~ModuleInstance();
  ModuleInstance(const ModuleInstance &) = delete;
  ModuleInstance &operator=(const ModuleInstance &) = delete;

  const std::string &name() const { return name_; }
  // Address of an exported symbol (the entry point), or null; always null once unloaded.
  void *symbol(const char *name) const;
  template <typename F> F *entry(const char *name) const {
    return reinterpret_cast<F *>(symbol(name));
  }

  // Where the image's segments were mapped (page-rounded, in address order), also after unload.
  const std::vector<AddressRange> &ranges() const { return ranges_; }
  bool contains(const void *address) const;

  // Unloads the image now, as a DXE core does with a driver whose entry failed. The address
  // ranges stay reserved (inaccessible) while this object lives, so no later image is mapped
  // where a stale pointer into this one could lead, and `ranges()` keeps naming them.
  void unload();
  bool unloaded() const { return handle_ == nullptr; }

private:
  void *handle_;
  // The in-memory file stays open while the instance is loaded: the loader knows an instance by
  // its path, and a closed descriptor's number (and path) would be handed to the next instance.
  int fd_;
  std::string name_;
  std::vector<AddressRange> ranges_;
  std::vector<AddressRange> reserved_; // inaccessible mappings held over the unloaded image
};

class ModuleImage {
public:
  // Reads the image once; throws std::runtime_error naming the file when it cannot be read.
  ModuleImage(std::string name, const std::filesystem::path &file);
  const std::string &name() const { return name_; }
  // A fresh instance; throws std::runtime_error with the loader's message on failure.
  std::unique_ptr<ModuleInstance> instantiate() const;

private:
  std::string name_;
  std::vector<char> bytes_;
};

// Where module images are found: the folder of the running program (the build puts boardsim,
// the tests and the module images in one folder) unless told otherwise.
std::filesystem::path defaultModuleDirectory();

} // namespace sim
