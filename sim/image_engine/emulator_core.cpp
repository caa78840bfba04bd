#include "sim/image_engine/emulator_core.h"

#include "firmware/uefi/base.h"
#include "sim/common/fixed_reservation.h"
#include "sim/host_cpu/cpu_backend.h"
#include "sim/image_engine/capstone_library.h"
#include "sim/image_engine/unicorn_library.h"
#include "sim/machine/machine.h"
#include "sim/machine/memory_map.h"
#include "sim/services/dxe/dxe_services.h"
#include "sim/services/core/low_memory_arena.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr uint64_t kAborted = 0x8000000000000015ull;          // EFI_ABORTED
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull; // EFI_INVALID_PARAMETER
// Host functions get this many arguments: four in registers, the rest from the caller's stack.
constexpr unsigned kHostArgs = 12;
// Room left above the highest frame the engine builds, so that reading a callee's stack
// arguments never leaves the stack.
constexpr uint64_t kStackSlack = 0x100;

struct HostCallFrame {
  uint64_t target;
  uint64_t args[kHostArgs];
  uint64_t result;
};

} // namespace
} // namespace sim

// Calls `target`, a host function with the firmware's calling convention, with the twelve
// arguments at `args`, and returns what it returns. The functions an image calls have many
// signatures, and calling one through a pointer to another function type is undefined in C++; at
// the machine level each takes its first four arguments in RCX, RDX, R8 and R9 and the rest from
// the stack above 32 bytes of room for the first four, leaves any it does not declare alone and
// returns in RAX, so one call site in assembly fits them all. The frame is described for the
// unwinder: a reset a service signals unwinds through it.
extern "C" uint64_t simCallWithTwelveArguments(uint64_t target, const uint64_t *args);
asm(R"(
        .text
        .p2align 4
        .globl simCallWithTwelveArguments
        .hidden simCallWithTwelveArguments
        .type simCallWithTwelveArguments, @function
simCallWithTwelveArguments:
        .cfi_startproc
        endbr64
        pushq %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq %rsp, %rbp
        .cfi_def_cfa_register %rbp
        subq $96, %rsp
        movq %rdi, %rax
        # Arguments 5 to 12: argument i lies 8 * i bytes into the array and into the frame.
        .irp offset, 32, 40, 48, 56, 64, 72, 80, 88
        movq \offset(%rsi), %r10
        movq %r10, \offset(%rsp)
        .endr
        movq 0(%rsi), %rcx
        movq 8(%rsi), %rdx
        movq 16(%rsi), %r8
        movq 24(%rsi), %r9
        call *%rax
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size simCallWithTwelveArguments, .-simCallWithTwelveArguments
)");

namespace sim {
namespace {

// 32 bytes of room for the register arguments and eight on the stack: 96, a multiple of 16, so
// the stack keeps the alignment the convention asks for at the call.
static_assert(kHostArgs == 12);

void runHostCall(void *arg) {
  auto *f = static_cast<HostCallFrame *>(arg);
  f->result = simCallWithTwelveArguments(f->target, f->args);
}

uint64_t pageUp(uint64_t a) {
  return (a + 4095) & ~uint64_t{4095};
}

void check(uc_err e, const char *what) {
  if (e != UC_ERR_OK)
    throw std::runtime_error(fmt::format("CPU emulator: {}: {}", what, unicorn().strerror(e)));
}

} // namespace

// Unicorn calls plain functions with user data; these hand each hook to the core.
struct EmulatorHooks {
  static uint32_t in(uc_engine *, uint32_t port, int size, void *self) {
    return static_cast<EmulatorCore *>(self)->portIn(port, size);
  }
  static void out(uc_engine *, uint32_t port, int size, uint32_t value, void *self) {
    static_cast<EmulatorCore *>(self)->portOut(port, size, value);
  }
  static bool unmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                       void *self) {
    return static_cast<EmulatorCore *>(self)->unmappedAccess(type, address, size);
  }
  static void guard(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *self) {
    static_cast<EmulatorCore *>(self)->guardHit(address, type == UC_MEM_WRITE);
  }
  static void devicePc(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *self) {
    static_cast<EmulatorCore *>(self)->devicePc();
  }
  static uint64_t deviceRead(uc_engine *, uint64_t offset, unsigned size, void *window) {
    auto *w = static_cast<std::pair<EmulatorCore *, uint64_t> *>(window);
    return w->first->deviceRead(w->second + offset, size);
  }
  static void deviceWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                          void *window) {
    auto *w = static_cast<std::pair<EmulatorCore *, uint64_t> *>(window);
    w->first->deviceWrite(w->second + offset, size, value);
  }
  static void block(uc_engine *, uint64_t address, uint32_t size, void *self) {
    static_cast<EmulatorCore *>(self)->block(address, size);
  }
  static void special(uc_engine *, uint64_t address, uint32_t, void *self) {
    static_cast<EmulatorCore *>(self)->special(address);
  }
  static void afterRdtsc(uc_engine *, uint64_t address, uint32_t, void *self) {
    static_cast<EmulatorCore *>(self)->afterRdtsc(address);
  }
  static void interrupt(uc_engine *, uint32_t number, void *self) {
    static_cast<EmulatorCore *>(self)->interrupt(number);
  }
};

EmulatorCore::EmulatorCore(CpuWidth width, std::shared_ptr<LowMemoryArena> arena,
                           std::shared_ptr<HandedObjects> handed, ImageEngineOptions options,
                           std::shared_ptr<std::vector<ImageFault>> faults)
    : width_(width), arena_(std::move(arena)), options_(options), handed_(std::move(handed)),
      faults_(std::move(faults)) {
  // IA32 code reaches no host function: its services are trap addresses of the engine's.
  if (width_ == CpuWidth::X64)
    for (std::span<const HostFunction> list : allHostFunctions())
      for (const HostFunction &f : list)
        hostFunctions_.emplace(reinterpret_cast<uint64_t>(f.address), &f);
  const bool ia32 = width_ == CpuWidth::Ia32;
  ip_ = ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP;
  sp_ = ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP;
  ax_ = ia32 ? UC_X86_REG_EAX : UC_X86_REG_RAX;
  dx_ = ia32 ? UC_X86_REG_EDX : UC_X86_REG_RDX;
  // The decoder is opened here, not in the hooks that use it: a library that is missing is
  // reported when the engine is made, never thrown through the emulator.
  if (capstone().open(CS_ARCH_X86, ia32 ? CS_MODE_32 : CS_MODE_64, &decoder_) != CS_ERR_OK)
    throw std::runtime_error("instruction decoder: cannot open the x86 decoder");
  if (const uc_err e = unicorn().open(UC_ARCH_X86, ia32 ? UC_MODE_32 : UC_MODE_64, &uc_);
      e != UC_ERR_OK) {
    capstone().close(&decoder_);
    check(e, "open");
  }
  // The engine's own memory: below 2 GiB like the arena, so that IA32 code reaches all of it. At
  // a fixed place where one is free (from the top of the firmware's memory down, while the arena
  // takes it from the bottom up), so that an address in it that a message shows (the stack, a
  // table) is the same on every run.
  void *r = reinterpret_cast<void *>(reserveAtFirstFree(
      kFirstRegionBase, -static_cast<int64_t>(kRegionBytes),
      static_cast<unsigned>((kFirstRegionBase - kFirmwareMemoryBase) / kRegionBytes) + 1,
      kRegionBytes));
  if (r == nullptr)
    r = mmap(nullptr, kRegionBytes, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) {
    unicorn().close(uc_);
    capstone().close(&decoder_);
    throw std::runtime_error("CPU emulator: no room below 2 GiB for the image region");
  }
  region_ = static_cast<uint8_t *>(r);
  regionBase_ = reinterpret_cast<uint64_t>(r);
  gatePage_ = regionBase_;
  trapPage_ = regionBase_ + kPage;
  stackBase_ = regionBase_ + 2 * kPage;
  stackTop_ = stackBase_ + kStackBytes;
  tablePage_ = stackTop_ + kPage;
  nextCopy_ = tablePage_ + kTablePageBytes + kPage;
  mprotect(region_, kPage, PROT_READ | PROT_WRITE);
  std::memset(region_, 0xF4, kPage); // HLT: nothing should ever run there
  mprotect(reinterpret_cast<void *>(stackBase_), kStackBytes, PROT_READ | PROT_WRITE);
  check(unicorn().memMapPtr(uc_, gatePage_, kPage, UC_PROT_READ | UC_PROT_EXEC, region_),
        "gate page");
  check(unicorn().memMapPtr(uc_, stackBase_, kStackBytes, UC_PROT_READ | UC_PROT_WRITE,
                            reinterpret_cast<void *>(stackBase_)),
        "stack");
  if (ia32) {
    mprotect(reinterpret_cast<void *>(tablePage_), kTablePageBytes, PROT_READ | PROT_WRITE);
    check(unicorn().memMapPtr(uc_, tablePage_, kTablePageBytes, UC_PROT_READ | UC_PROT_WRITE,
                              reinterpret_cast<void *>(tablePage_)),
          "table page");
  }

  uc_hook h;
  check(unicorn().hookAdd(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(EmulatorHooks::in), this,
                          1, 0, UC_X86_INS_IN),
        "IN hook");
  check(unicorn().hookAdd(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(EmulatorHooks::out), this,
                          1, 0, UC_X86_INS_OUT),
        "OUT hook");
  check(unicorn().hookAdd(uc_, &h,
                          UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED |
                              UC_HOOK_MEM_READ_PROT | UC_HOOK_MEM_WRITE_PROT,
                          reinterpret_cast<void *>(EmulatorHooks::unmapped), this, 1, 0),
        "memory hook");
  check(unicorn().hookAdd(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(EmulatorHooks::block),
                          this, 1, 0),
        "block hook");
  check(unicorn().hookAdd(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(EmulatorHooks::interrupt),
                          this, 1, 0),
        "interrupt hook");
  addDeviceWindow(kDeviceSpace, 0x100000000ull - kDeviceSpace);
  // SSE on, as firmware finds it after the platform's early set-up: the compiler uses it for
  // copies and initialisers in the x64 images.
  uint64_t cr0 = reg(UC_X86_REG_CR0), cr4 = reg(UC_X86_REG_CR4);
  setReg(UC_X86_REG_CR0, (cr0 & ~uint64_t{1u << 2}) | (1u << 1)); // EM off, MP on
  setReg(UC_X86_REG_CR4, cr4 | (1u << 9) | (1u << 10));           // OSFXSR, OSXMMEXCPT
  check(unicorn().contextAlloc(uc_, &initial_), "context");
  unicorn().contextSave(uc_, initial_);
}

EmulatorCore::~EmulatorCore() {
  for (uc_context *c : contexts_)
    unicorn().contextFree(c);
  if (initial_)
    unicorn().contextFree(initial_);
  unicorn().close(uc_);
  capstone().close(&decoder_);
  munmap(region_, kRegionBytes);
}

// --- images -------------------------------------------------------------------------------

void EmulatorCore::addImage(PeModuleFile file) {
  if (file.x64 != (width_ == CpuWidth::X64))
    throw ImageFileError(fmt::format("{}: an {} image in the {} processor", file.file.string(),
                                     file.x64 ? "x64" : "IA32",
                                     width_ == CpuWidth::X64 ? "x64" : "IA32"));
  const std::string name = file.name;
  images_.insert_or_assign(name, Image{std::move(file), {}});
}

const EmulatorCore::Image *EmulatorCore::image(const std::string &name) const {
  auto it = images_.find(name);
  return it == images_.end() ? nullptr : &it->second;
}

const EmulatorCore::Copy &EmulatorCore::copy(const std::string &name, size_t c) const {
  return images_.at(name).copies.at(c);
}

size_t EmulatorCore::borrow(const std::string &name) {
  Image &img = images_.at(name);
  for (size_t i = 0; i < img.copies.size(); ++i) {
    Copy &c = img.copies[i];
    if (c.inUse || c.dead)
      continue;
    // Back to load values. Code the last boot changed (an image that patches itself) is put
    // back too, and its translations go with it: the next boot runs what the copy holds.
    for (const auto &[rva, end] : img.file.codeRanges)
      if (std::memcmp(reinterpret_cast<const void *>(c.base + rva), c.pristine.data() + rva,
                      end - rva) != 0) {
        std::memcpy(reinterpret_cast<void *>(c.base + rva), c.pristine.data() + rva, end - rva);
        unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), c.base + rva, c.base + end);
      }
    std::memcpy(reinterpret_cast<void *>(c.base), c.pristine.data(), c.pristine.size());
    c.inUse = true;
    return i;
  }
  const uint64_t size = pageUp(img.file.memory.size());
  if (nextCopy_ + size + kPage > regionBase_ + kRegionBytes)
    throw std::runtime_error("CPU emulator: the image region is full");
  Copy c;
  c.base = nextCopy_;
  c.size = size;
  c.inUse = true;
  c.pristine = img.file.placedAt(c.base);
  nextCopy_ += size + kPage; // a guard page after every copy
  c.decoded.assign(size, false);
  mapCopy(c, img.file);
  img.copies.push_back(std::move(c));
  lastCopy_ = nullptr; // the list may have moved
  return img.copies.size() - 1;
}

// The copy's pages with its load bytes, mapped into the emulator with no translation left of
// whatever lay there before.
void EmulatorCore::mapCopy(const Copy &c, const PeModuleFile &file) {
  if (mprotect(reinterpret_cast<void *>(c.base), c.size, PROT_READ | PROT_WRITE) != 0)
    throw std::runtime_error("CPU emulator: cannot map an image copy");
  std::memcpy(reinterpret_cast<void *>(c.base), c.pristine.data(), c.pristine.size());
  // The IA32 module runs in place from flash: its copy is read-only to it, so a write to its own
  // image is a fault, as it would be on the board.
  const uint32_t prot = file.x64 ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC;
  check(unicorn().memMapPtr(uc_, c.base, c.size, prot, reinterpret_cast<void *>(c.base)),
        "image copy");
  unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), c.base, c.base + c.size);
}

void EmulatorCore::giveBack(const std::string &name, size_t c) {
  images_.at(name).copies.at(c).inUse = false;
}

void EmulatorCore::unload(const std::string &name, size_t index) {
  Copy &c = images_.at(name).copies.at(index);
  if (c.dead)
    return;
  c.dead = true;
  lastCopy_ = nullptr;
  for (uc_hook h : c.hooks)
    unicorn().hookDel(uc_, h);
  c.hooks.clear();
  // Should the copy come back (startOver), its blocks are decoded and hooked anew.
  c.decoded.assign(c.decoded.size(), false);
  specials_.erase(specials_.lower_bound(c.base), specials_.lower_bound(c.base + c.size));
  unicorn().memUnmap(uc_, c.base, c.size);
  unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), c.base, c.base + c.size);
  mprotect(reinterpret_cast<void *>(c.base), c.size, PROT_NONE);
}

void EmulatorCore::startOver() {
  if (depth_ != 0)
    throw std::logic_error("CPU emulator: started over in the middle of a call");
  for (auto &[name, img] : images_)
    for (Copy &c : img.copies) {
      if (c.inUse && !c.dead)
        throw std::logic_error("CPU emulator: started over while an instance holds a copy of " +
                               name);
      if (!c.dead)
        continue;
      // An unloaded copy comes back as a new one would be.
      mapCopy(c, img.file);
      c.dead = false;
      c.inUse = false;
    }
  // The registers as the engine had them when it was made: nothing a caller did before reaches
  // the next platform's first call.
  unicorn().contextRestore(uc_, initial_);
  rdtscAt_ = 0;
  lastCopy_ = nullptr;
  origins_.clear();
  stop_ = Stop::None;
}

bool EmulatorCore::inLiveCopy(uint64_t address) const {
  for (const auto &[name, img] : images_)
    for (const Copy &c : img.copies)
      if (!c.dead && address >= c.base && address < c.base + c.size)
        return true;
  return false;
}

std::string EmulatorCore::describe(uint64_t address) const {
  for (const auto &[name, img] : images_)
    for (const Copy &c : img.copies)
      if (address >= c.base && address < c.base + c.size)
        return fmt::format("{}+{:#x}", name, address - c.base);
  return {};
}

// The instructions that reach the processor's primitives (RDTSC, PAUSE, CLI, STI, PUSHF) and HLT
// are hooked where they are: the first time the processor runs a block, its instructions are
// decoded (exactly as it will run them, so constant data merged into the code section never puts
// the decoder off its step), and a block that holds one of them gets a hook on that instruction
// and is translated again before it runs. Only real instructions carry hooks, so the list the
// emulator walks at each hooked instruction stays a handful long.
bool EmulatorCore::hookBlock(Copy &c, uint64_t address, uint32_t size) {
  static constexpr std::pair<unsigned, Special> kSpecials[] = {
      {X86_INS_RDTSC, Special::Rdtsc},  {X86_INS_PAUSE, Special::Pause},
      {X86_INS_CLI, Special::Cli},      {X86_INS_STI, Special::Sti},
      {X86_INS_PUSHF, Special::Pushf},  {X86_INS_PUSHFD, Special::Pushf},
      {X86_INS_PUSHFQ, Special::Pushf}, {X86_INS_HLT, Special::Hlt}};
  cs_insn *insns = nullptr;
  const size_t count =
      capstone().disasm(decoder_, reinterpret_cast<const uint8_t *>(address),
                        std::min<uint64_t>(size, c.base + c.size - address), address, 0, &insns);
  bool added = false;
  for (size_t k = 0; k < count; ++k) {
    const cs_insn &insn = insns[k];
    const auto known = std::find_if(std::begin(kSpecials), std::end(kSpecials),
                                    [&](const auto &e) { return e.first == insn.id; });
    if (known == std::end(kSpecials))
      continue;
    const SpecialAt s{known->second, static_cast<uint8_t>(insn.size)};
    if (!specials_.emplace(insn.address, s).second)
      continue; // hooked already (a block that starts inside another)
    uc_hook h;
    check(unicorn().hookAdd(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(EmulatorHooks::special),
                            this, insn.address, insn.address),
          "instruction hook");
    c.hooks.push_back(h);
    // An RDTSC runs as it is and the instruction after it gets the machine's counter: no
    // instruction pointer is rewritten, so the processor stays in its translated code.
    if (s.kind == Special::Rdtsc) {
      check(unicorn().hookAdd(uc_, &h, UC_HOOK_CODE,
                              reinterpret_cast<void *>(EmulatorHooks::afterRdtsc), this,
                              insn.address + insn.size, insn.address + insn.size),
            "instruction hook");
      c.hooks.push_back(h);
    }
    added = true;
  }
  if (count)
    capstone().free(insns, count);
  return added;
}

EmulatorCore::SpecialAt EmulatorCore::classify(uint64_t address) const {
  auto it = specials_.find(address);
  return it == specials_.end() ? SpecialAt{Special::Other, 0} : it->second;
}

EmulatorCore::Copy *EmulatorCore::copyAt(uint64_t address) {
  if (lastCopy_ && address >= lastCopy_->base && address < lastCopy_->base + lastCopy_->size)
    return lastCopy_;
  for (auto &[name, img] : images_)
    for (Copy &c : img.copies)
      if (!c.dead && address >= c.base && address < c.base + c.size)
        return lastCopy_ = &c;
  return nullptr;
}

// --- hooks ----------------------------------------------------------------------------------

CpuBackend &EmulatorCore::backend() const {
  CpuBackend *b = CpuBinding::current();
  if (!b) {
    std::fputs("boardsim: emulated firmware touched hardware with no machine bound\n", stderr);
    std::abort();
  }
  return *b;
}

// With the trace on, which instruction made the access about to be recorded.
void EmulatorCore::noteOrigin(uint64_t pc) {
  if (auto *machine = dynamic_cast<Machine *>(CpuBinding::current()))
    if (machine->trace().enabled())
      origins_.push_back({machine->trace().entries().size(), pc});
}

std::vector<AccessOrigin> EmulatorCore::takeOrigins() {
  std::vector<AccessOrigin> out;
  out.reserve(origins_.size());
  for (const auto &[entry, pc] : origins_)
    out.push_back({entry, describe(pc)});
  origins_.clear();
  return out;
}

uint32_t EmulatorCore::portIn(uint32_t port, int size) {
  noteOrigin(reg(ip_));
  return backend().portIn(static_cast<uint16_t>(port), static_cast<unsigned>(size) * 8);
}

void EmulatorCore::portOut(uint32_t port, int size, uint32_t value) {
  noteOrigin(reg(ip_));
  backend().portOut(static_cast<uint16_t>(port), static_cast<unsigned>(size) * 8, value);
}

void EmulatorCore::devicePc() {
  devicePc_ = reg(ip_);
}

// The access routines mark their one instruction with a DS prefix; any other instruction that
// reaches device memory is a plain load or store.
bool EmulatorCore::routineAccessAt(uint64_t pc) const {
  if (!inLiveCopy(pc))
    return false;
  const auto *p = reinterpret_cast<const uint8_t *>(pc);
  for (int i = 0; i < 4; ++i) {
    switch (p[i]) {
    case 0x3E:
      return true;
    case 0x66:
    case 0x67:
    case 0xF2:
    case 0xF3:
    case 0x2E:
    case 0x26:
    case 0x36:
    case 0x64:
    case 0x65:
      continue;
    default:
      return false;
    }
  }
  return false;
}

uint64_t EmulatorCore::deviceRead(uint64_t address, unsigned size) {
  noteOrigin(devicePc_);
  const bool routine = routineAccessAt(devicePc_);
  CpuBackend &b = backend();
  if (size == 8) { // no device register is that wide: two halves, low first
    const uint64_t lo = routine ? b.mmioRead(address, 32) : b.plainRead(address, 32);
    const uint64_t hi = routine ? b.mmioRead(address + 4, 32) : b.plainRead(address + 4, 32);
    return lo | hi << 32;
  }
  return routine ? b.mmioRead(address, size * 8) : b.plainRead(address, size * 8);
}

void EmulatorCore::deviceWrite(uint64_t address, unsigned size, uint64_t value) {
  noteOrigin(devicePc_);
  const bool routine = routineAccessAt(devicePc_);
  CpuBackend &b = backend();
  auto put = [&](uint64_t a, unsigned bits, uint32_t v) {
    routine ? b.mmioWrite(a, bits, v) : b.plainWrite(a, bits, v);
  };
  if (size == 8) {
    put(address, 32, static_cast<uint32_t>(value));
    put(address + 4, 32, static_cast<uint32_t>(value >> 32));
    return;
  }
  put(address, size * 8, static_cast<uint32_t>(value));
}

void EmulatorCore::block(uint64_t address, uint32_t size) {
  if (++blocks_ > blockLimit_) {
    stop_ = Stop::Hang;
    stopDetail_ = fmt::format("hang: still running after {} blocks", options_.blockBudget);
    unicorn().emuStop(uc_);
    return;
  }
  Copy *c = copyAt(address);
  if (!c || c->decoded[address - c->base])
    return;
  c->decoded[address - c->base] = true;
  // A block with an instruction to hook runs again from its start, translated with the hook.
  if (hookBlock(*c, address, size)) {
    unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), address, address + size);
    setReg(ip_, address);
  }
}

void EmulatorCore::interrupt(uint32_t number) {
  stop_ = Stop::Exception;
  stopDetail_ =
      number == 6 ? std::string("invalid opcode") : fmt::format("processor exception {}", number);
  unicorn().emuStop(uc_);
}

void EmulatorCore::special(uint64_t address) {
  const SpecialAt s = classify(address);
  CpuBackend &b = backend();
  switch (s.kind) {
  case Special::Rdtsc:
    rdtscAt_ = address;
    return;
  case Special::Pause:
    // A pause does nothing to the processor's state: it runs as it is, and the machine's clock
    // moves by a pause's time.
    b.pause();
    return;
  case Special::Cli:
    b.irqOff();
    break;
  case Special::Sti:
    b.irqOn();
    break;
  case Special::Pushf: {
    // The native width: a quadword under x64, a doubleword under IA32.
    const uint64_t bytes = width_ == CpuWidth::X64 ? 8 : 4;
    const uint64_t sp = reg(sp_) - bytes;
    const uint64_t flags = b.flags16();
    if (unicorn().memWrite(uc_, sp, &flags, bytes) != UC_ERR_OK) {
      stop_ = Stop::Exception;
      stopDetail_ = "PUSHF with no stack";
      unicorn().emuStop(uc_);
      return;
    }
    setReg(sp_, sp);
    break;
  }
  case Special::Hlt:
    stop_ = Stop::Halt;
    stopDetail_ = "HLT";
    unicorn().emuStop(uc_);
    return;
  case Special::Other:
    return; // an ordinary instruction that starts with one of the bytes: it runs as it is
  }
  setReg(ip_, address + s.length);
}

void EmulatorCore::afterRdtsc(uint64_t address) {
  if (rdtscAt_ == 0 || rdtscAt_ + 2 != address)
    return; // reached by a jump, not right after the RDTSC
  rdtscAt_ = 0;
  const uint64_t tsc = backend().readTsc();
  setReg(ax_, tsc & 0xFFFFFFFFu);
  setReg(dx_, tsc >> 32);
}

// --- memory shared with the host ------------------------------------------------------------

bool EmulatorCore::unmappedAccess(uc_mem_type type, uint64_t address, int size) {
  const bool protection = type == UC_MEM_READ_PROT || type == UC_MEM_WRITE_PROT;
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  // An access that crosses into a second unmapped page comes back here for that page.
  if (!protection && mapShared(address))
    return true;
  (void)size;
  bad_ = {reg(ip_), address, write, protection, false};
  stop_ = Stop::BadMemory;
  return false;
}

// Maps the page at `address` into the emulator when firmware may reach it: a page of a block
// the arena has handed out (the whole block), or a page the host itself can read (host objects
// the services gave firmware). Never the engine's own region, whose holes are guards.
bool EmulatorCore::mapShared(uint64_t address) {
  if (address >= regionBase_ && address < regionBase_ + kRegionBytes)
    return false;
  if (address >= (uint64_t{1} << 47))
    return false;
  // IA32 code gets firmware memory only: nothing of the host was handed to it, its tables lie
  // in the table page.
  if (width_ == CpuWidth::Ia32 && !(arena_ && arena_->holds(address)))
    return false;
  for (const Transient &t : transient_)
    if (address >= t.begin && address < t.end)
      return false; // mapped already: the access itself is refused
  uint64_t begin = 0, end = 0;
  if (arena_ && arena_->holds(address)) {
    if (!arena_->pagesInUseAt(address, begin, end))
      return false;
    if (unicorn().memMapPtr(uc_, begin, end - begin, UC_PROT_READ | UC_PROT_WRITE,
                            reinterpret_cast<void *>(begin)) != UC_ERR_OK)
      return false;
    transient_.push_back({begin, end, true, FirmwareAccess::ReadWrite});
    return true;
  }
  // A host object handed to firmware, its pages only, with the access firmware has to it.
  // Nothing else of the host is ever shared: its heap, stack and code stay out of reach.
  const auto block = handed_ ? handed_->blockAt(address) : std::nullopt;
  if (!block)
    return false;
  const uint32_t prot =
      block->access == FirmwareAccess::ReadWrite ? UC_PROT_READ | UC_PROT_WRITE : UC_PROT_READ;
  if (unicorn().memMapPtr(uc_, block->begin, block->end - block->begin, prot,
                          reinterpret_cast<void *>(block->begin)) != UC_ERR_OK)
    return false;
  transient_.push_back({block->begin, block->end, false, block->access});
  return true;
}

// Before an outermost call and after every host call: every shared block still handed out,
// every handed host object still there with the access it was shared with. A block that went is
// guarded while its pages stay backed and unmapped otherwise; one that came back at the same place
// (a later allocation of the same size, the next boot's object) is open again without a remap.
void EmulatorCore::revalidate() {
  const bool handedChanged = handed_ && handed_->gives() != handedGives_;
  if (handed_)
    handedGives_ = handed_->gives();
  for (size_t i = 0; i < transient_.size();) {
    const Transient &t = transient_[i];
    uint64_t b = 0, e = 0;
    bool live = false, backed = false;
    if (t.arena) {
      live = arena_->pagesInUseAt(t.begin, b, e) && b == t.begin && e == t.end;
      backed = live || (arena_->pagesMappedAt(t.begin, b, e) && b == t.begin && e == t.end);
    } else {
      if (!handedChanged && t.guard == 0) {
        ++i;
        continue;
      }
      const auto block = handed_->blockAt(t.begin);
      live = block && block->begin == t.begin && block->end == t.end && block->access == t.access;
      backed = live || handed_->backedAt(t.begin, t.end);
    }
    if (keepTransient(i, live, backed))
      ++i;
  }
}

bool EmulatorCore::keepTransient(size_t i, bool live, bool backed) {
  Transient &t = transient_[i];
  if (live) {
    if (t.guard != 0) {
      unicorn().hookDel(uc_, t.guard);
      t.guard = 0;
    }
    return true;
  }
  if (backed) {
    if (t.guard == 0)
      check(unicorn().hookAdd(uc_, &t.guard, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                              reinterpret_cast<void *>(EmulatorHooks::guard), this, t.begin,
                              t.end - 1),
            "guard hook");
    return true;
  }
  if (t.guard != 0)
    unicorn().hookDel(uc_, t.guard);
  unicorn().memUnmap(uc_, t.begin, t.end - t.begin);
  transient_.erase(transient_.begin() + static_cast<std::ptrdiff_t>(i));
  return false;
}

// An access to a block that went: the access itself lands in memory the host keeps for the
// block's next use (cleared before it is handed out), and the call ends as a fault.
void EmulatorCore::guardHit(uint64_t address, bool write) {
  if (stop_ == Stop::BadMemory)
    return;
  bad_ = {reg(ip_), address, write, false, true};
  stop_ = Stop::BadMemory;
  unicorn().emuStop(uc_);
}

void EmulatorCore::addDeviceWindow(uint64_t base, uint64_t size) {
  // IA32 code reaches the part below 4 GiB only.
  if (width_ == CpuWidth::Ia32) {
    if (base >= 0x100000000ull)
      return;
    size = std::min<uint64_t>(size, 0x100000000ull - base);
  }
  for (const auto &[b, s] : deviceWindows_)
    if (base < b + s && b < base + size)
      return; // already device memory
  // Unicorn keeps the window's user data for the engine's lifetime.
  windowData_.push_back(std::make_unique<std::pair<EmulatorCore *, uint64_t>>(this, base));
  auto *window = windowData_.back().get();
  if (unicorn().mmioMap(uc_, base, size, EmulatorHooks::deviceRead, window,
                        EmulatorHooks::deviceWrite, window) != UC_ERR_OK) {
    windowData_.pop_back();
    throw std::runtime_error(fmt::format("CPU emulator: cannot map device memory at {:#x}", base));
  }
  uc_hook h;
  check(unicorn().hookAdd(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void *>(EmulatorHooks::devicePc), this, base,
                          base + size - 1),
        "device hook");
  deviceWindows_.push_back({base, size});
}

// --- calls ------------------------------------------------------------------------------------

uint64_t EmulatorCore::reg(int id) const {
  uint64_t v = 0;
  unicorn().regRead(uc_, id, &v);
  return v;
}

void EmulatorCore::setReg(int id, uint64_t value) {
  unicorn().regWrite(uc_, id, &value);
}

bool EmulatorCore::onStack(uint64_t address, uint64_t bytes) const {
  return address >= stackBase_ && address + bytes <= stackTop_ && address + bytes >= address;
}

uint64_t EmulatorCore::readStack(uint64_t address) const {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(address), 8);
  return v;
}

void EmulatorCore::writeStack(uint64_t address, uint64_t value) {
  std::memcpy(reinterpret_cast<void *>(address), &value, 8);
}

uint32_t EmulatorCore::readStack32(uint64_t address) const {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(address), 4);
  return v;
}

void EmulatorCore::writeStack32(uint64_t address, uint32_t value) {
  std::memcpy(reinterpret_cast<void *>(address), &value, 4);
}

void EmulatorCore::fault(uint64_t pc, std::string what) {
  ImageFault f;
  f.where = describe(pc);
  if (f.where.empty())
    f.where = fmt::format("{:#x}", pc);
  else
    f.module = f.where.substr(0, f.where.find('+'));
  f.what = std::move(what);
  if (auto *machine = dynamic_cast<Machine *>(CpuBinding::current()))
    machine->trace().note(fmt::format("cpu fault {}: {}", f.where, f.what));
  faults_->push_back(std::move(f));
}

uint64_t EmulatorCore::call(uint64_t fn, std::initializer_list<uint64_t> args) {
  // Host code ran since the last emulated call: what it freed or unmapped must not stay reachable.
  if (depth_ == 0)
    revalidate();
  // Put back on every way out, a reset's unwinding included.
  struct LevelGuard {
    EmulatorCore &core;
    uint64_t outerLimit;
    ~LevelGuard() {
      core.blockLimit_ = outerLimit;
      --core.depth_;
    }
  };
  ++depth_;
  LevelGuard guard{*this, blockLimit_};
  blockLimit_ = blocks_ + options_.blockBudget;
  return width_ == CpuWidth::X64 ? runLevel(fn, args) : runLevel32(fn, args);
}

// The emulator stopped on a fault of the code it ran (at `pc`, unless a memory hook saw where):
// recorded for the module, and the call ends as aborted.
uint64_t EmulatorCore::stoppedByFault(uint64_t pc, int err) {
  if (stop_ == Stop::BadMemory)
    fault(bad_.pc, fmt::format("{} {} memory at {:#x}", bad_.write ? "write to" : "read of",
                               bad_.freed        ? "freed"
                               : bad_.protection ? "protected"
                                                 : "unmapped",
                               bad_.address));
  else if (err == UC_ERR_INSN_INVALID)
    fault(pc, "invalid opcode");
  else if (err == UC_ERR_WRITE_PROT)
    fault(pc, "write to protected memory");
  else
    fault(pc, unicorn().strerror(static_cast<uc_err>(err)));
  return kAborted;
}

// One emulated call, from its first instruction until it returns to the gate page, leaving the
// emulator for every call it makes into host code.
uint64_t EmulatorCore::runLevel(uint64_t fn, std::initializer_list<uint64_t> args) {
  // The first call starts at the top of the stack; a call made from inside a host function that
  // emulated code called goes below that code's frame.
  const uint64_t top = trapRsp_.empty() ? stackTop_ - kStackSlack : trapRsp_.back() - kStackSlack;
  const uint64_t stackArgs = args.size() > 4 ? args.size() - 4 : 0;
  uint64_t rsp = ((top - 8 * (5 + stackArgs)) & ~uint64_t{15}) - 8;
  if (!onStack(rsp, 8 * (5 + stackArgs))) {
    fault(fn, "call nested too deeply: the emulated stack is exhausted");
    return kAborted;
  }
  writeStack(rsp, gatePage_);
  unsigned i = 0;
  static constexpr int kArgRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  for (uint64_t a : args) {
    if (i < 4)
      setReg(kArgRegs[i], a);
    else
      writeStack(rsp + 8 + 32 + 8 * (i - 4), a);
    ++i;
  }
  setReg(UC_X86_REG_RSP, rsp);
  uint64_t pc = fn;
  for (;;) {
    stop_ = Stop::None;
    const uc_err err = unicorn().emuStart(uc_, pc, gatePage_, 0, 0);
    const uint64_t rip = reg(UC_X86_REG_RIP);
    if (stop_ == Stop::BadMemory && err == UC_ERR_OK)
      return stoppedByFault(rip, err);
    if (stop_ == Stop::Hang || stop_ == Stop::Halt || stop_ == Stop::Exception) {
      fault(rip, stopDetail_);
      return kAborted;
    }
    if (err == UC_ERR_OK) {
      if (rip == gatePage_)
        return reg(UC_X86_REG_RAX);
      fault(rip, "stopped outside any call");
      return kAborted;
    }
    if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) {
      const uint64_t sp = reg(UC_X86_REG_RSP);
      const bool called = onStack(sp, 8 + 32 + 8 * (kHostArgs - 4));
      const uint64_t from = called ? readStack(sp) : 0;
      // A tail call from the function the engine started returns straight to the gate page.
      const bool fromFirmware = inLiveCopy(from) || from == gatePage_;
      // Only the first byte of a function firmware was given: any other host address, a byte
      // into a service included, would run host code from wherever the image chose.
      const HostFunction *target = hostFunction(rip);
      if (called && !inLiveCopy(rip) && fromFirmware && target) {
        hostCall(*target, sp);
        if (from == gatePage_)
          return reg(UC_X86_REG_RAX);
        pc = from;
        continue;
      }
      const bool fromImage = called && inLiveCopy(from);
      fault(fromImage ? from : rip,
            fromImage ? fmt::format("call to {:#x}, outside any image and every service", rip)
                      : fmt::format("jump to {:#x}, outside any image", rip));
      return kAborted;
    }
    return stoppedByFault(rip, err);
  }
}

// Emulated code called host code (a service or an interface of the platform): the Microsoft x64
// arguments go to the host function, its result comes back in RAX, and the call returns to the
// instruction after it. Arguments the function could not use safely never reach it: the call is
// answered EFI_INVALID_PARAMETER (nothing, or 0, for a function that returns no status) and
// recorded as a fault of the module at the call's return address.
void EmulatorCore::hostCall(const HostFunction &fn, uint64_t rsp) {
  HostCallFrame f{};
  f.target = reinterpret_cast<uint64_t>(fn.address);
  f.args[0] = reg(UC_X86_REG_RCX);
  f.args[1] = reg(UC_X86_REG_RDX);
  f.args[2] = reg(UC_X86_REG_R8);
  f.args[3] = reg(UC_X86_REG_R9);
  for (unsigned i = 4; i < kHostArgs; ++i)
    f.args[i] = readStack(rsp + 8 + 32 + 8 * (i - 4));
  const uint64_t returnTo = readStack(rsp);
  if (std::string bad = badArgument(fn, f.args); !bad.empty()) {
    fault(returnTo, fmt::format("{}: {}", fn.name, bad));
    f.result = fn.returns == Returns::Status ? kInvalidParameter : 0;
  } else {
    const std::vector<std::pair<uint64_t, uint64_t>> code = codeWrittenBy(fn, f.args);
    aroundHostCall(rsp, [&f] { runHostCall(&f); });
    // A service wrote into an image's code on its behalf: what runs next is what it wrote.
    for (const auto &[begin, end] : code)
      unicorn().ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), begin, end);
  }
  setReg(UC_X86_REG_RAX, f.result);
  setReg(UC_X86_REG_RSP, rsp + 8);
  setReg(UC_X86_REG_RIP, returnTo);
}

// Host code runs while the emulator is stopped; it may call emulated code again, which runs below
// the caller's frame (`sp`). When the host work ends the boot with a reset, it unwinds through
// this frame: this level's state is put back on the way out and the reset goes on to the
// platform, so the call does not return.
template <typename HostWork> void EmulatorCore::aroundHostCall(uint64_t sp, HostWork work) {
  const size_t level = trapRsp_.size();
  if (contexts_.size() <= level) {
    uc_context *c = nullptr;
    check(unicorn().contextAlloc(uc_, &c), "context");
    contexts_.push_back(c);
  }
  unicorn().contextSave(uc_, contexts_[level]);
  trapRsp_.push_back(sp);
  struct LevelRestore {
    EmulatorCore &core;
    uc_context *context;
    ~LevelRestore() {
      core.trapRsp_.pop_back();
      unicorn().contextRestore(core.uc_, context);
    }
  };
  {
    LevelRestore restore{*this, contexts_[level]};
    work();
  }
  revalidate();
}

// --- IA32 -------------------------------------------------------------------------------------

// One emulated IA32 call: the arguments go on the stack (cdecl), the result comes back in EAX.
// A call to a trap address leaves the emulator for the service behind it.
uint64_t EmulatorCore::runLevel32(uint64_t fn, std::initializer_list<uint64_t> args) {
  unsigned number = 0;
  for (uint64_t a : args) {
    ++number;
    // Named by its place, not its value: a host address differs from run to run.
    if (a > 0xFFFFFFFFu) {
      fault(fn, fmt::format("argument {} lies above 4 GiB and does not fit a 32-bit call", number));
      return kAborted;
    }
  }
  const uint64_t top = trapRsp_.empty() ? stackTop_ - kStackSlack : trapRsp_.back() - kStackSlack;
  const uint64_t argBytes = 4 * args.size();
  // At the callee's first instruction the arguments start 16-byte aligned, as the ABI keeps them.
  const uint64_t argsAt = (top - argBytes) & ~uint64_t{15};
  const uint64_t esp = argsAt - 4;
  if (top < stackBase_ + argBytes + 16 || !onStack(esp, 4 + argBytes)) {
    fault(fn, "call nested too deeply: the emulated stack is exhausted");
    return kAborted;
  }
  writeStack32(esp, static_cast<uint32_t>(gatePage_));
  uint64_t at = argsAt;
  for (uint64_t a : args) {
    writeStack32(at, static_cast<uint32_t>(a));
    at += 4;
  }
  setReg(sp_, esp);
  uint64_t pc = fn;
  for (;;) {
    stop_ = Stop::None;
    const uc_err err = unicorn().emuStart(uc_, pc, gatePage_, 0, 0);
    const uint64_t eip = reg(ip_);
    if (stop_ == Stop::BadMemory && err == UC_ERR_OK)
      return stoppedByFault(eip, err);
    if (stop_ == Stop::Hang || stop_ == Stop::Halt || stop_ == Stop::Exception) {
      fault(eip, stopDetail_);
      return kAborted;
    }
    if (err == UC_ERR_OK) {
      if (eip == gatePage_)
        return reg(ax_) & 0xFFFFFFFFu;
      fault(eip, "stopped outside any call");
      return kAborted;
    }
    if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) {
      const uint64_t sp = reg(sp_);
      const bool trap = eip >= trapPage_ && eip - trapPage_ < services_.size();
      const unsigned words = trap ? services_[eip - trapPage_].argCount : 0;
      const bool called = onStack(sp, 4 + 4 * uint64_t{words});
      const uint64_t from = called ? readStack32(sp) : 0;
      const bool fromFirmware = inLiveCopy(from) || from == gatePage_;
      if (trap && called && fromFirmware) {
        ia32ServiceCall(eip - trapPage_, sp);
        if (from == gatePage_)
          return reg(ax_) & 0xFFFFFFFFu;
        pc = from;
        continue;
      }
      const bool fromImage = called && inLiveCopy(from);
      fault(fromImage ? from : eip,
            fromImage ? fmt::format("call to {:#x}, outside any image and service", eip)
                      : fmt::format("jump to {:#x}, outside any image", eip));
      return kAborted;
    }
    return stoppedByFault(eip, err);
  }
}

void EmulatorCore::ia32ServiceCall(size_t index, uint64_t esp) {
  const ServiceTrap &t = services_[index];
  std::vector<uint32_t> words(t.argCount);
  for (unsigned i = 0; i < t.argCount; ++i)
    words[i] = readStack32(esp + 4 + 4 * i);
  const uint32_t returnTo = readStack32(esp);
  uint32_t result = 0;
  aroundHostCall(esp, [&] { result = t.service(Ia32CallArgs(words.data(), words.size())); });
  // cdecl: the caller takes its arguments off the stack; only the return address goes.
  setReg(ax_, result);
  setReg(sp_, esp + 4);
  setReg(ip_, returnTo);
}

uint32_t EmulatorCore::addIa32Service(std::string name, unsigned argCount, Ia32Service service) {
  if (width_ != CpuWidth::Ia32)
    throw std::logic_error("CPU emulator: service traps are for IA32 code");
  if (services_.size() >= kPage || argCount > 32)
    throw std::logic_error("CPU emulator: too many service traps or arguments");
  services_.push_back({std::move(name), argCount, std::move(service)});
  return static_cast<uint32_t>(trapPage_ + services_.size() - 1);
}

bool EmulatorCore::regionAt(uint64_t address, uint64_t &begin, uint64_t &end,
                            bool &writable) const {
  auto in = [&](uint64_t b, uint64_t e, bool w) {
    if (address < b || address >= e)
      return false;
    begin = b;
    end = e;
    writable = w;
    return true;
  };
  if (in(stackBase_, stackTop_, true))
    return true;
  if (width_ == CpuWidth::Ia32 && in(tablePage_, tablePage_ + kTablePageBytes, true))
    return true;
  // The IA32 module runs in place from flash: its own image is read-only to it.
  for (const auto &[name, img] : images_)
    for (const Copy &c : img.copies)
      if (!c.dead && in(c.base, c.base + c.size, width_ == CpuWidth::X64))
        return true;
  uint64_t b = 0, e = 0;
  if (arena_ && arena_->pagesInUseAt(address, b, e))
    return in(b, e, true);
  if (width_ == CpuWidth::X64 && handed_)
    if (const auto block = handed_->blockAt(address))
      return in(block->begin, block->end, block->access == FirmwareAccess::ReadWrite);
  return false;
}

bool EmulatorCore::reachable(uint64_t address, uint64_t bytes, bool write) const {
  if (bytes == 0)
    return true;
  if (address + bytes < address)
    return false;
  uint64_t begin = 0, end = 0;
  bool writable = false;
  return regionAt(address, begin, end, writable) && address + bytes <= end && (writable || !write);
}

const HostFunction *EmulatorCore::hostFunction(uint64_t address) const {
  auto it = hostFunctions_.find(address);
  return it == hostFunctions_.end() ? nullptr : it->second;
}

void EmulatorCore::refuseCall(uint64_t target) {
  fault(target, fmt::format("call to {:#x}, outside any image and every service", target));
}

namespace {

uint64_t readHost64(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(address), sizeof v);
  return v;
}

} // namespace

// How many bytes argument `i` of a call covers, as the function will touch them; false when the
// size cannot be read (the argument that holds it is reported on its own).
static bool argumentBytes(const EmulatorCore &core, const ArgSpec &a, const uint64_t *args,
                          uint64_t &bytes) {
  switch (a.size.from) {
  case ArgSize::From::Fixed:
    bytes = a.size.value;
    return true;
  case ArgSize::From::Argument:
    bytes = args[a.size.value];
    return true;
  case ArgSize::From::Pointee: {
    const uint64_t at = args[a.size.value];
    bytes = at != 0 && core.reachable(at, 8, false) ? readHost64(at) : 0;
    return true;
  }
  case ArgSize::From::TableLength:
    return false; // read from the structure itself, once it is known to be readable
  }
  return false;
}

std::string EmulatorCore::badArgument(const HostFunction &fn, const uint64_t *args) const {
  for (unsigned i = 0; i < fn.argCount; ++i) {
    const ArgSpec &a = fn.args[i];
    const uint64_t p = args[i];
    auto bad = [&](const std::string &what) {
      return fmt::format("argument {} ({:#x}) {}", i + 1, p, what);
    };
    switch (a.use) {
    case ArgUse::Value:
      continue;
    case ArgUse::Self: {
      const auto block = handed_ ? handed_->blockAt(p) : std::nullopt;
      if (!block || block->begin != p || block->kind != a.self)
        return bad("is not the interface this member belongs to");
      continue;
    }
    case ArgUse::String16: {
      if (p == 0 && a.nullable)
        continue;
      uint64_t begin = 0, end = 0;
      bool writable = false;
      if (!regionAt(p, begin, end, writable))
        return bad("is not a string in memory the module may read");
      for (uint64_t q = p;; q += 2) {
        if (q + 2 > end)
          return bad("is a string that runs out of the memory the module may read");
        uint16_t c;
        std::memcpy(&c, reinterpret_cast<const void *>(q), sizeof c);
        if (c == 0)
          break;
      }
      continue;
    }
    default:
      break;
    }
    uint64_t bytes = 0;
    if (a.size.from == ArgSize::From::TableLength) {
      if (p == 0 && a.nullable)
        continue;
      const uint64_t header = uint64_t{a.size.value} + 4;
      if (!reachable(p, header, false))
        return bad("is not a table the module may read");
      uint32_t length;
      std::memcpy(&length, reinterpret_cast<const void *>(p + a.size.value), sizeof length);
      bytes = std::max<uint64_t>(length, header);
    } else {
      argumentBytes(*this, a, args, bytes);
    }
    if (a.use == ArgUse::UpdateBuffer) {
      if (!reachable(p, 8, true))
        return bad("is not memory the module may write");
      const uint64_t buffer = readHost64(p);
      if (buffer != 0 && !reachable(buffer, bytes, true))
        return fmt::format("argument {} leads to {:#x}, not {:#x} bytes the module may write",
                           i + 1, buffer, bytes);
      continue;
    }
    // A buffer the size says nothing is written to or read from is never touched.
    if (bytes == 0 && a.size.from != ArgSize::From::Fixed)
      continue;
    if (p == 0 && a.nullable)
      continue;
    const bool write = a.use == ArgUse::Write || a.use == ArgUse::Update;
    if (p == 0 || !reachable(p, bytes, write))
      return bad(
          fmt::format("is not {:#x} bytes the module may {}", bytes, write ? "write" : "read"));
  }
  return {};
}

// The code of an image copy that a call will write on the caller's behalf (a buffer the caller
// placed over its own instructions): translated code for it must not outlive the call.
std::vector<std::pair<uint64_t, uint64_t>> EmulatorCore::codeWrittenBy(const HostFunction &fn,
                                                                       const uint64_t *args) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (unsigned i = 0; i < fn.argCount; ++i) {
    const ArgSpec &a = fn.args[i];
    if (a.use != ArgUse::Write && a.use != ArgUse::Update && a.use != ArgUse::UpdateBuffer)
      continue;
    uint64_t bytes = 0;
    if (a.size.from == ArgSize::From::TableLength)
      continue; // tables are read, never written
    argumentBytes(*this, a, args, bytes);
    uint64_t at = args[i];
    if (a.use == ArgUse::UpdateBuffer) {
      out.push_back({at, at + 8});
      at = at != 0 ? readHost64(at) : 0;
    }
    if (at != 0 && bytes != 0)
      out.push_back({at, at + bytes});
  }
  // Only what overlaps the code of a live copy.
  std::vector<std::pair<uint64_t, uint64_t>> code;
  for (const auto &[begin, end] : out)
    for (const auto &[name, img] : images_)
      for (const Copy &c : img.copies) {
        if (c.dead)
          continue;
        for (const auto &[rva, rvaEnd] : img.file.codeRanges) {
          const uint64_t b = std::max(begin, c.base + rva), e = std::min(end, c.base + rvaEnd);
          if (b < e)
            code.push_back({b, e});
        }
      }
  return code;
}

bool EmulatorCore::readGuest(uint64_t address, void *out, size_t bytes) {
  if (!reachable(address, bytes, false))
    return false;
  if (bytes != 0)
    std::memcpy(out, reinterpret_cast<const void *>(address), bytes);
  return true;
}

bool EmulatorCore::writeGuest(uint64_t address, const void *in, size_t bytes) {
  if (!reachable(address, bytes, true))
    return false;
  if (bytes != 0)
    std::memcpy(reinterpret_cast<void *>(address), in, bytes);
  return true;
}

} // namespace sim
