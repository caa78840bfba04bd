// Port decode: which device answers each port after a series of maps, free maps and unmaps,
// across the table's page boundaries and at the end of the port space.
#include "sim/machine/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A device that reads as 0 and ignores writes; the tests only compare which device pointer the bus
// hands back for a port.
struct Quiet : sim::IoDevice {
  uint32_t ioRead(uint16_t, unsigned) override { return 0; }
  void ioWrite(uint16_t, unsigned, uint32_t) override {}
};

// Map takes ports from any owner, MapFree takes only ports no device holds, and Unmap clears only
// ports held by the device it names, as the cases below check.
enum class Op { Map, MapFree, Unmap };
struct Step {
  Op op;
  uint16_t first;
  // 32 bits so a range can reach past port 0xFFFF: 0xFFFE with a count of 4 covers 0xFFFE and
  // 0xFFFF and leaves ports 0 and 1 unmapped.
  uint32_t count;
  int device; // index into the fixture's devices
};
struct Probe {
  uint16_t port;
  int device; // -1: nobody
};
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Probe> probes;
};

// Each case gets a new bus and two new devices, so no case sees the maps of another.
TEST(IoBus, DecodesEachPortToTheDeviceTheMapsLeaveThere) {
  const std::vector<Case> cases = {
      {"a range across a page boundary",
       {{Op::Map, 0x2FE, 4, 0}},
       {{0x2FD, -1}, {0x2FE, 0}, {0x2FF, 0}, {0x300, 0}, {0x301, 0}, {0x302, -1}}},
      {"a later map of the same ports replaces the earlier one",
       {{Op::Map, 0x3F8, 8, 0}, {Op::Map, 0x3FC, 8, 1}},
       {{0x3F8, 0}, {0x3FB, 0}, {0x3FC, 1}, {0x403, 1}, {0x404, -1}}},
      {"adjacent ranges keep their own devices",
       {{Op::Map, 0x2E, 2, 0}, {Op::Map, 0x30, 2, 1}},
       {{0x2D, -1}, {0x2E, 0}, {0x2F, 0}, {0x30, 1}, {0x31, 1}, {0x32, -1}}},
      {"a free map leaves claimed ports to their device",
       {{Op::Map, 0x408, 2, 0}, {Op::MapFree, 0x406, 6, 1}},
       {{0x406, 1}, {0x407, 1}, {0x408, 0}, {0x409, 0}, {0x40A, 1}, {0x40B, 1}}},
      {"an unmap frees only the device's own ports",
       {{Op::Map, 0x60, 8, 0}, {Op::Map, 0x64, 1, 1}, {Op::Unmap, 0x60, 8, 0}},
       {{0x60, -1}, {0x63, -1}, {0x64, 1}, {0x65, -1}, {0x67, -1}}},
      {"an unmap by another device changes nothing",
       {{Op::Map, 0x80, 1, 0}, {Op::Unmap, 0x80, 1, 1}},
       {{0x80, 0}}},
      {"a range past the last port stops there and never wraps to port 0",
       {{Op::Map, 0xFFFE, 4, 0}},
       {{0xFFFD, -1}, {0xFFFE, 0}, {0xFFFF, 0}, {0x0000, -1}, {0x0001, -1}}},
      {"a range of no ports maps nothing", {{Op::Map, 0x100, 0, 0}}, {{0x100, -1}}},
  };
  for (const Case &c : cases) {
    // Names the case in any failure, since all cases share this one test.
    SCOPED_TRACE(c.name);
    Quiet devices[2];
    sim::IoBus bus;
    for (const Step &s : c.steps) {
      switch (s.op) {
      case Op::Map:
        bus.map(s.first, s.count, &devices[s.device]);
        break;
      case Op::MapFree:
        bus.mapFree(s.first, s.count, &devices[s.device]);
        break;
      case Op::Unmap:
        bus.unmap(s.first, s.count, &devices[s.device]);
        break;
      }
    }
    for (const Probe &p : c.probes) {
      // A probe device of -1 expects no owner, so it is compared against nullptr.
      const sim::IoDevice *expected = p.device < 0 ? nullptr : &devices[p.device];
      // Ports print in hex to match the literals in the cases.
      EXPECT_EQ(bus.deviceAt(p.port), expected) << "port " << std::hex << p.port;
    }
  }
}

// Buses start from one shared page of nobody: a map on one bus must never show on another.
TEST(IoBus, BusesShareNoDecode) {
  Quiet chip;
  sim::IoBus first;
  sim::IoBus second;
  // Only the first bus is mapped; the second and the temporary one built afterwards must both
  // still show no device.
  first.map(0x2E, 2, &chip);
  EXPECT_EQ(first.deviceAt(0x2E), &chip);
  EXPECT_EQ(second.deviceAt(0x2E), nullptr);
  EXPECT_EQ(sim::IoBus().deviceAt(0x2F), nullptr);
}

} // namespace
