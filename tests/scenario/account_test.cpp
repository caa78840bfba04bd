// The published account of the default board: the keys scripts rely on, and what two boots in a
// row show about the variables.
#include "tools/boardsim/account.h"

#include "sim/board/board_json.h"
#include "sim/services/core/fault_injector.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

// Each boot compares the store against a snapshot taken just before it, so the first boot of a
// fresh platform shows the two configuration variables as "created" and the second, which finds
// them already written, as "kept".
TEST(Account, DefaultBoardTwoBootsCreateThenKeepTheConfigurationVariables) {
  sim::Platform platform(sim::defaultBoard(), sim::PlatformOptions{.trace = true});
  std::vector<nlohmann::json> boots;
  for (int i = 0; i < 2; ++i) {
    // The snapshot has to come before boot(), which writes the store; a copy taken afterwards
    // would make every variable read "kept", even on the first boot.
    const sim::VariableStore before = platform.variables();
    auto report = platform.boot();
    auto boot = boardsim::makeBootAccount(report);
    boardsim::markVariableChanges(boot, before);
    boots.push_back(boardsim::toJson(boot));
  }
  for (const char *expected : {"created", "kept"}) {
    // The first letter picks the boot: "created" is checked against boots[0], "kept" against
    // boots[1].
    const auto &b = boots[expected[0] == 'c' ? 0 : 1];
    // The two configuration variables; the board's "Setup" variable is kept as it was.
    std::vector<nlohmann::json> config;
    for (const auto &v : b["variables"])
      if (v["guid"] == "59D1C24F-50F1-401A-B101-F33E0DAED443")
        config.push_back(v);
    ASSERT_EQ(config.size(), 2u);
    for (const auto &v : config) {
      EXPECT_EQ(v["since_previous_boot"], expected) << v["name"];
      EXPECT_EQ(v["attributes"], 7);
      // The data is hex text with two characters per byte, so a 159-byte variable shows as 318
      // characters.
      EXPECT_EQ(v["data"].get<std::string>().size(), 2u * 159);
      EXPECT_EQ(v["decoded"]["chip_count"], 1);
    }
  }
  // The remaining keys are checked on the second boot, whose variables were all present before it.
  const auto &b = boots[1];
  for (const char *key :
       {"modules", "variables", "interfaces", "acpi_tables", "reset", "pei", "dxe"})
    EXPECT_TRUE(b.contains(key)) << key;
  // A null reset means this boot ended without asking for one.
  EXPECT_TRUE(b["reset"].is_null());
  ASSERT_EQ(b["interfaces"].size(), 2u);
  EXPECT_EQ(b["interfaces"][0]["guid"], "46EE8A89-C3AB-4B35-AEC1-4918E56B091C");
  EXPECT_EQ(b["interfaces"][0]["base"], "0x3f8");
  EXPECT_EQ(b["interfaces"][0]["irq"], 4);
  EXPECT_EQ(b["interfaces"][1]["uid"], 1);
  ASSERT_EQ(b["acpi_tables"].size(), 1u);
  EXPECT_EQ(b["acpi_tables"][0]["oem_table_id"], "TOLMSIO");
  EXPECT_EQ(b["pei"]["probes"].size(), 9u);
  EXPECT_TRUE(b["pei"]["probes"][1]["answered"].get<bool>());
}

// Names outside ASCII are shown as they are, in UTF-8: two names that differ in one accent are
// two entries, and a variable that was there before is "kept", not "created" again.
TEST(Account, VariableNamesOutsideAsciiAreShownAsTheyAre) {
  // The dereference relies on the literal GUID parsing.
  const sim::Guid guid = *sim::Guid::parse("A04A27F4-DF00-4D42-B552-39511302113D");
  sim::VariableStore before;
  for (const std::u16string &name :
       {std::u16string(u"Caf\u00e9"), std::u16string(u"Caf\u00e8"),
        std::u16string(u"A\xD83D\xDE00"), std::u16string(u"Gone\u00e9")})
    before.put(name, guid, {7, {1}});
  // The store after the boot is the one before minus one name and plus one name, so the comparison
  // yields kept, removed and created entries.
  sim::VariableStore after = before;
  after.erase(u"Gone\u00e9", guid);
  // The lone high surrogate is replaced by U+FFFD in the shown name, and the entry gets a
  // name_note that says so.
  after.put(u"A\xD800", guid, {7, {2}}); // no store holds such a name; the account still shows it
  // The entries come from the later store; markVariableChanges then sets since_previous_boot from
  // the earlier store and collects into removed the names found only in the earlier one.
  std::vector<boardsim::VariableOutcome> variables = boardsim::variablesOutcome(after);
  std::vector<boardsim::RemovedVariable> removed;
  boardsim::markVariableChanges(variables, removed, before);
  nlohmann::json boot = {{"variables", boardsim::variablesJson(variables)},
                         {"variables_removed", nlohmann::json::array()}};
  for (const auto &r : removed)
    boot["variables_removed"].push_back({{"name", r.name}, {"guid", r.guid.str()}});

  // Entries are keyed by their UTF-8 name, so two names that encoded to the same text would
  // collapse into one key and fail the size check.
  std::map<std::string, nlohmann::json> shown;
  for (const auto &v : boot["variables"])
    shown[v["name"].get<std::string>()] = v;
  // The expected names are the UTF-8 encodings of the UTF-16 names put into the store above.
  const struct {
    const char *name;
    const char *since;
  } expected[] = {{"Caf\xc3\xa9", "kept"},
                  {"Caf\xc3\xa8", "kept"},
                  {"A\xf0\x9f\x98\x80", "kept"},
                  {"A\xef\xbf\xbd", "created"}};
  ASSERT_EQ(shown.size(), std::size(expected)) << boot.dump();
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(shown.contains(e.name)) << boot.dump();
    EXPECT_EQ(shown[e.name]["since_previous_boot"], e.since);
  }
  EXPECT_EQ(shown["A\xef\xbf\xbd"]["name_note"],
            "the name holds a lone surrogate (U+D800), shown as U+FFFD");
  EXPECT_FALSE(shown["Caf\xc3\xa9"].contains("name_note"));
  ASSERT_EQ(boot["variables_removed"].size(), 1u);
  EXPECT_EQ(boot["variables_removed"][0]["name"], "Gone\xc3\xa9");
  // nlohmann::json's dump throws on invalid UTF-8 by default, so this checks that no name was
  // passed through unencoded.
  EXPECT_NO_THROW(boot.dump()) << "every name is valid UTF-8";
}

// One boot of the default board, checked against the Ethernet policy's result at 01:00.0 and the
// records and cells it leaves behind.
TEST(Account, DefaultBoardShowsThePciPolicyAtWork) {
  sim::Platform platform(sim::defaultBoard(), sim::PlatformOptions{.trace = true});
  auto report = platform.boot();
  const auto b = boardsim::bootAccount(report);
  ASSERT_EQ(b["nics"].size(), 1u);
  EXPECT_EQ(b["nics"][0]["address"], "01:00.0");
  EXPECT_EQ(b["nics"][0]["registers"]["0xe00"], "0xb00");
  EXPECT_EQ(b["nics"][0]["registers"]["0xe30"], "0x70000");
  EXPECT_FALSE(b["tsc_frequency_hz"].is_null());
  EXPECT_EQ(b["boot_script"]["state"]["Closed"], 1);
  ASSERT_EQ(b["boot_script"]["entries"].size(), 2u);
  EXPECT_EQ(b["boot_script"]["entries"][0]["address"], "0x20000e00");
  // The entry data is the little-endian bytes of the 32-bit value 0xB00: 00 0b 00 00.
  EXPECT_EQ(b["boot_script"]["entries"][0]["data"], "000b0000");
  EXPECT_EQ(b["lockboxes"].size(), 3u);
  // Cells 0x68 and 0x69 hold a counter and its complement; 0x0 with 0xff is the cleared pair.
  EXPECT_EQ(b["cmos"]["extended"]["0x68"], "0x0");
  EXPECT_EQ(b["cmos"]["extended"]["0x69"], "0xff");
  EXPECT_EQ(b["presence"]["checked"], true);
  EXPECT_EQ(b["presence"]["cells_written"]["0x68"], "0x0");
  EXPECT_GT(b["policy_accesses"]["entry"]["total"].get<size_t>(), 0u);
  EXPECT_EQ(b["ended_by"], "ready-to-boot reached");
}

// Runs the boardsim executable through the shell on a board whose presence device is missing; the
// paths come from compile definitions.
TEST(Account, APresenceSeriesFromTheCommandLineRunsTenResetsThenGoesOn) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("boardsim-presence-series-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "account.json";
  const std::string command = std::string(BOARDSIM_PATH) + " --board " + BOARDFW_SOURCE_DIR +
                              "/docs/boards/presence-missing.json" + " --boots 11 --json > " +
                              out.string();
  // std::system returns the shell's status, so any non-zero exit of boardsim fails here.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out);
  const auto account = nlohmann::json::parse(in);
  ASSERT_EQ(account["boots"].size(), 11u);
  // Boots 1 to 10 each end in a cold reset, with the counter in cell 0x68 standing at the boot's
  // own number.
  for (size_t i = 0; i < 10; ++i) {
    const auto &boot = account["boots"][i];
    EXPECT_EQ(boot["reset"]["type"], "cold") << i;
    // "{:#x}" formats i + 1 as "0x1" up to "0xa", the same hex form the account uses.
    EXPECT_EQ(boot["cmos"]["extended"]["0x68"], fmt::format("{:#x}", i + 1)) << i;
    EXPECT_EQ(boot["ended_by"], "cold reset during the DXE drivers' entries") << i;
  }
  // The eleventh boot has used up the retries: no reset, the counter cleared, and the boot goes on
  // far enough to create its three lockboxes.
  EXPECT_TRUE(account["boots"][10]["reset"].is_null());
  EXPECT_EQ(account["boots"][10]["cmos"]["extended"]["0x68"], "0x0");
  EXPECT_EQ(account["boots"][10]["lockboxes"].size(), 3u);
  std::filesystem::remove_all(dir);
}

// Every service a boot of the default board calls is one a fault rule may name: a stand-in that
// counts a service under a new name must add it to the list, or rules for it would be refused.
TEST(Account, EveryServiceTheDefaultBoardCallsCanBeFaulted) {
  sim::Platform platform(sim::defaultBoard(), sim::PlatformOptions{.trace = true});
  const auto report = platform.boot();
  // An empty count would make the loop below pass without checking anything.
  ASSERT_FALSE(report.faults->callCounts().empty());
  for (const auto &[service, calls] : report.faults->callCounts())
    EXPECT_TRUE(sim::isFaultableService(service)) << service;
}

// Serialises the default board, replaces the given top-level keys with doc.update, and parses the
// result back, so each test changes only what it names.
nlohmann::json bootOf(const nlohmann::json &changes) {
  nlohmann::json doc = sim::boardToJson(sim::defaultBoard());
  doc.update(changes);
  sim::Board board = sim::parseBoard(doc, "test.json", sim::defaultModuleDirectory());
  sim::Platform platform(board, sim::PlatformOptions{.trace = true});
  return boardsim::bootAccount(platform.boot());
}

// The SetVariable rule asks for call 1000, more than a boot makes, so it never fires and is listed
// with the number of calls actually made; the InstallPpi rule on call 1 does fire.
TEST(Account, FaultRulesThatNeverFiredAreListedWithTheCallsMade) {
  const auto b =
      bootOf({{"faults",
               {{{"service", "SetVariable"}, {"call", 1000}, {"status", "EFI_UNSUPPORTED"}},
                {{"service", "InstallPpi"}, {"call", 1}, {"status", "EFI_UNSUPPORTED"}}}}});
  ASSERT_EQ(b["faults_not_fired"].size(), 1u) << b["faults_not_fired"];
  const auto &rule = b["faults_not_fired"][0];
  EXPECT_EQ(rule["service"], "SetVariable");
  EXPECT_EQ(rule["call"], 1000);
  EXPECT_EQ(rule["status"], "EFI_UNSUPPORTED");
  EXPECT_GT(rule["calls_made"].get<uint32_t>(), 0u);
  EXPECT_LT(rule["calls_made"].get<uint32_t>(), 1000u);
  EXPECT_EQ(b["faults_fired"], nlohmann::json::array({"InstallPpi#1"}));
}

// A case without a reason expects one installed table and no note; the others expect no table and
// a note that contains the reason.
TEST(Account, ABootWithoutAnAcpiTableSaysWhy) {
  struct Case {
    const char *name;
    nlohmann::json changes;
    const char *reason; // null: a table was installed
  };
  const Case cases[] = {
      {"default board", nlohmann::json::object(), nullptr},
      {"no volumes",
       {{"firmware_volumes", nlohmann::json::array()}, {"drivers_volume", nullptr}},
       "lists no firmware volumes"},
      {"no ACPI support", {{"acpi_support", false}}, "no ACPI support service"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = bootOf(c.changes);
    if (!c.reason) {
      EXPECT_EQ(b["acpi_tables"].size(), 1u);
      EXPECT_TRUE(b["acpi_tables_note"].is_null());
      // The checks for the missing-table cases below do not apply to the default board.
      continue;
    }
    EXPECT_TRUE(b["acpi_tables"].empty());
    ASSERT_TRUE(b["acpi_tables_note"].is_string());
    EXPECT_NE(b["acpi_tables_note"].get<std::string>().find(c.reason), std::string::npos)
        << b["acpi_tables_note"];
  }
}

// Given the previous boot's account, printBootText prints a single line when only the boot number
// differs, and the full text as soon as anything else changes.
TEST(Account, ABootEqualToTheOneBeforeIsToldInOneLine) {
  sim::Platform platform(sim::defaultBoard(), sim::PlatformOptions{.trace = true});
  const boardsim::BootAccount first = boardsim::makeBootAccount(platform.boot());
  // A copy whose boot number alone differs from the first boot.
  boardsim::BootAccount second = first;
  second.boot = 2;
  std::ostringstream same;
  boardsim::printBootText(second, &first, same);
  EXPECT_EQ(same.str(), "== Boot 2 == the same as boot 1\n");
  // Changing only how the boot ended is enough to bring back the full text.
  second.endedBy = "stopped after PEI";
  std::ostringstream differs;
  boardsim::printBootText(second, &first, differs);
  EXPECT_NE(differs.str().find("Boot ended: stopped after PEI"), std::string::npos);
}

// A line longer than the width breaks at the last space that fits. The rest goes on a new line
// indented four columns deeper than the line's own indentation: "  aa bb cc dd ee" at width 11
// continues at six spaces. A word with no space before the width is cut at the width.
TEST(FitColumns, BreaksLongLinesAtSpacesAndIndentsTheRest) {
  struct Case {
    const char *name;
    std::string text;
    size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"short lines stay", "ab cd\n  ef\n", 10, "ab cd\n  ef\n"},
      {"exactly the width", "abcde fghij\n", 11, "abcde fghij\n"},
      {"broken at the last space that fits", "aa bb cc dd\n", 8, "aa bb cc\n    dd\n"},
      {"continuation deeper than the indentation", "  aa bb cc dd ee\n", 11,
       "  aa bb cc\n      dd ee\n"},
      {"one long word cut at the width", "abcdefghijkl\n", 8, "abcdefgh\n    ijkl\n"},
      {"a last line without newline gets one", "ab", 10, "ab\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boardsim::fitColumns(c.text, c.width), c.expected);
  }
}

} // namespace
