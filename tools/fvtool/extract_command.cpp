/*
 * Checks the GUID and the section type before loading the image. It then looks up the file and the
 * requested instance of that section type and writes its contents. Each failure returns 1, with a
 * message prefixed "fvtool extract" where this code prints one.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "sim/fv/fv_names.h"
#include "tools/fvtool/commands.h"
#include "tools/fvtool/file_io.h"
#include "tools/fvtool/volume_loader.h"

namespace fvtool {

using namespace sim::fv;

int runExtract(const ExtractOptions &options) {
  const auto name = sim::Guid::parse(options.file);
  if (!name) {
    fmt::print(stderr, "fvtool extract: --file {}: bad GUID\n", options.file);
    return 1;
  }
  const auto type = parseSectionType(options.type);
  if (!type) {
    fmt::print(stderr, "fvtool extract: --type {}: unknown section type\n", options.type);
    return 1;
  }
  const auto volume = loadVolume(options.image);
  // Nothing is printed here when the volume fails to load.
  if (!volume)
    return 1;
  // Checking the file first tells "no such file" apart from "no such section".
  if (!volume->findFile(*name)) {
    fmt::print(stderr, "fvtool extract: {}: no file {}\n", options.image, name->str());
    return 1;
  }
  const auto contents = volume->readSection(*name, *type, options.instance);
  if (!contents) {
    fmt::print(stderr, "fvtool extract: {}: file {} has no {} ({:#04x}) section instance {}\n",
               options.image, name->str(), sectionTypeName(*type), *type, options.instance);
    return 1;
  }
  try {
    writeFile(options.output, *contents);
  } catch (const std::exception &e) {
    fmt::print(stderr, "fvtool extract: {}\n", e.what());
    return 1;
  }
  return 0;
}

} // namespace fvtool
