// --sio-fits: the fits cover every placement's kinds once, and each hazard shows on the fit that
// has it and on no other.
#include "sim/board/board.h"
#include "tools/boardsim/sio_fits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

sim::SuperIoChipConfig chip(uint16_t port, std::optional<uint8_t> key, uint8_t id) {
  return sim::SuperIoChipConfig{.port = port, .key = key, .chipId = id, .initialRegisters = {}};
}

std::set<std::string> hazardTypes(const json &fit) {
  std::set<std::string> types;
  for (const auto &h : fit["hazards"])
    types.insert(h["type"].get<std::string>());
  return types;
}

TEST(SioFits, EveryPlacementCarriesNothingOrEachKindProbedThere) {
  const auto fits = boardsim::sioFits();
  // 0x164E: keyless or 0x55; 0x2E and 0x4E: 0x87, 0x55 or 0x67; 0x3F0: 0x87. Each or none.
  EXPECT_EQ(fits.size(), 3u * 4u * 4u * 2u);
  std::set<std::vector<std::pair<uint16_t, int>>> seen;
  for (const auto &fit : fits) {
    std::vector<std::pair<uint16_t, int>> placed;
    for (const auto &c : fit) {
      placed.push_back({c.port, c.key ? *c.key : -1});
      EXPECT_NE(c.chipId, 0xFF) << "every fitted chip answers its own probe";
    }
    EXPECT_TRUE(seen.insert(placed).second) << "each fit once";
  }
  EXPECT_TRUE(fits.front().empty());
  EXPECT_EQ(fits.back().size(), 4u);
}

struct FitCase {
  const char *name;
  std::vector<sim::SuperIoChipConfig> chips;
  std::vector<size_t> peiRows;
  std::vector<size_t> dxeRows;
  std::set<std::string> hazards;
};

void PrintTo(const FitCase &c, std::ostream *os) {
  *os << c.name;
}

class SioFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(SioFit, ModulesAndHazards) {
  const FitCase &c = GetParam();
  const json fit = boardsim::runSioFit(sim::defaultBoard(), c.chips, 0);
  EXPECT_EQ(fit["pei_rows_programmed"].get<std::vector<size_t>>(), c.peiRows);
  EXPECT_EQ(fit["dxe_rows_detected"].get<std::vector<size_t>>(), c.dxeRows);
  EXPECT_EQ(hazardTypes(fit), c.hazards) << fit["hazards"].dump(2);
}

const FitCase kFits[] = {
    {"NoChip", {}, {}, {}, {}},
    {"OneChipOfEachKeyedKind",
     {chip(0x2E, 0x87, 0x52), chip(0x4E, 0x67, 0x30), chip(0x164E, 0x55, 0x10),
      chip(0x3F0, 0x87, 0x52)},
     {1, 5, 7, 8},
     {1, 5, 7, 8},
     {}},
    // A keyless chip decodes the 0x55 key as register numbers: it answers row 5 as well, and
    // SioEarlyInitPei writes the 0x55 kind's script and patches over its own.
    {"KeylessChip",
     {chip(0x164E, std::nullopt, 0xF4)},
     {0, 5},
     {0, 5},
     {"keyless-answers-keyed-probe", "programmed-as-another-kind", "detected-as-another-kind"}},
    // Not a physical fit: a keyed chip whose ID reads 0xFF answers as no chip, so the walk
    // writes no exit key after entering its configuration mode; SioConfigDxe's probe writes
    // one all the same.
    {"KeyedChipReadingNoId", {chip(0x2E, 0x87, 0xFF)}, {}, {}, {"left-in-configuration-mode"}},
};

INSTANTIATE_TEST_SUITE_P(Fits, SioFit, ::testing::ValuesIn(kFits),
                         [](const auto &info) { return std::string(info.param.name); });

// The first fits of the table, as `boardsim --sio-fits --limit N` boots them: the hazard summary
// counts each hazard once per fit and names the first fit that shows it.
TEST(SioFits, SummaryCountsTheFitsThatShowEachHazard) {
  const json result = boardsim::runSioFits(sim::defaultBoard(), 34);
  ASSERT_EQ(result["fits"].size(), 34u);
  EXPECT_EQ(result["fits_total"], 96u);
  // Fits 0-31 have no chip at 0x164E; 32 and 33 carry the keyless chip there.
  EXPECT_EQ(result["hazards"]["keyless-answers-keyed-probe"],
            json({{"fits", 2}, {"first_fit", 32}}));
  EXPECT_FALSE(result["hazards"].contains("left-in-configuration-mode"));
  for (size_t i = 0; i < 32; ++i)
    EXPECT_TRUE(result["fits"][i]["hazards"].empty()) << result["fits"][i].dump();
}

// The readable table has a header, and each heading stands over its column: the fit numbers and
// the interface counts end where theirs end, the rows of each module start where theirs start.
TEST(SioFits, TheTableHasAHeaderOverItsColumns) {
  std::ostringstream text;
  boardsim::printSioFits(boardsim::runSioFits(sim::defaultBoard(), 12), text);
  std::istringstream lines(text.str());
  std::string title, header;
  std::getline(lines, title);
  std::getline(lines, header);
  ASSERT_TRUE(header.starts_with("fit  chips (port key)")) << header;
  const size_t pei = header.find("PEI programmed");
  const size_t dxe = header.find("DXE detected");
  ASSERT_NE(pei, std::string::npos);
  ASSERT_NE(dxe, std::string::npos);
  ASSERT_TRUE(header.ends_with("interfaces")) << header;
  size_t rows = 0;
  for (std::string row; std::getline(lines, row);) {
    if (!row.starts_with(" ") || row.starts_with("    hazard"))
      continue;
    SCOPED_TRACE(row);
    ++rows;
    EXPECT_EQ(row.size(), header.size());
    EXPECT_NE(row[2], ' ') << "the fit number ends under \"fit\"";
    EXPECT_NE(row[pei], ' ');
    EXPECT_EQ(row[pei - 1], ' ');
    EXPECT_NE(row[dxe], ' ');
    EXPECT_EQ(row[dxe - 1], ' ');
    EXPECT_NE(row.back(), ' ');
  }
  EXPECT_EQ(rows, 12u);
}

} // namespace
