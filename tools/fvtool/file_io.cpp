#include "tools/fvtool/file_io.h"

#include "sim/common/file_read.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <stdexcept>

namespace fvtool {

std::vector<uint8_t> readFile(const std::string &path) {
  sim::FileRead read = sim::readRegularFile(path, 1ull << 32);
  if (!read.bytes)
    throw std::runtime_error("cannot read " + path + ": " + read.error);
  return std::move(*read.bytes);
}

namespace {

// Opens, writes and closes `file`, every step checked; the system's reason when one fails.
std::optional<std::string> writeWhole(const std::string &file, std::span<const uint8_t> bytes) {
  const auto reason = [](int error) {
    return std::string(error != 0 ? std::strerror(error) : "write error");
  };
  errno = 0;
  std::FILE *out = std::fopen(file.c_str(), "wb");
  if (!out)
    return reason(errno);
  errno = 0;
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
  const int writeError = errno;
  errno = 0;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed)
    return reason(written ? errno : writeError);
  return std::nullopt;
}

} // namespace

// Writes next to the target and renames, so a failed run never leaves a half-written output that
// a build system would take for up to date. An output that exists and is not a regular file (a
// device, a FIFO) is written in place: renaming over it would replace the device node.
void writeFile(const std::string &path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status))
    throw std::runtime_error("cannot write " + path + ": it is a folder");
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (auto problem = writeWhole(path, bytes))
      throw std::runtime_error("cannot write " + path + ": " + *problem);
    return;
  }
  const std::string temp = path + ".part";
  if (auto problem = writeWhole(temp, bytes)) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + path + ": " + *problem);
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + path + ": " + ec.message());
  }
}

} // namespace fvtool
