// fvtool: build, list and extract from firmware volumes.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/fvtool/commands.h"

namespace {

using fvtool::BuildItem;

// --file, --section, --raw-section and --data build one list whose order matters (a section
// belongs to the --file before it), so their values are read back in command-line order.
std::vector<BuildItem>
orderedItems(const CLI::App &build,
             const std::vector<std::pair<CLI::Option *, BuildItem::Kind>> &kinds) {
  // parse_order() lists one entry per occurrence of an option. used[i] counts the values already
  // taken from option i, so its n-th occurrence takes its n-th result. For example, --file A
  // --section S --file B gives File A, Section S, File B.
  std::vector<BuildItem> items;
  std::vector<size_t> used(kinds.size(), 0);
  for (const CLI::Option *option : build.parse_order()) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i].first != option)
        continue;
      items.push_back({kinds[i].second, option->results().at(used[i]++)});
    }
  }
  return items;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"fvtool: build, list and extract from firmware volumes"};
  // BOARDFW_VERSION is a macro this file does not define.
  app.set_version_flag("--version", std::string("fvtool ") + BOARDFW_VERSION);
  // Exactly one command runs, so the final else below is extract.
  app.require_subcommand(1);

  fvtool::BuildOptions build;
  // The values land here per option, and their shared order is rebuilt by orderedItems.
  std::vector<std::string> files, sections, rawSections, data;
  auto *buildCmd = app.add_subcommand("build", "Build a volume from files and sections");
  buildCmd->add_option("-o,--output", build.output, "Volume image to write")
      ->required()
      ->type_name("FILE");
  buildCmd
      ->add_option("--block-size", build.blockSize,
                   "Block size: a multiple of 8 up to 16 MiB (default 0x1000)")
      ->type_name("BYTES");
  auto *fileOpt = buildCmd->add_option(
      "--file", files,
      "Start a file: GUID:TYPE[:checksum], TYPE a name (FREEFORM, RAW, ...) or number");
  fileOpt->type_name("GUID:TYPE");
  auto *sectionOpt = buildCmd->add_option(
      "--section", sections, "Add a section to the last --file: TYPE:PATH, TYPE a name or number");
  sectionOpt->type_name("TYPE:PATH");
  auto *rawOpt = buildCmd->add_option("--raw-section", rawSections,
                                      "Add a RAW (0x19) section to the last --file from PATH");
  rawOpt->type_name("PATH");
  auto *dataOpt = buildCmd->add_option("--data", data, "Contents of the last --file, a RAW file");
  dataOpt->type_name("PATH");
  // One value per occurrence keeps the results of each option in step with its occurrences in
  // parse_order().
  for (CLI::Option *o : {fileOpt, sectionOpt, rawOpt, dataOpt})
    o->allow_extra_args(false);

  std::string listImage;
  auto *listCmd = app.add_subcommand("list", "Print the volume, its files and sections");
  listCmd->add_option("image", listImage, "Volume image")->required()->type_name("IMAGE");

  fvtool::ExtractOptions extract;
  auto *extractCmd = app.add_subcommand("extract", "Write one section's contents to a file");
  extractCmd->add_option("image", extract.image, "Volume image")->required()->type_name("IMAGE");
  extractCmd->add_option("--file", extract.file, "File GUID")->required()->type_name("GUID");
  extractCmd->add_option("--type", extract.type, "Section type, a name or number")
      ->required()
      ->type_name("TYPE");
  extractCmd
      ->add_option("--instance", extract.instance,
                   "Which section of that type, 0 for the first (default 0)")
      ->type_name("N");
  extractCmd->add_option("-o,--output", extract.output, "Where to write the contents")
      ->required()
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end here with 0; every usage error exits 1, as every other error.
    if (e.get_exit_code() == 0)
      return app.exit(e);
    // Other parse errors print their message to stderr and exit 1.
    fmt::print(stderr, "fvtool: {} (fvtool --help lists the commands)\n", e.what());
    return 1;
  }

  int status = 0;
  if (buildCmd->parsed()) {
    build.items = orderedItems(*buildCmd, {{fileOpt, BuildItem::Kind::File},
                                           {sectionOpt, BuildItem::Kind::Section},
                                           {rawOpt, BuildItem::Kind::RawSection},
                                           {dataOpt, BuildItem::Kind::Data}});
    status = fvtool::runBuild(build);
  } else if (listCmd->parsed()) {
    status = fvtool::runList(listImage);
  } else {
    status = fvtool::runExtract(extract);
  }
  // What `list` printed must have reached its reader: a full disk or a closed pipe is an error.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  // errno is saved before fclose, which could change it.
  const int error = errno;
  // A failure to close stdout also counts, and it turns a successful command into exit code 1.
  if (std::fclose(stdout) != 0 || !flushed) {
    fmt::print(stderr, "fvtool: cannot write to standard output: {}\n",
               error != 0 ? std::strerror(error) : "write error");
    return 1;
  }
  return status;
}
