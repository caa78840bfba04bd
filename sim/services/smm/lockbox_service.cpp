/*
 * Keeps the lockbox vault and the SMM-side handler that decodes one lockbox request from a
 * communication message. handle() checks the request head and maps the command to its exact
 * request size through kCommands. It then reads that command's fields into a LockboxRequestRecord
 * and dispatches to store, update, fetch or setAttributes. Each of those works on the shared vault
 * and asks the MemoryCheck callback before copying any firmware bytes. The status, and for a fetch
 * the new Length, are written back into the caller's request bytes, and the record keeps the same
 * values for describe() to print.
 */
#include "sim/services/smm/lockbox_service.h"

#include "sim/common/byte_text.h"
#include "sim/common/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

namespace sim {
namespace {

// Requests are read field by field at the offsets of the message layouts (packed,
// little-endian, unaligned), never through a cast of firmware's bytes.
constexpr uint64_t kCommandOffset = offsetof(LOCKBOX_REQUEST_HEAD, Command);
constexpr uint64_t kRequestLengthOffset = offsetof(LOCKBOX_REQUEST_HEAD, RequestLength);
constexpr uint64_t kStatusOffset = offsetof(LOCKBOX_REQUEST_HEAD, Status);
constexpr uint64_t kGuidOffset = offsetof(LOCKBOX_STORE_REQUEST, Guid);
// A message shorter than the head cannot hold Command and RequestLength, so handle() refuses it
// before reading either.
constexpr uint64_t kHeadLength = sizeof(LOCKBOX_REQUEST_HEAD);

enum Command : uint32_t {
  kStore = LOCKBOX_CMD_STORE,
  kUpdate = LOCKBOX_CMD_UPDATE,
  kFetch = LOCKBOX_CMD_FETCH,
  kSetAttributes = LOCKBOX_CMD_SET_ATTRIBUTES
};

struct CommandShape {
  uint32_t command;
  const char *name;
  uint64_t requestLength;
};
// These are the exact request sizes: handle() rejects any request whose RequestLength differs from
// its command's entry here.
constexpr CommandShape kCommands[] = {
    {kStore, "store", sizeof(LOCKBOX_STORE_REQUEST)},
    {kUpdate, "update", sizeof(LOCKBOX_UPDATE_REQUEST)},
    {kFetch, "fetch", sizeof(LOCKBOX_FETCH_REQUEST)},
    {kSetAttributes, "set-attributes", sizeof(LOCKBOX_ATTRIBUTES_REQUEST)},
};

// A linear scan over the four entries returns nullptr for any other command value.
const CommandShape *shapeOf(uint32_t command) {
  for (const CommandShape &c : kCommands)
    if (c.command == command)
      return &c;
  return nullptr;
}

// memcpy keeps the read well-defined at any alignment of p + offset. The caller must already have
// checked that offset + sizeof(T) lies inside the message.
template <typename T> T load(const uint8_t *p, uint64_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

template <typename T> void put(uint8_t *p, uint64_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

} // namespace

// add() refuses duplicate GUIDs and is the only place that inserts, so the first match is the only
// one.
const Lockbox *LockboxVault::find(const Guid &guid) const {
  auto it = std::find_if(lockboxes_.begin(), lockboxes_.end(),
                         [&](const Lockbox &b) { return b.guid == guid; });
  return it == lockboxes_.end() ? nullptr : &*it;
}

// The non-const overload reuses the const search and drops const from the result, which is valid
// because *this is non-const here.
Lockbox *LockboxVault::find(const Guid &guid) {
  return const_cast<Lockbox *>(std::as_const(*this).find(guid));
}

bool LockboxVault::add(Lockbox box) {
  if (find(box.guid))
    return false;
  lockboxes_.push_back(std::move(box));
  return true;
}

bool LockboxVault::remove(const Guid &guid) {
  // erase_if returns how many were removed, so false means no lockbox had the GUID.
  return std::erase_if(lockboxes_, [&](const Lockbox &b) { return b.guid == guid; }) != 0;
}

std::string describe(const LockboxRequestRecord &r) {
  // A record without a status is one the service did not answer, so only the command name, when
  // known, and the reason are printed.
  if (!r.status) {
    const std::string what = r.command.empty() ? "" : r.command + " ";
    return what + "no answer: " + r.noAnswer;
  }
  const std::string guid = r.guid ? "{" + r.guid->str() + "}" : "(none)";
  std::string fields;
  // Only set-attributes reaches the final branch with a status, because an unknown command is
  // refused before any status is set.
  if (r.command == "store")
    fields = fmt::format("buffer {:#x} length {:#x}", r.buffer, r.length);
  else if (r.command == "update")
    fields = fmt::format("offset {:#x} buffer {:#x} length {:#x}", r.offset, r.buffer, r.length);
  else if (r.command == "fetch")
    fields = fmt::format("buffer {:#x} length {:#x}", r.buffer, r.length);
  else
    fields = fmt::format("attributes {:#x}", r.attributes);
  std::string out = fmt::format("{} {} {} -> {}", r.command, guid, fields, statusName(*r.status));
  if (r.lengthOut)
    out += fmt::format(" length {:#x}", *r.lengthOut);
  return out;
}

LockboxService::LockboxService(std::shared_ptr<LockboxVault> vault, MemoryCheck firmwareMemory)
    : vault_(std::move(vault)), firmwareMemory_(std::move(firmwareMemory)) {}

// On a refusal the request bytes are left untouched, noAnswer gets the reason, and
// EFI_INVALID_PARAMETER is returned. Otherwise EFI_SUCCESS is returned and the command's own
// result goes into the request's Status.
EFI_STATUS LockboxService::handle(uint8_t *request, uint64_t length, LockboxRequestRecord &r) {
  auto refuse = [&](std::string why) {
    r.noAnswer = std::move(why);
    return EFI_INVALID_PARAMETER;
  };
  if (length < kHeadLength)
    return refuse(fmt::format("MessageLength {:#x} is shorter than a request head", length));
  const auto command = load<uint32_t>(request, kCommandOffset);
  const auto requestLength = load<uint32_t>(request, kRequestLengthOffset);
  const CommandShape *shape = shapeOf(command);
  // The command name is recorded before the length checks so that a refusal still names it.
  r.command = shape ? shape->name : fmt::format("unknown {}", command);
  if (requestLength != length)
    return refuse(
        fmt::format("RequestLength {:#x} differs from MessageLength {:#x}", requestLength, length));
  if (!shape)
    return refuse(fmt::format("unknown command {}", command));
  // For a fetch, the data length, RequestLength and sizeof(LOCKBOX_FETCH_REQUEST) must all be
  // equal. A fetch-sized request labelled as a store is refused here, before its fields are read
  // at the store offsets.
  if (requestLength != shape->requestLength)
    return refuse(fmt::format("RequestLength {:#x} is not the {:#x} of a {} request", requestLength,
                              shape->requestLength, shape->name));

  // The request is whole: read it, then answer it.
  r.guid = Guid::fromBytes(request + kGuidOffset);
  EFI_STATUS status = EFI_SUCCESS;
  switch (command) {
  case kStore:
    r.buffer = load<uint64_t>(request, offsetof(LOCKBOX_STORE_REQUEST, Buffer));
    r.length = load<uint64_t>(request, offsetof(LOCKBOX_STORE_REQUEST, Length));
    status = store(r);
    break;
  case kUpdate:
    r.offset = load<uint64_t>(request, offsetof(LOCKBOX_UPDATE_REQUEST, Offset));
    r.buffer = load<uint64_t>(request, offsetof(LOCKBOX_UPDATE_REQUEST, Buffer));
    r.length = load<uint64_t>(request, offsetof(LOCKBOX_UPDATE_REQUEST, Length));
    status = update(r);
    break;
  case kFetch:
    r.buffer = load<uint64_t>(request, offsetof(LOCKBOX_FETCH_REQUEST, Buffer));
    r.length = load<uint64_t>(request, offsetof(LOCKBOX_FETCH_REQUEST, Length));
    status = fetch(r);
    // Length is rewritten whenever fetch set lengthOut. That covers success and
    // EFI_BUFFER_TOO_SMALL, where it reports the size needed.
    if (r.lengthOut)
      put<uint64_t>(request, offsetof(LOCKBOX_FETCH_REQUEST, Length), *r.lengthOut);
    break;
  case kSetAttributes:
    r.attributes = load<uint64_t>(request, offsetof(LOCKBOX_ATTRIBUTES_REQUEST, Attributes));
    status = setAttributes(r);
    break;
  }
  // Status is written for every accepted request, failures included, and after any Length update.
  put<uint64_t>(request, kStatusOffset, status);
  r.status = status;
  return EFI_SUCCESS;
}

EFI_STATUS LockboxService::store(const LockboxRequestRecord &r) {
  // A zero buffer or length stores nothing and is refused before the vault is consulted.
  if (r.buffer == 0 || r.length == 0)
    return EFI_INVALID_PARAMETER;
  if (vault_->find(*r.guid))
    return EFI_ALREADY_STARTED; // a lockbox is stored once; later stores change nothing
  // The whole source range is checked before the copy, so an address outside firmware memory is
  // denied with the vault unchanged.
  if (!firmwareMemory_(r.buffer, r.length))
    return EFI_ACCESS_DENIED;
  const auto *from = reinterpret_cast<const uint8_t *>(r.buffer);
  // The source address is kept with the bytes, and the attributes start at 0 until setAttributes
  // changes them.
  vault_->add({*r.guid, r.buffer, 0, std::vector<uint8_t>(from, from + r.length)});
  return EFI_SUCCESS;
}

EFI_STATUS LockboxService::update(const LockboxRequestRecord &r) {
  // Nothing to write is a malformed update, as it is for the client that sends it.
  if (r.buffer == 0 || r.length == 0)
    return EFI_INVALID_PARAMETER;
  Lockbox *box = vault_->find(*r.guid);
  if (!box)
    return EFI_NOT_FOUND;
  const uint64_t size = box->bytes.size();
  // Testing length > size - offset only after offset <= size keeps the arithmetic from
  // overflowing. With size 0x20, offset 0x18 and length 0x10, 0x10 > 0x8 gives
  // EFI_BUFFER_TOO_SMALL.
  if (r.offset > size || r.length > size - r.offset)
    return EFI_BUFFER_TOO_SMALL; // a lockbox never grows
  if (!firmwareMemory_(r.buffer, r.length))
    return EFI_ACCESS_DENIED;
  std::memcpy(box->bytes.data() + r.offset, reinterpret_cast<const void *>(r.buffer), r.length);
  return EFI_SUCCESS;
}

EFI_STATUS LockboxService::fetch(LockboxRequestRecord &r) {
  const Lockbox *box = vault_->find(*r.guid);
  if (!box)
    return EFI_NOT_FOUND;
  const uint64_t size = box->bytes.size();
  // A zero buffer serves as a size query. With a 0x20-byte lockbox, buffer 0 or length 0x10
  // returns EFI_BUFFER_TOO_SMALL with lengthOut 0x20.
  if (r.buffer == 0 || r.length < size) {
    r.lengthOut = size; // tells the caller how much room the lockbox needs
    return EFI_BUFFER_TOO_SMALL;
  }
  // Only size bytes are checked and written, even when the caller's length is larger.
  if (!firmwareMemory_(r.buffer, size))
    return EFI_ACCESS_DENIED;
  std::memcpy(reinterpret_cast<void *>(r.buffer), box->bytes.data(), size);
  r.lengthOut = size;
  return EFI_SUCCESS;
}

EFI_STATUS LockboxService::setAttributes(const LockboxRequestRecord &r) {
  // Any bit other than kLockboxRestoreInPlace is refused, while 0 is accepted and clears it.
  if (r.attributes & ~kLockboxRestoreInPlace)
    return EFI_INVALID_PARAMETER;
  Lockbox *box = vault_->find(*r.guid);
  if (!box)
    return EFI_NOT_FOUND;
  // The attributes are replaced, not merged with the old value.
  box->attributes = r.attributes;
  return EFI_SUCCESS;
}

void PrintTo(const Lockbox &box, std::ostream *out) {
  *out << fmt::format("lockbox {{{}}} from {:#x} attributes {:#x}: {}", box.guid.str(), box.address,
                      box.attributes, bytePreview(box.bytes));
}

} // namespace sim
