// Unloaded driver images: a notification whose function lies in an image the platform unloaded
// is reported and not run, and everything else goes on.
#include "policy_services_fixture.h"

#include "firmware/uefi/event_groups.h"
#include "sim/module_image.h"
#include "sim/services/smm/smm_services.h"

#include <gtest/gtest.h>

namespace {

using policy_test::ServicesFixture;

// Must match the probe's counter GUID byte for byte; otherwise the probe's LocateProtocol fails
// and its entry returns EFI_NOT_FOUND.
constexpr EFI_GUID kProbeCounterProtocolGuid = {
    0x5D0C7A1E, 0x3B52, 0x4E0F, {0x9A, 0x61, 0x2C, 0x84, 0x17, 0xF3, 0xB0, 0x4D}};
const sim::Guid kReadyToBoot = sim::Guid::fromBytes(&gEfiEventReadyToBootGuid);
const sim::Guid kSmmReadyToLock = sim::Guid::fromBytes(&gEfiSmmReadyToLockProtocolGuid);

using Entry = EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE *);

// Counts both of the test's own callbacks together; SetUp resets it to 0.
int gOwnRuns = 0;
VOID EFIAPI OwnReadyToBoot(EFI_EVENT, VOID *) {
  ++gOwnRuns;
}
EFI_STATUS EFIAPI OwnSmmReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  ++gOwnRuns;
  return EFI_SUCCESS;
}

// SetUp puts SMM base2 and the counter in the DXE database before any probe runs, because the
// probe's entry locates both.
class UnloadTest : public ServicesFixture {
protected:
  std::unique_ptr<sim::SmmServices> smm;
  sim::ModuleImage probe{"PolicyServicesProbe",
                         sim::defaultModuleDirectory() / "PolicyServicesProbe.so"};
  UINT32 counter = 0;

  void SetUp() override {
    ServicesFixture::SetUp();
    smm = std::make_unique<sim::SmmServices>(*dxe);
    dxe->addProtocol(dxe->createHandle(), sim::Guid::fromBytes(&gEfiSmmBase2ProtocolGuid),
                     smm->base2());
    dxe->addProtocol(dxe->createHandle(), sim::Guid::fromBytes(&kProbeCounterProtocolGuid),
                     &counter);
    gOwnRuns = 0;
  }
  void TearDown() override { smm.reset(); }

  // Runs the probe's entry as the platform runs an SMM-capable driver's: inside SMM.
  EFI_STATUS runEntry(sim::ModuleInstance &instance) {
    auto *entry = instance.entry<Entry>("ProbeEntryPoint");
    EXPECT_NE(entry, nullptr);
    if (!entry)
      return EFI_NOT_FOUND;
    // Inside the scope the probe's InSmm check succeeds, so it registers its SMM ready-to-lock
    // notification as well as its ready-to-boot event.
    sim::SmmScope inSmm(*smm);
    return entry(dxe->addLoadedImage(dxe->createHandle()), dxe->systemTable());
  }
};

TEST_F(UnloadTest, NotificationsIntoAnUnloadedImageAreReportedNotRun) {
  auto instance = probe.instantiate();
  ASSERT_EQ(runEntry(*instance), EFI_LOAD_ERROR);
  dxe->signalGroup(kReadyToBoot);
  ASSERT_EQ(smm->installSmmProtocol(kSmmReadyToLock, nullptr), EFI_SUCCESS);
  // 0x101 is 1 from the ready-to-boot notification plus 0x100 from the SMM ready-to-lock one.
  ASSERT_EQ(counter, 0x101u) << "while loaded, both notifications run";

  const void *entryAddress = instance->symbol("ProbeEntryPoint");
  ASSERT_TRUE(instance->contains(entryAddress));
  instance->unload();
  // markUnloaded gives dxe the unloaded image's address ranges. Calls into those ranges are then
  // refused and recorded in blockedCalls.
  dxe->markUnloaded(instance->ranges(), instance->name());
  EXPECT_TRUE(instance->unloaded());
  EXPECT_EQ(instance->symbol("ProbeEntryPoint"), nullptr);
  EXPECT_TRUE(instance->contains(entryAddress)) << "the range is kept";

  // Notifications of the test's own keep running around the refused ones.
  EFI_EVENT own = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OwnReadyToBoot, nullptr,
                              &gEfiEventReadyToBootGuid, &own),
            EFI_SUCCESS);
  VOID *registration = nullptr;
  ASSERT_EQ(smm->smst()->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid,
                                                   OwnSmmReadyToLock, &registration),
            EFI_SUCCESS);
  trace.enable(true);
  dxe->signalGroup(kReadyToBoot);
  ASSERT_EQ(smm->installSmmProtocol(kSmmReadyToLock, nullptr), EFI_SUCCESS);

  EXPECT_EQ(counter, 0x101u) << "nothing ran in the unloaded image";
  // Both of the test's callbacks ran. The probe's two were refused: the event first, because
  // signalGroup comes before installSmmProtocol.
  EXPECT_EQ(gOwnRuns, 2);
  const auto &blocked = dxe->blockedCalls();
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].module, "PolicyServicesProbe");
  EXPECT_EQ(blocked[0].what.rfind("event notify ", 0), 0u) << blocked[0].what;
  EXPECT_EQ(blocked[1].what.rfind("SMM notify ", 0), 0u) << blocked[1].what;
  EXPECT_TRUE(instance->contains(reinterpret_cast<const void *>(blocked[0].address)));
  // Each refused call leaves one "svc blocked" line naming the unloaded module.
  size_t blockedLines = 0;
  for (const auto &line : svcLines())
    blockedLines += line.rfind("svc blocked ", 0) == 0 &&
                    line.find("PolicyServicesProbe was unloaded") != std::string::npos;
  EXPECT_EQ(blockedLines, 2u);
}

// If a new instance overlapped the unloaded ranges, its own callbacks would be refused too. Each
// loop pass adds one live ready-to-boot event and signals once. On pass 3, the three live
// instances bring counter to 3, and the first image's event has been refused once per signal, so
// blockedCalls holds 3.
TEST_F(UnloadTest, ALaterImageIsNeverMappedWhereAnUnloadedOneWas) {
  auto first = probe.instantiate();
  ASSERT_EQ(runEntry(*first), EFI_LOAD_ERROR);
  first->unload();
  dxe->markUnloaded(first->ranges(), first->name());

  // The next instances' notifications are theirs, and run.
  std::vector<std::unique_ptr<sim::ModuleInstance>> loaded;
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    loaded.push_back(probe.instantiate());
    for (const auto &r : loaded.back()->ranges())
      for (const auto &q : first->ranges())
        EXPECT_TRUE(r.end <= q.begin || r.begin >= q.end) << "overlaps the unloaded image";
    ASSERT_EQ(runEntry(*loaded.back()), EFI_LOAD_ERROR);
    counter = 0;
    dxe->signalGroup(kReadyToBoot);
    EXPECT_EQ(counter, i) << "every loaded instance's notification ran";
    EXPECT_EQ(dxe->blockedCalls().size(), i) << "the unloaded one's was refused";
  }
}

} // namespace
