// Runs over a set of boards: each board's plain boots (checked after every boot) or its fault
// matrix, one result per case as it comes (text or JSON Lines), a slice of the whole run (--shard)
// and a summary table per board; --merge makes the table again from the JSON Lines of the slices.
//
// Units of a run, numbered in order over the whole run: with the fault matrix, every board's clean
// boot and then its cases; for plain boots, each board (its boots depend on each other through the
// variable store, so they stay together). Slice K of N is the contiguous range
// [(K-1)*T/N, K*T/N) of the T units, so the slices' outputs concatenated in order K = 1..N are the
// unsliced run's output.
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"
#include "tools/boardsim/boot_account.h"
#include "tools/boardsim/fault_matrix.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace boardsim {

struct NamedBoard {
  std::string label; // the file as given, or "default" for the built-in board
  sim::Board board;
};

// The boards that --board values name: a file, or a folder's *.json in name order. Throws
// std::runtime_error for a folder without board files; a file's errors are loadBoardFile's.
std::vector<NamedBoard> boardsFromArguments(const std::vector<std::string> &arguments);

struct Shard {
  unsigned index = 1; // 1-based
  unsigned count = 1;
};
// "K/N" with 1 <= K <= N; nullopt for anything else.
std::optional<Shard> parseShard(std::string_view text);
// The units [begin, end) of slice `shard` of `total`.
std::pair<size_t, size_t> shardRange(Shard shard, size_t total);

struct BoardSetOptions {
  bool faultMatrix = false;
  FaultMatrixOptions matrix;
  sim::PlatformOptions platform; // plain boots
  unsigned boots = 1;
  Shard shard;
  bool json = false; // JSON Lines on `out`, the table on `table`
};

// One row of the summary table.
struct BoardTally {
  std::string board;
  size_t cases = 0;  // fault cases or boots run
  size_t broken = 0; // broken invariants, crashes and hangs
};

// --check's checks of one boot: one line per broken invariant, each naming the boot.
std::vector<std::string> checkBoot(const sim::Board &board, const sim::BootReport &report,
                                   const BootAccount &account);

// Runs the set; results go to `out` as they come. Returns the rows of the table.
std::vector<BoardTally> runBoardSet(const std::vector<NamedBoard> &boards,
                                    const BoardSetOptions &options, std::ostream &out);

// Reads the JSON Lines of runBoardSet from `in` (named `name` in messages) into the rows, in
// order of first appearance. Throws std::runtime_error naming the file and line of a line that is
// not one of them.
void mergeResults(std::istream &in, const std::string &name, std::vector<BoardTally> &rows);

void printBoardTable(const std::vector<BoardTally> &rows, std::ostream &out);

} // namespace boardsim
