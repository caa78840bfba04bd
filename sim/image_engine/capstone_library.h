// The instruction decoder's functions, found in its shared library when the first image engine is
// made (the engine decodes the instructions it hooks). Loading the decoder costs a process about
// two milliseconds (its tables take tens of thousands of relocations), so a boardsim run, a test
// or a fault-matrix worker that boots the host build never pays for it.
#pragma once

#include <capstone/capstone.h>

namespace sim {

struct CapstoneLibrary {
  decltype(&::cs_open) open;
  decltype(&::cs_close) close;
  decltype(&::cs_disasm) disasm;
  decltype(&::cs_free) free;
};

// The library, loaded once for the process; throws std::runtime_error naming the library and
// the missing file or function when it cannot be loaded.
const CapstoneLibrary &capstone();

} // namespace sim
