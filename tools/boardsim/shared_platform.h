// What platforms made one after another for one board share (a fault-matrix worker's cases, the
// Super I/O fits): the module images loaded once, the firmware's memory and the trace lists
// started over by each new platform, and the board's volumes read once. Each new platform then
// boots as a new one would, without loading, mapping and reading all of it again.
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"

#include <filesystem>
#include <memory>

namespace boardsim {

struct SharedPlatformParts {
  explicit SharedPlatformParts(const sim::Board &board, std::filesystem::path moduleDirectory =
                                                            sim::defaultModuleDirectory());

  // `options` with these parts (the module directory included) filled in.
  sim::PlatformOptions apply(sim::PlatformOptions options) const;
  // The same images and volumes with a firmware memory and trace lists of their own, for a
  // platform that lives beside those made with these parts.
  SharedPlatformParts withOwnMemory() const;
  // Makes the engine every later platform of these parts runs `imageDirectory`'s images in.
  void keepImageEngine(const std::filesystem::path &imageDirectory);

  std::filesystem::path moduleDirectory;
  std::shared_ptr<const sim::ModuleSet> modules;
  std::shared_ptr<sim::LowMemoryArena> arena;
  std::shared_ptr<sim::TraceBufferPool> traceBuffers;
  std::shared_ptr<sim::HandedObjects> handed;
  // Under the image engine, kept with its translated code for every platform (made by
  // keepImageEngine); null: each platform makes its own.
  std::shared_ptr<sim::ImageEngine> imageEngine;
  // Null when the volumes cannot be read or are damaged: each platform then reads them itself and
  // reports why, as it would on its own.
  std::shared_ptr<const sim::BoardVolumes> volumes;
};

} // namespace boardsim
