// Whole-file reads and writes for the tool; failures throw std::runtime_error naming the path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fvtool {

std::vector<uint8_t> readFile(const std::string &path);
void writeFile(const std::string &path, std::span<const uint8_t> bytes);

} // namespace fvtool
