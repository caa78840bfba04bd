#include "tools/boardsim/board_set.h"

#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/boot_invariants.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace boardsim {
namespace {

using nlohmann::json;

// A board's label as a line of the text output or a cell of the table shows it: control characters
// (a newline in a file name) as \xNN, so that one board is one line.
std::string labelText(const std::string &label) {
  std::string out;
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  return out;
}

// One case as a JSON line; its "faults" are those that boot it plainly: the board's own rules,
// which every case keeps, then the case's.
json faultCaseLine(const NamedBoard &board, const FaultCaseResult &r, uint64_t status) {
  const bool clean = r.fault.service.empty();
  json faults = json::array();
  for (const sim::FaultRule &f : caseFaultRules(board.board, r.fault, status))
    faults.push_back(
        {{"service", f.service}, {"call", f.call}, {"status", sim::statusName(f.status)}});
  return {{"kind", "fault_case"},
          {"board", board.label},
          {"case", caseName(r.fault)},
          {"service", clean ? json() : json(r.fault.service)},
          {"call", clean ? json() : json(r.fault.call)},
          {"status", clean ? json() : json(sim::statusName(status))},
          {"verdict", verdictName(r.verdict)},
          {"broken", r.broken},
          {"faults", std::move(faults)}};
}

// What a board's matrix gives the run's output and its row of the table.
void takeCase(const NamedBoard &board, const FaultCaseResult &r, const BoardSetOptions &options,
              std::ostream &out, BoardTally &row) {
  ++row.cases;
  row.broken += r.broken.size();
  if (options.json)
    out << faultCaseLine(board, r, options.matrix.status).dump() << '\n';
  else
    for (const auto &line : r.broken)
      out << labelText(board.label) << ": " << caseName(r.fault) << ": " << line << '\n';
}

// The fault matrices of the boards, the units in the slice only.
void runMatrices(const std::vector<NamedBoard> &boards, const BoardSetOptions &options,
                 std::ostream &out, std::vector<BoardTally> &rows) {
  if (options.shard.count == 1) {
    // The whole run: each board's clean boot and cases on the same workers, board after board.
    for (size_t b = 0; b < boards.size(); ++b) {
      auto take = [&](const FaultCaseResult &r) { takeCase(boards[b], r, options, out, rows[b]); };
      runPlannedMatrix(
          boards[b].board, options.matrix, [&](const FaultMatrixPlan &plan) { take(plan.clean); },
          [&](size_t, const FaultCaseResult &r) { take(r); });
    }
    return;
  }
  // Every slice makes every board's plan (one clean boot each) to know where its units are.
  std::vector<FaultMatrixPlan> plans;
  size_t total = 0;
  for (size_t b = 0; b < boards.size(); ++b) {
    plans.push_back(planFaultMatrix(boards[b].board, options.matrix));
    total += 1 + plans.back().cases.size();
  }
  const auto [begin, end] = shardRange(options.shard, total);
  size_t first = 0; // the board's clean boot's number in the run
  for (size_t b = 0; b < boards.size(); ++b) {
    const NamedBoard &board = boards[b];
    const FaultMatrixPlan &plan = plans[b];
    BoardTally &row = rows[b];
    auto take = [&](const FaultCaseResult &r) { takeCase(board, r, options, out, row); };
    if (first >= begin && first < end)
      take(plan.clean);
    // Cases k of the plan are units first + 1 + k.
    const size_t from = std::clamp(begin, first + 1, first + 1 + plan.cases.size()) - first - 1;
    const size_t to = std::clamp(end, first + 1, first + 1 + plan.cases.size()) - first - 1;
    const std::vector<FaultCase> slice(plan.cases.begin() + static_cast<ptrdiff_t>(from),
                                       plan.cases.begin() + static_cast<ptrdiff_t>(to));
    runFaultCases(board.board, slice, options.matrix,
                  [&](size_t, const FaultCaseResult &r) { take(r); });
    first += 1 + plan.cases.size();
  }
}

// The boards' plain boots, each checked; a board's run ends at its first broken boot.
void runBoots(const std::vector<NamedBoard> &boards, const BoardSetOptions &options,
              std::ostream &out, std::vector<BoardTally> &rows) {
  const auto [begin, end] = shardRange(options.shard, boards.size());
  for (size_t b = begin; b < end; ++b) {
    const NamedBoard &board = boards[b];
    BoardTally &row = rows[b];
    sim::Platform platform(board.board, options.platform);
    for (unsigned i = 0; i < options.boots; ++i) {
      const sim::BootReport report = platform.boot();
      const BootAccount account = makeBootAccount(report);
      const std::vector<std::string> broken = checkBoot(board.board, report, account);
      ++row.cases;
      row.broken += broken.size();
      if (options.json)
        out << json{{"kind", "boot"},
                    {"board", board.label},
                    {"boot", report.bootNumber},
                    {"ended_by", account.endedBy},
                    {"verdict", broken.empty() ? "held" : "broken"},
                    {"broken", broken}}
                   .dump()
            << '\n';
      else
        for (const auto &line : broken)
          out << labelText(board.label) << ": " << line << '\n';
      if (!broken.empty())
        break;
    }
  }
}

} // namespace

std::vector<NamedBoard> boardsFromArguments(const std::vector<std::string> &arguments) {
  std::vector<NamedBoard> boards;
  if (arguments.empty())
    boards.push_back({"default", sim::defaultBoard()});
  for (const std::string &argument : arguments) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argument, ec)) {
      boards.push_back({argument, sim::loadBoardFile(argument)});
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(argument))
      if (entry.path().extension() == ".json" && entry.is_regular_file(ec))
        files.push_back(entry.path());
    if (files.empty())
      throw std::runtime_error("--board " + argument + ": no board files (*.json) in the folder");
    std::sort(files.begin(), files.end());
    for (const auto &file : files)
      boards.push_back({file.string(), sim::loadBoardFile(file)});
  }
  return boards;
}

std::optional<Shard> parseShard(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  Shard s;
  auto whole = [](std::string_view part, unsigned &value) {
    const auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    return !part.empty() && ec == std::errc() && stop == part.data() + part.size();
  };
  if (!whole(text.substr(0, slash), s.index) || !whole(text.substr(slash + 1), s.count) ||
      s.index < 1 || s.index > s.count)
    return std::nullopt;
  return s;
}

std::pair<size_t, size_t> shardRange(Shard shard, size_t total) {
  const auto at = [&](uint64_t k) { return static_cast<size_t>(k * total / shard.count); };
  return {at(shard.index - 1), at(shard.index)};
}

std::vector<std::string> checkBoot(const sim::Board &board, const sim::BootReport &report,
                                   const BootAccount &account) {
  std::vector<std::string> out;
  for (const auto &lines :
       {bootInvariantViolations(board, report, account), resumeInvariantViolations(report)})
    for (const auto &line : lines)
      out.push_back(fmt::format("boot {}: {}", report.bootNumber, line));
  return out;
}

std::vector<BoardTally> runBoardSet(const std::vector<NamedBoard> &boards,
                                    const BoardSetOptions &options, std::ostream &out) {
  std::vector<BoardTally> rows;
  for (const NamedBoard &b : boards)
    rows.push_back({b.label, 0, 0});
  if (options.faultMatrix)
    runMatrices(boards, options, out, rows);
  else
    runBoots(boards, options, out, rows);
  // A board none of whose units fell in the slice is another slice's row.
  std::erase_if(rows, [](const BoardTally &r) { return r.cases == 0; });
  return rows;
}

void mergeResults(std::istream &in, const std::string &name, std::vector<BoardTally> &rows) {
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const json j = json::parse(line, nullptr, false);
    const bool known = j.is_object() && j.contains("kind") &&
                       (j["kind"] == "fault_case" || j["kind"] == "boot") && j.contains("board") &&
                       j["board"].is_string() && j.contains("broken") && j["broken"].is_array();
    if (!known)
      throw std::runtime_error(fmt::format(
          "{}:{}: not a result line of boardsim --json (a fault case or a boot)", name, number));
    const std::string board = j["board"].get<std::string>();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const BoardTally &r) { return r.board == board; });
    if (row == rows.end())
      row = rows.insert(rows.end(), BoardTally{board, 0, 0});
    ++row->cases;
    row->broken += j["broken"].size();
  }
  if (in.bad())
    throw std::runtime_error(name + ": cannot be read");
}

void printBoardTable(const std::vector<BoardTally> &rows, std::ostream &out) {
  // No wall time: the table is the same on every run, and a merge of slices gives the table of
  // the whole run.
  size_t width = 5;
  for (const auto &r : rows)
    width = std::max(width, labelText(r.board).size());
  out << fmt::format("{:<{}}  {:<7} {:>7} {:>7}\n", "board", width, "result", "cases", "broken");
  for (const auto &r : rows)
    out << fmt::format("{:<{}}  {:<7} {:>7} {:>7}\n", labelText(r.board), width,
                       r.broken == 0 ? "held" : "broken", r.cases, r.broken);
}

} // namespace boardsim
