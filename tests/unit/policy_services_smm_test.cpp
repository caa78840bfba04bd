// The SMM base protocol and the SMM system table: the in-SMM flag and its scope, the SMRAM pool,
// the SMM protocol database with its notifications, and fault injection on every member the PCI
// policy driver calls.
#include "policy_services_fixture.h"

#include "firmware/uefi/event_groups.h"
#include "sim/services/smm/smm_services.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using policy_test::ServicesFixture;

// Notifications registered under this GUID must never run when ready-to-lock is installed.
constexpr EFI_GUID kOtherProtocol = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
// This is the sim::Guid form of ready-to-lock, used to install it and to compare against logged
// calls.
const sim::Guid kReadyToLock = sim::Guid::fromBytes(&gEfiSmmReadyToLockProtocolGuid);

// What the SMM notifications below saw; EFIAPI callbacks have no context of their own.
struct NotifyLog {
  // who is 1 for First, 2 for Second and 3 for Withdrawing. inSmm holds what InSmm reported while
  // the notification ran.
  struct Call {
    int who;
    sim::Guid protocol;
    VOID *interface;
    EFI_HANDLE handle;
    BOOLEAN inSmm;
  };
  // gLog points at the live test's log only between SetUp and TearDown, because the callbacks have
  // no other way to reach it.
  std::vector<Call> calls;
  EFI_SMM_BASE2_PROTOCOL *base2 = nullptr;
  VOID *withdraw = nullptr; // a registration the "withdrawing" notification takes back
} *gLog = nullptr;

// Asks InSmm through log.base2, so base2 must be set before any notification runs; start() sets
// it.
void note(int who, const EFI_GUID *p, VOID *i, EFI_HANDLE h) {
  BOOLEAN in = FALSE;
  gLog->base2->InSmm(gLog->base2, &in);
  gLog->calls.push_back({who, sim::Guid::fromBytes(p), i, h, in});
}
EFI_STATUS EFIAPI First(const EFI_GUID *p, VOID *i, EFI_HANDLE h) {
  note(1, p, i, h);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Second(const EFI_GUID *p, VOID *i, EFI_HANDLE h) {
  note(2, p, i, h);
  return EFI_SUCCESS;
}
// Registering with a null function withdraws the registration held in gLog->withdraw.
// GetSmstLocation succeeds here because notifications run inside SMM.
EFI_STATUS EFIAPI Withdrawing(const EFI_GUID *p, VOID *i, EFI_HANDLE h) {
  note(3, p, i, h);
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  gLog->base2->GetSmstLocation(gLog->base2, &smst);
  smst->SmmRegisterProtocolNotify(p, nullptr, &gLog->withdraw);
  return EFI_SUCCESS;
}

// Members are public because the fault table's lambdas receive an SmmTest& and reach them from
// outside.
class SmmTest : public ServicesFixture {
public: // the fault table's calls reach the fixture from outside
  std::unique_ptr<sim::SmmServices> smm;
  EFI_SMM_BASE2_PROTOCOL *base2 = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  NotifyLog log;

  // Each restart makes a new SmmServices, so base2, smst and log.base2 are all taken again from
  // it.
  void start(std::vector<sim::FaultRule> rules = {}) {
    smm.reset();
    startServices(std::move(rules));
    smm = std::make_unique<sim::SmmServices>(*dxe);
    base2 = smm->base2();
    smst = smm->smst();
    log.base2 = base2;
  }
  // gLog is set after start() so that the log already points at the current base2.
  void SetUp() override {
    start();
    gLog = &log;
  }
  void TearDown() override {
    gLog = nullptr;
    smm.reset();
  }
  BOOLEAN inSmm() {
    // 2 is neither TRUE nor FALSE, so a call that returns without writing the flag shows up as 2.
    BOOLEAN in = 2;
    EXPECT_EQ(base2->InSmm(base2, &in), EFI_SUCCESS);
    return in;
  }
};

TEST_F(SmmTest, TheTableIsReachableOnlyInsideAnSmmScope) {
  EFI_SMM_SYSTEM_TABLE2 *table = nullptr;
  EXPECT_EQ(inSmm(), FALSE);
  // Outside SMM there is no table: GetSmstLocation answers EFI_UNSUPPORTED and leaves the pointer
  // null.
  EXPECT_EQ(base2->GetSmstLocation(base2, &table), EFI_UNSUPPORTED);
  EXPECT_EQ(table, nullptr);
  {
    sim::SmmScope outer(*smm);
    EXPECT_EQ(inSmm(), TRUE);
    {
      sim::SmmScope inner(*smm);
      EXPECT_EQ(inSmm(), TRUE);
    }
    // Leaving an SmmScope restores the state it found, not FALSE.
    EXPECT_EQ(inSmm(), TRUE) << "the inner scope gives back the state it found";
    ASSERT_EQ(base2->GetSmstLocation(base2, &table), EFI_SUCCESS);
    EXPECT_EQ(table, smst);
    EXPECT_EQ(table->Hdr.Signature, SMM_SMST_SIGNATURE);
  }
  EXPECT_EQ(inSmm(), FALSE);

  // The null-argument checks run inside a scope, so the EFI_UNSUPPORTED answer given outside SMM
  // cannot hide them.
  sim::SmmScope in(*smm);
  EXPECT_EQ(base2->InSmm(base2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base2->GetSmstLocation(base2, nullptr), EFI_INVALID_PARAMETER);
  BOOLEAN flag = FALSE;
  EXPECT_EQ(base2->InSmm(nullptr, &flag), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base2->GetSmstLocation(nullptr, &table), EFI_INVALID_PARAMETER);
}

// SMRAM pool blocks come from the SMRAM range, below 4 GiB and outside boot-services memory. Each
// pool frees only its own blocks. SmmAllocatePool takes only runtime memory types. A block that is
// already freed is refused, and livePoolBlocks of 0 shows nothing was left allocated.
TEST_F(SmmTest, SmramPoolIsSeparateFromBootServicesMemory) {
  VOID *p = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &p), EFI_SUCCESS);
  EXPECT_TRUE(smm->smram().contains(reinterpret_cast<uint64_t>(p), 16));
  EXPECT_FALSE(dxe->memory().contains(reinterpret_cast<uint64_t>(p), 1));
  EXPECT_LT(reinterpret_cast<uint64_t>(p) + 16, 1ull << 32);
  EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER) << "not boot services pool";
  VOID *dxePool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &dxePool), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(dxePool), EFI_INVALID_PARAMETER) << "not SMRAM";
  EXPECT_EQ(smst->SmmFreePool(p), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(p), EFI_INVALID_PARAMETER) << "already freed";
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 16, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesCode, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smm->smram().livePoolBlocks(), 0u);
}

TEST_F(SmmTest, InstallingRunsMatchingNotificationsInSmmInRegistrationOrder) {
  VOID *r1 = nullptr, *r2 = nullptr, *other = nullptr;
  // Second is registered before First, so a call order of 2 then 1 shows the notifications run in
  // registration order. The kOtherProtocol registration must not run.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, Second, &r2),
            EFI_SUCCESS);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, First, &r1),
            EFI_SUCCESS);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kOtherProtocol, First, &other), EFI_SUCCESS);
  EXPECT_TRUE(log.calls.empty()) << "registering runs nothing";

  int marker = 0;
  ASSERT_EQ(smm->installSmmProtocol(kReadyToLock, &marker), EFI_SUCCESS);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].who, 2);
  EXPECT_EQ(log.calls[1].who, 1);
  for (const auto &c : log.calls) {
    EXPECT_EQ(c.protocol, kReadyToLock);
    EXPECT_EQ(c.interface, &marker);
    // handles().back() is the handle that installSmmProtocol created.
    EXPECT_EQ(c.handle, smm->handles().back());
    EXPECT_EQ(c.inSmm, TRUE) << "notifications run in SMM";
  }
  EXPECT_EQ(inSmm(), FALSE) << "and SMM is left afterwards";

  // The SMM database is not the DXE one.
  VOID *found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&gEfiSmmReadyToLockProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &marker);
  EXPECT_EQ(bs->LocateProtocol(&gEfiSmmReadyToLockProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  // A registration hands out each new installation once.
  EXPECT_EQ(smst->SmmLocateProtocol(&gEfiSmmReadyToLockProtocolGuid, r1, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &marker);
  // r1 already handed out the one installation, so a second lookup through r1 finds nothing.
  EXPECT_EQ(smst->SmmLocateProtocol(&gEfiSmmReadyToLockProtocolGuid, r1, &found), EFI_NOT_FOUND);

  // Without a function the registration is withdrawn; only once.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &r2),
            EFI_SUCCESS);
  // Once withdrawn, the same registration is not found again.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &r2),
            EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&kOtherProtocol, nullptr, &r1), EFI_NOT_FOUND)
      << "a registration is withdrawn under its own protocol";
  log.calls.clear();
  EFI_HANDLE h = nullptr;
  // A null handle makes a new handle. Only First runs, because Second's registration was withdrawn
  // above.
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &gEfiSmmReadyToLockProtocolGuid,
                                              EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].who, 1);
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&h, &gEfiSmmReadyToLockProtocolGuid,
                                              EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER)
      << "twice on one handle";
  // A null protocol or a null registration out-pointer is refused before anything is recorded.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(nullptr, First, &r1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&kOtherProtocol, First, nullptr),
            EFI_INVALID_PARAMETER);
}

// Withdrawing is registered first and withdraws Second's registration, which is held in
// log.withdraw, while dispatch is under way. registrations()[1] is Second's: it is inactive and
// never ran.
TEST_F(SmmTest, ANotificationWithdrawnByAnEarlierOneDoesNotRun) {
  VOID *first = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, Withdrawing, &first),
            EFI_SUCCESS);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, Second, &log.withdraw),
            EFI_SUCCESS);
  ASSERT_EQ(smm->installSmmProtocol(kReadyToLock, nullptr), EFI_SUCCESS);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].who, 3);
  EXPECT_FALSE(smm->registrations()[1]->active);
  EXPECT_EQ(smm->registrations()[1]->runs, 0u);
}

TEST_F(SmmTest, InjectedFaultsReturnTheirStatusAndDoNoWork) {
  // call returns the status the member gave. For members that report through an output, an output
  // that was written turns into EFI_SUCCESS, so a fault that still did the work fails the check.
  // nothingDone then checks that no state changed.
  struct Case {
    const char *member;
    std::function<EFI_STATUS(SmmTest &)> call;
    std::function<bool(SmmTest &)> nothingDone;
  };
  const Case cases[] = {
      {"InSmm",
       [](SmmTest &t) {
         BOOLEAN in = 2;
         const EFI_STATUS s = t.base2->InSmm(t.base2, &in);
         return in == 2 ? s : EFI_SUCCESS;
       },
       [](SmmTest &) { return true; }},
      {"GetSmstLocation",
       [](SmmTest &t) {
         EFI_SMM_SYSTEM_TABLE2 *table = nullptr;
         const EFI_STATUS s = t.base2->GetSmstLocation(t.base2, &table);
         return table ? EFI_SUCCESS : s;
       },
       [](SmmTest &) { return true; }},
      {"SmmAllocatePool",
       [](SmmTest &t) {
         VOID *p = nullptr;
         return t.smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &p);
       },
       [](SmmTest &t) { return t.smm->smram().livePoolBlocks() == 0; }},
      {"SmmFreePool",
       [](SmmTest &t) {
         // The block comes straight from SMRAM and not through smst, so the fault rule is not used
         // up. One live block afterwards shows the failed free released nothing.
         VOID *p = t.smm->smram().allocatePool(8);
         return t.smst->SmmFreePool(p);
       },
       [](SmmTest &t) { return t.smm->smram().livePoolBlocks() == 1; }},
      {"SmmRegisterProtocolNotify",
       [](SmmTest &t) {
         VOID *r = nullptr;
         return t.smst->SmmRegisterProtocolNotify(&kOtherProtocol, First, &r);
       },
       [](SmmTest &t) { return t.smm->registrations().empty(); }},
      {"SmmLocateProtocol",
       [](SmmTest &t) {
         // An installation exists first, so a null interface afterwards can only come from the
         // injected fault.
         t.smm->installSmmProtocol(kReadyToLock, &t);
         VOID *i = nullptr;
         const EFI_STATUS s =
             t.smst->SmmLocateProtocol(&gEfiSmmReadyToLockProtocolGuid, nullptr, &i);
         return i ? EFI_SUCCESS : s;
       },
       [](SmmTest &) { return true; }},
      {"SmmInstallProtocolInterface",
       [](SmmTest &t) {
         EFI_HANDLE h = nullptr;
         return t.smst->SmmInstallProtocolInterface(&h, &kOtherProtocol, EFI_NATIVE_INTERFACE,
                                                    nullptr);
       },
       [](SmmTest &t) { return t.smm->handles().empty(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.member);
    // Each case restarts with a rule for its own member only. The single fired entry, member#1,
    // shows that the rule took the first call. The scope is needed because GetSmstLocation works
    // only in SMM.
    start({{c.member, 0, EFI_DEVICE_ERROR}});
    sim::SmmScope in(*smm);
    EXPECT_EQ(c.call(*this), EFI_DEVICE_ERROR);
    EXPECT_TRUE(c.nothingDone(*this));
    EXPECT_EQ(faults->fired(), std::vector<std::string>{std::string(c.member) + "#1"});
  }
}

TEST_F(SmmTest, MembersNoModuleUsesAnswerUnsupported) {
  // Each of these members answers EFI_UNSUPPORTED without doing any work.
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &a),
            EFI_UNSUPPORTED);
  VOID *i = nullptr;
  EXPECT_EQ(smst->SmmHandleProtocol(nullptr, &kOtherProtocol, &i), EFI_UNSUPPORTED);
  EXPECT_EQ(smst->SmmIo.Io.Read(&smst->SmmIo, SMM_IO_UINT8, 0x80, 1, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(smst->SmiManage(nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
}

} // namespace
