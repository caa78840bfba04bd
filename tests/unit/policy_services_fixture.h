// A DXE services stand-in bound to the test's thread, for the tests of the services the PCI
// policy driver uses (PCD, SMM communication and lockboxes, SMM base and table, setup data).
#pragma once

#include "sim/machine/machine.h"
#include "sim/services/dxe/dxe_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace policy_test {

class ServicesFixture : public ::testing::Test {
protected:
  sim::Trace trace;
  sim::VirtualClock clock{1'000'000'000};
  std::shared_ptr<sim::VariableStore> variables = std::make_shared<sim::VariableStore>();
  std::shared_ptr<sim::FaultInjector> faults = std::make_shared<sim::FaultInjector>();
  std::unique_ptr<sim::DxeServices> dxe;
  std::unique_ptr<sim::DxeBinding> binding;
  EFI_BOOT_SERVICES *bs = nullptr;

  // A fresh boot's services; fixtures that hang stand-ins on them rebuild those afterwards.
  void startServices(std::vector<sim::FaultRule> rules = {}) {
    binding.reset();
    dxe.reset();
    faults = std::make_shared<sim::FaultInjector>(std::move(rules));
    dxe = std::make_unique<sim::DxeServices>(0x00020046, variables, faults, trace, clock);
    binding = std::make_unique<sim::DxeBinding>(*dxe);
    bs = dxe->systemTable()->BootServices;
  }
  void SetUp() override { startServices(); }

  // Firmware memory: a pool block of the boot, filled with `fill`.
  uint8_t *pool(size_t size, uint8_t fill = 0) {
    VOID *p = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    std::fill_n(static_cast<uint8_t *>(p), size, fill);
    return static_cast<uint8_t *>(p);
  }

  // The trace's svc lines, in order.
  std::vector<std::string> svcLines() const {
    std::vector<std::string> out;
    for (const auto &e : trace.entries())
      if (e.isNote && trace.noteText(e).rfind("svc ", 0) == 0)
        out.push_back(trace.noteText(e));
    return out;
  }
};

} // namespace policy_test
