/*
 * Provides the SMM communication protocol table, whose Communicate entry routes each message to
 * the lockbox service. The exported Communicate recovers the owning SmmCommunication from This and
 * lets the DXE services' fault injector end the call first. Otherwise it calls communicate(),
 * which checks the header frame and dispatches by header GUID. Each call, whether faulted, refused
 * or answered, appends one LockboxRequestRecord to requests_. The lockbox service's memory check
 * accepts ranges inside the DXE memory or, when given, the SMRAM pool.
 */
#include "sim/services/smm/smm_communication.h"

#include "sim/services/core/host_functions.h"

#include "sim/common/status.h"
#include "sim/services/dxe/dxe_services.h"
#include "sim/services/core/low_memory.h"

#include <fmt/format.h>

#include <cstring>

namespace sim {
namespace {

constexpr uint64_t kHeaderSize = EFI_SMM_COMMUNICATE_HEADER_SIZE;

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *buffer,
                              UINTN *size) {
  // A null This cannot be mapped to an owner, so it is refused before the fault injector counts
  // the call.
  if (!This)
    return EFI_INVALID_PARAMETER;
  SmmCommunication &c = SmmCommunication::of(This);
  if (auto fault = c.services().enter("Communicate")) {
    c.noteFault(*fault);
    return *fault;
  }
  return c.communicate(buffer, size);
}

#define FN(f) reinterpret_cast<const void *>(&f), #f

} // namespace

std::span<const HostFunction> smmCommunicationFunctions() {
  // The message is as long as the size the caller gives (no size: the member refuses it).
  static const HostFunction kList[] = {
      hostFunction(FN(Communicate), Returns::Status,
                   {self(HandedKind::SmmCommunication), updateSizedAt(2), updateFixed(8, true)}),
  };
  return kList;
}

#undef FN

SmmCommunication::SmmCommunication(DxeServices &services, std::shared_ptr<LockboxVault> vault,
                                   const LowMemory *smram)
    : services_(services),
      interface_(services.handed(), FirmwareAccess::Read, HandedKind::SmmCommunication),
      smram_(smram), lockbox_(std::move(vault), [this](uint64_t address, uint64_t length) {
        return services_.memory().contains(address, length) ||
               (smram_ && smram_->contains(address, length));
      }) {
  // Setting owner lets of() return this object from the table pointer firmware passes as This.
  interface_->table.Communicate = Communicate;
  interface_->owner = this;
}

SmmCommunication &SmmCommunication::of(const EFI_SMM_COMMUNICATION_PROTOCOL *This) {
  return OwnedTable<EFI_SMM_COMMUNICATION_PROTOCOL, SmmCommunication>::ownerOf(This);
}

void SmmCommunication::noteFault(EFI_STATUS status) {
  LockboxRequestRecord r;
  r.noAnswer = "injected fault";
  r.communicateStatus = status;
  requests_.push_back(std::move(r));
}

EFI_STATUS SmmCommunication::communicate(VOID *buffer, UINTN *size) {
  LockboxRequestRecord r;
  std::string handler = "lockbox";
  // finish stores Communicate's status, writes the trace line and appends the record. Every return
  // below goes through it, so each call leaves exactly one record.
  auto finish = [&](EFI_STATUS s) {
    r.communicateStatus = s;
    if (services_.tracing()) {
      const std::string outcome =
          r.status ? describe(r) : fmt::format("-> {} ({})", statusName(s), describe(r));
      services_.svc(fmt::format("Communicate {} {}", handler, outcome));
    }
    requests_.push_back(std::move(r));
    return s;
  };
  if (!buffer || !size) {
    r.noAnswer = buffer ? "no size" : "no message";
    return finish(EFI_INVALID_PARAMETER);
  }
  // A size below the header leaves no room for the GUID and MessageLength, which are read next.
  if (*size < kHeaderSize) {
    r.noAnswer = fmt::format("size {:#x} is shorter than the message header", *size);
    return finish(EFI_INVALID_PARAMETER);
  }
  auto *message = static_cast<uint8_t *>(buffer);
  const Guid target = Guid::fromBytes(message);
  // MessageLength is copied bytewise because the header sits at whatever alignment the caller's
  // buffer has.
  uint64_t messageLength = 0;
  std::memcpy(&messageLength, message + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength),
              sizeof messageLength);
  r.commSize = *size;
  r.messageLength = messageLength;
  // The GUID is checked before MessageLength, so a message for another handler gets EFI_NOT_FOUND
  // even when its length is bad.
  if (target != kLockboxServiceGuid) {
    handler = "{" + target.str() + "}";
    r.noAnswer = "no SMM handler for this GUID";
    return finish(EFI_NOT_FOUND);
  }
  // Comparing against size - header cannot overflow because size is at least the header size. For
  // example, a size of 0x40 allows a MessageLength up to 0x28.
  if (messageLength > *size - kHeaderSize) {
    r.noAnswer =
        fmt::format("MessageLength {:#x} runs past the size {:#x} given", messageLength, *size);
    return finish(EFI_INVALID_PARAMETER);
  }
  // handle's result becomes Communicate's result, while the lockbox status itself travels back in
  // the request's Status field.
  return finish(lockbox_.handle(message + kHeaderSize, messageLength, r));
}

} // namespace sim
