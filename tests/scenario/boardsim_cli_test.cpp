// boardsim from the command line: bad inputs and unwritable outputs end with the documented exit
// code and a message that names the tool and says what was expected; a record exported from a store
// is the one --record reads back; the text account stays within 100 columns.
#include "sim/services/store/variable_store.h"
#include "tests/support/boardsim_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using testsupport::RunResult;
using BoardsimCli = testsupport::BoardsimRunTest;

struct BadRun {
  const char *name;
  std::string args;
  int exitCode;
  std::string message;
  std::string stdoutTo = "out.txt";
};

void PrintTo(const BadRun &r, std::ostream *os) {
  *os << r.name;
}

class BoardsimBadRun : public BoardsimCli, public ::testing::WithParamInterface<BadRun> {};

TEST_P(BoardsimBadRun, EndsWithItsExitCodeAndSaysWhatWasExpected) {
  const BadRun &c = GetParam();
  const bool full = c.args.find("/dev/full") != std::string::npos || c.stdoutTo == "/dev/full";
  if (full && !fs::is_character_file("/dev/full"))
    GTEST_SKIP() << "/dev/full is missing";
  write("dup.json", R"({"name": "a", "superio": [], "name": "b"})");
  write("typo.json",
        R"({"faults": [{"service": "SetVariabel", "call": 1, "status": "EFI_UNSUPPORTED"}]})");
  std::string chips = R"({"superio": [)";
  for (int i = 0; i < 65; ++i)
    chips += (i ? "," : "") + std::string(R"({"port": )") + std::to_string(0x1000 + 2 * i) +
             R"(, "key": "0x87", "id": "0x52"})";
  write("chips.json", chips + "]}");
  write("bar.json", R"({"pci": [{"address": "01:00.0", "mmio": {},
                                  "registers": {"0x0": "0x15338086", "0x10": "0x40000000"}}]})");
  write("bar-plain.json", R"({"pci": [{"address": "01:00.0", "registers": {"0x0": "0x15338086",
                                  "0x8": "0x02000000", "0x10": "0x40000000"}}]})");
  write("nul.json", std::string(R"({"name": "x"})") + '\0' + " junk");
  write("huge.json", R"({"tsc_hz": )" + std::string(100'000, '9') + "}");
  write("alias.json", R"({"pci": [{"address": "00:1f.0", "registers": {"0x10": 1, "16": 2}}]})");
  write("loose.json", R"({"pci": [{"address": "0x0:0x1f.0x0"}]})");
  // Named like every board made from the template: the message names the file.
  write("volume.json", R"({"name": "default", "firmware_volumes": [{"data": "00"}]})");
  fs::create_directories(dir_ / "folder");

  const RunResult r = boardsim(c.args, c.stdoutTo);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_TRUE(r.err.starts_with("boardsim: ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.message));
  EXPECT_LT(r.err.size(), 1000u) << "nothing is quoted whole";
  // A refused request runs nothing, so it prints no account.
  if (c.exitCode == 2) {
    EXPECT_EQ(r.out, "");
  }
}

const BadRun kBadRuns[] = {
    // Inputs: exit 2, the file named and the reason given.
    // A folder is a set of board files; one without any is refused.
    {"BoardIsAFolder", "--board folder", 2,
     "--board folder: no board files (*.json) in the folder"},
    {"BoardMissing", "--board nope.json", 2, "nope.json: (file)"},
    {"RecordIsAFolder", "--program 1 --record folder", 2, "not a regular file"},
    {"StoreIsAFolder", "--decode-nvram folder", 2, "folder"},
    {"DuplicateKey", "--board dup.json", 2, "expected each key once in an object, got \"name\""},
    {"MisspeltService", "--board typo.json", 2,
     "faults[0].service: expected the name of a service"},
    {"TooManyChips", "--board chips.json", 2, "superio: expected at most 64 chips on one board"},
    {"BarInFirmwareMemory", "--board bar.json", 2,
     "board file error: bar.json: pci[0].mmio: expected a register window clear of the "
     "simulator's firmware memory at 0x40000000"},
    // Without registers, the page holding register 0xE00 is still host memory.
    {"EthernetWithoutRegistersInFirmwareMemory", "--board bar-plain.json", 2,
     "pci[0].registers.0x10: expected a BAR0 that puts register 0xe00 clear of the simulator's "
     "firmware memory"},
    {"TheSameInAFaultMatrix", "--fault-matrix --board bar-plain.json", 2, "pci[0].registers.0x10"},
    {"TextAfterANul", "--board nul.json", 2,
     "board file error: nul.json: (syntax): expected JSON text without NUL bytes"},
    {"HugeNumber", "--board huge.json", 2,
     "board file error: huge.json: tsc_hz: expected a number within the range of a double, got "
     "99999"},
    {"PciRegisterTwice", "--board alias.json", 2,
     "alias.json: pci[0].registers.16: expected each register listed once"},
    {"LoosePciAddress", "--board loose.json", 2,
     "loose.json: pci[0].address: expected a PCI address \"BB:DD.F\""},
    {"VolumeBytesDamaged", "--board volume.json", 2,
     "board file error: volume.json: firmware_volumes[0]: expected a valid firmware volume "
     "image"},
    // Usage: exit 2, the option named and what it takes.
    {"BootsNotANumber", "--boots abc", 2,
     "--boots: expected a whole number from 1 to 1000000, got \"abc\""},
    {"BootsTooMany", "--boots 1000001", 2, "--boots: expected a whole number from 1 to 1000000"},
    {"NoBoots", "--boots 0", 2, "--boots: expected a whole number from 1 to 1000000"},
    {"SlotOutOfRange", "--program 9", 2, "--program: expected a whole number from 0 to 8"},
    {"S3NotANumber", "--s3=x", 2, "--s3: expected a whole number from 0 to 1000"},
    {"S3TooMany", "--s3 1001", 2, "--s3: expected a whole number from 0 to 1000"},
    {"UnknownOption", "--bogus", 2, "--bogus"},
    {"OptionWithoutItsArgument", "--board", 2, "--board: 1 required FILE missing"},
    {"MergeWithoutAFile", "--merge", 2, "--merge: 1 required FILE missing"},
    // Options that would be ignored: refused.
    {"TemplateWithABoard", "--print-default-board --board dup.json", 2,
     "--print-default-board prints the built-in default board and exits, so --board would be "
     "ignored"},
    {"DecodeWithBoots", "--decode-nvram nv.bin --boots 2", 2, "so --boots would be ignored"},
    {"FaultMatrixWithATrace", "--fault-matrix --trace t.txt", 2, "so --trace would be ignored"},
    {"RecordWithoutProgram", "--record r.bin", 2, "--record needs --program"},
    {"ExportWithoutDecode", "--export-record TolmSioConfig r.bin", 2,
     "--export-record needs --decode-nvram"},
    {"NoWaitWithoutAStore", "--nvram-no-wait", 2, "--nvram-no-wait needs --nvram"},
    {"JsonAndTraceOnStdout", "--json --trace -", 2, "both write to stdout"},
    // Outputs: exit 1 with the system's reason, checked before the first boot where it can be.
    {"TraceIntoAMissingFolder", "--trace nowhere/t.txt", 1,
     "cannot write the trace file nowhere/t.txt: the folder nowhere does not exist"},
    {"TraceIsAFolder", "--trace folder", 1, "cannot write the trace file folder: it is a folder"},
    {"AcpiOutIsADevice", "--acpi-out /dev/null", 1,
     "cannot write ACPI tables to /dev/null: not a folder"},
    {"AcpiOutUnderAMissingFolder", "--acpi-out nowhere/tables", 1,
     "the folder nowhere does not exist"},
    {"TraceToAFullDisk", "--trace /dev/full", 1,
     "cannot write the trace file /dev/full: No space left on device"},
    {"JsonToAFullDisk", "--json", 1, "cannot write to standard output: No space left on device",
     "/dev/full"},
    {"TextToAFullDisk", "", 1, "cannot write to standard output: No space left on device",
     "/dev/full"},
    {"TemplateToAFullDisk", "--print-default-board", 1,
     "cannot write to standard output: No space left on device", "/dev/full"},
};

INSTANTIATE_TEST_SUITE_P(Cli, BoardsimBadRun, ::testing::ValuesIn(kBadRuns),
                         [](const auto &info) { return std::string(info.param.name); });

// A reader that stops reading (`boardsim | head`) ends the run quietly with status 0; a full disk
// is still an error (the rows above).
TEST_F(BoardsimCli, AClosedOutputPipeEndsTheRunQuietly) {
  for (const char *args :
       {"--boots 20", "--boots 5 --json", "--trace - --boots 3", "--print-default-board"}) {
    SCOPED_TRACE(args);
    const std::string command = "cd '" + dir_.string() + "' && { " + BOARDSIM_PATH + " " + args +
                                " 2> err.txt; echo $? > status.txt; } | head -c1 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read(dir_ / "status.txt"), "0\n");
    EXPECT_EQ(read(dir_ / "err.txt"), "");
  }
}

TEST_F(BoardsimCli, AnExportedRecordIsTheStoredOneAndProgramsASlot) {
  ASSERT_EQ(boardsim("--nvram nv.bin").exitCode, 0);
  const RunResult exported =
      boardsim("--decode-nvram nv.bin --export-record TolmSioConfig rec.bin");
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_THAT(exported.out, HasSubstr("Record \"TolmSioConfig\" written to rec.bin (159 bytes)"));
  const sim::VariableStore store = sim::VariableStore::load(dir_ / "nv.bin");
  const sim::StoredVariable *stored = nullptr;
  for (const auto &[key, v] : store.all())
    if (key.first == u"TolmSioConfig")
      stored = &v;
  ASSERT_NE(stored, nullptr);
  const std::string bytes = read(dir_ / "rec.bin");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), stored->data);

  const RunResult programmed = boardsim("--program 1 --record rec.bin");
  EXPECT_EQ(programmed.exitCode, 0) << programmed.err;

  struct Refused {
    std::string name;
    std::string message;
  };
  for (const Refused &c :
       {Refused{"Setup", "expected a 159-byte configuration record, but \"Setup\" holds 900 bytes"},
        Refused{"Nope",
                "expected the name of a variable in nv.bin (\"Setup\", \"TolmSioConfig\""}}) {
    SCOPED_TRACE(c.name);
    const RunResult r = boardsim("--decode-nvram nv.bin --export-record " + c.name + " other.bin");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_LT(r.err.size(), 1000u) << "nothing is quoted whole";
    EXPECT_FALSE(fs::exists(dir_ / "other.bin"));
  }
}

// Every option that takes a value takes it as `--opt V` and as `--opt=V`, with the same outcome;
// `--s3` alone is one cycle.
TEST_F(BoardsimCli, EveryOptionTakesItsValueWithASpaceOrAnEqualsSign) {
  // The build's own images: efi/ beside the folder of boardsim.
  const std::string kImageDir =
      (fs::path(BOARDSIM_PATH).parent_path().parent_path() / "efi").string();
  struct Case {
    const char *option;
    const char *value;
    const char *others;             // what the option needs beside it
    const char *output = " --json"; // how the run prints
  };
  const Case cases[] = {
      {"--board", "b.json", ""},
      {"--boots", "2", ""},
      {"--trace", "t.txt", ""},
      {"--s3", "2", ""},
      {"--nvram", "nv.bin", ""},
      {"--decode-nvram", "store.bin", ""},
      {"--export-record", "TolmSioConfig r.bin", "--decode-nvram store.bin"},
      {"--acpi-out", "tables", ""},
      {"--program", "1", ""},
      {"--record", "rec.bin", "--program 1"},
      {"--limit", "2", "--sio-fits"},
      {"--decode-record", "rec.bin", ""},
      {"--timeline", "t.json", ""},
      {"--vcd", "t.vcd", ""},
      {"--vcd-bits", "t.bits.vcd", ""},
      {"--report", "r.html", ""},
      {"--images", kImageDir.c_str(), "--engine image"},
      {"--jobs", "2", "--fault-matrix"},
      {"--shard", "2/3", "--fault-matrix"},
      {"--merge", "m.jsonl", "", ""},
  };
  write("m.jsonl", R"({"kind":"boot","board":"b.json","broken":[]})"
                   "\n");
  write("b.json", R"({"name": "small", "superio": [{"port": "0x4e", "key": "0x87", "id": 1}]})");
  ASSERT_EQ(boardsim("--nvram store.bin").exitCode, 0);
  ASSERT_EQ(boardsim("--decode-nvram store.bin --export-record TolmSioConfig rec.bin").exitCode, 0);

  // Every option --help shows with a value is in the table.
  const RunResult help = boardsim("--help");
  ASSERT_EQ(help.exitCode, 0);
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string option, value;
    words >> option >> value;
    // A value is named in capitals (FILE, N, [N]=1); a flag's description follows it instead.
    value = value.substr(0, value.find('='));
    if (value.starts_with('[') && value.ends_with(']'))
      value = value.substr(1, value.size() - 2);
    if (!option.starts_with("--") || value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char ch) { return std::isupper(ch); }))
      continue;
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                            [&](const Case &c) { return option == c.option; }))
        << option << " takes a value: give it a case here";
  }

  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    fs::remove(dir_ / "nv.bin");
    const RunResult spaced =
        boardsim(std::string(c.option) + " " + c.value + " " + c.others + c.output);
    ASSERT_EQ(spaced.exitCode, 0) << spaced.err;
    fs::remove(dir_ / "nv.bin");
    const RunResult joined =
        boardsim(std::string(c.option) + "=" + c.value + " " + c.others + c.output);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(joined.out, spaced.out);
  }
  const RunResult bare = boardsim("--s3 --json");
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  const RunResult once = boardsim("--s3=1 --json");
  EXPECT_EQ(bare.out, once.out);
  EXPECT_NE(bare.out, boardsim("--s3 0 --json").out) << "--s3 alone is not --s3 0";
}

// The template made in one checkout boots in another, from any folder: boardsim and the files it
// loads beside itself are linked into a folder that prints the template and is then moved, and
// the template is booted from a third folder. Its account is the default board's.
TEST_F(BoardsimCli, TheTemplateTravelsToAnotherCheckoutAndFolder) {
  const fs::path built = fs::path(BOARDSIM_PATH).parent_path();
  fs::create_directories(dir_ / "first" / "bin");
  for (const char *file : {"boardsim", "SioEarlyInitPei.so", "SioConfigDxe.so",
                           "BoardPciPolicyDxe.so", "default_board.fv"}) {
    std::error_code ec;
    fs::create_hard_link(built / file, dir_ / "first" / "bin" / file, ec);
    if (ec)
      fs::copy_file(built / file, dir_ / "first" / "bin" / file);
  }
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "third");
  const auto shell = [&](const std::string &command) {
    const int status = std::system(("cd '" + dir_.string() + "' && " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(shell("first/bin/boardsim --print-default-board > elsewhere/b.json"), 0);
  fs::rename(dir_ / "first", dir_ / "second");

  ASSERT_EQ(shell("cd third && ../second/bin/boardsim --board ../elsewhere/b.json --json > "
                  "../travelled.json 2> ../err.txt"),
            0)
      << read(dir_ / "err.txt");
  const RunResult builtIn = boardsim("--json");
  ASSERT_EQ(builtIn.exitCode, 0) << builtIn.err;
  EXPECT_EQ(nlohmann::json::parse(read(dir_ / "travelled.json")),
            nlohmann::json::parse(builtIn.out));
}

TEST_F(BoardsimCli, TheBoardsVariablesIgnoredForAnExistingStoreAreNamed) {
  const RunResult first = boardsim("--nvram nv.bin");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const RunResult second = boardsim("--nvram nv.bin");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("the board's variables (\"Setup\") are not loaded"));
}

// On a 0x55 chip the early walk's fixed script runs serial port 3 (LDN 0x0B) active at IRQ 6, and
// SioConfigDxe publishes it as it reads it, while the stored record's UART 2 of that slot keeps
// its default, off at IRQ 5: no boot programs a chip from the record. The account says so under
// the chips.
TEST_F(BoardsimCli, TheRecordProgramsNoChipInABootAndTheAccountSaysSo) {
  write("board.json", R"({"superio": [{"port": "0x2e", "key": "0x55", "id": "0x10"}]})");
  const RunResult json = boardsim("--board board.json --json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json boot = nlohmann::json::parse(json.out)["boots"][0];
  const nlohmann::json serial3 = {{"ldn", "0xb"}, {"active", true}, {"base", "0x3e8"}, {"irq", 6}};
  const auto &ldns = boot["superio"][0]["ldns"];
  EXPECT_NE(std::find(ldns.begin(), ldns.end(), serial3), ldns.end()) << ldns.dump();
  EXPECT_TRUE(std::any_of(boot["interfaces"].begin(), boot["interfaces"].end(), [](const auto &i) {
    return i["base"] == "0x3e8" && i["irq"] == 6;
  })) << boot["interfaces"].dump();
  for (const auto &v : boot["variables"])
    if (v["name"] == "TolmSioConfig") {
      const auto &slot3 = v["decoded"]["slots"][3];
      ASSERT_EQ(slot3["kind"], "key55");
      EXPECT_EQ(slot3["uarts"][2], (nlohmann::json{{"base", "0x3e8"}, {"enable", 0}, {"irq", 5}}));
    }
  const RunResult text = boardsim("--board board.json");
  EXPECT_THAT(text.out, HasSubstr("(as each kind's fixed script in SioEarlyInitPei set them; no "
                                  "boot programs a chip from the stored"));
}

// A damaged store is refused with one message: no note that the board's variables were left
// out for it comes first.
TEST_F(BoardsimCli, ADamagedStoreIsRefusedWithOneMessage) {
  write("nv.bin", "not a store");
  const RunResult r = boardsim("--nvram nv.bin");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("nv.bin"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("not loaded"))) << r.err;
}

// --help names each option's value as it is typed: no default after "=", no count after "x",
// no "..." after a value that is given once, no type name of the option library's own.
TEST_F(BoardsimCli, HelpNamesEachValueAsItIsTyped) {
  const RunResult help = boardsim("--help");
  ASSERT_EQ(help.exitCode, 0);
  const std::map<std::string, std::string> named = {{"--s3", "[N]"},
                                                    {"--merge", "FILE..."},
                                                    {"--export-record", "NAME FILE"},
                                                    {"--board", "FILE"},
                                                    {"--engine", "host|image"}};
  size_t seen = 0;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  --"))
      continue;
    // The option and its value, up to the gap before the description.
    const std::string head = line.substr(2, line.find("  ", 2) - 2);
    const std::string option = head.substr(0, head.find(' '));
    const std::string value = head.size() > option.size() ? head.substr(option.size() + 1) : "";
    SCOPED_TRACE(line);
    EXPECT_EQ(value.find_first_of("=:{"), std::string::npos);
    EXPECT_EQ(value.find(" x "), std::string::npos);
    EXPECT_EQ(value.find(" ..."), std::string::npos);
    if (auto it = named.find(option); it != named.end()) {
      EXPECT_EQ(value, it->second);
      ++seen;
    }
  }
  EXPECT_EQ(seen, named.size());
}

// Two chips that publish the same serial ports on boot 1, none on boot 2: the record changes, the
// default copy follows it, and the interfaces of boot 1 overlap.
TEST_F(BoardsimCli, TextAccountIsCompactAndWithinOneHundredColumns) {
  const RunResult templ = boardsim("--print-default-board");
  ASSERT_EQ(templ.exitCode, 0);
  nlohmann::json board = nlohmann::json::parse(templ.out);
  board["superio"].push_back({{"port", "0x4e"}, {"key", "0x87"}, {"id", "0x52"}});
  board["boots"] =
      nlohmann::json::array({nlohmann::json::object(), {{"superio", nlohmann::json::array()}}});
  write("board.json", board.dump());
  const RunResult r = boardsim("--board board.json --boots 2");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 100u) << line;
  const size_t boot2 = r.out.find("== Boot 2 ==");
  ASSERT_NE(boot2, std::string::npos);
  const std::string first = r.out.substr(0, boot2);
  const std::string second = r.out.substr(boot2);
  // Boot 1 shows the record created once, the default copy by name only.
  EXPECT_THAT(first, HasSubstr("slot kind"));
  EXPECT_THAT(first, HasSubstr("same as TolmSioConfig"));
  EXPECT_THAT(first, HasSubstr("decode overlapping I/O"));
  // Boot 2 shows what changed, not the record again.
  EXPECT_THAT(second, HasSubstr("slot 1 present: 1 -> 0"));
  EXPECT_THAT(second, HasSubstr("chip_count: 2 -> 0"));
  EXPECT_THAT(second, ::testing::Not(HasSubstr("slot kind")));
}

} // namespace
