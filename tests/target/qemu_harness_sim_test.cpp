// The QEMU harness's checks, run against the simulator: SioConfigDxe on a board where no Super
// I/O chip answers, two boots on one variable store, with the record edited in between, and the
// ready-to-boot walk over a known ACPI table file with an ACPI support service present. Both
// this test and the harness application take their expectations from
// target/shared_expectations.h, so the simulated boot and the boot on real firmware are held to
// the same outcome.
#include "firmware/uefi/event_groups.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_layout.h"
#include "sim/platform.h"
#include "target/shared_expectations.h"

#include "tests/support/report_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::poolBlocksKept;

const sim::Guid kVariableGuid = sim::Guid::fromBytes(&no_chip::VARIABLE_GUID);
const sim::Guid kReadyToBootGuid = sim::Guid::fromBytes(&gEfiEventReadyToBootGuid);

std::vector<uint8_t> recordBytes(const uint8_t (&record)[no_chip::RECORD_SIZE]) {
  return {record, record + no_chip::RECORD_SIZE};
}

std::vector<uint8_t> defaultRecord() {
  return {no_chip::DEFAULT_RECORD, no_chip::DEFAULT_RECORD + no_chip::RECORD_SIZE};
}

// The chipless board: every configuration port reads 0xFF.
sim::Board chiplessBoard() {
  sim::Board board;
  board.name = "no Super I/O chip";
  board.machine.pci.push_back({{0, 31, 0}, {{0x4C, 0xFED0C002}}});
  return board;
}

class NoChipBoots : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qemu_harness_sim_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    store_ = dir_ / "nv.store";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  sim::BootReport boot() {
    sim::Platform platform(chiplessBoard(), sim::PlatformOptions{.nvramFile = store_});
    return platform.boot();
  }

  // What someone else stores between the boots (the harness does it at the end of boot 1).
  void storeEditedRecord() {
    uint8_t stored[no_chip::RECORD_SIZE] = {};
    no_chip::MakeStoredRecord(stored);
    sim::VariableStore nv = sim::VariableStore::load(store_);
    nv.put(no_chip::LIVE_VARIABLE, kVariableGuid,
           {no_chip::VARIABLE_ATTRIBUTES, recordBytes(stored)});
    nv.save(store_);
  }

  std::filesystem::path dir_;
  std::filesystem::path store_;
};

void expectVariable(const sim::BootReport &report, const char16_t *name,
                    const std::vector<uint8_t> &wanted) {
  const sim::StoredVariable *v = report.variables.find(name, kVariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, no_chip::VARIABLE_ATTRIBUTES);
  EXPECT_EQ(v->data.size(), no_chip::RECORD_SIZE);
  EXPECT_EQ(v->data, wanted);
}

// What the harness checks after every start of the driver, whatever the record.
void expectCommonOutcome(const sim::BootReport &report) {
  ASSERT_GE(report.modules.size(), 2u);
  EXPECT_EQ(report.modules[1].name, "SioConfigDxe");
  EXPECT_EQ(report.modules[1].status, EFI_SUCCESS);

  for (const no_chip::DeviceClass &device : no_chip::DEVICE_CLASSES) {
    SCOPED_TRACE(device.Name);
    EXPECT_TRUE(report.dxe->protocolInstances(sim::Guid::fromBytes(device.Guid)).empty());
  }

  // One notification in the ready-to-boot group: at TPL_NOTIFY, run once by the platform's
  // signal, and closed by the driver itself.
  std::vector<const sim::EventRecord *> readyToBoot;
  for (const auto &e : report.dxe->events()) {
    if (e->group == kReadyToBootGuid) {
      readyToBoot.push_back(e.get());
    }
  }
  ASSERT_EQ(readyToBoot.size(), 1u);
  EXPECT_EQ(readyToBoot[0]->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(readyToBoot[0]->tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(readyToBoot[0]->notifyRuns, 1u);
  EXPECT_TRUE(readyToBoot[0]->closed);
}

TEST_F(NoChipBoots, FirstBootStoresTheDefaultRecordUnderBothNames) {
  const sim::BootReport first = boot();
  expectCommonOutcome(first);
  expectVariable(first, no_chip::LIVE_VARIABLE, defaultRecord());
  expectVariable(first, no_chip::DEFAULT_VARIABLE, defaultRecord());
}

TEST_F(NoChipBoots, NextBootKeepsStoredSettingsAndClearsStalePresence) {
  boot();
  storeEditedRecord();
  const sim::BootReport second = boot();
  expectCommonOutcome(second);

  uint8_t wanted[no_chip::RECORD_SIZE] = {};
  no_chip::MakeRecordAfterRestart(wanted);
  expectVariable(second, no_chip::LIVE_VARIABLE, recordBytes(wanted));
  expectVariable(second, no_chip::DEFAULT_VARIABLE, defaultRecord());
}

// The harness serves acpi_walk's sections from a stand-in volume on a handle of its own, and the
// driver, loaded from a memory buffer, has no volume of its own; here the same sections lie in
// the board's only volume, and the drivers' device carries none.
sim::Board chiplessBoardWithTableFile() {
  std::vector<sim::fv::SectionInput> sections;
  for (const acpi_walk::RawSection &section : acpi_walk::TABLE_FILE_SECTIONS) {
    sections.push_back({sim::fv::kSectionRaw, {section.Data, section.Data + section.Size}});
  }
  sim::Board board = chiplessBoard();
  board.firmwareVolumes.push_back(
      {.file = {},
       .image = sim::fv::FvBuilder()
                    .addFile(sim::Guid::fromBytes(&acpi_walk::TABLE_FILE_GUID),
                             sim::fv::kFileTypeFreeform, sections)
                    .build()});
  board.driversVolume = std::nullopt;
  board.acpiSupport = true;
  return board;
}

// The ACPI support calls after the first ready-to-boot signal, from the service trace.
std::vector<std::string> acpiSupportCalls(const sim::BootReport &report) {
  const sim::Trace &trace = report.machine->trace();
  std::vector<std::string> calls;
  bool signalled = false;
  for (const auto &entry : trace.entries()) {
    if (!entry.isNote) {
      continue;
    }
    const std::string &text = trace.noteText(entry);
    signalled = signalled || text == "# event ready-to-boot";
    if (signalled &&
        (text.rfind("svc SetAcpiTable", 0) == 0 || text.rfind("svc PublishTables", 0) == 0)) {
      calls.push_back(text.substr(4));
    }
  }
  return calls;
}

TEST(NoChipTableWalk, InstallsOnlyTheSioTableOnceAndFreesEverySection) {
  sim::PlatformOptions options;
  options.trace = true;
  options.readyToBootSignals = 2; // the second signal must find the notification closed
  sim::Platform platform(chiplessBoardWithTableFile(), options);
  const sim::BootReport report = platform.boot();
  expectCommonOutcome(report);
  expectVariable(report, no_chip::LIVE_VARIABLE, defaultRecord());

  // Every instance read once, up to the first one not found, from the only volume.
  ASSERT_EQ(report.volumes.size(), 1u);
  EXPECT_EQ(report.volumes[0]->readSectionCalls(), acpi_walk::INSTANCES_READ);

  ASSERT_TRUE(report.acpiSupport);
  ASSERT_EQ(report.acpiSupport->tables().size(), 1u);
  const sim::InstalledAcpiTable &table = report.acpiSupport->tables()[0];
  EXPECT_EQ(table.data,
            std::vector<uint8_t>(std::begin(acpi_walk::SIO_TABLE), std::end(acpi_walk::SIO_TABLE)));
  EXPECT_EQ(table.versions, acpi_walk::TABLE_VERSIONS);
  EXPECT_EQ(report.acpiSupport->setHandlesSeen(), std::vector<UINTN>{0});
  EXPECT_EQ(report.acpiSupport->publishCalls(), std::vector<uint32_t>{acpi_walk::TABLE_VERSIONS});

  // One installation with the checksum to be fixed, then its publication, and nothing else.
  const std::vector<std::string> calls = acpiSupportCalls(report);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("TOLMSIO length 0x28 checksum 1 version 0xe handle 0 -> EFI_SUCCESS"),
            std::string::npos)
      << calls[0];
  EXPECT_EQ(calls[1].rfind("PublishTables", 0), 0u) << calls[1];

  EXPECT_EQ(poolBlocksKept(report), 0u) << "a section or handle buffer was kept";
  EXPECT_TRUE(report.dxe->memory().badFrees().empty());
}

} // namespace
