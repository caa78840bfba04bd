// The published account of the default board: the keys scripts rely on, and what two boots in a
// row show about the variables.
#include "tools/boardsim/account.h"

#include <gtest/gtest.h>

namespace {

TEST(Account, DefaultBoardTwoBootsCreateThenKeepTheConfigurationVariables) {
  sim::Platform platform(sim::defaultBoard(), sim::PlatformOptions{.trace = true});
  std::vector<nlohmann::json> boots;
  for (int i = 0; i < 2; ++i) {
    const sim::VariableStore before = platform.variables();
    auto report = platform.boot();
    auto boot = boardsim::bootAccount(report);
    boardsim::markVariableChanges(boot, before);
    boots.push_back(boot);
  }
  for (const char *expected : {"created", "kept"}) {
    const auto &b = boots[expected[0] == 'c' ? 0 : 1];
    ASSERT_EQ(b["variables"].size(), 2u);
    for (const auto &v : b["variables"]) {
      EXPECT_EQ(v["since_previous_boot"], expected) << v["name"];
      EXPECT_EQ(v["attributes"], 7);
      EXPECT_EQ(v["data"].get<std::string>().size(), 2u * 159);
      EXPECT_EQ(v["decoded"]["chip_count"], 1);
    }
  }
  const auto &b = boots[1];
  for (const char *key :
       {"modules", "variables", "interfaces", "acpi_tables", "reset", "pei", "dxe"})
    EXPECT_TRUE(b.contains(key)) << key;
  EXPECT_TRUE(b["reset"].is_null());
  ASSERT_EQ(b["interfaces"].size(), 2u);
  EXPECT_EQ(b["interfaces"][0]["guid"], "46EE8A89-C3AB-4B35-AEC1-4918E56B091C");
  EXPECT_EQ(b["interfaces"][0]["base"], "0x3f8");
  EXPECT_EQ(b["interfaces"][0]["irq"], 4);
  EXPECT_EQ(b["interfaces"][1]["uid"], 1);
  ASSERT_EQ(b["acpi_tables"].size(), 1u);
  EXPECT_EQ(b["acpi_tables"][0]["oem_table_id"], "TOLMSIO");
  EXPECT_EQ(b["pei"]["probes"].size(), 9u);
  EXPECT_TRUE(b["pei"]["probes"][1]["answered"].get<bool>());
}

} // namespace
