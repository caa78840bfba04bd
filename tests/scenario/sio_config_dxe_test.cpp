// SioConfigDxe on simulated boards: the configuration record it leaves in the two variables, the
// legacy device interfaces it publishes (used as a consumer would, through the installed
// pointers), its bus accesses and its ready-to-boot notification. PEI runs first in every boot,
// so the chips hold what the catalogue scripts left in them when the driver reads them.
#include "firmware/contract/legacy_device_interface.h"
#include "sim/platform.h"

#include "target/shared_expectations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sim::Access;
using sim::ioR8;
using sim::ioW8;
using Bytes = std::vector<uint8_t>;
using Reg = sim::SuperIoChipConfig::Reg;

constexpr uint64_t kSuccess = 0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint64_t kUnsupported = 0x8000000000000003ull;
constexpr uint64_t kDeviceError = 0x8000000000000007ull;
constexpr uint64_t kOutOfResources = 0x8000000000000009ull;

const sim::Guid kVariableGuid = *sim::Guid::parse("59D1C24F-50F1-401A-B101-F33E0DAED443");
const sim::Guid kSerialGuid = *sim::Guid::parse("46EE8A89-C3AB-4B35-AEC1-4918E56B091C");
const sim::Guid kParallelGuid = *sim::Guid::parse("7D996FF1-26EE-49EB-BF18-D81009B7AFCA");
const sim::Guid kFloppyGuid = *sim::Guid::parse("EB9EC8BE-FF02-47A4-B31E-92E3A1179B6C");
const sim::Guid kPs2Guid = *sim::Guid::parse("4C7632F0-3DC2-11E1-B86C-0800200C9A66");
const sim::Guid kReadyToBootGroup = *sim::Guid::parse("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

const std::u16string kLive = u"TolmSioConfig";
const std::u16string kDefaults = u"TolmSioConfigDefault";

// The record both variables hold after a first boot with no chip, byte for byte (the same
// expectation the QEMU harness checks on real firmware).
const Bytes kDefaultRecord(std::begin(no_chip::DEFAULT_RECORD), std::end(no_chip::DEFAULT_RECORD));
constexpr size_t kRecordSize = 159;

// Present byte of configuration slots 0 to 8, then the chip count.
constexpr const auto &kPresentOffset = no_chip::SLOT_PRESENT_OFFSETS;
constexpr size_t kChipCountOffset = no_chip::CHIP_COUNT_OFFSET;

// `base` with the presence bytes and the chip count of a refresh that found `slots`.
Bytes withPresence(Bytes base, const std::set<size_t> &slots) {
  for (size_t slot = 0; slot < std::size(kPresentOffset); ++slot)
    base.at(kPresentOffset[slot]) = slots.count(slot) ? 1 : 0;
  base.at(kChipCountOffset) = static_cast<uint8_t>(slots.size());
  return base;
}

// A record whose every byte differs from the defaults and from its neighbours.
Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>(i * 37 + seed);
  return b;
}

// ---- boards -------------------------------------------------------------------------------------

sim::Board boardWith(std::vector<sim::SuperIoChipConfig> chips) {
  sim::Board b;
  b.machine.superio = std::move(chips);
  b.machine.pci.push_back({{0, 31, 0}, {{0x4C, 0xFED0C002}}});
  return b;
}

sim::SuperIoChipConfig keyedChip(uint16_t port, uint8_t key, std::vector<Reg> regs = {}) {
  return sim::SuperIoChipConfig{.port = port, .key = key, .chipId = 0x52, .initialRegisters = regs};
}

// A keyless chip at 0x164E that stays silent on keyed probes, so only the keyless placement sees
// it and PEI gives it the keyless script alone: LDN 3 at 0x3F8/IRQ 4, LDN 2 at 0x2F8/IRQ 3.
sim::SuperIoChipConfig keylessChip(uint8_t id, bool answersKeyedProbe = false) {
  sim::SuperIoChipConfig c;
  c.port = 0x164E;
  c.key = std::nullopt;
  c.chipId = id;
  c.answersKeyedProbe = answersKeyedProbe;
  return c;
}

// A chip that decodes every index write answers the probe of every kind on its port. PEI lands the
// 0x87, 0x55 and 0x67 scripts on it in that order, and the later scripts activate LDNs that the
// earlier kinds use for their keyboard (LDN 5), floppy (LDN 0) and parallel (LDN 1 and 3)
// controllers, so the driver finds those active where the scripts alone would leave them off.
sim::SuperIoChipConfig chipAnsweringEveryKey(uint16_t port) {
  sim::SuperIoChipConfig c;
  c.port = port;
  c.key = std::nullopt;
  c.chipId = 0x52;
  return c;
}

// LDN `ldn` active at `base` with register 0x70 = `reg70`.
std::vector<Reg> activeUart(uint8_t ldn, uint16_t base, uint8_t reg70) {
  return {{ldn, 0x60, static_cast<uint8_t>(base >> 8)},
          {ldn, 0x61, static_cast<uint8_t>(base)},
          {ldn, 0x70, reg70},
          {ldn, 0x30, 0x01}};
}

std::vector<Reg> concat(std::vector<Reg> a, const std::vector<Reg> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

sim::VariableInit stored(const std::u16string &name, Bytes data) {
  return sim::VariableInit{.name = name, .guid = kVariableGuid, .attributes = 7, .data = data};
}

// ---- running boots ------------------------------------------------------------------------------

// A platform and the boots it runs: later boots see the store the earlier ones left.
class Boots {
public:
  explicit Boots(sim::Board board, sim::BootPhase stopAfter = sim::BootPhase::ReadyToBoot)
      : platform_(std::move(board), options(stopAfter)) {}
  sim::BootReport next() { return platform_.boot(); }

private:
  static sim::PlatformOptions options(sim::BootPhase stopAfter) {
    sim::PlatformOptions o;
    o.trace = true;
    o.stopAfter = stopAfter;
    return o;
  }
  sim::Platform platform_;
};

const sim::ModuleRun &dxeModule(const sim::BootReport &r) {
  auto it = std::find_if(r.modules.begin(), r.modules.end(),
                         [](const sim::ModuleRun &m) { return m.name == "SioConfigDxe"; });
  if (it == r.modules.end())
    throw std::runtime_error("SioConfigDxe did not run");
  return *it;
}

std::optional<sim::StoredVariable> variable(const sim::BootReport &r, const std::u16string &name) {
  const sim::StoredVariable *v = r.variables.find(name, kVariableGuid);
  return v ? std::optional<sim::StoredVariable>(*v) : std::nullopt;
}

// Both variables hold a whole record with the standard attributes and the given bytes.
void expectVariables(const sim::BootReport &r, const Bytes &live, const Bytes &defaults) {
  for (const auto &[name, want] : {std::pair{kLive, live}, std::pair{kDefaults, defaults}}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    auto v = variable(r, name);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->attributes, 7u);
    EXPECT_EQ(v->data, want);
  }
}

std::vector<Access> dxeSection(const sim::BootReport &r) {
  return r.machine->trace().section("# module SioConfigDxe");
}

// ---- the published devices, as a consumer sees them ---------------------------------------------

const LEGACY_DEVICE_INTERFACE *asInterface(void *p) {
  return static_cast<const LEGACY_DEVICE_INTERFACE *>(p);
}

struct Device {
  std::string kind;
  uint16_t base;
  uint8_t irq;
  uint8_t dma;
  uint32_t uid;
  bool operator==(const Device &) const = default;
};

void PrintTo(const Device &d, std::ostream *os) {
  *os << d.kind << std::hex << " {0x" << d.base << ", " << unsigned(d.irq) << ", "
      << unsigned(d.dma) << "} uid " << d.uid;
}

Device serial(uint16_t base, uint8_t irq, uint32_t uid) {
  return {"serial", base, irq, 0, uid};
}
const Device kKeyboard{"ps2", 0x60, 1, 0, 0};
const Device kMouse{"ps2", 0x60, 12, 0, 1};
const Device kFloppy{"floppy", 0x3F0, 6, 2, 0};
const Device kParallel{"parallel", 0x378, 0, 0, 0};

const char *kindOf(const sim::Guid &g) {
  if (g == kSerialGuid)
    return "serial";
  if (g == kParallelGuid)
    return "parallel";
  if (g == kFloppyGuid)
    return "floppy";
  if (g == kPs2Guid)
    return "ps2";
  return nullptr;
}

// Every legacy device interface in installation order, read through its GetResource.
std::vector<Device> publishedDevices(const sim::BootReport &r) {
  std::vector<Device> out;
  for (const auto &h : r.dxe->handles())
    for (const auto &p : h->protocols) {
      const char *kind = kindOf(p.guid);
      if (!kind)
        continue;
      LEGACY_RESOURCE *res = nullptr;
      UINT32 uid = 0xFFFFFFFF;
      EXPECT_EQ(asInterface(p.interface)->GetResource(&res, &uid), kSuccess);
      if (!res)
        continue;
      out.push_back({kind, res->Base, res->Irq, res->Dma, uid});
    }
  return out;
}

// The driver's own events: the notifications in the ready-to-boot group (the board's other
// driver creates events of its own).
std::vector<const sim::EventRecord *> readyToBootEvents(const sim::BootReport &r) {
  std::vector<const sim::EventRecord *> out;
  for (const auto &e : r.dxe->events())
    if (e->group == kReadyToBootGroup)
      out.push_back(e.get());
  return out;
}

// The devices the driver published, asked through their interfaces. A driver whose entry failed
// was unloaded by the platform: its interfaces stay installed but lead into the unloaded image, so
// they are counted, never called.
void expectDevices(const sim::BootReport &r, const std::vector<Device> &devices) {
  if (!dxeModule(r).unloaded) {
    EXPECT_EQ(publishedDevices(r), devices);
    return;
  }
  size_t installed = 0;
  for (const auto &h : r.dxe->handles())
    for (const auto &p : h->protocols)
      if (kindOf(p.guid)) {
        ++installed;
        EXPECT_EQ(r.dxe->unloadedModuleAt(p.interface), "SioConfigDxe");
      }
  EXPECT_EQ(installed, devices.size());
}

std::vector<const LEGACY_DEVICE_INTERFACE *> instances(const sim::BootReport &r,
                                                       const sim::Guid &g) {
  std::vector<const LEGACY_DEVICE_INTERFACE *> out;
  for (const auto &[handle, iface] : r.dxe->protocolInstances(g))
    out.push_back(asInterface(iface));
  return out;
}

// ---- expected bus sequences ---------------------------------------------------------------------

struct ProbeRow {
  uint16_t port;
  uint8_t enterKey;
  uint8_t exitKey;
};
// The nine placements in the order the driver walks them.
constexpr ProbeRow kRows[9] = {{0x164E, 0xFF, 0xFF}, {0x2E, 0x87, 0xAA}, {0x4E, 0x87, 0xAA},
                               {0x2E, 0x55, 0xAA},   {0x4E, 0x55, 0xAA}, {0x164E, 0x55, 0xAA},
                               {0x2E, 0x67, 0xAA},   {0x4E, 0x67, 0xAA}, {0x3F0, 0x87, 0xAA}};

class Sequence {
public:
  Sequence &probe(const ProbeRow &row, uint8_t id) {
    write(row.port, row.enterKey);
    write(row.port, row.enterKey);
    return readReg(row.port, 0x20, id);
  }
  Sequence &exit(const ProbeRow &row) { return write(row.port, row.exitKey); }
  Sequence &readReg(uint16_t port, uint8_t reg, uint8_t value) {
    write(port, reg);
    a_.push_back(ioR8(static_cast<uint16_t>(port + 1), value));
    return *this;
  }
  // Select an LDN and read its activation register.
  Sequence &ldnActive(uint16_t port, uint8_t ldn, uint8_t active) {
    write(port, 0x07);
    write(static_cast<uint16_t>(port + 1), ldn);
    return readReg(port, 0x30, active);
  }
  Sequence &uart(uint16_t port, uint8_t ldn, uint16_t base, uint8_t reg70) {
    ldnActive(port, ldn, 1);
    readReg(port, 0x60, static_cast<uint8_t>(base >> 8));
    readReg(port, 0x61, static_cast<uint8_t>(base));
    return readReg(port, 0x70, reg70);
  }
  // A placement where nothing answers: probe and exit key.
  Sequence &absent(const ProbeRow &row) { return probe(row, 0xFF).exit(row); }
  const std::vector<Access> &accesses() const { return a_; }

private:
  Sequence &write(uint16_t port, uint8_t v) {
    a_.push_back(ioW8(port, v));
    return *this;
  }
  std::vector<Access> a_;
};

// ---- first boots: what the variables and the interfaces hold
// -------------------------------------

TEST(SioConfigDxe, NoVariablesAndNoChipStoresTheDefaultRecordUnderBothNames) {
  Boots boots(boardWith({}));
  auto r = boots.next();
  expectVariables(r, kDefaultRecord, kDefaultRecord);
  EXPECT_EQ(r.variables.all().size(), 2u) << "nothing else is stored";
  EXPECT_TRUE(publishedDevices(r).empty());
  EXPECT_EQ(dxeModule(r).status, kSuccess);

  // Each pass walks the nine placements: probe, then the exit key whether or not one answered.
  Sequence want;
  for (int pass = 0; pass < 2; ++pass)
    for (const ProbeRow &row : kRows)
      want.absent(row);
  EXPECT_EQ(dxeSection(r), want.accesses());
}

// The typical boot: a 0x87-key chip at 0x2E, programmed by PEI with both serial ports active.
TEST(SioConfigDxe, Key87ChipAt2EPublishesItsSerialPortsAndMarksSlot1Present) {
  Boots boots(boardWith({keyedChip(0x2E, 0x87)}));
  auto r = boots.next();

  EXPECT_EQ(publishedDevices(r), (std::vector<Device>{serial(0x3F8, 4, 0), serial(0x2F8, 3, 1)}));
  // Each serial interface sits alone on a handle of its own.
  auto serials = r.dxe->protocolInstances(kSerialGuid);
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_NE(serials[0].first, serials[1].first);
  for (const auto &[handle, iface] : serials)
    EXPECT_EQ(handle->protocols.size(), 1u);
  EXPECT_NE(serials[0].second, serials[1].second) << "an instance per serial port";

  const Bytes want = withPresence(kDefaultRecord, {1});
  expectVariables(r, want, want);
  EXPECT_EQ(dxeModule(r).status, kSuccess);

  // Detection: presence rule (key twice, 0x20, read), keyboard, UART LDNs 2 and 3 (0x30, 0x60,
  // 0x61, 0x70), floppy, parallel, exit key; then the presence refresh, an exit key for every row.
  Sequence want2;
  want2.absent(kRows[0]);
  want2.probe(kRows[1], 0x52)
      .ldnActive(0x2E, 0x05, 0)
      .uart(0x2E, 0x02, 0x3F8, 0x04)
      .uart(0x2E, 0x03, 0x2F8, 0x03)
      .ldnActive(0x2E, 0x00, 0)
      .ldnActive(0x2E, 0x01, 0)
      .exit(kRows[1]);
  for (size_t row = 2; row < 9; ++row)
    want2.absent(kRows[row]);
  want2.absent(kRows[0]);
  want2.probe(kRows[1], 0x52).exit(kRows[1]);
  for (size_t row = 2; row < 9; ++row)
    want2.absent(kRows[row]);
  EXPECT_EQ(dxeSection(r), want2.accesses());
  EXPECT_FALSE(r.machine->chips().at(0)->inConfigMode()) << "the chip was left";
}

struct KeylessCase {
  const char *name;
  sim::SuperIoChipConfig chip;
  std::vector<Device> devices;
  std::set<size_t> presentSlots;
};

void PrintTo(const KeylessCase &c, std::ostream *os) {
  *os << c.name;
}

class KeylessPlacement : public ::testing::TestWithParam<KeylessCase> {};

TEST_P(KeylessPlacement, OnlyTheExpectedIdCountsAndItsUartsArePublished) {
  const KeylessCase &c = GetParam();
  Boots boots(boardWith({c.chip}));
  auto r = boots.next();
  EXPECT_EQ(publishedDevices(r), c.devices);
  const Bytes want = withPresence(kDefaultRecord, c.presentSlots);
  expectVariables(r, want, want);
  // The keyless placement is left with its own "exit key" 0xFF even when it did not answer.
  auto s = dxeSection(r);
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(std::vector<Access>(s.begin(), s.begin() + 4),
            Sequence().probe(kRows[0], c.chip.chipId).accesses());
  if (c.presentSlots.count(0) == 0) {
    EXPECT_EQ(s[4], ioW8(0x164E, 0xFF));
  }
}

INSTANTIATE_TEST_SUITE_P(
    SioConfigDxe, KeylessPlacement,
    ::testing::Values(
        KeylessCase{"id_f4", keylessChip(0xF4), {serial(0x3F8, 4, 0), serial(0x2F8, 3, 1)}, {0}},
        KeylessCase{"id_f5", keylessChip(0xF5), {}, {}},
        // A keyless chip that also answers the 0x55 probe on its port took the 0x55 script in PEI,
        // which turned its LDN 3 off; the driver sees it at slots 0 and 5.
        KeylessCase{"id_f4_answering_key55",
                    keylessChip(0xF4, true),
                    {serial(0x2F8, 3, 0), serial(0x3F8, 4, 1), serial(0x2F8, 3, 2),
                     serial(0x3E8, 6, 3), serial(0x2E8, 7, 4)},
                    {0, 5}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the record across boots --------------------------------------------------------------------

TEST(SioConfigDxe, StoredSettingsSurviveBootsAndOnlyPresenceBytesChange) {
  const Bytes live = pattern(kRecordSize, 11);
  const Bytes defaults = pattern(kRecordSize, 200);
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.variables = {stored(kLive, live), stored(kDefaults, defaults)};
  Boots boots(board);
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE(boot);
    auto r = boots.next();
    expectVariables(r, withPresence(live, {1}), withPresence(defaults, {1}));
    // The record is stored, never applied: the chip keeps what PEI gave it.
    EXPECT_EQ(publishedDevices(r), (std::vector<Device>{serial(0x3F8, 4, 0), serial(0x2F8, 3, 1)}));
  }
}

TEST(SioConfigDxe, ChipGoneOnTheNextBootClearsItsPresentByteInBothVariables) {
  auto board = boardWith({keyedChip(0x2E, 0x55), keyedChip(0x4E, 0x87)});
  board.boots = {sim::BootChange{}, sim::BootChange{.superio = std::vector{keyedChip(0x4E, 0x87)}}};
  Boots boots(board);

  auto first = boots.next();
  const Bytes firstWant = withPresence(kDefaultRecord, {2, 3});
  expectVariables(first, firstWant, firstWant);
  EXPECT_EQ(first.variables.find(kLive, kVariableGuid)->data[44], 1);

  auto second = boots.next();
  const Bytes secondWant = withPresence(kDefaultRecord, {2});
  expectVariables(second, secondWant, secondWant);
  EXPECT_EQ(second.variables.find(kLive, kVariableGuid)->data[44], 0);
  EXPECT_EQ(second.variables.find(kLive, kVariableGuid)->data[kChipCountOffset], 1);
  EXPECT_EQ(publishedDevices(second),
            (std::vector<Device>{serial(0x3F8, 4, 0), serial(0x2F8, 3, 1)}));
}

struct ReplacedCase {
  const char *name;
  Bytes storedLive;
  std::vector<sim::FaultRule> faults;
};

void PrintTo(const ReplacedCase &c, std::ostream *os) {
  *os << c.name;
}

class StoredRecordReplaced : public ::testing::TestWithParam<ReplacedCase> {};

// A live record that cannot be read as one record is replaced, and so is the defaults copy.
TEST_P(StoredRecordReplaced, BothVariablesStartOverFromTheDefaultRecord) {
  const ReplacedCase &c = GetParam();
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.variables = {stored(kLive, c.storedLive), stored(kDefaults, pattern(kRecordSize, 200))};
  board.faults = c.faults;
  Boots boots(board);
  auto r = boots.next();
  const Bytes want = withPresence(kDefaultRecord, {1});
  expectVariables(r, want, want);
}

INSTANTIATE_TEST_SUITE_P(
    SioConfigDxe, StoredRecordReplaced,
    ::testing::Values(
        ReplacedCase{"longer_than_a_record", pattern(200, 11), {}},
        ReplacedCase{"unreadable", pattern(kRecordSize, 11), {{"GetVariable", 1, kDeviceError}}}),
    [](const auto &info) { return std::string(info.param.name); });

class ShortStoredRecord : public ::testing::TestWithParam<size_t> {};

// A shorter record in either variable keeps the bytes it has; the rest comes from the default
// record, never from whatever the driver's buffer held.
TEST_P(ShortStoredRecord, LiveKeepsItsBytesAndTakesTheRestFromTheDefaults) {
  const size_t length = GetParam();
  const Bytes live = pattern(length, 11);
  const Bytes defaults = pattern(kRecordSize, 200);
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.variables = {stored(kLive, live), stored(kDefaults, defaults)};
  Boots boots(board);
  auto r = boots.next();
  Bytes merged = kDefaultRecord;
  std::copy(live.begin(), live.end(), merged.begin());
  expectVariables(r, withPresence(merged, {1}), withPresence(defaults, {1}));
}

TEST_P(ShortStoredRecord, DefaultsCopyKeepsItsBytesAndTakesTheRestFromTheDefaults) {
  const size_t length = GetParam();
  const Bytes live = pattern(kRecordSize, 11);
  const Bytes defaults = pattern(length, 200);
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.variables = {stored(kLive, live), stored(kDefaults, defaults)};
  Boots boots(board);
  auto r = boots.next();
  Bytes merged = kDefaultRecord;
  std::copy(defaults.begin(), defaults.end(), merged.begin());
  expectVariables(r, withPresence(live, {1}), withPresence(merged, {1}));
}

INSTANTIATE_TEST_SUITE_P(SioConfigDxe, ShortStoredRecord, ::testing::Values(1u, 44u, 100u, 158u),
                         [](const auto &info) { return std::to_string(info.param) + "_bytes"; });

struct DefaultsCopyCase {
  const char *name;
  std::optional<Bytes> storedDefaults;
};

void PrintTo(const DefaultsCopyCase &c, std::ostream *os) {
  *os << c.name;
}

class UnreadableDefaultsCopy : public ::testing::TestWithParam<DefaultsCopyCase> {};

// The defaults copy is written back in every refresh; when the stored one is missing or longer
// than one record it is rebuilt from the default record before its presence bytes and count are
// set.
TEST_P(UnreadableDefaultsCopy, IsRebuiltFromTheDefaultsAndTheLiveRecordIsKept) {
  const DefaultsCopyCase &c = GetParam();
  const Bytes live = pattern(kRecordSize, 11);
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.variables = {stored(kLive, live)};
  if (c.storedDefaults)
    board.variables.push_back(stored(kDefaults, *c.storedDefaults));
  Boots boots(board);
  auto r = boots.next();
  expectVariables(r, withPresence(live, {1}), withPresence(kDefaultRecord, {1}));
}

INSTANTIATE_TEST_SUITE_P(SioConfigDxe, UnreadableDefaultsCopy,
                         ::testing::Values(DefaultsCopyCase{"missing", std::nullopt},
                                           DefaultsCopyCase{"longer_than_a_record",
                                                            pattern(200, 200)}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- detection and publication ------------------------------------------------------------------

// Three 0x55 chips with 6, 6 and 5 active UARTs: LDNs 4, 5, 0x0B and 0x0C from the script, 0x0D
// and 0x0E from the board. Register 0x70 carries bits above the IRQ number, which are dropped.
TEST(SioConfigDxe, SeventeenthActiveUartIsNotPublished) {
  auto uartsDE = [](uint16_t baseD, uint8_t regD, std::optional<std::pair<uint16_t, uint8_t>> e) {
    auto regs = activeUart(0x0D, baseD, regD);
    if (e)
      regs = concat(regs, activeUart(0x0E, e->first, e->second));
    return regs;
  };
  Boots boots(boardWith({keyedChip(0x2E, 0x55, uartsDE(0x3E0, 0x3A, {{0x2E0, 0x2B}})),
                         keyedChip(0x4E, 0x55, uartsDE(0x3D0, 0x4C, {{0x2D0, 0x1D}})),
                         keyedChip(0x164E, 0x55, uartsDE(0x3C0, 0x0E, std::nullopt))}));
  auto r = boots.next();

  std::vector<Device> want;
  uint32_t uid = 0;
  auto scriptUarts = [&] {
    for (auto [base, irq] :
         {std::pair<uint16_t, uint8_t>{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 6}, {0x2E8, 7}})
      want.push_back(serial(base, irq, uid++));
  };
  scriptUarts(); // slot 3
  want.push_back(serial(0x3E0, 10, uid++));
  want.push_back(serial(0x2E0, 11, uid++));
  scriptUarts(); // slot 4
  want.push_back(serial(0x3D0, 12, uid++));
  want.push_back(serial(0x2D0, 13, uid++));
  scriptUarts(); // slot 5; its LDN 0x0D at 0x3C0 would be the seventeenth
  EXPECT_EQ(publishedDevices(r), want);
  EXPECT_EQ(dxeModule(r).status, kSuccess);
  const Bytes record = withPresence(kDefaultRecord, {3, 4, 5});
  expectVariables(r, record, record);

  // The seventeenth UART was still read from its chip before it was turned away.
  const auto seventeenth = Sequence().uart(0x164E, 0x0D, 0x3C0, 0x0E).accesses();
  auto s = dxeSection(r);
  EXPECT_NE(std::search(s.begin(), s.end(), seventeenth.begin(), seventeenth.end()), s.end());
}

// A standard 0x87 chip at 0x2E (keyboard controller inactive) and, at 0x4E, a chip that answers
// every kind (rows 2, 4 and 7) with its keyboard, floppy and parallel controllers active.
sim::Board keyboardOnLaterChipBoard() {
  return boardWith({keyedChip(0x2E, 0x87), chipAnsweringEveryKey(0x4E)});
}

TEST(SioConfigDxe, KeyboardParallelAndFloppyComeFromTheChipsThatHaveThemActive) {
  Boots boots(keyboardOnLaterChipBoard());
  auto r = boots.next();
  // Handle order is publication order: slot 1, then slot 2 (keyboard, mouse, keyboard, UARTs,
  // floppy, parallel), slot 4 (UARTs, a second floppy; parallel only once), slot 7 (UARTs).
  const std::vector<Device> want = {
      serial(0x3F8, 4, 0),
      serial(0x2F8, 3, 1), // slot 1
      kKeyboard,
      kMouse,
      kKeyboard, // slot 2
      serial(0x3E8, 5, 2),
      serial(0x2E8, 7, 3),
      kFloppy,
      kParallel, //
      serial(0x3F8, 4, 4),
      serial(0x2F8, 3, 5),
      serial(0x3E8, 6, 6),
      serial(0x2E8, 7, 7), // slot 4
      kFloppy,             //
      serial(0x3F8, 4, 8),
      serial(0x2F8, 3, 9),
      serial(0x3E8, 5, 10),
      serial(0x2E8, 7, 11), // 7
  };
  EXPECT_EQ(publishedDevices(r), want);
  const Bytes record = withPresence(kDefaultRecord, {1, 2, 4, 7});
  expectVariables(r, record, record);

  // The keyboard controller of the first chip was looked at and found off.
  const auto firstKbc = Sequence().ldnActive(0x2E, 0x05, 0).accesses();
  auto s = dxeSection(r);
  EXPECT_NE(std::search(s.begin(), s.end(), firstKbc.begin(), firstKbc.end()), s.end());

  // Two handles carry the keyboard instance, one the mouse instance.
  auto ps2 = instances(r, kPs2Guid);
  ASSERT_EQ(ps2.size(), 3u);
  EXPECT_EQ(ps2[0], ps2[2]);
  EXPECT_NE(ps2[0], ps2[1]);
  // Both floppy handles share one instance and one record.
  auto floppy = instances(r, kFloppyGuid);
  ASSERT_EQ(floppy.size(), 2u);
  EXPECT_EQ(floppy[0], floppy[1]);
  EXPECT_EQ(instances(r, kParallelGuid).size(), 1u);
}

// Chips answering every kind at 0x2E and 0x4E: six placements answer, rows 1 to 4 with their
// keyboard, floppy and parallel controllers active. The keyboard and the parallel port are
// published once, from row 1; every row with an active floppy controller publishes one; UARTs stop
// at sixteen (row 7's four are turned away).
TEST(SioConfigDxe, KeyboardAndParallelArePublishedOnceAcrossChips) {
  Boots boots(boardWith({chipAnsweringEveryKey(0x2E), chipAnsweringEveryKey(0x4E)}));
  auto r = boots.next();
  auto devices = publishedDevices(r);
  auto count = [&](const Device &d) { return std::count(devices.begin(), devices.end(), d); };
  EXPECT_EQ(count(kKeyboard), 2);
  EXPECT_EQ(count(kMouse), 1);
  EXPECT_EQ(count(kParallel), 1);
  EXPECT_EQ(count(kFloppy), 4);
  EXPECT_EQ(instances(r, kSerialGuid).size(), 16u);
  ASSERT_GE(devices.size(), 4u);
  EXPECT_EQ(std::vector<Device>(devices.begin(), devices.begin() + 3),
            (std::vector<Device>{kKeyboard, kMouse, kKeyboard}))
      << "row 1 comes first";
  const Bytes record = withPresence(kDefaultRecord, {1, 2, 3, 4, 6, 7});
  expectVariables(r, record, record);
}

TEST(SioConfigDxe, FixedDevicesRestoreTheirFixedFieldsThroughTheInterface) {
  Boots boots(keyboardOnLaterChipBoard());
  auto r = boots.next();
  struct Case {
    const char *name;
    const LEGACY_DEVICE_INTERFACE *iface;
    uint32_t uid;
    LEGACY_RESOURCE restored; // after the consumer wrote {0x1234, 9, 3}
  };
  auto ps2 = instances(r, kPs2Guid);
  auto floppy = instances(r, kFloppyGuid);
  auto parallel = instances(r, kParallelGuid);
  ASSERT_EQ(ps2.size(), 3u);
  ASSERT_EQ(floppy.size(), 2u);
  ASSERT_EQ(parallel.size(), 1u);
  for (const Case &c :
       {Case{"floppy", floppy[0], 0, {0x3F0, 6, 3}},
        Case{"parallel", parallel[0], 0, {0x378, 0, 0}}, Case{"keyboard", ps2[0], 0, {0x60, 1, 3}},
        Case{"mouse", ps2[1], 1, {0x60, 12, 3}}}) {
    SCOPED_TRACE(c.name);
    LEGACY_RESOURCE *res = nullptr;
    UINT32 uid = 0xFFFFFFFF;
    ASSERT_EQ(c.iface->GetResource(&res, &uid), kSuccess);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(uid, c.uid);
    *res = LEGACY_RESOURCE{0x1234, 9, 3};
    LEGACY_RESOURCE *restored = nullptr;
    ASSERT_EQ(c.iface->RestoreResource(&restored), kSuccess);
    EXPECT_EQ(restored, res) << "the same record is handed out";
    EXPECT_EQ(res->Base, c.restored.Base);
    EXPECT_EQ(res->Irq, c.restored.Irq);
    EXPECT_EQ(res->Dma, c.restored.Dma);
    UINT32 uidAfter = 0xFFFFFFFF;
    ASSERT_EQ(c.iface->GetResource(&res, &uidAfter), kSuccess);
    EXPECT_EQ(uidAfter, c.uid);
  }
  // The second floppy handle hands out the record the first one restored.
  LEGACY_RESOURCE *a = nullptr;
  LEGACY_RESOURCE *b = nullptr;
  UINT32 uid = 0;
  ASSERT_EQ(floppy[0]->GetResource(&a, &uid), kSuccess);
  ASSERT_EQ(floppy[1]->GetResource(&b, &uid), kSuccess);
  EXPECT_EQ(a, b);
}

TEST(SioConfigDxe, SerialRestoreResourceHandsOutTheRecordUnchanged) {
  Boots boots(keyboardOnLaterChipBoard());
  auto r = boots.next();
  auto serials = instances(r, kSerialGuid);
  ASSERT_EQ(serials.size(), 12u);
  std::set<LEGACY_RESOURCE *> records;
  for (size_t k = 0; k < serials.size(); ++k) {
    SCOPED_TRACE(k);
    LEGACY_RESOURCE *res = nullptr;
    UINT32 uid = 0xFFFFFFFF;
    ASSERT_EQ(serials[k]->GetResource(&res, &uid), kSuccess);
    EXPECT_EQ(uid, k);
    records.insert(res);
    *res = LEGACY_RESOURCE{0x1234, 9, 3};
    LEGACY_RESOURCE *restored = nullptr;
    ASSERT_EQ(serials[k]->RestoreResource(&restored), kSuccess);
    EXPECT_EQ(restored, res);
    EXPECT_EQ(res->Base, 0x1234);
    EXPECT_EQ(res->Irq, 9);
    EXPECT_EQ(res->Dma, 3);
  }
  EXPECT_EQ(records.size(), serials.size()) << "a record per serial port";
}

TEST(SioConfigDxe, ReservedSlotsAnswerTheSameOnEveryInstance) {
  Boots boots(keyboardOnLaterChipBoard());
  auto r = boots.next();
  size_t seen = 0;
  for (const auto &g : {kSerialGuid, kParallelGuid, kFloppyGuid, kPs2Guid})
    for (const auto *iface : instances(r, g)) {
      EXPECT_EQ(iface->Reserved1(), kUnsupported);
      EXPECT_EQ(iface->Reserved3(), kSuccess);
      EXPECT_EQ(iface->Reserved4(), kSuccess);
      ++seen;
    }
  EXPECT_EQ(seen, 12u + 3u + 2u + 1u);
}

// Out-pointers come from outside the driver: a null one is refused rather than written through.
TEST(SioConfigDxe, NullOutPointersAreRefused) {
  Boots boots(keyboardOnLaterChipBoard());
  auto r = boots.next();
  for (const auto &g : {kSerialGuid, kParallelGuid, kFloppyGuid, kPs2Guid}) {
    const auto *iface = instances(r, g).at(0);
    LEGACY_RESOURCE *res = nullptr;
    UINT32 uid = 0;
    EXPECT_EQ(iface->GetResource(nullptr, &uid), kInvalidParameter);
    EXPECT_EQ(iface->GetResource(&res, nullptr), kInvalidParameter);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(iface->RestoreResource(nullptr), kInvalidParameter);
  }
}

// ---- entry status and the ready-to-boot notification --------------------------------------------

struct RevisionCase {
  uint32_t revision;
  uint64_t status;
  bool eventCreated;
};

void PrintTo(const RevisionCase &c, std::ostream *os) {
  *os << std::hex << c.revision;
}

class SystemTableRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(SystemTableRevision, EventGroupsNeedUefi20ButEverythingElseIsDoneRegardless) {
  const RevisionCase &c = GetParam();
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.systemTableRevision = c.revision;
  Boots boots(board);
  auto r = boots.next();
  EXPECT_EQ(dxeModule(r).status, c.status);
  EXPECT_EQ(dxeModule(r).unloaded, c.status != kSuccess) << "a failed entry unloads the driver";
  const Bytes record = withPresence(kDefaultRecord, {1});
  expectVariables(r, record, record);
  expectDevices(r, {serial(0x3F8, 4, 0), serial(0x2F8, 3, 1)});
  const auto events = readyToBootEvents(r);
  ASSERT_EQ(events.size(), c.eventCreated ? 1u : 0u);
  EXPECT_EQ(r.readyToBootArmed, c.eventCreated ? 1u : 0u);
  if (c.eventCreated) {
    EXPECT_EQ(events[0]->group, kReadyToBootGroup);
    EXPECT_EQ(events[0]->type, 0x200u);
    EXPECT_EQ(events[0]->tpl, 16u);
  }
}

INSTANTIATE_TEST_SUITE_P(SioConfigDxe, SystemTableRevision,
                         ::testing::Values(RevisionCase{0x0001000A, kUnsupported, false},
                                           RevisionCase{0x0001FFFF, kUnsupported, false},
                                           RevisionCase{0x00020000, kSuccess, true},
                                           RevisionCase{0x00020046, kSuccess, true}),
                         [](const auto &info) {
                           char name[24];
                           std::snprintf(name, sizeof name, "revision_%08X", info.param.revision);
                           return std::string(name);
                         });

TEST(SioConfigDxe, ReadyToBootNotificationRunsOnceAndClosesItsEvent) {
  Boots boots(boardWith({keyedChip(0x2E, 0x87)}));
  auto r = boots.next();
  ASSERT_EQ(readyToBootEvents(r).size(), 1u);
  const sim::EventRecord &e = *readyToBootEvents(r)[0];
  EXPECT_EQ(r.readyToBootArmed, 1u);
  EXPECT_EQ(e.notifyRuns, 1u);
  EXPECT_NE(r.machine->trace().text().find("# event notify 1 tpl TPL_NOTIFY"), std::string::npos);
  // An open event would run the notification again, and its service calls would reach the fault
  // injector of a boot that has ended: stop here rather than signal it.
  ASSERT_TRUE(e.closed);
  {
    sim::DxeBinding services(*r.dxe);
    sim::CpuBinding cpu(*r.machine);
    r.dxe->signalGroup(kReadyToBootGroup);
  }
  EXPECT_EQ(readyToBootEvents(r).size(), 1u) << "the notification armed nothing new";
  EXPECT_EQ(e.notifyRuns, 1u) << "a second signal finds the event closed";
}

struct FaultCase {
  const char *name;
  std::vector<sim::FaultRule> faults;
  uint64_t status;
  bool eventCreated;
  bool variablesStored;
  std::vector<Device> devices;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

class EntryStatus : public ::testing::TestWithParam<FaultCase> {};

// Only the registration of the notification decides the entry's status; failures of earlier
// steps change what was stored or published, never the result.
TEST_P(EntryStatus, IsTheStatusOfCreateEventEx) {
  const FaultCase &c = GetParam();
  auto board = boardWith({keyedChip(0x2E, 0x87)});
  board.faults = c.faults;
  Boots boots(board);
  auto r = boots.next();
  EXPECT_EQ(dxeModule(r).status, c.status);
  EXPECT_EQ(dxeModule(r).unloaded, c.status != kSuccess) << "a failed entry unloads the driver";
  EXPECT_EQ(readyToBootEvents(r).size(), c.eventCreated ? 1u : 0u);
  expectDevices(r, c.devices);
  if (c.variablesStored) {
    const Bytes record = withPresence(kDefaultRecord, {1});
    expectVariables(r, record, record);
  } else {
    EXPECT_TRUE(r.variables.all().empty());
  }
  EXPECT_FALSE(r.faultsFired.empty()) << "the fault was reached";
}

const std::vector<Device> kBothSerials = {serial(0x3F8, 4, 0), serial(0x2F8, 3, 1)};

INSTANTIATE_TEST_SUITE_P(
    SioConfigDxe, EntryStatus,
    ::testing::Values(
        FaultCase{"set_variable_fails",
                  {{"SetVariable", 0, kDeviceError}},
                  kSuccess,
                  true,
                  false,
                  kBothSerials},
        FaultCase{"install_fails",
                  {{"InstallProtocolInterface", 0, kOutOfResources}},
                  kSuccess,
                  true,
                  true,
                  {}},
        // The first serial record and UID are used up although its installation failed.
        FaultCase{"first_install_fails",
                  {{"InstallProtocolInterface", 1, kOutOfResources}},
                  kSuccess,
                  true,
                  true,
                  {serial(0x2F8, 3, 1)}},
        FaultCase{"create_event_fails",
                  {{"CreateEventEx", 1, kOutOfResources}},
                  kOutOfResources,
                  false,
                  true,
                  kBothSerials},
        FaultCase{"everything_fails",
                  {{"SetVariable", 0, kDeviceError},
                   {"InstallProtocolInterface", 0, kDeviceError},
                   {"CreateEventEx", 1, kInvalidParameter}},
                  kInvalidParameter,
                  false,
                  false,
                  {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
