// The runs the pictures' tests draw (--timeline, --vcd, --vcd-bits, --report): one boot, boots
// with S3 cycles, and boots that each end in a reset; and the access lines of a trace, which
// every picture must hold in order.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct PictureRun {
  const char *name;
  std::string args;
  unsigned boots;
  unsigned s3Cycles;
  bool resets; // every boot ends in a reset
};

inline void PrintTo(const PictureRun &r, std::ostream *os) {
  *os << r.name;
}

inline const std::string kPresenceBoard =
    std::string(BOARDFW_SOURCE_DIR) + "/docs/boards/presence-missing.json";

inline const PictureRun kPictureRuns[] = {
    {"DefaultBoard", "", 1, 1, false},
    {"S3CyclesOverTwoBoots", "--boots 2 --s3=3", 2, 3, false},
    {"PresenceResets", "--board " + kPresenceBoard + " --boots 3", 3, 0, true},
};

// The access lines of a trace, in order.
inline std::vector<std::string> accessLines(const std::string &trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("io ") || line.starts_with("mem "))
      out.push_back(line);
  return out;
}

} // namespace testsupport
