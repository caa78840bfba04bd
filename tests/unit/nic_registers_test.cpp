// Ethernet register windows: real host memory at BAR0's memory base, seen alike by plain loads
// and by the machine's traced MMIO accesses; where a window may lie; machines sharing an address.
#include "sim/machine/machine.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using sim::Machine;
using sim::MachineConfig;
using sim::PciFunctionConfig;
using sim::RegisterInit;

// Each window spans 0x20000 bytes from its base. The end-of-window test writes at 0x1FFFE and
// finds 0x20000 unclaimed, so every window placed here ends at 0x30020000.
constexpr uint64_t kBase = 0x30000000; // clear of the default board's 0x20000000

// Builds the function 01:00.0 with an ID dword, a class dword and BAR0. Each RegisterInit pairs an
// offset in the window with its power-on value. By default 0xE00 powers on as 0x400 and 0xE30 as
// 0x10000, the values the tests read back.
PciFunctionConfig nicFunction(uint32_t bar0, uint32_t bar1 = 0,
                              std::vector<RegisterInit> regs = {{0xE00, 0x400}, {0xE30, 0x10000}}) {
  PciFunctionConfig f{.address = {1, 0, 0},
                      .dwords = {{0x00, 0x15338086}, {0x08, 0x02000000}, {0x10, bar0}},
                      .mmio = std::move(regs)};
  // A zero bar1 leaves dword 0x14 out of the configuration altogether, rather than writing a zero
  // there.
  if (bar1)
    f.dwords.push_back({0x14, bar1});
  return f;
}

// An Ethernet controller the board gives no registers.
PciFunctionConfig withoutRegisters(uint32_t bar0, uint32_t bar1 = 0) {
  PciFunctionConfig f = nicFunction(bar0, bar1);
  // Clearing mmio, rather than giving an empty list, marks the function as having no registers.
  // checkNicWindows then reports its problems under "registers.0x10" instead of "mmio".
  f.mmio.reset();
  return f;
}

// Every other machine setting keeps its default.
MachineConfig withFunctions(std::vector<PciFunctionConfig> functions) {
  MachineConfig m;
  m.pci = std::move(functions);
  return m;
}

// Reads the host's own memory directly, so nothing reaches the machine and nothing is traced. This
// works only because the machine maps the register window at the BAR address inside this process.
uint32_t plainLoad(uint64_t address) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(address), sizeof v);
  return v;
}

// The write counterpart of plainLoad, equally invisible to the trace.
void plainStore(uint64_t address, uint32_t v) {
  std::memcpy(reinterpret_cast<void *>(address), &v, sizeof v);
}

// Whether nothing at all is mapped over [address, address + size).
bool addressFree(uint64_t address, size_t size) {
  // MAP_FIXED_NOREPLACE fails when any page of the range is already mapped, so a successful probe
  // proves the range was empty; the probe is unmapped at once. The address comparison catches
  // kernels that treat the flag only as a hint and place the mapping elsewhere.
  void *p = mmap(reinterpret_cast<void *>(address), size, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  munmap(p, size);
  return p == reinterpret_cast<void *>(address);
}

TEST(NicRegisters, PlainLoadsAndTracedAccessesSeeTheSameRegisters) {
  Machine m(withFunctions({nicFunction(static_cast<uint32_t>(kBase))}));
  // Tracing starts before any access, so the expected text holds exactly the three machine
  // accesses. The plain loads and stores never appear in it.
  m.trace().enable(true);
  ASSERT_EQ(m.nics().size(), 1u);
  const sim::NicRegisters &nic = *m.nics()[0];
  EXPECT_EQ(nic.address(), kBase);
  // nic() looks a controller up by bus, device and function; function 1 of the same device has
  // none.
  EXPECT_EQ(m.nic({1, 0, 0}), &nic);
  EXPECT_EQ(m.nic({1, 0, 1}), nullptr);

  EXPECT_EQ(plainLoad(kBase + 0xE00), 0x400u) << "power-on value at the register's own address";
  EXPECT_EQ(plainLoad(kBase + 0xE04), 0u) << "registers not given start at 0";
  // A traced write lands in the same host memory that plainLoad reads.
  m.mmioWrite(kBase + 0xE00, 32, 0xB00);
  EXPECT_EQ(plainLoad(kBase + 0xE00), 0xB00u);
  // This is the reverse direction: an untraced plain store is seen by mmioRead and by reg().
  plainStore(kBase + 0xE30, 0x70000);
  EXPECT_EQ(m.mmioRead(kBase + 0xE30, 32), 0x70000u);
  // Little-endian 0x00070000 puts the bytes 00 00 07 00 at 0xE30 to 0xE33, so the byte at 0xE32 is
  // 0x07.
  EXPECT_EQ(m.mmioRead(kBase + 0xE32, 8), 0x07u) << "narrow reads take their bytes";
  EXPECT_EQ(nic.reg(0xE30), 0x70000u);
  EXPECT_EQ(m.trace().text(), "mem w32 0x30000e00 0xb00\n"
                              "mem r32 0x30000e30 0x70000\n"
                              "mem r8 0x30000e32 0x7\n");
}

TEST(NicRegisters, PowerOnRestoresTheBoardValuesAndClearsTheRest) {
  Machine m(withFunctions({nicFunction(static_cast<uint32_t>(kBase))}));
  sim::NicRegisters &nic = *m.nics()[0];
  // 0xFFFFFBFF is the complement of 0x400, so every bit has to return. 0x1FFFC is the window's
  // last dword and has no board value.
  m.mmioWrite(kBase + 0xE00, 32, 0xFFFFFBFF);
  m.mmioWrite(kBase + 0x1FFFC, 32, 0x12345678);
  // powerOn rewrites the whole window: registers the board gives take their values again, and
  // every other register goes to 0.
  nic.powerOn();
  EXPECT_EQ(nic.reg(0xE00), 0x400u);
  EXPECT_EQ(nic.reg(0xE30), 0x10000u);
  EXPECT_EQ(nic.reg(0x1FFFC), 0u);
  EXPECT_EQ(nic.powerOnValues(), (std::map<uint32_t, uint32_t>{{0xE00, 0x400}, {0xE30, 0x10000}}));
}

TEST(NicRegisters, AccessesAtTheEndOfTheWindowStayInside) {
  Machine m(withFunctions({nicFunction(static_cast<uint32_t>(kBase))}));
  // The four bytes DD CC BB AA would fall at 0x1FFFE to 0x20001, and only the first two are inside
  // the window. The last dword at 0x1FFFC therefore becomes 0xCCDD0000, and reading it back fills
  // the missing upper bytes with ones.
  m.mmioWrite(kBase + 0x1FFFE, 32, 0xAABBCCDD);
  EXPECT_EQ(m.mmioRead(kBase + 0x1FFFE, 32), 0xFFFFCCDDu) << "bytes past the end read all ones";
  EXPECT_EQ(m.nics()[0]->reg(0x1FFFC), 0xCCDD0000u);
  EXPECT_EQ(m.mmioRead(kBase + 0x20000, 32), 0xFFFFFFFFu) << "past the window: unclaimed";
}

TEST(NicRegisters, BarFlagBitsAreMaskedAndA64BitBarTakesItsUpperHalf) {
  struct Case {
    const char *name;
    uint32_t bar0, bar1;
    uint64_t base;
  };
  // BAR0's low four bits are flags. 0x8 marks prefetchable; 0x4 sets bits 2:1 to 2, a 64-bit BAR
  // whose upper half is dword 0x14. In the third case, 0xC has a zero low base and 0x2000 above
  // it, so the base is 0x2000 << 32 = 0x200000000000.
  const Case cases[] = {
      {"32-bit prefetchable", static_cast<uint32_t>(kBase) | 0x8, 0, kBase},
      {"64-bit, upper half 0", static_cast<uint32_t>(kBase) | 0x4, 0, kBase},
      {"64-bit above 4 GiB", 0x0000000C, 0x2000, 0x200000000000},
      {"32-bit BAR ignores dword 0x14", static_cast<uint32_t>(kBase), 0x2000, kBase},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(withFunctions({nicFunction(c.bar0, c.bar1)}));
    EXPECT_EQ(m.nics()[0]->address(), c.base);
    // bar0() keeps the dword as programmed, flags included, while address() is the masked base.
    EXPECT_EQ(m.nics()[0]->bar0(), c.bar0);
    EXPECT_EQ(plainLoad(c.base + 0xE00), 0x400u);
    EXPECT_EQ(m.mmioRead(c.base + 0xE30, 32), 0x10000u);
  }
}

TEST(NicRegisters, WindowsThatCannotBeFittedAreRefusedWithTheirReason) {
  auto bar = [](uint64_t base) { return static_cast<uint32_t>(base); };
  // second starts 0x10000 into the first window, so the two overlap by half. It sits at 02:00.0 so
  // that only the windows clash, not the addresses.
  PciFunctionConfig second = nicFunction(bar(kBase + 0x10000));
  second.address = {2, 0, 0};
  struct Case {
    const char *name;
    std::vector<PciFunctionConfig> functions;
    size_t function;
    const char *field;
    const char *expected;
  };
  // function is the index of the function that carries the problem. For the overlap that is the
  // later function, and its text names pci[0].
  const Case cases[] = {
      {"BAR0 missing", {nicFunction(0)}, 0, "mmio", "got 0"},
      {"I/O BAR", {nicFunction(0xE001)}, 0, "mmio", "I/O BAR"},
      {"reserved BAR type", {nicFunction(bar(kBase) | 0x6)}, 0, "mmio", "reserved"},
      {"base not 4 KiB aligned", {nicFunction(bar(kBase) | 0x800)}, 0, "mmio", "4 KiB"},
      {"64-bit window past 2^64", {nicFunction(0xFFFFF004, 0xFFFFFFFF)}, 0, "mmio", "2^64"},
      {"over the ECAM window", {nicFunction(0xEFFF0000)}, 0, "mmio", "PCI configuration"},
      {"over the pad window", {nicFunction(0xFED00000)}, 0, "mmio", "pad configuration"},
      {"two windows overlap", {nicFunction(bar(kBase)), second}, 1, "mmio", "pci[0]"},
      {"register not dword-aligned",
       {nicFunction(bar(kBase), 0, {{0xE02, 1}})},
       0,
       "mmio.0xe02",
       "dword-aligned"},
      {"register past the window",
       {nicFunction(bar(kBase), 0, {{0x20000, 1}})},
       0,
       "mmio.0x20000",
       "below 0x20000"},
      {"64-bit window beyond user space",
       {nicFunction(0x4, 0xFFFF8000)},
       0,
       "mmio",
       "user address space"},
      // Without registers, the pages holding the programmed registers are still host memory.
      {"no registers, BAR0 in firmware memory",
       {withoutRegisters(0x40000000)},
       0,
       "registers.0x10",
       "register 0xe00 clear of the simulator's firmware memory"},
      {"no registers, BAR0 whose 0xE30 page is firmware memory",
       {withoutRegisters(0x3FFFF1D0)},
       0,
       "registers.0x10",
       "register 0xe30 clear of the simulator's firmware memory"},
      {"no registers, 64-bit BAR0 at the top",
       {withoutRegisters(0xFFFFF004, 0xFFFFFFFF)},
       0,
       "registers.0x10",
       "user address space"},
      {"no registers, 64-bit BAR0 in kernel space",
       {withoutRegisters(0x4, 0xFFFF8000)},
       0,
       "registers.0x10",
       "got 0xffff800000000e00"},
      {"register twice",
       {nicFunction(bar(kBase), 0, {{0xE00, 1}, {0xE00, 2}})},
       0,
       "mmio.0xe00",
       "once"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The result names the function index, the config field and a text of what was expected; it is
    // empty when every window fits.
    const auto problem = sim::checkNicWindows(c.functions);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->function, c.function);
    EXPECT_EQ(problem->field, c.field);
    EXPECT_NE(problem->expected.find(c.expected), std::string::npos) << problem->expected;
    // Building a Machine runs the same check, so each refused set also fails to construct.
    EXPECT_THROW(Machine{withFunctions(c.functions)}, std::runtime_error);
  }
  // kBase + 0x20000 is exactly where the first window ends, so the two windows touch without
  // overlapping.
  PciFunctionConfig adjacent = nicFunction(bar(kBase + 0x20000));
  adjacent.address = {2, 0, 0};
  EXPECT_FALSE(sim::checkNicWindows({nicFunction(bar(kBase)), adjacent}))
      << "windows that only touch";
  // An I/O BAR with no register list is not checked at all.
  PciFunctionConfig plain{.address = {0, 0, 0}, .dwords = {{0x10, 0xE001}}, .mmio = {}};
  EXPECT_FALSE(sim::checkNicWindows({plain})) << "a function without registers needs no window";
}

TEST(NicRegisters, AnAddressTheHostUsesIsAClearErrorNamingIt) {
  // The window built below starts at 0x3EFF0000 and runs 0x20000 bytes, so it covers this page.
  // The error has to name that base.
  constexpr uint64_t taken = 0x3F000000;
  void *p = mmap(reinterpret_cast<void *>(taken), 0x1000, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(p, reinterpret_cast<void *>(taken));
  try {
    Machine m(withFunctions({nicFunction(static_cast<uint32_t>(taken - 0x10000))}));
    ADD_FAILURE() << "mapped over host memory";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("0x3eff0000"), std::string::npos) << e.what();
  }
  // The page still reads its zero fill, so the failed construction neither mapped over it nor
  // unmapped it.
  EXPECT_EQ(*static_cast<volatile uint8_t *>(p), 0) << "the host's mapping is untouched";
  munmap(p, 0x1000);

  // Not in user space at all.
  EXPECT_THROW(Machine(withFunctions({nicFunction(0x4, 0xFFFF8000)})), std::runtime_error);
}

TEST(NicRegisters, TheMappingGoesWithTheMachine) {
  auto m = std::make_unique<Machine>(withFunctions({nicFunction(static_cast<uint32_t>(kBase))}));
  // Destroying the machine unmaps the whole window.
  EXPECT_FALSE(addressFree(kBase, sim::kNicWindowSize));
  m.reset();
  EXPECT_TRUE(addressFree(kBase, sim::kNicWindowSize));
}

TEST(NicRegisters, ANewerMachineTakesTheAddressOverAndTheOlderKeepsItsRegisters) {
  const MachineConfig cfg = withFunctions({nicFunction(static_cast<uint32_t>(kBase))});
  auto older = std::make_unique<Machine>(cfg);
  older->mmioWrite(kBase + 0xE00, 32, 0xB00);
  // The newer machine takes over the address, so host memory shows its power-on value. The older
  // machine still answers reg() and mmioRead with 0xB00, so its registers no longer depend on the
  // shared mapping.
  auto newer = std::make_unique<Machine>(cfg);
  EXPECT_EQ(plainLoad(kBase + 0xE00), 0x400u) << "the newer machine's power-on value";
  EXPECT_TRUE(newer->nics()[0]->holdsAddress());
  EXPECT_FALSE(older->nics()[0]->holdsAddress());
  EXPECT_EQ(older->nics()[0]->reg(0xE00), 0xB00u) << "the older machine's state survives";
  EXPECT_EQ(older->mmioRead(kBase + 0xE00, 32), 0xB00u);

  older.reset(); // must not take the newer machine's mapping with it
  EXPECT_TRUE(newer->nics()[0]->holdsAddress());
  newer->mmioWrite(kBase + 0xE30, 32, 0x70000);
  EXPECT_EQ(plainLoad(kBase + 0xE30), 0x70000u);
  newer.reset();
  // The address is unmapped only when its current holder goes.
  EXPECT_TRUE(addressFree(kBase, sim::kNicWindowSize));
}

TEST(NicRegisters, ReleasingTheNewerMachineFirstLeavesNothingMapped) {
  const MachineConfig cfg = withFunctions({nicFunction(static_cast<uint32_t>(kBase))});
  auto older = std::make_unique<Machine>(cfg);
  auto newer = std::make_unique<Machine>(cfg);
  // Releasing the holder unmaps the address even though an older machine with the same window
  // lives on. The older machine does not take the address back; it keeps its power-on value 0x400.
  newer.reset();
  EXPECT_TRUE(addressFree(kBase, sim::kNicWindowSize));
  EXPECT_EQ(older->nics()[0]->reg(0xE00), 0x400u);
  EXPECT_FALSE(older->nics()[0]->holdsAddress());
}

TEST(NicRegisters, AWindowOverlappingAnotherMachinesTakesOnlyItsOwnRange) {
  auto older =
      std::make_unique<Machine>(withFunctions({nicFunction(static_cast<uint32_t>(kBase))}));
  // The newer window starts halfway through the older one and takes only its own 0x20000 bytes.
  // The older window's first half stays mapped.
  auto newer = std::make_unique<Machine>(
      withFunctions({nicFunction(static_cast<uint32_t>(kBase + 0x10000))}));
  EXPECT_EQ(plainLoad(kBase + 0xE00), 0x400u) << "the older window's first half is still there";
  EXPECT_EQ(plainLoad(kBase + 0x10000 + 0xE00), 0x400u);
  // With the older machine gone, its first half, which the newer window does not cover, is
  // unmapped. The newer window stays whole, through its last dword at 0x1FFFC.
  older.reset();
  EXPECT_TRUE(addressFree(kBase, 0x10000));
  EXPECT_TRUE(newer->nics()[0]->holdsAddress());
  newer->mmioWrite(kBase + 0x10000 + 0x1FFFC, 32, 5);
  EXPECT_EQ(plainLoad(kBase + 0x10000 + 0x1FFFC), 5u);
}

} // namespace
