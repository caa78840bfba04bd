// Decodes a stored 159-byte Super I/O configuration record field by field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

namespace boardsim {

// Null when the bytes are not a 159-byte record.
nlohmann::json decodeSioConfig(const std::vector<uint8_t> &bytes);
void printSioConfig(const nlohmann::json &decoded, std::ostream &out, const char *indent);

} // namespace boardsim
