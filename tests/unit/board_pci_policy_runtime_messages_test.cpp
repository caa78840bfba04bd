// The driver built for platforms whose SMM communication takes messages only from
// runtime-services data: one page obtained at start-up carries every lockbox message.
#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "tests/unit/board_pci_policy_fakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

// Fails the build, rather than the tests, when compiled for the other message-buffer mode.
static_assert(LOCKBOX_MESSAGES_IN_RUNTIME_DATA == 1, "this test needs the runtime-data build");

namespace {

using namespace bpp_test;

// Every AllocatePages and FreePages the driver makes, seen on the way to the services.
struct PageCall {
  // true for AllocatePages and false for FreePages; a free fills type and memoryType with fixed
  // filler values.
  bool allocate;
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memoryType;
  UINTN pages;
  EFI_PHYSICAL_ADDRESS address; // in: the limit (allocate); the address freed
};
// These are globals because the watchers are plain EFIAPI function pointers with nowhere to keep a
// context. SetUp points them at the fixture, and TearDown clears gPageCalls.
std::vector<PageCall> *gPageCalls;
EFI_ALLOCATE_PAGES gRealAllocatePages;
EFI_FREE_PAGES gRealFreePages;

EFI_STATUS EFIAPI WatchAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  // *Memory is read before the real call overwrites it, so for AllocateMaxAddress the log keeps
  // the limit rather than the address obtained.
  gPageCalls->push_back({true, Type, MemoryType, Pages, *Memory});
  return gRealAllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI WatchFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  gPageCalls->push_back({false, AllocateAnyPages, EfiReservedMemoryType, Pages, Memory});
  return gRealFreePages(Memory, Pages);
}

const EFI_GUID kBoxName = {
    0x0C0FFEE0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

class RuntimeMessages : public ::testing::Test {
protected:
  // Taking faults lets a subclass make chosen services fail.
  explicit RuntimeMessages(std::vector<sim::FaultRule> faults = {}) : world(std::move(faults)) {}

  DxeWorld world;
  FakeLockboxService service;
  std::vector<PageCall> pageCalls;
  // Only the first four bytes are set (1, 2, 3, 4); the rest are zero.
  uint8_t data[16] = {1, 2, 3, 4};

  void SetUp() override {
    StartModule(world.systemTable());
    gPageCalls = &pageCalls;
    gRealAllocatePages = world.bs()->AllocatePages;
    gRealFreePages = world.bs()->FreePages;
    // The boot-services table is patched in place, so page calls made through it from here on pass
    // the watchers.
    world.bs()->AllocatePages = WatchAllocatePages;
    world.bs()->FreePages = WatchFreePages;
    world.install(gEfiSmmCommunicationProtocolGuid, service.protocol());
  }
  void TearDown() override {
    // Released while the watchers and gPageCalls are still live, so the free is logged into this
    // test's vector.
    LockboxMessageBufferRelease();
    world.bs()->AllocatePages = gRealAllocatePages;
    world.bs()->FreePages = gRealFreePages;
    gPageCalls = nullptr;
    // Clears mLockboxMessageBuffer along with the other globals, so the next test starts without a
    // page.
    ResetModuleVariables();
  }
  uint64_t page() const { return reinterpret_cast<uint64_t>(mLockboxMessageBuffer); }
};

TEST_F(RuntimeMessages, OnePageOfRuntimeDataBelow4GiBIsObtainedOnce) {
  ASSERT_EQ(LockboxMessageBufferInit(), EFI_SUCCESS);
  // A second init reuses the existing page, so there is still only one page call.
  ASSERT_EQ(LockboxMessageBufferInit(), EFI_SUCCESS);
  ASSERT_EQ(pageCalls.size(), 1u);
  EXPECT_TRUE(pageCalls[0].allocate);
  EXPECT_EQ(pageCalls[0].type, AllocateMaxAddress);
  EXPECT_EQ(pageCalls[0].memoryType, EfiRuntimeServicesData);
  EXPECT_EQ(pageCalls[0].pages, 1u);
  // The limit 0xFFFFFFFF keeps the page below 4 GiB.
  EXPECT_EQ(pageCalls[0].address, 0xFFFFFFFFu);
  EXPECT_NE(page(), 0u);
  EXPECT_LT(page(), uint64_t{1} << 32);

  LockboxMessageBufferRelease();
  ASSERT_EQ(pageCalls.size(), 2u);
  EXPECT_FALSE(pageCalls[1].allocate);
  EXPECT_EQ(pageCalls[1].pages, 1u);
  EXPECT_EQ(mLockboxMessageBuffer, nullptr);
}

TEST_F(RuntimeMessages, EveryRequestTravelsInThePageAndItsAnswerComesBack) {
  ASSERT_EQ(LockboxMessageBufferInit(), EFI_SUCCESS);
  struct Case {
    const char *name;
    std::function<EFI_STATUS()> call;
    UINTN commSize;
    EFI_STATUS wanted;
  };
  // 2 is smaller than the 4 bytes stored, so the fetch below is refused.
  UINTN length = 2;
  uint8_t fetched[16] = {};
  // Trace: store gives {1,2,3,4}, and updating offset 1 with data's first two bytes {1,2} gives
  // {1,1,2,4}. The fetch with length 2 gets EFI_BUFFER_TOO_SMALL and a length of 4. The sizes 72,
  // 80, 64 and 72 are the 24-byte head plus requests of 48, 56, 40 and 48 bytes.
  const std::vector<Case> cases = {
      {"store", [&] { return LockboxStore(&kBoxName, data, 4); }, 72, EFI_SUCCESS},
      {"update", [&] { return LockboxUpdate(&kBoxName, 1, data, 2); }, 80, EFI_SUCCESS},
      {"attributes", [&] { return LockboxSetAttributes(&kBoxName, LOCKBOX_RESTORE_IN_PLACE); }, 64,
       EFI_SUCCESS},
      // Too small a buffer: the service answers with the size it needs.
      {"fetch", [&] { return LockboxFetch(&kBoxName, fetched, &length); }, 72,
       EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    const size_t before = service.sent.size();
    EXPECT_EQ(c.call(), c.wanted) << c.name;
    ASSERT_EQ(service.sent.size(), before + 1) << c.name;
    // Every message lies in the page, not in the caller's frame.
    EXPECT_EQ(service.sent.back().address, page()) << c.name;
    EXPECT_EQ(service.sent.back().commSize, c.commSize) << c.name;
  }
  EXPECT_EQ(length, 4u) << "the fetched length is read back from the page";
  const StoredLockbox *box = service.find(kBoxName);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->data, (std::vector<uint8_t>{1, 1, 2, 4}));
  EXPECT_EQ(box->attributes, LOCKBOX_RESTORE_IN_PLACE);
}

TEST_F(RuntimeMessages, AnUnansweredRequestStillReportsAllOnes) {
  ASSERT_EQ(LockboxMessageBufferInit(), EFI_SUCCESS);
  service.answers = false;
  // Nobody writes the status, so the all-ones value the request was sent with comes back.
  EXPECT_EQ(LockboxStore(&kBoxName, data, 4), LOCKBOX_STATUS_UNANSWERED);
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0].address, page());
}

class RuntimeMessagesWithoutPages : public RuntimeMessages {
protected:
  // Every AllocatePages in these tests fails with EFI_OUT_OF_RESOURCES.
  RuntimeMessagesWithoutPages() : RuntimeMessages({{"AllocatePages", 0, EFI_OUT_OF_RESOURCES}}) {}
};

TEST_F(RuntimeMessagesWithoutPages, WithoutThePageMessagesStayInTheCallersFrame) {
  EXPECT_EQ(LockboxMessageBufferInit(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mLockboxMessageBuffer, nullptr);
  EXPECT_EQ(LockboxStore(&kBoxName, data, 4), EFI_SUCCESS);
  ASSERT_EQ(service.sent.size(), 1u);
  // The message still goes out from a real address and at the same 72-byte size, though not from
  // any page.
  EXPECT_NE(service.sent[0].address, 0u);
  EXPECT_EQ(service.sent[0].commSize, 72u);
}

} // namespace
