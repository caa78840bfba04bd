// Where the memory firmware gets from the services lives: one reserved region of the host's
// address space below 2 GiB (so also inside what AddressSanitizer leaves to the program), at the
// first of a fixed list of addresses that is free, cut into slots. A slot is some read-write
// pages followed by inaccessible guard pages. Slots are handed out lowest address first, so a
// process that makes the same requests in the same order gets the same addresses on every run,
// and a slot that comes back keeps its pages mapped: the next request of that many pages takes
// it again without asking the kernel for anything. Boots of one platform share one arena, so
// after the first boot a boot's memory costs no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class LowMemoryArena {
public:
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kBytes = 64ull << 20;
  // The first address tried; later candidates follow at kBytes steps below 0x80000000.
  static constexpr uint64_t kFirstBase = 0x40000000;

  // Reserves the region (inaccessible, no memory committed). When every fixed candidate is
  // taken (many arenas alive at once), the region goes anywhere below 2 GiB: still real memory
  // below 4 GiB, only no longer at the same address on every run. Throws std::runtime_error
  // when the host has no room below 2 GiB at all.
  LowMemoryArena();
  ~LowMemoryArena();
  LowMemoryArena(const LowMemoryArena &) = delete;
  LowMemoryArena &operator=(const LowMemoryArena &) = delete;

  uint64_t base() const { return base_; }
  bool holds(uint64_t address) const { return address >= base_ && address < base_ + kBytes; }
  // Whether the region is at one of the fixed candidates (addresses repeat from run to run).
  bool fixedPlace() const { return fixed_; }

  // The start of `pages` zeroed read-write pages followed by at least one guard page that
  // faults on any access, all of it at or below `maxAddress` (inclusive); 0 when the arena has
  // no room for it there.
  uint64_t take(uint64_t pages, uint64_t maxAddress);
  // A slot that `take` handed out comes back. `keepAccessible`: its pages stay mapped, to be
  // handed out again without a system call; otherwise they fault from now on (and are mapped
  // again when the slot is next taken). Anything else is ignored.
  void give(uint64_t address, bool keepAccessible);
  // Slots handed out and not given back.
  size_t slotsInUse() const;
  // Starts the arena over as if it were new, for platforms made one after another in one process
  // (a fault-matrix worker's cases, a fuzzer's inputs): the same requests then get the same
  // addresses as in a new arena, while the pages earlier boots touched stay in memory (zeroed)
  // instead of being faulted in again. False while a slot is handed out (nothing changed) or when
  // the kernel refuses a step (the arena stays usable as it was).
  bool reset();
  // The read-write pages [begin, end) of the handed-out slot that `address` lies in; false when
  // it lies in no such slot's pages (a guard page, a free slot, or outside the arena).
  bool pagesInUseAt(uint64_t address, uint64_t &begin, uint64_t &end) const;
  // The same for a slot whose read-write pages are mapped, handed out or kept for reuse: the
  // host can touch them without a fault.
  bool pagesMappedAt(uint64_t address, uint64_t &begin, uint64_t &end) const;

private:
  struct Slot {
    uint64_t span;  // pages the slot occupies, its guard pages included
    uint64_t pages; // read-write pages at its start
    bool free;
    bool accessible; // whether its first `pages` pages are mapped read-write
  };
  // The slot whose read-write pages `address` lies in, with their range; null for a guard page
  // or an address outside every slot.
  const Slot *slotPagesAt(uint64_t address, uint64_t &begin, uint64_t &end) const;
  uint64_t reuse(uint64_t pages, uint64_t maxAddress);
  uint64_t carve(uint64_t pages, uint64_t maxAddress);
  uint64_t merge(uint64_t pages, uint64_t maxAddress);
  // Records a new slot at `start` (where none is), in a node kept from an earlier one if any.
  void place(uint64_t start, Slot slot);
  void markFree(uint64_t start, uint64_t pages);
  void markTaken(uint64_t start, uint64_t pages);

  uint64_t base_ = 0;
  bool fixed_ = false;
  uint64_t top_ = 0; // everything from here to the end has never been handed out
  // Whether a slot was joined from others since the arena was new: a guard page may then hold
  // bytes of a block that lay there before.
  bool joined_ = false;
  std::map<uint64_t, Slot> slots_;
  // Nodes of slots that were joined or started over, for the next slots: an arena that starts
  // over for every case of a run allocates nothing once it held as many slots as a case needs
  // (a fuzzer counts an execution that allocates more than it frees as a possible leak and runs
  // it again).
  std::vector<std::map<uint64_t, Slot>::node_type> spare_;
  // The free slots by their read-write pages, each size's list in falling address order (its
  // lowest slot last): a request finds its slot without walking the others, however many are
  // held (a long run of S3 cycles keeps thousands). A size's list stays when it empties, so the
  // slots a boot takes and gives back cost no allocation once every size was seen.
  std::map<uint64_t, std::vector<uint64_t>> freeBySize_;
  size_t freeSlots_ = 0;
};

} // namespace sim
