// A board file's text made into a JSON document, in time and memory linear in its size: a first
// pass over the text checks what no board needs (deep nesting, a key given twice, a NUL byte, a
// number no double holds, lists longer than any list of a board) without building anything; only
// text that passes it is built into a document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sim {

// Deeper documents are refused before anything walks them: no board needs more than a few
// levels, and every walk of a value (parser, printer, destructor) has a cost per level.
inline constexpr int kMaxBoardDepth = 64;
// Elements of one list or keys of one object, above the longest list a board may carry (the
// board's lists have maxima of their own, checked with their names when the board is read).
inline constexpr size_t kMaxBoardListLength = size_t{1} << 20;
// JSON values in the whole document, so that a file within the size limit cannot make the
// document take many times its size in memory.
inline constexpr size_t kMaxBoardValues = size_t{1} << 23;

// Text of a value for a message: printable ASCII as it is, other bytes as \xNN, cut after
// `length` characters ("..." says so).
std::string excerpt(const std::string &s, size_t length = 40);

// Throws BoardError naming `fileName` and, where one value is at fault, its place
// ("faults[3].call"); "(syntax)" otherwise.
nlohmann::json parseBoardText(std::span<const uint8_t> text, const std::string &fileName);

} // namespace sim
