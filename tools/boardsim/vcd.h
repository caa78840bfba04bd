// --vcd FILE: the boots' I/O and memory accesses as a Value Change Dump, the capture format of
// logic analysers and waveform viewers, to line a simulated boot up against a real board's capture.
// Each bus has its address, data and width lines and a read and a write strobe, one signal per
// bit (the form every VCD reader takes): io_addr0..15, io_data0..31, io_width0..1 (0: 8 bits,
// 1: 16, 2: 32), io_rd, io_wr, and the same for mem with 64 address bits. An access drives its
// address, data (the value read or written) and width from its start and holds its strobe high for
// the first half of its cycle. Time is the virtual clock's, 1 ns a unit; each boot starts where
// the one before it ended.
#pragma once

#include "sim/platform.h"
#include "tools/boardsim/output_files.h"

#include <filesystem>
#include <string>
#include <vector>

namespace boardsim {

class VcdWriter {
public:
  // Creates the file and writes the signal declarations; throws OutputError.
  explicit VcdWriter(const std::filesystem::path &file);
  // Adds a boot's accesses (its trace must have been recorded).
  void addBoot(const sim::BootReport &report);
  // Writes the last time stamp and closes the file; throws OutputError.
  void close();

  // One bit line: its name and identifier code in the file.
  struct Signal {
    std::string name;
    std::string code;
    bool value = false;
  };

private:
  // Where a bus's lines sit in the list of signals.
  struct BusLines {
    const char *bus;
    unsigned addressBits;
    size_t address = 0, data = 0, width = 0, read = 0, write = 0;
  };

  void at(uint64_t ns);
  void drive(size_t first, unsigned bits, uint64_t value);
  void flush();

  OutputFile out_;
  std::vector<Signal> signals_;
  BusLines io_{"io", 16};
  BusLines mem_{"mem", 64};
  std::string pending_;
  uint64_t now_ = 0;
  uint64_t offsetNs_ = 0;
};

} // namespace boardsim
