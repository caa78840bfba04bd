// The image engine's processor and memory: one Unicorn engine of one width (x64 for the DXE
// drivers, IA32 for the PEI module), the host memory it shares, the device windows, the image
// copies and the call loop in both directions. ImageEngine and EmulatedInstance are its public
// faces; see image_engine.h for what it does.
#pragma once

#include "sim/image_engine/image_engine.h"
#include "sim/services/core/handed_objects.h"
#include "sim/services/core/host_functions.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

class CpuBackend;

enum class CpuWidth { X64, Ia32 };

// The stack arguments of a call that IA32 code made to a host service (cdecl: the caller's
// arguments lie above the return address, one 32-bit word each).
class Ia32CallArgs {
public:
  Ia32CallArgs(const uint32_t *words, size_t count) : words_(words), count_(count) {}
  uint32_t operator[](size_t i) const { return i < count_ ? words_[i] : 0; }

private:
  const uint32_t *words_;
  size_t count_;
};

// A host service that IA32 code reaches through a trap address; its result goes back in EAX.
using Ia32Service = std::function<uint32_t(const Ia32CallArgs &)>;

class EmulatorCore {
  friend struct EmulatorHooks;

public:
  // `faults` collects the faults of emulated code; an engine's cores share one, so that the
  // faults of a boot stay in the order they happened.
  EmulatorCore(CpuWidth width, std::shared_ptr<LowMemoryArena> arena,
               std::shared_ptr<HandedObjects> handed, ImageEngineOptions options,
               std::shared_ptr<std::vector<ImageFault>> faults);
  ~EmulatorCore();
  EmulatorCore(const EmulatorCore &) = delete;
  EmulatorCore &operator=(const EmulatorCore &) = delete;

  struct Copy {
    uint64_t base = 0;
    uint64_t size = 0;
    bool inUse = false;
    bool dead = false; // unloaded: never handed out again, inaccessible to emulated code
    std::vector<uint8_t> pristine; // the bytes right after placing (relocated to `base`)
    // Offsets of the blocks the processor has run: their instructions were decoded once, and
    // those that reach the processor's primitives got their hooks then.
    std::vector<bool> decoded;
    std::vector<uc_hook> hooks;
  };
  struct Image {
    PeModuleFile file;
    std::vector<Copy> copies;
  };

  void addImage(PeModuleFile file);
  const Image *image(const std::string &name) const;
  // Index of a free copy of `name` with its bytes at their load values (a new copy if needed).
  size_t borrow(const std::string &name);
  void giveBack(const std::string &name, size_t copy);
  void unload(const std::string &name, size_t copy);
  const Copy &copy(const std::string &name, size_t copy) const;

  CpuWidth width() const { return width_; }
  void addDeviceWindow(uint64_t base, uint64_t size);
  // Runs the emulated function at `fn`; under IA32 each argument must fit 32 bits (a call with
  // one that does not is a fault) and the result is EAX.
  uint64_t call(uint64_t fn, std::initializer_list<uint64_t> args);
  bool inLiveCopy(uint64_t address) const;
  // As new for the next platform: unloaded copies back in the pool with their load bytes, the
  // registers as the engine had them when made. Every instance must have been given back.
  void startOver();
  bool usesMemoryOf(const LowMemoryArena *arena, const HandedObjects *handed) const {
    return arena_.get() == arena && handed_.get() == handed;
  }
  std::string describe(uint64_t address) const;
  std::vector<AccessOrigin> takeOrigins();

  // IA32 only. The page of emulated memory where host-built tables for 32-bit code go (mapped
  // read-write, zeroed when the core starts), and its size.
  uint64_t tablePage() const { return tablePage_; }
  static constexpr uint64_t kTablePageBytes = 4096;
  // A trap address for `service`: a call to it from emulated code runs the service with the
  // call's stack arguments (`argCount` words) and returns its result in EAX.
  uint32_t addIa32Service(std::string name, unsigned argCount, Ia32Service service);
  // Emulated memory as the emulated code sees it: firmware memory handed out, the image copies,
  // the engine's tables. False, with nothing copied, where emulated code could not reach it
  // (device memory included).
  bool readGuest(uint64_t address, void *out, size_t bytes);
  bool writeGuest(uint64_t address, const void *in, size_t bytes);
  // Whether [address, address + bytes) lies in one piece of memory emulated code of this width
  // may read (or, with `write`, write): a block of firmware memory handed out, an image copy, the
  // engine's stack or table page, or a host object handed to firmware with that access. Never
  // device memory.
  bool reachable(uint64_t address, uint64_t bytes, bool write) const;
  // A host function that firmware was given (a member of a service table or of an interface of
  // the platform's), or null.
  const HostFunction *hostFunction(uint64_t address) const;
  // A call from host code to an address that is no image's and no host function firmware was
  // given: recorded as a fault, never made.
  void refuseCall(uint64_t target);

private:
  enum class Stop { None, Hang, Halt, Exception, BadMemory };
  struct BadAccess {
    uint64_t pc = 0;
    uint64_t address = 0;
    bool write = false;
    bool protection = false;
    bool freed = false;
  };
  enum class Special { Rdtsc, Pause, Cli, Sti, Pushf, Hlt, Other };
  struct SpecialAt {
    Special kind;
    uint8_t length;
  };

  // Hooks (static trampolines to these).
  uint32_t portIn(uint32_t port, int size);
  void portOut(uint32_t port, int size, uint32_t value);
  bool unmappedAccess(uc_mem_type type, uint64_t address, int size);
  void devicePc();
  uint64_t deviceRead(uint64_t address, unsigned size);
  void deviceWrite(uint64_t address, unsigned size, uint64_t value);
  void block(uint64_t address, uint32_t size);
  Copy *copyAt(uint64_t address);
  bool hookBlock(Copy &c, uint64_t address, uint32_t size);
  void special(uint64_t address);
  void afterRdtsc(uint64_t address);
  void interrupt(uint32_t number);

  CpuBackend &backend() const;
  void noteOrigin(uint64_t pc);
  bool routineAccessAt(uint64_t pc) const;
  SpecialAt classify(uint64_t address) const;
  void mapCopy(const Copy &c, const PeModuleFile &file);
  bool mapShared(uint64_t address);
  // The piece of reachable memory `address` lies in: [begin, end) and whether it is writable.
  bool regionAt(uint64_t address, uint64_t &begin, uint64_t &end, bool &writable) const;
  // Why the arguments of a call to `fn` cannot be handed to it, or empty when they can.
  std::string badArgument(const HostFunction &fn, const uint64_t *args) const;
  void revalidate();
  // Keeps transient `i` (live again: no guard; gone but still backed by host pages: a guard) or
  // unmaps it; false when it was removed.
  bool keepTransient(size_t i, bool live, bool backed);
  void guardHit(uint64_t address, bool write);
  uint64_t runLevel(uint64_t fn, std::initializer_list<uint64_t> args);
  void hostCall(const HostFunction &fn, uint64_t rsp);
  std::vector<std::pair<uint64_t, uint64_t>> codeWrittenBy(const HostFunction &fn,
                                                           const uint64_t *args) const;
  uint64_t runLevel32(uint64_t fn, std::initializer_list<uint64_t> args);
  void ia32ServiceCall(size_t index, uint64_t esp);
  template <typename HostWork> void aroundHostCall(uint64_t sp, HostWork work);
  void fault(uint64_t pc, std::string what);
  uint64_t stoppedByFault(uint64_t pc, int err);
  uint64_t readStack(uint64_t address) const;
  void writeStack(uint64_t address, uint64_t value);
  uint32_t readStack32(uint64_t address) const;
  void writeStack32(uint64_t address, uint32_t value);
  bool onStack(uint64_t address, uint64_t bytes) const;
  uint64_t reg(int id) const;
  void setReg(int id, uint64_t value);

  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kRegionBytes = 32ull << 20;
  // The first place tried for the region; the next ones follow downwards, kRegionBytes apart.
  // It ends below 0x7FFF8000, where AddressSanitizer's shadow begins.
  static constexpr uint64_t kFirstRegionBase = 0x7C000000;
  static constexpr uint64_t kStackBytes = 256u << 10;
  static constexpr uint64_t kDeviceSpace = 0x80000000;

  CpuWidth width_;
  // The width's register numbers: instruction and stack pointer, accumulator and data register.
  int ip_, sp_, ax_, dx_;
  std::shared_ptr<LowMemoryArena> arena_;
  ImageEngineOptions options_;
  uc_engine *uc_ = nullptr;
  csh decoder_ = 0;
  // Gate page, trap page (never mapped: a fetch there is a call of a host service), stack, guard,
  // table page, guard, then image copies.
  uint8_t *region_ = nullptr;
  uint64_t regionBase_ = 0;
  uint64_t gatePage_ = 0;  // the return address of every call the engine starts
  uint64_t trapPage_ = 0;  // IA32 service trap addresses, one byte each
  uint64_t tablePage_ = 0; // host-built tables for IA32 code
  uint64_t stackBase_ = 0; // lowest stack byte
  uint64_t stackTop_ = 0;  // one past the highest
  uint64_t nextCopy_ = 0;  // where the next image copy goes
  std::map<std::string, Image> images_;
  std::vector<std::pair<uint64_t, uint64_t>> deviceWindows_;
  std::vector<std::unique_ptr<std::pair<EmulatorCore *, uint64_t>>> windowData_;
  std::shared_ptr<HandedObjects> handed_;
  // Memory mapped in on first touch: a block of the arena, or a host object handed to firmware.
  // A block that went is not unmapped while the host keeps its pages (unmapping and mapping
  // again cost the emulator a rebuild of its memory map each): a guard hook over it makes any
  // access a fault until the block is handed out again at the same place.
  struct Transient {
    uint64_t begin, end;
    bool arena;
    FirmwareAccess access;
    uc_hook guard = 0;
  };
  std::vector<Transient> transient_;
  uint64_t handedGives_ = 0; // the store's count of gives when the mappings were last checked
  std::unordered_map<uint64_t, const HostFunction *> hostFunctions_;
  std::map<uint64_t, SpecialAt> specials_;
  // The RDTSC that just ran natively, whose result the hook on the next instruction replaces
  // with the machine's time-stamp counter; 0 when none.
  uint64_t rdtscAt_ = 0;
  Copy *lastCopy_ = nullptr;           // the copy the last block ran in
  std::vector<uc_context *> contexts_; // one per nesting level of host calls
  uc_context *initial_ = nullptr;      // the registers when the engine was made
  std::vector<uint64_t> trapRsp_;      // emulated stack pointer at each host call in progress
  unsigned depth_ = 0;
  uint64_t blocks_ = 0;
  uint64_t blockLimit_ = 0;
  uint64_t devicePc_ = 0;
  Stop stop_ = Stop::None;
  std::string stopDetail_;
  BadAccess bad_;
  std::shared_ptr<std::vector<ImageFault>> faults_;
  struct ServiceTrap {
    std::string name;
    unsigned argCount;
    Ia32Service service;
  };
  std::vector<ServiceTrap> services_;                // at trapPage_ + index
  std::vector<std::pair<size_t, uint64_t>> origins_; // trace entry, instruction
};

} // namespace sim
