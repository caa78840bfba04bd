// The lockbox service's messages over SMM communication, byte for byte: what the driver's lockbox
// client sends and what the service (the simulator's stand-in, or the platform's own) reads.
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
