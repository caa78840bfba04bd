// The image checker against real images from the target build and damaged copies of them: each
// damage must be caught by the check that exists for it, and a malformed file must be refused
// with an error instead of being read out of bounds.
#include "target/image_check/image_rules.h"
#include "target/image_check/link_map.h"
#include "target/image_check/size_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using peimage::CheckResult;
using peimage::ImageExpectations;
using peimage::PeImage;

const std::string EfiDir = BOARDFW_EFI_DIR;

std::string readText(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t get32(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(bytes.at(offset + i)) << (8 * i);
  }
  return value;
}

void put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) {
  bytes.at(offset) = static_cast<uint8_t>(value);
  bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

std::vector<std::string> failedChecks(const std::vector<CheckResult> &results) {
  std::vector<std::string> names;
  for (const CheckResult &r : results) {
    if (!r.passed) {
      names.push_back(r.name);
    }
  }
  return names;
}

class PeiImageChecks : public ::testing::Test {
protected:
  void SetUp() override {
    image_ = peimage::loadPe(EfiDir + "/SioEarlyInitPei.efi");
    const auto entry = peimage::findPublicSymbol(readText(EfiDir + "/SioEarlyInitPei.map"),
                                                 "SioEarlyInitPeiEntry");
    ASSERT_TRUE(entry.has_value());
    expected_.machine = peimage::MachineI386;
    expected_.magic = peimage::MagicPe32;
    expected_.subsystem = peimage::SubsystemEfiBootServiceDriver;
    expected_.imageBase = 0xFFFFD140;
    expected_.entryAddress = *entry;
    expected_.noWritableSection = true;
    expected_.executeInPlace = true;
  }

  size_t sectionHeader(const std::string &name) const {
    for (size_t i = 0; i < image_.sections.size(); ++i) {
      if (image_.sections[i].name == name) {
        return image_.sectionTableOffset() + 40 * i;
      }
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }

  PeImage image_;
  ImageExpectations expected_;
};

TEST_F(PeiImageChecks, BuiltImagePassesEveryCheck) {
  const auto results = peimage::checkImage(image_, expected_);
  EXPECT_TRUE(failedChecks(results).empty());
  EXPECT_FALSE(image_.relocations.empty()) << "an IA32 image keeps absolute fixups";
}

struct Damage {
  const char *what;
  std::function<void(std::vector<uint8_t> &, const PeImage &, size_t textHeader)> apply;
  std::vector<std::string> caughtBy;
};

TEST_F(PeiImageChecks, EachDamageIsCaughtByItsCheck) {
  const size_t opt = image_.optionalHeaderOffset();
  const std::vector<Damage> damages = {
      {"code and constant data made writable",
       [](auto &b, const PeImage &, size_t text) {
         put32(b, text + 36, 0xE0000020); // code, execute, read, write
       },
       {"no writable section"}},
      {"x64 machine",
       [](auto &b, const PeImage &i, size_t) { put16(b, i.headerOffset + 4, 0x8664); },
       {"machine"}},
      {"application subsystem",
       [opt](auto &b, const PeImage &, size_t) { put16(b, opt + 68, 0xA); },
       {"subsystem"}},
      {"entry point one byte late",
       [opt](auto &b, const PeImage &i, size_t) { put32(b, opt + 16, i.entryPointRva + 1); },
       {"entry point"}},
      {"base changed in the header only",
       [opt](auto &b, const PeImage &, size_t) { put32(b, opt + 28, 0xFFFE0000); },
       {"image base", "entry point", "relocations point into the image"}},
      {"memory layout differs from the file",
       [opt](auto &b, const PeImage &, size_t) { put32(b, opt + 32, 0x1000); },
       {"file layout equals memory layout"}},
      {"section needing zero-filled memory",
       [](auto &b, const PeImage &i, size_t text) {
         const auto &s = i.sections[0];
         put32(b, text + 8, s.rawSize + 64);
       },
       {"file layout equals memory layout"}},
  };
  // The constant data shares the code section (/merge:.rdata=.text).
  const size_t text = sectionHeader(".text");
  ASSERT_EQ(image_.sections.at(0).name, ".text");
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    std::vector<uint8_t> bytes = image_.bytes;
    damage.apply(bytes, image_, text);
    const PeImage damaged = peimage::parsePe(std::move(bytes));
    EXPECT_EQ(failedChecks(peimage::checkImage(damaged, expected_)), damage.caughtBy);
  }
}

TEST_F(PeiImageChecks, MalformedFilesAreRefused) {
  const size_t relocDirectory = image_.optionalHeaderOffset() + 96 + 5 * 8;
  const std::vector<std::pair<const char *, std::function<void(std::vector<uint8_t> &)>>> cases = {
      {"cut after the DOS header", [](auto &b) { b.resize(64); }},
      {"cut inside the section data", [](auto &b) { b.resize(b.size() - 1); }},
      {"PE header offset beyond the file", [](auto &b) { put32(b, 0x3C, 0x7FFFFFF0); }},
      {"no MZ", [](auto &b) { b[0] = 'X'; }},
      {"relocation block of size 0",
       [relocDirectory](auto &b) {
         // The file layout equals the memory layout in this image: the RVA is a file offset.
         put32(b, get32(b, relocDirectory) + 4, 0);
       }},
  };
  for (const auto &[what, damage] : cases) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> bytes = image_.bytes;
    damage(bytes);
    EXPECT_THROW(peimage::parsePe(std::move(bytes)), peimage::PeFormatError);
  }
}

// The budget counts every byte of the file: an image of exactly its budget fits, one byte more
// does not, and the check names how far over it is.
TEST_F(PeiImageChecks, SizeBudgetCountsTheWholeFile) {
  const uint64_t size = image_.bytes.size();
  struct Case {
    uint64_t budget;
    bool fits;
  };
  for (const Case c : {Case{size, true}, Case{size + 1, true}, Case{size - 1, false}}) {
    SCOPED_TRACE(c.budget);
    expected_.maxFileBytes = c.budget;
    const auto results = peimage::checkImage(image_, expected_);
    EXPECT_EQ(failedChecks(results), c.fits ? std::vector<std::string>{}
                                            : std::vector<std::string>{"within the size budget"});
    if (!c.fits) {
      const auto budget = std::find_if(results.begin(), results.end(), [](const CheckResult &r) {
        return r.name == "within the size budget";
      });
      ASSERT_NE(budget, results.end());
      EXPECT_NE(budget->detail.find("1 over"), std::string::npos) << budget->detail;
    }
  }
}

// The report accounts for every byte of the file and says plainly when the budget is exceeded.
TEST_F(PeiImageChecks, SizeReportListsEveryPartAndFlagsAnImageOverItsBudget) {
  const uint64_t size = image_.bytes.size();
  uint64_t parts = image_.sizeOfHeaders;
  for (const auto &s : image_.sections) {
    parts += s.rawSize;
  }
  EXPECT_EQ(parts, size) << "headers and sections make up the file";

  const std::string within = peimage::sizeReport("pei", image_, size + 5);
  for (const auto &s : image_.sections) {
    EXPECT_NE(within.find(s.name), std::string::npos) << within;
  }
  EXPECT_NE(within.find("5 to spare"), std::string::npos) << within;
  EXPECT_EQ(within.find("OVER"), std::string::npos) << within;

  const std::string over = peimage::sizeReport("pei", image_, size - 3);
  EXPECT_NE(over.find("OVER by 3"), std::string::npos) << over;
}

TEST(DxeImageChecks, WritableDataOfADriverIsReported) {
  // The DXE driver has module-wide variables: the same check that guards the PEI module sees
  // them, so it does not merely pass on every image.
  const PeImage image = peimage::loadPe(EfiDir + "/SioConfigDxe.efi");
  ImageExpectations expected;
  expected.machine = peimage::MachineAmd64;
  expected.magic = peimage::MagicPe32Plus;
  expected.noWritableSection = true;
  EXPECT_EQ(failedChecks(peimage::checkImage(image, expected)),
            std::vector<std::string>{"no writable section"});
}

TEST(LinkMap, FindsPublicSymbolsInEitherSpelling) {
  const std::string map = R"( demo

 Publics by Value

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       _PortIn8                   00000000ffffd360     a.obj
 0001:0000024f       _SioEarlyInitPeiEntry      00000000ffffd5af     b.obj
 0001:00000883       SioConfigDxeEntryPointX    0000000140000aa3     c.obj
 0001:00000890       SioConfigDxeEntryPoint     0000000140000ab0     c.obj
)";
  EXPECT_EQ(peimage::findPublicSymbol(map, "SioEarlyInitPeiEntry"), 0xffffd5afULL);
  EXPECT_EQ(peimage::findPublicSymbol(map, "SioConfigDxeEntryPoint"), 0x140000ab0ULL);
  EXPECT_EQ(peimage::findPublicSymbol(map, "SioConfigDxe"), std::nullopt);
  EXPECT_EQ(peimage::findPublicSymbol(map, "Missing"), std::nullopt);
  // Before the table header nothing counts as a symbol.
  EXPECT_EQ(peimage::findPublicSymbol("0001:0 Early 10\n Publics by Value\n", "Early"),
            std::nullopt);
}

// Writable data merged into the code section (/merge:.data=.text) leaves no writable section
// header behind: only the map's section table shows it.
TEST(LinkMap, WritableDataIsFoundInTheSectionTableEvenWhenMerged) {
  const std::string map = R"( demo

 Start         Length     Name                   Class
 0001:00000000 00000020H .text                   CODE
 0001:00000020 00000004H .bss                    CODE
 0001:00000024 00000000H .data                   CODE
 0001:00000024 00000008H .data$r                 CODE
 0001:0000002c 00000010H .rdata                  CODE

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       .data                      00000000ffffd360     a.obj
)";
  const auto sections = peimage::mapSections(map);
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[1].name, ".bss");
  EXPECT_EQ(sections[1].length, 4u);
  const auto writable = peimage::writableDataInMap(map);
  ASSERT_EQ(writable.size(), 2u);
  EXPECT_EQ(writable[0].name, ".bss");
  EXPECT_EQ(writable[1].name, ".data$r");
  EXPECT_EQ(writable[1].length, 8u);
  EXPECT_TRUE(peimage::writableDataInMap("no table here\n").empty());
}

// The real maps: the early module has no writable data at all, the driver has its module-wide
// variables (so the map check does not merely pass on every map).
TEST(LinkMap, BuiltMapsShowWritableDataOnlyInTheDriver) {
  EXPECT_TRUE(peimage::writableDataInMap(readText(EfiDir + "/SioEarlyInitPei.map")).empty());
  EXPECT_FALSE(peimage::writableDataInMap(readText(EfiDir + "/SioConfigDxe.map")).empty());
}

} // namespace
