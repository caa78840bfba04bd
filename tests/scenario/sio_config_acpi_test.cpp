// SioConfigDxe at ready-to-boot: the walk over the raw sections of the ACPI table file in the
// platform's firmware volumes, and the tables it hands to the ACPI support service. Boards carry
// volumes made here with FvBuilder; the driver's calls are read back from the service trace.
#include "firmware/uefi/event_groups.h"
#include "sim/board/board_json.h"
#include "sim/common/status.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_layout.h"
#include "sim/platform.h"
#include "tools/boardsim/account.h"

#include <gmock/gmock.h>
#include "tests/support/report_queries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::poolBlocksKept;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// EFI status codes as the service returns them: the top bit marks an error, and the faults below
// use them to make a call fail with that status.
constexpr uint64_t kOutOfResources = 0x8000000000000009ull;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint64_t kUnsupported = 0x8000000000000003ull;
// Bits 1 to 3 are set and bit 0 is clear. Every installation and publication the driver makes is
// expected to carry exactly this mask.
constexpr uint32_t kVersions = 0x0E; // 1.0b, 2.0, 3.0

// The file the driver walks; its raw sections are the section instances 0, 1, 2… that sectionReads
// reports.
const sim::Guid kTableFile = *sim::Guid::parse("45761333-5E41-41FF-B299-4985AF604DFD");
// A second file in each volume, so that a volume never holds only the table file.
const sim::Guid kOtherFile = *sim::Guid::parse("8C200A31-649A-4E12-8D44-DC0F7AC39B7D");

using Bytes = std::vector<uint8_t>;

// An ACPI table: the 36-byte header with the given 8-byte OEM table id field and a body of `fill`
// bytes. The checksum byte is deliberately wrong: the driver asks the service to fix it.
Bytes acpiTable(const char (&oemTableId)[9], uint8_t fill = 0xA5, uint32_t length = 52) {
  // Bytes 0 to 35 follow the ACPI header layout and the rest keep `fill`. The default length of 52
  // gives a 16-byte body. `length` is copied in host byte order, which is little-endian on the
  // hosts these tests run on.
  Bytes t(length, fill);
  std::memcpy(t.data(), "SSDT", 4);
  std::memcpy(t.data() + 4, &length, 4);
  t[8] = 2;
  // 0x5A is not computed from the other bytes, so an installed copy with a valid checksum shows
  // that the service fixed it.
  t[9] = 0x5A;
  std::memcpy(t.data() + 10, "BRDFW ", 6);
  // All 8 bytes are copied, including any NULs in the id. "TOLMSIO\0" therefore ends in one zero
  // byte, and its literal's terminator is the ninth char, which is not copied.
  std::memcpy(t.data() + 16, oemTableId, 8);
  // OEM revision, creator id and creator revision fill bytes 24 to 35, ending the header.
  const uint32_t tail[3] = {1, 0x54534554 /* "TEST" */, 1};
  std::memcpy(t.data() + 24, tail, sizeof tail);
  return t;
}

// The two tables differ only in OEM table id and fill, so the driver can tell them apart by the id
// alone.
const Bytes kSio = acpiTable("TOLMSIO\0");
// kMisc is never installed. It stands before or between SIO tables to show that non-matching
// sections are read and passed over.
const Bytes kMisc = acpiTable("BRDMISC\0", 0x11);

// A volume whose ACPI table file holds these raw sections, in order.
Bytes volumeWithTables(const std::vector<Bytes> &tables) {
  // The sections keep the order of `tables`, so tables[i] is read back as instance i, and instance
  // tables.size() is the first EFI_NOT_FOUND.
  std::vector<sim::fv::SectionInput> sections;
  for (const auto &t : tables)
    sections.push_back({sim::fv::kSectionRaw, t});
  sim::fv::FvBuilder builder;
  builder.addFile(kTableFile, sim::fv::kFileTypeFreeform, sections);
  builder.addRawFile(kOtherFile, {'b', 'o', 'a', 'r', 'd'});
  return builder.build();
}

// A volume that does not hold the ACPI table file at all.
Bytes volumeWithoutTables() {
  // Any ReadSection for kTableFile in this volume ends in EFI_NOT_FOUND at instance 0.
  return sim::fv::FvBuilder().addRawFile(kOtherFile, {'b', 'o', 'a', 'r', 'd'}).build();
}

struct BoardSetup {
  // Volume images in board order; their indexes are the "volume N" in the trace.
  std::vector<Bytes> volumes;
  // The index of the volume the driver was loaded from, which is read before the others. With
  // nullopt the driver comes from a handle without a volume and searches only the volume list.
  std::optional<size_t> driversVolume = 0;
  // False leaves the board without the ACPI support service, so the driver's LocateProtocol fails.
  bool acpiSupport = true;
  // Rules of the form {service, call, status}. The tests pass call 1 or 2 for one numbered call
  // and call 0 where the test's own comment says every call fails.
  std::vector<sim::FaultRule> faults = {};
};

sim::Board boardWith(const BoardSetup &s) {
  sim::Board b;
  b.name = "acpi-test";
  for (const auto &v : s.volumes)
    b.firmwareVolumes.push_back({.file = {}, .image = v});
  b.driversVolume = s.driversVolume;
  b.acpiSupport = s.acpiSupport;
  b.faults = s.faults;
  return b;
}

sim::BootReport boot(sim::Board board, unsigned readyToBootSignals = 1) {
  sim::PlatformOptions options;
  // Tracing must be on, because readyToBootServices and sectionReads read the driver's calls back
  // from the trace notes.
  options.trace = true;
  // The number of ready-to-boot signals; a value above 1 shows what the driver does on a repeat
  // signal.
  options.readyToBootSignals = readyToBootSignals;
  sim::Platform platform(std::move(board), options);
  return platform.boot();
}
sim::BootReport boot(const BoardSetup &s) {
  return boot(boardWith(s));
}

// The service lines from the first ready-to-boot signal on, "svc " taken off.
std::vector<std::string> readyToBootServices(const sim::BootReport &r) {
  const sim::Trace &trace = r.machine->trace();
  std::vector<std::string> lines;
  // This flag latches on the first "# event ready-to-boot" note. Service lines from earlier boot
  // phases are dropped, and every later one is kept, including those after a second signal.
  bool signalled = false;
  for (const auto &e : trace.entries()) {
    if (!e.isNote)
      continue;
    const std::string &text = trace.noteText(e);
    signalled = signalled || text == "# event ready-to-boot";
    if (signalled && text.rfind("svc ", 0) == 0)
      lines.push_back(text.substr(4));
  }
  return lines;
}

// The section reads, as "volume V instance N STATUS", in call order.
std::vector<std::string> sectionReads(const sim::BootReport &r) {
  // Only raw-section reads match, since 0x19 is the PI raw section type. Other lines are ignored,
  // and the trailing `.*` drops anything after the status.
  static const std::regex line(
      R"(ReadSection (volume \d+) ([0-9A-F-]+) type 0x19 instance (\d+) -> (\S+).*)");
  std::vector<std::string> reads;
  for (const auto &l : readyToBootServices(r)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      // Each raw read must be for the table file; a read of any other GUID fails the test but is
      // still listed.
      EXPECT_EQ(m[2], kTableFile.str());
      // For example "ReadSection volume 0 <guid> type 0x19 instance 1 -> EFI_SUCCESS" becomes
      // "volume 0 instance 1 EFI_SUCCESS".
      reads.push_back(m[1].str() + " instance " + m[3].str() + " " + m[4].str());
    }
  }
  return reads;
}

size_t countLines(const sim::BootReport &r, const std::string &prefix) {
  size_t n = 0;
  for (const auto &l : readyToBootServices(r))
    n += l.rfind(prefix, 0) == 0;
  return n;
}

// The driver's ready-to-boot event, and that every buffer it was handed went back.
void expectNotifiedOnceAndClosed(const sim::BootReport &r) {
  const sim::Guid readyToBoot = sim::Guid::fromBytes(&gEfiEventReadyToBootGuid);
  size_t events = 0;
  // Events of the ready-to-boot group. Exactly one must exist, must have run once and must be
  // closed, which also covers a second signal finding nothing to run.
  for (const auto &e : r.dxe->events())
    if (e->group == readyToBoot) {
      ++events;
      EXPECT_EQ(e->notifyRuns, 1u);
      EXPECT_TRUE(e->closed);
    }
  EXPECT_EQ(events, 1u);
  // Each section buffer from ReadSection and each handle buffer from LocateHandleBuffer must be
  // freed on every path, including skips and failures.
  EXPECT_EQ(poolBlocksKept(r), 0u) << "a section or handle buffer was not freed";
  // An empty list means no free of a pointer the pool did not hand out and no double free.
  EXPECT_THAT(r.dxe->memory().badFrees(), ElementsAre());
}

// The installed copy is the section's table with only its checksum changed, to a valid one.
void expectInstalledCopyOf(const sim::InstalledAcpiTable &t, const Bytes &table) {
  ASSERT_EQ(t.data.size(), table.size());
  EXPECT_TRUE(sim::acpiChecksumValid(t.data));
  // Putting the original checksum byte back and comparing the whole table proves byte 9 is the
  // only byte that changed.
  Bytes withoutChecksum = t.data;
  withoutChecksum[9] = table[9];
  EXPECT_EQ(withoutChecksum, table);
  EXPECT_EQ(t.versions, kVersions);
  EXPECT_EQ(t.publishedVersions, kVersions);
}

TEST(SioAcpiTable, OnlyTheSioTableIsInstalledAndTheWalkEndsAtTheFirstMissingInstance) {
  // kMisc is instance 0 and kSio instance 1. Only instance 1 is installed, with handle 0 passed in
  // because nothing is installed yet.
  const auto r = boot(BoardSetup{.volumes = {volumeWithTables({kMisc, kSio})}});
  ASSERT_TRUE(r.acpiSupport);
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  expectInstalledCopyOf(r.acpiSupport->tables()[0], kSio);
  EXPECT_THAT(r.acpiSupport->setHandlesSeen(), ElementsAre(0u));
  EXPECT_THAT(r.acpiSupport->publishCalls(), ElementsAre(kVersions));
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                          "volume 0 instance 2 EFI_NOT_FOUND"));
  // Publication follows the installation it belongs to.
  const auto lines = readyToBootServices(r);
  // The first SetAcpiTable line after the signal; the line straight after it must be its
  // PublishTables.
  const auto set = std::find_if(lines.begin(), lines.end(),
                                [](const auto &l) { return l.rfind("SetAcpiTable", 0) == 0; });
  ASSERT_NE(set, lines.end());
  ASSERT_NE(set + 1, lines.end());
  EXPECT_EQ((set + 1)->rfind("PublishTables", 0), 0u) << *(set + 1);
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, TheWholeEightByteIdFieldMustMatch) {
  struct Case {
    const char id[9];
    bool installed;
  };
  // Each case differs from the match by one kind of change: a last byte that is not NUL, a space
  // for the NUL, a shorter id, lower case, or a first letter changed.
  const Case cases[] = {
      {"TOLMSIO\0", true},   {"TOLMSIOX", false},  {"TOLMSIO ", false},
      {"TOLMSI\0\0", false}, {"tolmsio\0", false}, {"XOLMSIO\0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.id, 8));
    const auto r = boot(BoardSetup{.volumes = {volumeWithTables({acpiTable(c.id)})}});
    EXPECT_EQ(r.acpiSupport->tables().size(), c.installed ? 1u : 0u);
    EXPECT_EQ(r.acpiSupport->publishCalls().size(), c.installed ? 1u : 0u);
    // A refused table does not end the walk; it goes on to instance 1, which is missing.
    EXPECT_THAT(sectionReads(r), ElementsAre("volume 0 instance 0 EFI_SUCCESS",
                                             "volume 0 instance 1 EFI_NOT_FOUND"));
    expectNotifiedOnceAndClosed(r);
  }
}

// A section shorter than the id field: "TOLMSIO" in place at 16 to 22 and nothing after it. Read
// past its end, the zero bytes behind a short buffer would complete the match.
TEST(SioAcpiTable, SectionsTooShortForTheIdFieldAreSkippedAndFreed) {
  // Size 23 holds "TOLMSIO" at bytes 16 to 22 but not byte 23. Sizes 0 and 8 have no id field at
  // all, and 16 ends where the id starts.
  for (size_t size : {0u, 8u, 16u, 23u}) {
    SCOPED_TRACE(size);
    Bytes truncated(kSio.begin(), kSio.begin() + static_cast<ptrdiff_t>(size));
    // Its length field, where it has one, tells the truth: only the id check can refuse it.
    if (size >= 8) {
      const uint32_t length = static_cast<uint32_t>(size);
      std::memcpy(truncated.data() + 4, &length, 4);
    }
    const auto r = boot(BoardSetup{.volumes = {volumeWithTables({truncated, kSio})}});
    ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
    expectInstalledCopyOf(r.acpiSupport->tables()[0], kSio);
    // Handle 0 on the only SetAcpiTable call shows that the truncated section never reached the
    // service.
    EXPECT_THAT(r.acpiSupport->setHandlesSeen(), ElementsAre(0u)) << "the short one was offered";
    EXPECT_THAT(sectionReads(r),
                ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                            "volume 0 instance 2 EFI_NOT_FOUND"));
    expectNotifiedOnceAndClosed(r);
  }
}

// A table whose header claims more bytes than its section holds: handing it over would have the
// service copy past the section buffer.
TEST(SioAcpiTable, ATableLongerThanItsSectionIsSkippedAndFreed) {
  // 53 is one byte past the 52-byte section, 0x200 well past it, and 0xFFFFFFFF the largest value
  // the field can hold.
  for (uint32_t claimed : {53u, 0x200u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claimed);
    Bytes tooLong = kSio;
    std::memcpy(tooLong.data() + 4, &claimed, 4);
    const auto r = boot(BoardSetup{.volumes = {volumeWithTables({tooLong, kSio})}});
    ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
    expectInstalledCopyOf(r.acpiSupport->tables()[0], kSio);
    EXPECT_EQ(poolBlocksKept(r), 0u);
    EXPECT_TRUE(r.dxe->memory().badFrees().empty());
    EXPECT_THAT(sectionReads(r),
                ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                            "volume 0 instance 2 EFI_NOT_FOUND"));
  }
}

// A length field below the 36-byte header describes no table: a service that trusts it would
// read the header past the end of a short section. Such a section is never offered; a table of
// exactly the header's length is.
TEST(SioAcpiTable, ALengthBelowTheHeaderIsSkippedAndFreed) {
  struct Case {
    uint32_t length;
    size_t sectionSize;
    bool installed;
  };
  for (const Case &c :
       {Case{0, 52, false}, Case{24, 24, false}, Case{35, 52, false}, Case{36, 36, true}}) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " in " << c.sectionSize);
    // The section is the first sectionSize bytes of kSio, with the length field then overwritten.
    // The 36-byte case is kSio's header alone.
    Bytes table(kSio.begin(), kSio.begin() + static_cast<ptrdiff_t>(c.sectionSize));
    std::memcpy(table.data() + 4, &c.length, 4);
    const auto r = boot(BoardSetup{.volumes = {volumeWithTables({table})}});
    EXPECT_EQ(countLines(r, "SetAcpiTable"), c.installed ? 1u : 0u);
    ASSERT_EQ(r.acpiSupport->tables().size(), c.installed ? 1u : 0u);
    if (c.installed) {
      expectInstalledCopyOf(r.acpiSupport->tables()[0], table);
    }
    EXPECT_THAT(sectionReads(r), ElementsAre("volume 0 instance 0 EFI_SUCCESS",
                                             "volume 0 instance 1 EFI_NOT_FOUND"));
    expectNotifiedOnceAndClosed(r);
  }
}

TEST(SioAcpiTable, NoTableAnywhereInstallsNothingAndStillClosesTheEvent) {
  struct Case {
    const char *what;
    std::vector<Bytes> volumes;
  };
  // A missing table arises in three ways: a table file with no sections, a volume without the
  // file, and several such volumes.
  const Case cases[] = {
      {"file without raw sections", {volumeWithTables({})}},
      {"single volume without the file", {volumeWithoutTables()}},
      {"two volumes without the file", {volumeWithoutTables(), volumeWithoutTables()}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = boot(BoardSetup{.volumes = c.volumes});
    EXPECT_TRUE(r.acpiSupport->tables().empty());
    EXPECT_EQ(countLines(r, "SetAcpiTable"), 0u);
    EXPECT_EQ(countLines(r, "PublishTables"), 0u);
    std::vector<std::string> want;
    // Each volume gives exactly one instance-0 miss, own volume 0 first, and no further instance
    // is tried.
    for (size_t v = 0; v < c.volumes.size(); ++v)
      want.push_back("volume " + std::to_string(v) + " instance 0 EFI_NOT_FOUND");
    EXPECT_EQ(sectionReads(r), want) << "every volume looked at once, the own one first";
    expectNotifiedOnceAndClosed(r);
  }
}

TEST(SioAcpiTable, AFailedInstallationIsNotPublishedAndTheWalkGoesOn) {
  const Bytes second = acpiTable("TOLMSIO\0", 0x22);
  // Only the first SetAcpiTable fails, and the walk still reads the second matching table (fill
  // 0x22) and installs it.
  const auto r = boot(BoardSetup{.volumes = {volumeWithTables({kSio, second})},
                                 .faults = {{"SetAcpiTable", 1, kOutOfResources}}});
  EXPECT_THAT(r.faultsFired, ElementsAre("SetAcpiTable#1"));
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  expectInstalledCopyOf(r.acpiSupport->tables()[0], second);
  // The failed call left the handle at 0, so the second table is added, not a replacement.
  EXPECT_THAT(r.acpiSupport->setHandlesSeen(), ElementsAre(0u));
  // One publication only: the failed installation was not followed by PublishTables.
  EXPECT_THAT(r.acpiSupport->publishCalls(), ElementsAre(kVersions));
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                          "volume 0 instance 2 EFI_NOT_FOUND"));
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, ALaterMatchingTableReplacesTheFirstThroughItsHandle) {
  // A 60-byte SIO table after kMisc. The driver reuses the handle the service returned for kSio
  // (1), so the service replaces that table.
  const Bytes second = acpiTable("TOLMSIO\0", 0x22, 60);
  const auto r = boot(BoardSetup{.volumes = {volumeWithTables({kSio, kMisc, second})}});
  // The first call passes 0 for a new table and the second passes back the handle 1 the service
  // returned.
  EXPECT_THAT(r.acpiSupport->setHandlesSeen(), ElementsAre(0u, 1u));
  EXPECT_THAT(r.acpiSupport->publishCalls(), ElementsAre(kVersions, kVersions));
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u) << "replaced, not added";
  EXPECT_EQ(r.acpiSupport->tables()[0].handle, 1u);
  expectInstalledCopyOf(r.acpiSupport->tables()[0], second);
  // Instances 0 to 2 succeed and instance 3 is the miss that ends the walk.
  EXPECT_EQ(sectionReads(r).size(), 4u);
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, TheOwnVolumeIsReadFirstAndSkippedInTheList) {
  // Own volume listed first, the tables only in the second one.
  const auto r = boot(
      BoardSetup{.volumes = {volumeWithoutTables(), volumeWithTables({kSio})}, .driversVolume = 0});
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  expectInstalledCopyOf(r.acpiSupport->tables()[0], kSio);
  // For each instance the own volume 0 is read first and then the list, with volume 0 skipped in
  // the list. Instance 0 misses in 0 and is found in 1; instance 1 misses in both.
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 0 instance 0 EFI_NOT_FOUND", "volume 1 instance 0 EFI_SUCCESS",
                          "volume 0 instance 1 EFI_NOT_FOUND",
                          "volume 1 instance 1 EFI_NOT_FOUND"));
  EXPECT_EQ(r.volumes[0]->readSectionCalls(), 2u) << "once per instance, never again from the list";
  EXPECT_EQ(r.volumes[1]->readSectionCalls(), 2u);
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, OwnVolumeListedLaterIsStillReadFirstAndOnlyOnce) {
  // The own volume is listed last; volume 0 holds kMisc, which is never read because instance 0 is
  // found in volume 2.
  const auto r = boot(BoardSetup{
      .volumes = {volumeWithTables({kMisc}), volumeWithoutTables(), volumeWithTables({kSio})},
      .driversVolume = 2});
  // Instance 0 is in the own volume (the SIO table); instance 1 is nowhere.
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 2 instance 0 EFI_SUCCESS", "volume 2 instance 1 EFI_NOT_FOUND",
                          "volume 0 instance 1 EFI_NOT_FOUND",
                          "volume 1 instance 1 EFI_NOT_FOUND"));
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  expectInstalledCopyOf(r.acpiSupport->tables()[0], kSio);
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, DriversFromAHandleWithoutAVolumeSearchEveryVolume) {
  // With nullopt there is no own volume, so each instance is looked up through the list. With one
  // volume the reads match the own-volume trace.
  const auto r =
      boot(BoardSetup{.volumes = {volumeWithTables({kMisc, kSio})}, .driversVolume = std::nullopt});
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                          "volume 0 instance 2 EFI_NOT_FOUND"));
  expectNotifiedOnceAndClosed(r);
}

// Found in the own volume, the search never asks for the volume list: with every LocateHandleBuffer
// failing, only the final, missing instance reaches it, and its status ends the walk.
TEST(SioAcpiTable, ASectionInTheOwnVolumeNeedsNoHandleSearch) {
  // Instances 0 and 1 come from the own volume and never touch the list. Only instance 2 reaches
  // LocateHandleBuffer, so the fault fires once.
  const auto r =
      boot(BoardSetup{.volumes = {volumeWithTables({kMisc, kSio}), volumeWithoutTables()},
                      .faults = {{"LocateHandleBuffer", 0, kOutOfResources}}});
  EXPECT_THAT(r.faultsFired, ElementsAre("LocateHandleBuffer#1"));
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                          "volume 0 instance 2 EFI_NOT_FOUND"));
  // Volume 1 is reachable only through the failed list, so it is never read.
  EXPECT_EQ(r.volumes[1]->readSectionCalls(), 0u);
  expectNotifiedOnceAndClosed(r);
}

// Neither the loaded image nor any volume interface can be had: every volume counts as one without
// the section, and the walk ends at once with nothing left allocated.
TEST(SioAcpiTable, HandlesWhoseInterfacesCannotBeHadHoldNoSection) {
  // HandleProtocol fails on every call, so neither the own volume nor any listed volume can be
  // reached.
  const auto r = boot(BoardSetup{.volumes = {volumeWithTables({kSio}), volumeWithTables({kSio})},
                                 .faults = {{"HandleProtocol", 0, kUnsupported}}});
  EXPECT_FALSE(r.faultsFired.empty());
  EXPECT_EQ(r.volumes[0]->readSectionCalls() + r.volumes[1]->readSectionCalls(), 0u);
  EXPECT_TRUE(r.acpiSupport->tables().empty());
  // LocateHandleBuffer succeeded, so the single FreePool is of its handle buffer; no section was
  // ever allocated.
  EXPECT_EQ(countLines(r, "FreePool"), 1u) << "the handle buffer";
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, InstanceBeyondTheLastIsLookedForInEveryVolumeThenTheWalkEnds) {
  // kSio is instance 2; instance 3 misses in the own volume 0 and then in volume 1, and only then
  // does the walk stop.
  const auto r =
      boot(BoardSetup{.volumes = {volumeWithTables({kMisc, kMisc, kSio}), volumeWithoutTables()}});
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 0 instance 0 EFI_SUCCESS", "volume 0 instance 1 EFI_SUCCESS",
                          "volume 0 instance 2 EFI_SUCCESS", "volume 0 instance 3 EFI_NOT_FOUND",
                          "volume 1 instance 3 EFI_NOT_FOUND"));
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, AFailingReadEndsTheWalk) {
  // ReadSection call 2 is the own-volume read of instance 1. The list holds only volume 0, which
  // is skipped, so no third read happens.
  const auto r = boot(BoardSetup{.volumes = {volumeWithTables({kMisc, kSio})},
                                 .faults = {{"ReadSection", 2, kOutOfResources}}});
  // Instance 1 fails in the own volume and in the list (the same volume, skipped): the walk ends
  // with the SIO table never seen.
  EXPECT_THAT(r.faultsFired, ElementsAre("ReadSection#2"));
  EXPECT_TRUE(r.acpiSupport->tables().empty());
  EXPECT_EQ(r.volumes[0]->readSectionCalls(), 2u);
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, WithoutTheAcpiSupportServiceNothingIsReadAndTheEventCloses) {
  const auto r =
      boot(BoardSetup{.volumes = {volumeWithTables({kMisc, kSio})}, .acpiSupport = false});
  // No service means the driver reads no volume and closes its event right after the failed
  // LocateProtocol.
  EXPECT_FALSE(r.acpiSupport);
  EXPECT_EQ(r.volumes[0]->readSectionCalls(), 0u);
  EXPECT_THAT(readyToBootServices(r),
              ElementsAre("LocateProtocol EFI_ACPI_SUPPORT_PROTOCOL_GUID -> EFI_NOT_FOUND",
                          HasSubstr("CloseEvent")));
  expectNotifiedOnceAndClosed(r);
}

TEST(SioAcpiTable, ASecondReadyToBootSignalInstallsNothingMore) {
  // The boardWith overload is called directly to pass the second signal count.
  const auto r = boot(boardWith(BoardSetup{.volumes = {volumeWithTables({kMisc, kSio})}}), 2);
  size_t signals = 0;
  for (const auto &e : r.machine->trace().entries())
    signals += e.isNote && r.machine->trace().noteText(e) == "# event ready-to-boot";
  EXPECT_GE(signals, 2u);
  // 3 reads are instances 0 to 2 from the first signal; a second walk would have doubled this.
  EXPECT_EQ(r.volumes[0]->readSectionCalls(), 3u);
  EXPECT_EQ(r.acpiSupport->setHandlesSeen().size(), 1u);
  EXPECT_EQ(r.acpiSupport->publishCalls().size(), 1u);
  expectNotifiedOnceAndClosed(r);
}

// The ACPI support stand-in's own rules, called directly as another driver would.
struct StandAloneAcpiSupport {
  // Members are built in declaration order. variables, faults, trace and clock must come before
  // dxe, which takes them, and dxe before service.
  std::shared_ptr<sim::VariableStore> variables = std::make_shared<sim::VariableStore>();
  std::shared_ptr<sim::FaultInjector> faults = std::make_shared<sim::FaultInjector>();
  sim::Trace trace;
  sim::VirtualClock clock{1'000'000'000};
  sim::DxeServices dxe{0x00020046, variables, faults, trace, clock};
  sim::AcpiSupport service{dxe};

  // Copies the table into a pool block of its exact size, so the service can check the length
  // field against the block the caller allocated.
  void *pooled(const Bytes &t) {
    void *p = dxe.memory().allocatePool(t.size());
    std::memcpy(p, t.data(), t.size());
    return p;
  }
};

TEST(SioAcpiTable, AcpiSupportRefusesUnknownHandlesAndImpossibleLengths) {
  StandAloneAcpiSupport s;
  EFI_ACPI_SUPPORT_PROTOCOL *acpi = s.service.protocol();
  auto pooled = [&](const Bytes &t) { return s.pooled(t); };
  UINTN handle = 0;
  // Handle 0 asks for a new table; the service numbers handles from 1.
  ASSERT_EQ(acpi->SetAcpiTable(acpi, pooled(kSio), TRUE, kVersions, &handle), EFI_SUCCESS);
  EXPECT_EQ(handle, 1u);
  // No table has handle 7, so the call names an unknown table.
  handle = 7;
  EXPECT_EQ(acpi->SetAcpiTable(acpi, pooled(kMisc), TRUE, kVersions, &handle), kInvalidParameter)
      << "unknown handle";
  Bytes tooLong = kMisc;
  const uint32_t pastThePage = 8192;
  // 8192 bytes claimed from a 52-byte pool block.
  std::memcpy(tooLong.data() + 4, &pastThePage, 4);
  handle = 0;
  EXPECT_EQ(acpi->SetAcpiTable(acpi, pooled(tooLong), TRUE, kVersions, &handle), kInvalidParameter)
      << "length past the caller's buffer";
  Bytes tooShort = kMisc;
  // 20 is below the 36-byte header.
  const uint32_t headerOnlyPart = 20;
  std::memcpy(tooShort.data() + 4, &headerOnlyPart, 4);
  EXPECT_EQ(acpi->SetAcpiTable(acpi, pooled(tooShort), TRUE, kVersions, &handle),
            kInvalidParameter);
  // None of the three refused calls added or changed a table.
  ASSERT_EQ(s.service.tables().size(), 1u);

  // Without checksum fixing the copy keeps the bytes as given; a null table removes by handle.
  EXPECT_EQ(acpi->SetAcpiTable(acpi, pooled(kMisc), FALSE, kVersions, &handle), EFI_SUCCESS);
  // The failed calls left `handle` at 0, so this is a new table and gets the next handle, 2.
  EXPECT_EQ(handle, 2u);
  EXPECT_EQ(s.service.tables()[1].data, kMisc);
  EXPECT_EQ(acpi->PublishTables(acpi, EFI_ACPI_TABLE_VERSION_2_0), EFI_SUCCESS);
  // Publication for 2.0 only replaces the published mask of the table at index 1.
  EXPECT_EQ(s.service.tables()[1].publishedVersions, EFI_ACPI_TABLE_VERSION_2_0);
  // `handle` is 2 here, so the kMisc table goes and the SIO table with handle 1 stays.
  EXPECT_EQ(acpi->SetAcpiTable(acpi, nullptr, FALSE, kVersions, &handle), EFI_SUCCESS);
  ASSERT_EQ(s.service.tables().size(), 1u);
  EXPECT_EQ(sim::acpiOemTableId(s.service.tables()[0].data), "TOLMSIO");
  EXPECT_EQ(acpi->SetAcpiTable(acpi, nullptr, FALSE, kVersions, &handle), kInvalidParameter)
      << "removed already";

  // Every call can be made to fail.
  *s.faults = sim::FaultInjector({{"PublishTables", 1, kOutOfResources}});
  EXPECT_EQ(acpi->PublishTables(acpi, kVersions), kOutOfResources);
  // The count of 1 is the earlier 2.0 publication; the failed call is not recorded.
  EXPECT_EQ(s.service.publishCalls().size(), 1u) << "the failed call published nothing";
}

// ---- The default board, its board-file keys and boardsim's table output ----

Bytes readAll(const fs::path &p) {
  // Binary mode keeps every byte of the AML and the volumes unchanged on all platforms.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SioAcpiTableDefaultBoard, BootInstallsTheCompiledSioTableAndTheAccountShowsIt) {
  const auto r = boot(sim::defaultBoard());
  const Bytes aml = readAll(DEFAULT_BOARD_ACPI_DIR "/sio_ssdt.aml");
  ASSERT_FALSE(aml.empty());
  ASSERT_EQ(r.acpiSupport->tables().size(), 1u);
  // The compiled table's checksum is already valid, so the fix-up leaves it byte for byte as iasl
  // wrote it.
  EXPECT_EQ(r.acpiSupport->tables()[0].data, aml) << "iasl's table, checksum already right";
  expectNotifiedOnceAndClosed(r);

  // The same typed account feeds both the JSON and the text output, which must agree.
  const boardsim::BootAccount typed = boardsim::makeBootAccount(r);
  const nlohmann::json account = boardsim::toJson(typed);
  ASSERT_EQ(account["acpi_tables"].size(), 1u);
  const auto &t = account["acpi_tables"][0];
  EXPECT_EQ(t["signature"], "SSDT");
  EXPECT_EQ(t["oem_id"], "BRDFW ");
  EXPECT_EQ(t["oem_table_id"], "TOLMSIO");
  EXPECT_EQ(t["length"], aml.size());
  EXPECT_EQ(t["checksum_valid"], true);
  // The mask 0x0E is spelled out as its three version names, in bit order.
  EXPECT_EQ(t["published_versions"], nlohmann::json({"1.0b", "2.0", "3.0"}));
  EXPECT_EQ(t["data"], sim::toHex(aml));
  std::ostringstream text;
  boardsim::printBootText(typed, text);
  EXPECT_THAT(text.str(),
              HasSubstr("SSDT \"BRDFW \" \"TOLMSIO\" handle 1: " + std::to_string(aml.size()) +
                        " bytes, checksum valid, published for 1.0b 2.0 3.0"));
}

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep runs of different tests, and parallel runs, out of each
    // other's directories.
    dir = fs::temp_directory_path() /
          ("sio_acpi_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier interrupted run may have left under the same name.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const fs::path &p, const Bytes &bytes) const {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void write(const fs::path &p, const std::string &text) const { std::ofstream(p) << text; }
  fs::path dir;
};

using SioAcpiBoardFile = TempDir;

TEST_F(SioAcpiBoardFile, VolumeFilesAreFoundBesideTheBoardFile) {
  fs::create_directories(dir / "fv");
  write(dir / "fv" / "other.fv", volumeWithoutTables());
  write(dir / "fv" / "tables.fv", volumeWithTables({kMisc, kSio}));
  // Relative file paths are taken from the board file's directory, and drivers_volume names the
  // second entry.
  write(dir / "board.json", std::string(R"({"name": "two volumes",
    "firmware_volumes": [{"file": "fv/other.fv"}, {"file": "fv/tables.fv"}],
    "drivers_volume": 1})"));
  const sim::Board board = sim::loadBoardFile(dir / "board.json");
  ASSERT_EQ(board.firmwareVolumes.size(), 2u);
  EXPECT_EQ(board.firmwareVolumes[1].file, dir / "fv" / "tables.fv");
  const auto r = boot(board);
  // Instances 0 and 1 are found in the own volume 1. Only the missing instance 2 is also looked
  // for in volume 0.
  EXPECT_THAT(sectionReads(r),
              ElementsAre("volume 1 instance 0 EFI_SUCCESS", "volume 1 instance 1 EFI_SUCCESS",
                          "volume 1 instance 2 EFI_NOT_FOUND",
                          "volume 0 instance 2 EFI_NOT_FOUND"));
  EXPECT_EQ(r.acpiSupport->tables().size(), 1u);
}

// The message names the board file (boards made from the template share their name), the
// volume's entry, and the volume file with the reason.
TEST_F(SioAcpiBoardFile, ADamagedOrMissingVolumeIsABoardErrorNamingTheFileAndTheReason) {
  Bytes damaged = volumeWithTables({kSio});
  // Flipping every bit of one signature byte makes the volume fail its signature check.
  damaged[0x28] ^= 0xFF; // the volume signature
  write(dir / "damaged.fv", damaged);
  struct Case {
    const char *file;
    const char *reason;
  };
  for (const Case &c : {Case{"damaged.fv", "signature"}, Case{"missing.fv", "cannot open"}}) {
    SCOPED_TRACE(c.file);
    write(dir / "board.json",
          std::string(R"({"firmware_volumes": [{"file": ")") + c.file + "\"}]}");
    // Loading keeps only the path. The volume file is opened and checked when the Platform is
    // built, so the error comes from the constructor.
    const sim::Board board = sim::loadBoardFile(dir / "board.json");
    try {
      sim::Platform platform(board);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.file(), (dir / "board.json").string());
      EXPECT_EQ(e.field(), "firmware_volumes[0]");
      // The message must hold the volume's full path followed by ": ", then the reason.
      EXPECT_THAT(e.what(), HasSubstr((dir / c.file).string() + ": "));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(SioAcpiBoardKeys, VolumeKeysAreCheckedAndRoundTrip) {
  const nlohmann::json doc = nlohmann::json::parse(R"({
    "firmware_volumes": [{"data": "00ff"}, {"file": "/abs/x.fv"}],
    "drivers_volume": null, "acpi_support": false})");
  // "/base" is the directory that relative volume paths are resolved against.
  const sim::Board b = sim::parseBoard(doc, "b.json", "/base");
  ASSERT_EQ(b.firmwareVolumes.size(), 2u);
  // "00ff" is read as hex: two bytes, 0x00 and 0xFF.
  EXPECT_EQ(b.firmwareVolumes[0].image, (Bytes{0x00, 0xFF}));
  EXPECT_EQ(b.firmwareVolumes[1].file, fs::path("/abs/x.fv"));
  EXPECT_FALSE(b.driversVolume.has_value());
  EXPECT_FALSE(b.acpiSupport);
  // Writing, parsing and writing again must give the same JSON, so no key is lost or changed on
  // the way through.
  EXPECT_EQ(sim::boardToJson(sim::parseBoard(sim::boardToJson(b), "again.json")),
            sim::boardToJson(b));
  EXPECT_EQ(sim::parseBoard(nlohmann::json::parse(R"({"firmware_volumes": [{"file": "a.fv"}]})"),
                            "b.json", "/base")
                .firmwareVolumes[0]
                .file,
            fs::path("/base/a.fv"));
  EXPECT_EQ(sim::parseBoard(nlohmann::json::parse(R"({"firmware_volumes": [{"file": "a.fv"}]})"),
                            "b.json")
                .driversVolume,
            0u)
      << "drivers come from the first volume unless told otherwise";

  struct Case {
    const char *doc;
    const char *field;
  };
  // Each bad document must fail with the error naming the exact field: a non-array list, an entry
  // with neither or both of file and data, an empty path, odd-length hex, a drivers volume past
  // the end or with no volumes, and a non-boolean acpi_support.
  const Case bad[] = {
      {R"({"firmware_volumes": {}})", "firmware_volumes"},
      {R"({"firmware_volumes": [{}]})", "firmware_volumes[0]"},
      {R"({"firmware_volumes": [{"file": "a.fv", "data": "00"}]})", "firmware_volumes[0]"},
      {R"({"firmware_volumes": [{"file": ""}]})", "firmware_volumes[0].file"},
      {R"({"firmware_volumes": [{"data": "0"}]})", "firmware_volumes[0].data"},
      {R"({"firmware_volumes": [{"file": "a.fv"}], "drivers_volume": 1})", "drivers_volume"},
      {R"({"drivers_volume": 0})", "drivers_volume"},
      {R"({"acpi_support": 1})", "acpi_support"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.doc);
    try {
      sim::parseBoard(nlohmann::json::parse(c.doc), "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.field(), c.field);
    }
  }
}

int run(const std::string &command) {
  // std::system returns a wait status. A normal exit gives the program's exit code, and a process
  // ended by a signal gives -1.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using SioAcpiOut = TempDir;

TEST_F(SioAcpiOut, WrittenTableDisassembles) {
  if (std::string(IASL_PATH).empty() || !fs::exists(IASL_PATH))
    GTEST_SKIP() << "iasl not installed";
  // Stdout, which holds the account, is kept in a file so its "written to" line can be checked.
  ASSERT_EQ(run(std::string(BOARDSIM_PATH) + " --acpi-out " + (dir / "out").string() + " > " +
                (dir / "account.txt").string()),
            0);
  // The file name is built from the table's signature and OEM table id.
  const fs::path aml = dir / "out" / "SSDT-TOLMSIO.aml";
  ASSERT_TRUE(fs::exists(aml));
  EXPECT_EQ(readAll(aml), readAll(DEFAULT_BOARD_ACPI_DIR "/sio_ssdt.aml"));
  std::ifstream account(dir / "account.txt");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(account), {}),
              HasSubstr("ACPI table written to " + aml.string()));

  // iasl -d writes SSDT-TOLMSIO.dsl beside the .aml, which is where it is read below.
  ASSERT_EQ(run(std::string(IASL_PATH) + " -d " + aml.string() + " > " +
                (dir / "iasl.log").string() + " 2>&1"),
            0);
  std::ifstream dsl(dir / "out" / "SSDT-TOLMSIO.dsl");
  const std::string text{std::istreambuf_iterator<char>(dsl), {}};
  // The disassembled header must give back the signature, revision, OEM id, OEM table id and OEM
  // revision that the table was built with.
  EXPECT_THAT(text,
              HasSubstr(R"(DefinitionBlock ("", "SSDT", 2, "BRDFW ", "TOLMSIO", 0x00000001))"));
  // The table must also declare the device's hardware id, not only a header.
  EXPECT_THAT(text, HasSubstr("PNP0501"));
}

} // namespace
