// pe_image_check: checks one firmware image against what it must be and prints its size.
// Exit status 0 when every check passes, 1 when one fails, 2 when the image cannot be read.
//
//   pe_image_check --image SioEarlyInitPei.efi --map SioEarlyInitPei.map
//       --entry SioEarlyInitPeiEntry --machine 0x14c --magic 0x10b --subsystem 0xb
//       --image-base 0xFFFFD140 --no-writable --execute-in-place --max-bytes 3072 [--report]
#include "target/image_check/image_rules.h"
#include "target/image_check/link_map.h"
#include "target/image_check/size_report.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace {

// Base 0 takes "0x14c" as hex, "3072" as decimal and a leading 0 as octal. Anything left after the
// number, as in "3072k", throws, and main turns that into exit status 2.
uint64_t parseNumber(const std::string &text) {
  size_t used = 0;
  // stoull itself throws on text without digits or on a value beyond 64 bits.
  const uint64_t value = std::stoull(text, &used, 0);
  if (used != text.size()) {
    throw std::invalid_argument("not a number: " + text);
  }
  return value;
}

// Reads the whole file through its stream buffer. A path that cannot be opened throws and ends in
// exit status 2.
std::string readText(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Checks a firmware PE image: machine, magic, subsystem, entry point, base, sections"};
  std::string imagePath;
  std::string mapPath;
  std::string entry;
  std::string machine;
  std::string magic;
  std::string subsystem;
  std::string imageBase;
  peimage::ImageExpectations expected;
  bool quiet = false;
  bool report = false;
  std::string maxBytes;
  // Numeric options are kept as strings, so an empty one means "not given" and parse errors are
  // caught by the try below rather than by CLI11.
  app.add_option("--image", imagePath, "the image")->required();
  app.add_option("--map", mapPath, "the link map written with /map:");
  app.add_option("--entry", entry, "name of the entry function (needs --map)");
  app.add_option("--machine", machine, "COFF machine, e.g. 0x14c or 0x8664");
  app.add_option("--magic", magic, "optional header magic, 0x10b or 0x20b");
  app.add_option("--subsystem", subsystem, "subsystem, 0xa application, 0xb boot-service driver");
  app.add_option("--image-base", imageBase, "preferred load address");
  app.add_flag("--no-writable", expected.noWritableSection, "fail on any writable section");
  app.add_flag("--execute-in-place", expected.executeInPlace,
               "file layout must equal memory layout");
  app.add_option("--max-bytes", maxBytes, "size budget: the most bytes the image file may take");
  app.add_flag("--quiet", quiet, "print only failed checks and the size line");
  app.add_flag("--report", report, "print the size of the headers and of each section");
  // On a bad command line or --help, this returns from main with CLI11's exit code before any
  // check runs.
  CLI11_PARSE(app, argc, argv);

  try {
    if (!machine.empty()) {
      expected.machine = static_cast<uint16_t>(parseNumber(machine));
    }
    if (!magic.empty()) {
      expected.magic = static_cast<uint16_t>(parseNumber(magic));
    }
    if (!subsystem.empty()) {
      expected.subsystem = static_cast<uint16_t>(parseNumber(subsystem));
    }
    if (!imageBase.empty()) {
      expected.imageBase = parseNumber(imageBase);
    }
    if (!maxBytes.empty()) {
      expected.maxFileBytes = parseNumber(maxBytes);
    }
    if (!entry.empty()) {
      if (mapPath.empty()) {
        throw std::invalid_argument("--entry needs --map");
      }
      // The map is read before the image. An entry name missing from the map gives status 1
      // without loading the image.
      expected.entryAddress = peimage::findPublicSymbol(readText(mapPath), entry);
      if (!expected.entryAddress) {
        fmt::print("FAIL {}: symbol {} not in {}\n", imagePath, entry, mapPath);
        return 1;
      }
    }
    const peimage::PeImage image = peimage::loadPe(imagePath);
    auto results = peimage::checkImage(image, expected);
    // Runs only when both --no-writable and --map are given, and reads the map a second time. It
    // adds to noWritable, which sees only section headers.
    if (expected.noWritableSection && !mapPath.empty()) {
      // Writable data merged into a read-only section shows only in the map.
      std::string found;
      for (const auto &s : peimage::writableDataInMap(readText(mapPath))) {
        found += fmt::format("{}{} ({} bytes)", found.empty() ? "" : ", ", s.name, s.length);
      }
      results.push_back({"no writable data in the map", found.empty(),
                         found.empty() ? "none" : "writable: " + found});
    }
    for (const auto &r : results) {
      // --quiet hides passed results but keeps failures and the size line.
      if (quiet && r.passed) {
        continue;
      }
      fmt::print("{} {}: {}: {}\n", r.passed ? "ok  " : "FAIL", imagePath, r.name, r.detail);
    }
    // --report prints the per-section table in place of the one-line summary.
    if (report) {
      fmt::print("{}", peimage::sizeReport(imagePath, image, expected.maxFileBytes));
    } else {
      fmt::print("size {}: {} bytes in the file, {} bytes loaded, {} sections\n", imagePath,
                 image.bytes.size(), image.sizeOfImage, image.sections.size());
    }
    // Status 1 if any result failed, including the map check added above.
    return peimage::allPassed(results) ? 0 : 1;
  } catch (const std::exception &e) {
    fmt::print(stderr, "pe_image_check: {}: {}\n", imagePath, e.what());
    return 2;
  }
}
