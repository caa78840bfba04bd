/*
 * Reads a whole file into memory only after filesystem status shows it exists, is a regular file
 * and fits the caller's limit; each refusal comes back as a short message with no bytes.
 */
#include "sim/common/file_read.h"

#include <fstream>

namespace sim {

FileRead readRegularFile(const std::filesystem::path &file, uint64_t maxBytes) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // A missing file and a failed status call both give "cannot open the file".
  if (ec || !std::filesystem::exists(status))
    return {std::nullopt, "cannot open the file"};
  if (!std::filesystem::is_regular_file(status))
    return {std::nullopt, "not a regular file"};
  const auto size = std::filesystem::file_size(file, ec);
  if (ec)
    return {std::nullopt, "cannot read the file size"};
  if (size > maxBytes)
    return {std::nullopt, "larger than " + std::to_string(maxBytes) + " bytes"};
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return {std::nullopt, "cannot open the file"};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
  // A count below the size means fewer bytes arrived than the earlier size check promised.
  if (static_cast<uint64_t>(in.gcount()) != size)
    return {std::nullopt, "read error"};
  return {std::move(bytes), {}};
}

} // namespace sim
