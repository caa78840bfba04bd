// boardsim --compare-engines: the board booted under the host engine and under the image engine,
// then the two traces (without the plain accesses only the image engine sees) and the two JSON
// accounts (without the engine fields) compared, code offsets inside a module left out: the two
// builds put their code at different offsets. What the comparison prints shows each build's
// own lines, real offsets included, so that one run says where each build was.
#pragma once

#include "sim/board/board.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace boardsim {

struct EngineComparison {
  bool equal = false;
  std::string report; // "engines agree ..." or the first difference with context on each side
};

struct EngineRunText {
  std::vector<std::string> trace;
  std::string account; // JSON, two-space indented
  // Under the image engine: the image offset of the instruction behind a trace line, by line.
  std::map<size_t, std::string> origins;
  // Under the image engine: every fault of emulated code, "boot N: MODULE+0xOFFSET: what".
  std::vector<std::string> faults;
};

// Boots the board `boots` times under one engine: the raw trace lines and the JSON account.
EngineRunText runUnderEngine(const sim::Board &board, bool image,
                             const std::filesystem::path &imageDirectory, unsigned boots);
// The trace as the comparison sees it: plain accesses left out, code offsets blanked; `kept`
// (when given) receives the index in `trace` of every line kept.
std::vector<std::string> comparableTrace(const std::vector<std::string> &trace,
                                         std::vector<size_t> *kept = nullptr);
// The account as the comparison sees it: engine fields left out, code offsets blanked.
std::string comparableAccount(const std::string &accountJson);
// The same account with engine fields left out but the offsets as they are: line for line the
// comparable account, as the report shows it.
std::string shownAccount(const std::string &accountJson);
EngineComparison compareRuns(const EngineRunText &host, const EngineRunText &image);

EngineComparison compareEngines(const sim::Board &board,
                                const std::filesystem::path &imageDirectory, unsigned boots);

} // namespace boardsim
