#include "tools/fvtool/file_io.h"

#include "sim/common/file_read.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fvtool {

std::vector<uint8_t> readFile(const std::string &path) {
  sim::FileRead read = sim::readRegularFile(path, 1ull << 32);
  if (!read.bytes)
    throw std::runtime_error(path + ": " + read.error);
  return std::move(*read.bytes);
}

// Writes next to the target and renames, so a failed run never leaves a half-written output that
// a build system would take for up to date.
void writeFile(const std::string &path, std::span<const uint8_t> bytes) {
  const std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error(path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(temp);
      throw std::runtime_error(path + ": write error");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp);
    throw std::runtime_error(path + ": " + ec.message());
  }
}

} // namespace fvtool
