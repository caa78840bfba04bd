// Decodes a stored 159-byte Super I/O configuration record field by field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

// One field of the record: where it lies and what the decoders call it.
struct RecordField {
  int slot;         // 0 to 8; -1 for the chip count
  std::string name; // "present", "uart 0 base", "kbc_enable", "chip_count", ...
  size_t offset;    // from the record's start
  size_t size;      // 1, or 2 for a UART base (low byte first)
};
// Every field of the record, in the order the bytes lie, taken from the record's definition.
const std::vector<RecordField> &recordLayout();
// A whole record file field by field: {"size", "fields": [{"offset", "size", "slot", "field",
// "value"}], "decoded"}.
nlohmann::json decodeRecordFields(const std::vector<uint8_t> &bytes);
void printRecordFields(const nlohmann::json &fields, std::ostream &out);

// Null when the bytes are not a 159-byte record.
nlohmann::json decodeSioConfig(const std::vector<uint8_t> &bytes);
void printSioConfig(const nlohmann::json &decoded, std::ostream &out, const char *indent);

} // namespace boardsim
