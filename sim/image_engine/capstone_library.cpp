/*
 * Resolves the instruction decoder's open, close, disassemble and free functions by name from its
 * library file, at most once per process.
 */
#include "sim/image_engine/capstone_library.h"

#include "sim/image_engine/shared_library.h"

namespace sim {
namespace {

// The library file of the interface version the headers declare.
static_assert(CS_API_MAJOR == 4, "the decoder's library file is named for its interface version");
constexpr const char *kLibraryFile = "libcapstone.so.4";

CapstoneLibrary load() {
  const SharedLibrary library(kLibraryFile, "instruction decoder");
  CapstoneLibrary c{};
  library.find(c.open, "cs_open");
  library.find(c.close, "cs_close");
  library.find(c.disasm, "cs_disasm");
  library.find(c.free, "cs_free");
  return c;
}

} // namespace

const CapstoneLibrary &capstone() {
  // A function-local static: the first caller runs load(). If load() throws, the static stays
  // uninitialised and the next call tries again.
  static const CapstoneLibrary library = load();
  return library;
}

} // namespace sim
