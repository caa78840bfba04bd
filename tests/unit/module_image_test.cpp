// Module images: every instance is a separate copy with its own module-wide variables, whatever
// order instances come and go in.
#include "sim/module_image.h"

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
