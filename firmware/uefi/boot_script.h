// S3 boot-script entries as the resume path executes them: the width codes that say how wide
// each access is and how the data is walked, and the opcodes of the entries this system records.
#pragma once

#include "firmware/uefi/base.h"

// Width of one access of an entry. The low two bits give the unit (1, 2, 4 or 8 bytes); the
// upper codes say whether the address steps (plain), stays (FIFO) or the data stays (fill).
enum EFI_BOOT_SCRIPT_WIDTH {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};
static_assert(sizeof(EFI_BOOT_SCRIPT_WIDTH) == 4, "width codes are stored as 32-bit values");

// Entry opcodes (16-bit, first field of every entry).
#define EFI_BOOT_SCRIPT_IO_WRITE_OPCODE 0x00U
#define EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE 0x01U
#define EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x02U
#define EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE 0x03U
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE 0x04U
#define EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE 0x05U
#define EFI_BOOT_SCRIPT_STALL_OPCODE 0x07U
