// The platform setup-data producer: builds the protocol interface that drivers locate by
// kSetupDataProtocolGuid. The interface is 16 bytes, the producer's own 8 (a revision) and then
// a 64-bit pointer to the platform's 1024-byte setup-data record. The record is zero except the
// fields the board sets, little-endian at their fixed (odd) offsets. Both live below 4 GiB, as
// the rest of a boot's firmware memory does, for as long as the producer.
#pragma once

#include "firmware/contract/board_setup_data.h"
#include "sim/common/efi_guid.h"
#include "sim/common/guid.h"
#include "sim/services/core/low_memory.h"

#include <cstdint>
#include <memory>
#include <span>

namespace sim {

inline constexpr Guid kSetupDataProtocolGuid = toGuid(gBoardSetupDataProtocolGuid);

struct SetupDataFields {
  uint8_t ethernetRegE00Enable = 0;
  uint8_t presenceCheckEnable = 0;
  uint16_t presenceDeviceId = 0;
  uint16_t presenceVendorId = 0;
};

class SetupDataProducer {
public:
  static constexpr size_t kInterfaceSize = sizeof(BOARD_SETUP_DATA_PROTOCOL);
  static constexpr size_t kSetupDataPointerOffset = offsetof(BOARD_SETUP_DATA_PROTOCOL, SetupData);
  static constexpr size_t kRecordSize = 1024;
  static constexpr size_t kEthernetRegE00EnableOffset = SETUP_ETHERNET_REG_E00_ENABLE_OFFSET;
  static constexpr size_t kPresenceCheckEnableOffset = SETUP_PRESENCE_CHECK_ENABLE_OFFSET;
  static constexpr size_t kPresenceDeviceIdOffset = SETUP_PRESENCE_DEVICE_ID_OFFSET;
  static constexpr size_t kPresenceVendorIdOffset = SETUP_PRESENCE_VENDOR_ID_OFFSET;
  static constexpr uint64_t kRevision = 1;

  // Throws std::runtime_error when no memory below 4 GiB can be had. The record comes from
  // `arena` when given (the platform's), else from an arena of its own.
  explicit SetupDataProducer(const SetupDataFields &fields,
                             std::shared_ptr<LowMemoryArena> arena = nullptr);
  SetupDataProducer(const SetupDataProducer &) = delete;
  SetupDataProducer &operator=(const SetupDataProducer &) = delete;

  // The interface to install under kSetupDataProtocolGuid.
  void *protocol() { return interface_; }
  std::span<const uint8_t> record() const { return {record_, kRecordSize}; }
  const SetupDataFields &fields() const { return fields_; }

private:
  SetupDataFields fields_;
  LowMemory memory_;
  uint8_t *interface_ = nullptr;
  uint8_t *record_ = nullptr;
};

} // namespace sim
