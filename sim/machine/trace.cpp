/*
 * Implements the access log and Trace, which records accesses and text notes as entries in time
 * order. Each note's text is kept in notes_, and its entry holds the index and a kind taken from
 * the line's prefix. Separately, and even while tracing is disabled, lines starting "# module " or
 * "# event " open sections that mark start positions in sectionAccesses_. release and adopt pass
 * the buffers on so that TraceBufferPool can give their allocations to a later trace. clear keeps
 * section header strings as spares for reuse.
 */
#include "sim/machine/trace.h"

#include "sim/machine/virtual_clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

namespace sim {

std::string formatAccess(const Access &a) {
  const char *space = a.isIo() ? "io" : "mem";
  const char rw = a.isWrite() ? 'w' : 'r';
  // For example, an 8-bit I/O write of 0x12 to port 0x80 formats as "io w8 0x80 0x12", with "
  // plain" appended for plain accesses.
  return fmt::format("{} {}{} {:#x} {:#x}{}", space, rw, a.widthBits, a.address, a.value,
                     a.plain ? " plain" : "");
}

void PrintTo(const Access &a, std::ostream *out) {
  *out << formatAccess(a);
}

namespace {

struct KindPrefix {
  NoteKind kind;
  std::string_view prefix;
};
// The prefixes do not overlap, so at most one matches any line.
constexpr KindPrefix kPrefixes[] = {{NoteKind::Boot, "# boot "},
                                    {NoteKind::Module, "# module "},
                                    {NoteKind::Event, "# event "},
                                    {NoteKind::Service, "svc "},
                                    {NoteKind::Cpu, "cpu "}};

} // namespace

AccessLog::AccessLog(const AccessLog &other) {
  *this = other;
}

AccessLog &AccessLog::operator=(const AccessLog &other) {
  if (this == &other)
    return *this;
  clear();
  reserve(other.size_);
  // Only size_ entries are copied, so the copy's capacity may be smaller than the source's.
  std::copy(other.begin(), other.end(), data_.get());
  size_ = other.size_;
  return *this;
}

AccessLog::AccessLog(AccessLog &&other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AccessLog &AccessLog::operator=(AccessLog &&other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void AccessLog::reserve(size_t n) {
  if (n <= capacity_)
    return;
  // The new elements are not value-initialized; only the first size_ are copied in.
  auto bigger = std::make_unique_for_overwrite<Access[]>(n);
  std::copy(begin(), end(), bigger.get());
  data_ = std::move(bigger);
  capacity_ = n;
}

void AccessLog::grow() {
  // Capacity doubles from 1024: 1024, 2048, 4096 and so on.
  reserve(capacity_ == 0 ? 1024 : capacity_ * 2);
}

uint64_t Trace::now() const {
  // A trace without a clock stamps every entry with time 0.
  return clock_ ? clock_->nanoseconds() : 0;
}

void Trace::recordEntry(const Access &a) {
  entries_.push_back({false, NoteKind::Other, 0, now(), a});
}

std::string_view Trace::noteSubject(const Entry &e) const {
  // The kind's prefix is stripped, so "# module x" gives "x", while an Other note keeps its whole
  // line.
  std::string_view text = notes_[e.noteId];
  for (const KindPrefix &p : kPrefixes)
    if (p.kind == e.noteKind)
      text.remove_prefix(p.prefix.size());
  return text;
}

namespace {

bool opensSection(std::string_view line) {
  // A "# boot " line does not open a section.
  return line.starts_with("# module ") || line.starts_with("# event ");
}

} // namespace

std::string Trace::spareHeader() {
  // A spare header string is reused so its allocation serves the next section.
  if (spareHeaders_.empty())
    return {};
  std::string s = std::move(spareHeaders_.back());
  spareHeaders_.pop_back();
  return s;
}

void Trace::openSection(std::string header) {
  // A section starts at the current end of sectionAccesses_ and runs to the next section's start.
  sections_.push_back({std::move(header), sectionAccesses_.size()});
  sectionOpen_ = true;
}

void Trace::noteLine(std::string_view line) {
  // When enabled, note() records the line and opens any section itself. When disabled, only
  // section headers are kept, in recycled strings.
  if (enabled_) {
    note(std::string(line));
    return;
  }
  if (opensSection(line)) {
    std::string header = spareHeader();
    header.assign(line);
    openSection(std::move(header));
  }
}

void Trace::noteWords(std::string_view opening, std::string_view subject) {
  fmt::memory_buffer line;
  line.append(opening);
  line.append(subject);
  noteLine({line.data(), line.size()});
}

void Trace::note(std::string line) {
  // An enabled trace still needs the line for notes_, so it copies the header. A disabled trace
  // moves the line and returns right after.
  if (opensSection(line))
    openSection(enabled_ ? line : std::move(line));
  if (!enabled_)
    return;
  // A traced boot starts with a line ("# boot N") and then makes some 1,500 records: room for
  // them up front saves copying them over and over as the list grows.
  if (entries_.empty()) {
    entries_.reserve(2048);
    notes_.reserve(128);
  }
  NoteKind kind = NoteKind::Other;
  for (const KindPrefix &p : kPrefixes)
    if (line.starts_with(p.prefix))
      kind = p.kind;
  notes_.push_back(std::move(line));
  // A note entry holds the index of its text and an empty access.
  entries_.push_back({true, kind, static_cast<uint32_t>(notes_.size() - 1), now(), {}});
}

std::vector<Access> Trace::accesses() const {
  std::vector<Access> out;
  for (const auto &e : entries_)
    if (!e.isNote)
      out.push_back(e.access);
  return out;
}

std::vector<std::span<const Access>> Trace::sectionViews(std::string_view header) const {
  std::vector<std::span<const Access>> views;
  for (size_t i = 0; i < sections_.size(); ++i) {
    // Several sections may share a header; each matching section gives its own view, in order.
    if (sections_[i].header != header)
      continue;
    // The last section runs to the end of sectionAccesses_.
    const size_t end = i + 1 < sections_.size() ? sections_[i + 1].first : sectionAccesses_.size();
    views.emplace_back(sectionAccesses_.begin() + sections_[i].first,
                       sectionAccesses_.begin() + end);
  }
  return views;
}

std::vector<Access> Trace::section(std::string_view header) const {
  std::vector<Access> out;
  for (const std::span<const Access> view : sectionViews(header))
    out.insert(out.end(), view.begin(), view.end());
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

void Trace::adopt(Buffers buffers) {
  entries_ = std::move(buffers.entries);
  notes_ = std::move(buffers.notes);
  sections_ = std::move(buffers.sections);
  sectionAccesses_ = std::move(buffers.sectionAccesses);
  spareHeaders_ = std::move(buffers.spareHeaders);
  // The adopted buffers are emptied but keep their capacity, and their section headers become
  // spares.
  clear();
}

Trace::Buffers Trace::release() {
  // The buffers are emptied before they are handed out, and section headers are moved to the
  // spares, which also go out.
  clear();
  return {std::move(entries_), std::move(notes_), std::move(sections_), std::move(sectionAccesses_),
          std::move(spareHeaders_)};
}

Trace::Buffers TraceBufferPool::take() {
  Trace::Buffers out;
  // With nothing kept, this returns empty buffers.
  if (kept_) {
    out = std::move(*kept_);
    kept_.reset();
  }
  return out;
}

void TraceBufferPool::give(Trace::Buffers buffers) {
  // Only one set is kept. A new set replaces the kept one only when its sectionAccesses has more
  // capacity; otherwise the new set is dropped.
  if (!kept_ || buffers.sectionAccesses.capacity() > kept_->sectionAccesses.capacity())
    kept_ = std::move(buffers);
}

void Trace::clear() {
  entries_.clear();
  notes_.clear();
  for (SectionStart &s : sections_)
    spareHeaders_.push_back(std::move(s.header));
  sections_.clear();
  sectionOpen_ = false;
  sectionAccesses_.clear();
}

} // namespace sim
