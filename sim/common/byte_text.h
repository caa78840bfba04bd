// Bytes as text for people reading a test failure or a log: "00 01 ff ... (300 bytes)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The first `shown` bytes in hex, separated by spaces; longer data ends in "... (N bytes)".
inline std::string bytePreview(const std::vector<uint8_t> &bytes, size_t shown = 32) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < shown; ++i) {
    if (i)
      out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  if (bytes.size() > shown)
    out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

} // namespace sim
