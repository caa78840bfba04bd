// boardsim: boots a simulated board through the firmware modules and tells what they did.
#include "firmware/contract/sio_config_record.h"
#include "sim/board/board_json.h"
#include "sim/common/file_read.h"
#include "sim/platform.h"
#include "sim/services/store/store_file_lock.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/board_set.h"
#include "tools/boardsim/boot_invariants.h"
#include "tools/boardsim/fault_matrix.h"
#include "tools/boardsim/output_files.h"
#include "tools/boardsim/pictures.h"
#include "tools/boardsim/compare_engines.h"
#include "tools/boardsim/engine_account.h"
#include "tools/boardsim/program_slot.h"
#include "tools/boardsim/s3_attack_matrix.h"
#include "tools/boardsim/sio_config_decode.h"
#include "tools/boardsim/sio_fits.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace {

constexpr size_t kRecordSize = sizeof(SIO_CONFIG);

// A file-name-safe form of a table's signature or OEM table id.
std::string fileNamePart(const std::string &text) {
  std::string out;
  for (char c : text)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  return out.empty() ? "_" : out;
}

// Writes every table installed in the boot as DIR/SIGNATURE-OEMTABLEID.aml (a second table of the
// same names gets "-2", ...). Returns the files written; throws OutputError when one cannot be.
std::vector<std::filesystem::path> writeAcpiTables(const sim::BootReport &report,
                                                   const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> written;
  boardsim::makeOutputFolder(dir, "ACPI tables to");
  if (!report.acpiSupport)
    return written;
  for (const auto &t : report.acpiSupport->tables()) {
    const std::string stem =
        fileNamePart(sim::acpiSignature(t.data)) + "-" + fileNamePart(sim::acpiOemTableId(t.data));
    std::filesystem::path file = dir / (stem + ".aml");
    for (unsigned n = 2; std::find(written.begin(), written.end(), file) != written.end(); ++n)
      file = dir / fmt::format("{}-{}.aml", stem, n);
    boardsim::writeWholeFile(
        file, std::string_view(reinterpret_cast<const char *>(t.data.data()), t.data.size()),
        "the ACPI table file");
    written.push_back(file);
  }
  return written;
}

// Takes the store's lock; tells the user once when it has to wait for another run.
void lockStore(std::optional<sim::StoreFileLock> &lock, const std::filesystem::path &store,
               bool noWait) {
  try {
    lock.emplace(store, sim::StoreFileLock::Wait::Never);
  } catch (const sim::StoreInUseError &e) {
    if (noWait)
      throw;
    std::cerr << "boardsim: " << e.what() << "; waiting for it to finish\n";
    lock.emplace(store, sim::StoreFileLock::Wait::UntilFree);
  }
  if (auto note = sim::StoreFileLock::hardLinkNote(store))
    std::cerr << "boardsim: note: " << *note << '\n';
}

// A whole number in [lo, hi], checked before CLI11 converts it, so the message says what was
// expected instead of naming a C++ type.
CLI::Validator wholeNumber(unsigned lo, unsigned hi) {
  return CLI::Validator(
      [lo, hi](std::string &text) -> std::string {
        unsigned value = 0;
        const char *end = text.data() + text.size();
        const auto [stop, ec] = std::from_chars(text.data(), end, value);
        if (text.empty() || ec != std::errc() || stop != end || value < lo || value > hi)
          return fmt::format("expected a whole number from {} to {}, got \"{}\"", lo, hi, text);
        return {};
      },
      "");
}

// The options that make boardsim do something other than boot the board, and the options each
// of them can take: anything else would be silently ignored, so it is refused.
struct Mode {
  const char *option;
  const char *does;
  std::vector<const char *> takes;
};
const Mode kModes[] = {
    {"--print-default-board", "prints the built-in default board and exits", {}},
    {"--decode-nvram", "prints a store file's variables and exits", {"--json", "--export-record"}},
    {"--decode-record", "prints a record file's fields and exits", {"--json"}},
    {"--fault-matrix",
     "boots the board once per service call on its own",
     {"--board", "--s3", "--engine", "--images", "--json", "--jobs", "--shard", "--verbose"}},
    {"--compare-engines",
     "boots the board under both engines and compares them",
     {"--board", "--boots", "--s3", "--images"}},
    {"--s3-attack-matrix",
     "boots the board once and attacks its boot script",
     {"--board", "--engine", "--images"}},
    {"--sio-fits",
     "boots the board once per fit of Super I/O chips",
     {"--board", "--s3", "--json", "--limit", "--engine", "--images"}},
    {"--merge", "reads the JSON Lines of runs and prints their table", {}},
};
// The first conflict between the options given, as a message; nullopt when they fit together.
std::optional<std::string> conflict(const CLI::App &app) {
  const auto given = [&](const std::string &option) { return app.count(option) > 0; };
  // Every option given, as CLI11 holds them (help and version end the run before this).
  std::vector<std::string> all;
  for (const CLI::Option *o : app.get_options())
    if (o->count() > 0)
      for (const std::string &name : o->get_lnames())
        all.push_back("--" + name);
  for (const Mode &mode : kModes) {
    if (!given(mode.option))
      continue;
    for (const std::string &other : all)
      if (other != std::string_view(mode.option) &&
          std::find_if(mode.takes.begin(), mode.takes.end(), [&](const char *t) {
            return std::string_view(t) == other;
          }) == mode.takes.end())
        return fmt::format("{} {}, so {} would be ignored; leave one of them out", mode.option,
                           mode.does, other);
  }
  for (auto [option, needs] :
       {std::pair{"--record", "--program"}, std::pair{"--nvram-no-wait", "--nvram"},
        std::pair{"--export-record", "--decode-nvram"}, std::pair{"--limit", "--sio-fits"},
        std::pair{"--jobs", "--fault-matrix"}, std::pair{"--verbose", "--fault-matrix"}})
    if (given(option) && !given(needs))
      return fmt::format("{} needs {}", option, needs);
  return std::nullopt;
}

// --decode-nvram: the store's variables, records decoded; --export-record NAME FILE writes one
// record's 159 bytes as they are stored, the form --record reads back.
int decodeStore(const std::string &storeFile, bool json,
                const std::optional<std::pair<std::string, std::string>> &exportRecord) {
  const sim::VariableStore store = sim::VariableStore::load(storeFile);
  const std::vector<boardsim::VariableOutcome> vars = boardsim::variablesOutcome(store);
  std::optional<std::vector<uint8_t>> record;
  if (exportRecord) {
    const std::string &name = exportRecord->first;
    std::string names;
    for (const auto &v : vars) {
      names += (names.empty() ? "" : ", ") + nlohmann::json(v.name).dump();
      if (v.name != name || record)
        continue;
      if (v.data.size() != kRecordSize || !v.sioRecord) {
        std::cerr << fmt::format("boardsim: --export-record {}: expected a {}-byte configuration "
                                 "record, but \"{}\" holds {} bytes\n",
                                 name, kRecordSize, name, v.data.size());
        return 2;
      }
      record = v.data;
    }
    if (!record) {
      std::cerr << fmt::format("boardsim: --export-record {}: expected the name of a variable in "
                               "{} ({})\n",
                               name, storeFile, names.empty() ? "it holds none" : names);
      return 2;
    }
  }
  if (json) {
    std::cout << boardsim::variablesJson(vars).dump(2) << '\n';
  } else {
    for (const auto &v : vars) {
      std::cout << fmt::format("\"{}\" {} attributes {:#x}, {} bytes\n", v.name, v.guid.str(),
                               v.attributes, v.data.size());
      if (v.sioRecord && v.data.size() == kRecordSize) {
        std::ostringstream text;
        boardsim::printSioConfig(boardsim::decodeSioConfig(v.data), text, "  ");
        std::cout << boardsim::fitColumns(text.view());
      }
    }
  }
  if (record) {
    boardsim::writeWholeFile(
        exportRecord->second,
        std::string_view(reinterpret_cast<const char *>(record->data()), record->size()),
        "the record file");
    if (!json)
      std::cout << fmt::format("Record \"{}\" written to {} ({} bytes)\n", exportRecord->first,
                               exportRecord->second, record->size());
  }
  return 0;
}

// --decode-record: a 159-byte record file, field by field (offset, size, slot, name, value).
int decodeRecordFile(const std::string &file, bool json) {
  sim::FileRead read = sim::readRegularFile(file, 4096);
  if (!read.bytes || read.bytes->size() != kRecordSize) {
    std::cerr << fmt::format(
        "boardsim: --decode-record {}: expected a {}-byte record file ({})\n", file, kRecordSize,
        read.bytes ? std::to_string(read.bytes->size()) + " bytes" : read.error);
    return 2;
  }
  const nlohmann::json record = boardsim::decodeRecordFields(*read.bytes);
  if (json) {
    std::cout << record.dump(2) << '\n';
  } else {
    std::cout << fmt::format("Record {} ({} bytes)\n", file, read.bytes->size());
    boardsim::printRecordFields(record, std::cout);
  }
  return 0;
}

// Names the board's variables that a run on an existing store did not load.
void noteIgnoredVariables(const sim::Board &board, const std::filesystem::path &store) {
  std::error_code ec;
  if (board.variables.empty() || !std::filesystem::is_regular_file(store, ec))
    return;
  std::string names;
  for (const auto &v : board.variables)
    names += (names.empty() ? "\"" : ", \"") + sim::toUtf8(v.name) + "\"";
  std::cerr << fmt::format("boardsim: note: the board's variables ({}) are not loaded: the store "
                           "{} exists, and its variables are those of its last run\n",
                           names, store.string());
}

// `text` (a JSON value dumped with an indent of 2) as it reads nested `depth` spaces deep. Made
// in memory and written at once: a boot's account has a line for every byte of every variable.
std::string nested(const std::string &text, size_t depth) {
  const std::string pad(depth, ' ');
  std::string out;
  out.reserve(text.size() +
              depth * static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.append(text, start, end + 1 - start).append(pad);
  out.append(text, start, std::string::npos);
  return out;
}

// The JSON account, {"board", "boots": [...], ...} with its keys in order, written boot by boot so
// that a long run keeps no boot's account after its own: the same bytes as the whole document
// dumped at once.
class StreamedAccount {
public:
  StreamedAccount(std::ostream &out, const nlohmann::json &head) : out_(out) {
    out_ << "{";
    for (const auto &[key, value] : head.items()) {
      if (key >= std::string_view("boots"))
        throw std::logic_error("the account's keys before \"boots\" are written first");
      entry(key, value);
    }
    out_ << (head.empty() ? "" : ",") << "\n  \"boots\": [";
  }
  // `sameAsPrevious`: the boot's facts equal those of the boot before it, so its text is the
  // previous one with the boot's number changed (a long run of equal boots renders one).
  void boot(const boardsim::BootAccount &boot, bool sameAsPrevious) {
    out_ << (boots_++ ? ",\n    " : "\n    ");
    if (!sameAsPrevious || !numberAt_) {
      text_ = nested(boardsim::toJson(boot).dump(2), 4);
      // The boot's number is the one member "boot" at the top level (two spaces in, nested four).
      const std::string key = "\n      \"boot\": ";
      const size_t at = text_.find(key);
      numberAt_.reset();
      if (at != std::string::npos) {
        const size_t begin = at + key.size();
        numberAt_ = {begin, text_.find_first_not_of("0123456789", begin)};
      }
    } else {
      const std::string number = std::to_string(boot.boot);
      text_.replace(numberAt_->first, numberAt_->second - numberAt_->first, number);
      numberAt_->second = numberAt_->first + number.size();
    }
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  }
  // The keys after "boots".
  void finish(const nlohmann::json &tail) {
    out_ << (boots_ ? "\n  ]" : "]");
    for (const auto &[key, value] : tail.items()) {
      out_ << ",";
      entry(key, value);
    }
    out_ << "\n}\n";
  }

private:
  void entry(const std::string &key, const nlohmann::json &value) {
    out_ << "\n  " << nlohmann::json(key).dump() << ": " << nested(value.dump(2), 2);
  }
  std::ostream &out_;
  size_t boots_ = 0;
  std::string text_;                                  // the last boot's JSON text, nested
  std::optional<std::pair<size_t, size_t>> numberAt_; // where its number lies in it
};

// Runs the boots and prints the account, boot by boot: only the previous boot's account (for "the
// same as boot N") stays in memory, and the summary's lines wait in a spool. With `check`, a boot
// that breaks an invariant is the last one; returns the broken invariants. Output failures throw
// OutputError.
std::vector<std::string> bootAndTell(const sim::Board &board, const sim::PlatformOptions &options,
                                     unsigned boots, bool json, const std::string &traceFile,
                                     const std::string &acpiOut,
                                     std::optional<unsigned> programSlot,
                                     const std::optional<std::vector<uint8_t>> &record, bool check,
                                     const boardsim::PictureFiles &pictureFiles) {
  std::vector<std::string> broken;
  size_t resumesChecked = 0;
  boardsim::BootPictures pictures(pictureFiles, board.name);
  std::optional<boardsim::OutputFile> traceOut;
  if (!traceFile.empty() && traceFile != "-")
    traceOut.emplace(traceFile, "the trace file");
  sim::Platform platform(board, options);
  // Told once the store has been read: a damaged store ends the run before, with its own message.
  if (options.nvramFile)
    noteIgnoredVariables(board, *options.nvramFile);
  // Everything but the boots; "board" comes before "boots", the rest after.
  nlohmann::json account;
  boardsim::addEngineAccount(account, platform);
  std::optional<StreamedAccount> streamed;
  if (json)
    streamed.emplace(std::cout, nlohmann::json{{"board", board.name}});
  boardsim::TextSpool summary;
  std::vector<std::pair<size_t, nlohmann::json>> imageFaults;
  std::optional<boardsim::BootAccount> previous;
  size_t booted = 0;
  for (unsigned i = 0; i < boots; ++i) {
    const sim::VariableStore before = platform.variables();
    sim::BootReport report = platform.boot();
    boardsim::BootAccount boot = boardsim::makeBootAccount(report);
    boardsim::markVariableChanges(boot, before);
    if (platform.engine() == sim::Engine::Image) {
      boot.imageFaults = boardsim::imageFaultsAccount(report);
      if (!boot.imageFaults->empty())
        imageFaults.emplace_back(i + 1, *boot.imageFaults);
    }
    if (programSlot && i + 1 == boots) {
      const boardsim::ProgramRequest request{*programSlot, record};
      boot.program = boardsim::programSlot(report, request);
    }
    if (!traceFile.empty()) {
      std::ostringstream text;
      report.machine->trace().write(text);
      if (traceOut)
        traceOut->write(text.view());
      else
        std::cout << text.view();
    }
    if (!acpiOut.empty())
      for (const auto &file : writeAcpiTables(report, acpiOut))
        if (!json)
          std::cout << "ACPI table written to " << file.string() << '\n';
    // The readable account, printed, and shown on the report's page whatever is printed.
    std::string accountText;
    if (!json || pictures.wantsAccount()) {
      std::ostringstream text;
      boardsim::printBootText(boot, previous ? &*previous : nullptr, text);
      if (boot.program)
        boardsim::printProgram(*boot.program, text);
      accountText = boardsim::fitColumns(text.view());
      summary.append(boardsim::fitColumns(boardsim::summaryLine(boot)));
    }
    pictures.add(report, accountText);
    if (!json)
      std::cout << accountText;
    if (check) {
      broken = boardsim::checkBoot(board, report, boot);
      resumesChecked += report.s3Resumes.size();
    }
    ++booted;
    if (streamed)
      streamed->boot(boot, previous && boot.sameFactsAs(*previous));
    boardsim::checkStandardOutput();
    previous = std::move(boot);
    if (!broken.empty())
      break;
  }
  if (traceOut)
    traceOut->close();
  if (check)
    account["check"] = {{"broken", broken}};
  // The closing lines: engine, summary and check, printed after the readable account.
  std::ostringstream head;
  boardsim::printEngine(account, imageFaults, head);
  head << "== Summary ==\n";
  std::ostringstream text;
  if (check) {
    for (const auto &line : broken)
      text << "Check: " << line << '\n';
    text << fmt::format("Check: {} boot{} and {} S3 resume{} checked, {}\n", booted,
                        booted == 1 ? "" : "s", resumesChecked, resumesChecked == 1 ? "" : "s",
                        broken.empty() ? "nothing broken"
                                       : "the run ended at the first broken one");
  }
  if (pictures.wantsAccount()) {
    std::ostringstream closing;
    closing << boardsim::fitColumns(head.view());
    summary.copyTo(closing);
    closing << boardsim::fitColumns(text.view());
    pictures.close(closing.view());
  } else {
    pictures.close();
  }
  if (streamed)
    streamed->finish(account);
  else {
    std::cout << boardsim::fitColumns(head.view());
    summary.copyTo(std::cout);
    std::cout << boardsim::fitColumns(text.view());
  }
  return broken;
}

} // namespace

int main(int argc, char **argv) {
  boardsim::reportClosedPipes();
  CLI::App app{"boardsim: boot a simulated board through the firmware modules"};
  app.set_version_flag("--version", std::string("boardsim ") + BOARDFW_VERSION);
  std::vector<std::string> boardFiles;
  std::string traceFile;
  unsigned boots = 1;
  bool json = false;
  bool printDefault = false;
  std::string nvram;
  bool nvramNoWait = false;
  std::string decodeNvram;
  std::string decodeRecord;
  std::pair<std::string, std::string> exportRecord; // NAME, FILE
  std::string acpiOut;
  std::optional<unsigned> programSlot;
  std::string recordFile;
  std::optional<unsigned> s3Cycles;
  bool faultMatrix = false;
  bool check = false;
  bool s3AttackMatrix = false;
  bool sioFits = false;
  unsigned fitLimit = 0;
  boardsim::PictureFiles pictureFiles;
  app.add_option("--board", boardFiles,
                 "board file (JSON), or a folder of them (its *.json in name order); may be given "
                 "more than once, and several boards run one after the other with a summary table; "
                 "default: the built-in default board")
      ->type_name("FILE")
      // One file a time: the help would add "..." after the name of a list.
      ->option_text("FILE")
      ->allow_extra_args(false);
  // The account is written boot by boot and only the previous boot's is kept, so memory does not
  // grow with the number of boots; the limit is one of time.
  app.add_option("--boots", boots,
                 "number of successive boots, 1 to 1000000 (default 1); memory stays the same "
                 "however many, time grows with each boot (a few ms)")
      ->type_name("N")
      ->check(wholeNumber(1, 1000000));
  app.add_option("--trace", traceFile, "write the access trace to FILE ('-' for stdout)")
      ->type_name("FILE");
  // A value of its own, optional: `--s3` alone is one cycle, `--s3 N` and `--s3=N` are N.
  app.add_option("--s3", s3Cycles,
                 "after each boot, sleep in S3 and resume N times, 0 to 1000 (--s3 alone: once); "
                 "overrides the board's \"s3\"; a boot's account holds every resume of it, "
                 "about 2 KB each")
      ->expected(0, 1)
      ->default_str("1")
      ->type_name("N")
      // The help shows the value as optional; it would add "=1" for the value of `--s3` alone.
      ->option_text("[N]")
      ->check(wholeNumber(0, 1000));
  app.add_flag("--json", json, "print the account as JSON");
  app.add_flag("--print-default-board", printDefault,
               "print the built-in default board as a JSON template and exit");
  app.add_option(
         "--nvram", nvram,
         "keep the non-volatile variable store in FILE between runs (created when missing; a "
         "link is written through to its target); a run locks FILE.lock and waits for another "
         "run on the same store")
      ->type_name("FILE");
  app.add_flag("--nvram-no-wait", nvramNoWait,
               "with --nvram: when another run holds the store, stop with exit 1 instead of "
               "waiting");
  app.add_option("--decode-nvram", decodeNvram,
                 "print the variables of a store file, configuration records decoded, and exit")
      ->type_name("FILE");
  app.add_option("--decode-record", decodeRecord,
                 "print a 159-byte configuration record file (as --export-record writes) field "
                 "by field and exit")
      ->type_name("FILE");
  app.add_option("--export-record", exportRecord,
                 "with --decode-nvram: write the 159 bytes of configuration record NAME (e.g. "
                 "TolmSioConfig) to FILE, the form --record reads")
      ->type_name("NAME FILE")
      // Two values: the help would add "x 2" after their names.
      ->option_text("NAME FILE");
  app.add_option("--acpi-out", acpiOut,
                 "write each ACPI table installed in a boot to DIR/SIGNATURE-OEMTABLEID.aml "
                 "(DIR is created when missing; a later boot overwrites)")
      ->type_name("DIR");
  app.add_option("--program", programSlot,
                 "after the (last) boot, run the programming procedure of catalogue slot 0-8 on "
                 "its port with the slot's settings, and show the chip's registers")
      ->type_name("SLOT")
      ->check(wholeNumber(0, 8));
  app.add_option("--record", recordFile,
                 "with --program: take the settings from this 159-byte record file instead of "
                 "the stored \"TolmSioConfig\" (--export-record writes one)")
      ->type_name("FILE");
  app.add_flag("--fault-matrix", faultMatrix,
               "boot the board once per service call with that one call failing, check what "
               "must hold after every boot, print each broken case and exit 1 if any");
  app.add_flag("--check", check,
               "check after every boot and S3 resume what the fault matrix checks; a broken "
               "invariant or a refused resume ends the run with exit 1");
  app.add_flag("--s3-attack-matrix", s3AttackMatrix,
               "boot the board once, then forge every byte range of the boot script an operating "
               "system can write and check each resume; print each broken case and exit 1 if any");
  app.add_flag("--sio-fits", sioFits,
               "boot the board once per fit of Super I/O chips on the catalogue's placements "
               "(each port empty or with a chip of each kind probed there) and print what the "
               "modules did and the hazards of each fit");
  app.add_option("--limit", fitLimit, "with --sio-fits: boot only the first N fits")
      ->type_name("N")
      ->check(wholeNumber(1, 1000000));
  app.add_option("--timeline", pictureFiles.timeline,
                 "write the boots as a timeline to FILE (Trace Event Format JSON, for trace "
                 "viewers; docs/timeline.md)")
      ->type_name("FILE");
  app.add_option("--vcd", pictureFiles.vcd,
                 "write the boots' I/O and memory accesses to FILE as a Value Change Dump of "
                 "buses, with the boot's phase and running code, and a GTKWave save file beside "
                 "it (FILE.gtkw) that lays them out (docs/timeline.md)")
      ->type_name("FILE");
  app.add_option("--vcd-bits", pictureFiles.vcdBits,
                 "write the same capture to FILE with one signal per bit, the form "
                 "logic-analyser software such as sigrok-cli and PulseView reads")
      ->type_name("FILE");
  app.add_option("--report", pictureFiles.report,
                 "write the run to FILE as one self-contained HTML page: each boot's timeline, "
                 "its bus accesses per device and module, and its account (docs/timeline.md)")
      ->type_name("FILE");
  std::string engine = "host";
  std::string imagesDir;
  bool compareEngines = false;
  app.add_option("--engine", engine,
                 "which build of the modules runs: 'host' (the host build, default) or 'image' "
                 "(the PE images that ship, in the CPU emulator)")
      // The help would show "TEXT:{host,image}".
      ->option_text("host|image")
      ->check(CLI::IsMember({"host", "image"}));
  app.add_option("--images", imagesDir,
                 "with --engine image or --compare-engines: the folder of the .efi images "
                 "(default: efi/ of the build)")
      ->type_name("DIR");
  app.add_flag("--compare-engines", compareEngines,
               "boot the board under both engines and report equal or the first difference "
               "(exit 1)");
  unsigned jobs = 1;
  bool verbose = false;
  app.add_flag("--verbose", verbose,
               "with --fault-matrix: show every case with its verdict, not only the broken ones");
  std::string shardText;
  std::vector<std::string> mergeFiles;
  app.add_option("--jobs", jobs,
                 "with --fault-matrix: boot the cases in N worker processes side by side, 1 to 256 "
                 "(default 1); the output is the same")
      ->type_name("N")
      ->check(wholeNumber(1, 256));
  app.add_option("--shard", shardText,
                 "run only slice K of N of the run's cases (fault matrix: each board's clean boot "
                 "and cases; plain boots: whole boards), numbered in order over all boards and cut "
                 "into N contiguous ranges; with --json the slices' outputs concatenated in order "
                 "are the whole run's")
      ->type_name("K/N")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            return boardsim::parseShard(text)
                       ? std::string()
                       : fmt::format("expected K/N with 1 <= K <= N, got \"{}\"", text);
          },
          ""));
  app.add_option("--merge", mergeFiles,
                 "read the --json output of runs (e.g. the slices of --shard), print the summary "
                 "table and exit 1 if anything broke")
      ->type_name("FILE")
      // Any number of files: the help would add "..." after the name.
      ->option_text("FILE...");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end here with 0; every usage error is a bad request (2).
    if (e.get_exit_code() == 0)
      return app.exit(e);
    std::cerr << "boardsim: " << e.what() << " (boardsim --help lists the options)\n";
    return 2;
  }
  // Checked before anything runs, so a bad request changes no store file.
  if (auto problem = conflict(app)) {
    std::cerr << "boardsim: " << *problem << '\n';
    return 2;
  }
  if (json && traceFile == "-") {
    std::cerr << "boardsim: --json and --trace - both write to stdout; give --trace a file\n";
    return 2;
  }
  if (!imagesDir.empty() && engine != "image" && !compareEngines) {
    std::cerr << "boardsim: --images needs --engine image or --compare-engines\n";
    return 2;
  }
  if (engine == "image" && programSlot) {
    std::cerr << "boardsim: --program runs boardsim's own build of the programming procedures, "
                 "which only the host engine has; leave out --engine image\n";
    return 2;
  }
  std::optional<std::vector<uint8_t>> record;
  if (!recordFile.empty()) {
    sim::FileRead read = sim::readRegularFile(recordFile, 4096);
    if (!read.bytes || read.bytes->size() != kRecordSize) {
      std::cerr << "boardsim: --record " << recordFile << ": expected a 159-byte record file ("
                << (read.bytes ? std::to_string(read.bytes->size()) + " bytes" : read.error)
                << ")\n";
      return 2;
    }
    record = std::move(read.bytes);
  }

  try {
    // Where the outputs go is checked before the boots run, so that a typo in a folder name costs
    // no boot and changes no store.
    if (!traceFile.empty() && traceFile != "-")
      if (auto problem = boardsim::outputFileProblem(traceFile))
        throw boardsim::OutputError("cannot write the trace file " + traceFile + ": " + *problem);
    if (auto problem = boardsim::pictureFilesProblem(pictureFiles))
      throw boardsim::OutputError(*problem);
    if (!acpiOut.empty())
      if (auto problem = boardsim::outputFolderProblem(acpiOut))
        throw boardsim::OutputError("cannot write ACPI tables to " + acpiOut + ": " + *problem);
    std::optional<std::pair<std::string, std::string>> exported;
    if (app.count("--export-record") > 0) {
      exported = exportRecord;
      if (auto problem = boardsim::outputFileProblem(exportRecord.second))
        throw boardsim::OutputError("cannot write the record file " + exportRecord.second + ": " +
                                    *problem);
    }

    if (app.count("--decode-record") > 0) {
      const int status = decodeRecordFile(decodeRecord, json);
      boardsim::finishStandardOutput();
      return status;
    }

    if (!decodeNvram.empty()) {
      const int status = decodeStore(decodeNvram, json, exported);
      boardsim::finishStandardOutput();
      return status;
    }

    if (printDefault) {
      // The default volume is named as the build's ("built"), not by a path, so that a board
      // file made from the template works from any folder and in any checkout.
      std::cout << sim::boardToJson(sim::defaultBoard()).dump(2) << '\n';
      boardsim::finishStandardOutput();
      return 0;
    }

    if (!mergeFiles.empty()) {
      std::vector<boardsim::BoardTally> rows;
      try {
        for (const auto &file : mergeFiles) {
          std::ifstream in(file);
          if (!in)
            throw std::runtime_error("cannot read " + file);
          boardsim::mergeResults(in, file, rows);
        }
      } catch (const std::runtime_error &e) {
        std::cerr << "boardsim: --merge: " << e.what() << '\n';
        return 2;
      }
      // Nothing to merge is a run that went wrong, not a sound one.
      if (rows.empty()) {
        std::cerr << "boardsim: --merge: the files hold no results\n";
        return 2;
      }
      boardsim::printBoardTable(rows, std::cout);
      boardsim::finishStandardOutput();
      return std::any_of(rows.begin(), rows.end(), [](const auto &r) { return r.broken > 0; });
    }

    // Several boards, a folder of them, a slice of a run, or the fault matrix in JSON Lines: one
    // result per case or boot as it comes, and a table per board.
    const bool folder = std::any_of(boardFiles.begin(), boardFiles.end(), [](const auto &f) {
      std::error_code ec;
      return std::filesystem::is_directory(f, ec);
    });
    if (boardFiles.size() > 1 || folder || !shardText.empty() || (faultMatrix && json)) {
      for (const char *option :
           {"--trace", "--nvram", "--acpi-out", "--program", "--timeline", "--vcd", "--vcd-bits",
            "--report", "--compare-engines", "--s3-attack-matrix", "--sio-fits"})
        if (app.count(option) > 0) {
          std::cerr << fmt::format("boardsim: {} works on one board at a time; leave it out with "
                                   "several boards, a folder, --shard or --fault-matrix --json\n",
                                   option);
          return 2;
        }
      std::vector<boardsim::NamedBoard> boards;
      try {
        boards = boardsim::boardsFromArguments(boardFiles);
      } catch (const sim::BoardError &) {
        throw;
      } catch (const std::runtime_error &e) {
        std::cerr << "boardsim: " << e.what() << '\n';
        return 2;
      }
      for (auto &b : boards) {
        if (app.count("--s3") > 0 && s3Cycles)
          b.board.s3.cycles = *s3Cycles;
        if (engine == "image" && !b.board.s3.smmRecords.empty())
          throw sim::BoardError(b.board.label(), "s3_smm_records",
                                "no run-time SMM records under the image engine (the SMI record "
                                "hook exists only in the host build); leave out --engine image");
      }
      boardsim::BoardSetOptions setOptions;
      setOptions.faultMatrix = faultMatrix;
      setOptions.matrix.jobs = jobs;
      if (engine == "image")
        setOptions.platform.engine = setOptions.matrix.engine = sim::Engine::Image;
      if (!imagesDir.empty())
        setOptions.platform.imageDirectory = setOptions.matrix.imageDirectory = imagesDir;
      setOptions.boots = boots;
      if (!shardText.empty())
        setOptions.shard = *boardsim::parseShard(shardText);
      setOptions.json = json;
      const auto rows = boardsim::runBoardSet(boards, setOptions, std::cout);
      boardsim::checkStandardOutput();
      // With --json the standard output holds the result lines only.
      boardsim::printBoardTable(rows, json ? std::cerr : std::cout);
      boardsim::finishStandardOutput();
      return std::any_of(rows.begin(), rows.end(), [](const auto &r) { return r.broken > 0; });
    }

    sim::Board board =
        boardFiles.empty() ? sim::defaultBoard() : sim::loadBoardFile(boardFiles.front());
    if (app.count("--s3") > 0 && s3Cycles)
      board.s3.cycles = *s3Cycles;

    if ((engine == "image" || compareEngines) && !board.s3.smmRecords.empty())
      throw sim::BoardError(board.label(), "s3_smm_records",
                            "no run-time SMM records under the image engine (the SMI record "
                            "hook exists only in the host build); leave out --engine image");
    sim::PlatformOptions engineOptions;
    if (engine == "image")
      engineOptions.engine = sim::Engine::Image;
    if (!imagesDir.empty())
      engineOptions.imageDirectory = imagesDir;

    if (sioFits) {
      const nlohmann::json result = boardsim::runSioFits(board, fitLimit, engineOptions);
      if (json) {
        std::cout << result.dump(2) << '\n';
      } else {
        std::ostringstream text;
        boardsim::printSioFits(result, text);
        std::cout << boardsim::fitColumns(text.view());
      }
      boardsim::finishStandardOutput();
      return 0;
    }
    if (compareEngines) {
      const boardsim::EngineComparison c =
          boardsim::compareEngines(board, engineOptions.imageDirectory, boots);
      std::cout << c.report;
      boardsim::finishStandardOutput();
      return c.equal ? 0 : 1;
    }

    if (faultMatrix) {
      boardsim::FaultMatrixOptions matrixOptions;
      matrixOptions.engine = engineOptions.engine;
      matrixOptions.imageDirectory = engineOptions.imageDirectory;
      matrixOptions.jobs = jobs;
      matrixOptions.verbose = verbose;
      const boardsim::FaultMatrixResult r =
          boardsim::runFaultMatrix(board, matrixOptions, &std::cout);
      std::cout << fmt::format(
          "fault matrix on {}: {} services, {} boots{}, {} invariant{} broken\n", board.label(),
          r.cleanCalls.size(), r.cases,
          r.sampled ? " (call numbers of the busiest services sampled)" : "", r.failures.size(),
          r.failures.size() == 1 ? "" : "s");
      boardsim::finishStandardOutput();
      return r.failures.empty() ? 0 : 1;
    }

    if (s3AttackMatrix) {
      const boardsim::S3AttackResult r =
          boardsim::runS3AttackMatrix(board, &std::cout, engineOptions);
      if (r.noCase)
        std::cout << fmt::format("S3 attack matrix on {}: nothing to attack: {}\n", board.label(),
                                 *r.noCase);
      else
        std::cout << fmt::format("S3 attack matrix on {}: {} cases ({} refused whole, {} with "
                                 "entries past the table lockbox refused), {} broken\n",
                                 board.label(), r.cases, r.refused, r.partlyRefused,
                                 r.broken.size());
      boardsim::finishStandardOutput();
      return r.broken.empty() ? 0 : 1;
    }

    // The account reads its module sections, kept whatever the recording; the trace itself is
    // recorded only for what prints it.
    sim::PlatformOptions options = engineOptions;
    options.trace = !traceFile.empty() || pictureFiles.any();
    // The store is locked before it is read and stays locked until the last boot has saved it.
    std::optional<sim::StoreFileLock> storeLock;
    if (!nvram.empty()) {
      options.nvramFile = sim::resolveStoreTarget(nvram);
      lockStore(storeLock, *options.nvramFile, nvramNoWait);
    }
    const auto broken = bootAndTell(board, options, boots, json, traceFile, acpiOut, programSlot,
                                    record, check, pictureFiles);
    boardsim::finishStandardOutput();
    if (!broken.empty()) {
      std::cerr << "boardsim: check: " << broken.front() << '\n';
      return 1;
    }
  } catch (const sim::StoreFileError &e) {
    std::cerr << "boardsim: " << e.what() << '\n';
    return 2;
  } catch (const sim::BoardError &e) {
    // A board's firmware volume is read when the platform is made from the board.
    std::cerr << "boardsim: board file error: " << e.what() << '\n';
    return 2;
  } catch (const sim::ImageFileError &e) {
    // An image of --images (or of the build) that is missing or not one the engine can run.
    std::cerr << "boardsim: " << e.what() << '\n';
    // `make run` builds boardsim and the host modules only: the shipped images come with
    // `make efi` (or `make test`).
    if (imagesDir.empty() &&
        !std::filesystem::exists(sim::defaultImageDirectory() / "SioEarlyInitPei.efi"))
      std::cerr << "boardsim: the images of this build are made by `make efi`\n";
    return 2;
  } catch (const boardsim::ProgramError &e) {
    std::cerr << "boardsim: " << e.what() << '\n';
    return 2;
  } catch (const boardsim::StandardOutputClosed &) {
    return 0; // the reader of the output wanted no more
  } catch (const std::exception &e) {
    std::cerr << "boardsim: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
