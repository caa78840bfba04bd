// The PCD protocol stand-in and the platform setup-data producer, as the PCI policy driver reads
// them: token store semantics, widths, trace lines, fault injection, and the record's offsets.
#include "policy_services_fixture.h"

#include "sim/services/dxe/pcd_service.h"
#include "sim/services/dxe/setup_data_producer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using policy_test::ServicesFixture;

constexpr EFI_GUID kSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr EFI_GUID kOtherSpace = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class PcdTest : public ServicesFixture {
protected:
  std::unique_ptr<sim::PcdService> service;
  EFI_PCD_PROTOCOL *pcd = nullptr;

  void start(std::vector<sim::FaultRule> rules = {}) {
    service.reset();
    startServices(std::move(rules));
    service = std::make_unique<sim::PcdService>(*dxe);
    pcd = service->protocol();
  }
  void SetUp() override { start(); }
  void TearDown() override { service.reset(); }
};

// Get64 cannot tell an unset token from one holding 0, because both read 0; value() can, returning
// nullopt only while the token was never set. The final values().size() of 1 shows that the second
// Set64 replaced the entry and did not add another.
TEST_F(PcdTest, UnsetTokensReadZeroAndSetValuesAreKeptPerSpaceAndToken) {
  EXPECT_EQ(pcd->Get64(&kSpace, 0x30000), 0u);
  EXPECT_EQ(service->value(sim::Guid::fromBytes(&kSpace), 0x30000), std::nullopt);
  EXPECT_EQ(pcd->Set64(&kSpace, 0x30000, 0xFEDC0000), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get64(&kSpace, 0x30000), 0xFEDC0000u);
  EXPECT_EQ(pcd->Get64(&kSpace, 0x30001), 0u) << "another token";
  EXPECT_EQ(pcd->Get64(&kOtherSpace, 0x30000), 0u) << "another token space";
  EXPECT_EQ(pcd->Set64(&kSpace, 0x30000, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get64(&kSpace, 0x30000), 0x1234u) << "a later Set replaces";
  EXPECT_EQ(service->value(sim::Guid::fromBytes(&kSpace), 0x30000), 0x1234u);
  EXPECT_EQ(service->values().size(), 1u);

  // A null token space is refused by Set and read as 0 by Get.
  EXPECT_EQ(pcd->Set64(nullptr, 0x30000, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Get64(nullptr, 0x30000), 0u);

  // start() builds a new service, so nothing stored before it is visible afterwards.
  start(); // the next boot starts with an empty store
  EXPECT_EQ(pcd->Get64(&kSpace, 0x30000), 0u);
}

// The first Set fixes a token's width. Reads of another width convert: 0x1122334455667788 reads as
// 0x55667788 through Get32 and as 0x88 through Get8, and the 16-bit 0xBEEF reads as 0xBEEF through
// Get64. A Set of another width is refused and leaves the value as it was. GetSize answers 0 for a
// token that was never set.
TEST_F(PcdTest, ATokenKeepsTheWidthItWasFirstSetWith) {
  ASSERT_EQ(pcd->Set64(&kSpace, 1, 0x1122334455667788), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetSize(&kSpace, 1), 8u);
  EXPECT_EQ(pcd->Get32(&kSpace, 1), 0x55667788u) << "a narrower read takes the low bytes";
  EXPECT_EQ(pcd->Get8(&kSpace, 1), 0x88u);
  EXPECT_EQ(pcd->Set32(&kSpace, 1, 7), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Get64(&kSpace, 1), 0x1122334455667788u) << "unchanged";

  ASSERT_EQ(pcd->Set16(&kSpace, 2, 0xBEEF), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetSize(&kSpace, 2), 2u);
  EXPECT_EQ(pcd->Get64(&kSpace, 2), 0xBEEFu);
  ASSERT_EQ(pcd->SetBool(&kSpace, 3, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(pcd->GetBool(&kSpace, 3));
  EXPECT_EQ(pcd->GetSize(&kSpace, 4), 0u) << "unset";
}

TEST_F(PcdTest, EveryMemberIsCallable) {
  // The protocol is read as an array of function pointers, and its slot count is the struct size
  // divided by the pointer size. Every slot must be filled, including the members the driver never
  // calls.
  const auto *slots = reinterpret_cast<void *const *>(pcd);
  for (size_t i = 0; i < sizeof(EFI_PCD_PROTOCOL) / sizeof(void *); ++i)
    EXPECT_NE(slots[i], nullptr) << "member " << i;
  // The members the driver does not use answer null or EFI_UNSUPPORTED and store nothing.
  pcd->SetSku(1);
  EXPECT_EQ(pcd->GetPtr(&kSpace, 1), nullptr);
  UINTN size = 4;
  uint32_t v = 0;
  EXPECT_EQ(pcd->SetPtr(&kSpace, 1, &size, &v), EFI_UNSUPPORTED);
  EXPECT_EQ(pcd->CallbackOnSet(&kSpace, 1, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(pcd->CancelCallback(&kSpace, 1, nullptr), EFI_UNSUPPORTED);
  UINTN token = 0;
  EXPECT_EQ(pcd->GetNextToken(&kSpace, &token), EFI_UNSUPPORTED);
  const EFI_GUID *space = &kSpace;
  EXPECT_EQ(pcd->GetNextTokenSpace(&space), EFI_UNSUPPORTED);
}

TEST_F(PcdTest, GetAndSetLeaveTraceLines) {
  trace.enable(true);
  pcd->Get64(&kSpace, 0x30000);
  pcd->Set64(&kSpace, 0x30000, 0xABC000);
  pcd->Get64(&kSpace, 0x30000);
  // A trace line holds the member, the GUID in registry form, the token and any value in lowercase
  // hex, then the result after "->".
  EXPECT_EQ(svcLines(), (std::vector<std::string>{
                            "svc Get64 {A1AFF049-FDEB-442A-B320-13AB4CB72BBC} 0x30000 -> 0x0",
                            "svc Set64 {A1AFF049-FDEB-442A-B320-13AB4CB72BBC} 0x30000 0xabc000 -> "
                            "EFI_SUCCESS",
                            "svc Get64 {A1AFF049-FDEB-442A-B320-13AB4CB72BBC} 0x30000 -> 0xabc000",
                        }));
}

TEST_F(PcdTest, InjectedFaultsDoNoWork) {
  // Each rule names a member, the call number to fail and the status to return. Traced: Set64 #1
  // stores 5, Set64 #2 fails and stores nothing, Get64 #1 reads 5, Get64 #2 fails and reads 0, and
  // Get64 #3 reads 5 again. fired() lists each rule that took effect as member#call.
  start({{"Set64", 2, EFI_DEVICE_ERROR}, {"Get64", 2, EFI_DEVICE_ERROR}});
  ASSERT_EQ(pcd->Set64(&kSpace, 9, 5), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set64(&kSpace, 9, 6), EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->Get64(&kSpace, 9), 5u) << "the failed Set stored nothing";
  EXPECT_EQ(pcd->Get64(&kSpace, 9), 0u) << "a failed Get reads 0";
  EXPECT_EQ(pcd->Get64(&kSpace, 9), 5u);
  EXPECT_EQ(faults->fired(), (std::vector<std::string>{"Set64#2", "Get64#2"}));
}

TEST_F(PcdTest, WithoutTheStoreMembersAnswerAsEmpty) {
  // A driver that kept the members after the store was dropped.
  const EFI_PCD_PROTOCOL kept = *pcd;
  ASSERT_EQ(kept.Set64(&kSpace, 1, 1), EFI_SUCCESS);
  service.reset();
  EXPECT_EQ(kept.Get64(&kSpace, 1), 0u);
  EXPECT_EQ(kept.Set64(&kSpace, 1, 1), EFI_NOT_READY);
}

TEST(SetupDataProducer, FieldsSitAtTheirOffsetsInAZeroRecord) {
  sim::SetupDataProducer producer({.ethernetRegE00Enable = 1,
                                   .presenceCheckEnable = 0xA5,
                                   .presenceDeviceId = 0x1533,
                                   .presenceVendorId = 0x8086});
  // The interface must lie below 4 GiB. The eight bytes at offset 8 hold the address of the
  // 1024-byte record, which must also lie below 4 GiB.
  const auto *interface = static_cast<const uint8_t *>(producer.protocol());
  ASSERT_NE(interface, nullptr);
  EXPECT_LT(reinterpret_cast<uint64_t>(interface) + 16, 1ull << 32);
  uint64_t setupData = 0;
  // memcpy reads the address from a byte pointer without needing the offset to be aligned.
  std::memcpy(&setupData, interface + 8, 8);
  ASSERT_EQ(setupData, reinterpret_cast<uint64_t>(producer.record().data()));
  EXPECT_LT(setupData + 1024, 1ull << 32);

  const auto *record = reinterpret_cast<const uint8_t *>(setupData);
  // Outside the set fields every byte of the record must be 0. The 16-bit IDs are stored
  // little-endian: 0x1533 becomes 0x33 at 859 and 0x15 at 860.
  std::vector<uint8_t> expected(1024, 0);
  expected[799] = 0x01;
  expected[858] = 0xA5;
  expected[859] = 0x33; // device ID, little-endian at an odd offset
  expected[860] = 0x15;
  expected[861] = 0x86; // vendor ID right behind it
  expected[862] = 0x80;
  EXPECT_EQ(std::vector<uint8_t>(record, record + 1024), expected);
}

} // namespace
