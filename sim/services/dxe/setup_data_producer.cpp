/*
 * Builds the platform setup data in low memory when constructed: the interface and the 1024-byte
 * record are allocated and zeroed, the interface gets the revision at offset 0 and the record's
 * address at its pointer field, and the board's four fields are written into the record at their
 * fixed offsets. Nothing is written until both allocations have succeeded.
 */
#include "sim/services/dxe/setup_data_producer.h"

#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Copies v's bytes to p+offset with memcpy, so a field at an odd offset is written without an
// unaligned store, in the host's byte order.
template <typename T> void put(uint8_t *p, size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

} // namespace

SetupDataProducer::SetupDataProducer(const SetupDataFields &fields,
                                     std::shared_ptr<LowMemoryArena> arena)
    : fields_(fields), memory_(std::move(arena), FreedBlocks::Inaccessible) {
  interface_ = static_cast<uint8_t *>(memory_.allocatePool(kInterfaceSize));
  record_ = static_cast<uint8_t *>(memory_.allocatePool(kRecordSize));
  // Checked before any write, so a failed allocation throws with nothing filled in and no pointer
  // published.
  if (!interface_ || !record_)
    throw std::runtime_error("no memory below 4 GiB for the platform setup data");
  std::memset(interface_, 0, kInterfaceSize);
  std::memset(record_, 0, kRecordSize);
  put<uint64_t>(interface_, 0, kRevision);
  put<uint64_t>(interface_, kSetupDataPointerOffset, reinterpret_cast<uint64_t>(record_));
  put<uint8_t>(record_, kEthernetRegE00EnableOffset, fields.ethernetRegE00Enable);
  put<uint8_t>(record_, kPresenceCheckEnableOffset, fields.presenceCheckEnable);
  put<uint16_t>(record_, kPresenceDeviceIdOffset, fields.presenceDeviceId);
  put<uint16_t>(record_, kPresenceVendorIdOffset, fields.presenceVendorId);
}

} // namespace sim
