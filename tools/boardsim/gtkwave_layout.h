// The GTKWave save file written beside a --vcd capture: opened in GTKWave, it shows the boot's
// number, phase and running code, then the I/O and the memory bus, each as a group of its
// multi-bit signals in the form that reads best (hex numbers, decimal widths, names as text),
// zoomed to the whole run, with a named marker at the start of each of the first phases.
#pragma once

#include "tools/boardsim/vcd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

// Where the save file of a capture goes: FILE.vcd gives FILE.gtkw, any other name FILE.gtkw
// beside it.
std::filesystem::path gtkwaveLayoutPath(const std::filesystem::path &vcd);

// Why a capture's save file could not name it, if it could not (a quote or a line break in its
// name).
std::optional<std::string> gtkwaveLayoutProblem(const std::filesystem::path &vcd);

// The save file's text for a capture of `endNs` with markers at `phases` (the first 26).
std::string gtkwaveLayout(const std::filesystem::path &vcd, uint64_t endNs,
                          const std::vector<PhaseStart> &phases);

} // namespace boardsim
