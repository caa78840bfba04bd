#include "tools/boardsim/vcd.h"

#include <fmt/format.h>

#include <algorithm>

namespace boardsim {
namespace {

constexpr unsigned kDataBits = 32;
constexpr unsigned kWidthBits = 2;

// Identifier codes: printable characters '!' to '~', as many as a signal's number needs.
std::string codeFor(size_t index) {
  std::string code;
  do {
    code += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index);
  return code;
}

unsigned widthCode(uint8_t widthBits) {
  return widthBits <= 8 ? 0 : widthBits <= 16 ? 1 : 2;
}

// Stays well below the output's buffer, so a long run writes as it goes.
constexpr size_t kFlushBytes = 1 << 16;

} // namespace

VcdWriter::VcdWriter(const std::filesystem::path &file) : out_(file, "the VCD file") {
  std::string header = "$version boardsim: simulated boot, virtual time $end\n"
                       "$timescale 1 ns $end\n";
  for (BusLines *lines : {&io_, &mem_}) {
    header += fmt::format("$scope module {} $end\n", lines->bus);
    auto add = [&](const std::string &name) {
      signals_.push_back({name, codeFor(signals_.size()), false});
      header += fmt::format("$var wire 1 {} {} $end\n", signals_.back().code, name);
      return signals_.size() - 1;
    };
    auto addBits = [&](const char *what, unsigned bits) {
      const size_t first = signals_.size();
      for (unsigned b = 0; b < bits; ++b)
        add(fmt::format("{}_{}{}", lines->bus, what, b));
      return first;
    };
    lines->address = addBits("addr", lines->addressBits);
    lines->data = addBits("data", kDataBits);
    lines->width = addBits("width", kWidthBits);
    lines->read = add(fmt::format("{}_rd", lines->bus));
    lines->write = add(fmt::format("{}_wr", lines->bus));
    header += "$upscope $end\n";
  }
  header += "$enddefinitions $end\n#0\n$dumpvars\n";
  for (const Signal &s : signals_)
    header += "0" + s.code + "\n";
  header += "$end\n";
  out_.write(header);
}

void VcdWriter::at(uint64_t ns) {
  // Accesses follow one another in program order, so time only moves on; a stamp is written
  // with the first change made at it.
  if (ns > now_) {
    now_ = ns;
    pending_ += fmt::format("#{}\n", now_);
  }
}

void VcdWriter::drive(size_t first, unsigned bits, uint64_t value) {
  for (unsigned b = 0; b < bits; ++b) {
    Signal &s = signals_[first + b];
    const bool v = (value >> b) & 1;
    if (s.value == v)
      continue;
    s.value = v;
    pending_ += v ? '1' : '0';
    pending_ += s.code;
    pending_ += '\n';
  }
}

void VcdWriter::flush() {
  out_.write(pending_);
  pending_.clear();
}

void VcdWriter::addBoot(const sim::BootReport &report) {
  uint64_t end = 0;
  for (const auto &e : report.machine->trace().entries()) {
    end = e.ns;
    if (e.isNote)
      continue;
    const sim::Access &a = e.access;
    const BusLines &lines = a.isIo() ? io_ : mem_;
    const uint64_t cycle = a.isIo() ? sim::kIoAccessNs : sim::kMemAccessNs;
    // An access is stamped when it ends; it began one cycle earlier.
    const uint64_t start = offsetNs_ + e.ns - std::min(cycle, e.ns);
    at(start);
    drive(lines.address, lines.addressBits, a.address);
    drive(lines.data, kDataBits, a.value);
    drive(lines.width, kWidthBits, widthCode(a.widthBits));
    drive(a.isWrite() ? lines.write : lines.read, 1, 1);
    at(start + cycle / 2);
    drive(a.isWrite() ? lines.write : lines.read, 1, 0);
    if (pending_.size() >= kFlushBytes)
      flush();
  }
  offsetNs_ += end;
}

void VcdWriter::close() {
  // A last stamp, so viewers show the final strobe's fall and the end of the last boot.
  at(std::max(now_ + 1, offsetNs_));
  flush();
  out_.close();
}

} // namespace boardsim
