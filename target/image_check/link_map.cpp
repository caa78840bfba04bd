#include "target/image_check/link_map.h"

#include <sstream>
#include <vector>

namespace peimage {

std::optional<uint64_t> findPublicSymbol(const std::string &mapText, const std::string &name) {
  std::istringstream lines(mapText);
  std::string line;
  bool inPublics = false;
  while (std::getline(lines, line)) {
    if (line.find("Publics by Value") != std::string::npos) {
      inPublics = true;
      continue;
    }
    if (!inPublics) {
      continue;
    }
    // "<section>:<offset> <name> <Rva+Base> <object>"
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) {
      tokens.push_back(token);
    }
    if (tokens.size() < 3 || tokens[0].find(':') == std::string::npos) {
      continue;
    }
    if (tokens[1] != name && tokens[1] != "_" + name) {
      continue;
    }
    try {
      size_t used = 0;
      const uint64_t address = std::stoull(tokens[2], &used, 16);
      if (used == tokens[2].size()) {
        return address;
      }
    } catch (const std::exception &) {
    }
  }
  return std::nullopt;
}

} // namespace peimage
