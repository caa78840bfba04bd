// A reset ends the boot at once, from however deep in firmware and notifications it comes, and
// every host frame on the way is unwound: its destructors run and the services it was changing
// are left consistent.
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/smm_base2.h"
#include "sim/machine/trace.h"
#include "sim/machine/virtual_clock.h"
#include "sim/module_image.h"
#include "sim/services/dxe/dxe_services.h"
#include "sim/services/smm/smm_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Entry = EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using Counter = UINT32 EFIAPI();

int gNotifyRuns = 0;
VOID EFIAPI CountRun(EFI_EVENT, VOID *) {
  ++gNotifyRuns;
}

// A host frame between the platform and the firmware that owns something to destroy.
struct Signal {
  sim::DxeServices *dxe;
  int *destroyed;
};
void signalReadyToBootHoldingAGuard(void *arg) {
  auto *s = static_cast<Signal *>(arg);
  struct Guard {
    int *destroyed;
    ~Guard() { ++*destroyed; }
  } guard{s->destroyed};
  std::vector<int> owned(64, 1); // heap memory a skipped destructor would leak
  s->dxe->signalGroup(sim::Guid::fromBytes(&gEfiEventReadyToBootGuid));
}

class ResetUnwind : public ::testing::Test {
protected:
  sim::Trace trace;
  sim::VirtualClock clock{1'000'000'000};
  std::shared_ptr<sim::VariableStore> variables = std::make_shared<sim::VariableStore>();
  std::shared_ptr<sim::FaultInjector> faults = std::make_shared<sim::FaultInjector>();
  sim::DxeServices dxe{0x00020046, variables, faults, trace, clock};
  sim::DxeBinding binding{dxe};
  sim::SmmServices smm{dxe};
  sim::ModuleImage probe{"ResetProbe", sim::defaultModuleDirectory() / "ResetProbe.so"};

  void SetUp() override {
    dxe.addProtocol(dxe.createHandle(), sim::Guid::fromBytes(&gEfiSmmBase2ProtocolGuid),
                    smm.base2());
    gNotifyRuns = 0;
  }
};

TEST_F(ResetUnwind, AResetInANestedNotificationUnwindsEveryHostFrame) {
  auto instance = probe.instantiate();
  auto *entry = instance->entry<Entry>("ResetProbeEntryPoint");
  ASSERT_NE(entry, nullptr);
  {
    sim::SmmScope inSmm(smm);
    ASSERT_EQ(entry(dxe.addLoadedImage(dxe.createHandle()), dxe.systemTable()), EFI_SUCCESS);
  }
  trace.enable(true);
  int destroyed = 0;
  Signal signal{&dxe, &destroyed};
  // Ready-to-boot -> the probe's notification -> SMM install -> its SMM notification -> reset.
  EXPECT_TRUE(dxe.runUntilReset(signalReadyToBootHoldingAGuard, &signal));

  ASSERT_TRUE(dxe.reset().has_value());
  EXPECT_EQ(dxe.reset()->type, static_cast<uint32_t>(EfiResetCold));
  EXPECT_EQ(destroyed, 1) << "the host frame's destructor ran";
  EXPECT_EQ(instance->entry<Counter>("ResetProbeAfterReset")(), 0u)
      << "nothing of the firmware ran on after the reset";
  EXPECT_FALSE(smm.inSmm()) << "the SMM notification's scope was left";
  EXPECT_EQ(smm.registrations().at(0)->runs, 1u);
  ASSERT_FALSE(trace.entries().empty());
  EXPECT_EQ(trace.noteText(trace.entries().back()).rfind("svc ResetSystem type 0", 0), 0u)
      << "the reset is the last thing the boot did";

  // The dispatcher and the task priority level are back: the services still work.
  EXPECT_EQ(dxe.raiseTpl(TPL_APPLICATION), TPL_APPLICATION);
  EFI_EVENT own = nullptr;
  ASSERT_EQ(dxe.createEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, nullptr, nullptr, &own),
            EFI_SUCCESS);
  EXPECT_EQ(dxe.signalEvent(own), EFI_SUCCESS);
  EXPECT_EQ(gNotifyRuns, 1);
}

TEST_F(ResetUnwind, AGuardedCallWithoutAResetReturnsNormally) {
  int destroyed = 0;
  Signal signal{&dxe, &destroyed};
  EXPECT_FALSE(dxe.runUntilReset(signalReadyToBootHoldingAGuard, &signal));
  EXPECT_FALSE(dxe.reset().has_value());
  EXPECT_EQ(destroyed, 1);
}

} // namespace
