// The PEI services stand-in as an IA32 module reaches it: descriptors of three 32-bit words, GUIDs
// and out-parameters at 32-bit addresses of the caller's memory. A small window of memory stands
// for the module's; anything outside it is memory the caller could not reach.
#include "sim/services/pei/pei_services.h"

#include "firmware/uefi/pei_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Caller memory is [0x7000, 0x7100). Addresses such as 0x10, 0x20, 0x30 and 0xFFFFFFF8 used below
// fall outside it.
constexpr uint64_t kBase = 0x7000;

class Window32 final : public sim::PeiCallerMemory {
public:
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x100, 0xEE);

  unsigned pointerBytes() const override { return 4; }
  bool read(uint64_t address, void *out, size_t n) const override {
    if (!inside(address, n))
      return false;
    std::memcpy(out, bytes.data() + (address - kBase), n);
    return true;
  }
  bool write(uint64_t address, const void *in, size_t n) const override {
    if (!inside(address, n))
      return false;
    // write is const in the interface, so the bytes change through a const_cast.
    std::memcpy(const_cast<uint8_t *>(bytes.data()) + (address - kBase), in, n);
    return true;
  }
  // These setup helpers index the window directly and have no range check.
  void put32(uint64_t address, uint32_t v) { std::memcpy(&bytes[address - kBase], &v, 4); }
  uint32_t get32(uint64_t address) const {
    uint32_t v;
    std::memcpy(&v, &bytes[address - kBase], 4);
    return v;
  }
  void putGuid(uint64_t address, uint8_t fill) { std::memset(&bytes[address - kBase], fill, 16); }

private:
  static bool inside(uint64_t address, size_t n) {
    // For example, 0x70F8 with n = 12 ends at 0x7104, past 0x7100, so a descriptor placed there is
    // unreadable.
    return address >= kBase && address + n <= kBase + 0x100;
  }
};

struct Fixture {
  sim::FaultInjector faults;
  sim::Trace trace;
  sim::PeiServicesStandIn pei{faults, trace};
  Window32 memory;
  Fixture() { trace.enable(true); }
};

constexpr uint32_t kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
// kLast marks the final descriptor of a list.
constexpr uint32_t kLast = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// One IA32 descriptor: flags, GUID address and PPI address in 12 bytes.
void descriptor(Window32 &m, uint64_t at, uint32_t flags, uint32_t guid, uint32_t ppi) {
  m.put32(at, flags);
  m.put32(at + 4, guid);
  m.put32(at + 8, ppi);
}

TEST(PeiServices32, AListOfThirtyTwoBitDescriptorsInstallsAndLocatesWithFourByteOutputs) {
  Fixture f;
  f.memory.putGuid(kBase + 0x80, 0x11);
  f.memory.putGuid(kBase + 0x90, 0x22);
  descriptor(f.memory, kBase, kPpi, kBase + 0x80, 0x1234);
  // The second descriptor follows at kBase + 12 and ends the list.
  descriptor(f.memory, kBase + 12, kLast, kBase + 0x90, 0x5678);
  ASSERT_EQ(f.pei.installPpi(kBase, f.memory), EFI_SUCCESS);
  ASSERT_EQ(f.pei.ppis().size(), 2u);
  // Installed entries keep the caller's 32-bit addresses as their pointer values.
  EXPECT_EQ(reinterpret_cast<uint64_t>(f.pei.ppis()[1].ppi), 0x5678u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(f.pei.ppis()[1].descriptor), kBase + 12);

  // Out-cells with a neighbour word after each: a pointer-wide write must leave it alone.
  const uint64_t descOut = kBase + 0xC0, ppiOut = kBase + 0xC8;
  f.memory.put32(descOut + 4, 0xA5A5A5A5);
  f.memory.put32(ppiOut + 4, 0x5A5A5A5A);
  ASSERT_EQ(f.pei.locatePpi(kBase + 0x90, 0, descOut, ppiOut, f.memory), EFI_SUCCESS);
  EXPECT_EQ(f.memory.get32(descOut), kBase + 12);
  EXPECT_EQ(f.memory.get32(ppiOut), 0x5678u);
  EXPECT_EQ(f.memory.get32(descOut + 4), 0xA5A5A5A5u);
  EXPECT_EQ(f.memory.get32(ppiOut + 4), 0x5A5A5A5Au);
  // Only one installed PPI carries the second GUID, so instance 1 does not exist.
  EXPECT_EQ(f.pei.locatePpi(kBase + 0x90, 1, descOut, ppiOut, f.memory), EFI_NOT_FOUND);
  EXPECT_NE(f.trace.text().find("svc InstallPpi "), std::string::npos);
}

struct BadCall {
  std::string name;
  uint32_t list;
  std::vector<std::vector<uint32_t>> descriptors; // written from kBase on
  std::string note;
};

TEST(PeiServices32, AListTheCallerCannotReadInstallsNothing) {
  const std::vector<BadCall> cases = {
      {"null list", 0, {}, "(null list)"},
      {"list outside the caller's memory", 0x10, {}, "(descriptor the caller cannot read)"},
      {"list running off the end", kBase + 0xF8, {}, "(descriptor the caller cannot read)"},
      {"GUID outside the caller's memory",
       kBase,
       {{kLast, 0x20, 0}},
       "(GUID the caller cannot read)"},
      {"second descriptor without the PPI flag",
       kBase,
       {{kPpi, kBase + 0x80, 0}, {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, kBase + 0x80, 0}},
       "(descriptor without PPI flag or GUID)"},
      {"second descriptor's GUID unreadable",
       kBase,
       {{kPpi, kBase + 0x80, 0}, {kLast, 0xFFFFFFF8, 0}},
       "(GUID the caller cannot read)"},
  };
  for (const BadCall &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.memory.putGuid(kBase + 0x80, 0x33);
    // Descriptors are always written from kBase, whatever c.list is. Cases whose list points
    // elsewhere write none.
    for (size_t i = 0; i < c.descriptors.size(); ++i)
      descriptor(f.memory, kBase + 12 * i, c.descriptors[i][0], c.descriptors[i][1],
                 c.descriptors[i][2]);
    // A bad later descriptor refuses the whole list, even after a valid first one, and ppis()
    // stays empty.
    EXPECT_EQ(f.pei.installPpi(c.list, f.memory), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(f.pei.ppis().empty());
    EXPECT_NE(f.trace.text().find(c.note), std::string::npos) << f.trace.text();
  }
}

TEST(PeiServices32, LocateWithAnOutputOrGuidOutOfReachFailsWithoutWriting) {
  Fixture f;
  f.memory.putGuid(kBase + 0x80, 0x44);
  descriptor(f.memory, kBase, kLast, kBase + 0x80, 0x99);
  ASSERT_EQ(f.pei.installPpi(kBase, f.memory), EFI_SUCCESS);
  // A snapshot of the whole window, to show that the failed calls wrote neither output, not even
  // the reachable descriptor cell.
  const std::vector<uint8_t> before = f.memory.bytes;
  // The PPI out-parameter at 0x30 is unreachable; in the next call it is the GUID at 0x30.
  EXPECT_EQ(f.pei.locatePpi(kBase + 0x80, 0, kBase + 0xC0, 0x30, f.memory), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.pei.locatePpi(0x30, 0, kBase + 0xC0, kBase + 0xC8, f.memory), EFI_INVALID_PARAMETER);
  // Both outputs or neither: the descriptor cell keeps what it held.
  EXPECT_EQ(f.memory.bytes, before);
  // Null out-parameters are simply not written.
  EXPECT_EQ(f.pei.locatePpi(kBase + 0x80, 0, 0, 0, f.memory), EFI_SUCCESS);
}

} // namespace
