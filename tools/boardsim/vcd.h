// --vcd FILE and --vcd-bits FILE: the boots' I/O and memory accesses as a Value Change Dump, the
// capture format of logic analysers and waveform viewers, to line a simulated boot up against a
// real board's capture. Time is the pictures' clock (boot_picture.h), 1 ns a unit; each boot
// starts where the one before it ended. An access drives its lines from its start and holds its
// strobe high for the first half of its cycle; the lines keep their values until the next access
// on that bus.
//
// Two forms of the same capture:
// - buses (--vcd): each bus's port or address, data, width and direction as one multi-bit signal,
//   and the boot's number, phase and running code as signals of their own (the names as ASCII),
//   for waveform viewers; the signals are those of kBusSignals.
// - bits (--vcd-bits): one signal per bit (io_addr0..15, io_data0..31, io_width0..1 with 0: 8
//   bits, 1: 16, 2: 32, io_rd, io_wr, and the same for mem with 64 address bits), the form
//   logic-analyser software that reads only one-bit signals takes.
#pragma once

#include "sim/platform.h"
#include "tools/boardsim/boot_picture.h"
#include "tools/boardsim/output_files.h"

#include <filesystem>
#include <string>
#include <vector>

namespace boardsim {

enum class VcdForm { Buses, Bits };

// How a viewer best shows a signal.
enum class VcdShow { Hex, Decimal, Ascii, Binary };

struct VcdSignal {
  const char *scope; // inside the top scope "board"
  const char *name;
  unsigned bits;
  VcdShow show;
  const char *meaning;
};

// The phase and code names are cut to this many characters.
inline constexpr unsigned kVcdNameChars = 40;

// The signals of the buses form, in the order they are declared and laid out.
inline constexpr VcdSignal kBusSignals[] = {
    {"boot", "number", 32, VcdShow::Decimal, "the boot's number (1, 2, ... with --boots)"},
    {"boot", "phase", kVcdNameChars * 8, VcdShow::Ascii,
     "the phase, with its part (`PEI`, `DXE`, `ready-to-lock: smm-ready-to-lock`, `S3 cycle 1: "
     "resume`)"},
    {"boot", "code", kVcdNameChars * 8, VcdShow::Ascii,
     "the module or notification running (`SioConfigDxe`, `notify 2 tpl TPL_CALLBACK`), blank "
     "between them"},
    {"io", "port", 16, VcdShow::Hex, "the port of the I/O access"},
    {"io", "data", 32, VcdShow::Hex, "the value written, or the value read"},
    {"io", "width", 8, VcdShow::Decimal, "the access width in bits: 8, 16 or 32"},
    {"io", "dir", 8, VcdShow::Ascii, "the direction: `R` read, `W` write"},
    {"io", "strobe", 1, VcdShow::Binary, "high for the first half of each access (500 ns)"},
    {"mem", "address", 64, VcdShow::Hex, "the address of the memory access"},
    {"mem", "data", 64, VcdShow::Hex, "the value written, or the value read"},
    {"mem", "width", 8, VcdShow::Decimal, "the access width in bits: 8, 16, 32 or 64"},
    {"mem", "dir", 8, VcdShow::Ascii, "the direction: `R` read, `W` write"},
    {"mem", "strobe", 1, VcdShow::Binary, "high for the first half of each access (50 ns)"},
};

// A phase's start, where a viewer can put a marker.
struct PhaseStart {
  uint64_t ns = 0;
  std::string name; // "PEI", "boot 2 DXE"
};

class VcdWriter {
public:
  // Creates the file and writes the signal declarations; throws OutputError.
  VcdWriter(const std::filesystem::path &file, VcdForm form);
  // Adds a boot's accesses (and, in the buses form, its phases and code).
  void addBoot(const BootPicture &picture);
  // Writes the last time stamp and closes the file; throws OutputError.
  void close();

  // The time of the capture's end, and the first kPhaseStartsKept phase starts over all boots.
  uint64_t endNs() const { return endNs_; }
  const std::vector<PhaseStart> &phaseStarts() const { return phaseStarts_; }
  static constexpr size_t kPhaseStartsKept = 26;

  // One signal of the file: its identifier code, its width and the value it holds.
  struct Line {
    std::string code;
    unsigned bits = 1;
    std::string value; // as written: "0", "1", or the bits of a vector
  };

private:
  // Where a bus's signals sit in the list of lines.
  struct BusLines {
    bool io;
    unsigned addressBits;
    size_t address = 0, data = 0, width = 0, dir = 0, strobe = 0, write = 0;
  };

  void declareBuses(std::string &header);
  void declareBits(std::string &header);
  size_t declare(std::string &header, const std::string &name, unsigned bits);
  void at(uint64_t ns);
  void set(size_t line, std::string value);
  void setNumber(size_t line, uint64_t value);
  void setText(size_t line, std::string_view text);
  void setBits(size_t first, unsigned bits, uint64_t value);
  void drive(const PlacedAccess &a);
  void flush();

  OutputFile out_;
  VcdForm form_;
  std::vector<Line> lines_;
  BusLines io_{true, 16}, mem_{false, 64};
  size_t bootLine_ = 0, phaseLine_ = 0, codeLine_ = 0;
  std::string pending_;
  uint64_t now_ = 0;
  uint64_t offsetNs_ = 0;
  uint64_t endNs_ = 0;
  std::vector<PhaseStart> phaseStarts_;
};

} // namespace boardsim
