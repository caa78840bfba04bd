#include "board_pci_policy_dxe/boot_script.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/byte_routines.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "board_pci_policy_dxe/pcd_access.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/smm_base2.h"

BOOT_SCRIPT_STATE *mScriptState;
BOOT_SCRIPT_STATE *mSmmScriptState;
UINT64 mLockedScriptSize;
EFI_EVENT mDxeReadyToLockEvent;
EFI_PHYSICAL_ADDRESS mCreatedStatePage;
EFI_SMM_SYSTEM_TABLE2 *mSmst;
VOID *mSmmReadyToLockRegistration;

namespace {

constexpr INT64 END_ENTRY_SIZE = sizeof(SCRIPT_END_ENTRY);
constexpr UINT16 FIRST_TABLE_PAGES = SCRIPT_RUNTIME_RESERVE_PAGES + SCRIPT_GROWTH_PAGES;

UINT8 *AddressToPointer(UINT64 Address) {
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address));
}

SCRIPT_TABLE_HEADER *TableHeader(CONST BOOT_SCRIPT_STATE *State) {
  return reinterpret_cast<SCRIPT_TABLE_HEADER *>(AddressToPointer(State->ScriptBase));
}

// The stored table's header takes the length the pages' header carries now.
EFI_STATUS StoreTableLength(CONST BOOT_SCRIPT_STATE *State) {
  return LockboxUpdate(&gScriptTableLockboxGuid, offsetof(SCRIPT_TABLE_HEADER, TableLength),
                       AddressToPointer(State->ScriptBase) +
                           offsetof(SCRIPT_TABLE_HEADER, TableLength),
                       sizeof(UINT32));
}

// Whether Length more bytes and the end entry fit in the table's pages before ready-to-lock,
// when the reserve pages are not to be touched. Signed: a state with fewer pages than the
// reserve has no boot-time room at all.
BOOLEAN BootTimeRoomFor(CONST BOOT_SCRIPT_STATE *State, UINT8 Length) {
  CONST INT64 Room = (static_cast<INT64>(State->ScriptPages) - SCRIPT_RUNTIME_RESERVE_PAGES) *
                     static_cast<INT64>(SCRIPT_PAGE_SIZE);
  CONST INT64 Needed = static_cast<INT64>(State->ScriptLength) + Length + END_ENTRY_SIZE;
  return Needed <= Room ? TRUE : FALSE;
}

EFI_STATUS AllocateTablePages(UINT16 Pages, EFI_PHYSICAL_ADDRESS *Address) {
  *Address = SCRIPT_ADDRESS_LIMIT;
  return mBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages, Address);
}

// The SMM half of the start-up: only a module that runs in SMM gets an SMM-resident state and
// the SMM ready-to-lock notification.
EFI_STATUS BootScriptRecorderInitSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                    reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status) || SmmBase2 == nullptr) {
    return EFI_SUCCESS;
  }
  BOOLEAN InSmram = FALSE;
  Status = SmmBase2->InSmm(SmmBase2, &InSmram);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status) || !InSmram || Smst == nullptr) {
    return EFI_SUCCESS;
  }

  UINT64 SmmStateAddress = PcdRead64(&gBootScriptTokenSpaceGuid, SMM_SCRIPT_STATE_TOKEN);
  if (SmmStateAddress == 0) {
    VOID *Pool = nullptr;
    Status = Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_STATE), &Pool);
    if (EFI_ERROR(Status) || Pool == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    SmmStateAddress = PcdWrite64(&gBootScriptTokenSpaceGuid, SMM_SCRIPT_STATE_TOKEN,
                                 reinterpret_cast<UINTN>(Pool));
    ZeroBytes(Pool, sizeof(BOOT_SCRIPT_STATE));
  }
  mSmmScriptState = reinterpret_cast<BOOT_SCRIPT_STATE *>(AddressToPointer(SmmStateAddress));

  // The key is kept, so that a failing entry can withdraw the registration again.
  VOID *Registration = nullptr;
  if (!EFI_ERROR(Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                                 &Registration))) {
    mSmst = Smst;
    mSmmReadyToLockRegistration = Registration;
  }
  return EFI_SUCCESS;
}

// A state this image created and nobody has used yet: no table, not closed. Only such a state
// may be withdrawn; a closed one is where the resume path puts the address lockbox back.
BOOLEAN CreatedStateUnused(VOID) {
  CONST BOOT_SCRIPT_STATE *State = mScriptState;
  return mCreatedStatePage != 0 && State != nullptr &&
                 reinterpret_cast<UINTN>(State) == mCreatedStatePage && State->ScriptBase == 0 &&
                 State->Closed == 0
             ? TRUE
             : FALSE;
}

} // namespace

EFI_STATUS BootScriptRecorderInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CONST UINT64 StateAddress = PcdRead64(&gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN);
  if (StateAddress != 0) {
    // Another module created the state: record into the same table. Closing it at ready-to-lock
    // is that module's job, so no notification here.
    mScriptState = reinterpret_cast<BOOT_SCRIPT_STATE *>(AddressToPointer(StateAddress));
    return BootScriptRecorderInitSmm();
  }

  EFI_PHYSICAL_ADDRESS Page = SCRIPT_ADDRESS_LIMIT;
  if (EFI_ERROR(mBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page))) {
    return EFI_OUT_OF_RESOURCES;
  }
  PcdWrite64(&gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN, Page);
  mCreatedStatePage = Page;
  ZeroBytes(AddressToPointer(Page), sizeof(BOOT_SCRIPT_STATE));
  // The state is in place before the notification first runs: if the ready-to-lock protocol is
  // installed already, that first run closes this (empty) table instead of finding no state.
  mScriptState = reinterpret_cast<BOOT_SCRIPT_STATE *>(AddressToPointer(Page));
  VOID *Registration = nullptr;
  mDxeReadyToLockEvent = CreateProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK,
                                              OnDxeSmmReadyToLock, nullptr, &Registration);
  return BootScriptRecorderInitSmm();
}

VOID BootScriptRecorderWithdraw(VOID) {
  // The SMM registration: a null function withdraws the one the key names.
  if (mSmst != nullptr && mSmmReadyToLockRegistration != nullptr) {
    mSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr,
                                     &mSmmReadyToLockRegistration);
    mSmmReadyToLockRegistration = nullptr;
  }
  if (mDxeReadyToLockEvent != nullptr) {
    mBootServices->CloseEvent(mDxeReadyToLockEvent);
    mDxeReadyToLockEvent = nullptr;
  }
  // Without its closer, a state this image published would never be closed, and every later
  // recorder would adopt it and register no closer of its own. An unused one is taken back, so
  // that the next recorder creates its state and closes it; the token is cleared only while it
  // still names this page.
  if (CreatedStateUnused()) {
    if (PcdRead64(&gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN) == mCreatedStatePage) {
      PcdWrite64(&gBootScriptTokenSpaceGuid, BOOT_SCRIPT_STATE_TOKEN, 0);
    }
    mBootServices->FreePages(mCreatedStatePage, 1);
    mScriptState = nullptr;
    mCreatedStatePage = 0;
  }
}

EFI_EVENT CreateProtocolNotify(CONST EFI_GUID *Protocol, EFI_TPL NotifyTpl,
                               EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                               VOID **Registration) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction,
                                           NotifyContext, &Event))) {
    // No event: nothing to register or signal.
    return nullptr;
  }
  mBootServices->RegisterProtocolNotify(Protocol, Event, Registration);
  // One run straight away acts on an installation made before the registration.
  mBootServices->SignalEvent(Event);
  return Event;
}

EFI_STATUS BootScriptRecordMemWrite(UINT32 Width, UINT64 Address, UINTN Count, CONST VOID *Buffer) {
  CONST UINTN Unit = static_cast<UINTN>(1) << (Width & 3);
  // The entry length is one byte; asked this way round, no product can overflow.
  if (Count > SCRIPT_MEM_WRITE_MAX_DATA / Unit) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINTN DataSize = Unit * Count;
  if (Buffer == nullptr && DataSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (mScriptState == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  CONST UINT8 Length = static_cast<UINT8>(sizeof(SCRIPT_MEM_WRITE_ENTRY) + DataSize);
  UINT8 *Entry = BootScriptReserve(Length);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  SCRIPT_MEM_WRITE_ENTRY Head;
  Head.OpCode = EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE;
  Head.Length = Length;
  Head.Width = Width;
  Head.Count = static_cast<UINT32>(Count);
  Head.Address = Address;
  CopyBytes(Entry, &Head, sizeof(Head));
  // The data as it reads now: for a register, its content right after the write being recorded.
  CopyBytes(Entry + sizeof(Head), Buffer, DataSize);
  if (EFI_ERROR(BootScriptSyncLockbox(Entry))) {
    // The table lockbox would hold the new length over the old end entry, which resume refuses
    // for the rest of the boot: the entry is taken back instead.
    BootScriptWithdraw(Length, TRUE);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

UINT8 *BootScriptReserve(UINT8 Length) {
  BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr) {
    return nullptr;
  }
  if (State->Closed == 0) {
    return BootScriptReserveBootTime(Length);
  }
  // Once the table is closed, only the SMM-resident state may append, and only to a table that
  // exists.
  if (State->SmmResident == 0 || State->ScriptBase == 0) {
    return nullptr;
  }

  if (TableHeader(State)->TableLength != State->ScriptLength + END_ENTRY_SIZE) {
    // The table no longer reads as this state left it: put back the copy taken at close, in the
    // pages and in the table lockbox, and append behind it. Only a copy that came back whole
    // goes into the table lockbox: after a failed fetch the pages still hold whatever was
    // written there since the close, and storing those bytes would make the resume path trust
    // them. Then nothing is recorded; the table lockbox keeps the last good table, and the next
    // record tries again.
    UINTN Size = static_cast<UINTN>(mLockedScriptSize);
    if (EFI_ERROR(LockboxFetch(&gScriptBootCopyLockboxGuid, AddressToPointer(State->ScriptBase),
                               &Size)) ||
        Size != mLockedScriptSize) {
      return nullptr;
    }
    if (EFI_ERROR(LockboxUpdate(&gScriptTableLockboxGuid, 0, AddressToPointer(State->ScriptBase),
                                Size))) {
      return nullptr;
    }
    State->ScriptLength = static_cast<UINT32>(mLockedScriptSize - END_ENTRY_SIZE);
  }

  UINT8 *Entry = BootScriptReserveInPlace(Length);
  if (Entry != nullptr && Length != 0 && EFI_ERROR(StoreTableLength(State))) {
    // The stored table still reads as before this entry; so must the pages.
    BootScriptWithdraw(Length, FALSE);
    return nullptr;
  }
  return Entry;
}

VOID BootScriptWithdraw(UINT8 Length, BOOLEAN LengthStored) {
  BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr || State->ScriptBase == 0 || State->ScriptLength < Length) {
    return;
  }
  State->ScriptLength -= Length;
  BootScriptClose();
  if (LengthStored && State->Closed != 0 && State->SmmResident != 0) {
    // Should this fail too, the table lockbox keeps a length its end entry does not match, and
    // resume refuses the table whole rather than run a part of it.
    StoreTableLength(State);
  }
}

UINT8 *BootScriptReserveBootTime(UINT8 Length) {
  BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr) {
    return nullptr;
  }
  if (State->ScriptBase == 0) {
    EFI_PHYSICAL_ADDRESS Table = 0;
    if (EFI_ERROR(AllocateTablePages(FIRST_TABLE_PAGES, &Table))) {
      return nullptr;
    }
    SCRIPT_TABLE_HEADER *Header = reinterpret_cast<SCRIPT_TABLE_HEADER *>(AddressToPointer(Table));
    // The reserved bytes too: the table then never carries what the pages held before.
    ZeroBytes(Header, sizeof(*Header));
    Header->OpCode = SCRIPT_TABLE_HEADER_OPCODE;
    Header->Length = sizeof(SCRIPT_TABLE_HEADER);
    Header->TableLength = 0;
    State->ScriptLength = sizeof(SCRIPT_TABLE_HEADER);
    State->ScriptBase = Table;
    State->ScriptPages = FIRST_TABLE_PAGES;
  }

  if (!BootTimeRoomFor(State, Length)) {
    if (State->ScriptPages > 0xFFFF - SCRIPT_GROWTH_PAGES) {
      return nullptr;
    }
    CONST UINT16 NewPages = static_cast<UINT16>(State->ScriptPages + SCRIPT_GROWTH_PAGES);
    EFI_PHYSICAL_ADDRESS NewTable = 0;
    if (EFI_ERROR(AllocateTablePages(NewPages, &NewTable))) {
      return nullptr;
    }
    CopyBytes(AddressToPointer(NewTable), AddressToPointer(State->ScriptBase), State->ScriptLength);
    mBootServices->FreePages(State->ScriptBase, State->ScriptPages);
    State->ScriptBase = NewTable;
    State->ScriptPages = NewPages;
    // One step suffices for a state this recorder kept; one that another module left with
    // fewer pages than it claims to use gets no entry rather than an overrun.
    if (!BootTimeRoomFor(State, Length)) {
      return nullptr;
    }
  }

  UINT8 *Entry = AddressToPointer(State->ScriptBase) + State->ScriptLength;
  State->ScriptLength += Length;
  return Entry;
}

UINT8 *BootScriptReserveInPlace(UINT8 Length) {
  BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr) {
    return nullptr;
  }
  // After ready-to-lock nothing is allocated: the reserve pages are all there is.
  if (static_cast<UINT64>(State->ScriptLength) + Length + END_ENTRY_SIZE >
      static_cast<UINT64>(State->ScriptPages) * SCRIPT_PAGE_SIZE) {
    return nullptr;
  }
  UINT8 *Entry = AddressToPointer(State->ScriptBase) + State->ScriptLength;
  State->ScriptLength += Length;
  // The end entry moves behind the reserved room before the caller fills it.
  BootScriptClose();
  return Entry;
}

EFI_STATUS BootScriptSyncLockbox(CONST UINT8 *Entry) {
  CONST BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr || State->Closed == 0 || State->SmmResident == 0) {
    return EFI_SUCCESS;
  }
  // The table lockbox keeps the size it was stored with; what lies beyond stays in the pages.
  CONST UINT64 Offset = reinterpret_cast<UINTN>(Entry) - State->ScriptBase;
  if (Offset >= mLockedScriptSize) {
    return EFI_SUCCESS;
  }
  return LockboxUpdate(&gScriptTableLockboxGuid, static_cast<UINTN>(Offset), Entry,
                       static_cast<UINTN>(mLockedScriptSize - Offset));
}

UINT64 BootScriptClose(VOID) {
  CONST BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr || State->ScriptBase == 0) {
    return 0;
  }
  SCRIPT_END_ENTRY *End = reinterpret_cast<SCRIPT_END_ENTRY *>(AddressToPointer(State->ScriptBase) +
                                                               State->ScriptLength);
  End->OpCode = SCRIPT_END_OPCODE;
  End->Length = sizeof(SCRIPT_END_ENTRY);
  TableHeader(State)->TableLength = static_cast<UINT32>(State->ScriptLength + END_ENTRY_SIZE);
  return State->ScriptBase;
}

EFI_STATUS BootScriptStoreInLockbox(VOID) {
  CONST BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr) {
    return EFI_NOT_STARTED;
  }
  // Without a table the buffer is null and the client refuses both table stores; the address
  // lockbox then holds a ScriptBase of 0.
  CONST VOID *Table = AddressToPointer(State->ScriptBase);
  CONST UINTN Size = static_cast<UINTN>(State->ScriptLength + END_ENTRY_SIZE);
  LockboxStore(&gScriptTableLockboxGuid, Table, Size);
  LockboxSetAttributes(&gScriptTableLockboxGuid, LOCKBOX_RESTORE_IN_PLACE);
  LockboxStore(&gScriptBootCopyLockboxGuid, Table, Size);
  LockboxStore(&gScriptAddressLockboxGuid, &State->ScriptBase, sizeof(State->ScriptBase));
  return LockboxSetAttributes(&gScriptAddressLockboxGuid, LOCKBOX_RESTORE_IN_PLACE);
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  // The run that registration causes finds no protocol yet, unless it was installed earlier.
  VOID *Interface = nullptr;
  if (EFI_ERROR(
          mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) {
    return;
  }
  BOOT_SCRIPT_STATE *State = mScriptState;
  if (State == nullptr || State->Closed != 0) {
    return;
  }
  BootScriptClose();
  State->Closed = 1;
  BootScriptStoreInLockbox();
}

EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  if (mScriptState == nullptr || mSmmScriptState == nullptr || mScriptState == mSmmScriptState) {
    return EFI_SUCCESS;
  }
  // Close and store now, if the DXE notification has not done so yet.
  OnDxeSmmReadyToLock(nullptr, nullptr);
  // Another SMM module may have filled the SMM-resident state already; it is kept then.
  if (mSmmScriptState->ScriptBase == 0) {
    CopyBytes(mSmmScriptState, mScriptState, sizeof(BOOT_SCRIPT_STATE));
  }
  mScriptState = mSmmScriptState;
  mScriptState->SmmResident = 1;
  mLockedScriptSize = static_cast<UINT64>(mScriptState->ScriptLength) + END_ENTRY_SIZE;
  return EFI_SUCCESS;
}
