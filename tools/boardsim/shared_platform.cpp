/*
 * Fills in each platform's options with parts that are made once per board and held through shared
 * pointers, so that platforms built one after another reuse them. The constructor loads the
 * modules and volumes. apply copies every part into an options value. keepImageEngine builds an
 * engine from those same parts. withOwnMemory keeps the images and volumes but starts fresh memory
 * parts.
 */
#include "tools/boardsim/shared_platform.h"

#include <exception>

namespace boardsim {
namespace {

// Any exception from loading becomes a null pointer, so damaged or unreadable volumes never stop
// construction.
std::shared_ptr<const sim::BoardVolumes> volumesOnce(const sim::Board &board,
                                                     const std::filesystem::path &moduleDirectory) {
  try {
    return std::make_shared<const sim::BoardVolumes>(sim::loadBoardVolumes(board, moduleDirectory));
  } catch (const std::exception &) {
    return nullptr;
  }
}

} // namespace

// modules and volumes read the member moduleDirectory, which is declared, and so initialised,
// before them; reordering the fields would leave them reading a moved-from or unset path.
SharedPlatformParts::SharedPlatformParts(const sim::Board &board, std::filesystem::path directory)
    : moduleDirectory(std::move(directory)),
      modules(std::make_shared<const sim::ModuleSet>(moduleDirectory)),
      arena(std::make_shared<sim::LowMemoryArena>()),
      traceBuffers(std::make_shared<sim::TraceBufferPool>()),
      handed(std::make_shared<sim::HandedObjects>()), volumes(volumesOnce(board, moduleDirectory)) {
}

sim::PlatformOptions SharedPlatformParts::apply(sim::PlatformOptions options) const {
  options.moduleDirectory = moduleDirectory;
  options.modules = modules;
  options.arena = arena;
  options.traceBuffers = traceBuffers;
  options.volumes = volumes;
  options.handed = handed;
  // The kept engine goes only to image-engine options; otherwise the caller's own imageEngine
  // field is left as given.
  if (imageEngine && options.engine == sim::Engine::Image)
    options.imageEngine = imageEngine;
  return options;
}

void SharedPlatformParts::keepImageEngine(const std::filesystem::path &imageDirectory) {
  // Built from apply's parts, so the engine serves the same modules, arena, volumes and handed
  // objects later platforms get.
  sim::PlatformOptions options = apply({});
  options.engine = sim::Engine::Image;
  options.imageDirectory = imageDirectory;
  imageEngine = sim::makeImageEngine(options);
}

SharedPlatformParts SharedPlatformParts::withOwnMemory() const {
  // The copy still shares modules and volumes with the original.
  SharedPlatformParts parts = *this;
  parts.arena = std::make_shared<sim::LowMemoryArena>();
  parts.traceBuffers = std::make_shared<sim::TraceBufferPool>();
  parts.handed = std::make_shared<sim::HandedObjects>();
  parts.imageEngine = nullptr; // an engine serves one arena and one store
  return parts;
}

} // namespace boardsim
