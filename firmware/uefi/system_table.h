// The UEFI system table, boot services, runtime services and the console protocols the system
// table points to, with the enumerations and records their services take.
// Written from the published layouts; member order is ABI and must never change.
#pragma once

#include "firmware/uefi/base.h"

// ---------------------------------------------------------------------------------------------
// Table header, signatures and revisions

struct EFI_TABLE_HEADER {
  // Matched against the table's *_SIGNATURE constant to confirm that a pointer really reaches the
  // expected table.
  UINT64 Signature;
  UINT32 Revision;
  // HeaderSize is the byte size of the whole table, including this header. CRC32 covers those
  // HeaderSize bytes and is computed with the CRC32 field itself set to 0.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
// An 8-byte signature plus four 32-bit fields: 8 + 4 × 4 = 24. That is also the offset of the
// first service in every table here.
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL     // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544F4F42ULL    // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544E5552ULL // "RUNTSERV"

// Major goes in the upper 16 bits and minor in the lower 16: EFI_REVISION(2, 70) is (2 << 16) | 70
// = 0x00020046. Minor is not masked, so a value above 0xFFFF would spill into the major half.
#define EFI_REVISION(major, minor) ((UINT32)(((UINT32)(major) << 16) | (UINT32)(minor)))
#define EFI_1_02_SYSTEM_TABLE_REVISION EFI_REVISION(1, 2)
#define EFI_1_10_SYSTEM_TABLE_REVISION EFI_REVISION(1, 10)
#define EFI_2_00_SYSTEM_TABLE_REVISION EFI_REVISION(2, 0)
#define EFI_2_10_SYSTEM_TABLE_REVISION EFI_REVISION(2, 10)
#define EFI_2_20_SYSTEM_TABLE_REVISION EFI_REVISION(2, 20)
#define EFI_2_30_SYSTEM_TABLE_REVISION EFI_REVISION(2, 30)
#define EFI_2_31_SYSTEM_TABLE_REVISION EFI_REVISION(2, 31)
#define EFI_2_40_SYSTEM_TABLE_REVISION EFI_REVISION(2, 40)
#define EFI_2_50_SYSTEM_TABLE_REVISION EFI_REVISION(2, 50)
#define EFI_2_60_SYSTEM_TABLE_REVISION EFI_REVISION(2, 60)
#define EFI_2_70_SYSTEM_TABLE_REVISION EFI_REVISION(2, 70)
// This single value sets the three table revisions below, so changing it changes what every table
// header reports.
#define EFI_SPECIFICATION_VERSION EFI_2_70_SYSTEM_TABLE_REVISION
#define EFI_SYSTEM_TABLE_REVISION EFI_SPECIFICATION_VERSION
#define EFI_BOOT_SERVICES_REVISION EFI_SPECIFICATION_VERSION
#define EFI_RUNTIME_SERVICES_REVISION EFI_SPECIFICATION_VERSION

// ---------------------------------------------------------------------------------------------
// Enumerations and records used by the services

enum EFI_ALLOCATE_TYPE { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Values are positional from 0, and EfiMaxMemoryType counts the types before it rather than being
// a type. Inserting a member would renumber every later one and no longer match the firmware.
enum EFI_MEMORY_TYPE {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
};

// TimerCancel stops a pending timer, TimerRelative fires once after the SetTimer TriggerTime, and
// TimerPeriodic fires repeatedly with that period.
enum EFI_TIMER_DELAY { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_INTERFACE_TYPE { EFI_NATIVE_INTERFACE };

// AllHandles ignores Protocol and SearchKey, and ByProtocol matches handles carrying Protocol.
// ByRegisterNotify takes as SearchKey the Registration value written by RegisterProtocolNotify.
enum EFI_LOCATE_SEARCH_TYPE { AllHandles, ByRegisterNotify, ByProtocol };

enum EFI_RESET_TYPE { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Enumerations are passed and stored as 32-bit integers by every caller of these services.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enumerations are 32-bit");
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4, "enumerations are 32-bit");
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4, "enumerations are 32-bit");
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4, "enumerations are 32-bit");
static_assert(sizeof(EFI_RESET_TYPE) == 4, "enumerations are 32-bit");

// Event types.
#define EVT_TIMER 0x80000000U
// Type bits are ORed together. For example, EVT_TIMER | EVT_NOTIFY_SIGNAL = 0x80000200 is a timer
// event that calls its notify function.
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U
// 0x201 contains the EVT_NOTIFY_SIGNAL bit 0x200, so such an event also takes a NotifyFunction.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// Called at the NotifyTpl given to CreateEvent, with the NotifyContext given there.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// OpenProtocol attributes.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001U
// Each attribute is a distinct bit so they can be ORed; for example, BY_DRIVER | EXCLUSIVE = 0x30.
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002U
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004U
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008U
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010U
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020U

// One record per way a protocol is open on a handle; OpenProtocolInformation returns an array of
// them. OpenCount says how many times that agent and controller hold it with these Attributes.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Memory map.
#define EFI_MEMORY_DESCRIPTOR_VERSION 1U
// Cacheability bits occupy the low byte and protection bits run from 0x1000 to 0x4000.
// EFI_MEMORY_RUNTIME is bit 63, so attribute tests need 64-bit arithmetic or that bit is lost.
#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// Type is a UINT32 rather than EFI_MEMORY_TYPE, and 4 bytes of padding follow it. A map from
// GetMemoryMap must be stepped by the returned DescriptorSize, which may exceed the size of this
// struct, not by array indexing.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
// 4 bytes of Type, 4 of padding and four UINT64 fields make 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR is 40 bytes");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "UINT64 is 8-aligned");

// EFI_PAGE_SIZE equals 1 << EFI_PAGE_SHIFT, and EFI_SIZE_TO_PAGES hard-codes the mask 0xFFF, so
// all three must change together.
#define EFI_PAGE_SIZE 4096U
#define EFI_PAGE_SHIFT 12U
// Rounds up to whole pages: 4096 gives 1 + 0 = 1, 4097 gives 1 + 1 = 2, and 0 gives 0. The size
// argument is evaluated twice, so an argument with side effects runs twice.
#define EFI_SIZE_TO_PAGES(size) (((UINTN)(size) >> EFI_PAGE_SHIFT) + (((size)&0xFFF) ? 1 : 0))

// Time.
struct EFI_TIME {
  // Pad1 and Pad2 make the padding explicit, so the record is exactly 16 bytes with no hidden
  // gaps.
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed offset from UTC in minutes, or EFI_UNSPECIFIED_TIMEZONE when unknown. Daylight takes
  // the EFI_TIME_ADJUST_DAYLIGHT and EFI_TIME_IN_DAYLIGHT bits.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
// Offsets: Year 0, Month 2 through Pad1 at 7, Nanosecond 8, TimeZone 12, Daylight 14, Pad2 15.
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

#define EFI_TIME_ADJUST_DAYLIGHT 0x01U
#define EFI_TIME_IN_DAYLIGHT 0x02U
// 0x07FF is 2047, beyond the 1440 minutes in a day, so it cannot collide with a real offset.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

// Written by GetTime through its Capabilities argument to describe the clock's resolution and
// accuracy, and whether setting the time clears the part below the resolution.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Device path node header; a path is a sequence of nodes ended by an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  // Type and SubType select the node kind. END_DEVICE_PATH_TYPE with one of the END_* subtypes
  // marks the end of the whole path or of one instance within it.
  UINT8 Type;
  UINT8 SubType;
  // Two bytes, low byte first, counting the whole node including this header. It is a byte array
  // so a node may start at any address. The next node is at node + (Length[0] | Length[1] << 8);
  // bytes 0x14, 0x00 mean 20.
  UINT8 Length[2];
};
// Four UINT8 members and no padding, so a node's data begins 4 bytes after the node's start.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header is 4 bytes");

#define END_DEVICE_PATH_TYPE 0x7FU
// 0xFF ends the entire path; 0x01 ends one instance, and another instance follows.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFFU
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01U

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
// Attributes are ORed bits; for example, NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS =
// 0x07.
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008U
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010U
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020U
// Passed to SetVariable to add Data to the end of an existing variable instead of replacing it.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040U
#define EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS 0x00000080U

// Capsules (only the header: nothing here builds one).
struct EFI_CAPSULE_HEADER {
  // 16 bytes of GUID plus three UINT32 fields make 28. No member needs 8-byte alignment, so there
  // is no tail padding.
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28, "EFI_CAPSULE_HEADER is 28 bytes");

// One element of the array that the system table points to. A table is found by comparing
// VendorGuid across NumberOfTableEntries elements.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

// ---------------------------------------------------------------------------------------------
// Console protocols

struct EFI_INPUT_KEY {
  // When UnicodeChar is 0 the key has no character, and ScanCode identifies it.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // Passed to WaitForEvent to wait for input; ReadKeyStroke then returns the key.
  EFI_EVENT WaitForKey;
};

// State kept by the output protocol and read through its Mode pointer. Modes are numbered 0 to
// MaxMode - 1 for QueryMode and SetMode.
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            CONST CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 CONST CHAR16 *String);
// Columns and Rows receive the text size of ModeNumber, which must be below Mode->MaxMode.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                              UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                         UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   BOOLEAN Visible);

// Nine service slots followed by the Mode pointer. Callers index by slot, so OutputString must
// stay second (offset 8 on x64).
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// ---------------------------------------------------------------------------------------------
// Boot services
//
// GUID and name arguments are declared CONST where the service only reads them, so that the
// modules can pass their constexpr GUIDs and string literals; the calling convention is the same.

typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// OldTpl must be the value the matching RaiseTPL returned, so raises and restores nest in pairs.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);

// Memory travels both ways. For AllocateMaxAddress and AllocateAddress the caller sets it to the
// limit or exact address first; on success it holds the base of Pages contiguous pages. Release
// them with FreePages and the same count.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize travels both ways: when the buffer is too small the service reports the needed
// size, so callers retry with more room. MapKey identifies this snapshot for ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
// The block is returned in *Buffer and is released with FreePool, not FreePages.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);

// Type combines EVT_* bits. NotifyFunction and NotifyContext are used when a notify bit is set.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                             EFI_EVENT *Event);
// TriggerTime is in 100 ns units: with TimerPeriodic it is the period, and TimerCancel ignores it.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
// Index receives the position, within the Event array, of the event that was signalled.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                               UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);

// *Handle travels both ways: null asks for a new handle, which is written back; otherwise the
// protocol is added to that handle.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           CONST EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             CONST EFI_GUID *Protocol,
                                                             VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             CONST EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                VOID **Interface);
// Event is signalled each time Protocol is installed. *Registration is the key that lets
// LocateHandle or LocateProtocol return just the newly installed instances.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// BufferSize counts bytes, not handles: three handles need 24 bytes on x64. When it is too small
// the needed size is written back.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              CONST EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(CONST EFI_GUID *Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(CONST EFI_GUID *Guid, VOID *Table);

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap. Any allocation in between changes the map and the
// call fails, so callers fetch the map again and retry.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);

typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 disables the watchdog.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);

typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);

// Attributes takes EFI_OPEN_PROTOCOL_* bits. AgentHandle and ControllerHandle identify the opener
// and must be passed unchanged to CloseProtocol.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, CONST EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
    UINTN *EntryCount);
// The service allocates the array of ProtocolBufferCount GUID pointers from pool; the caller frees
// it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// Works like LocateHandle, but the service allocates the array and NoHandles counts handles. The
// caller frees *Buffer with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     CONST EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns one interface for Protocol. A Registration from RegisterProtocolNotify limits the search
// to instances installed since that registration.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(CONST EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// The variadic arguments are GUID-pointer and interface pairs ended by a null pointer.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);

typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// EventGroup places the event in a group, so signalling any member of the group signals them all.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                CONST VOID *NotifyContext,
                                                CONST EFI_GUID *EventGroup, EFI_EVENT *Event);

// Forty-four service slots follow the header, 8 bytes each on x64 and 4 on IA32; the checks at the
// end pin their offsets.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;

  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;

  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds a slot so that RegisterProtocolNotify stays at 0xA8 on x64; removing it would shift
  // every later service.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;

  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;

  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;

  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;

  EFI_CALCULATE_CRC32 CalculateCrc32;

  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

// ---------------------------------------------------------------------------------------------
// Runtime services

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Used while SetVirtualAddressMap runs to rewrite a stored physical pointer to its new virtual
// address.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize travels both ways: it gives the buffer size in and the data's size out, including when
// the buffer is too small.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CONST CHAR16 *VariableName, CONST EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName, EFI_GUID *VendorGuid);
// A DataSize of 0 without EFI_VARIABLE_APPEND_WRITE deletes the variable.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CONST CHAR16 *VariableName, CONST EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, CONST VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// The call resets the platform and does not return.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// Fourteen service slots follow the header, in a fixed order that callers index by offset.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;

  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;

  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;

  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;

  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;

  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

// ---------------------------------------------------------------------------------------------
// System table

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  // RuntimeServices remains usable after ExitBootServices, while BootServices and the console
  // pointers do not.
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Counts the elements of the ConfigurationTable array.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// Image entry point of applications and drivers.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);

// Vendor GUID of the architecturally defined variables.
inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Protocol on a handle whose interface is the first node of that handle's device path.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---------------------------------------------------------------------------------------------
// Layout checks: the modules index these tables by member, and a shifted slot calls the wrong
// service.

#if defined(__x86_64__)
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18, "x64 system table");
// The UINT32 revision at 0x20 is padded to 0x28, so each handle and protocol pointer pair follows
// at 0x28/0x30, 0x38/0x40 and 0x48/0x50.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20, "x64 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30, "x64 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40, "x64 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "x64 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "x64 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68, "x64 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "x64 system table");
// ConfigurationTable at 0x70 plus 8 bytes gives 0x78.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78, "x64 system table");

// A 16-byte GUID plus an 8-byte pointer make 24.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "x64 configuration table entry");
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "x64 configuration table");

// Every service is one pointer after the 0x18-byte header, so a slot sits at 0x18 + 8 × index; for
// example, CreateEvent is index 7, giving 0x18 + 0x38 = 0x50.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x30, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 0xA0, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xE8, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168, "x64 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "x64 boot services");
// 0x18 + 44 × 8 = 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178, "x64 boot services");

// The same rule applies: GetVariable is index 6, giving 0x18 + 0x30 = 0x48, and 14 slots end at
// 0x88.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18, "x64 runtime services");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "x64 runtime services");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 0x50, "x64 runtime");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "x64 runtime services");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "x64 runtime services");
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80, "x64 runtime services");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88, "x64 runtime services");

static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08, "x64 text out");
// Ten pointer slots of 8 bytes each make 0x50.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50, "x64 text out");
#elif defined(__i386__)
// On IA32 the vendor pointer sits at 24 and the UINT32 revision at 28, followed by 4-byte pointers
// with no padding, so ConOut is at 24 + 5 × 4 = 44.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "IA32 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "IA32 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "IA32 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "IA32 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "IA32 system table");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "IA32 system table");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "IA32 system table");
// A 16-byte GUID plus a 4-byte pointer make 20.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "IA32 configuration table entry");
// IA32 slots sit at 24 + 4 × index: LocateProtocol is index 37, giving 172, and CreateEventEx is
// index 43, giving 196. All 44 slots end at 200.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "IA32 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76, "IA32 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "IA32 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "IA32 boot services");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196, "IA32 boot services");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "IA32 boot services");
// The same rule gives GetVariable (index 6) at 48 and ResetSystem (index 10) at 64, and 14 slots
// end at 80.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "IA32 runtime services");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "IA32 runtime services");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "IA32 runtime services");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "IA32 runtime services");
#endif
