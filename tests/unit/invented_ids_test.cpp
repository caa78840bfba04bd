// The PCI IDs the project makes up for its boards, docs and tests belong to no real device, so that
// nobody reading a board file or a trace takes a simulated function for a real part. The Ethernet
// controllers of the driver's table are real on purpose and are the only Intel IDs allowed to be.
#include "firmware/contract/nic_registers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char *kPciIds = "/usr/share/misc/pci.ids";

// The device IDs listed under one vendor of a pci.ids file ("VVVV  name", then "\tDDDD  name"
// lines; subsystems are indented twice, classes start with "C ").
std::set<uint16_t> listedDevices(std::istream &in, uint16_t vendor) {
  std::set<uint16_t> devices;
  bool inVendor = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    if (line[0] != '\t') {
      inVendor = line.size() > 4 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                 std::stoul(line.substr(0, 4), nullptr, 16) == vendor;
      continue;
    }
    if (inVendor && line.size() > 5 && line[1] != '\t')
      devices.insert(static_cast<uint16_t>(std::stoul(line.substr(1, 4), nullptr, 16)));
  }
  return devices;
}

struct Use {
  uint32_t id;
  std::string where; // file:line
};

// Every 32-bit Intel PCI ID written as a hex literal ("0xDDDD8086") in the text files of a tree.
std::vector<Use> intelIdsIn(const fs::path &root) {
  static const std::set<std::string> kText = {".cpp", ".h",     ".json", ".md", ".txt",
                                              ".asl", ".cmake", ".dict", ".sh", ".py"};
  static const std::regex kId("0[xX]([0-9a-fA-F]{4})8086(?![0-9a-fA-F])");
  std::vector<Use> uses;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with("build") || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !kText.contains(it->path().extension().string()))
      continue;
    std::ifstream in(it->path());
    unsigned lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
      ++lineNumber;
      for (std::sregex_iterator m(line.begin(), line.end(), kId), end; m != end; ++m)
        uses.push_back(
            {static_cast<uint32_t>(std::stoul((*m)[1].str(), nullptr, 16) << 16 | 0x8086),
             fs::relative(it->path(), root).string() + ":" + std::to_string(lineNumber)});
    }
  }
  return uses;
}

TEST(PciIdList, ReadsTheDevicesOfOneVendorOnly) {
  std::istringstream ids("# comment\n"
                         "10ec  Other vendor\n"
                         "\t1533  Not Intel's\n"
                         "8086  Intel\n"
                         "\t1533  A controller\n"
                         "\t\t8086 0001  A subsystem, not a device\n"
                         "\t7f0a  Another\n"
                         "80ee  Next vendor\n"
                         "\t7f0b  Not Intel's either\n"
                         "C 02  Network controller\n"
                         "\t00  Ethernet controller\n");
  EXPECT_EQ(listedDevices(ids, 0x8086), (std::set<uint16_t>{0x1533, 0x7F0A}));
}

TEST(PciIdList, InventedIntelIdsInTheTreeBelongToNoListedDevice) {
  std::ifstream in(kPciIds);
  if (!in)
    GTEST_SKIP() << kPciIds << " is missing: install the Debian package \"pci.ids\" "
                 << "(scripts/deps.sh does) to check the invented PCI IDs";
  const std::set<uint16_t> listed = listedDevices(in, 0x8086);
  // The default board's Ethernet controller is a real one: the list must know it, or it was not
  // read.
  ASSERT_TRUE(listed.contains(0x1533)) << kPciIds << " lists no Intel device 1533";

  const std::vector<Use> uses = intelIdsIn(BOARDFW_SOURCE_DIR);
  // The default board's host bridge is one of the invented IDs: the scan must have seen it.
  EXPECT_TRUE(std::any_of(uses.begin(), uses.end(),
                          [](const Use &u) { return u.where.starts_with("sim/board/"); }));
  for (const Use &u : uses) {
    const bool table =
        std::find(std::begin(NicIdTable), std::end(NicIdTable), u.id) != std::end(NicIdTable);
    EXPECT_TRUE(table || !listed.contains(static_cast<uint16_t>(u.id >> 16)))
        << u.where << ": " << std::hex << "0x" << u.id << " is a real device in " << kPciIds
        << "; invent an ID that no listed device carries";
  }
}

} // namespace
