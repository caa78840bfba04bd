// Volumes from FvBuilder as an independent firmware image parser sees them: every file, section
// and checksum is recognised and valid, and the raw section contents come out unchanged.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace sim::fv;
using sim::Guid;
using ::testing::HasSubstr;
using ::testing::Not;

const Guid kTables = *Guid::parse("45761333-5E41-41FF-B299-4985AF604DFD");
const Guid kBlob = *Guid::parse("8C200A31-649A-4E12-8D44-DC0F7AC39B7D");
const Guid kChecked = *Guid::parse("0B0F6E94-2D39-4C4E-9A59-3C5E4D2F1A77");

// Copies the characters as bytes with no terminator added. A string_view built with an explicit
// length keeps embedded NULs, which the UI section below relies on.
std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string readText(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts non-overlapping matches over the whole text; the tests use it to count section rows in
// the report.
size_t countMatches(const std::string &text, const std::regex &re) {
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class UefiExtract : public ::testing::Test {
protected:
  // Skips rather than fails when the tool path compiled into the test is empty or does not exist.
  // The random suffix keeps runs that share a temp directory from writing into each other's
  // folders.
  void SetUp() override {
    tool = UEFIEXTRACT_PATH;
    if (tool.empty() || !fs::exists(tool))
      GTEST_SKIP() << "UEFIExtract is not installed";
    std::random_device rd;
    dir = fs::temp_directory_path() / ("fv_uefiextract_" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  // After an early skip `dir` is still empty, so there is nothing to remove.
  void TearDown() override {
    if (!dir.empty())
      fs::remove_all(dir);
  }

  // Writes the image, runs UEFIExtract on it in the given mode and returns its output.
  std::string extract(const std::vector<uint8_t> &image, const std::string &mode) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the tool reads it.
    std::ofstream(dir / "vol.fv", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    // Runs inside `dir` because the tool writes its report and dump folder next to the input.
    // Stderr is merged into stdout so any diagnostics appear in `output`.
    const std::string command =
        "cd '" + dir.string() + "' && '" + tool + "' vol.fv " + mode + " 2>&1";
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    // If the pipe cannot be opened, `exitStatus` stays -1 and the test's assertion on it fails.
    if (!pipe)
      return output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    // `pclose` returns the wait status, which is 0 only for a normal exit with code 0.
    exitStatus = pclose(pipe);
    // A missing report file reads as an empty string, so the report checks fail instead of
    // throwing.
    report = readText(dir / "vol.fv.report.txt");
    return output;
  }

  std::string tool;
  fs::path dir;
  int exitStatus = -1;
  std::string report;
};

TEST_F(UefiExtract, RecognisesEveryFileSectionAndChecksum) {
  const std::vector<std::string> tables = {"board table", "sio table, odd size", "third"};
  FvBuilder b;
  b.addFile(kTables, kFileTypeFreeform,
            {{kSectionRaw, bytes(tables[0])},
             {kSectionUserInterface, bytes(std::string_view("T\0b\0l\0\0\0", 8))},
             {kSectionRaw, bytes(tables[1])},
             {kSectionRaw, bytes(tables[2])}});
  b.addRawFile(kBlob, bytes("raw file bytes"));
  // `checksumData` asks the builder for a file data checksum, so the parser has a real checksum to
  // verify on this file.
  b.addFile(kChecked, kFileTypeFreeform, {{kSectionRaw, bytes("checked")}}, {.checksumData = true});
  const std::string output = extract(b.build(), "all");

  ASSERT_EQ(exitStatus, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("invalid")));
  EXPECT_THAT(output, Not(HasSubstr("checksum")));
  EXPECT_THAT(report, HasSubstr("FFSv2"));
  EXPECT_TRUE(std::regex_search(report, std::regex("File +\\| Freeform .*-- " + kTables.str())));
  EXPECT_TRUE(std::regex_search(report, std::regex("File +\\| Raw .*-- " + kBlob.str())));
  EXPECT_TRUE(std::regex_search(report, std::regex("File +\\| Freeform .*-- " + kChecked.str())));
  // The table file holds three raw sections and kChecked holds one; the raw file kBlob contributes
  // none, giving four.
  EXPECT_EQ(countMatches(report, std::regex("Section +\\| Raw ")), 4u) << report;
  EXPECT_EQ(countMatches(report, std::regex("Section +\\| UI ")), 1u) << report;

  // Every checksum the parser checked is valid, and each raw section of the table file holds what
  // was put in, in order. The table file's folder is named after its UI section.
  size_t infos = 0;
  std::map<int, std::string> raw;
  for (const auto &entry : fs::recursive_directory_iterator(dir / "vol.fv.dump")) {
    if (entry.path().filename() == "info.txt") {
      ++infos;
      EXPECT_THAT(readText(entry.path()), Not(HasSubstr("invalid"))) << entry.path();
    }
    const std::string name = entry.path().filename().string();
    // `std::stoi` stops at the first non-digit, so a folder named "2 Raw section" gives key 2. The
    // map keeps keys ascending, so the bodies come out in section order.
    if (entry.is_directory() && name.ends_with(" Raw section") &&
        entry.path().parent_path().filename() == "0 Tbl")
      raw[std::stoi(name)] = readText(entry.path() / "body.bin");
  }
  EXPECT_GT(infos, 8u);
  ASSERT_EQ(raw.size(), 3u);
  std::vector<std::string> inOrder;
  for (const auto &[index, body] : raw)
    inOrder.push_back(body);
  EXPECT_EQ(inOrder, tables);
}

// A file of 16 MiB or more: FFS3 volume, large file header, extended section header.
TEST_F(UefiExtract, RecognisesLargeFilesInAnFfs3Volume) {
  FvBuilder b;
  b.addFile(kTables, kFileTypeFreeform,
            {{kSectionRaw, bytes("small")}, {kSectionRaw, std::vector<uint8_t>(0x1000000, 0x5A)}});
  b.addRawFile(kBlob, bytes("after the large file"));
  const std::string output = extract(b.build(), "report");
  // 32-byte file header, "small" padded to 4 bytes, an 8-byte section header, the large contents.
  char fileSize[16];
  // Formatted as eight uppercase hex digits, matching the report's size column. If the standard
  // section header is 4 bytes, the sum is 32 + 12 + 8 + 0x1000000 = 0x1000034, printed as
  // "01000034".
  std::snprintf(fileSize, sizeof fileSize, "%08zX",
                sizeof(FileHeader2) + alignUp(sizeof(SectionHeader) + 5, 4) +
                    sizeof(SectionHeader2) + 0x1000000);

  ASSERT_EQ(exitStatus, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("invalid")));
  EXPECT_THAT(report, HasSubstr("FFSv3"));
  EXPECT_TRUE(
      std::regex_search(report, std::regex("File +\\| Freeform +\\| [0-9A-F]+ \\| " +
                                           std::string(fileSize) + " .*-- " + kTables.str())))
      << report;
  // There are two raw sections, "small" and the large one; the raw file after them adds no section
  // rows.
  EXPECT_EQ(countMatches(report, std::regex("Section +\\| Raw ")), 2u) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("File +\\| Raw .*-- " + kBlob.str())));
}

} // namespace
