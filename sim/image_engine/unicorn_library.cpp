#include "sim/image_engine/unicorn_library.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace sim {
namespace {

// The library file of the interface version the headers declare.
static_assert(UC_API_MAJOR == 2, "the emulator's library file is named for its interface version");
constexpr const char *kLibraryFile = "libunicorn.so.2";

template <typename F> void find(void *library, F &function, const char *name) {
  void *symbol = dlsym(library, name);
  if (!symbol)
    throw std::runtime_error(
        fmt::format("CPU emulator: {} has no function {}", kLibraryFile, name));
  function = reinterpret_cast<F>(symbol);
}

UnicornLibrary load() {
  // Kept loaded for the life of the process: emulator engines may outlive any one owner.
  void *library = dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!library)
    throw std::runtime_error(
        fmt::format("CPU emulator: cannot load {}: {}", kLibraryFile, dlerror()));
  UnicornLibrary u{};
  find(library, u.open, "uc_open");
  find(library, u.close, "uc_close");
  find(library, u.strerror, "uc_strerror");
  find(library, u.memMapPtr, "uc_mem_map_ptr");
  find(library, u.memUnmap, "uc_mem_unmap");
  find(library, u.memRead, "uc_mem_read");
  find(library, u.memWrite, "uc_mem_write");
  find(library, u.mmioMap, "uc_mmio_map");
  find(library, u.hookAdd, "uc_hook_add");
  find(library, u.emuStart, "uc_emu_start");
  find(library, u.emuStop, "uc_emu_stop");
  find(library, u.regRead, "uc_reg_read");
  find(library, u.regWrite, "uc_reg_write");
  find(library, u.contextAlloc, "uc_context_alloc");
  find(library, u.contextSave, "uc_context_save");
  find(library, u.contextRestore, "uc_context_restore");
  find(library, u.contextFree, "uc_context_free");
  find(library, u.ctl, "uc_ctl");
  return u;
}

} // namespace

const UnicornLibrary &unicorn() {
  static const UnicornLibrary library = load();
  return library;
}

} // namespace sim
