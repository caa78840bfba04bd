/*
 * Client for the lockbox service. Each public call checks its arguments, locates SMM
 * communication, and builds a typed message (communication header plus request) with FillRequest.
 * It then adds the command's own fields and passes the message to Send, which returns nothing, and
 * reads back the status the service wrote into the request. mLockboxMessageBuffer is the only
 * state shared between calls: LockboxMessageBufferInit must run before requests for Send to use
 * the runtime-data page, and LockboxMessageBufferRelease frees the page and sends later requests
 * back to the caller's frame.
 */
#include "board_pci_policy_dxe/lockbox.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/byte_routines.h"
#include "firmware/uefi/protocol/smm_communication.h"

// Stays null in the default build, because Init returns before allocating; Release sets it back to
// null.
VOID *mLockboxMessageBuffer;

namespace {

// One page holds the largest message with room to spare; it lies below 4 GiB for services that
// address it with 32 bits.
constexpr UINTN MESSAGE_PAGES = 1;
constexpr EFI_PHYSICAL_ADDRESS MESSAGE_ADDRESS_LIMIT = 0xFFFFFFFF;
// The page must hold a whole message, since Send copies sizeof(MESSAGE) bytes into it.
static_assert(sizeof(LOCKBOX_UPDATE_MESSAGE) <= MESSAGE_PAGES * 4096);

// The communication protocol, located afresh for every request: nothing is kept between calls.
EFI_SMM_COMMUNICATION_PROTOCOL *LocateCommunication(VOID) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  CONST EFI_STATUS Status = mBootServices->LocateProtocol(
      &gEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Communication));
  // Callers turn this null into EFI_NOT_STARTED.
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Communication;
}

// Fills the communication header and the request head shared by every command; the command's
// own fields follow in the caller.
template <typename MESSAGE>
VOID FillRequest(MESSAGE *Message, UINT32 Command, CONST EFI_GUID *Guid) {
  CopyBytes(&Message->Header.HeaderGuid, &gLockboxServiceGuid, sizeof(EFI_GUID));
  // Counts only the request, not the communication header in front of it.
  Message->Header.MessageLength = sizeof(Message->Request);
  Message->Request.Head.Command = Command;
  Message->Request.Head.RequestLength = sizeof(Message->Request);
  // Preset before sending: a service that never runs leaves this value, and every public call
  // returns it as its status.
  Message->Request.Head.Status = LOCKBOX_STATUS_UNANSWERED;
  CopyBytes(&Message->Request.Guid, Guid, sizeof(EFI_GUID));
}

// Hands the message to the service. Communicate's own status is not what the caller gets: the
// request's Status field is, and it stays all ones when nobody answers.
template <typename MESSAGE>
VOID Send(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, MESSAGE *Message) {
  // Ties each message type to exactly header plus request, so CommSize covers precisely the bytes
  // handed over.
  static_assert(sizeof(MESSAGE) == sizeof(LOCKBOX_COMMUNICATE_HEADER) + sizeof(Message->Request));
  UINTN CommSize = sizeof(MESSAGE);
  VOID *Placed = Message;
  if (LOCKBOX_MESSAGES_IN_RUNTIME_DATA != 0 && mLockboxMessageBuffer != nullptr) {
    CopyBytes(mLockboxMessageBuffer, Message, sizeof(MESSAGE));
    Placed = mLockboxMessageBuffer;
  }
  // Communicate's returned status and the updated CommSize are not examined.
  Communication->Communicate(Communication, Placed, &CommSize);
  // The two differ only when the message went through the runtime-data page.
  if (Placed != Message) {
    // The answer is read from the caller's copy, as in the default build.
    CopyBytes(Message, Placed, sizeof(MESSAGE));
  }
}

} // namespace

EFI_STATUS LockboxMessageBufferInit(VOID) {
  // Repeated calls keep the first page.
  if (LOCKBOX_MESSAGES_IN_RUNTIME_DATA == 0 || mLockboxMessageBuffer != nullptr) {
    return EFI_SUCCESS;
  }
  // With AllocateMaxAddress, Page goes in as the highest acceptable address and comes back as the
  // base of the page found.
  EFI_PHYSICAL_ADDRESS Page = MESSAGE_ADDRESS_LIMIT;
  CONST EFI_STATUS Status = mBootServices->AllocatePages(
      AllocateMaxAddress, EfiRuntimeServicesData, MESSAGE_PAGES, &Page);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mLockboxMessageBuffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Page));
  return EFI_SUCCESS;
}

VOID LockboxMessageBufferRelease(VOID) {
  if (mLockboxMessageBuffer == nullptr) {
    return;
  }
  // Treats the pointer as the physical address, the reverse of the cast in Init.
  mBootServices->FreePages(reinterpret_cast<UINTN>(mLockboxMessageBuffer), MESSAGE_PAGES);
  // Cleared so that Send falls back to the caller's frame and a second Release does nothing.
  mLockboxMessageBuffer = nullptr;
}

EFI_STATUS LockboxStore(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) {
    return EFI_NOT_STARTED;
  }
  LOCKBOX_STORE_MESSAGE Message;
  FillRequest(&Message, LOCKBOX_CMD_STORE, Guid);
  // Only the address travels in the message; the bytes stay at Buffer.
  Message.Request.Buffer = reinterpret_cast<UINTN>(Buffer);
  Message.Request.Length = Length;
  Send(Communication, &Message);
  return Message.Request.Head.Status;
}

EFI_STATUS LockboxUpdate(CONST EFI_GUID *Guid, UINTN Offset, CONST VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) {
    return EFI_NOT_STARTED;
  }
  LOCKBOX_UPDATE_MESSAGE Message;
  FillRequest(&Message, LOCKBOX_CMD_UPDATE, Guid);
  Message.Request.Offset = Offset;
  Message.Request.Buffer = reinterpret_cast<UINTN>(Buffer);
  Message.Request.Length = Length;
  Send(Communication, &Message);
  return Message.Request.Head.Status;
}

EFI_STATUS LockboxFetch(CONST EFI_GUID *Guid, VOID *Buffer, UINTN *Length) {
  // Both null or both set is accepted; Buffer null with Length set, or the reverse, is rejected.
  if (Guid == nullptr || ((Buffer == nullptr) != (Length == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) {
    return EFI_NOT_STARTED;
  }
  LOCKBOX_FETCH_MESSAGE Message;
  FillRequest(&Message, LOCKBOX_CMD_FETCH, Guid);
  Message.Request.Buffer = reinterpret_cast<UINTN>(Buffer);
  Message.Request.Length = Length != nullptr ? *Length : 0;
  Send(Communication, &Message);
  // The length the request holds after the answer is copied back, whatever the status.
  if (Length != nullptr) {
    *Length = static_cast<UINTN>(Message.Request.Length);
  }
  return Message.Request.Head.Status;
}

EFI_STATUS LockboxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes) {
  // Any bit outside LOCKBOX_VALID_ATTRIBUTES is rejected before SMM communication is even located.
  if (Guid == nullptr || (Attributes & ~LOCKBOX_VALID_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) {
    return EFI_NOT_STARTED;
  }
  LOCKBOX_ATTRIBUTES_MESSAGE Message;
  FillRequest(&Message, LOCKBOX_CMD_SET_ATTRIBUTES, Guid);
  Message.Request.Attributes = Attributes;
  Send(Communication, &Message);
  return Message.Request.Head.Status;
}
