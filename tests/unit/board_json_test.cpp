// Board files: the template round-trips, and bad files are refused with file, field and
// expectation named.
#include "sim/board/board_json.h"
#include "sim/board/board_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The default board is printed, parsed back and printed again; the two documents must be equal, so
// every key boardToJson writes has to be one that parseBoard reads back to the same value. The
// last three checks pin the one Super I/O chip the template carries.
TEST(BoardJson, DefaultBoardTemplateParsesBackToTheSameBoard) {
  const sim::Board def = sim::defaultBoard();
  const json doc = sim::boardToJson(def);
  const sim::Board back = sim::parseBoard(doc, "template.json");
  EXPECT_EQ(sim::boardToJson(back), doc);
  ASSERT_EQ(back.machine.superio.size(), 1u);
  EXPECT_EQ(back.machine.superio[0].port, 0x2E);
  EXPECT_EQ(back.machine.superio[0].key, 0x87);
}

// One document mixes the accepted spellings: numbers as JSON integers or hex strings (port 46 and
// "0x164e"), "key": "none" for a chip without an entry key, "data" as hex byte pairs separated by
// spaces, and fault statuses as hex or by EFI status name.
TEST(BoardJson, AcceptsIntegersAndHexStringsAndKeylessChips) {
  const json doc = json::parse(R"({
    "superio": [{"port": 46, "key": "0x87", "id": "0x52"},
                {"port": "0x164e", "key": "none", "id": 244, "answers_keyed_probe": false}],
    "variables": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D",
                   "attributes": 7, "data": "00 01 ff"}],
    "faults": [{"service": "InstallPpi", "call": 1, "status": "0x8000000000000003"},
               {"service": "SetVariable", "call": 2, "status": "EFI_DEVICE_ERROR"},
               {"service": "SmmAllocatePool", "call": 0, "status": "EFI_OUT_OF_RESOURCES"}]
  })");
  const sim::Board b = sim::parseBoard(doc, "b.json");
  ASSERT_EQ(b.machine.superio.size(), 2u);
  // "none" leaves the key optional empty rather than storing a number.
  EXPECT_FALSE(b.machine.superio[1].key.has_value());
  // answers_keyed_probe is accepted here only because this chip has no key; on a keyed chip the
  // next test expects it refused.
  EXPECT_FALSE(b.machine.superio[1].answersKeyedProbe);
  EXPECT_EQ(b.variables.at(0).data, (std::vector<uint8_t>{0x00, 0x01, 0xFF}));
  // A hex string may use all 64 bits; the value is stored unchanged, top bit included.
  EXPECT_EQ(b.faults.at(0).status, 0x8000000000000003ull);
  // Statuses by the names the account prints.
  EXPECT_EQ(b.faults.at(1).status, 0x8000000000000007ull);
  // EFI_OUT_OF_RESOURCES maps to UEFI code 9 with the error bit set, as EFI_DEVICE_ERROR maps to
  // 7.
  EXPECT_EQ(b.faults.at(2).status, 0x8000000000000009ull);
}

// Each document must be refused with a BoardError that repeats the file name given to parseBoard
// and names the offending field by its path: array indexes in brackets, object keys after dots, as
// in "pci[0].registers.0x4d". The error must also contain the quoted piece of the explanation. A
// document that parses counts as a failure.
TEST(BoardJson, BadFilesNameTheFieldAndWhatWasExpected) {
  struct Case {
    const char *doc;
    const char *field;
    const char *expected; // a piece of the message
  };
  // Some cases turn on a number. Port 0xffff is refused because the stated range ends at 0xfffe. A
  // second chip at 0x2f collides with one at 0x2e just as a second 0x2e does. "0xe00" and "3584"
  // are the same offset (0xE00 = 3584), as are "0x0e" and "14", so the second spelling is a
  // duplicate. "drivers_volume" with one volume allows only index 0. 1.0 is refused though whole,
  // and 4.6e1 is reported as 46.0.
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
      // Counts, indexes and frequencies give their range in decimal, from their real minimum.
      {R"({"tsc_hz": 0})", "tsc_hz", "(1 to 100000000000), got the number 0"},
      {R"({"s3": 101})", "s3", "(0 to 100), got the number 101"},
      {R"({"faults": [{"service": "ReadSection", "call": -1, "status": 1}]})", "faults[0].call",
       "(0 to 4294967295), got the number -1"},
      {R"({"cmos": {"seed": "x"}})", "cmos.seed", "(0 to 18446744073709551615)"},
      {R"({"firmware_volumes": [{"data": "00"}], "drivers_volume": 1})", "drivers_volume",
       "(0 to 0), got the number 1"},
      // A number with a fraction or an exponent is no integer, whole or not: said so.
      {R"({"s3": 1.0})", "s3",
       "(0 to 100) as an integer, without a decimal point or exponent, got the number 1.0"},
      {R"({"superio": [{"port": 4.6e1, "key": "0x87", "id": 1}]})", "superio[0].port",
       "(0 to 0xfffe) as an integer, without a decimal point or exponent, got the number 46.0"},
      {R"({"pm_timer": 1})", "pm_timer", "or null (no PM timer)"},
      {R"({"faults": [{"service": "ReadSection", "call": 0, "status": 0}]})", "faults[0].status",
       "error status"},
      {R"({"faults": [{"service": "ReadSection", "status": "EFI_SUCCESS"}]})", "faults[0].status",
       "error status"},
      {R"({"faults": [{"service": "ReadSection", "status": "EFI_BROKEN"}]})", "faults[0].status",
       "by name (\"EFI_DEVICE_ERROR\") or number"},
      {R"({"faults": [{"service": "SetVariabel", "status": "EFI_UNSUPPORTED"}]})",
       "faults[0].service", "got the string \"SetVariabel\""},
      {R"({"faults": [{"service": "setvariable", "status": "EFI_UNSUPPORTED"}]})",
       "faults[0].service", "a service the platform counts"},
      {R"({"faults": [{"service": 7, "status": "EFI_UNSUPPORTED"}]})", "faults[0].service",
       "got the number 7"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000000"}, "mmio": [1]}]})",
       "pci[0].mmio", "an object"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000000"},
                    "mmio": {"0xe02": 1}}]})",
       "pci[0].mmio.0xe02", "dword-aligned"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000000"},
                    "mmio": {"0x20000": 1}}]})",
       "pci[0].mmio.0x20000", "register offset"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000000"},
                    "mmio": {"0xe00": 1, "3584": 2}}]})",
       "pci[0].mmio.3584", "once"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000000"},
                    "mmio": {"0xe00": "0x100000000"}}]})",
       "pci[0].mmio.0xe00", "32-bit value"},
      {R"({"pci": [{"address": "01:00.0", "mmio": {}}]})", "pci[0].mmio", "BAR0"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0xe001"}, "mmio": {}}]})",
       "pci[0].mmio", "I/O BAR"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000800"}, "mmio": {}}]})",
       "pci[0].mmio", "4 KiB"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0xe0000000"}, "mmio": {}}]})",
       "pci[0].mmio", "PCI configuration window"},
      {R"({"pci": [{"address": "01:00.0", "registers": {"0x10": "0x30000000"}, "mmio": {}},
                   {"address": "02:00.0", "registers": {"0x10": "0x3001f000"}, "mmio": {}}]})",
       "pci[1].mmio", "pci[0]"},
      {R"({"cmos": {"extended": {"0x80": 1}}})", "cmos.extended.0x80", "cell index"},
      {R"({"cmos": {"standard": {"0x0e": 256}}})", "cmos.standard.0x0e", "a byte"},
      {R"({"cmos": {"standard": {"0x0e": 1, "14": 2}}})", "cmos.standard.14", "once"},
      {R"({"cmos": {"battery_lost": 1}})", "cmos.battery_lost", "true or false"},
      {R"({"cmos": {"high": {}}})", "cmos.high", "known keys"},
      {R"({"pm_timer": {"start": "0x1000000"}})", "pm_timer.start", "24-bit"},
      {R"({"pm_timer": {"frozen": "yes"}})", "pm_timer.frozen", "true or false"},
      {R"({"setup_data": 1})", "setup_data", "null"},
      {R"({"setup_data": {"PresenceDeviceId": "0x10000"}})", "setup_data.PresenceDeviceId",
       "device ID"},
      {R"({"setup_data": {"EthernetRegE00Enable": 256}})", "setup_data.EthernetRegE00Enable",
       "a byte"},
      {R"({"setup_data": {"ethernetRegE00Enable": 1}})", "setup_data.ethernetRegE00Enable",
       "known keys"},
      {R"({"pcd": "no"})", "pcd", "true or false"},
      {R"({"smm": {"base2": 0}})", "smm.base2", "true or false"},
      {R"({"smm": {"lockbox": true}})", "smm.lockbox", "known keys"},
      {R"({"ready_to_lock": "later"})", "ready_to_lock", "before_drivers"},
      {R"({"ready_to_lock": null})", "ready_to_lock", "after_drivers"},
      {R"({"tsc_table_hz": -1})", "tsc_table_hz", "TSC frequency"},
  };
  // Each case is parsed on its own, so one refused case never stops the rest.
  for (const auto &c : cases) {
    // The trace prints the document with any failure, the only way to tell the cases apart in the
    // output.
    SCOPED_TRACE(c.doc);
    try {
      sim::parseBoard(json::parse(c.doc), "bad.json");
      // Reached only when parseBoard returns, so an accepted document fails the case instead of
      // passing silently.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      // The file name is the label passed in, not read from the document, so "bad.json" is
      // expected for every case.
      EXPECT_EQ(e.file(), "bad.json");
      EXPECT_EQ(e.field(), c.field);
      // Only a piece of the message is matched, so the wording around it may change; the whole
      // message is printed when the piece is absent.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// The platform keys are parsed into their Board fields, then printed and parsed again. In "mmio",
// "0xe00" and decimal "3632" (0xE30) are both register offsets, and 65536 is 0x10000. The expected
// list puts 0xE00 before 0xE30 although nlohmann::json's default object sorts the key "3632"
// before "0xe00", so the entries come out ordered by offset.
TEST(BoardJson, PlatformKeysParseAndPrintBackToTheSameBoard) {
  const sim::Board b = sim::parseBoard(json::parse(R"({
    "pci": [{"address": "01:00.0", "registers": {"0x0": "0x15338086", "0x10": "0x0000000c",
                                                 "0x14": "0x2000"},
             "mmio": {"0xe00": "0x400", "3632": 65536}}],
    "cmos": {"standard": {"0x0e": "0x00"}, "extended": {"0x68": "0x09", "0x69": "0xf6"},
             "battery_lost": true, "seed": 7},
    "pm_timer": {"start": "0xffff00", "frozen": true},
    "setup_data": {"PresenceCheckEnable": 1, "PresenceDeviceId": "0x1533"},
    "pcd": false,
    "smm": {"smm_instance": true},
    "ready_to_lock": "before_drivers",
    "tsc_table_hz": "1600000000"
  })"),
                                       "b.json");
  ASSERT_EQ(b.machine.pci.size(), 1u);
  ASSERT_TRUE(b.machine.pci[0].mmio.has_value());
  EXPECT_EQ(*b.machine.pci[0].mmio,
            (std::vector<sim::RegisterInit>{{0xE00, 0x400}, {0xE30, 0x10000}}));
  EXPECT_TRUE(b.cmos.batteryLost);
  EXPECT_EQ(b.cmos.seed, 7u);
  EXPECT_EQ(b.cmos.extended, (std::map<uint8_t, uint8_t>{{0x68, 0x09}, {0x69, 0xF6}}));
  EXPECT_EQ(b.machine.pmTimer, (sim::PmTimerConfig{.start = 0xFFFF00, .frozen = true}));
  // setup_data keys left out of the object are 0, here ethernetRegE00Enable and presenceVendorId.
  EXPECT_EQ(b.setupData, (sim::SetupDataInit{.ethernetRegE00Enable = 0,
                                             .presenceCheckEnable = 1,
                                             .presenceDeviceId = 0x1533,
                                             .presenceVendorId = 0}));
  EXPECT_FALSE(b.pcdProtocol);
  // Only smm_instance is given; communication and base2 keep their default true, as the next
  // test's defaults show.
  EXPECT_EQ(b.smm, (sim::SmmInit{.communication = true, .base2 = true, .smmInstance = true}));
  EXPECT_EQ(b.readyToLock, sim::ReadyToLock::BeforeDrivers);
  // A decimal string is accepted for the frequency as well as a number.
  EXPECT_EQ(b.tscTableHz, 1'600'000'000u);

  // The printed form must parse back and reprint identically, and the CMOS cells, mmio list and
  // setup data must survive the trip.
  const json printed = sim::boardToJson(b);
  const sim::Board back = sim::parseBoard(printed, "printed.json");
  EXPECT_EQ(sim::boardToJson(back), printed);
  EXPECT_EQ(back.cmos, b.cmos);
  EXPECT_EQ(back.machine.pci[0].mmio, b.machine.pci[0].mmio);
  EXPECT_EQ(back.setupData, b.setupData);
}

// A document without the platform keys and one that gives them as null or empty objects must give
// the same defaults. null is accepted for setup_data and tsc_table_hz here, while the refusal
// cases show that "ready_to_lock": null is refused.
TEST(BoardJson, PlatformKeysLeftOutTakeTheirDefaults) {
  const char *docs[] = {R"({})", R"({"setup_data": null, "tsc_table_hz": null, "smm": {},
                                   "cmos": {}, "pm_timer": {}})"};
  for (const char *doc : docs) {
    SCOPED_TRACE(doc);
    const sim::Board b = sim::parseBoard(json::parse(doc), "b.json");
    EXPECT_FALSE(b.setupData.has_value());
    EXPECT_TRUE(b.pcdProtocol);
    EXPECT_EQ(b.smm, (sim::SmmInit{.communication = true, .base2 = true, .smmInstance = false}));
    EXPECT_EQ(b.readyToLock, sim::ReadyToLock::AfterDrivers);
    EXPECT_FALSE(b.tscTableHz.has_value());
    // Without battery loss and without cells, boot 1's CMOS banks are the default-constructed
    // ones.
    EXPECT_EQ(b.machineForBoot(1).cmos, sim::CmosBanks{});
    EXPECT_EQ(b.machine.pmTimer, sim::PmTimerConfig{});
  }
  // "none" is a third ready_to_lock value besides before_drivers and after_drivers.
  const sim::Board none = sim::parseBoard(json::parse(R"({"ready_to_lock": "none"})"), "b.json");
  EXPECT_EQ(none.readyToLock, sim::ReadyToLock::None);
  // An empty setup_data object is not the same as leaving the key out: it yields a present
  // SetupDataInit rather than an empty optional.
  const sim::Board empty = sim::parseBoard(json::parse(R"({"setup_data": {}})"), "b.json");
  EXPECT_EQ(empty.setupData, sim::SetupDataInit{}) << "an empty producer: every field 0";
}

// `"pm_timer": null` is a board without the timer: nothing decodes its ports, and the board prints
// back the same way.
TEST(BoardJson, ANullPmTimerIsABoardWithoutOne) {
  const sim::Board b = sim::parseBoard(json::parse(R"({"pm_timer": null})"), "b.json");
  EXPECT_FALSE(b.machine.pmTimer.fitted);
  const json printed = sim::boardToJson(b);
  // The printer writes null for a missing timer rather than dropping the key, and parsing that
  // null gives the unfitted timer again.
  EXPECT_TRUE(printed["pm_timer"].is_null());
  EXPECT_FALSE(sim::parseBoard(printed, "printed.json").machine.pmTimer.fitted);
  EXPECT_TRUE(sim::boardToJson(sim::defaultBoard())["pm_timer"].is_object())
      << "the template keeps the default board's timer";
}

// A board file that is not JSON is refused with the place and what was wrong in a reader's
// words, never with the JSON library's own tags and token names.
TEST(BoardJson, SyntaxErrorsGiveThePlaceAndWhatWasWrongInPlainWords) {
  struct Case {
    std::string text;
    std::string says;
  };
  // Columns count from 1 and point at the character that stopped the reader. In {"s3": tru} the
  // word starts at column 8, and the '}' ending it is column 11, the column reported. In {"s3" 1}
  // the number is column 7. The last case is empty input, reported at the end of the text.
  const Case cases[] = {
      {"{\"s3\": 1,\n}", "at line 2, column 1: a key in double quotes, got '}'"},
      {R"({"s3" 1})", "at line 1, column 7: ':' after the key, got a number"},
      {R"({"s3": tru})",
       "at line 1, column 11: a word JSON does not know, 'tru' (only true, false and null"},
      {R"({"s3": 1} x)", "a word JSON does not know, 'x'"},
      {R"({"name": "abc)", "at the end of the text: a string without its closing quote"},
      {"{\"name\": \"a\nb\"}", "a string: control character U+000A (LF) must be escaped"},
      {R"({"s3": [1, 2}})", "at line 1, column 13: ',' or ']', got '}'"},
      {R"({"s3": -})", "a number, expected digit after '-', got '-'"},
      {"", "at the end of the text: a value, got the end of the text"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // parseBoardText takes raw bytes, so the string is viewed as a span of uint8_t without
      // copying.
      sim::parseBoardText(
          std::span(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size()), "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      const std::string what = e.what();
      // Syntax errors use "(syntax)" in place of a field path.
      EXPECT_EQ(e.field(), "(syntax)");
      EXPECT_TRUE(what.starts_with("bad.json: (syntax): expected valid JSON, ")) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      // These are words from nlohmann::json's own exception texts; none may appear in the message.
      for (const char *internal : {"json.exception", "parse_error", "literal", "last read"})
        EXPECT_EQ(what.find(internal), std::string::npos) << what;
    }
  }
}

// With battery_lost set, the banks start as cmosAfterBatteryLoss(seed) and the listed standard and
// extended cells are written over them, so the expected banks are built in that order.
TEST(BoardJson, CmosCellsApplyOnTopOfBatteryLossContents) {
  const sim::Board b = sim::parseBoard(json::parse(R"({
    "cmos": {"standard": {"0x0e": "0x00"}, "extended": {"0x68": "0x09", "0x69": "0xf6"},
             "battery_lost": true, "seed": 7}})"),
                                       "b.json");
  sim::CmosBanks expected = sim::cmosAfterBatteryLoss(7);
  expected.standard[0x0E] = 0x00;
  expected.extended[0x68] = 0x09;
  expected.extended[0x69] = 0xF6;
  EXPECT_EQ(b.machineForBoot(1).cmos, expected);

  const sim::Board seedless =
      sim::parseBoard(json::parse(R"({"cmos": {"battery_lost": true}})"), "b.json");
  EXPECT_EQ(seedless.machineForBoot(1).cmos, sim::cmosAfterBatteryLoss(1)) << "seed 1 by default";

  const sim::Board kept =
      sim::parseBoard(json::parse(R"({"cmos": {"extended": {"0x69": "0xff"}}})"), "b.json");
  // Without battery loss the start is an all-zero CmosBanks, and only the cell given is set.
  sim::CmosBanks zeros;
  zeros.extended[0x69] = 0xFF;
  EXPECT_EQ(kept.machineForBoot(1).cmos, zeros) << "without battery loss, cells not given are 0";
}

// The default board as the PCI policy driver finds it: walking the buses the way firmware does
// (raising the last bus at bridges) reaches the listed controller behind the root port, whose
// registers sit at its BAR; the ACPI block is off; the retry counter is cleared.
TEST(BoardJson, DefaultBoardCarriesTheControllerBehindARootPort) {
  const sim::Board board = sim::defaultBoard();
  sim::Machine m(board.machineForBoot(1));
  // Reads configuration space through the ECAM window. Bus, device and function go to bits 20, 15
  // and 12 above the register, so bus 1, device 0, function 0, register 0x10 reads kEcamBase +
  // 0x100010.
  auto cfg = [&](unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width) {
    return m.mmioRead(sim::kEcamBase + (bus << 20 | dev << 15 | fn << 12 | reg), width);
  };
  std::vector<std::pair<uint32_t, uint32_t>> ethernet; // (ID, BAR0)
  // last is the highest bus to visit; it starts at 1 and rises when a bridge reports a higher
  // subordinate bus.
  unsigned last = 1, functions = 0;
  for (unsigned bus = 0; bus <= last; ++bus)
    for (unsigned dev = 0; dev < 32; ++dev) {
      // 0xFFFF in the class word means nothing answers at function 0, so the device is skipped.
      if (cfg(bus, dev, 0, 0x0A, 16) == 0xFFFF)
        continue;
      // Bit 7 of the header type at 0x0E marks a multi-function device; only then are functions 1
      // to 7 visited.
      const unsigned lastFn = (cfg(bus, dev, 0, 0x0E, 8) & 0x80) ? 7 : 0;
      for (unsigned fn = 0; fn <= lastFn; ++fn) {
        const uint32_t cls = cfg(bus, dev, fn, 0x0A, 16);
        if (cls == 0xFFFF)
          continue;
        ++functions;
        // Class 0x0604 is a PCI-to-PCI bridge; its subordinate bus number at 0x1A extends the
        // walk.
        if (cls == 0x0604)
          last = std::max<unsigned>(last, cfg(bus, dev, fn, 0x1A, 8));
        // Class 0x0200 is an Ethernet controller; its dword 0 (vendor ID low, device ID high) and
        // BAR0 at 0x10 are kept.
        if (cls == 0x0200)
          ethernet.emplace_back(cfg(bus, dev, fn, 0x00, 32), cfg(bus, dev, fn, 0x10, 32));
      }
    }
  EXPECT_EQ(functions, 4u) << "host bridge, root port, LPC bridge, controller";
  ASSERT_EQ(ethernet.size(), 1u);
  EXPECT_EQ(ethernet[0], (std::pair<uint32_t, uint32_t>{0x15338086, 0x20000000}));
  uint32_t e00 = 0;
  // The first register is read straight from memory at BAR0 + 0xE00 in this process, not through
  // mmioRead, while 0xE30 below goes through mmioRead; both must show the board's mmio values.
  std::memcpy(&e00, reinterpret_cast<const void *>(uint64_t{ethernet[0].second} + 0xE00), 4);
  EXPECT_EQ(e00, 0x400u);
  EXPECT_EQ(m.mmioRead(0x20000E30, 32), 0x10000u);

  EXPECT_EQ(m.mmioRead(0xE00F8040, 16), 0u) << "the ACPI block waits to be enabled";
  EXPECT_EQ(m.cmos().contents().extended[0x68], 0x00);
  EXPECT_EQ(m.cmos().contents().extended[0x69], 0xFF);
  ASSERT_TRUE(board.setupData.has_value());
  EXPECT_EQ(board.setupData->presenceVendorId, 0x8086);
  EXPECT_EQ(board.setupData->presenceDeviceId, 0x1533) << "the presence device is fitted";
  EXPECT_EQ(board.setupData->ethernetRegE00Enable, 1);
  const auto setup = std::find_if(board.variables.begin(), board.variables.end(),
                                  [](const sim::VariableInit &v) { return v.name == u"Setup"; });
  ASSERT_NE(setup, board.variables.end());
  EXPECT_EQ(setup->guid.str(), "A04A27F4-DF00-4D42-B552-39511302113D");
  // The Setup variable is 900 bytes, and byte 883 is the one named EthernetRegE30Set in the
  // named-bytes tests below.
  ASSERT_EQ(setup->data.size(), 900u);
  EXPECT_EQ(setup->data[883], 1);
}

// Entry n of "boots" changes boot n + 1 only. boots[0] is empty, so boot 1 has the top-level chip.
// boots[1] empties the list for boot 2. Boot 3 has no entry and falls back to the top-level chip.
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

namespace named_setup_bytes {

// The name and GUID of the one variable whose bytes can be given by name; other names or GUIDs are
// refused below.
constexpr const char *kSetup = R"("name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D")";

// Wraps one variable's keys into a complete board document with a single-entry variables array.
json variableDoc(const std::string &entry) {
  return json::parse(R"({"variables": [{)" + entry + "}]}");
}

// The "Setup" variable given by its named byte: alone (the reader's 900 bytes of zeros), or on
// top of "data"; and how each form prints back.
TEST(BoardJson, SetupBytesByName) {
  struct Case {
    const char *name;
    std::string entry;
    size_t size;
    uint8_t byte883;
    uint8_t elsewhere; // every other byte
    bool printedByName;
  };
  // 1800 'f' characters are the hex text of 900 bytes of 0xFF.
  const std::string ones(900 * 2, 'f');
  // The last case builds 883 zero bytes, then 0x07, then 16 zero bytes: 900 bytes in all. Across
  // these cases "fields" is printed exactly when every byte other than 883 is zero; the 0xFF
  // background forces "data".
  const Case cases[] = {
      {"named alone", std::string(kSetup) + R"(, "fields": {"EthernetRegE30Set": 1})", 900, 1, 0,
       true},
      {"named as hex text", std::string(kSetup) + R"(, "fields": {"EthernetRegE30Set": "0x80"})",
       900, 0x80, 0, true},
      {"no field named", std::string(kSetup) + R"(, "fields": {})", 900, 0, 0, true},
      {"named over data",
       std::string(kSetup) + R"(, "data": ")" + ones + R"(", "fields": {"EthernetRegE30Set": 0})",
       900, 0, 0xFF, false},
      {"data alone, zeros elsewhere",
       std::string(kSetup) + R"(, "data": ")" + std::string(883 * 2, '0') + "07" +
           std::string(16 * 2, '0') + "\"",
       900, 7, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::Board b = sim::parseBoard(variableDoc(c.entry), "b.json");
    ASSERT_EQ(b.variables.size(), 1u);
    const std::vector<uint8_t> &data = b.variables[0].data;
    ASSERT_EQ(data.size(), c.size);
    EXPECT_EQ(data[883], c.byte883);
    // Counts the bytes equal to the background value and removes byte 883 when it matches too; for
    // "no field named" that is 900 - 1 = 899 = size - 1.
    EXPECT_EQ(std::count(data.begin(), data.end(), c.elsewhere) - (c.byte883 == c.elsewhere),
              static_cast<long>(c.size - 1));
    const json printed = sim::boardToJson(b)["variables"][0];
    EXPECT_EQ(printed.contains("fields"), c.printedByName) << printed.dump();
    // Exactly one of "fields" and "data" appears in the printed entry.
    EXPECT_NE(printed.contains("data"), c.printedByName) << printed.dump();
    // The round trip compares the decoded variables, so both printed forms must decode to the same
    // bytes.
    EXPECT_EQ(sim::parseBoard(sim::boardToJson(b), "again.json").variables, b.variables);
  }
}

TEST(BoardJson, NamedBytesThatCannotBeWrittenAreRefused) {
  struct Case {
    const char *name;
    std::string entry;
    const char *field;
    const char *expected;
  };
  // "00" is one byte, far short of the 884 needed to reach byte 883. A name other than "Setup"
  // under the same GUID, or "Setup" under another GUID, has no named bytes; the message then
  // points at the accepted pair or at "data". An entry with neither key is reported as missing
  // "data".
  const Case cases[] = {
      {"unknown byte", std::string(kSetup) + R"(, "fields": {"EthernetRegE00Enable": 1})",
       "variables[0].fields.EthernetRegE00Enable", "EthernetRegE30Set"},
      {"not a byte", std::string(kSetup) + R"(, "fields": {"EthernetRegE30Set": 256})",
       "variables[0].fields.EthernetRegE30Set", "a byte"},
      {"not an object", std::string(kSetup) + R"(, "fields": [1])", "variables[0].fields",
       "an object"},
      {"data too short to hold it",
       std::string(kSetup) + R"(, "data": "00", "fields": {"EthernetRegE30Set": 1})",
       "variables[0].fields.EthernetRegE30Set", "at least 884 bytes"},
      {"a variable of unknown layout",
       R"("name": "Other", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "fields": {})",
       "variables[0].fields", "\"Setup\" A04A27F4-DF00-4D42-B552-39511302113D"},
      {"Setup of another vendor",
       R"("name": "Setup", "guid": "59D1C24F-50F1-401A-B101-F33E0DAED443", "fields": {})",
       "variables[0].fields", "\"data\" only"},
      {"neither data nor fields", kSetup, "variables[0].data", "missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      sim::parseBoard(variableDoc(c.entry), "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

} // namespace named_setup_bytes

// A volume the build makes is named by its file name alone, and nothing else is taken for one.
TEST(BoardJson, BuiltVolumesAreNamedWithoutAFolder) {
  // The third argument is a base folder; a "built" volume is not resolved against it, so "file"
  // stays empty and the printed entry keeps only "built".
  const sim::Board b = sim::parseBoard(
      json::parse(R"({"firmware_volumes": [{"built": "default_board.fv"}]})"), "b.json", "/base");
  ASSERT_EQ(b.firmwareVolumes.size(), 1u);
  EXPECT_EQ(b.firmwareVolumes[0].built, "default_board.fv");
  EXPECT_TRUE(b.firmwareVolumes[0].file.empty()) << "not taken from the board file's folder";
  EXPECT_EQ(sim::boardToJson(b)["firmware_volumes"][0], json({{"built", "default_board.fv"}}));

  struct Case {
    const char *volume;
    const char *field;
    const char *expected;
  };
  // Any folder part, "..", or an empty name is refused, and a volume may not name both a built and
  // a plain file.
  const Case cases[] = {
      {R"({"built": "../default_board.fv"})", "firmware_volumes[0].built", "no folder"},
      {R"({"built": "bin/default_board.fv"})", "firmware_volumes[0].built", "no folder"},
      {R"({"built": ".."})", "firmware_volumes[0].built", "no folder"},
      {R"({"built": ""})", "firmware_volumes[0].built", "no folder"},
      {R"({"built": 1})", "firmware_volumes[0].built", "got the number 1"},
      {R"({"built": "default_board.fv", "file": "x.fv"})", "firmware_volumes[0]", "one of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.volume);
    try {
      sim::parseBoard(json::parse(std::string(R"({"firmware_volumes": [)") + c.volume + "]}"),
                      "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

} // namespace

// The key table of docs/board-file.md is the parser's own table, row for row.
TEST(BoardJson, TheDocumentedKeysAreTheParsersKeys) {
  // BOARDFW_SOURCE_DIR is supplied by the build, so the file is read from the source tree rather
  // than the working folder.
  std::ifstream in(std::string(BOARDFW_SOURCE_DIR) + "/docs/board-file.md");
  ASSERT_TRUE(in) << "docs/board-file.md";
  std::vector<std::string> documented;
  bool inTable = false;
  // Rows are collected from the header row on, the separator row is passed over, and the first
  // line that is neither ends the table.
  for (std::string line; std::getline(in, line);) {
    if (line == "| key | type | meaning |")
      inTable = true;
    else if (inTable && line.rfind("| `", 0) == 0)
      documented.push_back(line);
    else if (inTable && line != "|---|---|---|")
      break;
  }
  std::vector<std::string> expected;
  for (const sim::BoardKeyDoc &k : sim::boardKeyDocs())
    expected.push_back(fmt::format("| `{}` | {} | {} |", k.name, k.type, k.meaning));
  EXPECT_EQ(documented, expected);
}
