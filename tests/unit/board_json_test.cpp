// Board files: the template round-trips, and bad files are refused with file, field and
// expectation named.
#include "sim/board/board_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(BoardJson, DefaultBoardTemplateParsesBackToTheSameBoard) {
  const sim::Board def = sim::defaultBoard();
  const json doc = sim::boardToJson(def);
  const sim::Board back = sim::parseBoard(doc, "template.json");
  EXPECT_EQ(sim::boardToJson(back), doc);
  ASSERT_EQ(back.machine.superio.size(), 1u);
  EXPECT_EQ(back.machine.superio[0].port, 0x2E);
  EXPECT_EQ(back.machine.superio[0].key, 0x87);
}

TEST(BoardJson, AcceptsIntegersAndHexStringsAndKeylessChips) {
  const json doc = json::parse(R"({
    "superio": [{"port": 46, "key": "0x87", "id": "0x52"},
                {"port": "0x164e", "key": "none", "id": 244, "answers_keyed_probe": false}],
    "variables": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D",
                   "attributes": 7, "data": "00 01 ff"}],
    "faults": [{"service": "InstallPpi", "call": 1, "status": "0x8000000000000003"}]
  })");
  const sim::Board b = sim::parseBoard(doc, "b.json");
  ASSERT_EQ(b.machine.superio.size(), 2u);
  EXPECT_FALSE(b.machine.superio[1].key.has_value());
  EXPECT_FALSE(b.machine.superio[1].answersKeyedProbe);
  EXPECT_EQ(b.variables.at(0).data, (std::vector<uint8_t>{0x00, 0x01, 0xFF}));
  EXPECT_EQ(b.faults.at(0).status, 0x8000000000000003ull);
}

TEST(BoardJson, BadFilesNameTheFieldAndWhatWasExpected) {
  struct Case {
    const char *doc;
    const char *field;
    const char *expected; // a piece of the message
  };
  const Case cases[] = {
      {R"([1,2])", "(top level)", "a JSON object"},
      {R"({"superio": [{"port": "0x1ffff", "key": "0x87", "id": 1}]})", "superio[0].port",
       "configuration port"},
      {R"({"superio": [{"port": "0xffff", "key": "0x87", "id": 1}]})", "superio[0].port",
       "configuration port"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1},
                       {"port": "0x2e", "key": "0x55", "id": 2}]})",
       "superio[1].port", "already taken"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1},
                       {"port": "0x2f", "key": "0x55", "id": 2}]})",
       "superio[1].port", "already taken"},
      {R"({"superio": [{"port": "0x2e", "key": "0x187", "id": 1}]})", "superio[0].key",
       "entry key"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87"}]})", "superio[0].id", "missing"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": "zz"}]})", "superio[0].id", "chip ID"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": " -1"}]})", "superio[0].id",
       "chip ID"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1, "colour": 1}]})",
       "superio[0].colour", "known keys"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1, "answers_keyed_probe": false}]})",
       "superio[0].answers_keyed_probe", "only a keyless chip"},
      {R"({"variables": [{"name": "A", "guid": "nope", "data": ""}]})", "variables[0].guid",
       "registry form"},
      {R"({"variables": [{"name": "A", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "data": "abc"}]})",
       "variables[0].data", "even number"},
      {R"({"pci": [{"address": "00:20.0"}]})", "pci[0].address", "PCI address"},
      {R"({"pci": [{"address": "00:1f.0", "registers": {"0x4d": 1}}]})", "pci[0].registers.0x4d",
       "dword-aligned"},
      {R"({"faults": [{"service": "InstallPpi"}]})", "faults[0].status", "missing"},
      {R"({"tsc_hz": 0})", "tsc_hz", "non-zero"},
      {R"({"faults": [{"service": "ReadSection", "call": 0, "status": 0}]})", "faults[0].status",
       "error status"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      sim::parseBoard(json::parse(c.doc), "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.file(), "bad.json");
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(BoardJson, LaterBootsCanChangeTheFittedChips) {
  const sim::Board b = sim::parseBoard(json::parse(R"({
    "superio": [{"port": "0x2e", "key": "0x55", "id": 1}],
    "boots": [{}, {"superio": []}]
  })"),
                                       "b.json");
  EXPECT_EQ(b.machineForBoot(1).superio.size(), 1u);
  EXPECT_EQ(b.machineForBoot(2).superio.size(), 0u);
  EXPECT_EQ(b.machineForBoot(3).superio.size(), 1u);
}

} // namespace
