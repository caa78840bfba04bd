/*
 * Reads a whole image file into memory and parses a firmware volume from those bytes, printing any
 * read or parse error to stderr.
 */
#include "tools/fvtool/volume_loader.h"

#include <stdexcept>

#include <fmt/format.h>

#include "tools/fvtool/file_io.h"

namespace fvtool {

std::optional<sim::fv::FirmwareVolume> loadVolume(const std::string &path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = readFile(path);
  } catch (const std::exception &e) {
    // Read failures print only the exception text, with no path prefix.
    fmt::print(stderr, "fvtool: {}\n", e.what());
    return std::nullopt;
  }
  auto parsed = sim::fv::FirmwareVolume::parse(bytes);
  if (!parsed)
    fmt::print(stderr, "fvtool: {}: {}\n", path, parsed.error);
  return std::move(parsed.volume);
}

} // namespace fvtool
