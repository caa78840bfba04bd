/*
 * Opens a library with dlopen and looks its functions up with dlsym, turning either failure into a
 * std::runtime_error that names the role, file and cause.
 */
#include "sim/image_engine/shared_library.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <stdexcept>

namespace sim {

SharedLibrary::SharedLibrary(const char *file, const char *what)
    : handle_(dlopen(file, RTLD_NOW | RTLD_LOCAL)), file_(file), what_(what) {
  if (!handle_)
    throw std::runtime_error(fmt::format("{}: cannot load {}: {}", what_, file_, dlerror()));
}

void *SharedLibrary::symbol(const char *name) const {
  void *symbol = dlsym(handle_, name);
  if (!symbol)
    throw std::runtime_error(fmt::format("{}: {} has no function {}", what_, file_, name));
  return symbol;
}

} // namespace sim
