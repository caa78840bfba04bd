#include "tools/boardsim/shared_platform.h"

#include <exception>

namespace boardsim {
namespace {

std::shared_ptr<const sim::BoardVolumes> volumesOnce(const sim::Board &board,
                                                     const std::filesystem::path &moduleDirectory) {
  try {
    return std::make_shared<const sim::BoardVolumes>(sim::loadBoardVolumes(board, moduleDirectory));
  } catch (const std::exception &) {
    return nullptr;
  }
}

} // namespace

SharedPlatformParts::SharedPlatformParts(const sim::Board &board, std::filesystem::path directory)
    : moduleDirectory(std::move(directory)),
      modules(std::make_shared<const sim::ModuleSet>(moduleDirectory)),
      arena(std::make_shared<sim::LowMemoryArena>()),
      traceBuffers(std::make_shared<sim::TraceBufferPool>()),
      volumes(volumesOnce(board, moduleDirectory)) {}

sim::PlatformOptions SharedPlatformParts::apply(sim::PlatformOptions options) const {
  options.moduleDirectory = moduleDirectory;
  options.modules = modules;
  options.arena = arena;
  options.traceBuffers = traceBuffers;
  options.volumes = volumes;
  return options;
}

SharedPlatformParts SharedPlatformParts::withOwnMemory() const {
  SharedPlatformParts parts = *this;
  parts.arena = std::make_shared<sim::LowMemoryArena>();
  parts.traceBuffers = std::make_shared<sim::TraceBufferPool>();
  return parts;
}

} // namespace boardsim
