// The configuration record of SioConfigDxe: its byte layout, its defaults, the presence bytes,
// and how the two variables are loaded, created and refreshed.
#include "sio_config_dxe/config_record.h"
#include "sio_config_dxe/sio_config_dxe.h"
#include "sim/host_cpu/cpu_backend.h"

#include "target/shared_expectations.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The default record, byte for byte, as stored in both variables.
constexpr const auto &kDefaultRecord = no_chip::DEFAULT_RECORD;

// Offsets of the Present bytes of slots 0 to 8, and of the chip count.
constexpr const auto &kPresentOffset = no_chip::SLOT_PRESENT_OFFSETS;
constexpr size_t kChipCountOffset = no_chip::CHIP_COUNT_OFFSET;

Bytes ToBytes(const SIO_CONFIG &Config) {
  const auto *Begin = reinterpret_cast<const uint8_t *>(&Config);
  return Bytes(Begin, Begin + sizeof(Config));
}

Bytes DefaultBytes() {
  return Bytes(std::begin(kDefaultRecord), std::end(kDefaultRecord));
}

SIO_CONFIG Filled(uint8_t Value) {
  SIO_CONFIG Config;
  std::memset(&Config, Value, sizeof(Config));
  return Config;
}

TEST(SioConfigRecord, DefaultsAreTheStoredDefaultRecordWhateverTheBufferHeld) {
  for (uint8_t Garbage : {0x00, 0xA5, 0xFF}) {
    SIO_CONFIG Config = Filled(Garbage);
    SioSetConfigDefaults(&Config);
    EXPECT_EQ(ToBytes(Config), DefaultBytes()) << "buffer filled with " << int(Garbage);
  }
}

TEST(SioConfigRecord, UartBaseIsLittleEndianAtItsOddOffset) {
  SIO_CONFIG Config = Filled(0);
  Config.Slot1.Uart[0].Base = 0x1234; // record offset 3
  Config.Slot8.Uart[1].Base = 0xABCD; // record offset 144 + 5 + 1
  const Bytes Raw = ToBytes(Config);
  EXPECT_EQ(Raw[3], 0x34);
  EXPECT_EQ(Raw[4], 0x12);
  EXPECT_EQ(Raw[150], 0xCD);
  EXPECT_EQ(Raw[151], 0xAB);
}

TEST(SioConfigRecord, SlotPresentWritesThePresentByteOfThatSlotOnly) {
  for (uint32_t Slot = 0; Slot < std::size(kPresentOffset); ++Slot) {
    SIO_CONFIG Config;
    SioSetConfigDefaults(&Config);
    SioSetSlotPresent(&Config, Slot, 1);
    Bytes Expected = DefaultBytes();
    Expected[kPresentOffset[Slot]] = 1;
    EXPECT_EQ(ToBytes(Config), Expected) << "slot " << Slot;

    SioSetSlotPresent(&Config, Slot, 0);
    EXPECT_EQ(ToBytes(Config), DefaultBytes()) << "slot " << Slot << " cleared";
  }
}

TEST(SioConfigRecord, SlotPresentOutsideTheNineSlotsChangesNothing) {
  for (uint32_t Slot : {9u, 10u, 0x100u, 0x80000000u, 0xFFFFFFFFu}) {
    SIO_CONFIG Config = Filled(0x5A);
    SioSetSlotPresent(&Config, Slot, 1);
    EXPECT_EQ(ToBytes(Config), ToBytes(Filled(0x5A))) << "slot " << Slot;
  }
}

// ---------------------------------------------------------------------------------------------
// Loading, creating and refreshing the two variables, over a variable store in memory and a bus
// on which every read returns one value.

const EFI_GUID kVendor = SIO_CONFIG_VARIABLE_GUID;
const std::u16string kLive = u"TolmSioConfig";
const std::u16string kDefault = u"TolmSioConfigDefault";

bool SameGuid(const EFI_GUID *A, const EFI_GUID &B) {
  return std::memcmp(A, &B, sizeof(B)) == 0;
}

struct StoredVariable {
  uint32_t Attributes;
  Bytes Data;
};

class VariableStore {
public:
  std::map<std::u16string, StoredVariable> Variables;
  std::vector<std::u16string> Writes; // names in the order SetVariable was called

  std::optional<Bytes> Data(const std::u16string &Name) const {
    auto Found = Variables.find(Name);
    if (Found == Variables.end()) {
      return std::nullopt;
    }
    return Found->second.Data;
  }
};

// The runtime services reach the store of the running test through this binding.
VariableStore *gStore = nullptr;

EFI_STATUS EFIAPI FakeGetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  auto Found = gStore->Variables.find(Name);
  if (Found == gStore->Variables.end() || !SameGuid(Guid, kVendor)) {
    return EFI_NOT_FOUND;
  }
  const Bytes &Stored = Found->second.Data;
  if (*DataSize < Stored.size()) {
    *DataSize = Stored.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, Stored.data(), Stored.size());
  *DataSize = Stored.size();
  if (Attributes != nullptr) {
    *Attributes = Found->second.Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes,
                                  UINTN DataSize, CONST VOID *Data) {
  EXPECT_TRUE(SameGuid(Guid, kVendor));
  gStore->Writes.emplace_back(Name);
  const auto *Begin = static_cast<const uint8_t *>(Data);
  gStore->Variables[Name] = {Attributes, Bytes(Begin, Begin + DataSize)};
  return EFI_SUCCESS;
}

// Every port read returns ReadValue: 0xFF is a board with no chip; 0x00 makes every keyed
// placement answer while the keyless one (which must return 0xF4) stays absent.
class FlatBus : public sim::CpuBackend {
public:
  uint8_t ReadValue = 0xFF;
  uint32_t portIn(uint16_t, unsigned) override { return ReadValue; }
  void portOut(uint16_t, unsigned, uint32_t) override {}
  uint32_t mmioRead(uint64_t, unsigned) override { return 0xFFFFFFFF; }
  void mmioWrite(uint64_t, unsigned, uint32_t) override {}
  void irqOff() override {}
  void irqOn() override {}
  uint16_t flags16() override { return 0; }
  uint64_t readTsc() override { return 0; }
  void pause() override {}
};

class SioConfigVariables : public ::testing::Test {
protected:
  void SetUp() override {
    gStore = &Store;
    Runtime.GetVariable = FakeGetVariable;
    Runtime.SetVariable = FakeSetVariable;
    mRuntimeServices = &Runtime;
  }
  void TearDown() override {
    mRuntimeServices = nullptr;
    gStore = nullptr;
  }

  void Store159(const std::u16string &Name, const Bytes &Data) {
    Store.Variables[Name] = {SIO_CONFIG_VARIABLE_ATTRIBUTES, Data};
  }

  // A live record whose settings all differ from the defaults.
  static Bytes CustomRecord() {
    Bytes Data(159);
    for (size_t Index = 0; Index < Data.size(); ++Index) {
      Data[Index] = static_cast<uint8_t>(0x40 + Index);
    }
    return Data;
  }

  // Presence bytes and count as a refresh on a FlatBus reading 0x00 leaves them.
  static Bytes WithAllKeyedPresent(Bytes Data) {
    for (size_t Slot = 0; Slot < std::size(kPresentOffset); ++Slot) {
      Data[kPresentOffset[Slot]] = Slot == 0 ? 0 : 1;
    }
    Data[kChipCountOffset] = 8;
    return Data;
  }

  static Bytes WithNonePresent(Bytes Data) {
    for (size_t Offset : kPresentOffset) {
      Data[Offset] = 0;
    }
    Data[kChipCountOffset] = 0;
    return Data;
  }

  VariableStore Store;
  EFI_RUNTIME_SERVICES Runtime{};
  FlatBus Bus;
  sim::CpuBinding Binding{Bus};
};

TEST_F(SioConfigVariables, NoVariablesCreatesBothFromTheDefaults) {
  SIO_CONFIG Config = Filled(0xEE);
  SioLoadOrCreateConfig(&Config);
  EXPECT_EQ(ToBytes(Config), DefaultBytes());
  EXPECT_EQ(Store.Writes, (std::vector<std::u16string>{kLive, kDefault}));
  EXPECT_EQ(Store.Data(kLive), DefaultBytes());
  EXPECT_EQ(Store.Data(kDefault), DefaultBytes());
  EXPECT_EQ(Store.Variables[kLive].Attributes, 7u);
  EXPECT_EQ(Store.Variables[kDefault].Attributes, 7u);
}

TEST_F(SioConfigVariables, AWholeStoredRecordIsReadAsIsAndNothingIsWritten) {
  Store159(kLive, CustomRecord());
  SIO_CONFIG Config = Filled(0xEE);
  SioLoadOrCreateConfig(&Config);
  EXPECT_EQ(ToBytes(Config), CustomRecord());
  EXPECT_TRUE(Store.Writes.empty());
}

TEST_F(SioConfigVariables, AStoredRecordLongerThanOneRecordIsReplacedByTheDefaults) {
  Store159(kLive, Bytes(200, 0x33));
  Store159(kDefault, CustomRecord());
  SIO_CONFIG Config = Filled(0xEE);
  SioLoadOrCreateConfig(&Config);
  EXPECT_EQ(ToBytes(Config), DefaultBytes());
  EXPECT_EQ(Store.Data(kLive), DefaultBytes());
  EXPECT_EQ(Store.Data(kDefault), DefaultBytes());
}

TEST_F(SioConfigVariables, AShortStoredRecordKeepsItsBytesAndTakesTheRestFromTheDefaults) {
  const Bytes Short(20, 0x11);
  Store.Variables[kLive] = {SIO_CONFIG_VARIABLE_ATTRIBUTES, Short};
  SIO_CONFIG Config = Filled(0xEE);
  SioLoadOrCreateConfig(&Config);

  Bytes Expected = DefaultBytes();
  std::copy(Short.begin(), Short.end(), Expected.begin());
  EXPECT_EQ(ToBytes(Config), Expected);
  EXPECT_TRUE(Store.Writes.empty());

  // The refresh then stores a whole record: no byte of it is left unset.
  Store159(kDefault, DefaultBytes());
  SioRefreshPresence(&Config);
  EXPECT_EQ(Store.Data(kLive), WithNonePresent(Expected));
}

TEST_F(SioConfigVariables, RefreshSetsPresenceAndCountInBothAndKeepsTheirSettings) {
  Store159(kLive, CustomRecord());
  Store159(kDefault, DefaultBytes());
  SIO_CONFIG Config;
  SioLoadOrCreateConfig(&Config);

  Bus.ReadValue = 0x00;
  SioRefreshPresence(&Config);
  EXPECT_EQ(ToBytes(Config), WithAllKeyedPresent(CustomRecord()));
  EXPECT_EQ(Store.Writes, (std::vector<std::u16string>{kLive, kDefault}));
  EXPECT_EQ(Store.Data(kLive), WithAllKeyedPresent(CustomRecord()));
  EXPECT_EQ(Store.Data(kDefault), WithAllKeyedPresent(DefaultBytes()));

  // The chips are gone on the next boot: every presence byte and the count drop back to 0.
  Bus.ReadValue = 0xFF;
  SioRefreshPresence(&Config);
  EXPECT_EQ(Store.Data(kLive), WithNonePresent(CustomRecord()));
  EXPECT_EQ(Store.Data(kDefault), WithNonePresent(DefaultBytes()));
}

// "TolmSioConfigDefault" that cannot be read is rebuilt from the defaults rather than written
// back with bytes nobody set.
TEST_F(SioConfigVariables, AnUnreadableDefaultsCopyIsRebuiltFromTheDefaults) {
  struct Case {
    const char *What;
    std::optional<Bytes> StoredDefault;
  };
  const Case Cases[] = {
      {"missing", std::nullopt},
      {"longer than a record", Bytes(200, 0x22)},
  };
  for (const Case &C : Cases) {
    Store.Variables.clear();
    Store.Writes.clear();
    Store159(kLive, CustomRecord());
    if (C.StoredDefault) {
      Store.Variables[kDefault] = {SIO_CONFIG_VARIABLE_ATTRIBUTES, *C.StoredDefault};
    }
    SIO_CONFIG Config;
    SioLoadOrCreateConfig(&Config);
    Bus.ReadValue = 0x00;
    SioRefreshPresence(&Config);
    EXPECT_EQ(Store.Data(kDefault), WithAllKeyedPresent(DefaultBytes())) << C.What;
    EXPECT_EQ(Store.Data(kLive), WithAllKeyedPresent(CustomRecord())) << C.What;
  }
}

// A short "TolmSioConfigDefault" is treated like a short "TolmSioConfig": its stored bytes stay
// and only the missing tail comes from the defaults.
TEST_F(SioConfigVariables, AShortDefaultsCopyKeepsItsBytesAndTakesTheRestFromTheDefaults) {
  for (size_t Length : {1u, 50u, 100u, 158u}) {
    Store.Variables.clear();
    Store159(kLive, CustomRecord());
    const Bytes Short(Length, 0x22);
    Store.Variables[kDefault] = {SIO_CONFIG_VARIABLE_ATTRIBUTES, Short};
    SIO_CONFIG Config;
    SioLoadOrCreateConfig(&Config);
    Bus.ReadValue = 0x00;
    SioRefreshPresence(&Config);

    Bytes Expected = DefaultBytes();
    std::copy(Short.begin(), Short.end(), Expected.begin());
    EXPECT_EQ(Store.Data(kDefault), WithAllKeyedPresent(Expected)) << Length << " bytes";
    EXPECT_EQ(Store.Data(kLive), WithAllKeyedPresent(CustomRecord())) << Length << " bytes";
  }
}

TEST_F(SioConfigVariables, AStoredDefaultsCopyKeepsItsOwnSettings) {
  Store159(kLive, DefaultBytes());
  Store159(kDefault, CustomRecord());
  SIO_CONFIG Config;
  SioLoadOrCreateConfig(&Config);
  SioRefreshPresence(&Config);
  EXPECT_EQ(Store.Data(kDefault), WithNonePresent(CustomRecord()));
}

} // namespace
