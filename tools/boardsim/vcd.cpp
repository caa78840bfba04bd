/*
 * Writes the boots' bus accesses as a Value Change Dump. The constructor declares every signal
 * into lines_, either as multi-bit buses plus boot, phase and code signals or as one signal per
 * bit, and writes the header with each signal's starting value. addBoot walks a picture's accesses
 * in time order. drive uses at() to stamp the time and set() to record values, and set() appends
 * to pending_ only values that actually change. pending_ is written out once it passes
 * kFlushBytes. offsetNs_ places each boot after the one before it, and close() must come last to
 * write the final stamp and flush.
 */
#include "tools/boardsim/vcd.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace boardsim {
namespace {

// The bits form carries only bits 0 to 31 of a value, on the memory bus too, because setBits stops
// at this count.
constexpr unsigned kDataBits = 32;
constexpr unsigned kWidthBits = 2;

// Identifier codes: printable characters '!' to '~', as many as a signal's number needs.
std::string codeFor(size_t index) {
  // Base-94 digits, least significant first, so each index gets its own code: 0 gives "!", 1 gives
  // "\"", and 94 gives "!" followed by "\"".
  std::string code;
  do {
    code += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index);
  return code;
}

unsigned widthCode(uint8_t widthBits) {
  // Anything above 16 bits, 32 or 64, gives 2, so two lines are enough.
  return widthBits <= 8 ? 0 : widthBits <= 16 ? 1 : 2;
}

// A number as a vector's value: its bits, most significant first, without leading zeros (a
// reader extends a shorter value with zeros).
std::string binary(uint64_t value, unsigned bits) {
  // The mask is skipped at 64 bits, since shifting by 64 is undefined. For example, binary(0x1FF,
  // 8) masks to 0xFF and gives "11111111", and binary(5, 8) gives "101".
  if (bits < 64)
    value &= (uint64_t{1} << bits) - 1;
  std::string out;
  for (int b = 63; b >= 0; --b)
    if (!out.empty() || ((value >> b) & 1))
      out += ((value >> b) & 1) ? '1' : '0';
  return out.empty() ? "0" : out;
}

// Stays well below the output's buffer, so a long run writes as it goes.
constexpr size_t kFlushBytes = 1 << 16;

} // namespace

VcdWriter::VcdWriter(const std::filesystem::path &file, VcdForm form)
    : out_(file, "the VCD file"), form_(form) {
  std::string header = "$version boardsim: simulated boot $end\n"
                       "$timescale 1 ns $end\n";
  if (form_ == VcdForm::Buses)
    declareBuses(header);
  else
    declareBits(header);
  header += "$enddefinitions $end\n#0\n$dumpvars\n";
  // A one-bit value is written directly before its code; a vector is written as "b", its bits, a
  // space, then the code.
  for (const Line &l : lines_)
    header += l.bits == 1 ? l.value + l.code + "\n" : "b" + l.value + " " + l.code + "\n";
  header += "$end\n";
  out_.write(header);
}

size_t VcdWriter::declare(std::string &header, const std::string &name, unsigned bits) {
  // The code comes from the current count, so a signal's code and its index in lines_ match. That
  // index is what set() and the BusLines fields hold.
  lines_.push_back({codeFor(lines_.size()), bits, bits == 1 ? "0" : std::string(bits, '0')});
  header += bits == 1 ? fmt::format("$var wire 1 {} {} $end\n", lines_.back().code, name)
                      : fmt::format("$var wire {} {} {} [{}:0] $end\n", bits, lines_.back().code,
                                    name, bits - 1);
  return lines_.size() - 1;
}

void VcdWriter::declareBuses(std::string &header) {
  header += "$scope module board $end\n";
  // A new scope opens whenever the scope name changes, so kBusSignals must keep each scope's
  // signals together; the first signal closes nothing.
  std::string_view scope;
  for (const VcdSignal &s : kBusSignals) {
    if (scope != s.scope) {
      if (!scope.empty())
        header += "$upscope $end\n";
      scope = s.scope;
      header += fmt::format("$scope module {} $end\n", scope);
    }
    const size_t line = declare(header, s.name, s.bits);
    const std::string_view name = s.name;
    // Signals outside io and mem are the boot scope's: "number", "phase", or otherwise the code
    // line.
    BusLines *bus = scope == "io" ? &io_ : scope == "mem" ? &mem_ : nullptr;
    if (!bus) {
      (name == "number" ? bootLine_ : name == "phase" ? phaseLine_ : codeLine_) = line;
      continue;
    }
    // Any name not matched here becomes the strobe, so a new bus signal needs its own branch.
    if (name == "port" || name == "address")
      bus->address = line;
    else if (name == "data")
      bus->data = line;
    else if (name == "width")
      bus->width = line;
    else if (name == "dir")
      bus->dir = line;
    else
      bus->strobe = line;
  }
  // Closes the last inner scope, then "board".
  header += "$upscope $end\n$upscope $end\n";
  // The names start blank: spaces, not zeros, which viewers would show as characters of their
  // own.
  for (size_t line : {phaseLine_, codeLine_, io_.dir, mem_.dir}) {
    lines_[line].value.clear();
    // One space per 8 bits: one for dir, kVcdNameChars for phase and code.
    for (unsigned i = 0; i < lines_[line].bits / 8; ++i)
      lines_[line].value += "00100000";
  }
}

void VcdWriter::declareBits(std::string &header) {
  for (BusLines *lines : {&io_, &mem_}) {
    const char *bus = lines->io ? "io" : "mem";
    header += fmt::format("$scope module {} $end\n", bus);
    auto addBits = [&](const char *what, unsigned bits) {
      const size_t first = lines_.size();
      for (unsigned b = 0; b < bits; ++b)
        declare(header, fmt::format("{}_{}{}", bus, what, b), 1);
      return first;
    };
    // addBits declares the bits one after another and returns the first index, so setBits can
    // reach bit b at first + b.
    lines->address = addBits("addr", lines->addressBits);
    lines->data = addBits("data", kDataBits);
    lines->width = addBits("width", kWidthBits);
    lines->strobe = declare(header, fmt::format("{}_rd", bus), 1);
    lines->write = declare(header, fmt::format("{}_wr", bus), 1);
    header += "$upscope $end\n";
  }
}

void VcdWriter::at(uint64_t ns) {
  // Changes come in time order, so time only moves on; a stamp is written with the first change
  // made at it.
  if (ns > now_) {
    now_ = ns;
    // The header already stamped #0, so a change at time 0 needs no new stamp.
    pending_ += fmt::format("#{}\n", now_);
  }
}

void VcdWriter::set(size_t line, std::string value) {
  Line &l = lines_[line];
  // A value that did not change writes nothing, since the dump lists only changes.
  if (l.value == value)
    return;
  l.value = std::move(value);
  if (l.bits == 1) {
    pending_ += l.value;
    pending_ += l.code;
  } else {
    pending_ += 'b';
    pending_ += l.value;
    pending_ += ' ';
    pending_ += l.code;
  }
  pending_ += '\n';
}

void VcdWriter::setNumber(size_t line, uint64_t value) {
  set(line, binary(value, lines_[line].bits));
}

void VcdWriter::setText(size_t line, std::string_view text) {
  const unsigned chars = lines_[line].bits / 8;
  std::string bits;
  bits.reserve(chars * 8);
  // Text longer than the signal is cut, shorter text is padded with spaces; for example, a
  // 50-character phase keeps its first 40 characters.
  for (unsigned i = 0; i < chars; ++i) {
    const auto c = static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
    for (int b = 7; b >= 0; --b)
      bits += ((c >> b) & 1) ? '1' : '0';
  }
  set(line, std::move(bits));
}

void VcdWriter::setBits(size_t first, unsigned bits, uint64_t value) {
  for (unsigned b = 0; b < bits; ++b)
    set(first + b, ((value >> b) & 1) ? "1" : "0");
}

void VcdWriter::flush() {
  out_.write(pending_);
  pending_.clear();
}

void VcdWriter::drive(const PlacedAccess &placed) {
  const sim::Access &a = placed.access;
  const BusLines &bus = a.isIo() ? io_ : mem_;
  const uint64_t start = offsetNs_ + placed.startNs;
  // In the bits form a write pulses the wr line, and a read pulses rd; in the buses form, dir
  // tells the two apart on one strobe.
  const size_t strobe = form_ == VcdForm::Bits && a.isWrite() ? bus.write : bus.strobe;
  // Every line of the access changes at its start, so the strobe rises with the address and data
  // already set.
  at(start);
  if (form_ == VcdForm::Buses) {
    setNumber(bus.address, a.address);
    setNumber(bus.data, a.value);
    setNumber(bus.width, a.widthBits);
    setText(bus.dir, a.isWrite() ? "W" : "R");
  } else {
    setBits(bus.address, bus.addressBits, a.address);
    setBits(bus.data, kDataBits, a.value);
    setBits(bus.width, kWidthBits, widthCode(a.widthBits));
  }
  set(strobe, "1");
  // The strobe falls halfway through the access: one from 1000 to 2000 ns falls at 1500.
  at(start + (placed.endNs - placed.startNs) / 2);
  set(strobe, "0");
}

void VcdWriter::addBoot(const BootPicture &picture) {
  // Boot number and marks exist only in the buses form.
  const bool marks = form_ == VcdForm::Buses;
  if (marks) {
    at(offsetNs_);
    setNumber(bootLine_, picture.boot);
  }
  // Phases follow one another, so the order they end in is the order they start in.
  for (const BootSpan &s : picture.spans)
    if (s.kind == BootSpan::Kind::Phase && phaseStarts_.size() < kPhaseStartsKept)
      phaseStarts_.push_back(
          {offsetNs_ + s.startNs,
           picture.boot == 1 ? s.name : fmt::format("boot {} {}", picture.boot, s.name)});
  // mark persists across markUpTo calls, so marks already emitted are skipped. Each mark at or
  // before an access is written before that access drives the bus.
  auto mark = picture.marks.begin();
  auto markUpTo = [&](uint64_t ns) {
    for (; marks && mark != picture.marks.end() && mark->ns <= ns; ++mark) {
      at(offsetNs_ + mark->ns);
      setText(phaseLine_, mark->phase);
      setText(codeLine_, mark->code);
    }
  };
  for (const PlacedAccess &a : picture.accesses) {
    markUpTo(a.startNs);
    drive(a);
    if (pending_.size() >= kFlushBytes)
      flush();
  }
  // Marks after the last access, up to the boot's end.
  markUpTo(picture.endNs);
  offsetNs_ += picture.endNs;
  endNs_ = offsetNs_;
}

void VcdWriter::close() {
  // A last stamp, so viewers show the final strobe's fall and the end of the last boot.
  at(std::max(now_ + 1, offsetNs_));
  flush();
  out_.close();
}

} // namespace boardsim
