// The CPU emulator's functions, found in its shared library when the first image engine is made.
// Only the image engine needs the emulator, and loading it costs a process several milliseconds
// (tens of thousands of symbol relocations), so a boardsim run, a test or a fault-matrix worker
// that boots the host build never pays for it.
#pragma once

#include <unicorn/unicorn.h>

namespace sim {

struct UnicornLibrary {
  decltype(&::uc_open) open;
  decltype(&::uc_close) close;
  decltype(&::uc_strerror) strerror;
  decltype(&::uc_mem_map_ptr) memMapPtr;
  decltype(&::uc_mem_unmap) memUnmap;
  decltype(&::uc_mem_read) memRead;
  decltype(&::uc_mem_write) memWrite;
  decltype(&::uc_mmio_map) mmioMap;
  decltype(&::uc_hook_add) hookAdd;
  decltype(&::uc_hook_del) hookDel;
  decltype(&::uc_emu_start) emuStart;
  decltype(&::uc_emu_stop) emuStop;
  decltype(&::uc_reg_read) regRead;
  decltype(&::uc_reg_write) regWrite;
  decltype(&::uc_context_alloc) contextAlloc;
  decltype(&::uc_context_save) contextSave;
  decltype(&::uc_context_restore) contextRestore;
  decltype(&::uc_context_free) contextFree;
  decltype(&::uc_ctl) ctl;
};

// The library, loaded once for the process; throws std::runtime_error naming the library and
// the missing file or function when it cannot be loaded.
const UnicornLibrary &unicorn();

} // namespace sim
