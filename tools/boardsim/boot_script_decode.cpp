/*
 * Decodes the S3 boot-script table bytes into a header and its memory-write entries, walking the
 * bytes one entry at a time and checking each length against the bytes left. Decoding stops at the
 * end entry or at the first problem, whose reason goes in `problem`; entries decoded before it
 * stay in the table.
 */
#include "tools/boardsim/boot_script_decode.h"

#include "sim/common/byte_text.h"

#include <fmt/format.h>

#include <ostream>

namespace boardsim {
namespace {

constexpr uint16_t kHeaderOpcode = 0x00AA;
constexpr uint8_t kHeaderLength = 13;
constexpr uint16_t kMemWriteOpcode = 0x0002;
constexpr uint16_t kEndOpcode = 0x00FF;
// A memory-write entry's fixed head: 2-byte opcode, 1-byte length, 4-byte width, 4-byte count and
// 8-byte address, so its data starts at byte 19.
constexpr uint8_t kMemWriteHead = 19;

// Little-endian value of `bytes` bytes from `at`; the caller must keep them in range, e.g. {0xAA,
// 0x00} at 0 gives 0x00AA.
uint64_t le(const std::vector<uint8_t> &b, size_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i)
    v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

} // namespace

BootScriptTable decodeBootScript(const std::vector<uint8_t> &bytes) {
  BootScriptTable t;
  if (bytes.size() < kHeaderLength) {
    t.problem = fmt::format("{} bytes: too short for the 13-byte header", bytes.size());
    return t;
  }
  t.headerOpcode = static_cast<uint16_t>(le(bytes, 0, 2));
  t.headerLength = bytes[2];
  // Only stored; it is not checked against the bytes given.
  t.totalLength = static_cast<uint32_t>(le(bytes, 5, 4));
  if (t.headerOpcode != kHeaderOpcode || t.headerLength != kHeaderLength) {
    t.problem = fmt::format("header opcode {:#06x} length {}: not a table header", t.headerOpcode,
                            t.headerLength);
    return t;
  }
  size_t at = kHeaderLength;
  while (at < bytes.size()) {
    // Fewer than 3 bytes cannot hold an opcode and a length.
    if (bytes.size() - at < 3) {
      t.problem =
          fmt::format("offset {}: {} stray bytes after the last entry", at, bytes.size() - at);
      return t;
    }
    const auto opcode = static_cast<uint16_t>(le(bytes, at, 2));
    const uint8_t length = bytes[at + 2];
    if (opcode == kEndOpcode) {
      if (length != 3)
        t.problem = fmt::format("offset {}: end entry of length {}", at, length);
      else if (at + 3 != bytes.size())
        t.problem = fmt::format("offset {}: bytes after the end entry", at);
      // Set from the length alone, so it is true even when bytes follow the end entry and
      // `problem` says so.
      t.endEntry = length == 3;
      return t;
    }
    if (opcode != kMemWriteOpcode) {
      t.problem = fmt::format("offset {}: unknown opcode {:#06x}", at, opcode);
      return t;
    }
    // The length must cover the 19-byte head and end within the bytes left.
    if (length < kMemWriteHead || length > bytes.size() - at) {
      t.problem =
          fmt::format("offset {}: memory-write entry of length {} does not fit", at, length);
      return t;
    }
    BootScriptEntry e;
    e.opcode = opcode;
    e.length = length;
    e.width = static_cast<uint32_t>(le(bytes, at + 3, 4));
    e.count = static_cast<uint32_t>(le(bytes, at + 7, 4));
    e.address = le(bytes, at + 11, 8);
    e.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + kMemWriteHead),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    // The width's low two bits pick a unit of 1, 2, 4 or 8 bytes: width 2 and count 3 need 12 data
    // bytes.
    const uint64_t unit = uint64_t{1} << (e.width & 3);
    if (unit * e.count != e.data.size())
      t.problem = fmt::format("offset {}: width {} count {} needs {} data bytes, entry has {}", at,
                              e.width, e.count, unit * e.count, e.data.size());
    // Kept even when its data size is wrong, so the caller sees the entry the problem names.
    t.entries.push_back(std::move(e));
    if (t.problem)
      return t;
    at += length;
  }
  return t;
}

void PrintTo(const BootScriptEntry &e, std::ostream *out) {
  *out << fmt::format("opcode {:#x} length {} mem write width {} count {} at {:#x}: {}", e.opcode,
                      e.length, e.width, e.count, e.address, sim::bytePreview(e.data));
}

} // namespace boardsim
