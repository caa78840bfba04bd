// Module images: every instance is a separate copy with its own module-wide variables, whatever
// order instances come and go in.
#include "sim/module_image.h"

#include "firmware/uefi/base.h"
#include "tests/support/access_fault.h"

#include <gtest/gtest.h>

namespace {

TEST(ModuleImage, InstancesAreSeparateCopiesWhateverTheirLifetimes) {
  const auto dir = sim::defaultModuleDirectory();
  sim::ModuleImage dxe("SioConfigDxe", dir / "SioConfigDxe.so");
  sim::ModuleImage pei("SioEarlyInitPei", dir / "SioEarlyInitPei.so");
  auto a = dxe.instantiate();
  auto b = dxe.instantiate();
  EXPECT_NE(a->symbol("SioConfigDxeEntryPoint"), b->symbol("SioConfigDxeEntryPoint"));
  a.reset();
  // A new instance of another module while b is still loaded must be that module.
  auto c = pei.instantiate();
  EXPECT_NE(c->symbol("SioEarlyInitPeiEntry"), nullptr);
  EXPECT_EQ(c->symbol("SioConfigDxeEntryPoint"), nullptr);
  auto d = dxe.instantiate();
  EXPECT_NE(d->symbol("SioConfigDxeEntryPoint"), b->symbol("SioConfigDxeEntryPoint"));
}

// Module-wide variables as a caller of the probe sees them: (bumps << 16) | calls.
uint32_t bump(const sim::ModuleInstance &i) {
  using Bump = uint32_t EFIAPI();
  auto *fn = i.entry<Bump>("ProbeStateBump");
  return fn ? fn() : 0;
}

TEST(ModuleImage, EveryInstanceStartsFromTheLoadValuesAndLiveOnesShareNothing) {
  sim::ModuleImage probe("ModuleStateProbe", sim::defaultModuleDirectory() / "ModuleStateProbe.so");
  constexpr uint32_t kFirstBump = (7u << 16) | 1; // 5 + 2 and 0 + 1
  constexpr uint32_t kSecondBump = (9u << 16) | 2;
  auto a = probe.instantiate();
  ASSERT_EQ(bump(*a), kFirstBump);
  EXPECT_EQ(bump(*a), kSecondBump);
  // A second live instance has variables of its own.
  auto b = probe.instantiate();
  EXPECT_EQ(bump(*b), kFirstBump);
  EXPECT_EQ(bump(*a), (11u << 16) | 3);
  // Instances that come after others ended start from the load values again, whichever copy
  // they are given, and no copy is loaded while a free one exists.
  a.reset();
  auto c = probe.instantiate();
  EXPECT_EQ(bump(*c), kFirstBump);
  b.reset();
  c.reset();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto d = probe.instantiate();
    auto e = probe.instantiate();
    EXPECT_EQ(bump(*d), kFirstBump);
    EXPECT_EQ(bump(*e), kFirstBump);
    EXPECT_EQ(bump(*e), kSecondBump);
  }
  EXPECT_EQ(probe.loadedCopies(), 2u);
}

uint8_t firstByte(const void *p) {
  return *static_cast<const volatile uint8_t *>(p);
}

TEST(ModuleImage, AnUnloadedInstancesCopyIsOutOfReachUntilTheInstanceEnds) {
  sim::ModuleImage probe("ModuleStateProbe", sim::defaultModuleDirectory() / "ModuleStateProbe.so");
  auto a = probe.instantiate();
  const void *fn = a->symbol("ProbeStateBump");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(a->describe(fn).rfind("ModuleStateProbe+0x", 0), 0u) << a->describe(fn);
  EXPECT_EQ(a->describe(&probe), "");
  bump(*a); // its variables move away from the load values
  a->unload();
  EXPECT_TRUE(a->unloaded());
  EXPECT_EQ(a->symbol("ProbeStateBump"), nullptr);
  EXPECT_TRUE(a->contains(fn)) << "the unloaded image keeps its addresses";
  EXPECT_ACCESS_FAULT(firstByte(fn)) << "every page of the unloaded copy faults";

  // While the unloaded instance lives, others get other copies, away from its addresses.
  auto b = probe.instantiate();
  EXPECT_FALSE(b->contains(fn));
  EXPECT_EQ(bump(*b), (7u << 16) | 1);
  EXPECT_EQ(probe.loadedCopies(), 2u);

  // Once it ended, its copy is handed out again (the lowest free one), reachable and back at the
  // load values, and nothing new is loaded.
  a.reset();
  auto c = probe.instantiate();
  EXPECT_TRUE(c->contains(fn));
  EXPECT_EQ(c->symbol("ProbeStateBump"), fn);
  EXPECT_EQ(firstByte(fn), firstByte(b->symbol("ProbeStateBump")));
  EXPECT_EQ(bump(*c), (7u << 16) | 1);
  EXPECT_EQ(probe.loadedCopies(), 2u);
}

TEST(ModuleImage, OnlyTheEntryPointIsExported) {
  sim::ModuleImage dxe("SioConfigDxe", sim::defaultModuleDirectory() / "SioConfigDxe.so");
  auto i = dxe.instantiate();
  EXPECT_EQ(i->symbol("SioDetectAndPublish"), nullptr);
  EXPECT_EQ(i->symbol("_Z19SioDetectAndPublishv"), nullptr);
}

TEST(ModuleImage, MissingImageIsAClearError) {
  try {
    sim::ModuleImage("Nope", "/nonexistent/Nope.so");
    FAIL() << "accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/Nope.so"), std::string::npos);
  }
}

} // namespace
