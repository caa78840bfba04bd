// The chip catalogue: the nine placements a Super I/O chip may occupy on this board, each with
// the register script and I/O patch list that bring the chip of that kind to its boot state.
#pragma once

#include "firmware/uefi/base.h"

#pragma pack(push, 1)
struct SIO_REG_PAIR {
  UINT8 Register; // written to the index port
  UINT8 Value;    // written to the data port right after
};
static_assert(sizeof(SIO_REG_PAIR) == 2);
static_assert(offsetof(SIO_REG_PAIR, Value) == 1);

// One read-modify-write of a plain I/O port, made after the chip left configuration mode:
// the byte written is (byte read AND AndMask) OR OrMask; the port is read even when AndMask is 0.
struct SIO_IO_PATCH {
  UINT16 Port;
  UINT8 AndMask;
  UINT8 OrMask;
};
static_assert(sizeof(SIO_IO_PATCH) == 4);
static_assert(offsetof(SIO_IO_PATCH, AndMask) == 2);
static_assert(offsetof(SIO_IO_PATCH, OrMask) == 3);
#pragma pack(pop)

// The kind's programming procedure: takes the chip's sub-record of the configuration record and
// the configuration port, returns TRUE when a chip answered and was programmed.
typedef BOOLEAN (*SIO_PROGRAM_PROC)(CONST VOID *SubRecord, UINT16 Port);

// Packed: the rows live in the early module's flash, where the padding that natural alignment
// puts after each count and after Slot (63 bytes over nine IA32 rows) costs more than the
// unaligned loads of the pointers behind it.
#pragma pack(push, 1)
struct SIO_CHIP_DESCRIPTOR {
  UINT16 KeyPort;
  UINT16 IndexPort;
  UINT16 DataPort;
  UINT8 EnterKey; // 0xFF: keyless, no key is written
  UINT8 ExitKey;
  CONST SIO_REG_PAIR *Script;
  UINT16 ScriptCount;
  CONST SIO_IO_PATCH *IoPatch; // null when the row has no patch list
  UINT16 IoPatchCount;
  SIO_PROGRAM_PROC Program;
  UINT8 Slot; // configuration slot 0 to 8 (equals the row index)
};
#pragma pack(pop)
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, KeyPort) == 0);
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, IndexPort) == 2);
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, DataPort) == 4);
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, EnterKey) == 6);
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, ExitKey) == 7);
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, Script) == 8);
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, ScriptCount) == 8 + sizeof(VOID *));
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, IoPatch) == 10 + sizeof(VOID *));
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, IoPatchCount) == 10 + 2 * sizeof(VOID *));
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, Program) == 12 + 2 * sizeof(VOID *));
static_assert(offsetof(SIO_CHIP_DESCRIPTOR, Slot) == 12 + 3 * sizeof(VOID *));
static_assert(sizeof(SIO_CHIP_DESCRIPTOR) == 13 + 3 * sizeof(VOID *));

inline constexpr UINTN SIO_CATALOGUE_ROWS = 9;

// The walk counts list entries in 8 bits.
inline constexpr UINTN SIO_MAX_LIST_ENTRIES = 255;

extern CONST SIO_CHIP_DESCRIPTOR gSioChipCatalogue[SIO_CATALOGUE_ROWS];

// The five scripts and two patch lists, shared by the rows of one kind.
extern CONST SIO_REG_PAIR SioScriptKeyless[21];
extern CONST SIO_REG_PAIR SioScriptKey87[48];
extern CONST SIO_REG_PAIR SioScriptKey55[45];
extern CONST SIO_REG_PAIR SioScriptKey67[39];
extern CONST SIO_REG_PAIR SioScriptKey87At3F0[48];
extern CONST SIO_IO_PATCH SioIoPatchKeyless[1];
extern CONST SIO_IO_PATCH SioIoPatchKey55[24];
