// The S3 boot-script recorder: the shared state, the table and its entries, growth, the close
// and the lockboxes at ready-to-lock, adoption by a second module, and the SMM-resident half.
#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/boot_script.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "firmware/uefi/event_groups.h"
#include "tests/unit/board_pci_policy_fakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bpp_test;
using Bytes = std::vector<uint8_t>;

// Written down from the table and lockbox formats, independently of the driver's constants.
const EFI_GUID kTokenSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
// PCD tokens under which the boot-time state and the SMM-resident state publish their addresses,
// so a later module can find and adopt them.
constexpr UINTN kStateToken = 0x30000;
constexpr UINTN kSmmStateToken = 0x30001;
// Lockbox for the closed table, restored in place at the table's address.
const EFI_GUID kTableBox = {
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
// Lockbox for a second copy of the closed table, stored without attributes; the table is put back
// from it when the table no longer matches its state.
const EFI_GUID kBootCopyBox = {
    0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};
// Lockbox holding the table address as 8 bytes, restored in place at the state's address.
const EFI_GUID kAddressBox = {
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};
// Size of the table header that precedes the first entry.
constexpr size_t kHeader = 13;
// A 19-byte entry head plus one 4-byte value.
constexpr uint32_t kEntry32 = 23; // a memory write of one 32-bit unit
constexpr uint64_t kPage = 4096;
// Three-byte end entry that the close appends after the last entry; ScriptLength never counts it.
const Bytes kEndEntry = {0xFF, 0x00, 0x03};

// Little-endian encoding of the low size bytes of value.
Bytes Le(uint64_t value, int size) {
  Bytes out;
  for (int i = 0; i < size; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Builds the expected bytes of a one-unit 32-bit memory write: the three-byte start, width code 2,
// count 1, the 8-byte address and the value, 3 + 4 + 4 + 8 + 4 = 23 bytes.
Bytes MemWrite32Entry(uint64_t address, uint32_t value) {
  return Cat({{0x02, 0x00, 0x17}, Le(2, 4), Le(1, 4), Le(address, 8), Le(value, 4)});
}

// One decoded lockbox request as it was sent.
struct Request {
  uint32_t command;
  sim::Guid box;
  uint64_t field32, field40, field48;
};

// The request starts 24 bytes into the message. field40 is read only when the message reaches 24 +
// 48 = 72 bytes and field48 only at 80; otherwise each is left 0.
Request Decode(const SentMessage &message) {
  const uint8_t *r = message.bytes.data() + 24;
  // A set-attributes request ends after offset 32, store and fetch after 40, update after 48.
  return {Le32(r), sim::Guid::fromBytes(r + 16), Le64(r + 32),
          message.bytes.size() >= 72 ? Le64(r + 40) : 0,
          message.bytes.size() >= 80 ? Le64(r + 48) : 0};
}

// Each test gets a fresh world with the module started and the PCD and SMM communication fakes
// installed. The recorder finds its state through PCD values, and every lockbox request lands in
// lockboxes.sent.
class Recorder : public ::testing::Test {
protected:
  std::unique_ptr<DxeWorld> world;
  FakePcd pcd;
  FakeLockboxService lockboxes;

  void start(std::vector<sim::FaultRule> faults = {}) {
    // The old world is destroyed before the new one is built, so the two never exist at once.
    world.reset();
    world = std::make_unique<DxeWorld>(std::move(faults));
    StartModule(world->systemTable());
    world->install(gEfiPcdProtocolGuid, pcd.protocol());
    world->install(gEfiSmmCommunicationProtocolGuid, lockboxes.protocol());
  }
  // A second image of a recording module: its own module variables, the platform's services.
  void startAnotherModule() { StartModule(world->systemTable()); }
  void SetUp() override { start(); }
  void TearDown() override {
    // The module variables are globals that outlive the fixture, so they are cleared before the
    // next test.
    ResetModuleVariables();
    world.reset();
  }

  // Follows mScriptState, which points at the SMM-resident copy once SMM has locked.
  BOOT_SCRIPT_STATE &state() { return *mScriptState; }
  uint8_t *table() { return reinterpret_cast<uint8_t *>(mScriptState->ScriptBase); }
  Bytes tableBytes(size_t from, size_t count) { return BytesAt(table() + from, count); }
  EFI_STATUS record32(uint64_t address, uint32_t value) {
    return BootScriptRecordMemWrite(EfiBootScriptWidthUint32, address, 1, &value);
  }
  // Installs the ready-to-lock protocol; the creating module's notification closes the table.
  void readyToLock() { world->installNow(gEfiDxeSmmReadyToLockProtocolGuid, nullptr); }
  size_t eventsRegistered() { return world->services().events().size(); }
};

// The state page must lie wholly below 4 GiB and start zeroed. Its address is published under
// kStateToken, and one notify-signal event at TPL_CALLBACK is registered.
TEST_F(Recorder, FirstModuleCreatesAZeroedStateAndRegistersTheReadyToLockNotification) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  const uint64_t address = pcd.value(kTokenSpace, kStateToken);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(mScriptState), address);
  EXPECT_LT(address + kPage, 1ull << 32);
  EXPECT_EQ(BytesAt(mScriptState, 16), Bytes(16, 0));

  ASSERT_EQ(eventsRegistered(), 1u);
  const sim::EventRecord &event = *world->services().events()[0];
  EXPECT_EQ(event.type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(event.tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(event.notifyRuns, 1u) << "signalled once at registration";
  EXPECT_EQ(mDxeReadyToLockEvent, static_cast<EFI_EVENT>(world->services().events()[0].get()));
  EXPECT_EQ(state().Closed, 0) << "the protocol is not installed yet";
  EXPECT_EQ(mSmmScriptState, nullptr) << "no SMM base protocol: the SMM half is skipped";
}

// The table is created on the first record, not at startup: 6 pages below 4 GiB holding the
// 13-byte header and one 23-byte entry, ScriptLength 36.
TEST_F(Recorder, FirstRecordCreatesTheSixPageTableWithHeaderAndEntry) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0x11223344), EFI_SUCCESS);

  EXPECT_NE(state().ScriptBase, 0u);
  EXPECT_LT(state().ScriptBase + 6 * kPage, 1ull << 32);
  EXPECT_EQ(state().ScriptPages, 6);
  EXPECT_EQ(state().ScriptLength, kHeader + kEntry32);
  EXPECT_EQ(state().Closed, 0);
  const Bytes header = {0xAA, 0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(tableBytes(0, kHeader + kEntry32),
            Cat({header, MemWrite32Entry(0xFE000E00, 0x11223344)}));
  EXPECT_NE(tableBytes(kHeader + kEntry32, 3), kEndEntry) << "no end entry before the close";
}

// Pages as a platform may hand them out: holding whatever was there before.
EFI_ALLOCATE_PAGES gPlatformAllocatePages = nullptr;
EFI_STATUS EFIAPI AllocateUncleanPages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  const EFI_STATUS status = gPlatformAllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(status))
    std::memset(reinterpret_cast<void *>(*Memory), 0xA5, Pages * kPage);
  return status;
}

TEST_F(Recorder, TheNewTableHeaderCarriesNothingThePagesHeldBefore) {
  gPlatformAllocatePages = world->bs()->AllocatePages;
  world->bs()->AllocatePages = AllocateUncleanPages;
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0x11223344), EFI_SUCCESS);
  // The platform allocator is put back so later allocations are not filled.
  world->bs()->AllocatePages = gPlatformAllocatePages;

  const Bytes header = {0xAA, 0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(tableBytes(0, kHeader), header) << "the reserved bytes are zero too";
  EXPECT_EQ(tableBytes(kHeader, kEntry32), MemWrite32Entry(0xFE000E00, 0x11223344));
}

// The unit sizes fit unit = 1 << (width & 3): 6 gives 4, 9 gives 2 and 0xFFFFFFFF gives 8. The
// width code itself is stored unchanged.
TEST_F(Recorder, WidthCodesGiveTheirUnitAndAreStoredAsPassed) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  uint8_t source[64];
  for (size_t i = 0; i < sizeof source; ++i)
    source[i] = static_cast<uint8_t>(0xC0 + i);
  struct Case {
    uint32_t width;
    size_t unit;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {6, 4}, {9, 2}, {0xFFFFFFFF, 8}};
  for (const Case &c : cases) {
    // Before any record there is no table, so the first entry goes right after the header.
    const uint32_t at = state().ScriptBase == 0 ? kHeader : state().ScriptLength;
    ASSERT_EQ(BootScriptRecordMemWrite(c.width, 0x1122334455667788, 3, source), EFI_SUCCESS);
    // Each entry is the 19-byte head plus count × unit data bytes; three units of 8 make 43.
    const size_t length = 19 + 3 * c.unit;
    EXPECT_EQ(state().ScriptLength, at + length) << "width " << c.width;
    EXPECT_EQ(tableBytes(at, length), Cat({{0x02, 0x00, static_cast<uint8_t>(length)},
                                           Le(c.width, 4),
                                           Le(3, 4),
                                           Le(0x1122334455667788, 8),
                                           Bytes(source, source + 3 * c.unit)}))
        << "width " << c.width;
  }
}

// The entry length must fit in its one byte. 19 + 237 × 1 = 256 and 19 + 60 × 4 = 259 are refused,
// while 19 + 236 = 255 and 19 + 59 × 4 = 255 pass. Width 7 acts as unit 8. With unit 8 and count
// 2^61 + 1, the product wraps to 8 in 64 bits and must still be refused.
TEST_F(Recorder, EntriesAboveTheOneByteLengthAreRefusedAndWriteNothing) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  uint8_t source[256] = {};
  struct Case {
    uint32_t width;
    UINTN count;
    uint32_t entryLength; // 0: refused
  };
  const Case cases[] = {
      {0, 237, 0},
      {2, 60, 0},
      {3, 30, 0},
      {7, 30, 0},
      {2, ~UINTN{0}, 0},            // unit x count would overflow
      {3, (~UINTN{0} >> 3) + 2, 0}, // unit x count wraps to 8
      {0, 236, 255},
      {2, 59, 255},
      {3, 29, 251},
  };
  for (const Case &c : cases) {
    const BOOT_SCRIPT_STATE before = state();
    const EFI_STATUS status = BootScriptRecordMemWrite(c.width, 0x1000, c.count, source);
    if (c.entryLength == 0) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER) << "width " << c.width << " count " << c.count;
      // A refused record leaves the 16-byte state identical, so no table is created or lengthened.
      EXPECT_EQ(BytesAt(&state(), 16), BytesAt(&before, 16)) << "count " << c.count;
    } else {
      ASSERT_EQ(status, EFI_SUCCESS) << "width " << c.width << " count " << c.count;
      const uint32_t at = before.ScriptBase == 0 ? kHeader : before.ScriptLength;
      EXPECT_EQ(state().ScriptLength, at + c.entryLength);
      EXPECT_EQ(table()[at + 2], c.entryLength);
    }
  }
  // A null source is refused even for one unit.
  EXPECT_EQ(BootScriptRecordMemWrite(2, 0x1000, 1, nullptr), EFI_INVALID_PARAMETER);
}

// 355 entries take 13 + 355 × 23 = 8178 bytes; with the 3-byte end entry, 8181 bytes fit in two
// pages of 8192. The 356th would reach 8204, so that record moves the table from 6 to 8 pages.
TEST_F(Recorder, The356thEntryMovesTheTableToEightPagesAndFreesTheOldSix) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  for (uint32_t i = 0; i < 355; ++i)
    ASSERT_EQ(record32(0x10000 + 4 * i, i), EFI_SUCCESS);
  const uint64_t firstBase = state().ScriptBase;
  EXPECT_EQ(state().ScriptPages, 6);
  EXPECT_EQ(state().ScriptLength, kHeader + 355 * kEntry32);
  EXPECT_LE(state().ScriptLength + 3, 2 * kPage);
  const Bytes before = tableBytes(0, state().ScriptLength);
  EXPECT_EQ(world->calls("FreePages"), 0u);

  ASSERT_EQ(record32(0x20000, 0xABCD), EFI_SUCCESS);
  EXPECT_NE(state().ScriptBase, firstBase);
  EXPECT_EQ(state().ScriptPages, 8);
  EXPECT_EQ(state().ScriptLength, kHeader + 356 * kEntry32);
  EXPECT_EQ(tableBytes(0, before.size()), before) << "every earlier entry came along";
  EXPECT_EQ(tableBytes(before.size(), kEntry32), MemWrite32Entry(0x20000, 0xABCD));
  EXPECT_EQ(world->calls("FreePages"), 1u);
  // The old six pages must be freed with their own address and page count, leaving only the state
  // page and the new table.
  EXPECT_TRUE(world->services().memory().badFrees().empty()) << "freed with its address and size";
  EXPECT_EQ(world->services().memory().livePageBlocks(), 2u) << "the state page and the new table";
}

TEST_F(Recorder, FailedAllocationsLeaveTheStateAsItWasAndTheNextRecordTriesAgain) {
  // Call 1 is the state page, call 2 the first table, call 4 the first growth.
  start({{"AllocatePages", 2, EFI_OUT_OF_RESOURCES}, {"AllocatePages", 4, EFI_OUT_OF_RESOURCES}});
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  // The first table allocation fails, so the record fails and the state stays all zeros; the next
  // record makes allocation call 3 and succeeds.
  EXPECT_EQ(record32(0x1000, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BytesAt(&state(), 16), Bytes(16, 0));
  for (uint32_t i = 0; i < 355; ++i)
    ASSERT_EQ(record32(0x1000, i), EFI_SUCCESS);
  const BOOT_SCRIPT_STATE full = state();
  const Bytes contents = tableBytes(0, full.ScriptLength);

  // The growth allocation, call 4, fails: the state and every table byte stay, and nothing is
  // freed.
  EXPECT_EQ(record32(0x2000, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BytesAt(&state(), 16), BytesAt(&full, 16));
  EXPECT_EQ(tableBytes(0, full.ScriptLength), contents);
  EXPECT_EQ(world->calls("FreePages"), 0u);

  // Call 5 succeeds, so the growth is retried on the next record.
  EXPECT_EQ(record32(0x2000, 2), EFI_SUCCESS);
  EXPECT_EQ(state().ScriptPages, 8);
}

// The close appends the end entry, writes the total length into the header, sets Closed and stores
// the three lockboxes.
TEST_F(Recorder, ReadyToLockClosesTheTableAndStoresTheThreeLockboxes) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E30, 0x70000), EFI_SUCCESS);
  // Offset 5 of the header holds the table's total length, written only at the close.
  EXPECT_EQ(Le32(table() + 5), 0u) << "the header's total length stays 0 while recording";
  readyToLock();

  const uint32_t length = kHeader + 2 * kEntry32;
  EXPECT_EQ(state().Closed, 1);
  EXPECT_EQ(state().ScriptLength, length) << "the end entry is not counted";
  EXPECT_EQ(tableBytes(length, 3), kEndEntry);
  // 13 + 2 × 23 + 3 = 62, the end entry included.
  EXPECT_EQ(Le32(table() + 5), length + 3);

  const Bytes closed = tableBytes(0, length + 3);
  const StoredLockbox *tableBox = lockboxes.find(kTableBox);
  const StoredLockbox *copyBox = lockboxes.find(kBootCopyBox);
  const StoredLockbox *addressBox = lockboxes.find(kAddressBox);
  ASSERT_TRUE(tableBox && copyBox && addressBox);
  EXPECT_EQ(tableBox->data, closed);
  EXPECT_EQ(tableBox->address, state().ScriptBase);
  EXPECT_EQ(tableBox->attributes, LOCKBOX_RESTORE_IN_PLACE);
  EXPECT_EQ(copyBox->data, closed);
  EXPECT_EQ(copyBox->attributes, 0u);
  EXPECT_EQ(addressBox->data, Le(state().ScriptBase, 8));
  EXPECT_EQ(addressBox->address, reinterpret_cast<uint64_t>(mScriptState));
  EXPECT_EQ(addressBox->attributes, LOCKBOX_RESTORE_IN_PLACE);

  std::vector<uint32_t> commands;
  for (const SentMessage &m : lockboxes.sent)
    commands.push_back(Decode(m).command);
  // Exactly five requests are sent, in this order.
  EXPECT_EQ(commands, (std::vector<uint32_t>{1, 4, 1, 1, 4}));
}

// After the close a record fails with EFI_OUT_OF_RESOURCES. Signalling the event again or calling
// the notification directly sends nothing and changes neither state nor table.
TEST_F(Recorder, AfterTheCloseNothingMoreIsRecordedOrStored) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  readyToLock();
  const BOOT_SCRIPT_STATE closed = state();
  const Bytes contents = tableBytes(0, closed.ScriptLength + 3);
  const size_t sent = lockboxes.sent.size();

  EXPECT_EQ(record32(0xFE000E30, 0x70000), EFI_OUT_OF_RESOURCES);
  world->bs()->SignalEvent(mDxeReadyToLockEvent); // a repeated notification
  OnDxeSmmReadyToLock(nullptr, nullptr);
  EXPECT_EQ(BytesAt(&state(), 16), BytesAt(&closed, 16));
  EXPECT_EQ(tableBytes(0, closed.ScriptLength + 3), contents);
  EXPECT_EQ(lockboxes.sent.size(), sent);
}

// With no table, the close stores only the address lockbox, eight zero bytes, and BootScriptClose
// returns 0.
TEST_F(Recorder, ClosingWithNothingRecordedStoresOnlyAZeroAddress) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  readyToLock();
  EXPECT_EQ(state().Closed, 1);
  EXPECT_EQ(state().ScriptBase, 0u);
  EXPECT_EQ(lockboxes.find(kTableBox), nullptr);
  EXPECT_EQ(lockboxes.find(kBootCopyBox), nullptr);
  ASSERT_NE(lockboxes.find(kAddressBox), nullptr);
  EXPECT_EQ(lockboxes.find(kAddressBox)->data, Bytes(8, 0));
  EXPECT_EQ(BootScriptClose(), 0u);

  // A record after this close does not create a table, so only the state page stays allocated.
  EXPECT_EQ(record32(0xFE000E00, 0xB00), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(world->services().memory().livePageBlocks(), 1u) << "no table was created";
}

// The protocol is installed before startup, so the notification's run at registration closes the
// state right away and the first record fails.
TEST_F(Recorder, AReadyToLockInstalledBeforeTheStartCloseTheNewTableAtOnce) {
  readyToLock();
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state().Closed, 1) << "the first run of the notification saw the new state";
  EXPECT_EQ(record32(0xFE000E00, 0xB00), EFI_OUT_OF_RESOURCES);
}

// The second module finds the state through the PCD value instead of allocating, registers no
// event, and appends after the first module's entry.
TEST_F(Recorder, ALaterModuleAdoptsTheStateAndAppendsToTheSameTable) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  BOOT_SCRIPT_STATE *shared = mScriptState;

  startAnotherModule();
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mScriptState, shared);
  EXPECT_EQ(eventsRegistered(), 1u) << "only the creator closes the table";
  EXPECT_EQ(mDxeReadyToLockEvent, nullptr);
  ASSERT_EQ(record32(0xFD000E30, 0x60000), EFI_SUCCESS);
  EXPECT_EQ(tableBytes(kHeader, 2 * kEntry32),
            Cat({MemWrite32Entry(0xFE000E00, 0xB00), MemWrite32Entry(0xFD000E30, 0x60000)}));

  // The second module has no event of its own, so the close comes from the first module's
  // notification.
  readyToLock(); // the first module's notification closes the shared table
  EXPECT_EQ(state().Closed, 1);
  ASSERT_NE(lockboxes.find(kTableBox), nullptr);
  EXPECT_EQ(lockboxes.find(kTableBox)->data.size(), kHeader + 2 * kEntry32 + 3);
}

// Without the state page nothing is published or registered, and every later entry point returns
// without touching pages or lockboxes; AllocatePages is called only once.
TEST_F(Recorder, WithoutAStatePageNothingIsRegisteredAndNothingIsTouched) {
  start({{"AllocatePages", 1, EFI_OUT_OF_RESOURCES}});
  EXPECT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mScriptState, nullptr);
  EXPECT_EQ(pcd.value(kTokenSpace, kStateToken), 0u);
  EXPECT_EQ(eventsRegistered(), 0u);

  world->install(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  EXPECT_EQ(record32(0xFE000E00, 0xB00), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BootScriptClose(), 0u);
  OnDxeSmmReadyToLock(nullptr, nullptr);
  EXPECT_EQ(OnSmmReadyToLock(nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(lockboxes.sent.empty());
  EXPECT_EQ(world->calls("AllocatePages"), 1u);
}

// ---------------------------------------------------------------------------------------------
// A module running in SMM.

class SmmRecorder : public Recorder {
protected:
  // Fake SMM Base2 services, SMRAM pool and SMM protocol notifications; its status fields choose
  // what InSmm, GetSmstLocation and the pool allocation return.
  FakeSmm smm;

  // Installs SMM Base2 after the base fixture's world exists, so startup takes the SMM path.
  void SetUp() override {
    Recorder::SetUp();
    world->install(gEfiSmmBase2ProtocolGuid, smm.base2());
  }
  // Ready-to-lock as the SMM core announces it; the DXE protocol is installed already, without
  // its notification having run.
  void smmReadyToLock() {
    world->install(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
    smm.installProtocol(gEfiSmmReadyToLockProtocolGuid);
  }
};

// In SMM, startup also allocates the SMM-resident state from the SMRAM pool, zeroes it, publishes
// it under kSmmStateToken and registers for SMM ready-to-lock, while the boot-time state stays in
// use.
TEST_F(SmmRecorder, InSmmTheStartupAlsoCreatesTheSmmResidentStateAndItsNotification) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(smm.pool.size(), 1u);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(mSmmScriptState), smm.pool[0]->data());
  EXPECT_EQ(pcd.value(kTokenSpace, kSmmStateToken), reinterpret_cast<uint64_t>(mSmmScriptState));
  EXPECT_EQ(BytesAt(mSmmScriptState, 16), Bytes(16, 0)) << "SMRAM pool comes unzeroed";
  ASSERT_EQ(smm.notifies.size(), 1u);
  EXPECT_EQ(smm.notifies[0].first, sim::Guid::fromBytes(&gEfiSmmReadyToLockProtocolGuid));
  EXPECT_NE(mScriptState, mSmmScriptState) << "the boot-time state is in use until SMM locks";
  EXPECT_EQ(eventsRegistered(), 1u);
}

TEST_F(SmmRecorder, OutsideSmmOrWithoutTheSmmTableTheSmmHalfIsSkipped) {
  struct Case {
    const char *name;
    BOOLEAN inSmm;
    EFI_STATUS inSmmStatus;
    EFI_STATUS smstStatus;
  };
  const Case cases[] = {
      {"not in SMM", FALSE, EFI_SUCCESS, EFI_SUCCESS},
      {"InSmm fails", TRUE, EFI_UNSUPPORTED, EFI_SUCCESS},
      {"GetSmstLocation fails", TRUE, EFI_SUCCESS, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    // Each case starts a fresh world, and the PCD values are cleared so a state published by an
    // earlier case is not adopted.
    start();
    world->install(gEfiSmmBase2ProtocolGuid, smm.base2());
    pcd.values.clear();
    smm.inSmm = c.inSmm;
    smm.inSmmStatus = c.inSmmStatus;
    smm.smstStatus = c.smstStatus;
    // Startup succeeds in each case, but only the boot-time state is set up.
    EXPECT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS) << c.name;
    EXPECT_NE(mScriptState, nullptr) << c.name;
    EXPECT_EQ(mSmmScriptState, nullptr) << c.name;
    EXPECT_TRUE(smm.pool.empty()) << c.name;
    EXPECT_TRUE(smm.notifies.empty()) << c.name;
  }
}

// The SMRAM pool allocation fails. Startup reports it and nothing is published or registered in
// SMM, but the boot-time state and its event remain and records still succeed.
TEST_F(SmmRecorder, WithoutSmramTheDxeHalfStaysInEffect) {
  smm.allocateStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mSmmScriptState, nullptr);
  EXPECT_TRUE(smm.notifies.empty());
  EXPECT_EQ(pcd.value(kTokenSpace, kSmmStateToken), 0u);
  EXPECT_EQ(eventsRegistered(), 1u);
  EXPECT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
}

// SMM ready-to-lock closes the boot-time table, stores the lockboxes and switches mScriptState to
// the SMM-resident copy.
TEST_F(SmmRecorder, SmmReadyToLockClosesStoresAndSwitchesToTheSmmCopy) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E30, 0x70000), EFI_SUCCESS);
  BOOT_SCRIPT_STATE *bootTime = mScriptState;
  smmReadyToLock();

  const uint32_t length = kHeader + 2 * kEntry32;
  EXPECT_EQ(mScriptState, mSmmScriptState);
  EXPECT_EQ(bootTime->Closed, 1);
  EXPECT_EQ(bootTime->SmmResident, 0);
  Bytes expected = BytesAt(bootTime, 16);
  // Byte 15 is SmmResident; the copy differs from the closed state only there.
  expected[15] = 1;
  EXPECT_EQ(BytesAt(mSmmScriptState, 16), expected) << "a copy of the closed state, SMM-resident";
  // The locked size is the closed table with its end entry: 62 bytes.
  EXPECT_EQ(mLockedScriptSize, length + 3);
  ASSERT_NE(lockboxes.find(kTableBox), nullptr);
  EXPECT_EQ(lockboxes.find(kTableBox)->data.size(), length + 3);

  const size_t sent = lockboxes.sent.size();
  // A second announcement sends no request and keeps the locked size.
  smm.installProtocol(gEfiSmmReadyToLockProtocolGuid);
  EXPECT_EQ(lockboxes.sent.size(), sent) << "a second announcement changes nothing";
  EXPECT_EQ(mLockedScriptSize, length + 3);
}

// A state already filled at the SMM token is adopted: nothing comes from the pool, and its values
// are left as found. Its first eight bytes give the address 0x1000, and its length 0x40 makes the
// locked size 0x40 + 3.
TEST_F(SmmRecorder, AnSmmModuleFindsTheSmmStateFilledAndKeepsIt) {
  alignas(8) uint8_t other[16] = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 6, 0, 1, 1};
  pcd.values[{sim::Guid::fromBytes(&kTokenSpace), kSmmStateToken}] =
      reinterpret_cast<uint64_t>(other);
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(smm.pool.empty());
  EXPECT_EQ(reinterpret_cast<uint8_t *>(mSmmScriptState), other);
  smmReadyToLock();
  EXPECT_EQ(mScriptState, mSmmScriptState);
  EXPECT_EQ(Le64(other), 0x1000u) << "not overwritten by this module's state";
  EXPECT_EQ(mLockedScriptSize, 0x40u + 3);
}

TEST_F(SmmRecorder, TheFirstSmmEntryOverwritesTheEndEntryAndSyncsOnlyItsFirstThreeBytes) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E30, 0x70000), EFI_SUCCESS);
  smmReadyToLock();
  // The locked table is 62 bytes; the first run-time entry goes at 59, over the end entry.
  const uint32_t locked = kHeader + 2 * kEntry32 + 3;
  const Bytes atClose = lockboxes.find(kTableBox)->data;
  lockboxes.sent.clear();

  ASSERT_EQ(record32(0xFE001E00, 0xCAFEF00D), EFI_SUCCESS);
  const uint32_t first = locked - 3;
  EXPECT_EQ(state().ScriptLength, first + kEntry32);
  EXPECT_EQ(tableBytes(first, kEntry32 + 3),
            Cat({MemWrite32Entry(0xFE001E00, 0xCAFEF00D), kEndEntry}));
  EXPECT_EQ(Le32(table() + 5), first + kEntry32 + 3);
  // Two updates: the 4-byte length at offset 5, and the entry bytes that fall inside the 62 stored
  // bytes. Only bytes 59 to 61 do, so that update is three bytes.
  ASSERT_EQ(lockboxes.sent.size(), 2u);
  const Request header = Decode(lockboxes.sent[0]);
  const Request entry = Decode(lockboxes.sent[1]);
  EXPECT_EQ(header.command, LOCKBOX_CMD_UPDATE);
  EXPECT_EQ(header.box, sim::Guid::fromBytes(&kTableBox));
  EXPECT_EQ(header.field32, 5u);
  // field40 is the address of the bytes to copy, here the header's length field in the table.
  EXPECT_EQ(header.field40, reinterpret_cast<uint64_t>(table() + 5));
  EXPECT_EQ(header.field48, 4u);
  EXPECT_EQ(entry.command, LOCKBOX_CMD_UPDATE);
  EXPECT_EQ(entry.field32, first);
  EXPECT_EQ(entry.field40, reinterpret_cast<uint64_t>(table() + first));
  EXPECT_EQ(entry.field48, 3u);

  // The stored table keeps its 62 bytes: the new length 85 goes in at offset 5, and the end
  // entry's three bytes become the entry's first three.
  Bytes stored = atClose;
  const Bytes newLength = Le(first + kEntry32 + 3, 4);
  std::copy(newLength.begin(), newLength.end(), stored.begin() + 5);
  stored[first] = 0x02;
  stored[first + 1] = 0x00;
  stored[first + 2] = 0x17;
  EXPECT_EQ(lockboxes.find(kTableBox)->data, stored) << "the lockbox keeps its size";
  // The close copy is never touched at run time.
  EXPECT_EQ(lockboxes.find(kBootCopyBox)->data, atClose);

  lockboxes.sent.clear();
  ASSERT_EQ(record32(0xFE001E30, 0x60000), EFI_SUCCESS);
  // The second entry starts at 82, past the 62 stored bytes, so only the length is updated.
  ASSERT_EQ(lockboxes.sent.size(), 1u) << "a later entry lies wholly beyond the stored size";
  EXPECT_EQ(Decode(lockboxes.sent[0]).field32, 5u);
  EXPECT_EQ(Le32(lockboxes.find(kTableBox)->data.data() + 5), first + 2 * kEntry32 + 3);
  EXPECT_EQ(tableBytes(first + kEntry32, kEntry32 + 3),
            Cat({MemWrite32Entry(0xFE001E30, 0x60000), kEndEntry}));
}

// Once the pages no longer match the state, the next record fetches the close copy and writes it
// back over the locked bytes. It then records as it did for the first run-time entry.
TEST_F(SmmRecorder, ATableThatNoLongerMatchesItsStateIsPutBackFromTheCloseCopy) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  smmReadyToLock();
  ASSERT_EQ(record32(0xFE001E00, 0x1), EFI_SUCCESS);
  const uint32_t locked = static_cast<uint32_t>(mLockedScriptSize);
  const Bytes atClose = lockboxes.find(kBootCopyBox)->data;
  std::fill(table(), table() + locked + kEntry32, 0x5A); // the pages were overwritten
  lockboxes.sent.clear();

  ASSERT_EQ(record32(0xFE002E00, 0x2), EFI_SUCCESS);
  std::vector<uint32_t> commands;
  for (const SentMessage &m : lockboxes.sent)
    commands.push_back(Decode(m).command);
  // A fetch, then three updates: the put-back over bytes 0 to locked, the header length, and the
  // three entry bytes over the stored end entry.
  EXPECT_EQ(commands, (std::vector<uint32_t>{LOCKBOX_CMD_FETCH, LOCKBOX_CMD_UPDATE,
                                             LOCKBOX_CMD_UPDATE, LOCKBOX_CMD_UPDATE}));
  const Request fetch = Decode(lockboxes.sent[0]);
  EXPECT_EQ(fetch.box, sim::Guid::fromBytes(&kBootCopyBox));
  EXPECT_EQ(fetch.field40, locked) << "asked for the size stored at close";
  const Request restore = Decode(lockboxes.sent[1]);
  EXPECT_EQ(restore.field32, 0u);
  EXPECT_EQ(restore.field48, locked);

  // The run-time entry made before the overwrite is gone: the new entry sits at locked - 3, just
  // as the first one did.
  EXPECT_EQ(state().ScriptLength, locked - 3 + kEntry32);
  Bytes expected(atClose.begin(), atClose.end() - 3);
  const Bytes entry = MemWrite32Entry(0xFE002E00, 0x2);
  expected.insert(expected.end(), entry.begin(), entry.end());
  expected.insert(expected.end(), kEndEntry.begin(), kEndEntry.end());
  // The expected table is the close copy without its end entry, plus the new entry and end entry,
  // with the length at offset 5 set to the total.
  const Bytes length = Le(expected.size(), 4);
  std::copy(length.begin(), length.end(), expected.begin() + 5);
  EXPECT_EQ(tableBytes(0, expected.size()), expected);
}

// One way the put-back can fail, with a function that breaks the fake lockbox service to match.
struct PutBackFailure {
  const char *name;
  bool fetchFails; // else the fetch works and storing the fetched copy fails
  void (*breakIt)(FakeLockboxService &);
};

// A 20-byte close copy is shorter than the 62 bytes asked for, so its fetch fails like a missing
// box.
const PutBackFailure kPutBackFailures[] = {
    {"BootCopyMissing", true,
     [](FakeLockboxService &l) { l.boxes.erase(sim::Guid::fromBytes(&kBootCopyBox)); }},
    {"BootCopyShorterThanTheTableAtClose", true,
     [](FakeLockboxService &l) { l.boxes[sim::Guid::fromBytes(&kBootCopyBox)].data.resize(20); }},
    {"ServiceDoesNotAnswer", true, [](FakeLockboxService &l) { l.answers = false; }},
    {"TableLockboxCannotBeUpdated", false,
     [](FakeLockboxService &l) { l.boxes.erase(sim::Guid::fromBytes(&kTableBox)); }},
};

// Lets googletest print the case by name.
void PrintTo(const PutBackFailure &c, std::ostream *os) {
  *os << c.name;
}

class SmmRecorderPutBack : public SmmRecorder,
                           public ::testing::WithParamInterface<PutBackFailure> {};

// Changing the first entry's value and the header length makes the table stop matching its state.
// The next record therefore tries the put-back, which fails here.
TEST_P(SmmRecorderPutBack, NothingIsRecordedAndNoUnfetchedByteIsStored) {
  const PutBackFailure &c = GetParam();
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  smmReadyToLock();
  ASSERT_EQ(record32(0xFE001E00, 0x1), EFI_SUCCESS);
  const uint32_t locked = static_cast<uint32_t>(mLockedScriptSize);
  // Written after the close: the recorded value and the header's length.
  const Bytes forged = Le(0xDEADBEEF, 4);
  // kHeader + 19 is the value field just after the first entry's 19-byte head.
  std::copy(forged.begin(), forged.end(), table() + kHeader + 19);
  const Bytes longer = Le(Le32(table() + 5) + 0x100, 4);
  std::copy(longer.begin(), longer.end(), table() + 5);
  const Bytes stored = lockboxes.find(kTableBox)->data;
  c.breakIt(lockboxes);
  const BOOT_SCRIPT_STATE before = state();
  // Where the next entry would go: over the end entry, or behind the run-time entry.
  const Bytes tail = tableBytes(locked - 3, 2 * kEntry32 + 3);
  lockboxes.sent.clear();

  EXPECT_EQ(record32(0xFE002E00, 0x2), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(BytesAt(&state(), 16), BytesAt(&before, 16));
  // If the table box still exists, it must hold the bytes stored before, never the changed ones.
  if (const StoredLockbox *box = lockboxes.find(kTableBox)) {
    EXPECT_EQ(box->data, stored) << "the last good table stays stored";
  }
  // When the fetch fails, no update is sent at all, and the bytes where the entry would go stay as
  // they were.
  if (c.fetchFails) {
    for (const SentMessage &m : lockboxes.sent)
      EXPECT_NE(Decode(m).command, LOCKBOX_CMD_UPDATE) << "nothing goes to a lockbox";
    EXPECT_EQ(tableBytes(locked - 3, 2 * kEntry32 + 3), tail) << "no entry was written";
  }
}

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(WhenTheCloseCopyCannotBePutBack, SmmRecorderPutBack,
                         ::testing::ValuesIn(kPutBackFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// A run-time record whose table lockbox update is refused: the record fails, the pages and the
// stored table read as before it (or, when putting the length back is refused as well, the
// stored table keeps a length its end entry does not match, which resume refuses whole), and the
// next record is stored as if the failed one had never been made.
struct UpdateRefusal {
  const char *name;
  int entriesBefore;        // run-time entries already recorded: 0, the next one overwrites the
                            // end entry inside the stored table; 1, it lies wholly beyond it
  std::set<size_t> refused; // positions among the record's requests: 0 the header's length,
                            // 1 the entry's head, 2 the length put back
  bool lockboxAsBefore;
};

// With 0 earlier entries the next entry overwrites the stored end entry, so the record sends the
// length and then the entry's head. With 1 the entry lies beyond the stored bytes, so only the
// length is sent, and it is refused here.
const UpdateRefusal kUpdateRefusals[] = {
    {"FirstEntryHeaderLength", 0, {0}, true},
    {"FirstEntryHead", 0, {1}, true},
    {"FirstEntryHeadAndTheLengthPutBack", 0, {1, 2}, false},
    {"LaterEntryHeaderLength", 1, {0}, true},
};

void PrintTo(const UpdateRefusal &c, std::ostream *os) {
  *os << c.name;
}

class SmmRecorderUpdateRefused : public SmmRecorder,
                                 public ::testing::WithParamInterface<UpdateRefusal> {};

TEST_P(SmmRecorderUpdateRefused, TheRecordFailsAndLeavesTableAndLockboxAsTheyWere) {
  const UpdateRefusal &c = GetParam();
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  smmReadyToLock();
  for (int i = 0; i < c.entriesBefore; ++i)
    ASSERT_EQ(record32(0xFE001E00, 0x1), EFI_SUCCESS);
  const uint32_t locked = static_cast<uint32_t>(mLockedScriptSize);
  const BOOT_SCRIPT_STATE before = state();
  const Bytes pages = tableBytes(0, before.ScriptLength + 3);
  const Bytes stored = lockboxes.find(kTableBox)->data;
  lockboxes.sent.clear();
  // Refused positions count only this record's requests, since sent was just cleared.
  lockboxes.refused = c.refused;

  EXPECT_EQ(record32(0xFE002E00, 0x2), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(BytesAt(&state(), 16), BytesAt(&before, 16));
  // The pages are restored: the end entry and the header length are back.
  EXPECT_EQ(tableBytes(0, before.ScriptLength + 3), pages) << "end entry and length put back";
  const Bytes &now = lockboxes.find(kTableBox)->data;
  if (c.lockboxAsBefore) {
    EXPECT_EQ(now, stored);
  } else {
    // When the length put-back is refused too, the stored length stays at the new value, 23 + 3
    // beyond the old end. The stored tail still holds the old end entry.
    EXPECT_EQ(Le32(now.data() + 5), before.ScriptLength + 3 + kEntry32);
    EXPECT_EQ(Bytes(now.end() - 3, now.end()), Bytes(stored.end() - 3, stored.end()))
        << "the entry's head never reached the lockbox";
  }

  lockboxes.refused.clear();
  // The next record succeeds and takes the place the refused one would have had.
  ASSERT_EQ(record32(0xFE003E00, 0x3), EFI_SUCCESS) << "the next record tries again";
  EXPECT_EQ(state().ScriptLength, before.ScriptLength + kEntry32);
  EXPECT_EQ(tableBytes(before.ScriptLength, kEntry32 + 3),
            Cat({MemWrite32Entry(0xFE003E00, 0x3), kEndEntry}));
  Bytes expected = stored;
  const Bytes length = Le(before.ScriptLength + kEntry32 + 3, 4);
  std::copy(length.begin(), length.end(), expected.begin() + 5);
  // Only a first run-time entry overlaps the stored bytes, so only then do its first three bytes
  // replace the stored end entry.
  if (c.entriesBefore == 0) {
    const Bytes head = MemWrite32Entry(0xFE003E00, 0x3);
    std::copy(head.begin(), head.begin() + 3, expected.end() - 3);
  }
  EXPECT_EQ(lockboxes.find(kTableBox)->data, expected);
  EXPECT_EQ(expected.size(), locked) << "the lockbox keeps its size";
}

INSTANTIATE_TEST_SUITE_P(WhenARunTimeLockboxUpdateIsRefused, SmmRecorderUpdateRefused,
                         ::testing::ValuesIn(kUpdateRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// With the SMM copy in use no pages are allocated. 251-byte entries (19 + 29 × 8) are added until
// the next one plus the end entry would pass 6 pages, and that one is refused with state and table
// unchanged.
TEST_F(SmmRecorder, InSmmTheReservePagesAreAllThereIs) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(record32(0xFE000E00, 0xB00), EFI_SUCCESS);
  smmReadyToLock();
  uint8_t source[232] = {};
  const uint32_t entry = 19 + sizeof source;
  while (state().ScriptLength + entry + 3 <= 6 * kPage)
    ASSERT_EQ(BootScriptRecordMemWrite(3, 0x1000, 29, source), EFI_SUCCESS);
  const BOOT_SCRIPT_STATE full = state();
  const Bytes contents = tableBytes(0, full.ScriptLength + 3);

  EXPECT_EQ(BootScriptRecordMemWrite(3, 0x1000, 29, source), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BytesAt(&state(), 16), BytesAt(&full, 16));
  EXPECT_EQ(tableBytes(0, full.ScriptLength + 3), contents) << "end entry and table unchanged";
  EXPECT_EQ(world->calls("AllocatePages"), 2u) << "nothing allocated after ready-to-lock";
}

// A table never created before SMM ready-to-lock stays empty: the SMM copy has no table address,
// and records fail.
TEST_F(SmmRecorder, AnEmptyTableClosedAtSmmReadyToLockTakesNoEntries) {
  ASSERT_EQ(BootScriptRecorderInit(nullptr, nullptr), EFI_SUCCESS);
  smmReadyToLock();
  EXPECT_EQ(mScriptState, mSmmScriptState);
  EXPECT_EQ(state().ScriptBase, 0u);
  EXPECT_EQ(record32(0xFE000E00, 0xB00), EFI_OUT_OF_RESOURCES);
}

} // namespace
