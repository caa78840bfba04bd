// Images that try to break out of the image engine: wild pointers handed to services, reads and
// writes of host memory around the objects firmware is given, calls into the middle of a service,
// code that patches itself, and files that are not what their slot runs. Each has one defined
// outcome (a fault of the module with the boot going on, or exit 2 before any boot); none may
// crash or reach into the simulator.
//
// The hostile code is a few hand-assembled x64 instructions written over the entry point of a
// copy of SioConfigDxe.efi (entry: RCX = image handle, RDX = system table).
#include "sim/platform.h"
#include "target/image_check/pe_image.h"
#include "tests/support/boardsim_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint64_t kAborted = 0x8000000000000015ull;
constexpr const char *kImages[] = {"SioEarlyInitPei.efi", "SioConfigDxe.efi",
                                   "BoardPciPolicyDxe.efi"};

Bytes readFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path &file, const Bytes &bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Copies of the built images in `dir`, `image` changed by `change`.
void imagesWith(const fs::path &dir, const std::string &image,
                const std::function<void(Bytes &)> &change) {
  for (const char *name : kImages)
    fs::copy_file(sim::defaultImageDirectory() / name, dir / name,
                  fs::copy_options::overwrite_existing);
  Bytes bytes = readFile(dir / image);
  change(bytes);
  writeFile(dir / image, bytes);
}

uint32_t entryRva(const Bytes &pe) {
  return peimage::parsePe(pe).entryPointRva;
}

// `code` over the entry point; the images are linked with file alignment equal to section
// alignment, so the entry's RVA is its file offset. No fixup may lie under the code, or loading
// would change it.
void overEntry(Bytes &pe, const Bytes &code) {
  const peimage::PeImage image = peimage::parsePe(pe);
  const uint32_t at = image.entryPointRva;
  for (const auto &r : image.relocations)
    ASSERT_FALSE(r.rva + 8 > at && r.rva < at + code.size()) << "a fixup under the planted code";
  std::copy(code.begin(), code.end(), pe.begin() + at);
}

class HostileImages : public testsupport::BoardsimRunTest {
protected:
  static std::unique_ptr<sim::Platform> platform(const fs::path &images) {
    sim::PlatformOptions options;
    options.trace = true;
    options.engine = sim::Engine::Image;
    options.imageDirectory = images;
    options.imageBlockBudget = 100'000;
    return std::make_unique<sim::Platform>(sim::defaultBoard(), options);
  }
};

struct HostileCode {
  std::string name;
  Bytes code;
  uint32_t faultAt; // offset from the entry of the reported instruction
  std::string what; // the start of the reported fault
  uint64_t entryStatus;
};

std::vector<HostileCode> hostileCode() {
  std::vector<HostileCode> cases = {
      // AllocatePool(EfiBootServicesData, 16, (VOID **)0x10)
      {"wild out-pointer",
       {0x48, 0x8b, 0x42, 0x60, 0x48, 0x83, 0xec, 0x28, 0xb9, 0x04, 0,
        0,    0,    0xba, 0x10, 0,    0,    0,    0x41, 0xb8, 0x10, 0,
        0,    0,    0xff, 0x50, 0x40, 0x48, 0x83, 0xc4, 0x28, 0xc3},
       0x1b,
       "AllocatePool: argument 3 (0x10) is not 0x8 bytes the module may write",
       kInvalidParameter},
      // ... with the out-pointer 0x7fff00000000, high in the host's address space
      {"out-pointer into the host's address space",
       {0x48, 0x8b, 0x42, 0x60, 0x48, 0x83, 0xec, 0x28, 0xb9, 0x04, 0,    0,
        0,    0xba, 0x10, 0,    0,    0,    0x49, 0xb8, 0,    0,    0,    0,
        0xff, 0x7f, 0,    0,    0xff, 0x50, 0x40, 0x48, 0x83, 0xc4, 0x28, 0xc3},
       0x1f,
       "AllocatePool: argument 3 (0x7fff00000000) is not 0x8 bytes the module may write",
       kInvalidParameter},
      // LocateProtocol((EFI_GUID *)0x1000, NULL, &local)
      {"wild GUID pointer",
       {0x48, 0x8b, 0x42, 0x60, 0x48, 0x83, 0xec, 0x38, 0xb9, 0, 0x10, 0,    0,    0x31, 0xd2, 0x4c,
        0x8d, 0x44, 0x24, 0x28, 0xff, 0x90, 0x40, 0x01, 0,    0, 0x48, 0x83, 0xc4, 0x38, 0xc3},
       0x1a,
       "LocateProtocol: argument 1 (0x1000) is not 0x10 bytes the module may read",
       kInvalidParameter},
      // LocateProtocol(SystemTable + 0x1000, ...): host memory right after a handed object
      {"GUID pointer just past the system table's page",
       {0x48, 0x8b, 0x42, 0x60, 0x48, 0x8d, 0x8a, 0,    0x10, 0,    0,
        0x48, 0x83, 0xec, 0x38, 0x31, 0xd2, 0x4c, 0x8d, 0x44, 0x24, 0x28,
        0xff, 0x90, 0x40, 0x01, 0,    0,    0x48, 0x83, 0xc4, 0x38, 0xc3},
       0x1c,
       "LocateProtocol: argument 1 (0x",
       kInvalidParameter},
      // mov rax, [rdx - 8]: the host memory just before the system table
      {"read just before the system table",
       {0x48, 0x8b, 0x42, 0xf8, 0xc3},
       0,
       "read of unmapped memory at 0x",
       kAborted},
      // mov qword [rdx + 0x60], 0: SystemTable->BootServices = NULL
      {"write to the system table",
       {0x48, 0xc7, 0x42, 0x60, 0, 0, 0, 0, 0x31, 0xc0, 0xc3},
       0,
       "write to protected memory at 0x",
       kAborted},
  };
  // AllocatePool(EfiBootServicesData, 0x20, &p); *p = 1; FreePool(p); read *p
  cases.push_back(
      {"read of a block after it was freed",
       {0x53, 0x48, 0x83, 0xec, 0x30, 0x48, 0x8b, 0x5a, 0x60, 0xb9, 0x04, 0x00, 0x00, 0x00,
        0xba, 0x20, 0x00, 0x00, 0x00, 0x4c, 0x8d, 0x44, 0x24, 0x28, 0xff, 0x53, 0x40, 0x48,
        0x8b, 0x4c, 0x24, 0x28, 0x48, 0xc7, 0x01, 0x01, 0x00, 0x00, 0x00, 0xff, 0x53, 0x48,
        0x48, 0x8b, 0x44, 0x24, 0x28, 0x48, 0x8b, 0x00, 0x48, 0x83, 0xc4, 0x30, 0x5b, 0xc3},
       0x2f,
       "read of freed memory at 0x",
       kAborted});
  // call gBS->AllocatePool + k: into the middle of the service's host code
  for (uint8_t k = 1; k <= 7; ++k)
    cases.push_back({fmt::format("call to a service's address + {}", k),
                     {0x48, 0x8b, 0x42, 0x60, 0x48, 0x8b, 0x40, 0x40, 0x48, 0x83, 0xc0, k,
                      0x48, 0x83, 0xec, 0x28, 0xff, 0xd0, 0x48, 0x83, 0xc4, 0x28, 0xc3},
                     0x12,
                     "call to 0x",
                     kAborted});
  return cases;
}

TEST_F(HostileImages, EachIsAFaultOfTheModuleAndTheBootGoesOn) {
  for (const HostileCode &c : hostileCode()) {
    SCOPED_TRACE(c.name);
    uint32_t entry = 0;
    imagesWith(dir_, "SioConfigDxe.efi", [&](Bytes &pe) {
      entry = entryRva(pe);
      overEntry(pe, c.code);
    });
    const sim::BootReport report = platform(dir_)->boot();
    ASSERT_EQ(report.imageFaults.size(), 1u);
    EXPECT_EQ(report.imageFaults[0].where, fmt::format("SioConfigDxe+{:#x}", entry + c.faultAt));
    EXPECT_TRUE(report.imageFaults[0].what.starts_with(c.what)) << report.imageFaults[0].what;
    EXPECT_NE(report.machine->trace().text().find("cpu fault SioConfigDxe+"), std::string::npos);
    ASSERT_GE(report.modules.size(), 3u);
    EXPECT_EQ(report.modules[1].status, c.entryStatus);
    EXPECT_TRUE(report.modules[1].unloaded);
    // The services and the tables are whole: the next driver uses them as on any boot.
    EXPECT_EQ(report.modules[2].name, "BoardPciPolicyDxe");
    EXPECT_EQ(report.modules[2].status, 0u);
    EXPECT_EQ(report.endedBy, "ready-to-boot reached");
  }
}

// The accesses of the module's entry, each "io w8 0x80 0x.." line of its section.
std::vector<std::string> progressCodes(const std::string &trace, const std::string &module) {
  std::vector<std::string> codes;
  bool in = false;
  size_t at = 0;
  while (at < trace.size()) {
    const size_t end = std::min(trace.find('\n', at), trace.size());
    const std::string line = trace.substr(at, end - at);
    if (line.starts_with("# "))
      in = line == "# module " + module;
    else if (in && line.starts_with("io w8 0x80 "))
      codes.push_back(line.substr(11));
    at = end + 1;
  }
  return codes;
}

// The entry writes 0x11 to port 0x80 through a function, patches that function's immediate to
// 0x22 and calls it again: every boot of the platform must run the image as it was loaded.
TEST_F(HostileImages, CodeThatPatchesItselfRunsAsLoadedOnEveryBoot) {
  imagesWith(dir_, "SioConfigDxe.efi", [&](Bytes &pe) {
    overEntry(pe, {0x48, 0x83, 0xec, 0x28, 0xe8, 0x13, 0,    0,    0,    0xc6, 0x05,
                   0x0d, 0,    0,    0,    0x22, 0xe8, 0x07, 0,    0,    0,    0x48,
                   0x83, 0xc4, 0x28, 0x31, 0xc0, 0xc3, 0xb0, 0x11, 0xe6, 0x80, 0xc3});
  });
  const std::unique_ptr<sim::Platform> p = platform(dir_);
  for (int boot = 1; boot <= 3; ++boot) {
    SCOPED_TRACE(fmt::format("boot {}", boot));
    const sim::BootReport report = p->boot();
    EXPECT_TRUE(report.imageFaults.empty());
    EXPECT_EQ(progressCodes(report.machine->trace().text(), "SioConfigDxe"),
              (std::vector<std::string>{"0x11", "0x22"}));
  }
}

uint32_t sectionTableOffset(const Bytes &pe) {
  return peimage::parsePe(pe).sectionTableOffset();
}

template <typename T> void put(Bytes &pe, uint32_t at, T v) {
  std::memcpy(pe.data() + at, &v, sizeof v);
}

// Images a slot must refuse before any boot: exit 2 and a message naming the file and what is
// wrong with it.
TEST_F(HostileImages, ImagesThatAreNotWhatTheirSlotRunsAreRefused) {
  struct Case {
    std::string name;
    std::string slot;
    std::function<void(Bytes &)> change;
    std::string says;
  };
  const Bytes pei = readFile(sim::defaultImageDirectory() / "SioEarlyInitPei.efi");
  const Bytes dxe = readFile(sim::defaultImageDirectory() / "BoardPciPolicyDxe.efi");
  // Section headers are 40 bytes: VirtualSize at +8, VirtualAddress at +12.
  const std::vector<Case> cases = {
      {"an IA32 image in a DXE slot", "SioConfigDxe.efi", [&](Bytes &pe) { pe = pei; },
       "the SioConfigDxe slot takes an x64 PE32+ image; this file is an IA32 PE32 image"},
      {"an x64 image in the PEI slot", "SioEarlyInitPei.efi", [&](Bytes &pe) { pe = dxe; },
       "the SioEarlyInitPei slot takes an IA32 PE32 image; this file is an x64 PE32+ image"},
      {".data placed over .text", "SioConfigDxe.efi",
       [](Bytes &pe) {
         const uint32_t table = sectionTableOffset(pe);
         uint32_t text;
         std::memcpy(&text, pe.data() + table + 12, 4);
         put<uint32_t>(pe, table + 40 + 12, text);
       },
       "overlap"},
      {"a section off its alignment", "SioConfigDxe.efi",
       [](Bytes &pe) {
         const uint32_t table = sectionTableOffset(pe);
         uint32_t data;
         std::memcpy(&data, pe.data() + table + 40 + 12, 4);
         put<uint32_t>(pe, table + 40 + 12, data + 4);
       },
       "is not aligned"},
      {"a section past SizeOfImage", "SioConfigDxe.efi",
       [](Bytes &pe) { put<uint32_t>(pe, sectionTableOffset(pe) + 40 + 8, 0x100000); },
       "ends past SizeOfImage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    imagesWith(dir_, c.slot, c.change);
    const testsupport::RunResult r = boardsim("--engine image --images .");
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.slot), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

} // namespace
