// fvtool: build, list and extract from firmware volumes.
#include <CLI/CLI.hpp>

#include "tools/fvtool/commands.h"

namespace {

using fvtool::BuildItem;

// --file, --section, --raw-section and --data build one list whose order matters (a section
// belongs to the --file before it), so their values are read back in command-line order.
std::vector<BuildItem>
orderedItems(const CLI::App &build,
             const std::vector<std::pair<CLI::Option *, BuildItem::Kind>> &kinds) {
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
  CLI::App app{"Build, list and extract from firmware volumes"};
  app.require_subcommand(1);

  fvtool::BuildOptions build;
  std::vector<std::string> files, sections, rawSections, data;
  auto *buildCmd = app.add_subcommand("build", "Build a volume from files and sections");
  buildCmd->add_option("-o,--output", build.output, "Volume image to write")->required();
  buildCmd->add_option("--block-size", build.blockSize,
                       "Block size: a multiple of 8 up to 16 MiB (default 0x1000)");
  auto *fileOpt = buildCmd->add_option(
      "--file", files,
      "Start a file: GUID:TYPE[:checksum], TYPE a name (FREEFORM, RAW, ...) or number");
  auto *sectionOpt = buildCmd->add_option(
      "--section", sections, "Add a section to the last --file: TYPE:PATH, TYPE a name or number");
  auto *rawOpt = buildCmd->add_option("--raw-section", rawSections,
                                      "Add a RAW (0x19) section to the last --file from PATH");
  auto *dataOpt = buildCmd->add_option("--data", data, "Contents of the last --file, a RAW file");
  for (CLI::Option *o : {fileOpt, sectionOpt, rawOpt, dataOpt})
    o->allow_extra_args(false);

  std::string listImage;
  auto *listCmd = app.add_subcommand("list", "Print the volume, its files and sections");
  listCmd->add_option("image", listImage, "Volume image")->required();

  fvtool::ExtractOptions extract;
  auto *extractCmd = app.add_subcommand("extract", "Write one section's contents to a file");
  extractCmd->add_option("image", extract.image, "Volume image")->required();
  extractCmd->add_option("--file", extract.file, "File GUID")->required();
  extractCmd->add_option("--type", extract.type, "Section type, a name or number")->required();
  extractCmd->add_option("--instance", extract.instance,
                         "Which section of that type, 0 for the first (default 0)");
  extractCmd->add_option("-o,--output", extract.output, "Where to write the contents")->required();

  CLI11_PARSE(app, argc, argv);

  if (buildCmd->parsed()) {
    build.items = orderedItems(*buildCmd, {{fileOpt, BuildItem::Kind::File},
                                           {sectionOpt, BuildItem::Kind::Section},
                                           {rawOpt, BuildItem::Kind::RawSection},
                                           {dataOpt, BuildItem::Kind::Data}});
    return fvtool::runBuild(build);
  }
  if (listCmd->parsed())
    return fvtool::runList(listImage);
  return fvtool::runExtract(extract);
}
