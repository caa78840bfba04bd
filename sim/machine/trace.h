// The access trace: one record per hardware access in program order, plus annotation lines
// ("# module NAME", "# event NAME", service calls). Recording is off unless asked for, and then
// costs no formatting: text is produced only when the trace is written out. Every record carries
// the virtual time it was made at, for pictures of the boot (timeline, bus capture).
//
// Whatever the recording, the accesses are always kept per section (the stretch after a
// "# module" or "# event" line): the boot's account reads a module's accesses from there, so an
// account never needs the full trace.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class AccessKind : uint8_t { IoRead, IoWrite, MemRead, MemWrite };

struct Access {
  AccessKind kind;
  uint8_t widthBits;
  uint64_t address;
  uint64_t value;
  // A load or store of device memory that did not go through the access routines (the image
  // engine sees these; the host build cannot).
  bool plain = false;

  bool isIo() const { return kind == AccessKind::IoRead || kind == AccessKind::IoWrite; }
  bool isWrite() const { return kind == AccessKind::IoWrite || kind == AccessKind::MemWrite; }
  bool operator==(const Access &) const = default;
};

// Convenience constructors, mostly for tests that spell out an expected sequence.
inline Access ioW8(uint16_t port, uint8_t v) {
  return {AccessKind::IoWrite, 8, port, v};
}
inline Access ioR8(uint16_t port, uint8_t v) {
  return {AccessKind::IoRead, 8, port, v};
}
inline Access ioW32(uint16_t port, uint32_t v) {
  return {AccessKind::IoWrite, 32, port, v};
}
inline Access memW32(uint64_t a, uint32_t v) {
  return {AccessKind::MemWrite, 32, a, v};
}
inline Access memR32(uint64_t a, uint32_t v) {
  return {AccessKind::MemRead, 32, a, v};
}

// "io w8 0x2e 0x87" and the like.
std::string formatAccess(const Access &a);
// How test frameworks print an access: its trace line (found by argument-dependent lookup).
void PrintTo(const Access &a, std::ostream *out);

class VirtualClock;

// A section's accesses where the trace keeps them, one view per place its header appears, in
// order (see Trace::sectionViews).
using SectionViews = std::span<const std::span<const Access>>;

// An append-only list of accesses, the one every bus access of a boot is added to (a thousand
// PM-timer reads among them): an append is one compare and one store, and growing is out of
// line.
class AccessLog {
public:
  AccessLog() = default;
  AccessLog(const AccessLog &other);
  AccessLog &operator=(const AccessLog &other);
  AccessLog(AccessLog &&other) noexcept;
  AccessLog &operator=(AccessLog &&other) noexcept;

  void push(const Access &a) {
    if (size_ == capacity_) [[unlikely]] {
      const Access copy = a; // `a` may be one of ours, and growing moves them
      grow();
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = a;
  }
  // The same, field by field: the record is written where it goes, never built on the stack
  // first.
  void push(AccessKind kind, uint8_t widthBits, uint64_t address, uint64_t value, bool plain) {
    if (size_ == capacity_) [[unlikely]]
      grow();
    place(kind, widthBits, address, value, plain);
  }
  // The same where there is room, without growing: false (nothing added) when full.
  bool tryPush(AccessKind kind, uint8_t widthBits, uint64_t address, uint64_t value) {
    if (size_ == capacity_) [[unlikely]]
      return false;
    place(kind, widthBits, address, value, false);
    return true;
  }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  const Access *begin() const { return data_.get(); }
  const Access *end() const { return data_.get() + size_; }
  void reserve(size_t n);
  void clear() { size_ = 0; }

private:
  void grow();
  void place(AccessKind kind, uint8_t widthBits, uint64_t address, uint64_t value, bool plain) {
    Access &slot = data_[size_++];
    slot.kind = kind;
    slot.widthBits = widthBits;
    slot.address = address;
    slot.value = value;
    slot.plain = plain;
  }

  std::unique_ptr<Access[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What an annotation line is, fixed by its opening words: "# boot N", "# module NAME",
// "# event NAME", "svc ..." (a service call, after it returned), "cpu ..." (interrupt flag).
enum class NoteKind : uint8_t { Boot, Module, Event, Service, Cpu, Other };

class Trace {
public:
  struct Entry {
    bool isNote;
    NoteKind noteKind; // valid when isNote
    uint32_t noteId;   // index into notes when isNote
    uint64_t ns;       // virtual time when recorded: an access's end, a note's moment
    Access access;     // valid when !isNote
  };

  // A section's header and where its accesses start in the list of section accesses; a section
  // runs to the start of the next one.
  struct SectionStart {
    std::string header;
    size_t first;
  };
  // The lists a trace grows while a boot runs. They pass from a machine that ended to the next
  // one of the same platform with their capacity (see TraceBufferPool).
  struct Buffers {
    std::vector<Entry> entries;
    std::vector<std::string> notes;
    std::vector<SectionStart> sections;
    AccessLog sectionAccesses;
    std::vector<std::string> spareHeaders; // ended sections' headers, kept for their room
  };

  bool enabled() const { return enabled_; }
  void enable(bool on) { enabled_ = on; }
  // The clock records are stamped from (the machine's); without one every stamp is 0.
  void stampFrom(const VirtualClock *clock) { clock_ = clock; }

  // Every bus access of a boot passes here: kept small enough to be inlined into the bus, the
  // recorded trace out of line.
  void record(const Access &a) {
    if (sectionOpen_)
      sectionAccesses_.push(a);
    if (enabled_) [[unlikely]]
      recordEntry(a);
  }
  void record(AccessKind kind, uint8_t widthBits, uint64_t address, uint64_t value,
              bool plain = false) {
    if (sectionOpen_)
      sectionAccesses_.push(kind, widthBits, address, value, plain);
    if (enabled_) [[unlikely]]
      recordEntry({kind, widthBits, address, value, plain});
  }
  // The common case of record() with nothing out of line to call, so that the poll's path stays
  // a leaf: true when the access is recorded, false when record() must do it (the trace is on,
  // or the section list needs room).
  bool recordQuick(AccessKind kind, uint8_t widthBits, uint64_t address, uint64_t value) {
    if (enabled_) [[unlikely]]
      return false;
    return !sectionOpen_ || sectionAccesses_.tryPush(kind, widthBits, address, value);
  }
  // Annotation lines never start with "io " or "mem ". A "# module" or "# event" line opens a
  // section even while recording is off; callers build other lines only while it is on.
  void note(std::string line);
  // The same for a line the caller keeps: while recording is off, a section's header takes the
  // room of a header an ended boot left, so that opening a section allocates nothing.
  void noteLine(std::string_view line);
  void module(std::string_view name) { noteWords("# module ", name); }
  void event(std::string_view name) { noteWords("# event ", name); }

  const std::vector<Entry> &entries() const { return entries_; }
  const std::string &noteText(const Entry &e) const { return notes_[e.noteId]; }
  // The line without the words that give its kind: the module's or event's name, the boot's
  // number, the service call ("GetVariable ... -> EFI_SUCCESS"), "cli"/"sti".
  std::string_view noteSubject(const Entry &e) const;

  // Every access, in order.
  std::vector<Access> accesses() const;
  // The accesses between the line `header` (e.g. "# module SioEarlyInitPei") and the next
  // "# module" or "# event" line, over every place the header appears; empty when it never
  // does. Kept whether or not the trace is recorded.
  std::vector<Access> section(std::string_view header) const;
  // The same accesses as views into the trace, one per place the header appears, in order:
  // nothing is copied however often it appears (a driver's entry and its later notifications).
  std::vector<std::span<const Access>> sectionViews(std::string_view header) const;

  void write(std::ostream &out) const;
  std::string text() const;
  void clear();

  // Starts from `buffers` (emptied here, their capacity kept) instead of the current lists, which
  // must be empty: a fresh trace adopting the lists of an ended one.
  void adopt(Buffers buffers);
  // The lists, emptied, with their capacity; the trace is left empty.
  Buffers release();

private:
  uint64_t now() const;
  void recordEntry(const Access &a);
  void noteWords(std::string_view opening, std::string_view subject);
  void openSection(std::string header);
  std::string spareHeader();

  bool enabled_ = false;
  const VirtualClock *clock_ = nullptr;
  std::vector<Entry> entries_;
  std::vector<std::string> notes_;

  std::vector<SectionStart> sections_;
  bool sectionOpen_ = false; // sections_ is not empty
  AccessLog sectionAccesses_;
  std::vector<std::string> spareHeaders_;
};

// Lists of traces that ended, kept for the next trace of the same owner (a platform's machines,
// one per boot): a boot's sections hold well over a thousand accesses, and growing fresh memory to
// that size on every boot costs more than the boot's own bus work. Holds one set, the one with
// the most room.
class TraceBufferPool {
public:
  // The kept lists (empty, with their capacity), or empty lists when none are kept.
  Trace::Buffers take();
  void give(Trace::Buffers buffers);

private:
  std::optional<Trace::Buffers> kept_;
};

} // namespace sim
