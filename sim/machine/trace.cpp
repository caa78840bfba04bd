#include "sim/machine/trace.h"

#include <fmt/format.h>

#include <ostream>
#include <sstream>

namespace sim {

std::string formatAccess(const Access &a) {
  const char *space = a.isIo() ? "io" : "mem";
  const char rw = a.isWrite() ? 'w' : 'r';
  return fmt::format("{} {}{} {:#x} {:#x}{}", space, rw, a.widthBits, a.address, a.value,
                     a.plain ? " plain" : "");
}

void Trace::note(std::string line) {
  if (!enabled_)
    return;
  // A traced boot starts with a line ("# boot N") and then makes some 1,500 records: room for
  // them up front saves copying them over and over as the list grows.
  if (entries_.empty()) {
    entries_.reserve(2048);
    notes_.reserve(128);
  }
  notes_.push_back(std::move(line));
  entries_.push_back({true, {}, static_cast<uint32_t>(notes_.size() - 1)});
}

std::vector<Access> Trace::accesses() const {
  std::vector<Access> out;
  for (const auto &e : entries_)
    if (!e.isNote)
      out.push_back(e.access);
  return out;
}

std::vector<Access> Trace::section(std::string_view header) const {
  std::vector<Access> out;
  bool inside = false;
  for (const auto &e : entries_) {
    if (e.isNote) {
      const std::string &t = notes_[e.noteId];
      if (t == header)
        inside = true;
      else if (t.starts_with("# module ") || t.starts_with("# event "))
        inside = false;
      continue;
    }
    if (inside)
      out.push_back(e.access);
  }
  return out;
}

void Trace::write(std::ostream &out) const {
  for (const auto &e : entries_)
    out << (e.isNote ? notes_[e.noteId] : formatAccess(e.access)) << '\n';
}

std::string Trace::text() const {
  std::ostringstream s;
  write(s);
  return s.str();
}

void Trace::clear() {
  entries_.clear();
  notes_.clear();
}

} // namespace sim
