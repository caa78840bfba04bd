// The image engine's processor and memory: one Unicorn x64 engine, the host memory it shares, the
// device windows, the image copies and the call loop in both directions. ImageEngine and
// EmulatedInstance are its public faces; see image_engine.h for what it does.
#pragma once

#include "sim/image_engine/host_pages.h"
#include "sim/image_engine/image_engine.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class CpuBackend;

class EmulatorCore {
  friend struct EmulatorHooks;

public:
  EmulatorCore(std::shared_ptr<LowMemoryArena> arena, ImageEngineOptions options);
  ~EmulatorCore();
  EmulatorCore(const EmulatorCore &) = delete;
  EmulatorCore &operator=(const EmulatorCore &) = delete;

  struct Copy {
    uint64_t base = 0;
    uint64_t size = 0;
    bool inUse = false;
    bool dead = false; // unloaded: never handed out again, inaccessible to emulated code
    std::vector<uint8_t> pristine; // the bytes right after placing (relocated to `base`)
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

  void addDeviceWindow(uint64_t base, uint64_t size);
  uint64_t call(uint64_t fn, std::initializer_list<uint64_t> args);
  bool inLiveCopy(uint64_t address) const;
  std::string describe(uint64_t address) const;
  std::vector<ImageFault> takeFaults() { return std::exchange(faults_, {}); }
  std::vector<AccessOrigin> takeOrigins();

private:
  enum class Stop { None, Hang, Halt, Exception, BadMemory };
  struct BadAccess {
    uint64_t pc = 0;
    uint64_t address = 0;
    bool write = false;
    bool protection = false;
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
  void block();
  void special(uint64_t address);
  void interrupt(uint32_t number);

  CpuBackend &backend() const;
  void noteOrigin(uint64_t pc);
  bool routineAccessAt(uint64_t pc) const;
  SpecialAt classify(uint64_t address);
  void hookSpecials(const Copy &c, const PeModuleFile &file);
  bool mapShared(uint64_t address);
  void revalidateArena();
  void revalidate();
  uint64_t runLevel(uint64_t fn, std::initializer_list<uint64_t> args);
  void hostCall(uint64_t target, uint64_t rsp);
  void fault(uint64_t pc, std::string what);
  uint64_t readStack(uint64_t address) const;
  void writeStack(uint64_t address, uint64_t value);
  bool onStack(uint64_t address, uint64_t bytes) const;
  uint64_t reg(int id) const;
  void setReg(int id, uint64_t value);

  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kRegionBytes = 32ull << 20;
  static constexpr uint64_t kStackBytes = 256u << 10;
  static constexpr uint64_t kDeviceSpace = 0x80000000;

  std::shared_ptr<LowMemoryArena> arena_;
  ImageEngineOptions options_;
  uc_engine *uc_ = nullptr;
  uint8_t *region_ = nullptr; // gate page, guard, stack, guard, then image copies
  uint64_t regionBase_ = 0;
  uint64_t gatePage_ = 0;  // the return address of every call the engine starts
  uint64_t stackBase_ = 0; // lowest stack byte
  uint64_t stackTop_ = 0;  // one past the highest
  uint64_t nextCopy_ = 0;  // where the next image copy goes
  std::map<std::string, Image> images_;
  std::vector<std::pair<uint64_t, uint64_t>> deviceWindows_;
  std::vector<std::unique_ptr<std::pair<EmulatorCore *, uint64_t>>> windowData_;
  struct Transient {
    uint64_t begin, end;
    bool arena;
    HostPageAccess access;
  };
  std::vector<Transient> transient_;
  HostCodeMap hostCode_;
  std::map<uint64_t, SpecialAt> specials_;
  std::vector<uc_context *> contexts_; // one per nesting level of host calls
  std::vector<uint64_t> trapRsp_;      // emulated stack pointer at each host call in progress
  unsigned depth_ = 0;
  uint64_t blocks_ = 0;
  uint64_t blockLimit_ = 0;
  uint64_t devicePc_ = 0;
  Stop stop_ = Stop::None;
  std::string stopDetail_;
  BadAccess bad_;
  std::vector<ImageFault> faults_;
  std::vector<std::pair<size_t, uint64_t>> origins_; // trace entry, instruction
};

} // namespace sim
