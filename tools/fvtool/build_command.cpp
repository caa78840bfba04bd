/*
 * Builds a firmware volume image from the ordered build items. Each --file starts a PendingFile,
 * and the --section, --raw-section and --data options after it attach to that file. The next
 * --file, or the end of the list, hands the file to FvBuilder, so files enter the volume in
 * command-line order. Bad arguments, unreadable inputs and misplaced options all throw
 * std::runtime_error. runBuild catches it, prints it and returns 1. The output is written only
 * after the whole image is built.
 */
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_layout.h"
#include "sim/fv/fv_names.h"
#include "tools/fvtool/commands.h"
#include "tools/fvtool/file_io.h"

namespace fvtool {
namespace {

using sim::Guid;
using namespace sim::fv;

// A file being collected from the command line until the next --file or the end.
struct PendingFile {
  Guid name;
  uint8_t type = 0;
  FileOptions options;
  std::vector<SectionInput> sections;
  // Used only by RAW files; other types use sections.
  std::optional<std::vector<uint8_t>> data;
};

// GUID:TYPE or GUID:TYPE:checksum
PendingFile parseFileArg(std::string_view arg) {
  // The GUID runs up to the first colon.
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos)
    throw std::runtime_error(fmt::format("--file {}: expected GUID:TYPE", arg));
  const auto name = Guid::parse(arg.substr(0, colon));
  if (!name)
    throw std::runtime_error(fmt::format("--file {}: bad GUID", arg));
  std::string_view rest = arg.substr(colon + 1);
  PendingFile file;
  file.name = *name;
  // A second colon must be followed by "checksum": "GUID:FREEFORM:checksum" gives type FREEFORM
  // with checksumData set.
  if (const size_t flag = rest.find(':'); flag != std::string_view::npos) {
    if (rest.substr(flag + 1) != "checksum")
      throw std::runtime_error(fmt::format("--file {}: unknown flag, only \"checksum\"", arg));
    file.options.checksumData = true;
    rest = rest.substr(0, flag);
  }
  const auto type = parseFileType(rest);
  if (!type)
    throw std::runtime_error(fmt::format("--file {}: unknown file type", arg));
  file.type = *type;
  return file;
}

// TYPE:PATH
SectionInput parseSectionInput(std::string_view arg) {
  // Only the first colon splits, so the path may hold colons: "PE32:a:b" reads the file "a:b".
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos)
    throw std::runtime_error(fmt::format("--section {}: expected TYPE:PATH", arg));
  const auto type = parseSectionType(arg.substr(0, colon));
  if (!type)
    throw std::runtime_error(fmt::format("--section {}: unknown section type", arg));
  // The file is read here, so a missing input fails while the arguments are still being collected.
  return SectionInput{*type, readFile(std::string(arg.substr(colon + 1)))};
}

void addTo(FvBuilder &builder, PendingFile &file) {
  // A RAW file without --data gets empty contents.
  if (file.type == kFileTypeRaw)
    builder.addRawFile(file.name, file.data.value_or(std::vector<uint8_t>{}), file.options);
  else
    builder.addFile(file.name, file.type, file.sections, file.options);
}

std::vector<uint8_t> buildImage(const BuildOptions &options) {
  FvBuilder builder(options.blockSize);
  std::optional<PendingFile> current;
  auto needFile = [&](std::string_view option) -> PendingFile & {
    if (!current)
      throw std::runtime_error(fmt::format("{} before any --file", option));
    return *current;
  };
  for (const BuildItem &item : options.items) {
    switch (item.kind) {
    case BuildItem::Kind::File:
      // The previous file is complete only when the next one starts.
      if (current)
        addTo(builder, *current);
      current = parseFileArg(item.value);
      break;
    case BuildItem::Kind::Section:
    case BuildItem::Kind::RawSection: {
      PendingFile &file =
          needFile(item.kind == BuildItem::Kind::Section ? "--section" : "--raw-section");
      if (file.type == kFileTypeRaw)
        throw std::runtime_error(
            fmt::format("file {}: a RAW file holds no sections; use --data", file.name.str()));
      file.sections.push_back(item.kind == BuildItem::Kind::Section
                                  ? parseSectionInput(item.value)
                                  : SectionInput{kSectionRaw, readFile(item.value)});
      break;
    }
    case BuildItem::Kind::Data: {
      PendingFile &file = needFile("--data");
      if (file.type != kFileTypeRaw)
        throw std::runtime_error(
            fmt::format("file {}: --data is for RAW files; use --section", file.name.str()));
      // A RAW file takes a single --data.
      if (file.data)
        throw std::runtime_error(fmt::format("file {}: --data given twice", file.name.str()));
      file.data = readFile(item.value);
      break;
    }
    }
  }
  // The last file has no --file after it to flush it.
  if (current)
    addTo(builder, *current);
  return builder.build();
}

} // namespace

int runBuild(const BuildOptions &options) {
  try {
    // The output is written only after buildImage returns, so a failed build leaves no file.
    writeFile(options.output, buildImage(options));
    return 0;
  } catch (const std::exception &e) {
    fmt::print(stderr, "fvtool build: {}\n", e.what());
    return 1;
  }
}

} // namespace fvtool
