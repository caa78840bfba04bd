// The SMM communication protocol and the lockbox service behind it, driven with the messages a
// lockbox client sends: the frame and request checks, the four commands' semantics, the memory
// checks on firmware pointers, the request log, trace lines and fault injection.
#include "policy_services_fixture.h"

#include "sim/common/status.h"
#include "sim/services/smm/lockbox_service.h"
#include "sim/services/smm/smm_communication.h"
#include "sim/services/smm/smm_services.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using policy_test::ServicesFixture;

// Preset in the return-status field before sending. A message that still holds this value
// afterwards got no answer written.
constexpr uint64_t kUnanswered = ~uint64_t{0};
const sim::Guid kTable{
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
const sim::Guid kOther{
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};

// The command numbers as written at offset 24 of the message.
enum Command : uint32_t { kStore = 1, kUpdate = 2, kFetch = 3, kSetAttributes = 4 };

// One message as a client lays it out: the 24-byte communicate header, then the request.
struct Message {
  std::vector<uint8_t> bytes;
  UINTN size;

  // The layout is: header GUID at 0, MessageLength at 16, command at 24, RequestLength at 28,
  // return status at 32, lockbox GUID at 40, and the 64-bit fields from 56. bytes always holds 88,
  // room for four fields, while size counts only 24 + requestLength. MessageLength and
  // RequestLength start equal, so each damage case breaks one rule.
  Message(uint32_t command, uint32_t requestLength, const sim::Guid &name,
          std::vector<uint64_t> fields)
      : bytes(24 + 64, 0), size(24 + requestLength) {
    std::memcpy(bytes.data(), sim::kLockboxServiceGuid.data(), 16);
    set64(16, requestLength);
    set32(24, command);
    set32(28, requestLength);
    set64(32, kUnanswered);
    std::memcpy(bytes.data() + 40, name.data(), 16);
    for (size_t i = 0; i < fields.size(); ++i)
      set64(56 + 8 * i, fields[i]);
  }
  void set32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  void set64(size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
  uint64_t get64(size_t at) const {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  }
  uint64_t status() const { return get64(32); }
  // For store and fetch, field 0 is the buffer and field 1 the length. For update the offset comes
  // first, so field(1) is its buffer.
  uint64_t field(size_t i) const { return get64(56 + 8 * i); }
};

uint64_t address(const void *p) {
  return reinterpret_cast<uint64_t>(p);
}

Message store(const sim::Guid &g, const void *buffer, uint64_t length) {
  // RequestLength counts from offset 24: a 32-byte head (command 4, length 4, status 8, GUID 16)
  // plus 8 per field. That gives 48 for store and fetch, 56 for update and 40 for set attributes.
  return Message(kStore, 48, g, {address(buffer), length});
}
Message update(const sim::Guid &g, uint64_t offset, const void *buffer, uint64_t length) {
  return Message(kUpdate, 56, g, {offset, address(buffer), length});
}
Message fetch(const sim::Guid &g, const void *buffer, uint64_t length) {
  return Message(kFetch, 48, g, {address(buffer), length});
}
Message attributes(const sim::Guid &g, uint64_t a) {
  return Message(kSetAttributes, 40, g, {a});
}

class LockboxTest : public ServicesFixture {
protected:
  // A single vault per test; start() rebuilds the SMM services and communication over it, never
  // replacing it.
  std::shared_ptr<sim::LockboxVault> vault = std::make_shared<sim::LockboxVault>();
  std::unique_ptr<sim::SmmServices> smm;
  std::unique_ptr<sim::SmmCommunication> comm;
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol = nullptr;

  // comm and smm are built on dxe, so they go before startServices replaces it.
  void start(std::vector<sim::FaultRule> rules = {}) {
    comm.reset();
    smm.reset();
    startServices(std::move(rules));
    smm = std::make_unique<sim::SmmServices>(*dxe);
    comm = std::make_unique<sim::SmmCommunication>(*dxe, vault, &smm->smram());
    protocol = comm->protocol();
  }
  void SetUp() override { start(); }
  void TearDown() override {
    comm.reset();
    smm.reset();
  }

  // Sends the message; returns Communicate's status.
  EFI_STATUS send(Message &m) { return protocol->Communicate(protocol, m.bytes.data(), &m.size); }
  // Sends the message and expects an answer; returns the answer.
  uint64_t answer(Message m) {
    // The message is taken by value, so anything the service writes back beyond the status is
    // lost. Tests that need Length use send.
    EXPECT_EQ(send(m), EFI_SUCCESS);
    return m.status();
  }
  std::vector<uint8_t> bytesOf(const sim::Guid &g) const {
    const sim::Lockbox *b = vault->find(g);
    return b ? b->bytes : std::vector<uint8_t>{};
  }
};

TEST_F(LockboxTest, MalformedMessagesGetNoAnswer) {
  uint8_t *data = pool(16, 0xAB);
  struct Case {
    const char *name;
    std::function<void(Message &)> damage;
    EFI_STATUS expected;
  };
  // A default store here has MessageLength 48 and size 72. A size of 23 is one byte short of the
  // header.
  const Case cases[] = {
      {"size below the header", [](Message &m) { m.size = 23; }, EFI_INVALID_PARAMETER},
      {"foreign header GUID", [](Message &m) { m.bytes[0] ^= 1; }, EFI_NOT_FOUND},
      {"message runs past the size", [](Message &m) { m.size -= 1; }, EFI_INVALID_PARAMETER},
      {"MessageLength wraps around", [](Message &m) { m.set64(16, ~uint64_t{0} - 10); },
       EFI_INVALID_PARAMETER},
      {"MessageLength differs from RequestLength",
       [](Message &m) {
         // size grows to 24 + 56, so the only fault left is the mismatch with RequestLength, still
         // 48.
         m.set64(16, 56);
         m.size = 80;
       },
       EFI_INVALID_PARAMETER},
      {"shorter than a request head",
       [](Message &m) {
         // Both lengths agree at 8, less than the 32-byte request head.
         m.set64(16, 8);
         m.set32(28, 8);
       },
       EFI_INVALID_PARAMETER},
      {"unknown command", [](Message &m) { m.set32(24, 5); }, EFI_INVALID_PARAMETER},
      {"command 0", [](Message &m) { m.set32(24, 0); }, EFI_INVALID_PARAMETER},
      {"store with an update's length",
       [](Message &m) {
         // Every length is consistent at 56, but a store request must be 48.
         m.set64(16, 56);
         m.set32(28, 56);
         m.size = 80;
       },
       EFI_INVALID_PARAMETER},
      {"set attributes with a store's length", [](Message &m) { m.set32(24, kSetAttributes); },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Message m = store(kTable, data, 16);
    c.damage(m);
    // Each refused message is still logged, with no status and a reason in noAnswer.
    const size_t logged = comm->requests().size();
    EXPECT_EQ(send(m), c.expected);
    EXPECT_EQ(m.status(), kUnanswered) << "no answer written";
    ASSERT_EQ(comm->requests().size(), logged + 1);
    EXPECT_FALSE(comm->requests().back().status.has_value());
    EXPECT_FALSE(comm->requests().back().noAnswer.empty());
  }
  Message m = store(kTable, data, 16);
  // Null buffer, null size and null protocol are each refused.
  EXPECT_EQ(protocol->Communicate(protocol, nullptr, &m.size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->Communicate(protocol, m.bytes.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->Communicate(nullptr, m.bytes.data(), &m.size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(vault->lockboxes().empty()) << "nothing was stored";
}

TEST_F(LockboxTest, StoreKeepsOneCopyAndTheAddressItCameFrom) {
  uint8_t *data = pool(32, 0x11);
  EXPECT_EQ(answer(store(kTable, data, 32)), EFI_SUCCESS);
  std::memset(data, 0x22, 32);
  // A second store under the same name is refused without overwriting. The box keeps the 0x11
  // bytes copied at the first store, not the 0x22 now in the buffer.
  EXPECT_EQ(answer(store(kTable, data, 16)), EFI_ALREADY_STARTED);
  const sim::Lockbox *box = vault->find(kTable);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->bytes, std::vector<uint8_t>(32, 0x11)) << "a copy, taken when first stored";
  EXPECT_EQ(box->address, address(data));
  EXPECT_EQ(box->attributes, 0u);

  // A null buffer or a zero length is invalid and stores nothing.
  EXPECT_EQ(answer(store(kOther, nullptr, 8)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(answer(store(kOther, data, 0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vault->lockboxes().size(), 1u);
}

TEST_F(LockboxTest, UpdateOverwritesInsideTheLockboxOnly) {
  uint8_t *data = pool(16, 0x00);
  uint8_t *patch = pool(16, 0xEE);
  ASSERT_EQ(answer(store(kTable, data, 16)), EFI_SUCCESS);
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint64_t expected;
  };
  // offset + length must stay within the 16-byte box: 16+1 = 17 and 12+8 = 20 exceed it. ~0 + 2
  // wraps to 1, so the check must catch the overflow and not just test the sum. A zero length is
  // invalid rather than too small.
  const Case cases[] = {
      {16, 1, EFI_BUFFER_TOO_SMALL},
      {12, 8, EFI_BUFFER_TOO_SMALL},
      {17, 0x10, EFI_BUFFER_TOO_SMALL},
      {~uint64_t{0}, 2, EFI_BUFFER_TOO_SMALL}, // offset + length wraps around
      {1, ~uint64_t{0}, EFI_BUFFER_TOO_SMALL},
      {4, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(answer(update(kTable, c.offset, patch, c.length)), c.expected);
    EXPECT_EQ(bytesOf(kTable), std::vector<uint8_t>(16, 0)) << "nothing changed";
  }
  // 14 + 2 = 16 ends exactly at the box's end and is accepted.
  EXPECT_EQ(answer(update(kTable, 14, patch, 2)), EFI_SUCCESS);
  EXPECT_EQ(answer(update(kTable, 0, patch, 1)), EFI_SUCCESS);
  std::vector<uint8_t> expected(16, 0);
  expected[0] = expected[14] = expected[15] = 0xEE;
  EXPECT_EQ(bytesOf(kTable), expected);
  EXPECT_EQ(vault->find(kTable)->address, address(data)) << "the address stays the stored one";
  EXPECT_EQ(answer(update(kOther, 0, patch, 1)), EFI_NOT_FOUND);
}

TEST_F(LockboxTest, FetchTellsTheSizeWhenTheBufferIsTooSmall) {
  uint8_t *data = pool(24, 0x5A);
  uint8_t *out = pool(32, 0x00);
  ASSERT_EQ(answer(store(kTable, data, 24)), EFI_SUCCESS);

  struct Case {
    const char *name;
    uint8_t *buffer;
    uint64_t length;
    uint64_t expected;
  };
  const Case tooSmall[] = {
      {"no buffer, no length", nullptr, 0, EFI_BUFFER_TOO_SMALL},
      {"no buffer, length enough", nullptr, 24, EFI_BUFFER_TOO_SMALL},
      {"one byte short", out, 23, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &c : tooSmall) {
    SCOPED_TRACE(c.name);
    Message m = fetch(kTable, c.buffer, c.length);
    // A too-small fetch is still answered: status EFI_BUFFER_TOO_SMALL, with the box's size, 24,
    // written into Length. A null buffer counts as too small whatever length it claims.
    ASSERT_EQ(send(m), EFI_SUCCESS);
    EXPECT_EQ(m.status(), c.expected);
    EXPECT_EQ(m.field(1), 24u) << "Length tells the lockbox's size";
    EXPECT_EQ(out[0], 0) << "nothing copied";
  }
  Message m = fetch(kTable, out, 32);
  ASSERT_EQ(send(m), EFI_SUCCESS);
  EXPECT_EQ(m.status(), EFI_SUCCESS);
  EXPECT_EQ(m.field(1), 24u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), [] {
    std::vector<uint8_t> v(32, 0);
    std::fill_n(v.begin(), 24, 0x5A);
    return v;
  }()) << "the lockbox's bytes and nothing beyond";

  Message missing = fetch(kOther, out, 32);
  ASSERT_EQ(send(missing), EFI_SUCCESS);
  EXPECT_EQ(missing.status(), EFI_NOT_FOUND);
  EXPECT_EQ(missing.field(1), 32u) << "an unknown name leaves Length as sent";
}

TEST_F(LockboxTest, OnlyTheRestoreInPlaceAttributeIsAccepted) {
  uint8_t *data = pool(8);
  ASSERT_EQ(answer(store(kTable, data, 8)), EFI_SUCCESS);
  EXPECT_EQ(answer(attributes(kTable, sim::kLockboxRestoreInPlace)), EFI_SUCCESS);
  EXPECT_EQ(vault->find(kTable)->attributes, sim::kLockboxRestoreInPlace);
  // Any bit besides the restore-in-place flag refuses the request and keeps the attributes as they
  // were. 0 clears the flag.
  for (uint64_t bad : {uint64_t{2}, uint64_t{3}, uint64_t{1} << 63}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(answer(attributes(kTable, bad)), EFI_INVALID_PARAMETER);
    EXPECT_EQ(vault->find(kTable)->attributes, sim::kLockboxRestoreInPlace);
  }
  EXPECT_EQ(answer(attributes(kTable, 0)), EFI_SUCCESS);
  EXPECT_EQ(vault->find(kTable)->attributes, 0u);
  EXPECT_EQ(answer(attributes(kOther, 1)), EFI_NOT_FOUND);
}

TEST_F(LockboxTest, FirmwarePointersOutsideLiveMemoryAreDenied) {
  uint8_t *block = pool(16, 0x77);
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  // With AllocateMaxAddress, pages carries the limit in and the block's address out.
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &pages), EFI_SUCCESS);
  uint8_t *freed = pool(16);
  ASSERT_EQ(bs->FreePool(freed), EFI_SUCCESS);
  uint8_t host[16] = {};
  ASSERT_EQ(answer(store(kTable, block, 16)), EFI_SUCCESS);
  uint8_t *small = pool(8, 0x00);

  struct Case {
    const char *name;
    Message message;
  };
  // Each case fails the live-memory check. block + 8 with 9 bytes ends one past the 16-byte block,
  // and pages + 4090 with 8 bytes reaches 4098, past the page. small is 8 bytes while the lockbox
  // holds 16.
  const Case cases[] = {
      {"store from host memory", store(kOther, host, 16)},
      {"store from a freed block", store(kOther, freed, 16)},
      {"store past the end of a pool block", store(kOther, block + 8, 9)},
      {"store past the end of a page block",
       store(kOther, reinterpret_cast<void *>(pages + 4090), 8)},
      {"store from address 1", store(kOther, reinterpret_cast<void *>(1), 4)},
      {"update from host memory", update(kTable, 0, host, 4)},
      {"fetch into host memory", fetch(kTable, host, 16)},
      {"fetch into a block smaller than the lockbox", fetch(kTable, small, 16)},
      {"fetch into a freed block", fetch(kTable, freed, 16)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Message m = c.message;
    const uint64_t lengthSent = m.field(1);
    EXPECT_EQ(answer(m), EFI_ACCESS_DENIED);
    EXPECT_EQ(m.field(1), lengthSent) << "Length untouched";
  }
  EXPECT_EQ(vault->lockboxes().size(), 1u);
  EXPECT_EQ(bytesOf(kTable), std::vector<uint8_t>(16, 0x77));
  EXPECT_EQ(small[0], 0);

  // Page blocks and the SMRAM pool are firmware memory too.
  EXPECT_EQ(answer(store(kOther, reinterpret_cast<void *>(pages), 4096)), EFI_SUCCESS);
  sim::SmmScope inSmm(*smm);
  VOID *smram = nullptr;
  // Pool memory from the SMM table, inside the SmmScope, also counts as firmware memory for the
  // fetch.
  ASSERT_EQ(smm->smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &smram), EFI_SUCCESS);
  EXPECT_EQ(answer(fetch(kTable, smram, 16)), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(smram)[15], 0x77);
}

TEST_F(LockboxTest, EveryRequestIsLoggedAndTraced) {
  trace.enable(true);
  uint8_t *data = pool(4, 0x01);
  answer(store(kTable, data, 4));
  Message bad = update(kTable, 0, data, 4);
  // RequestLength 48 on an update whose MessageLength is 56 gets no answer; the reason names
  // RequestLength.
  bad.set32(28, 48);
  send(bad);
  Message foreign = attributes(kTable, 1);
  // Flipping the header GUID's last byte leaves the message for no known service, and
  // communicateStatus records EFI_NOT_FOUND.
  foreign.bytes[15] ^= 0xFF;
  send(foreign);

  const auto &log = comm->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].command, "store");
  EXPECT_EQ(log[0].guid, kTable);
  EXPECT_EQ(log[0].buffer, address(data));
  EXPECT_EQ(log[0].length, 4u);
  EXPECT_EQ(log[0].status, EFI_SUCCESS);
  EXPECT_EQ(log[1].command, "update");
  EXPECT_FALSE(log[1].status.has_value());
  EXPECT_NE(log[1].noAnswer.find("RequestLength"), std::string::npos) << log[1].noAnswer;
  EXPECT_EQ(log[2].communicateStatus, EFI_NOT_FOUND);

  std::vector<std::string> lines;
  for (const auto &l : svcLines())
    if (l.rfind("svc Communicate", 0) == 0)
      lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << "one line per Communicate";
  // Doubled braces are literal braces in fmt.
  EXPECT_EQ(lines[0], fmt::format("svc Communicate lockbox store {{AEA6B965-DCF5-4311-B4B8-"
                                  "0F12464494D2}} buffer {:#x} length 0x4 -> EFI_SUCCESS",
                                  address(data)));
  EXPECT_EQ(
      lines[1].rfind("svc Communicate lockbox -> EFI_INVALID_PARAMETER (update no answer: ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[2].find("-> EFI_NOT_FOUND"), std::string::npos) << lines[2];
}

TEST_F(LockboxTest, AnInjectedFaultLeavesTheMessageUnanswered) {
  // The rule fails the first Communicate call with EFI_DEVICE_ERROR before the service sees the
  // message.
  start({{"Communicate", 1, EFI_DEVICE_ERROR}});
  uint8_t *data = pool(4);
  Message m = store(kTable, data, 4);
  EXPECT_EQ(send(m), EFI_DEVICE_ERROR);
  EXPECT_EQ(m.status(), kUnanswered);
  EXPECT_TRUE(vault->lockboxes().empty());
  EXPECT_EQ(comm->requests().back().noAnswer, "injected fault");
  EXPECT_EQ(answer(store(kTable, data, 4)), EFI_SUCCESS) << "only the first call fails";
  // fired() names each triggered rule with the call count it matched.
  EXPECT_EQ(faults->fired(), std::vector<std::string>{"Communicate#1"});
}

TEST_F(LockboxTest, TheVaultOutlivesTheBootThatFilledIt) {
  uint8_t *data = pool(4, 0x42);
  ASSERT_EQ(answer(store(kTable, data, 4)), EFI_SUCCESS);
  start(); // the next boot's services over the same vault, as after an S3 resume
  uint8_t *out = pool(4);
  EXPECT_EQ(answer(fetch(kTable, out, 4)), EFI_SUCCESS);
  EXPECT_EQ(out[3], 0x42);
  // The vault still holds the name from the earlier boot, so storing it again is refused.
  EXPECT_EQ(answer(store(kTable, out, 4)), EFI_ALREADY_STARTED);
}

} // namespace
