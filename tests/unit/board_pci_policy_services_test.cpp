// The driver's clients of platform services: the lockbox client (messages over SMM
// communication) and the configuration-value access (EFI_PCD_PROTOCOL).
#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "board_pci_policy_dxe/pcd_access.h"
#include "tests/unit/board_pci_policy_fakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bpp_test;
using Bytes = std::vector<uint8_t>;

// Written from the service's published message format, independently of the driver's records.
const sim::Guid kLockboxService = *sim::Guid::parse("2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0");
const EFI_GUID kBoxName = {
    0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F}};

// Appends the low size bytes of value, least significant first: PutLe(out, 0x30, 2) appends 30 00.
void PutLe(Bytes &out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Header, request head with the unanswered status, the lockbox name, then the command's fields.
Bytes Message(uint32_t command, uint32_t requestLength, std::vector<uint64_t> fields) {
  Bytes out(kLockboxService.bytes().begin(), kLockboxService.bytes().end());
  // The length at offset 16 counts only the request, not the 24-byte head in front of it.
  PutLe(out, requestLength, 8);
  PutLe(out, command, 4);
  // The request head repeats the length as 4 bytes after the 4-byte command.
  PutLe(out, requestLength, 4);
  // Sent as all ones, which is what an unanswered request returns to its caller.
  PutLe(out, ~uint64_t{0}, 8);
  const Bytes name = GuidBytes(kBoxName);
  out.insert(out.end(), name.begin(), name.end());
  // Each field takes 8 bytes, so a store's two fields make a 32 + 16 = 48-byte request and a
  // 72-byte message.
  for (uint64_t field : fields)
    PutLe(out, field, 8);
  return out;
}

class LockboxClient : public ::testing::Test {
protected:
  DxeWorld world;
  FakeLockboxService service;
  uint8_t data[32] = {};

  // No SMM communication is installed here; each test installs it or deliberately leaves it out.
  void SetUp() override { StartModule(world.systemTable()); }
  void TearDown() override { ResetModuleVariables(); }
  uint64_t dataAddress() const { return reinterpret_cast<uint64_t>(data); }
};

TEST_F(LockboxClient, EachRequestGoesOutByteForByteWithItsSize) {
  world.install(gEfiSmmCommunicationProtocolGuid, service.protocol());
  // With the service silent, each call returns the all-ones status it was sent with, so the
  // results can be compared with the message alone.
  service.answers = false;
  UINTN room = 0x100;
  struct Case {
    const char *name;
    std::function<EFI_STATUS()> call;
    Bytes message;
    UINTN commSize;
  };
  // The "far beyond" update shows the client sends any offset as given; only the service compares
  // it with the box size.
  const Case cases[] = {
      {"store", [&] { return LockboxStore(&kBoxName, data, 0x30); },
       Message(1, 48, {dataAddress(), 0x30}), 72},
      {"update", [&] { return LockboxUpdate(&kBoxName, 5, data, 4); },
       Message(2, 56, {5, dataAddress(), 4}), 80},
      {"update far beyond any size", [&] { return LockboxUpdate(&kBoxName, ~UINTN{0}, data, 1); },
       Message(2, 56, {~uint64_t{0}, dataAddress(), 1}), 80},
      {"fetch", [&] { return LockboxFetch(&kBoxName, data, &room); },
       Message(3, 48, {dataAddress(), 0x100}), 72},
      {"fetch of the size only", [&] { return LockboxFetch(&kBoxName, nullptr, nullptr); },
       Message(3, 48, {0, 0}), 72},
      {"restore in place", [&] { return LockboxSetAttributes(&kBoxName, 1); }, Message(4, 40, {1}),
       64},
      {"no attributes", [&] { return LockboxSetAttributes(&kBoxName, 0); }, Message(4, 40, {0}),
       64},
  };
  for (const Case &c : cases) {
    // Cleared so each case sees only its own message.
    service.sent.clear();
    // Nobody answers: the status field keeps the all-ones value it was sent with.
    EXPECT_EQ(c.call(), ~EFI_STATUS{0}) << c.name;
    ASSERT_EQ(service.sent.size(), 1u) << c.name;
    EXPECT_EQ(service.sent[0].bytes, c.message) << c.name;
    EXPECT_EQ(service.sent[0].commSize, c.commSize) << c.name;
  }
  EXPECT_EQ(room, 0x100u) << "an unanswered fetch leaves the caller's length as it was";
}

TEST_F(LockboxClient, BadArgumentsAreRefusedBeforeAnythingIsLocatedOrSent) {
  world.install(gEfiSmmCommunicationProtocolGuid, service.protocol());
  UINTN length = 8;
  struct Case {
    const char *name;
    std::function<EFI_STATUS()> call;
  };
  // Attribute values 0 and 1 are accepted in the previous test, while 2, 3 and bit 63 are refused
  // here.
  const Case cases[] = {
      {"store without name", [&] { return LockboxStore(nullptr, data, 8); }},
      {"store without buffer", [&] { return LockboxStore(&kBoxName, nullptr, 8); }},
      {"store of nothing", [&] { return LockboxStore(&kBoxName, data, 0); }},
      {"update without name", [&] { return LockboxUpdate(nullptr, 0, data, 8); }},
      {"update without buffer", [&] { return LockboxUpdate(&kBoxName, 0, nullptr, 8); }},
      {"update of nothing", [&] { return LockboxUpdate(&kBoxName, 0, data, 0); }},
      {"fetch without name", [&] { return LockboxFetch(nullptr, data, &length); }},
      {"fetch with buffer, no length", [&] { return LockboxFetch(&kBoxName, data, nullptr); }},
      {"fetch with length, no buffer", [&] { return LockboxFetch(&kBoxName, nullptr, &length); }},
      {"attributes without name", [&] { return LockboxSetAttributes(nullptr, 1); }},
      {"attribute bit 1", [&] { return LockboxSetAttributes(&kBoxName, 2); }},
      {"attribute bits 0 and 1", [&] { return LockboxSetAttributes(&kBoxName, 3); }},
      {"attribute bit 63", [&] { return LockboxSetAttributes(&kBoxName, 1ull << 63); }},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.call(), EFI_INVALID_PARAMETER) << c.name;
  // The arguments are checked before the protocol is looked up, so nothing reaches LocateProtocol
  // or the service, and length stays 8.
  EXPECT_EQ(world.calls("LocateProtocol"), 0u);
  EXPECT_TRUE(service.sent.empty());
  EXPECT_EQ(length, 8u);
}

TEST_F(LockboxClient, WithoutSmmCommunicationNothingIsSent) {
  UINTN length = 8;
  // With no SMM communication installed, every call returns EFI_NOT_STARTED and leaves length
  // alone.
  EXPECT_EQ(LockboxStore(&kBoxName, data, 8), EFI_NOT_STARTED);
  EXPECT_EQ(LockboxUpdate(&kBoxName, 0, data, 8), EFI_NOT_STARTED);
  EXPECT_EQ(LockboxFetch(&kBoxName, data, &length), EFI_NOT_STARTED);
  EXPECT_EQ(LockboxSetAttributes(&kBoxName, 1), EFI_NOT_STARTED);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(world.calls("LocateProtocol"), 4u) << "located afresh on every call";
}

TEST_F(LockboxClient, TheServiceStatusAndFetchedLengthComeBackToTheCaller) {
  world.install(gEfiSmmCommunicationProtocolGuid, service.protocol());
  // Distinct byte values 0 to 31 make a wrong or shifted copy show up in the final comparison.
  for (size_t i = 0; i < sizeof data; ++i)
    data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(LockboxStore(&kBoxName, data, 20), EFI_SUCCESS);
  EXPECT_EQ(LockboxStore(&kBoxName, data, 20), EFI_ALREADY_STARTED) << "the service's own answer";

  UINTN length = 0;
  // A null buffer and null length make the size-only query, which the service refuses with
  // EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(LockboxFetch(&kBoxName, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  uint8_t back[32] = {};
  length = 4;
  // Room 4 against 20 stored bytes is refused, and length is rewritten to 20.
  EXPECT_EQ(LockboxFetch(&kBoxName, back, &length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20u) << "the length the service left in the request";
  // Retried with the returned length of 20, the fetch succeeds.
  EXPECT_EQ(LockboxFetch(&kBoxName, back, &length), EFI_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 20), Bytes(data, data + 20));
}

// ---------------------------------------------------------------------------------------------

class PcdAccess : public ::testing::Test {
protected:
  DxeWorld world;
  FakePcd pcd;
  const EFI_GUID space = {
      0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};

  void SetUp() override { StartModule(world.systemTable()); }
  void TearDown() override { ResetModuleVariables(); }
};

TEST_F(PcdAccess, TheProtocolIsLocatedOnceAndValuesRoundTrip) {
  world.install(gEfiPcdProtocolGuid, pcd.protocol());
  // A token never written reads as 0 from the fake.
  EXPECT_EQ(PcdRead64(&space, 0x30000), 0u) << "a token nobody wrote";
  // PcdWrite64 returns the value it was given.
  EXPECT_EQ(PcdWrite64(&space, 0x30000, 0x7FFE1000), 0x7FFE1000u);
  EXPECT_EQ(PcdRead64(&space, 0x30000), 0x7FFE1000u);
  EXPECT_EQ(PcdRead64(&space, 0x30001), 0u);
  // Only the first call locates the protocol; the later calls reuse it.
  EXPECT_EQ(world.calls("LocateProtocol"), 1u);
  EXPECT_EQ(pcd.gets, 3u);
  EXPECT_EQ(PcdProtocolGet(), pcd.protocol());
}

TEST_F(PcdAccess, ARefusedWriteStillReturnsTheValue) {
  world.install(gEfiPcdProtocolGuid, pcd.protocol());
  pcd.refuseWrites = true;
  // The caller gets back the value it asked for even though the store refused it; the refusal
  // never reaches the caller.
  EXPECT_EQ(PcdWrite64(&space, 0x30000, 0x1234), 0x1234u);
  EXPECT_EQ(pcd.sets, 1u);
  // The refused write left nothing behind.
  EXPECT_EQ(PcdRead64(&space, 0x30000), 0u);
}

TEST_F(PcdAccess, WithoutTheProtocolReadsAreZeroWritesAreDroppedAndLaterCallsLookAgain) {
  // Without the protocol, a read gives 0 and a write is lost.
  EXPECT_EQ(PcdRead64(&space, 0x30000), 0u);
  EXPECT_EQ(PcdWrite64(&space, 0x30000, 0x5000), 0x5000u);
  EXPECT_EQ(PcdProtocolGet(), nullptr);
  // The read, the write and the getter each searched again, since a failed lookup is not
  // remembered.
  EXPECT_EQ(world.calls("LocateProtocol"), 3u);

  // The next call finds this protocol and uses it from then on.
  world.install(gEfiPcdProtocolGuid, pcd.protocol());
  EXPECT_EQ(PcdWrite64(&space, 0x30000, 0x6000), 0x6000u);
  EXPECT_EQ(pcd.value(space, 0x30000), 0x6000u) << "the service that appeared later is used";
  EXPECT_EQ(pcd.sets, 1u) << "the write made without a service went nowhere";
}

} // namespace
