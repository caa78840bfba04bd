// The shipped PE images run in the CPU emulator against the same machine and services as the
// host build: on every board the two engines must make the same accesses and leave the same
// account; what only the image engine can see (plain loads of device memory) must be exactly the
// recorder's byte copies; a changed image must show; a fault of emulated code must be reported
// with its module and offset while the boot goes on.
#include "sim/board/board_json.h"
#include "sim/board/board.h"
#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/compare_engines.h"
#include "tools/boardsim/shared_platform.h"
#include "tools/boardsim/fault_matrix.h"
#include "tools/boardsim/s3_attack_matrix.h"
#include "tests/support/boardsim_run.h"
#include "tests/support/two_runs.h"
#include "tests/support/board_builders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <utility>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using testsupport::bridge;
constexpr auto nic = testsupport::nicWithUpperBar;
namespace fs = std::filesystem;

json defaultBoardJson() {
  return sim::boardToJson(sim::defaultBoard());
}

sim::Board boardFrom(const json &doc, const std::string &name) {
  return sim::parseBoard(doc, name, {});
}

struct EquivalenceCase {
  std::string name;
  std::function<sim::Board()> board;
  unsigned boots = 1;
};

sim::Board boardFile(const std::string &file) {
  return sim::loadBoardFile(fs::path(BOARDFW_SOURCE_DIR) / "docs/boards" / file);
}

std::vector<EquivalenceCase> equivalenceCases() {
  std::vector<EquivalenceCase> cases;
  cases.push_back({"default board", [] { return sim::defaultBoard(); }});
  for (const auto &entry : fs::directory_iterator(fs::path(BOARDFW_SOURCE_DIR) / "docs/boards"))
    if (entry.path().extension() == ".json") {
      const std::string file = entry.path().filename().string();
      cases.push_back({file, [file] { return boardFile(file); }});
    }
  cases.push_back(
      {"presence series, 11 boots", [] { return boardFile("presence-missing.json"); }, 11});
  cases.push_back({"bridges, several controllers, a 64-bit BAR", [] {
                     json b = defaultBoardJson(); // 00:1c.0 leads to bus 1 already
                     b["pci"].push_back(bridge("00:1d.0", 2, 4));
                     b["pci"].push_back(nic("02:00.0", 0x15338086, 0x20100000, std::nullopt));
                     b["pci"].push_back(bridge("02:01.0", 3, 4));
                     b["pci"].push_back(nic("03:00.0", 0x15338086, 0x20200004, 0x0));
                     b["pci"].push_back(nic("04:00.0", 0x7f0a8086, 0x20300000, std::nullopt));
                     return boardFrom(b, "pci-walk");
                   }});
  cases.push_back({"S3 cycles with tampering", [] {
                     json b = defaultBoardJson();
                     b["s3"] = 2;
                     b["s3_tamper"] = json::array({"entry-value", "total-length"});
                     return boardFrom(b, "s3-tamper");
                   }});
  cases.push_back({"S3 with a forged table and a lost lockbox", [] {
                     json b = defaultBoardJson();
                     b["s3"] = 1;
                     b["s3_tamper"] = json::array({"forged-table"});
                     b["s3_lockbox_fault"] = "lose-table";
                     return boardFrom(b, "s3-forged");
                   }});
  for (const auto &rule : std::vector<std::pair<std::string, unsigned>>{{"InstallPpi", 1},
                                                                        {"LocateProtocol", 1},
                                                                        {"SetVariable", 1},
                                                                        {"AllocatePool", 2},
                                                                        {"Communicate", 1},
                                                                        {"CreateEventEx", 1}}) {
    // Named copies: a lambda cannot capture a structured binding with every compiler the fuzz
    // build uses.
    const std::string service = rule.first;
    const unsigned call = rule.second;
    cases.push_back(
        {"fault rule " + service + " call " + std::to_string(call), [=] {
           json b = defaultBoardJson();
           b["faults"] = json::array(
               {{{"service", service}, {"call", call}, {"status", "EFI_DEVICE_ERROR"}}});
           return boardFrom(b, "fault-" + service);
         }});
  }
  return cases;
}

fs::path imageDir() {
  return sim::defaultImageDirectory();
}

TEST(ImageEngine, EveryBoardMakesTheSameAccessesAndAccountUnderBothEngines) {
  for (const EquivalenceCase &c : equivalenceCases()) {
    SCOPED_TRACE(c.name);
    const sim::Board board = c.board();
    // Run-time SMM records go through an SMI hook only the host build has; the image engine
    // refuses such a board (a test of its own), so there is nothing to compare.
    if (!board.s3.smmRecords.empty())
      continue;
    const boardsim::EngineComparison r = boardsim::compareEngines(board, imageDir(), c.boots);
    EXPECT_TRUE(r.equal) << r.report;
  }
}

// On the default board the only accesses the host build cannot see are the recorder's copies of
// each register it programmed: four byte reads from the register's own address, highest byte
// first, each reading the byte the routine write left there.
TEST(ImageEngine, PlainAccessesAreTheRecordersByteCopiesOfProgrammedRegisters) {
  const boardsim::EngineRunText run =
      boardsim::runUnderEngine(sim::defaultBoard(), true, imageDir(), 1);
  static const std::regex access("^mem ([rw])(\\d+) (0x[0-9a-f]+) (0x[0-9a-f]+)( plain)?$");
  std::map<uint64_t, uint32_t> written; // by routine writes, at each address
  std::vector<std::pair<uint64_t, uint32_t>> plain;
  std::vector<uint64_t> copiedRegisters;
  for (const std::string &line : run.trace) {
    std::smatch m;
    if (!std::regex_match(line, m, access))
      continue;
    const uint64_t address = std::stoull(m[3], nullptr, 16);
    const uint32_t value = static_cast<uint32_t>(std::stoull(m[4], nullptr, 16));
    if (!m[5].matched) {
      if (m[1] == "w" && m[2] == "32")
        written[address] = value;
      continue;
    }
    ASSERT_EQ(m[1], "r") << line;
    ASSERT_EQ(m[2], "8") << line;
    plain.push_back({address, value});
  }
  ASSERT_FALSE(plain.empty());
  ASSERT_EQ(plain.size() % 4, 0u);
  for (size_t i = 0; i < plain.size(); i += 4) {
    const uint64_t reg = plain[i + 3].first;
    SCOPED_TRACE(fmt::format("register at {:#x}", reg));
    auto w = written.find(reg);
    ASSERT_NE(w, written.end()) << "a plain copy of a register no routine wrote";
    for (unsigned k = 0; k < 4; ++k) {
      EXPECT_EQ(plain[i + k].first, reg + 3 - k);
      EXPECT_EQ(plain[i + k].second, (w->second >> (8 * (3 - k))) & 0xFF);
    }
    copiedRegisters.push_back(reg);
  }
  // The recorder programs E00 and E30 of the default board's controller.
  EXPECT_EQ(copiedRegisters.size(), 2u);
}

// A folder with copies of the built images, one of them changed by `patch`.
fs::path patchedImages(const std::string &tag, const std::string &image,
                       const std::function<void(std::vector<uint8_t> &)> &patch) {
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("image-engine-test-{}-{}", getpid(), tag);
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char *name : {"SioEarlyInitPei.efi", "SioConfigDxe.efi", "BoardPciPolicyDxe.efi"})
    fs::copy_file(imageDir() / name, dir / name);
  std::ifstream in(dir / image, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  patch(bytes);
  std::ofstream(dir / image, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return dir;
}

uint32_t entryFileOffset(const std::vector<uint8_t> &pe) {
  uint32_t lfanew, entryRva;
  std::memcpy(&lfanew, pe.data() + 0x3C, 4);
  std::memcpy(&entryRva, pe.data() + lfanew + 24 + 16, 4);
  return entryRva; // the images are linked with file alignment equal to section alignment
}

TEST(ImageEngine, OneChangedImmediateInAnImageMakesTheEnginesDiffer) {
  // The bits the policy driver ORs into E30 on the default board (17 and 18): the immediate of an
  // `or r32, imm32` (0x81, ModRM 0xC8-0xCF) in the code.
  const fs::path dir = patchedImages("mutation", "BoardPciPolicyDxe.efi", [](auto &bytes) {
    const uint8_t bits[] = {0x00, 0x00, 0x06, 0x00};
    auto it = bytes.begin();
    for (;; ++it) {
      it = std::search(it, bytes.end(), std::begin(bits), std::end(bits));
      ASSERT_NE(it, bytes.end()) << "the E30 bits are not an immediate in the image";
      if (it - bytes.begin() >= 2 && it[-2] == 0x81 && (it[-1] & 0xF8) == 0xC8)
        break;
    }
    it[2] = 0x02; // bit 17 only
  });
  const boardsim::EngineComparison same =
      boardsim::compareEngines(sim::defaultBoard(), imageDir(), 1);
  EXPECT_TRUE(same.equal) << same.report;
  const boardsim::EngineComparison changed = boardsim::compareEngines(sim::defaultBoard(), dir, 1);
  EXPECT_FALSE(changed.equal);
  // The first difference is the changed write, and the report says which instruction made it.
  EXPECT_NE(changed.report.find("made by the image at BoardPciPolicyDxe+0x"), std::string::npos)
      << changed.report;
  fs::remove_all(dir);
}

// The presence retry limit of 10 is the immediate of a byte compare (`cmp al, 10` or
// `cmp r8, 10`) that a conditional short jump follows; its offset in the image.
size_t retryLimitImmediate(const std::vector<uint8_t> &bytes) {
  std::vector<size_t> found;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    const bool cmpAl = bytes[i] == 0x3C && bytes[i + 1] == 10 && (bytes[i + 2] & 0xF0) == 0x70;
    const bool cmpR8 = bytes[i] == 0x80 && bytes[i + 1] >= 0xF8 && bytes[i + 2] == 10 &&
                       (bytes[i + 3] & 0xF0) == 0x70;
    if (cmpAl)
      found.push_back(i + 1);
    if (cmpR8)
      found.push_back(i + 2);
  }
  EXPECT_EQ(found.size(), 1u) << "the retry limit is not one byte-compare immediate in the image";
  return found.empty() ? 0 : found.front();
}

// One boot shows a retry limit moved by one either way, on the board whose counter starts at the
// edge that limit moves: 9 stops the series a reset early, 11 makes one reset more.
TEST(ImageEngine, TheCounterBoardsShowARetryLimitMovedByOne) {
  struct Case {
    uint8_t limit;
    std::string board;
  };
  for (const Case &c :
       {Case{9, "presence-tenth-reset.json"}, Case{11, "presence-limit-reached.json"}}) {
    SCOPED_TRACE(c.board);
    const fs::path dir = patchedImages("retry-limit-" + std::to_string(c.limit),
                                       "BoardPciPolicyDxe.efi", [&](auto &bytes) {
                                         const size_t at = retryLimitImmediate(bytes);
                                         ASSERT_NE(at, 0u);
                                         bytes[at] = c.limit;
                                       });
    const sim::Board board = boardFile(c.board);
    const boardsim::EngineComparison same = boardsim::compareEngines(board, imageDir(), 1);
    EXPECT_TRUE(same.equal) << same.report;
    const boardsim::EngineComparison changed = boardsim::compareEngines(board, dir, 1);
    EXPECT_FALSE(changed.equal);
    EXPECT_NE(changed.report.find("made by the image at BoardPciPolicyDxe+0x"), std::string::npos)
        << changed.report;
    fs::remove_all(dir);
  }
}

struct PlantedFault {
  std::string name;
  std::vector<uint8_t> code; // written over the entry point of SioConfigDxe
  std::string what;          // the start of the reported fault
};

TEST(ImageEngine, APlantedFaultIsReportedWithModuleAndOffsetAndTheBootGoesOn) {
  const std::vector<PlantedFault> faults = {
      {"invalid opcode", {0x0F, 0xFF, 0xFF}, "invalid opcode"},
      {"wild read", {0x48, 0xA1, 0x10, 0, 0, 0, 0, 0, 0, 0}, "read of unmapped memory at 0x10"},
      {"endless loop", {0xEB, 0xFE}, "hang"},
      {"HLT", {0xF4}, "HLT"},
  };
  for (const PlantedFault &f : faults) {
    SCOPED_TRACE(f.name);
    uint32_t entry = 0;
    const fs::path dir = patchedImages("fault", "SioConfigDxe.efi", [&](auto &bytes) {
      entry = entryFileOffset(bytes);
      std::copy(f.code.begin(), f.code.end(), bytes.begin() + entry);
    });
    sim::PlatformOptions options;
    options.trace = true;
    options.engine = sim::Engine::Image;
    options.imageDirectory = dir;
    options.imageBlockBudget = 100'000;
    sim::Platform platform(sim::defaultBoard(), options);
    const sim::BootReport report = platform.boot();
    ASSERT_EQ(report.imageFaults.size(), 1u);
    EXPECT_EQ(report.imageFaults[0].module, "SioConfigDxe");
    EXPECT_EQ(report.imageFaults[0].where, fmt::format("SioConfigDxe+{:#x}", entry));
    EXPECT_TRUE(report.imageFaults[0].what.starts_with(f.what)) << report.imageFaults[0].what;
    // The faulting driver is unloaded as one whose entry failed; the next driver still runs and
    // the boot reaches ready-to-boot.
    ASSERT_GE(report.modules.size(), 3u);
    EXPECT_EQ(report.modules[1].name, "SioConfigDxe");
    EXPECT_TRUE(report.modules[1].unloaded);
    EXPECT_EQ(report.modules[2].name, "BoardPciPolicyDxe");
    EXPECT_EQ(report.modules[2].status, 0u);
    EXPECT_EQ(report.endedBy, "ready-to-boot reached");
    EXPECT_NE(report.machine->trace().text().find("cpu fault SioConfigDxe+"), std::string::npos);
    fs::remove_all(dir);
  }
}

sim::BootReport bootWithImages(const fs::path &dir, uint64_t blockBudget = 100'000) {
  sim::PlatformOptions options;
  options.trace = true;
  options.engine = sim::Engine::Image;
  options.imageDirectory = dir;
  options.imageBlockBudget = blockBudget;
  sim::Platform platform(sim::defaultBoard(), options);
  return platform.boot();
}

// The PEI module is IA32 and runs in place from flash: its faults are reported the same way, and
// a write to its own image is one (flash is not writable).
TEST(ImageEngine, APlantedFaultInThePeiImageIsReportedWithModuleAndOffset) {
  const std::vector<PlantedFault> faults = {
      {"invalid opcode", {0x0F, 0xFF, 0xFF}, "invalid opcode"},
      {"endless loop", {0xEB, 0xFE}, "hang"},
      // call $+5; pop eax; mov [eax], eax: a store into the module's own code
      {"write to its own image", {0xE8, 0, 0, 0, 0, 0x58, 0x89, 0x00}, "write to protected memory"},
      {"wild read", {0xA1, 0x10, 0, 0, 0}, "read of unmapped memory at 0x10"},
  };
  for (const PlantedFault &f : faults) {
    SCOPED_TRACE(f.name);
    uint32_t entry = 0;
    const fs::path dir = patchedImages("pei-fault", "SioEarlyInitPei.efi", [&](auto &bytes) {
      entry = entryFileOffset(bytes);
      std::copy(f.code.begin(), f.code.end(), bytes.begin() + entry);
    });
    const sim::BootReport report = bootWithImages(dir);
    ASSERT_EQ(report.imageFaults.size(), 1u);
    EXPECT_EQ(report.imageFaults[0].module, "SioEarlyInitPei");
    const uint32_t at = f.name == "write to its own image" ? entry + 6 : entry;
    EXPECT_EQ(report.imageFaults[0].where, fmt::format("SioEarlyInitPei+{:#x}", at));
    EXPECT_TRUE(report.imageFaults[0].what.starts_with(f.what)) << report.imageFaults[0].what;
    // PEI ends with EFI_ABORTED, no PPI installed; DXE still runs to ready-to-boot.
    ASSERT_GE(report.modules.size(), 3u);
    EXPECT_EQ(report.modules[0].name, "SioEarlyInitPei");
    EXPECT_EQ(report.modules[0].status, 0x8000000000000015u); // EFI_ABORTED
    EXPECT_TRUE(report.ppis.empty());
    EXPECT_EQ(report.endedBy, "ready-to-boot reached");
    EXPECT_NE(report.machine->trace().text().find("cpu fault SioEarlyInitPei+"), std::string::npos);
    fs::remove_all(dir);
  }
}

// The PEI module calls InstallPpi through the IA32 table (cdecl, 32-bit pointers); a list it
// cannot hand over comes back as EFI_INVALID_PARAMETER of its own width, widened like the host's.
TEST(ImageEngine, ThePeiModulesServiceCallsGoThroughTheThirtyTwoBitTable) {
  struct ListCase {
    std::string name;
    uint32_t list;
    std::string says;
  };
  const std::vector<ListCase> cases = {
      {"null list", 0, "svc InstallPpi (null list) -> EFI_INVALID_PARAMETER"},
      {"unmapped list", 0x10,
       "svc InstallPpi (descriptor the caller cannot read) -> EFI_INVALID_PARAMETER"},
      {"list in device memory", 0xFED00000,
       "svc InstallPpi (descriptor the caller cannot read) -> EFI_INVALID_PARAMETER"},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.name);
    // mov eax, [esp+8]; mov eax, [eax]; push LIST; push dword [esp+12]; call [eax+24];
    // add esp, 8; ret
    std::vector<uint8_t> code = {0x8B, 0x44, 0x24, 0x08, 0x8B, 0x00, 0x68};
    for (int i = 0; i < 4; ++i)
      code.push_back(static_cast<uint8_t>(c.list >> (8 * i)));
    code.insert(code.end(), {0xFF, 0x74, 0x24, 0x0C, 0xFF, 0x50, 0x18, 0x83, 0xC4, 0x08, 0xC3});
    const fs::path dir = patchedImages("pei-list", "SioEarlyInitPei.efi", [&](auto &bytes) {
      std::copy(code.begin(), code.end(), bytes.begin() + entryFileOffset(bytes));
    });
    const sim::BootReport report = bootWithImages(dir);
    EXPECT_TRUE(report.imageFaults.empty());
    ASSERT_FALSE(report.modules.empty());
    EXPECT_EQ(report.modules[0].status, 0x8000000000000002u); // EFI_INVALID_PARAMETER
    EXPECT_EQ(report.faults->callCounts().at("InstallPpi"), 1u);
    EXPECT_NE(report.machine->trace().text().find(c.says), std::string::npos);
    fs::remove_all(dir);
  }
}

// -Oz turns `return gBS->Service(...)` into a jump: the service then returns straight to whoever
// called the emulated function.
TEST(ImageEngine, AnEntryThatTailCallsAServiceReturnsTheServicesStatus) {
  // mov rax, [rdx+0x60] (SystemTable->BootServices); jmp [rax+0x78] (CheckEvent), with the image
  // handle as the event: not an event, so EFI_INVALID_PARAMETER.
  const std::vector<uint8_t> code = {0x48, 0x8B, 0x42, 0x60, 0xFF, 0x60, 0x78};
  const fs::path dir = patchedImages("tail-call", "SioConfigDxe.efi", [&](auto &bytes) {
    std::copy(code.begin(), code.end(), bytes.begin() + entryFileOffset(bytes));
  });
  sim::PlatformOptions options;
  options.trace = true;
  options.engine = sim::Engine::Image;
  options.imageDirectory = dir;
  sim::Platform platform(sim::defaultBoard(), options);
  const sim::BootReport report = platform.boot();
  EXPECT_TRUE(report.imageFaults.empty());
  ASSERT_GE(report.modules.size(), 2u);
  EXPECT_EQ(report.modules[1].name, "SioConfigDxe");
  EXPECT_EQ(report.modules[1].status, 0x8000000000000002u); // EFI_INVALID_PARAMETER
  EXPECT_EQ(report.faults->callCounts().at("CheckEvent"), 1u);
  fs::remove_all(dir);
}

TEST(ImageEngine, TheAccountNamesTheImagesAndTheirDigests) {
  sim::PlatformOptions options;
  options.engine = sim::Engine::Image;
  sim::Platform platform(sim::defaultBoard(), options);
  const auto modules = platform.engineModules();
  ASSERT_EQ(modules.size(), 3u);
  const char *names[] = {"SioEarlyInitPei", "SioConfigDxe", "BoardPciPolicyDxe"};
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(modules[i].name, names[i]);
    EXPECT_TRUE(modules[i].emulated);
    EXPECT_TRUE(modules[i].note.empty());
    EXPECT_EQ(modules[i].file, imageDir() / (std::string(names[i]) + ".efi"));
    EXPECT_TRUE(std::regex_match(modules[i].sha256, std::regex("[0-9a-f]{64}")));
  }
  EXPECT_NE(modules[0].sha256, modules[1].sha256);
  EXPECT_NE(modules[1].sha256, modules[2].sha256);
}

struct CommandCase {
  std::string name;
  std::string args;
  int exit;
  std::string says; // part of what boardsim prints (stdout and stderr together)
};

std::pair<int, std::string> runBoardsim(const std::string &args) {
  const fs::path out =
      fs::temp_directory_path() / fmt::format("image-engine-test-cli-{}.txt", getpid());
  const std::string command =
      std::string(BOARDSIM_PATH) + " " + args + " > " + out.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  fs::remove(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(ImageEngine, CommandLine) {
  const std::vector<CommandCase> cases = {
      // The JSON account: the readable one may wrap a long path onto the next line.
      {"an image boot names the images", "--engine image --json", 0,
       json((imageDir() / "BoardPciPolicyDxe.efi").string()).dump()},
      {"the engines agree on the default board", "--compare-engines", 0, "engines agree"},
      {"the host build's own procedures", "--engine image --program 1", 2,
       "only the host engine has"},
      {"images without the image engine", "--images /tmp", 2, "--images needs"},
      {"a folder without images", "--engine image --images /nonexistent", 2,
       "/nonexistent/SioEarlyInitPei.efi: cannot read the module image"},
      {"an unknown engine", "--engine emulator", 2, "--engine"},
      {"the S3 attack matrix on the shipped bytes", "--engine image --s3-attack-matrix", 0,
       "S3 attack matrix on default: 80 cases"},
      {"the Super I/O fits on the shipped bytes", "--engine image --sio-fits --limit 1", 0,
       "1 of 96 booted"},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto [exit, text] = runBoardsim(c.args);
    EXPECT_EQ(exit, c.exit) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

TEST(ImageEngine, RunTimeSmmRecordsAreRefusedUnderTheImageEngine) {
  json b = defaultBoardJson();
  b["s3"] = 1;
  b["s3_smm_records"] = json::array({{{"address", "0x20000e00"}, {"value", "0x1"}}});
  const fs::path file =
      fs::temp_directory_path() / fmt::format("image-engine-test-smm-records-{}.json", getpid());
  std::ofstream(file) << b.dump();
  const auto [exit, text] = runBoardsim("--engine image --board " + file.string());
  EXPECT_EQ(exit, 2) << text;
  EXPECT_NE(text.find("s3_smm_records"), std::string::npos) << text;
  fs::remove(file);
}

} // namespace

namespace {

// Every board of docs/boards under the image engine: the fault matrix and the S3 attack matrix
// run on the shipped bytes, break nothing, and see what they see under the host build (the same
// service calls in the clean boot, the same cases, the same resume outcomes). A board with
// run-time SMM records needs the host build's SMI record hook and is refused under the image
// engine (boardsim says so; RunTimeSmmRecordsAreRefusedUnderTheImageEngine), so it is not listed.
class MatricesOnTheShippedBytes : public testing::TestWithParam<std::string> {};

std::vector<std::string> docsBoards() {
  std::vector<std::string> files;
  for (const auto &entry : fs::directory_iterator(fs::path(BOARDFW_SOURCE_DIR) / "docs/boards"))
    if (entry.path().extension() == ".json" &&
        sim::loadBoardFile(entry.path()).s3.smmRecords.empty())
      files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(MatricesOnTheShippedBytes, BreakNothingAndMatchTheHostBuild) {
  const sim::Board board = boardFile(GetParam());
  boardsim::FaultMatrixOptions image;
  image.engine = sim::Engine::Image;
  const boardsim::FaultMatrixResult host = boardsim::runFaultMatrix(board);
  const boardsim::FaultMatrixResult emulated = boardsim::runFaultMatrix(board, image);
  EXPECT_EQ(emulated.cleanCalls, host.cleanCalls);
  EXPECT_EQ(emulated.cases, host.cases);
  std::string failures;
  for (const auto &f : emulated.failures)
    failures += f + "\n";
  EXPECT_TRUE(emulated.failures.empty()) << failures;

  sim::PlatformOptions imageEngine;
  imageEngine.engine = sim::Engine::Image;
  const boardsim::S3AttackResult hostAttack = boardsim::runS3AttackMatrix(board);
  const boardsim::S3AttackResult imageAttack =
      boardsim::runS3AttackMatrix(board, nullptr, imageEngine);
  EXPECT_EQ(imageAttack.noCase, hostAttack.noCase);
  EXPECT_EQ(imageAttack.cases, hostAttack.cases);
  EXPECT_EQ(imageAttack.refused, hostAttack.refused);
  EXPECT_EQ(imageAttack.partlyRefused, hostAttack.partlyRefused);
  EXPECT_TRUE(imageAttack.broken.empty()) << imageAttack.broken.front();
}

INSTANTIATE_TEST_SUITE_P(DocsBoards, MatricesOnTheShippedBytes, testing::ValuesIn(docsBoards()),
                         [](const auto &info) {
                           std::string name = info.param.substr(0, info.param.size() - 5);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

} // namespace

namespace {

// A fault-matrix worker keeps one image engine for all its cases: each case must still boot as on
// an engine of its own. A case with a driver unloaded, run alone and run after a hundred others
// on a kept engine (cases that unload drivers, reset, fault and end early among them), leaves the
// same trace and the same account.
TEST(ImageEngineKept, ACaseAfterAHundredOthersBootsAsOnAnEngineOfItsOwn) {
  const sim::Board board = sim::defaultBoard();
  const auto withFault = [&](const boardsim::FaultCase &c) {
    sim::Board b = board;
    b.faults = {{c.service, c.call, 0x8000000000000007ull}};
    return b;
  };
  struct Outcome {
    std::string trace;
    std::string account;
    std::vector<uint64_t> imageBases; // where each module's copy lay, as firmware saw it
  };
  const auto boot = [&](const sim::Board &b, const sim::PlatformOptions &options) {
    sim::Platform platform(b, options);
    const sim::BootReport report = platform.boot();
    Outcome o{report.machine->trace().text(), boardsim::bootAccount(report).dump(), {}};
    for (const auto &instance : report.emulatedInstances)
      o.imageBases.push_back(instance->base());
    return o;
  };
  sim::PlatformOptions image;
  image.trace = true;
  image.engine = sim::Engine::Image;
  // SioConfigDxe's first SetVariable fails: its entry fails and the driver is unloaded.
  const boardsim::FaultCase target{"SetVariable", 1};
  const Outcome alone = boot(withFault(target), image);
  ASSERT_NE(alone.trace.find("SetVariable"), std::string::npos);

  boardsim::SharedPlatformParts parts(board);
  parts.keepImageEngine(sim::defaultImageDirectory());
  std::map<std::string, uint32_t> calls;
  {
    sim::Platform clean(board, parts.apply(image));
    for (const auto &[service, n] : clean.boot().faults->callCounts())
      calls[service] = n;
  }
  const std::vector<boardsim::FaultCase> cases = boardsim::faultMatrixCases(calls, 48);
  ASSERT_GE(cases.size(), 100u);
  for (size_t i = 0; i < 100; ++i)
    boot(withFault(cases[i]), parts.apply(image));
  const Outcome after = boot(withFault(target), parts.apply(image));
  EXPECT_EQ(after.trace, alone.trace);
  EXPECT_EQ(after.account, alone.account);
  EXPECT_EQ(after.imageBases, alone.imageBases);
}

} // namespace

namespace {

// The shipped images with a HLT at BoardPciPolicyDxe's entry: the folder, and the place a fault
// there is told at ("BoardPciPolicyDxe+0x...").
std::pair<fs::path, std::string> hltAtDriverEntry(const std::string &tag) {
  uint32_t entry = 0;
  fs::path dir = patchedImages(tag, "BoardPciPolicyDxe.efi", [&](auto &bytes) {
    entry = entryFileOffset(bytes);
    bytes[entry] = 0xF4; // HLT
  });
  return {std::move(dir), fmt::format("BoardPciPolicyDxe+{:#x}", entry)};
}

// A shipped image that crashes is a finding of every check, as a guest CPU exception fails a run
// on QEMU: `--check` exits 1 and the fault matrix counts it in every case.
TEST(ImageEngineChecks, AFaultOfEmulatedCodeIsABrokenInvariant) {
  const auto [dir, where] = hltAtDriverEntry("hlt-check");
  const auto [exit, text] = runBoardsim("--engine image --images " + dir.string() + " --check");
  EXPECT_EQ(exit, 1) << text;
  EXPECT_NE(text.find("emulated code faulted at " + where + ": HLT"), std::string::npos) << text;

  boardsim::FaultMatrixOptions image;
  image.engine = sim::Engine::Image;
  image.imageDirectory = dir;
  const boardsim::FaultMatrixResult r = boardsim::runFaultMatrix(sim::defaultBoard(), image);
  EXPECT_FALSE(r.failures.empty());
  // The clean boot is judged as --check judges it: the driver that crashed stored no lockbox, so
  // its S3 resume is refused too.
  for (const std::string &f : r.failures)
    if (f.find("emulated code faulted") == std::string::npos &&
        f.rfind("no fault: S3 resume 1 refused the boot script", 0) != 0)
      ADD_FAILURE() << "a broken invariant other than the planted fault: " << f;
  fs::remove_all(dir);
}

// --compare-engines compares with code offsets blanked, but what it prints is each build's own
// text: the fault's real place, in the differing line and in the list of faults, so that one run
// tells where the image stopped.
TEST(ImageEngineChecks, TheComparisonShowsTheRealPlaceOfAFault) {
  const auto [dir, where] = hltAtDriverEntry("hlt-compare");
  const boardsim::EngineComparison c = boardsim::compareEngines(sim::defaultBoard(), dir, 1);
  EXPECT_FALSE(c.equal);
  EXPECT_NE(c.report.find("> cpu fault " + where + ": HLT\n"), std::string::npos) << c.report;
  EXPECT_NE(c.report.find("faults of emulated code under the image engine (1):\n  boot 1: " +
                          where + ": HLT\n"),
            std::string::npos)
      << c.report;
  EXPECT_EQ(c.report.find("+0xOFFSET"), std::string::npos) << c.report;
  fs::remove_all(dir);
}

} // namespace

namespace {

// Every output of an image-engine run is the same on every run, a fault of emulated code and
// a bad pointer handed to a service (whose message names the pointer) included: two processes,
// two folders with the same files, compared byte for byte.
class ImageEngineRuns : public testsupport::BoardsimRunTest {};

TEST_F(ImageEngineRuns, EveryOutputIsTheSameOnEveryRun) {
  const fs::path hlt = patchedImages("runs-hlt", "BoardPciPolicyDxe.efi", [](auto &bytes) {
    bytes[entryFileOffset(bytes)] = 0xF4; // HLT
  });
  // SioConfigDxe's entry asks AllocatePool to write its buffer's address into the boot services
  // table, which firmware may only read: mov rax, [rdx+0x60]; mov r8, rax; mov ecx, 4;
  // mov edx, 8; sub rsp, 0x28; call [rax+0x40]; add rsp, 0x28; ret
  const fs::path badPointer = patchedImages("runs-pointer", "SioConfigDxe.efi", [](auto &bytes) {
    const uint8_t code[] = {0x48, 0x8B, 0x42, 0x60, 0x49, 0x89, 0xC0, 0xB9, 4,    0,
                            0,    0,    0xBA, 8,    0,    0,    0,    0x48, 0x83, 0xEC,
                            0x28, 0xFF, 0x50, 0x40, 0x48, 0x83, 0xC4, 0x28, 0xC3};
    std::copy(std::begin(code), std::end(code), bytes.begin() + entryFileOffset(bytes));
  });
  struct RunCase {
    const char *name;
    std::string args;
  };
  const RunCase cases[] = {
      {"a clean boot, its trace and accounts", "--engine image --trace t.txt --boots 2 --s3 1"},
      {"a faulting image under --check",
       "--engine image --images " + hlt.string() + " --check --trace t.txt --timeline t.json"},
      {"a bad pointer handed to a service",
       "--engine image --images " + badPointer.string() + " --json --trace t.txt"},
      {"the engines compared over a faulting image", "--compare-engines --images " + hlt.string()},
      {"the fault matrix over a faulting image, in two workers",
       "--fault-matrix --engine image --jobs 2 --images " + hlt.string()},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = testsupport::runInFreshFolder(dir_ / "first", {}, c.args);
    const auto second = testsupport::runInFreshFolder(dir_ / "second", {}, c.args);
    EXPECT_FALSE(first.outputs.at("(stdout)").empty());
    EXPECT_EQ(testsupport::firstDifference(first, second), "");
  }
  fs::remove_all(hlt);
  fs::remove_all(badPointer);
}

} // namespace
