// boardsim: boots a simulated board through the firmware modules and tells what they did.
#include "sim/board/board_json.h"
#include "sim/common/file_read.h"
#include "sim/platform.h"
#include "sim/services/store_file_lock.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/fault_matrix.h"
#include "tools/boardsim/program_slot.h"
#include "tools/boardsim/sio_config_decode.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>

namespace {

// A file-name-safe form of a table's signature or OEM table id.
std::string fileNamePart(const std::string &text) {
  std::string out;
  for (char c : text)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  return out.empty() ? "_" : out;
}

// Writes every table installed in the boot as DIR/SIGNATURE-OEMTABLEID.aml (a second table of the
// same names gets "-2", ...). Returns the files written; throws std::runtime_error when one cannot
// be written.
std::vector<std::filesystem::path> writeAcpiTables(const sim::BootReport &report,
                                                   const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> written;
  if (!report.acpiSupport)
    return written;
  std::filesystem::create_directories(dir);
  for (const auto &t : report.acpiSupport->tables()) {
    const std::string stem =
        fileNamePart(sim::acpiSignature(t.data)) + "-" + fileNamePart(sim::acpiOemTableId(t.data));
    std::filesystem::path file = dir / (stem + ".aml");
    for (unsigned n = 2; std::find(written.begin(), written.end(), file) != written.end(); ++n)
      file = dir / fmt::format("{}-{}.aml", stem, n);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(t.data.data()),
              static_cast<std::streamsize>(t.data.size()));
    if (!out)
      throw std::runtime_error("cannot write ACPI table file " + file.string());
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
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"boardsim: boot a simulated board through the firmware modules"};
  std::string boardFile;
  std::string traceFile;
  unsigned boots = 1;
  bool json = false;
  bool printDefault = false;
  std::string nvram;
  bool nvramNoWait = false;
  std::string decodeNvram;
  std::string acpiOut;
  std::optional<unsigned> programSlot;
  std::string recordFile;
  std::optional<unsigned> s3Cycles;
  app.add_option("--board", boardFile, "board file (JSON); default: the built-in default board");
  app.add_option("--boots", boots, "number of successive boots")->check(CLI::Range(1u, 1000u));
  app.add_option("--trace", traceFile, "write the access trace to FILE ('-' for stdout)");
  app.add_flag("--s3{1}", s3Cycles,
               "after each boot, sleep in S3 and resume (--s3=N: N times, 0 to 100); overrides "
               "the board's \"s3\"")
      ->check(CLI::Range(0u, 100u));
  app.add_flag("--json", json, "print the account as JSON");
  app.add_flag("--print-default-board", printDefault,
               "print the built-in default board as a JSON template and exit");
  app.add_option(
      "--nvram", nvram,
      "keep the non-volatile variable store in FILE between runs (created when missing; a "
      "link is written through to its target); a run locks FILE.lock and waits for another "
      "run on the same store");
  app.add_flag("--nvram-no-wait", nvramNoWait,
               "with --nvram: when another run holds the store, stop with exit 1 instead of "
               "waiting")
      ->needs("--nvram");
  app.add_option("--decode-nvram", decodeNvram,
                 "print the variables of a store file, configuration records decoded, and exit");
  app.add_option("--acpi-out", acpiOut,
                 "write each ACPI table installed in a boot to DIR/SIGNATURE-OEMTABLEID.aml "
                 "(a later boot overwrites)");
  app.add_option("--program", programSlot,
                 "after the (last) boot, run the programming procedure of catalogue slot 0-8 on "
                 "its port with the slot's settings, and show the chip's registers");
  app.add_option("--record", recordFile,
                 "with --program: take the settings from this 159-byte record file instead of "
                 "the stored \"TolmSioConfig\"")
      ->check(CLI::ExistingFile);
  bool faultMatrix = false;
  app.add_flag("--fault-matrix", faultMatrix,
               "boot the board once per service call with that one call failing, check what "
               "must hold after every boot, print each broken case and exit 1 if any");
  // Checked before any boot runs, so a bad request changes no store file.
  app.get_option("--program")->check(CLI::Range(0u, 8u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end here with 0; every usage error is a bad request (2).
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (!recordFile.empty() && !programSlot) {
    std::cerr << "boardsim: --record needs --program SLOT\n";
    return 2;
  }
  std::optional<std::vector<uint8_t>> record;
  if (!recordFile.empty()) {
    sim::FileRead read = sim::readRegularFile(recordFile, 4096);
    if (!read.bytes || read.bytes->size() != 159) {
      std::cerr << "boardsim: --record " << recordFile << ": expected a 159-byte record file ("
                << (read.bytes ? std::to_string(read.bytes->size()) + " bytes" : read.error)
                << ")\n";
      return 2;
    }
    record = std::move(read.bytes);
  }

  if (!decodeNvram.empty()) {
    try {
      const sim::VariableStore store = sim::VariableStore::load(decodeNvram);
      const nlohmann::json vars = boardsim::variablesAccount(store);
      if (json) {
        std::cout << vars.dump(2) << '\n';
      } else {
        for (const auto &v : vars) {
          std::cout << fmt::format("\"{}\" {} attributes {:#x}, {} bytes\n",
                                   v["name"].get<std::string>(), v["guid"].get<std::string>(),
                                   v["attributes"].get<unsigned>(),
                                   v["data"].get<std::string>().size() / 2);
          if (v.contains("decoded") && !v["decoded"].is_null())
            boardsim::printSioConfig(v["decoded"], std::cout, "  ");
        }
      }
    } catch (const sim::StoreFileError &e) {
      std::cerr << "boardsim: " << e.what() << '\n';
      return 2;
    }
    return 0;
  }

  if (printDefault) {
    // The template names the default volume where it is, so that a board file made from it
    // finds the volume wherever that file is kept.
    sim::Board board = sim::defaultBoard();
    for (auto &v : board.firmwareVolumes)
      if (!v.file.empty() && v.file.is_relative())
        v.file = std::filesystem::absolute(sim::defaultModuleDirectory() / v.file);
    std::cout << sim::boardToJson(board).dump(2) << '\n';
    return 0;
  }
  if (json && traceFile == "-") {
    std::cerr << "boardsim: --json and --trace - both write to stdout; give --trace a file\n";
    return 2;
  }

  std::optional<sim::Board> board;
  try {
    board = boardFile.empty() ? sim::defaultBoard() : sim::loadBoardFile(boardFile);
    if (app.count("--s3") > 0 && s3Cycles)
      board->s3.cycles = *s3Cycles;
  } catch (const sim::BoardError &e) {
    std::cerr << "boardsim: board file error: " << e.what() << '\n';
    return 2;
  }

  if (faultMatrix) {
    const boardsim::FaultMatrixResult r = boardsim::runFaultMatrix(*board, {}, &std::cout);
    std::cout << fmt::format("fault matrix on {}: {} services, {} boots{}, {} invariant{} broken\n",
                             board->name, r.cleanCalls.size(), r.cases,
                             r.sampled ? " (call numbers of the busiest services sampled)" : "",
                             r.failures.size(), r.failures.size() == 1 ? "" : "s");
    return r.failures.empty() ? 0 : 1;
  }

  std::ofstream traceOut;
  std::ostream *trace = nullptr;
  if (traceFile == "-") {
    trace = &std::cout;
  } else if (!traceFile.empty()) {
    traceOut.open(traceFile);
    if (!traceOut) {
      std::cerr << "boardsim: cannot write trace file " << traceFile << '\n';
      return 1;
    }
    trace = &traceOut;
  }

  try {
    // The account reads probe outcomes from the trace, so it is always recorded here.
    sim::PlatformOptions options{.trace = true};
    // The store is locked before it is read and stays locked until the last boot has saved it.
    std::optional<sim::StoreFileLock> storeLock;
    if (!nvram.empty()) {
      options.nvramFile = sim::resolveStoreTarget(nvram);
      lockStore(storeLock, *options.nvramFile, nvramNoWait);
    }
    sim::Platform platform(*board, options);
    nlohmann::json account = {{"board", board->name}, {"boots", nlohmann::json::array()}};
    for (unsigned i = 0; i < boots; ++i) {
      const sim::VariableStore before = platform.variables();
      sim::BootReport report = platform.boot();
      nlohmann::json boot = boardsim::bootAccount(report);
      boardsim::markVariableChanges(boot, before);
      if (programSlot && i + 1 == boots) {
        const boardsim::ProgramRequest request{*programSlot, record};
        boot["program"] = boardsim::programSlot(report, request);
      }
      if (trace)
        report.machine->trace().write(*trace);
      if (!acpiOut.empty())
        for (const auto &file : writeAcpiTables(report, acpiOut))
          if (!json)
            std::cout << "ACPI table written to " << file.string() << '\n';
      if (!json) {
        boardsim::printBootText(boot, std::cout);
        if (boot.contains("program"))
          boardsim::printProgram(boot["program"], std::cout);
      }
      account["boots"].push_back(std::move(boot));
    }
    if (json)
      std::cout << account.dump(2) << '\n';
    else
      boardsim::printSummary(account, std::cout);
  } catch (const sim::StoreFileError &e) {
    std::cerr << "boardsim: " << e.what() << '\n';
    return 2;
  } catch (const sim::BoardError &e) {
    // A board's firmware volume is read when the platform is made from the board.
    std::cerr << "boardsim: board file error: " << e.what() << '\n';
    return 2;
  } catch (const boardsim::ProgramError &e) {
    std::cerr << "boardsim: " << e.what() << '\n';
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "boardsim: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
