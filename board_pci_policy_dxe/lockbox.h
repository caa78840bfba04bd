// Lockbox client: named buffers kept by the SMM lockbox service, which the S3 resume path can put
// back. Each operation sends one request over SMM communication and returns the status the
// service wrote into it.
#pragma once

#include "firmware/uefi/base.h"

// Handler GUID of the lockbox service's SMM communication messages.
inline constexpr EFI_GUID gLockboxServiceGuid = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};

#define LOCKBOX_CMD_STORE 1U
#define LOCKBOX_CMD_UPDATE 2U
#define LOCKBOX_CMD_FETCH 3U
#define LOCKBOX_CMD_SET_ATTRIBUTES 4U

// On S3 resume, put the lockbox's bytes back at the address they were stored from.
#define LOCKBOX_RESTORE_IN_PLACE 0x1ULL
#define LOCKBOX_VALID_ATTRIBUTES LOCKBOX_RESTORE_IN_PLACE

// A request's status before the service answers: reads as an error if nobody writes it.
#define LOCKBOX_STATUS_UNANSWERED 0xFFFFFFFFFFFFFFFFULL

// The messages, byte for byte as the service reads them: the SMM communication header (handler
// GUID, length of what follows), then one request.
#pragma pack(push, 1)
struct LOCKBOX_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength; // equals the request's RequestLength
};

struct LOCKBOX_REQUEST_HEAD {
  UINT32 Command;
  UINT32 RequestLength; // the whole request
  UINT64 Status;        // written by the service
};

struct LOCKBOX_STORE_REQUEST {
  LOCKBOX_REQUEST_HEAD Head;
  EFI_GUID Guid;
  UINT64 Buffer;
  UINT64 Length;
};

struct LOCKBOX_UPDATE_REQUEST {
  LOCKBOX_REQUEST_HEAD Head;
  EFI_GUID Guid;
  UINT64 Offset;
  UINT64 Buffer;
  UINT64 Length;
};

struct LOCKBOX_FETCH_REQUEST {
  LOCKBOX_REQUEST_HEAD Head;
  EFI_GUID Guid;
  UINT64 Buffer; // 0: the size only
  UINT64 Length; // in: the caller's room; out: what the service left here
};

struct LOCKBOX_ATTRIBUTES_REQUEST {
  LOCKBOX_REQUEST_HEAD Head;
  EFI_GUID Guid;
  UINT64 Attributes;
};

struct LOCKBOX_STORE_MESSAGE {
  LOCKBOX_COMMUNICATE_HEADER Header;
  LOCKBOX_STORE_REQUEST Request;
};

struct LOCKBOX_UPDATE_MESSAGE {
  LOCKBOX_COMMUNICATE_HEADER Header;
  LOCKBOX_UPDATE_REQUEST Request;
};

struct LOCKBOX_FETCH_MESSAGE {
  LOCKBOX_COMMUNICATE_HEADER Header;
  LOCKBOX_FETCH_REQUEST Request;
};

struct LOCKBOX_ATTRIBUTES_MESSAGE {
  LOCKBOX_COMMUNICATE_HEADER Header;
  LOCKBOX_ATTRIBUTES_REQUEST Request;
};
#pragma pack(pop)

static_assert(sizeof(LOCKBOX_COMMUNICATE_HEADER) == 24);
static_assert(offsetof(LOCKBOX_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(sizeof(LOCKBOX_REQUEST_HEAD) == 16);
static_assert(offsetof(LOCKBOX_REQUEST_HEAD, RequestLength) == 4);
static_assert(offsetof(LOCKBOX_REQUEST_HEAD, Status) == 8);

static_assert(offsetof(LOCKBOX_STORE_REQUEST, Guid) == 16);
static_assert(offsetof(LOCKBOX_STORE_REQUEST, Buffer) == 32);
static_assert(offsetof(LOCKBOX_STORE_REQUEST, Length) == 40);
static_assert(sizeof(LOCKBOX_STORE_REQUEST) == 48);

static_assert(offsetof(LOCKBOX_UPDATE_REQUEST, Guid) == 16);
static_assert(offsetof(LOCKBOX_UPDATE_REQUEST, Offset) == 32);
static_assert(offsetof(LOCKBOX_UPDATE_REQUEST, Buffer) == 40);
static_assert(offsetof(LOCKBOX_UPDATE_REQUEST, Length) == 48);
static_assert(sizeof(LOCKBOX_UPDATE_REQUEST) == 56);

static_assert(offsetof(LOCKBOX_FETCH_REQUEST, Guid) == 16);
static_assert(offsetof(LOCKBOX_FETCH_REQUEST, Buffer) == 32);
static_assert(offsetof(LOCKBOX_FETCH_REQUEST, Length) == 40);
static_assert(sizeof(LOCKBOX_FETCH_REQUEST) == 48);

static_assert(offsetof(LOCKBOX_ATTRIBUTES_REQUEST, Guid) == 16);
static_assert(offsetof(LOCKBOX_ATTRIBUTES_REQUEST, Attributes) == 32);
static_assert(sizeof(LOCKBOX_ATTRIBUTES_REQUEST) == 40);

static_assert(offsetof(LOCKBOX_STORE_MESSAGE, Request) == 24);
static_assert(sizeof(LOCKBOX_STORE_MESSAGE) == 72);
static_assert(sizeof(LOCKBOX_UPDATE_MESSAGE) == 80);
static_assert(sizeof(LOCKBOX_FETCH_MESSAGE) == 72);
static_assert(sizeof(LOCKBOX_ATTRIBUTES_MESSAGE) == 64);

// Where the messages are built. By default each one lives in its caller's frame. A platform whose
// SMM communication takes messages only from runtime-services data builds the driver with
// LOCKBOX_MESSAGES_IN_RUNTIME_DATA=1: start-up then obtains one page of EfiRuntimeServicesData
// below 4 GiB, and every message is copied there for Communicate and back afterwards.
#ifndef LOCKBOX_MESSAGES_IN_RUNTIME_DATA
#define LOCKBOX_MESSAGES_IN_RUNTIME_DATA 0
#endif

// Obtains the message page when the build asks for one (once; later calls keep it). Without the
// page the messages stay in the caller's frame, which such a platform does not answer: every
// request then reports the unanswered status. EFI_SUCCESS, or the allocation's error.
EFI_STATUS LockboxMessageBufferInit(VOID);
// Gives the page back, for an image that is about to be unloaded.
VOID LockboxMessageBufferRelease(VOID);

// Stores Length bytes from Buffer under Guid. EFI_INVALID_PARAMETER for a null Guid or Buffer or
// a Length of 0; EFI_NOT_STARTED without SMM communication; else the service's status.
EFI_STATUS LockboxStore(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINTN Length);

// Overwrites Length bytes at Offset of lockbox Guid with the bytes at Buffer. Offset is passed
// on untested. Argument rules as for LockboxStore.
EFI_STATUS LockboxUpdate(CONST EFI_GUID *Guid, UINTN Offset, CONST VOID *Buffer, UINTN Length);

// Copies lockbox Guid to Buffer; Length is in and out. Buffer and Length may both be null (the
// request then carries 0 for both), but not just one of them.
EFI_STATUS LockboxFetch(CONST EFI_GUID *Guid, VOID *Buffer, UINTN *Length);

// Sets the lockbox's attributes; only LOCKBOX_RESTORE_IN_PLACE is accepted.
EFI_STATUS LockboxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes);
