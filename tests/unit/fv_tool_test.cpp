// fvtool end to end: what `build` writes is read back by the library, `list` and `extract` report
// it, and every mistake on the command line ends with a message and no output file.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace sim::fv;
using sim::Guid;
using ::testing::HasSubstr;

// These strings are passed to fvtool as they are, and BuildKeepsCommandLineOrder expects
// name.str() to give back exactly the same text, upper case included.
const std::string kTables = "45761333-5E41-41FF-B299-4985AF604DFD";
const std::string kBlob = "8C200A31-649A-4E12-8D44-DC0F7AC39B7D";
const std::string kDriver = "0B0F6E94-2D39-4C4E-9A59-3C5E4D2F1A77";

// status is the tool's exit code, or -1 if popen failed or the process did not exit normally.
struct RunResult {
  int status;
  std::string output; // stdout and stderr together
};

// Wraps arg in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Every argument is quoted, including the tool path, and 2>&1 is appended so the pipe captures
// stderr along with stdout. The output is read to EOF before pclose, which waits for the process
// and returns its wait status.
RunResult run(const std::vector<std::string> &args) {
  std::string command;
  for (const auto &a : args)
    command += quote(a) + " ";
  command += "2>&1";
  RunResult r{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return r;
  char buffer[4096];
  // fread returns 0 at end of input or on error. Only n bytes are appended because the buffer is
  // not zero-terminated.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    r.output.append(buffer, n);
  const int status = pclose(pipe);
  // A process killed by a signal maps to -1, which no exit status can equal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<uint8_t> readAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own temp folder holding small input files, and TearDown removes it even when
// the test fails.
class FvTool : public ::testing::Test {
protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps concurrent test processes out of each other's folders.
    dir = fs::temp_directory_path() / ("fvtool_test_" + std::to_string(rd()));
    fs::create_directories(dir);
    write("a.bin", "table zero");
    write("b.bin", "MZ image");
    write("c.bin", "table one!");
    write("d.bin", "opaque");
    // The explicit length of 10 keeps the embedded zero bytes, which a plain string literal would
    // cut off at the first zero.
    write("ui.bin", std::string("N\0a\0m\0e\0\0\0", 10));
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string &name) const { return (dir / name).string(); }
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  // args is taken by value so that the tool path can be put in front without touching the caller's
  // vector.
  RunResult fvtool(std::vector<std::string> args) const {
    args.insert(args.begin(), FVTOOL_PATH);
    return run(args);
  }
  // Sections of other types sit between the RAW ones, and the files are given in an order the
  // volume must keep.
  RunResult buildSample() const {
    // File 0 gets RAW, USER_INTERFACE, type 0x10 and RAW sections, so c.bin is RAW instance 1
    // although it is the fourth section. kBlob is a RAW file filled with --data, and kDriver asks
    // for a data checksum.
    return fvtool({"build",
                   "-o",
                   path("out.fv"),
                   "--file",
                   kTables + ":FREEFORM",
                   "--raw-section",
                   path("a.bin"),
                   "--section",
                   "USER_INTERFACE:" + path("ui.bin"),
                   "--section",
                   "0x10:" + path("b.bin"),
                   "--section",
                   "raw:" + path("c.bin"),
                   "--file",
                   kBlob + ":RAW",
                   "--data",
                   path("d.bin"),
                   "--file",
                   kDriver + ":DRIVER:checksum",
                   "--section",
                   "PE32:" + path("b.bin")});
  }

  fs::path dir;
};

TEST_F(FvTool, BuildKeepsCommandLineOrder) {
  const auto r = buildSample();
  ASSERT_EQ(r.status, 0) << r.output;
  const auto image = readAll(dir / "out.fv");
  const auto parsed = FirmwareVolume::parse(image);
  ASSERT_TRUE(parsed) << parsed.error;
  const auto files = parsed.volume->files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name.str(), kTables);
  EXPECT_EQ(files[1].name.str(), kBlob);
  EXPECT_EQ(files[1].type, kFileTypeRaw);
  EXPECT_EQ(files[2].type, kFileTypeDriver);
  // The :checksum suffix on the command line shows up as the checksum attribute bit.
  EXPECT_TRUE(files[2].attributes & kFileAttribChecksum);

  const auto sections = parsed.volume->sections(files[0]);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].type, kSectionRaw);
  EXPECT_EQ(sections[1].type, kSectionUserInterface);
  // The numeric section type 0x10 given on the command line reads back as kSectionPe32.
  EXPECT_EQ(sections[2].type, kSectionPe32);
  EXPECT_EQ(sections[3].type, kSectionRaw);
  // Instances count only sections of the requested type, so instance 1 skips the USER_INTERFACE
  // and PE32 sections and reaches c.bin.
  const auto one = parsed.volume->readSection(files[0].name, kSectionRaw, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::string(one->begin(), one->end()), "table one!");
  // A RAW file has no sections; fileData returns its whole body, the contents of d.bin.
  const auto blob = parsed.volume->fileData(files[1]);
  EXPECT_EQ(std::string(blob.begin(), blob.end()), "opaque");
}

TEST_F(FvTool, ListShowsFilesAndSectionInstances) {
  ASSERT_EQ(buildSample().status, 0);
  const auto r = fvtool({"list", path("out.fv")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("file-system FFS2"));
  EXPECT_THAT(r.output, HasSubstr("file " + kTables + " FREEFORM (0x02)"));
  EXPECT_THAT(r.output, HasSubstr("section RAW (0x19) instance 1"));
  EXPECT_THAT(r.output, HasSubstr("section USER_INTERFACE (0x15) instance 0"));
  EXPECT_THAT(r.output, HasSubstr("file " + kBlob + " RAW (0x01)"));
  // 0x6 is the length of "opaque".
  EXPECT_THAT(r.output, HasSubstr("data 0x6 bytes"));
  EXPECT_THAT(r.output, HasSubstr("DRIVER (0x07) offset"));
  EXPECT_THAT(r.output, HasSubstr("checksummed"));
}

TEST_F(FvTool, ExtractWritesTheSectionContents) {
  ASSERT_EQ(buildSample().status, 0);
  // --type is given as the number 0x19 here, while the error cases use the name RAW.
  const auto r = fvtool({"extract", path("out.fv"), "--file", kTables, "--type", "0x19",
                         "--instance", "1", "-o", path("t1.bin")});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto got = readAll(dir / "t1.bin");
  EXPECT_EQ(std::string(got.begin(), got.end()), "table one!");
}

struct ToolError {
  const char *name;
  std::vector<std::string> args; // "@x" stands for the temp file x, also after "TYPE:"
  std::string message;
};

void PrintTo(const ToolError &e, std::ostream *os) {
  *os << e.name;
}

class FvToolError : public FvTool, public ::testing::WithParamInterface<ToolError> {};

TEST_P(FvToolError, FailsWithMessageAndNoOutput) {
  ASSERT_EQ(buildSample().status, 0);
  // The text is long enough that listing it fails on the signature rather than on the image size.
  write("bad.fv", "not a volume at all, just some text that is long enough for a header......");
  std::vector<std::string> args;
  for (const auto &a : GetParam().args) {
    const size_t at = a.find('@');
    // The prefix before "@" is kept, so "0x100:@a.bin" becomes "0x100:" plus the full path; a bare
    // "@" becomes the temp folder itself, which is how ListAFolder and BuildIntoAFolder name a
    // folder.
    args.push_back(at == std::string::npos ? a : a.substr(0, at) + path(a.substr(at + 1)));
  }
  const auto r = fvtool(args);
  // Every error exits 1, usage errors included, with a message that starts with the tool's name.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.starts_with("fvtool")) << r.output;
  EXPECT_THAT(r.output, HasSubstr(GetParam().message));
  // Neither the output nor a .part file may be left behind, so a failing command must remove any
  // partial output.
  EXPECT_FALSE(fs::exists(dir / "new.out"));
  EXPECT_FALSE(fs::exists(dir / "new.out.part"));
}

// Every case that writes output names it new.out, so that the fixture's existence checks catch any
// file left behind.
const ToolError kToolErrors[] = {
    {"SectionBeforeFile",
     {"build", "-o", "@new.out", "--raw-section", "@a.bin"},
     "--raw-section before any --file"},
    {"DataOnSectionedFile",
     {"build", "-o", "@new.out", "--file", kTables + ":FREEFORM", "--data", "@d.bin"},
     "--data is for RAW files"},
    {"SectionOnRawFile",
     {"build", "-o", "@new.out", "--file", kBlob + ":RAW", "--raw-section", "@a.bin"},
     "a RAW file holds no sections"},
    {"BadGuid", {"build", "-o", "@new.out", "--file", "45761333-5E41:FREEFORM"}, "bad GUID"},
    {"UnknownFileType",
     {"build", "-o", "@new.out", "--file", kTables + ":NOPE"},
     "unknown file type"},
    {"UnknownSectionType",
     {"build", "-o", "@new.out", "--file", kTables + ":FREEFORM", "--section", "0x100:@a.bin"},
     "unknown section type"},
    {"MissingInput",
     {"build", "-o", "@new.out", "--file", kTables + ":FREEFORM", "--raw-section", "@nope.bin"},
     "nope.bin"},
    {"DuplicateFile",
     {"build", "-o", "@new.out", "--file", kBlob + ":RAW", "--file", kBlob + ":RAW"},
     "added twice"},
    {"EncapsulationSection",
     {"build", "-o", "@new.out", "--file", kTables + ":FREEFORM", "--section",
      "COMPRESSION:@a.bin"},
     "encapsulation section"},
    {"ListDamaged", {"list", "@bad.fv"}, "bad signature"},
    {"ExtractMissingInstance",
     {"extract", "@out.fv", "--file", kTables, "--type", "RAW", "--instance", "2", "-o",
      "@new.out"},
     "has no RAW (0x19) section instance 2"},
    {"ExtractMissingFile",
     {"extract", "@out.fv", "--file", "11111111-2222-3333-4444-555555555555", "--type", "RAW", "-o",
      "@new.out"},
     "no file 11111111-2222-3333-4444-555555555555"},
    {"NoCommand", {}, "A subcommand is required"},
    {"UnknownOption", {"list", "@out.fv", "--bogus"}, "--bogus"},
    {"MissingOutput", {"build", "--file", kTables + ":FREEFORM"}, "--output is required"},
    {"BadBlockSize",
     {"build", "-o", "@new.out", "--block-size", "abc", "--file", kTables + ":FREEFORM"},
     "--block-size"},
    {"ListAFolder", {"list", "@"}, "not a regular file"},
    {"BuildIntoAFolder", {"build", "-o", "@", "--file", kTables + ":FREEFORM"}, "it is a folder"},
    {"ExtractIntoAMissingFolder",
     {"extract", "@out.fv", "--file", kTables, "--type", "RAW", "-o", "@nowhere/new.out"},
     "No such file or directory"},
};

// Cases are named from ToolError::name, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Fv, FvToolError, ::testing::ValuesIn(kToolErrors),
                         [](const auto &info) { return std::string(info.param.name); });

// A full disk behind any output: exit 1 with the system's reason, and a device named as the output
// is written, never replaced by a file renamed over it.
TEST_F(FvTool, AFullDeviceBehindAnyOutputFailsWithTheReason) {
  // The test needs a character device that refuses every write, so it is skipped on systems
  // without one.
  if (!fs::is_character_file("/dev/full"))
    GTEST_SKIP() << "/dev/full is missing";
  ASSERT_EQ(buildSample().status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"list", path("out.fv")},
      {"build", "-o", "/dev/full", "--file", kBlob + ":RAW", "--data", path("d.bin")},
      {"extract", path("out.fv"), "--file", kTables, "--type", "RAW", "-o", "/dev/full"},
  };
  // args is copied on each pass, so putting the tool path in front leaves commands unchanged.
  for (auto args : commands) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), FVTOOL_PATH);
    std::string command;
    for (const auto &a : args)
      command += quote(a) + " ";
    // stdout goes to /dev/full so that list's output fails, while build and extract also write
    // their -o there; stderr goes to err.txt so that the reason can be read afterwards.
    command += "> /dev/full 2> " + quote(path("err.txt"));
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
    const auto err = readAll(dir / "err.txt");
    EXPECT_THAT(std::string(err.begin(), err.end()), HasSubstr("No space left on device"));
    // If the device is still a character device, the tool wrote to it in place rather than
    // renaming a regular file over it.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
}

} // namespace
