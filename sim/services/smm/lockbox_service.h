// Lockboxes: named copies of firmware memory that the S3 resume path can put back. The vault
// holds them in host memory, outside everything a boot hands to firmware, so the platform can keep
// it (through a shared_ptr) across an S3 resume; a cold reset starts a new vault.
//
// LockboxService is the SMM side of the lockbox message protocol: it reads one request from an
// SMM communication message, checks it before touching anything, does the work and writes its
// status into the request. A request it cannot read as one of its four commands gets no answer.
// Memory it reads or writes on a firmware's behalf (a store's or update's source, a fetch's
// destination) must lie wholly inside a live block of the boot's memory, or the request is
// answered EFI_ACCESS_DENIED with nothing touched: a firmware's bad pointer never faults here.
#pragma once

#include "firmware/contract/lockbox_messages.h"
#include "firmware/uefi/base.h"
#include "sim/common/efi_guid.h"
#include "sim/common/guid.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The header GUID of messages for the lockbox service.
inline constexpr Guid kLockboxServiceGuid = toGuid(gLockboxServiceGuid);

// The one attribute: on S3 resume the bytes go back to the address they were stored from.
inline constexpr uint64_t kLockboxRestoreInPlace = LOCKBOX_RESTORE_IN_PLACE;

struct Lockbox {
  Guid guid;
  uint64_t address = 0; // where the bytes were stored from
  uint64_t attributes = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Lockbox &) const = default;
};

// How test frameworks print a lockbox: GUID, address, attributes and its first bytes.
void PrintTo(const Lockbox &box, std::ostream *out);

class LockboxVault {
public:
  // In the order they were stored.
  const std::vector<Lockbox> &lockboxes() const { return lockboxes_; }
  const Lockbox *find(const Guid &guid) const;
  Lockbox *find(const Guid &guid);
  // False, and nothing changed, when a lockbox of that name exists already.
  bool add(Lockbox box);
  // False when no lockbox of that name exists. (A service that loses a lockbox, for S3 tests.)
  bool remove(const Guid &guid);

private:
  std::vector<Lockbox> lockboxes_;
};

// One message handed to the service, for the account.
struct LockboxRequestRecord {
  // "store", "update", "fetch", "set-attributes"; "unknown N" for another command; empty when
  // the message was refused before its request could be read.
  std::string command;
  std::optional<Guid> guid; // the lockbox named, once the request was read
  // The command's fields as sent (those the command does not carry stay 0).
  uint64_t offset = 0;
  uint64_t buffer = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
  // What the service wrote into the request's Status; none when it did not answer.
  std::optional<uint64_t> status;
  std::string noAnswer;              // why it did not answer
  std::optional<uint64_t> lengthOut; // a fetch's Length as the service left it
  uint64_t communicateStatus = 0;    // what Communicate returned
  uint64_t commSize = 0;             // the size passed to Communicate
  uint64_t messageLength = 0;        // the header's MessageLength
  bool operator==(const LockboxRequestRecord &) const = default;
};

// "store {AEA6B965-...} buffer 0x1000 length 0x20 -> EFI_SUCCESS", or "no answer: <why>".
std::string describe(const LockboxRequestRecord &r);

class LockboxService {
public:
  // Answers whether [address, address + length) is firmware memory the service may touch.
  using MemoryCheck = std::function<bool(uint64_t address, uint64_t length)>;

  LockboxService(std::shared_ptr<LockboxVault> vault, MemoryCheck firmwareMemory);

  // Handles the request of one message addressed to this service: `request` points to the
  // message's `length` data bytes. Fills `record`; returns what Communicate returns:
  // EFI_SUCCESS when the service answered, EFI_INVALID_PARAMETER when it could not.
  EFI_STATUS handle(uint8_t *request, uint64_t length, LockboxRequestRecord &record);

  LockboxVault &vault() { return *vault_; }
  const LockboxVault &vault() const { return *vault_; }
  const std::shared_ptr<LockboxVault> &sharedVault() const { return vault_; }

private:
  EFI_STATUS store(const LockboxRequestRecord &r);
  EFI_STATUS update(const LockboxRequestRecord &r);
  EFI_STATUS fetch(LockboxRequestRecord &r);
  EFI_STATUS setAttributes(const LockboxRequestRecord &r);

  std::shared_ptr<LockboxVault> vault_;
  MemoryCheck firmwareMemory_;
};

} // namespace sim
