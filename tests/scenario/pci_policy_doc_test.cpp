// docs/pci-policy.md lists the controllers the driver programs; the list is the driver's.
#include "firmware/contract/nic_registers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(PciPolicyDoc, ListsExactlyTheDriversControllersInItsOrder) {
  std::ifstream in(std::string(BOARDFW_SOURCE_DIR) + "/docs/pci-policy.md");
  ASSERT_TRUE(in) << "docs/pci-policy.md";
  // The pattern is anchored at line start: a backticked eight-digit hex ID, then two four-digit
  // hex columns; every other line, prose and headings included, is skipped.
  const std::regex row(
      R"(^\| `0x([0-9A-Fa-f]{8})` \| 0x([0-9A-Fa-f]{4}) \| 0x([0-9A-Fa-f]{4}) \|)");
  std::vector<uint32_t> documented;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row))
      continue;
    const auto id = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    documented.push_back(id);
    // Each row must agree with its own ID: the low 16 bits equal the second column and the high 16
    // bits the third, e.g. 0x12345678 needs 0x5678 then 0x1234.
    EXPECT_EQ(id & 0xFFFF, std::stoul(m[2], nullptr, 16)) << line;
    EXPECT_EQ(id >> 16, std::stoul(m[3], nullptr, 16)) << line;
  }
  // One vector comparison checks the count, the values and the order against NicIdTable together.
  EXPECT_EQ(documented, std::vector<uint32_t>(std::begin(NicIdTable), std::end(NicIdTable)));
}

} // namespace
