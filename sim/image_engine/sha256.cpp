/*
 * Hashes the whole span in one nettle pass and writes the 32-byte digest as 64 lowercase hex
 * characters, high nibble of each byte first.
 */
#include "sim/image_engine/sha256.h"

#include <nettle/sha2.h>

#include <array>

namespace sim {

std::string sha256Hex(std::span<const uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  // Each byte gives two characters: 0x3a becomes "3a".
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

} // namespace sim
