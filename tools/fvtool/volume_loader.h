// Reads an image file and parses the volume at its start; reports why when it cannot.
#pragma once

#include <optional>
#include <string>

#include "sim/fv/firmware_volume.h"

namespace fvtool {

// nullopt after printing "fvtool: PATH: reason" to stderr.
std::optional<sim::fv::FirmwareVolume> loadVolume(const std::string &path);

} // namespace fvtool
