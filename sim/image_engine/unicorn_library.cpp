#include "sim/image_engine/unicorn_library.h"

#include "sim/common/sanitizers.h"
#include "sim/image_engine/shared_library.h"

namespace sim {
namespace {

// The library file of the interface version the headers declare.
static_assert(UC_API_MAJOR == 2, "the emulator's library file is named for its interface version");
constexpr const char *kLibraryFile = "libunicorn.so.2";

UnicornLibrary load() {
  const SharedLibrary library(kLibraryFile, "CPU emulator");
  UnicornLibrary u{};
  library.find(u.open, "uc_open");
  library.find(u.close, "uc_close");
  library.find(u.strerror, "uc_strerror");
  library.find(u.memMapPtr, "uc_mem_map_ptr");
  library.find(u.memUnmap, "uc_mem_unmap");
  library.find(u.memRead, "uc_mem_read");
  library.find(u.memWrite, "uc_mem_write");
  library.find(u.mmioMap, "uc_mmio_map");
  library.find(u.hookAdd, "uc_hook_add");
  library.find(u.hookDel, "uc_hook_del");
  library.find(u.emuStart, "uc_emu_start");
  library.find(u.emuStop, "uc_emu_stop");
  library.find(u.regRead, "uc_reg_read");
  library.find(u.regWrite, "uc_reg_write");
  library.find(u.contextAlloc, "uc_context_alloc");
  library.find(u.contextSave, "uc_context_save");
  library.find(u.contextRestore, "uc_context_restore");
  library.find(u.contextFree, "uc_context_free");
  library.find(u.ctl, "uc_ctl");
  return u;
}

} // namespace

const UnicornLibrary &unicorn() {
  static const UnicornLibrary library = load();
  return library;
}

} // namespace sim

#if SIM_ADDRESS_SANITIZER
// The emulator library leaves one 512-byte block of its own allocated after every engine is
// closed (from its invalidation of translated code that was written over). It is the library's,
// never this program's to free; a leak of this program's is still reported.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:tb_invalidate_phys_page_fast_x86_64\n";
}
#endif
