// Where an image's bytes go: its headers and each section, in the file and in memory, with the
// total against the image's budget. Printed by `make size` (pe_image_check --report).
#pragma once

#include "target/image_check/pe_image.h"

#include <cstdint>
#include <optional>
#include <string>

namespace peimage {

// One line per part of the file (headers, then the sections in file order) and a total line that
// says how far the file is within or over the budget, when there is one.
std::string sizeReport(const std::string &name, const PeImage &image,
                       std::optional<uint64_t> budget);

} // namespace peimage
