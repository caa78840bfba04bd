// The S3 boot-script table as the recorder leaves it in ACPI NVS: a 13-byte header (opcode 0x00AA),
// memory-write entries (opcode 0x0002) and, once closed, an end entry (opcode 0x00FF). Decoding
// never trusts a length field: every entry is checked against the bytes that are there.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct BootScriptEntry {
  uint16_t opcode = 0;
  uint8_t length = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;
  bool operator==(const BootScriptEntry &) const = default;
};

// How test frameworks print an entry: as the account's boot-script line shows it.
void PrintTo(const BootScriptEntry &e, std::ostream *out);

struct BootScriptTable {
  uint16_t headerOpcode = 0;
  uint8_t headerLength = 0;
  uint32_t totalLength = 0;             // as the header states it
  std::vector<BootScriptEntry> entries; // memory writes, in table order
  bool endEntry = false;                // an end entry follows the last entry
  std::optional<std::string> problem;   // why decoding stopped early, if it did
};

// Decodes `bytes` (the table's bytes in use: header and entries, plus the end entry if present).
BootScriptTable decodeBootScript(const std::vector<uint8_t> &bytes);

} // namespace boardsim
