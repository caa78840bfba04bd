#include "tools/boardsim/gtkwave_layout.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace boardsim {
namespace {

// GTKWave's display flags of a signal line (its "@" lines, in hex): right-justified values in
// hexadecimal, decimal, binary or as ASCII text; a blank line that opens or closes a group.
constexpr unsigned kRightJustify = 0x20;
constexpr unsigned kHex = 0x2, kDecimal = 0x4, kBinary = 0x8, kAscii = 0x800;
constexpr unsigned kBlank = 0x200, kGroupBegin = 0x800000, kGroupEnd = 0x1000000;

unsigned flagsOf(VcdShow show) {
  switch (show) {
  case VcdShow::Hex:
    return kHex | kRightJustify;
  case VcdShow::Decimal:
    return kDecimal | kRightJustify;
  case VcdShow::Ascii:
    return kAscii | kRightJustify;
  case VcdShow::Binary:
    break;
  }
  return kBinary | kRightJustify;
}

// The window the file asks for, and how much of its width the waves get (the rest holds the
// signal tree, the names and the scroll bar).
constexpr unsigned kWindowWidth = 1200, kWindowHeight = 750;
constexpr unsigned kTreeWidth = 220, kNamesWidth = 200, kWaveWidth = 660;

// GTKWave's zoom is a power of two: one step of 200 pixels spans 2^-zoom time units.
double zoomToShow(uint64_t ns) {
  return -std::log2(200.0 * static_cast<double>(std::max<uint64_t>(ns, 1)) / kWaveWidth);
}

} // namespace

std::filesystem::path gtkwaveLayoutPath(const std::filesystem::path &vcd) {
  std::filesystem::path layout = vcd;
  if (vcd.extension() == ".vcd")
    return layout.replace_extension(".gtkw");
  return layout += ".gtkw";
}

std::optional<std::string> gtkwaveLayoutProblem(const std::filesystem::path &vcd) {
  // The save file names the capture and itself in double quotes, one setting a line.
  for (const auto &name : {vcd.filename().string(), gtkwaveLayoutPath(vcd).filename().string()})
    if (name.find_first_of("\"\n\r") != std::string::npos)
      return "the GTKWave save file cannot name a file with a quote or a line break in its name";
  return std::nullopt;
}

std::string gtkwaveLayout(const std::filesystem::path &vcd, uint64_t endNs,
                          const std::vector<PhaseStart> &phases) {
  // Both files lie in one folder: GTKWave finds the capture by its name relative to the save
  // file, from any working folder.
  std::string out = "[*] boardsim: the bus capture laid out for GTKWave (gtkwave " +
                    gtkwaveLayoutPath(vcd).filename().string() + ")\n";
  out += fmt::format("[dumpfile] \"{}\"\n", vcd.filename().string());
  out += fmt::format("[savefile] \"{}\"\n", gtkwaveLayoutPath(vcd).filename().string());
  out += "[timestart] 0\n";
  out += fmt::format("[size] {} {}\n[pos] -1 -1\n", kWindowWidth, kWindowHeight);
  // The zoom, the primary marker (none) and the 26 named markers A to Z (-1: unset).
  out += fmt::format("*{:.6f} -1", zoomToShow(endNs));
  for (size_t i = 0; i < 26; ++i)
    out += i < phases.size() ? fmt::format(" {}", phases[i].ns) : std::string(" -1");
  out += '\n';
  for (size_t i = 0; i < phases.size() && i < 26; ++i)
    out += fmt::format("[markername] {}{}\n", static_cast<char>('A' + i), phases[i].name);
  out += fmt::format("[sst_width] {}\n[signals_width] {}\n[sst_expanded] 1\n", kTreeWidth,
                     kNamesWidth);
  std::string_view scope;
  auto closeGroup = [&] {
    if (!scope.empty())
      out += fmt::format("@{:x}\n-{}\n", kGroupEnd | kBlank, scope);
  };
  for (const VcdSignal &s : kBusSignals) {
    if (scope != s.scope) {
      closeGroup();
      scope = s.scope;
      out += fmt::format("@{:x}\n-{}\n", kGroupBegin | kBlank, scope);
    }
    out += fmt::format("@{:x}\n", flagsOf(s.show));
    out += s.bits == 1 ? fmt::format("board.{}.{}\n", s.scope, s.name)
                       : fmt::format("board.{}.{}[{}:0]\n", s.scope, s.name, s.bits - 1);
  }
  closeGroup();
  return out;
}

} // namespace boardsim
