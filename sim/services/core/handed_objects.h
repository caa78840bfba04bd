// Host objects the services hand to firmware: the system table and its service tables, loaded
// images, the configuration table list and the interfaces of the platform's stand-ins. Each lies
// on pages of its own in one region reserved for them, so that a processor sharing memory with
// firmware (the image engine) can give firmware exactly these pages, with the access firmware
// has to each, and nothing of the simulator's own memory around them.
//
// Blocks are handed out lowest address first and a block that comes back keeps its pages, so
// the boots of a platform, which make the same requests in the same order, find their objects at
// the same addresses as the boot before, with no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// What firmware may do with a handed object.
enum class FirmwareAccess : uint8_t { Read, ReadWrite };

// What lies in a block: an interface's members that take `This` accept only their own kind.
enum class HandedKind : uint8_t {
  Tables, // the system table, the boot and runtime service tables, the vendor string
  ConfigurationTables,
  LoadedImage,
  Pcd,
  SmmBase2,
  SmmSystemTable,
  SmmCommunication,
  FirmwareVolume,
  AcpiSupport,
  CallAnswers, // where firmware called by the host writes what it answers through pointers
};

class HandedObjects {
public:
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kBytes = 16ull << 20;

  struct Block {
    uint64_t begin = 0; // the object's first byte, page aligned
    uint64_t end = 0;   // one past its last page
    FirmwareAccess access = FirmwareAccess::Read;
    HandedKind kind = HandedKind::Tables;
    uint64_t bytes = 0; // what the object takes: zeroed again when the block comes back
  };

  // Reserves the region (inaccessible, nothing committed). Throws std::bad_alloc when the host
  // has no room for it.
  HandedObjects();
  ~HandedObjects();
  HandedObjects(const HandedObjects &) = delete;
  HandedObjects &operator=(const HandedObjects &) = delete;

  // `bytes` zeroed bytes on pages of their own, followed by a page left out of every block.
  // Throws std::bad_alloc when the region is full.
  void *take(size_t bytes, FirmwareAccess access, HandedKind kind);
  // A block `take` handed out comes back; anything else is ignored.
  void give(const void *object);

  // The live block `address` lies in (its pages, not the guard page after them).
  std::optional<Block> blockAt(uint64_t address) const;
  // Counts every give: a block that was mapped before may have gone since the count changed.
  uint64_t gives() const { return gives_; }
  // Whether [begin, end) lies in pages the host made read-write for a block (live, kept for
  // reuse, or of a layout before the store started over): the host can touch them without a
  // fault.
  bool backedAt(uint64_t begin, uint64_t end) const;
  // Starts the store over as if it were new, for platforms made one after another: the same
  // requests then get the same addresses as in a new store. False while a block is handed out
  // (nothing changed).
  bool reset();

private:
  uint64_t base_ = 0;
  uint64_t top_ = 0;        // everything from here to the end has never been handed out
  std::vector<Block> live_; // by address
  std::map<uint64_t, std::vector<uint64_t>> freeByPages_; // each list lowest address last
  // Runs of pages made read-write, kept across starting over: the same requests carve the same
  // blocks again, which then cost no system call. By address.
  struct Run {
    uint64_t begin, end;
  };
  std::vector<Run> readWrite_;
  uint64_t gives_ = 0;
};

// One object of type T on handed pages, for as long as this owner lives. T is a plain firmware
// structure (trivially destructible): it is constructed in place, zeroed, and simply dropped.
template <typename T> class Handed {
  static_assert(std::is_trivially_destructible_v<T>);

public:
  Handed() = default;
  Handed(std::shared_ptr<HandedObjects> store, FirmwareAccess access, HandedKind kind)
      // Default-initialised on bytes that are zero already (fresh pages, or cleared when their
      // last object went): a plain structure comes out zeroed without being written again.
      : store_(std::move(store)), object_(new (store_->take(sizeof(T), access, kind)) T) {}
  ~Handed() { reset(); }
  Handed(Handed &&other) noexcept
      : store_(std::move(other.store_)), object_(std::exchange(other.object_, nullptr)) {}
  Handed &operator=(Handed &&other) noexcept {
    if (this != &other) {
      reset();
      store_ = std::move(other.store_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Handed(const Handed &) = delete;
  Handed &operator=(const Handed &) = delete;

  T *get() const { return object_; }
  T *operator->() const { return object_; }
  T &operator*() const { return *object_; }

private:
  void reset() {
    if (object_)
      store_->give(object_);
    object_ = nullptr;
  }
  std::shared_ptr<HandedObjects> store_;
  T *object_ = nullptr;
};

} // namespace sim
