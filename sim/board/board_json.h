// Board files: JSON in, JSON out (the default board printed as a template).
#pragma once

#include "sim/board/board.h"

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Throws BoardError naming `fileName`, the field and what was expected. Relative volume files are
// taken from `baseDirectory` when it is given (the board file's folder).
Board parseBoard(const nlohmann::json &document, const std::string &fileName,
                 const std::filesystem::path &baseDirectory = {});
Board loadBoardFile(const std::filesystem::path &file);
nlohmann::json boardToJson(const Board &board);

// A top-level key of a board file as docs/board-file.md lists it.
struct BoardKeyDoc {
  std::string_view name;
  std::string_view type;
  std::string_view meaning;
};
// Every key a board file may have, in the order the parser reads them.
std::vector<BoardKeyDoc> boardKeyDocs();

// Shared helpers for the account and the board file.
std::string toHex(const std::vector<uint8_t> &bytes);
// A variable name as UTF-8, each lone surrogate as U+FFFD (utf16ToUtf8 tells which there were).
std::string toUtf8(const std::u16string &s);

} // namespace sim
