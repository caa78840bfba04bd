// Module images on the host. A firmware module builds into a shared object. An image keeps a
// pool of loaded copies of that object, each loaded once from its own in-memory file; an instance
// borrows a copy that no live instance holds and first puts the copy's writable data back to the
// bytes it had right after loading. Module-wide variables therefore start at their load values
// in every instance, two live instances never share them, and a boot costs no loading once the
// pool holds as many copies as a boot keeps alive at once.
#pragma once

#include "sim/services/core/address_range.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct LoadedCopy;
class ModuleCopyPool;

class ModuleInstance {
public:
  // Borrows `copy` from `pool` (see ModuleImage::instantiate) until destroyed or unloaded.
  ModuleInstance(std::shared_ptr<ModuleCopyPool> pool, LoadedCopy *copy, std::string name);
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
  // "SioConfigDxe+0x1a40" for an address inside this image; empty for any other address. Image
  // addresses differ from process to process; this form does not.
  std::string describe(const void *address) const;

  // Unloads the image now, as a DXE core does with a driver whose entry failed. Every page of
  // the copy is inaccessible while this object lives, and no other instance gets the copy or its
  // addresses meanwhile, so a stale pointer into it faults and `ranges()` keeps naming them. Once
  // this object ends, the copy goes back to the pool and a later instance may have it, its data
  // back at the load values, instead of a later boot loading the image again.
  void unload();
  bool unloaded() const { return copy_ == nullptr; }

private:
  std::shared_ptr<ModuleCopyPool> pool_;
  LoadedCopy *copy_;
  LoadedCopy *parked_ = nullptr; // the copy while unloaded
  std::string name_;
  std::vector<AddressRange> ranges_;
  std::vector<AddressRange> reserved_; // inaccessible mappings held over the unloaded image
};

class ModuleImage {
public:
  // Reads the image once; throws std::runtime_error naming the file when it cannot be read.
  ModuleImage(std::string name, const std::filesystem::path &file);
  const std::string &name() const { return name_; }
  // An instance with its module-wide variables at their load values, independent of every other
  // live instance; throws std::runtime_error with the loader's message when a copy is needed and
  // cannot be loaded.
  std::unique_ptr<ModuleInstance> instantiate() const;
  // Copies loaded so far (borrowed or free), for tests of the pool.
  size_t loadedCopies() const;

private:
  std::string name_;
  std::shared_ptr<ModuleCopyPool> pool_;
};

// Where module images are found: the folder of the running program (the build puts boardsim,
// the tests and the module images in one folder) unless told otherwise.
std::filesystem::path defaultModuleDirectory();

} // namespace sim
