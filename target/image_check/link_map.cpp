/*
 * Reads a linker map as plain text, line by line, keeping no state between calls. findPublicSymbol
 * looks only at lines after the "Publics by Value" heading. mapSections reads the table after its
 * "Start Length Name Class" header and stops at the first line of another shape. writableDataInMap
 * filters those rows.
 */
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
    // Blank lines, headings and lines without a section:offset first token are skipped; the scan
    // does not stop at them.
    if (tokens.size() < 3 || tokens[0].find(':') == std::string::npos) {
      continue;
    }
    if (tokens[1] != name && tokens[1] != "_" + name) {
      continue;
    }
    // The address token must be all hex digits, otherwise the search goes on to later lines. The
    // first valid match is returned.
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

std::vector<MapSection> mapSections(const std::string &mapText) {
  std::istringstream lines(mapText);
  std::string line;
  bool inTable = false;
  std::vector<MapSection> sections;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) {
      tokens.push_back(token);
    }
    if (tokens.size() == 4 && tokens[0] == "Start" && tokens[1] == "Length") {
      inTable = true;
      continue;
    }
    if (!inTable) {
      continue;
    }
    // "<section>:<offset> <length>H <name> <class>"; the table ends at the first other line.
    if (tokens.size() != 4 || tokens[0].find(':') == std::string::npos || tokens[1].size() < 2 ||
        tokens[1].back() != 'H') {
      // A blank line also ends the table, since it has no tokens.
      break;
    }
    try {
      size_t used = 0;
      // The trailing H is dropped: "00001A2BH" gives 0x1A2B = 6699 bytes.
      const std::string digits = tokens[1].substr(0, tokens[1].size() - 1);
      const uint64_t length = std::stoull(digits, &used, 16);
      if (used != digits.size()) {
        break;
      }
      sections.push_back({tokens[2], length});
    } catch (const std::exception &) {
      break;
    }
  }
  return sections;
}

std::vector<MapSection> writableDataInMap(const std::string &mapText) {
  std::vector<MapSection> writable;
  for (const MapSection &s : mapSections(mapText)) {
    // The base name is the text before the first $, so ".data$r" becomes ".data" and ".bss" stays
    // whole. Rows of length 0 are left out.
    const std::string base = s.name.substr(0, s.name.find('$'));
    if ((base == ".data" || base == ".bss") && s.length > 0) {
      writable.push_back(s);
    }
  }
  return writable;
}

} // namespace peimage
