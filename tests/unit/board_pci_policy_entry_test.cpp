// The driver's entry around the policy (what happens without setup data, and the withdrawal of
// its notification when it fails), the guards of the Ethernet register steps, and the
// interrupt discipline of the CMOS index/data pairs.
#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/boot_script.h"
#include "board_pci_policy_dxe/pci_walk.h"
#include "board_pci_policy_dxe/presence_retry.h"
#include "board_pci_policy_dxe/setup_data.h"
#include "firmware/uefi/event_groups.h"
#include "tests/unit/board_pci_policy_fakes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace bpp_test;

const EFI_GUID kSetupDataProtocol = {
    0xFE3542FE, 0xC1D3, 0x4EF8, {0x65, 0x7C, 0x80, 0x48, 0x60, 0x6F, 0xF6, 0x70}};
const EFI_GUID kSetupVariable = {
    0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
const EFI_GUID kTscTable = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};

bool TouchesPciOrCmos(const std::string &line) {
  // Configuration space other than the ACPI base register, or the CMOS pair.
  const bool config =
      line.find(" 0xe0") != std::string::npos && line.find(" 0xe00f8040 ") == std::string::npos;
  return config || line.rfind("io w8 0x72 ", 0) == 0;
}

class DriverEntry : public ::testing::Test {
protected:
  FakeCpu cpu;
  DxeWorld world;
  FakePcd pcd;
  FakeLockboxService lockboxes;
  uint32_t timer = 0;

  void SetUp() override {
    ResetModuleVariables();
    cpu.onMmioRead = [](uint64_t, unsigned) { return 0x03u; }; // ACPI I/O block enabled
    cpu.onPortIn = [this](uint16_t, unsigned) { return timer += 1000; };
    cpu.onReadTsc = [this] { return uint64_t{timer} * 100; };
    world.install(gEfiPcdProtocolGuid, pcd.protocol());
    world.install(gEfiSmmCommunicationProtocolGuid, lockboxes.protocol());
  }
  void TearDown() override { ResetModuleVariables(); }

  EFI_STATUS enter() { return BoardPciPolicyDxeEntryPoint(nullptr, world.systemTable()); }
};

TEST_F(DriverEntry, WithoutSetupDataTheEntryFailsAndTakesBackWhatPointsIntoIt) {
  EXPECT_EQ(enter(), EFI_NOT_FOUND);
  for (const std::string &line : cpu.log)
    EXPECT_FALSE(TouchesPciOrCmos(line)) << line;

  // The TSC record stays: it lies in pool, not in the image.
  bool published = false;
  for (const auto &[guid, table] : world.services().configurationTables())
    published |= guid == sim::Guid::fromBytes(&kTscTable);
  EXPECT_TRUE(published);

  // Nothing points into the image the platform is about to unload: the notification is closed,
  // and the state nobody used is withdrawn, so that no recorder adopts a state without a closer.
  ASSERT_EQ(world.services().events().size(), 1u);
  EXPECT_TRUE(world.services().events()[0]->closed);
  EXPECT_EQ(mDxeReadyToLockEvent, nullptr);
  EXPECT_EQ(pcd.value(gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN), 0u);
  EXPECT_EQ(mScriptState, nullptr);
  EXPECT_EQ(world.services().memory().livePageBlocks(), 0u) << "the state page is freed";
  world.installNow(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  EXPECT_EQ(world.services().events()[0]->notifyRuns, 1u) << "only the run at registration";
  EXPECT_TRUE(lockboxes.sent.empty());

  // The next recorder (another image, with setup data this time) creates a state of its own and
  // closes it: ready-to-lock is installed by now, so at once.
  ResetModuleVariables();
  BOARD_SETUP_DATA record{};
  BOARD_SETUP_DATA_PROTOCOL producer = {0, &record};
  world.install(kSetupDataProtocol, &producer);
  EXPECT_EQ(enter(), EFI_SUCCESS);
  ASSERT_NE(mScriptState, nullptr);
  EXPECT_EQ(pcd.value(gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN),
            reinterpret_cast<uintptr_t>(mScriptState));
  EXPECT_EQ(mScriptState->Closed, 1);
  EXPECT_FALSE(lockboxes.sent.empty());
}

TEST_F(DriverEntry, AStateClosedBeforeTheEntryFailedStaysForTheResumePath) {
  // Ready-to-lock came first: the run at registration closed the (empty) state and stored the
  // address lockbox from it, which the resume path puts back into that page.
  world.installNow(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  EXPECT_EQ(enter(), EFI_NOT_FOUND);
  ASSERT_NE(mScriptState, nullptr);
  EXPECT_EQ(mScriptState->Closed, 1);
  EXPECT_EQ(pcd.value(gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN),
            reinterpret_cast<uintptr_t>(mScriptState));
  EXPECT_EQ(world.services().memory().livePageBlocks(), 1u);
  EXPECT_TRUE(world.services().events()[0]->closed);
}

TEST_F(DriverEntry, AProducerWithoutARecordAsksForNothing) {
  BOARD_SETUP_DATA_PROTOCOL noRecord = {0, nullptr};
  struct Case {
    const char *name;
    void *interface;
  };
  const Case cases[] = {{"null record", &noRecord}, {"null interface", nullptr}};
  for (const Case &c : cases) {
    DxeWorld boot;
    ResetModuleVariables();
    cpu.log.clear();
    boot.install(gEfiPcdProtocolGuid, pcd.protocol());
    pcd.values.clear();
    boot.install(kSetupDataProtocol, c.interface);
    EXPECT_EQ(BoardPciPolicyDxeEntryPoint(nullptr, boot.systemTable()), EFI_SUCCESS) << c.name;
    for (const std::string &line : cpu.log)
      EXPECT_FALSE(TouchesPciOrCmos(line)) << c.name << ": " << line;
    ASSERT_EQ(boot.services().events().size(), 1u) << c.name;
    EXPECT_FALSE(boot.services().events()[0]->closed) << c.name;
    EXPECT_NE(mDxeReadyToLockEvent, nullptr) << c.name;
    ResetModuleVariables();
  }
}

TEST(DriverEntryArguments, AnEntryWithoutServiceTablesIsRefused) {
  ResetModuleVariables();
  EXPECT_EQ(BoardPciPolicyDxeEntryPoint(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_SYSTEM_TABLE empty{};
  EXPECT_EQ(BoardPciPolicyDxeEntryPoint(nullptr, &empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mBootServices, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The Ethernet register steps of one function, over a configuration space held in a map.

class NicRegisters : public ::testing::Test {
protected:
  FakeCpu cpu;
  DxeWorld world;
  std::map<uint64_t, uint32_t> config; // 32-bit registers by address
  uint32_t registerValue = 0x00010000;

  void SetUp() override {
    StartModule(world.systemTable());
    cpu.onMmioRead = [this](uint64_t address, unsigned) -> uint32_t {
      if (address >= 0xE0000000 && address < 0xF0000000) {
        auto found = config.find(address & ~uint64_t{3});
        return found == config.end() ? 0xFFFFFFFF : found->second >> (8 * (address & 3));
      }
      return registerValue;
    };
  }
  void TearDown() override { ResetModuleVariables(); }

  void function(uint32_t pciId, uint32_t bar0, uint32_t bar1) {
    config[0xE0000000 + (2 << 20) + 0x00] = pciId;
    config[0xE0000000 + (2 << 20) + 0x10] = bar0;
    config[0xE0000000 + (2 << 20) + 0x14] = bar1;
  }
  std::vector<std::string> registerAccesses() {
    std::vector<std::string> out;
    for (const std::string &line : cpu.log)
      if (line.find(" 0xe0") == std::string::npos)
        out.push_back(line);
    return out;
  }
};

TEST_F(NicRegisters, TheRegisterWindowComesFromAMemoryBarWithItsFlagBitsMasked) {
  struct Case {
    const char *name;
    uint32_t pciId, bar0, bar1;
    bool programmed;
    uint64_t address; // of register 0xE00
    bool upperRead;
  };
  const Case cases[] = {
      {"32-bit", 0x15338086, 0xFE000000, 0, true, 0xFE000E00, false},
      {"32-bit prefetchable", 0x15338086, 0xFE000008, 0, true, 0xFE000E00, false},
      {"64-bit", 0x157B8086, 0xFE00000C, 0x00000001, true, 0x1FE000E00, true},
      {"64-bit above 4 GiB only", 0x15F68086, 0x00000004, 0x00000002, true, 0x200000E00, true},
      {"64-bit at address 0", 0x15318086, 0x0000000C, 0, false, 0, true},
      {"I/O BAR", 0x15338086, 0x0000E001, 0, false, 0, false},
      {"BAR never assigned", 0x15338086, 0x00000000, 0, false, 0, false},
      {"not listed", 0x15338087, 0xFE000000, 0, false, 0, false},
  };
  for (const Case &c : cases) {
    function(c.pciId, c.bar0, c.bar1);
    cpu.log.clear();
    ProgramNicRegE00(2, 0, 0);
    std::vector<std::string> configReads = {fmt::format("mem r32 0xe0200000 {:#x}", c.pciId),
                                            fmt::format("mem r32 0xe0200010 {:#x}", c.bar0)};
    if (c.upperRead)
      configReads.push_back(fmt::format("mem r32 0xe0200014 {:#x}", c.bar1));
    std::vector<std::string> expected = configReads;
    if (c.programmed) {
      expected.push_back(fmt::format("mem r32 {:#x} 0x10000", c.address));
      expected.push_back(fmt::format("mem w32 {:#x} 0x10b00", c.address));
    }
    EXPECT_EQ(cpu.log, expected) << c.name;
  }
}

TEST_F(NicRegisters, AnUnreadableSetupVariableClearsTheBits) {
  function(0x15338086, 0xFE000000, 0);
  struct Case {
    const char *name;
    size_t size; // 0: no variable
    uint32_t written;
  };
  // Readable and unreadable in turn, so that a buffer left as the previous call filled it shows.
  const Case cases[] = {
      {"900 bytes", 900, 0x00070000},
      {"absent", 0, 0x00000000},
      {"884 bytes", 884, 0x00070000},
      {"larger than the buffer", 901, 0x00000000},
  };
  for (const Case &c : cases) {
    EFI_RUNTIME_SERVICES *rt = world.systemTable()->RuntimeServices;
    rt->SetVariable(u"Setup", &kSetupVariable, 7, 0, nullptr);
    if (c.size != 0) {
      std::vector<uint8_t> data(c.size, 0);
      data[883] = 1;
      ASSERT_EQ(rt->SetVariable(u"Setup", &kSetupVariable, 7, data.size(), data.data()),
                EFI_SUCCESS);
    }
    cpu.log.clear();
    ProgramNicRegE30(2, 0, 0);
    EXPECT_EQ(registerAccesses(),
              (std::vector<std::string>{"mem r32 0xfe000e30 0x10000",
                                        fmt::format("mem w32 0xfe000e30 {:#x}", c.written)}))
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(CmosPortPair, EachPairRunsWithInterruptsOffAndRestoresTheFlagItFound) {
  FakeCpu cpu;
  cpu.onPortIn = [](uint16_t, unsigned) { return 0x09u; };
  for (bool enabled : {true, false}) {
    cpu.interruptsEnabled = enabled;
    cpu.log.clear();
    EXPECT_EQ(PortPairRead8(0x72, 0x73, 0x68), 0x09);
    PortPairWrite8(0x72, 0x73, 0x69, 0xF6);
    std::vector<std::string> expected = {"cpu cli", "io w8 0x72 0x68", "io r8 0x73 0x9"};
    if (enabled)
      expected.push_back("cpu sti");
    expected.insert(expected.end(), {"cpu cli", "io w8 0x72 0x69", "io w8 0x73 0xf6"});
    if (enabled)
      expected.push_back("cpu sti");
    EXPECT_EQ(cpu.log, expected) << (enabled ? "enabled" : "disabled");
    EXPECT_EQ(cpu.interruptsEnabled, enabled);
  }
}

} // namespace
