// Marks a module's image entry point: the one symbol a module exports. On the host a module is a
// shared object whose other symbols stay hidden; on the target the linker's /entry names it.
#pragma once

#if defined(_WIN32) || defined(__MINGW32__) || !defined(__ELF__)
#define FW_ENTRY_POINT
#else
#define FW_ENTRY_POINT __attribute__((visibility("default")))
#endif
