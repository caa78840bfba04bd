// Reading a whole input file (board volumes, store files, record files, module images): only
// regular files, and only up to a size the caller names, so that /dev/zero or a FIFO given by
// mistake is refused with a message instead of hanging the tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct FileRead {
  std::optional<std::vector<uint8_t>> bytes;
  std::string error; // set when bytes is empty: "not a regular file", "larger than ..."
};

FileRead readRegularFile(const std::filesystem::path &file, uint64_t maxBytes);

} // namespace sim
