// SHA-256 of a file's bytes, as lowercase hex (nettle, from Debian's nettle-dev).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

std::string sha256Hex(std::span<const uint8_t> bytes);

} // namespace sim
