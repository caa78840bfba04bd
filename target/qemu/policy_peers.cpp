/*
 * Interposes on the firmware's PCD protocol and SMM communication protocol by reinstalling copies
 * of their tables on the same handle with some functions replaced. PCD reads and writes of the
 * recorder's two tokens are kept in gPcdLog and never reach the real store; all other tokens pass
 * through to the saved real functions. Each SMM communication call is forwarded to the real
 * protocol and recorded, including the message header before the call and the lockbox status after
 * it. All wrapper state lives in file-level globals, so one wrapper of each kind is active at a
 * time, and Install must run before Log or Forget mean anything.
 */
#include "target/qemu/policy_peers.h"

#include "board_pci_policy_dxe/lockbox.h"
#include "target/qemu/same_guid.h"

namespace {

// The recorder's token space and its two tokens, as the driver's peers know them.
constexpr EFI_GUID RECORDER_TOKEN_SPACE = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
// Tokens 0x30000 and 0x30001 map to log slots 0 and 1.
constexpr UINTN RECORDER_FIRST_TOKEN = 0x30000;

// Get64 and Set64 carry no interface pointer: the wrapper's state is the application's.
EFI_PCD_PROTOCOL gRealPcd;
// This starts as a copy of the real table, so every member that is not replaced keeps its real
// entry.
EFI_PCD_PROTOCOL gPcdWrapper;
PcdTokenLog gPcdLog;

// A null space, another space, or any other token returns FALSE and leaves Slot untouched. For
// example, token 0x30001 gives slot 1.
BOOLEAN ServedHere(CONST EFI_GUID *Space, UINTN Token, UINTN *Slot) {
  if (Space == nullptr || !SameGuid(Space, RECORDER_TOKEN_SPACE) || Token < RECORDER_FIRST_TOKEN ||
      Token > RECORDER_FIRST_TOKEN + 1) {
    return FALSE;
  }
  *Slot = Token - RECORDER_FIRST_TOKEN;
  return TRUE;
}

UINT64 EFIAPI WrapperGet64(CONST EFI_GUID *Space, UINTN Token) {
  UINTN Slot = 0;
  if (!ServedHere(Space, Token, &Slot)) {
    return gRealPcd.Get64(Space, Token);
  }
  // A served token returns whatever Set64 last stored. That is zero after Install or Forget.
  gPcdLog.Gets[Slot]++;
  return gPcdLog.Value[Slot];
}

EFI_STATUS EFIAPI WrapperSet64(CONST EFI_GUID *Space, UINTN Token, UINT64 Value) {
  UINTN Slot = 0;
  if (!ServedHere(Space, Token, &Slot)) {
    return gRealPcd.Set64(Space, Token, Value);
  }
  gPcdLog.Sets[Slot]++;
  gPcdLog.Value[Slot] = Value;
  return EFI_SUCCESS;
}

UINTN EFIAPI WrapperGetSize(CONST EFI_GUID *Space, UINTN Token) {
  UINTN Slot = 0;
  // Served tokens always report 8 bytes, to match the 64-bit values kept in the log.
  return ServedHere(Space, Token, &Slot) ? sizeof(UINT64) : gRealPcd.GetSize(Space, Token);
}

struct CommunicateWrapper {
  EFI_SMM_COMMUNICATION_PROTOCOL Protocol;
  EFI_SMM_COMMUNICATION_PROTOCOL *Real;
  EFI_BOOT_SERVICES *BootServices;
  CommunicateLog Log;
};
CommunicateWrapper gCommunicate;

EFI_STATUS EFIAPI WatchCommunicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *Buffer,
                                   UINTN *CommSize) {
  (VOID) This;
  CommunicateCall Call = {};
  auto *Header = static_cast<LOCKBOX_COMMUNICATE_HEADER *>(Buffer);
  LOCKBOX_REQUEST_HEAD *Head = nullptr;
  // Header fields are read before the call because the service may rewrite the buffer. With a null
  // Buffer, only the size and the return value are recorded, and StatusAfter stays 0.
  if (Buffer != nullptr) {
    Head = reinterpret_cast<LOCKBOX_REQUEST_HEAD *>(static_cast<UINT8 *>(Buffer) +
                                                    sizeof(LOCKBOX_COMMUNICATE_HEADER));
    Call.Address = reinterpret_cast<UINTN>(Buffer);
    Call.Type = MemoryTypeOf(gCommunicate.BootServices, Call.Address);
    Call.MessageLength = Header->MessageLength;
    Call.Command = Head->Command;
    Call.RequestLength = Head->RequestLength;
    Call.LockboxMessage = SameGuid(&Header->HeaderGuid, gLockboxServiceGuid);
  }
  // The size is taken before the call, since the real Communicate may update it.
  Call.CommSize = CommSize != nullptr ? *CommSize : 0;
  Call.Returned = gCommunicate.Real->Communicate(gCommunicate.Real, Buffer, CommSize);
  Call.StatusAfter = Head != nullptr ? Head->Status : 0;
  CommunicateLog &Log = gCommunicate.Log;
  // Count keeps rising past MAX_CALLS even though later calls are not stored, so it still tells
  // how many calls were made.
  if (Log.Count < CommunicateLog::MAX_CALLS) {
    Log.Calls[Log.Count] = Call;
  }
  Log.Count++;
  return Call.Returned;
}

// The first handle that carries Protocol.
EFI_STATUS FirstHandleWith(EFI_BOOT_SERVICES *BootServices, CONST EFI_GUID *Protocol,
                           EFI_HANDLE *Handle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  CONST EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Handle = Count > 0 ? Handles[0] : nullptr;
  BootServices->FreePool(Handles);
  return *Handle != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

} // namespace

EFI_STATUS PcdWrapper::Install() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = FirstHandleWith(BootServices_, &gEfiPcdProtocolGuid, &Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PCD_PROTOCOL *Real = nullptr;
  Status =
      BootServices_->HandleProtocol(Handle, &gEfiPcdProtocolGuid, reinterpret_cast<VOID **>(&Real));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The real table is copied before the reinstall, so forwarded calls still reach the real
  // functions once the handle carries the wrapper.
  gRealPcd = *Real;
  gPcdWrapper = *Real;
  gPcdWrapper.Get64 = WrapperGet64;
  gPcdWrapper.Set64 = WrapperSet64;
  gPcdWrapper.GetSize = WrapperGetSize;
  // Every Install starts the counts and values from zero.
  gPcdLog = PcdTokenLog{};
  return BootServices_->ReinstallProtocolInterface(Handle, &gEfiPcdProtocolGuid, Real,
                                                   &gPcdWrapper);
}

// Only the stored values are cleared. The get and set counts are kept.
VOID PcdWrapper::Forget() {
  gPcdLog.Value[0] = 0;
  gPcdLog.Value[1] = 0;
}

const PcdTokenLog &PcdWrapper::Log() const {
  return gPcdLog;
}

EFI_STATUS CommunicateWatch::Install() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = FirstHandleWith(BootServices_, &gEfiSmmCommunicationProtocolGuid, &Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Real = nullptr;
  Status = BootServices_->HandleProtocol(Handle, &gEfiSmmCommunicationProtocolGuid,
                                         reinterpret_cast<VOID **>(&Real));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Clearing the wrapper also empties the call log from any earlier Install.
  gCommunicate = CommunicateWrapper{};
  gCommunicate.Protocol.Communicate = WatchCommunicate;
  gCommunicate.Real = Real;
  gCommunicate.BootServices = BootServices_;
  return BootServices_->ReinstallProtocolInterface(Handle, &gEfiSmmCommunicationProtocolGuid, Real,
                                                   &gCommunicate.Protocol);
}

const CommunicateLog &CommunicateWatch::Log() const {
  return gCommunicate.Log;
}

EFI_STATUS SetupData::Install(BOOLEAN ProgramE00, BOOLEAN PresenceCheck, UINT16 VendorId,
                              UINT16 DeviceId) {
  // Fields not set here stay zero. Protocol_ points at this object's own Record_, so the object
  // must outlive the installed protocol.
  Record_ = BOARD_SETUP_DATA{};
  Record_.EthernetRegE00Enable = ProgramE00 ? 1 : 0;
  Record_.PresenceCheckEnable = PresenceCheck ? 1 : 0;
  Record_.PresenceVendorId = VendorId;
  Record_.PresenceDeviceId = DeviceId;
  Protocol_.OwnedByProducer = 0;
  Protocol_.SetupData = &Record_;
  Handle_ = nullptr;
  return BootServices_->InstallProtocolInterface(&Handle_, &gBoardSetupDataProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, &Protocol_);
}

EFI_MEMORY_TYPE MemoryTypeOf(EFI_BOOT_SERVICES *BootServices, UINTN Address) {
  UINTN MapSize = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // This first call, with no buffer, only learns the map size. Its status is ignored.
  BootServices->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  // Room for the descriptors the allocation itself may add.
  MapSize += 8 * sizeof(EFI_MEMORY_DESCRIPTOR);
  VOID *Map = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, MapSize, &Map))) {
    // EfiMaxMemoryType stands for "type unknown", both here and when no descriptor covers the
    // address.
    return EfiMaxMemoryType;
  }
  EFI_MEMORY_TYPE Type = EfiMaxMemoryType;
  if (!EFI_ERROR(BootServices->GetMemoryMap(&MapSize, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map),
                                            &Key, &DescriptorSize, &Version)) &&
      DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    // The loop steps by the firmware's DescriptorSize rather than sizeof, because descriptors may
    // be larger than the struct.
    for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
      CONST auto *D =
          reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *>(static_cast<UINT8 *>(Map) + Offset);
      // Subtracting rather than adding avoids overflow at the top of memory. For example, start
      // 0x1000 with 2 pages covers 0x2FFF, since 0x1FFF is less than 0x2000.
      if (Address >= D->PhysicalStart && Address - D->PhysicalStart < D->NumberOfPages * 4096) {
        Type = static_cast<EFI_MEMORY_TYPE>(D->Type);
        break;
      }
    }
  }
  BootServices->FreePool(Map);
  return Type;
}
