// Hostile board files, store files and volumes: each is refused with the field (or entry) named
// and a short message, or has the one meaning docs/board-file.md gives it; nothing crashes.
#include "sim/board/board_json.h"
#include "sim/board/board_text.h"
#include "sim/common/utf.h"
#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_layout.h"
#include "sim/services/store/variable_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using nlohmann::json;

// Every variable shares this GUID, so two variables differ only by name.
constexpr const char *kGuid = "A04A27F4-DF00-4D42-B552-39511302113D";

std::string variables(const std::string &entry) {
  return R"({"variables": [)" + entry + "]}";
}

std::string variable(const std::string &name, const std::string &attributes,
                     const std::string &data) {
  return R"({"name": ")" + name + R"(", "guid": ")" + kGuid + R"(", "attributes": )" + attributes +
         R"(, "data": ")" + data + R"("})";
}

struct Refusal {
  std::string field;
  std::string message;
};

// The refusal of a board document, or nullopt when it is accepted.
std::optional<Refusal> refusal(const json &doc) {
  try {
    sim::parseBoard(doc, "hostile.json");
  } catch (const sim::BoardError &e) {
    return Refusal{e.field(), e.what()};
  }
  return std::nullopt;
}

TEST(HostileBoard, RefusedWithTheFieldNamed) {
  struct Case {
    std::string doc;
    std::string field;
    std::string fragment;
  };
  // For a name given twice, the refusal names the later entry, variables[2], not the first one.
  // Register aliases are handled the same way: "16" and "0x10" are one register, as are "0x4c" and
  // "0x04C", and the second spelling is the one named.
  const Case cases[] = {
      {variables(variable("A", "\"0xffffffff\"", "01")), "variables[0].attributes",
       "SetVariable accepts"},
      {variables(variable("A", "5", "01")), "variables[0].attributes", "got 0x5"},
      {variables(variable("A", "0", "01")), "variables[0].attributes", "got 0x0"},
      {variables(variable("A", "8", "01")), "variables[0].attributes", "got 0x8"},
      {variables(variable("A", "7", "")), "variables[0].data", "at least one byte"},
      {variables(variable("A\\u0000B", "7", "01")), "variables[0].name", "NUL"},
      {variables(variable(std::string(1025, 'N'), "7", "01")), "variables[0].name",
       "longer than 1024"},
      {variables(variable("A", "7", "01") + "," + variable("B", "7", "01") + "," +
                 variable("A", "7", "02")),
       "variables[2]", "listed once"},
      // Decimal strings with a leading zero are refused, never read as octal.
      {R"({"tsc_hz": "046"})", "tsc_hz", "without a leading zero"},
      {R"({"tsc_hz": "082"})", "tsc_hz", "without a leading zero"},
      {R"({"cmos": {"standard": {"010": 1}}})", "cmos.standard.010", "leading zero"},
      {R"({"tsc_hz": "0x"})", "tsc_hz", "as decimal or as hex"},
      {R"({"tsc_hz": "+5"})", "tsc_hz", "as decimal or as hex"},
      {R"({"tsc_hz": "0x-5"})", "tsc_hz", "as decimal or as hex"},
      // Chips on ports the platform's own devices decode (a chip also decodes port + 1).
      {R"({"superio": [{"port": "0xcf8", "key": "0x87", "id": 1}]})", "superio[0].port",
       "0xcf8 is one of the PCI configuration ports"},
      {R"({"superio": [{"port": "0xcfe", "key": "0x87", "id": 1}]})", "superio[0].port",
       "PCI configuration"},
      {R"({"superio": [{"port": "0x6f", "key": "0x87", "id": 1}]})", "superio[0].port",
       "0x70 is one of the CMOS ports"},
      {R"({"superio": [{"port": "0x72", "key": "none", "id": 1}]})", "superio[0].port", "CMOS"},
      {R"({"superio": [{"port": "0x7f", "key": "0x87", "id": 1}]})", "superio[0].port",
       "POST port"},
      {R"({"superio": [{"port": "0x40a", "key": "0x87", "id": 1}]})", "superio[0].port",
       "PM timer ports 0x408-0x40b"},
      {R"({"pci": [{"address": "00:1f.0", "registers": {"0x40": "0x502"}}],
           "superio": [{"port": "0x50b", "key": "0x87", "id": 1}]})",
       "superio[0].port", "register 0x40 of 00:1f.0"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1}],
           "boots": [{}, {"superio": [{"port": "0xcfc", "key": "0x87", "id": 1}]}]})",
       "boots[1].superio[0].port", "PCI configuration"},
      // One register written two ways: one of the values would be lost.
      {R"({"pci": [{"address": "00:1f.0", "registers": {"0x10": 1, "16": 2}}]})",
       "pci[0].registers.16", "each register listed once"},
      {R"({"pci": [{"address": "00:1f.0", "registers": {"0x4c": 1, "0x04C": 2}}]})",
       "pci[0].registers.0x4c", "each register listed once"},
  };
  // The trace keeps only the first 200 characters, so cases with long documents stay readable.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 200));
    const auto r = refusal(json::parse(c.doc));
    ASSERT_TRUE(r.has_value()) << "accepted";
    EXPECT_EQ(r->field, c.field);
    EXPECT_NE(r->message.find(c.fragment), std::string::npos) << r->message;
  }
}

TEST(HostileBoard, NeighboursOfTheRefusedValuesAreAccepted) {
  // Each port sits just outside a refused range, counting the port + 1 that a chip also decodes.
  // 0x6e decodes up to 0x6f, below CMOS at 0x70; 0x74 lies past 0x72, which is refused; 0x81 lies
  // past the 0x7f–0x80 pair; 0xcf6–0xcf7 lie below 0xcf8; 0x406–0x407 lie below, and 0x40c above,
  // 0x408–0x40b. A lone "0" is not a leading zero, and the leading-zero rule does not touch hex.
  const char *docs[] = {
      R"({"cmos": {"standard": {"0": "0"}}})",
      R"({"tsc_hz": "46"})",
      R"({"tsc_hz": "0x046"})",
      R"({"superio": [{"port": "0x6e", "key": "0x87", "id": 1},
                      {"port": "0x74", "key": "0x87", "id": 2},
                      {"port": "0x81", "key": "0x87", "id": 3},
                      {"port": "0xcf6", "key": "0x87", "id": 4},
                      {"port": "0x406", "key": "0x87", "id": 5},
                      {"port": "0x40c", "key": "0x87", "id": 6}]})",
      // The block disabled at power-on (bit 1 clear): only the driver's own placement is taken.
      R"({"pci": [{"address": "00:1f.0", "registers": {"0x40": "0x500"}}],
          "superio": [{"port": "0x508", "key": "0x87", "id": 1}]})",
  };
  for (const char *doc : docs) {
    SCOPED_TRACE(doc);
    const auto r = refusal(json::parse(doc));
    EXPECT_FALSE(r.has_value()) << r->message;
  }
  const sim::Board b = sim::parseBoard(json::parse(R"({"tsc_hz": "46"})"), "b.json");
  EXPECT_EQ(b.machine.tscHz, 46u) << "decimal, never octal";
  // Attributes SetVariable accepts, volatile ones included: those last for the first boot.
  for (const char *attributes : {"1", "2", "3", "6", "7"}) {
    SCOPED_TRACE(attributes);
    EXPECT_FALSE(refusal(json::parse(variables(variable("A", attributes, "01")))).has_value());
  }
}

TEST(HostileBoard, VariableLimitsAreTheStoresLimits) {
  // A name of exactly 1024 characters is accepted; the refused case has 1025.
  json one = json::parse(variables(variable(std::string(1024, 'N'), "7", "01")));
  EXPECT_FALSE(refusal(one).has_value()) << "a name of 1,024 characters fits";

  json big = json::parse(variables(variable("A", "7", "")));
  // Data is written as hex, two characters per byte, so 2 × kMaxVariableDataSize characters is
  // exactly the maximum, and two characters more is one byte over it.
  big["variables"][0]["data"] = std::string(2 * sim::kMaxVariableDataSize, '0');
  EXPECT_FALSE(refusal(big).has_value()) << "16 MiB of data fit";
  big["variables"][0]["data"] = std::string(2 * sim::kMaxVariableDataSize + 2, '0');
  auto r = refusal(big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->field, "variables[0].data");
  EXPECT_NE(r->message.find("at most 16777216 bytes"), std::string::npos) << r->message;
  // The message stays short even though the refused value is over 32 MiB of text.
  EXPECT_LT(r->message.size(), 300u) << "the data is not quoted";

  // Four full variables fill the store; one byte more is refused.
  json full = json::parse(R"({"variables": []})");
  // Four variables of maximum size reach the store's total, so the fifth, with one byte ("00"), is
  // refused, and the field named is that variable's data, not the list.
  for (int i = 0; i < 5; ++i) {
    json v = json::parse(variable("V" + std::to_string(i), "7", ""));
    v["data"] = i < 4 ? std::string(2 * sim::kMaxVariableDataSize, '0') : std::string("00");
    full["variables"].push_back(v);
  }
  r = refusal(full);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->field, "variables[4].data");
  EXPECT_NE(r->message.find("all variables together"), std::string::npos) << r->message;
}

// Names V0, V1, … are distinct, so a long list is refused only for its length, never as a repeated
// name.
json manyVariables(size_t count) {
  json list = json::array();
  for (size_t i = 0; i < count; ++i)
    list.push_back(
        {{"name", "V" + std::to_string(i)}, {"guid", kGuid}, {"attributes", 7}, {"data", "01"}});
  return {{"variables", list}};
}

TEST(HostileBoard, AsManyVariablesAsTheStoreHoldsLoadAndOneMoreIsRefused) {
  json doc = manyVariables(sim::kMaxVariables);
  EXPECT_EQ(sim::parseBoard(doc, "many.json").variables.size(), sim::kMaxVariables);
  doc["variables"].push_back(
      {{"name", "Extra"}, {"guid", kGuid}, {"attributes", 7}, {"data", "01"}});
  const auto r = refusal(doc);
  ASSERT_TRUE(r.has_value());
  // A list that is too long is refused as a whole, so the field is "variables" rather than the
  // extra entry.
  EXPECT_EQ(r->field, "variables");
  EXPECT_NE(r->message.find("at most 65536 variables"), std::string::npos) << r->message;
}

// A path in a fresh folder of its own, removed with the fixture.
class TempDir : public ::testing::Test {
protected:
  // The process id in the folder name keeps test processes running side by side apart; every test
  // in a fixture reuses the same folder, and TearDown removes it with its contents.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("boardfw-hostile-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string &name, const std::string &text) {
    const auto file = dir / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the caller loads it; the default open mode truncates an earlier file of the
    // same name.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
};

using HostileBoardFile = TempDir;

TEST_F(HostileBoardFile, DeepNestingIsRefusedBeforeAnythingRecurses) {
  // 65 levels is one past the limit. Depths of 70,000 and 1,000,000 must be refused from the raw
  // text by the same depth check, reported as "(syntax)".
  for (size_t depth : {65u, 70'000u, 1'000'000u}) {
    SCOPED_TRACE(depth);
    const auto file = write("deep.json", R"({"tsc_hz": )" + std::string(depth, '[') +
                                             std::string(depth, ']') + "}");
    try {
      sim::loadBoardFile(file);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), "(syntax)");
      EXPECT_NE(std::string(e.what()).find("at most 64 levels"), std::string::npos) << e.what();
    }
  }
  // 64 levels are within the bound: the value itself is what is wrong, and the message says
  // what it is without printing it.
  const auto file =
      write("ok.json", R"({"tsc_hz": )" + std::string(63, '[') + "1" + std::string(63, ']') + "}");
  try {
    sim::loadBoardFile(file);
    ADD_FAILURE() << "accepted";
  } catch (const sim::BoardError &e) {
    EXPECT_EQ(e.field(), "tsc_hz");
    EXPECT_NE(std::string(e.what()).find("got a list of 1 elements"), std::string::npos)
        << e.what();
  }
}

TEST_F(HostileBoardFile, AKeyGivenTwiceInOneObjectIsRefused) {
  struct Case {
    const char *doc;
    const char *key; // null: accepted
  };
  // A parsed JSON object cannot hold one key twice, so a repeat has to be caught while the text is
  // read; the refusal reports it as syntax.
  const Case cases[] = {
      {R"({"name": "a", "name": "b"})", "name"},
      {R"({"cmos": {"extended": {"0x68": 1, "0x68": 2}}})", "0x68"},
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1, "id": 2}]})", "id"},
      // The same key in two objects, or in an object and the one inside it, is no repetition.
      {R"({"superio": [{"port": "0x2e", "key": "0x87", "id": 1},
                       {"port": "0x4e", "key": "0x87", "id": 1}]})",
       nullptr},
      {R"({"smm": {"smm_instance": false}, "setup_data": {"PresenceCheckEnable": 0}})", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    const auto file = write("dup.json", c.doc);
    if (!c.key) {
      EXPECT_NO_THROW(sim::loadBoardFile(file));
      continue;
    }
    try {
      sim::loadBoardFile(file);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), "(syntax)");
      EXPECT_NE(std::string(e.what()).find(std::string("got \"") + c.key + "\" twice"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(HostileBoardFile, TooManyChipsAreABoardErrorNamingTheLimit) {
  // Numeric ports 0x1000, 0x1002, … are two apart, so no chip's pair of ports overlaps another's
  // and only the count can be refused.
  const auto board = [](int chips) {
    std::string doc = R"({"superio": [)";
    for (int i = 0; i < chips; ++i)
      doc += (i ? "," : "") + std::string(R"({"port": )") + std::to_string(0x1000 + 2 * i) +
             R"(, "key": "0x87", "id": 1})";
    return doc + "]}";
  };
  EXPECT_EQ(sim::loadBoardFile(write("ok.json", board(64))).machine.superio.size(), 64u);
  for (int chips : {65, 255}) {
    SCOPED_TRACE(chips);
    try {
      sim::loadBoardFile(write("many.json", board(chips)));
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), "superio");
      EXPECT_NE(std::string(e.what()).find("at most 64 chips"), std::string::npos) << e.what();
    }
  }
}

TEST(HostileBoardDocument, DeepNestingGivenAsADocumentIsRefused) {
  // Built in memory, this nests 100 arrays without any text to scan, so the depth limit must also
  // be checked on a parsed document, where it is reported at "(top level)".
  json deep = 1;
  for (int i = 0; i < 100; ++i)
    deep = json::array({std::move(deep)});
  const auto r = refusal(json{{"name", deep}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->field, "(top level)");
  EXPECT_NE(r->message.find("at most 64 levels"), std::string::npos) << r->message;
}

TEST(HostileBoardDocument, MessagesQuoteAShortExcerptOnly) {
  json list = json::array();
  for (int i = 0; i < 10'000; ++i)
    list.push_back(i);
  const std::string longString(100'000, 'x');
  // Each value is refused, and none may be quoted whole: a list of 10,000 numbers, a
  // 100,000-character string (also used once as a key), and a string of control bytes.
  const json docs[] = {
      {{"tsc_hz", list}},
      {{"tsc_hz", longString}},
      {{"ready_to_lock", json{{"k", list}}}},
      {{"variables", json::array({{{"name", "A"}, {"guid", kGuid}, {"data", list}}})}},
      {{longString, 1}},
      {{"tsc_hz", "\x01\x02"}},
  };
  for (const auto &doc : docs) {
    const auto r = refusal(doc);
    ASSERT_TRUE(r.has_value());
    SCOPED_TRACE(r->message);
    EXPECT_LT(r->message.size(), 400u);
    EXPECT_EQ(r->message.find('\x01'), std::string::npos) << "control bytes are escaped";
  }
  EXPECT_NE(refusal(docs[0])->message.find("a list of 10000 elements"), std::string::npos);
  // A long string is quoted by its first 40 characters followed by "...".
  EXPECT_NE(refusal(docs[1])->message.find("\"" + std::string(40, 'x') + "...\""),
            std::string::npos);
  EXPECT_NE(refusal(docs[5])->message.find("\\x01\\x02"), std::string::npos);
}

TEST(HostileBoard, LoosePciAddressesAreRefused) {
  // One spelling per function: "BB:DD.F" in hex, bus and device of one or two digits.
  const char *refused[] = {"00:00.0x", "0x0:0x1f.0x0", "-0:1f.0",   " 0:1f.0",  "0:1f.0 ",
                           "+0:1f.0",  "000:1f.0",     "00:001f.0", "00:1f.00", "00:1f",
                           "00:1f.",   ":1f.0",        "00-1f.0",   "00:1f.8",  "00:20.0",
                           "",         "00:1f.0\n",    "g0:1f.0"};
  for (const char *address : refused) {
    SCOPED_TRACE(address);
    const auto r = refusal(json{{"pci", json::array({{{"address", address}}})}});
    ASSERT_TRUE(r.has_value()) << "accepted";
    EXPECT_EQ(r->field, "pci[0].address");
    EXPECT_NE(r->message.find("a PCI address \"BB:DD.F\" in hex"), std::string::npos) << r->message;
  }
  const struct {
    const char *address;
    sim::PciAddress parsed;
  } accepted[] = {{"00:1f.0", {0, 0x1f, 0}},
                  {"0:1F.7", {0, 0x1f, 7}},
                  {"ff:00.1", {0xff, 0, 1}},
                  {"a:b.3", {0xa, 0xb, 3}}};
  for (const auto &c : accepted) {
    SCOPED_TRACE(c.address);
    const sim::Board b =
        sim::parseBoard(json{{"pci", json::array({{{"address", c.address}}})}}, "b.json");
    ASSERT_EQ(b.machine.pci.size(), 1u);
    EXPECT_EQ(b.machine.pci[0].address, c.parsed);
  }
}

TEST(HostileBoard, EachListHasAMaximum) {
  struct Case {
    const char *key;
    size_t maximum;
    json element; // one that would be accepted
  };
  const Case cases[] = {
      {"pci", sim::kMaxPciFunctions, {{"address", "00:1f.0"}}},
      {"faults", sim::kMaxFaultRules, {{"service", "SetVariable"}, {"status", "EFI_UNSUPPORTED"}}},
      {"boots", sim::kMaxBootChanges, json::object()},
      {"firmware_volumes", sim::kMaxFirmwareVolumes, {{"data", "00"}}},
      {"s3_tamper", sim::kMaxS3Tampers, "entry-value"},
      {"s3_smm_records", sim::kMaxSmmRecords, {{"address", 0x1000}, {"value", 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // nlohmann's json(n, value) makes a list of n copies, one more than the maximum, of an element
    // that would otherwise be accepted.
    const json list(c.maximum + 1, c.element);
    const auto r = refusal(json{{c.key, list}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->field, c.key);
    EXPECT_NE(
        r->message.find(fmt::format("of at most {} elements, got {}", c.maximum, c.maximum + 1)),
        std::string::npos)
        << r->message;
  }
  // A chip's registers: the list named where it stands.
  json chip = {{"port", "0x2e"}, {"key", "0x87"}, {"id", 1}};
  // The registers list sits inside a chip, so the refusal names its full path.
  chip["registers"] = json(sim::kMaxChipRegisters + 1, {{"ldn", 7}, {"reg", "0x30"}, {"value", 1}});
  const auto r = refusal(json{{"superio", json::array({chip})}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->field, "superio[0].registers");
}

TEST(HostileBoard, VariableNamesOutsideAsciiKeepEveryCharacter) {
  struct Case {
    const char *utf8;
    std::u16string utf16;
  };
  // The UTF-8 bytes of each name must come out as the same characters in UTF-16. A character above
  // U+FFFF becomes two code units, a surrogate pair, and U+FFFD written as itself is a valid
  // character, not a sign of damage.
  const Case cases[] = {
      {"Caf\xc3\xa9", u"Caf\u00e9"},
      {"Caf\xc3\xa8", u"Caf\u00e8"},
      {"\xe8\xa8\xad\xe5\xae\x9a", u"\u8a2d\u5b9a"},
      {"A\xf0\x9f\x98\x80", u"A\xD83D\xDE00"}, // one character above U+FFFF: a surrogate pair
      {"\xf4\x8f\xbf\xbf", u"\xDBFF\xDFFF"},   // U+10FFFF, the last there is
      {"\xef\xbf\xbd", u"\uFFFD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.utf8);
    json doc = {{"variables", json::array({{{"name", c.utf8}, {"guid", kGuid}, {"data", "01"}}})}};
    const sim::Board b = sim::parseBoard(doc, "names.json");
    ASSERT_EQ(b.variables.size(), 1u);
    EXPECT_EQ(b.variables[0].name, c.utf16);
    // Back out unchanged: the printed board reads in as the same board.
    EXPECT_EQ(sim::boardToJson(b)["variables"][0]["name"], c.utf8);
    const sim::Utf8Name back = sim::utf16ToUtf8(c.utf16);
    EXPECT_EQ(back.text, c.utf8);
    EXPECT_TRUE(back.loneSurrogates.empty());
  }
  // "Café" and "Cafè" are two variables, not one name given twice.
  json two = {
      {"variables", json::array({{{"name", cases[0].utf8}, {"guid", kGuid}, {"data", "01"}},
                                 {{"name", cases[1].utf8}, {"guid", kGuid}, {"data", "02"}}})}};
  EXPECT_EQ(sim::parseBoard(two, "two.json").variables.size(), 2u);
  // 512 characters above U+FFFF fill the 1,024 code units a name may have.
  std::string longest;
  // Each emoji is one character but two UTF-16 code units, so 512 of them make 1024 units, exactly
  // the limit; the limit counts code units, not characters or the 2048 bytes.
  for (int i = 0; i < 512; ++i)
    longest += "\xf0\x9f\x98\x80";
  EXPECT_FALSE(refusal(json{{"variables",
                             json::array({{{"name", longest}, {"guid", kGuid}, {"data", "01"}}})}})
                   .has_value());
}

TEST(HostileBoard, VariableNamesThatAreNotUtf8AreRefused) {
  // Made in code: a JSON text cannot carry these bytes, a document can.
  struct Case {
    std::string name;
    const char *fragment;
  };
  std::string tooLong;
  // 513 of these four-byte characters are two code units each, 1026 in all, two past the limit.
  for (int i = 0; i < 513; ++i)
    tooLong += "\xf0\x9f\x98\x80"; // 1,026 code units
  // Byte positions are counted from 0. In "Caf\xc3" the lead byte at 3 starts a two-byte character
  // with no second byte, and in "A\x80" the byte at 1 is a continuation byte with nothing to
  // continue.
  const Case cases[] = {
      {"Caf\xc3", "a character cut short at byte 3"},
      {"\xe8\xa8", "cut short"},
      {"\xc3"
       "A",
       "cut short"},
      {"\xc0\xaf", "begins no character"},
      {"\xe0\x80\xaf", "overlong form"},
      {"\xf0\x80\x80\xaf", "overlong form"},
      {"\xed\xa0\x80", "surrogate written as a character"},
      {"\xed\xbf\xbf", "surrogate written as a character"},
      {"\xf4\x90\x80\x80", "above U+10FFFF"},
      {"\xf5\x80\x80\x80", "begins no character"},
      {"A\x80", "continues no character at byte 1"},
      {"\xff", "begins no character"},
      {tooLong, "longer than 1024"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(sim::excerpt(c.name));
    const auto r = refusal(
        json{{"variables", json::array({{{"name", c.name}, {"guid", kGuid}, {"data", "01"}}})}});
    ASSERT_TRUE(r.has_value()) << "accepted";
    EXPECT_EQ(r->field, "variables[0].name");
    EXPECT_NE(r->message.find(c.fragment), std::string::npos) << r->message;
    // nlohmann's dump refuses strings that are not valid UTF-8, so the message must not copy the
    // bad bytes into it.
    EXPECT_TRUE(json(r->message).dump().size() > 0) << "the message is valid UTF-8";
  }
}

TEST(HostileBoard, LoneSurrogatesShowAsTheReplacementCharacterAndAreListed) {
  struct Case {
    std::u16string utf16;
    const char *utf8;
    std::vector<char16_t> lone;
  };
  // Each lone surrogate becomes U+FFFD, the bytes EF BF BD, and is listed in order. In the last
  // case the first D83D is followed by another high surrogate, so it stands alone, while the
  // second D83D pairs with DE00 into one four-byte character.
  const Case cases[] = {
      {u"A\xD800", "A\xef\xbf\xbd", {0xD800}},
      {u"\xDC00"
       u"B",
       "\xef\xbf\xbd"
       "B",
       {0xDC00}},
      {u"\xDC00\xD800", "\xef\xbf\xbd\xef\xbf\xbd", {0xDC00, 0xD800}}, // a pair reversed
      {u"\xD83D\xD83D\xDE00", "\xef\xbf\xbd\xf0\x9f\x98\x80", {0xD83D}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.utf8);
    const sim::Utf8Name name = sim::utf16ToUtf8(c.utf16);
    EXPECT_EQ(name.text, c.utf8);
    EXPECT_EQ(name.loneSurrogates, c.lone);
    EXPECT_NO_THROW(json(name.text).dump()) << "always valid UTF-8";
  }
}

// A board file read in time and memory that grow with its size only; each of these was once
// accepted, or took minutes, or ended with the whole of a number in the message.
TEST_F(HostileBoardFile, TextNoBoardNeedsIsRefusedWithItsPlaceNamed) {
  const auto repeat = [](const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
      out += s;
    return out;
  };
  // A list is n copies of element separated by commas.
  const auto list = [&](const std::string &element, size_t n) {
    return "[" + repeat(element + ",", n - 1) + element + "]";
  };
  struct Case {
    const char *what;
    std::string text;
    std::string field;
    std::string fragment;
  };
  const std::string huge(100'000, '9');
  // `{"name": "x"}` is 13 bytes long, so the NUL after it is at byte 13, and in the second case
  // the NUL follows 11 bytes. The 100,000 nines exceed any double and are quoted only by their
  // first digits.
  const Case cases[] = {
      {"text after a NUL byte", std::string(R"({"name": "x"})") + '\0' + " junk", "(syntax)",
       "without NUL bytes, got one at byte 13"},
      {"a NUL byte inside", std::string(R"({"name": "x)") + '\0' + R"("})", "(syntax)",
       "at byte 11"},
      {"a number no double holds", R"({"tsc_hz": )" + huge + "}", "tsc_hz",
       "a number within the range of a double, got 9999999999"},
      {"the same, where it stands",
       R"({"pci": [{"address": "00:1f.0", "registers": {"0x10": 1e999}}]})",
       "pci[0].registers.0x10", "range of a double, got 1e999"},
      {"a negative one", R"({"s3_smm_records": [{}, {"value": -)" + huge + "}]}",
       "s3_smm_records[1].value", "range of a double"},
      {"100,000 empty objects", R"({"faults": )" + list("{}", 100'000) + "}", "faults",
       "of at most 1024 elements, got 100000"},
      {"a list longer than any board's", R"({"name": )" + list("0", (size_t{1} << 20) + 1) + "}",
       "name", "at most 1048576 elements in one list or object"},
      {"the same, nested",
       R"({"boots": [{}, {"superio": )" + list("1", (size_t{1} << 20) + 1) + "}]}",
       "boots[1].superio", "at most 1048576 elements"},
      {"more values than any board has",
       [&] {
         // Eight lists of 1,000,000 zeros and one of 400,000 stay under the 1,048,576-element
         // limit per list but hold 8,400,000 values together, more than the 8,388,608 allowed in
         // one document.
         std::string doc = "{";
         for (int k = 0; k < 8; ++k)
           doc += "\"k" + std::to_string(k) + "\": " + list("0", 1'000'000) + ",";
         return doc + R"("l": )" + list("0", 400'000) + "}";
       }(),
       "(syntax)", "at most 8388608 JSON values"},
      {"syntax", R"({"name": "x",})", "(syntax)", "valid JSON"},
      {"PCI register aliases",
       R"({"pci": [{"address": "00:1f.0", "registers": {"0x10": 1, "16": 2}}]})",
       "pci[0].registers.16", "each register listed once"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = write("hostile.json", c.text);
    try {
      sim::loadBoardFile(file);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 400u) << "nothing is quoted whole";
    }
  }
}

// ---- store files

// Store file bytes as the format lays them out, with a correct CRC: what a damaged or forged
// file looks like when its checksum does not give it away.
class StoreBytes {
public:
  explicit StoreBytes(uint32_t count) {
    // The header is eight magic bytes, a 32-bit value 1, then the entry count, which entry() does
    // not update, so a header can claim more entries than follow.
    const char magic[8] = {'B', 'R', 'D', 'N', 'V', 'R', 'A', 'M'};
    bytes_.assign(magic, magic + 8);
    put32(1);
    put32(count);
  }
  StoreBytes &entry(const std::u16string &name, uint32_t attributes,
                    const std::vector<uint8_t> &data) {
    // The name length is in UTF-16 code units, and each unit is written low byte first; every
    // entry uses the same 16 bytes of 0x42 after its name.
    put32(static_cast<uint32_t>(name.size()));
    for (char16_t c : name) {
      bytes_.push_back(static_cast<uint8_t>(c));
      bytes_.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes_.insert(bytes_.end(), 16, 0x42);
    put32(attributes);
    put32(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Sealing works on a copy, so the builder can be sealed more than once; the CRC covers all bytes
  // before it and is appended little-endian.
  std::vector<uint8_t> sealed() const {
    StoreBytes copy = *this;
    copy.put32(sim::crc32(bytes_.data(), bytes_.size()));
    return copy.bytes_;
  }

private:
  void put32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

using HostileStoreFile = TempDir;

TEST_F(HostileStoreFile, RefusedWithTheEntryNamed) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *fragment;
  };
  const std::vector<uint8_t> one = {1};
  // Each case has a correct CRC, so only the contents can be refused. Attributes 6 are accepted in
  // a board file but refused here as volatile. StoreBytes(65537) has no entries at all, so the
  // count alone must cause the refusal.
  const Case cases[] = {
      {"all attribute bits", StoreBytes(1).entry(u"A", 0xFFFFFFFF, one).sealed(),
       "variable 0 (\"A\"): attributes 0xffffffff that SetVariable refuses"},
      {"runtime without boot-service access", StoreBytes(1).entry(u"A", 5, one).sealed(),
       "attributes 0x00000005"},
      {"no attributes", StoreBytes(1).entry(u"A", 0, one).sealed(), "attributes 0x00000000"},
      {"volatile", StoreBytes(2).entry(u"A", 7, one).entry(u"B", 6, one).sealed(),
       "variable 1 (\"B\"): a volatile variable"},
      {"no data", StoreBytes(1).entry(u"A", 7, {}).sealed(), "no data"},
      {"NUL in the name", StoreBytes(1).entry(std::u16string(u"A\0B", 3), 7, one).sealed(), "NUL"},
      {"lone high surrogate", StoreBytes(1).entry(u"A\xD800", 7, one).sealed(), "lone surrogate"},
      {"lone low surrogate",
       StoreBytes(1)
           .entry(u"\xDC00"
                  u"A",
                  7, one)
           .sealed(),
       "lone surrogate"},
      {"reversed pair", StoreBytes(1).entry(u"\xDC00\xD800", 7, one).sealed(), "lone surrogate"},
      {"too many", StoreBytes(65537).sealed(), "65537 variables, more than the store holds"},
      {"listed twice", StoreBytes(2).entry(u"A", 7, one).entry(u"A", 7, one).sealed(),
       "listed twice"},
  };
  const auto file = dir / "nv.bin";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream truncates and closes at the end of the statement, so load reads only
    // this case's bytes.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    try {
      sim::VariableStore::load(file);
      ADD_FAILURE() << "accepted";
    } catch (const sim::StoreFileError &e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // A surrogate pair is one character, and a name may carry it.
  const auto pair = StoreBytes(1).entry(u"A\xD83D\xDE00", 7, one).sealed();
  // The pair D83D DE00 is one character, so the same name checks that refuse lone surrogates
  // accept it.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(pair.data()),
             static_cast<std::streamsize>(pair.size()));
  EXPECT_EQ(sim::VariableStore::load(file).all().size(), 1u);
}

// ---- firmware volumes

TEST(HostileVolume, TwoFilesOfTheSameNameAreRefused) {
  const sim::Guid a = *sim::Guid::parse("11111111-2222-3333-4444-555555555555");
  const sim::Guid b = *sim::Guid::parse("66666666-7777-8888-9999-AAAAAAAAAAAA");
  std::vector<uint8_t> image =
      sim::fv::FvBuilder().addRawFile(a, {1, 2, 3}).addRawFile(b, {4, 5, 6}).build();
  const auto parsed = sim::fv::FirmwareVolume::parse(image);
  ASSERT_TRUE(parsed) << parsed.error;
  // Rename the second file to the first one's name, its header checksum kept right.
  const size_t at = parsed.volume->files()[1].offset;
  uint8_t &checksum = image[at + offsetof(sim::fv::FileHeader, headerChecksum)];
  for (size_t i = 0; i < 16; ++i) {
    checksum = static_cast<uint8_t>(checksum + image[at + i] - a.bytes()[i]);
    image[at + i] = a.bytes()[i];
  }
  const auto again = sim::fv::FirmwareVolume::parse(image);
  ASSERT_FALSE(again);
  // The second file's name now repeats the first one's, so parsing has to refuse the volume,
  // naming the offset of the earlier file.
  EXPECT_NE(again.error.find("is already used by the file at"), std::string::npos) << again.error;
}

} // namespace
