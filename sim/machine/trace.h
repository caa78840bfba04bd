// The access trace: one record per hardware access in program order, plus annotation lines
// ("# module NAME", "# event NAME", service calls). Recording is off unless asked for, and then
// costs no formatting: text is produced only when the trace is written out.
#pragma once

#include <cstdint>
#include <iosfwd>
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

class Trace {
public:
  struct Entry {
    bool isNote;
    Access access;   // valid when !isNote
    uint32_t noteId; // index into notes when isNote
  };

  bool enabled() const { return enabled_; }
  void enable(bool on) { enabled_ = on; }

  void record(const Access &a) {
    if (enabled_)
      entries_.push_back({false, a, 0});
  }
  // Annotation lines never start with "io " or "mem ". Nothing is built while recording is off.
  void note(std::string line);
  void module(std::string_view name) {
    if (enabled_)
      note("# module " + std::string(name));
  }
  void event(std::string_view name) {
    if (enabled_)
      note("# event " + std::string(name));
  }

  const std::vector<Entry> &entries() const { return entries_; }
  const std::string &noteText(const Entry &e) const { return notes_[e.noteId]; }

  // Every access, in order.
  std::vector<Access> accesses() const;
  // The accesses between the line `header` (e.g. "# module SioEarlyInitPei") and the next
  // "# module" or "# event" line; empty when the header never appears.
  std::vector<Access> section(std::string_view header) const;

  void write(std::ostream &out) const;
  std::string text() const;
  void clear();

private:
  bool enabled_ = false;
  std::vector<Entry> entries_;
  std::vector<std::string> notes_;
};

} // namespace sim
