/*
 * Looks up a named item in QEMU's fw_cfg file directory through I/O ports and copies its bytes out
 * as a string. FwCfgReadString selects the signature item and requires the bytes QEMU, then
 * selects the directory: a big-endian count followed by entries of size, selector, two skipped
 * bytes and a 56-byte name, read one after another from the data port. A matching name selects
 * that item, whose bytes then stream from the data port.
 */
#include "target/qemu/fw_cfg.h"

#include "firmware/cpu_primitives.h"

namespace {

constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;
constexpr UINTN FW_CFG_NAME_SIZE = 56;

// Directory fields are big-endian.
UINT32 ReadBig(UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN i = 0; i < Bytes; ++i) {
    // Each byte shifts the earlier ones up: 00 00 00 03 gives 3.
    Value = (Value << 8) | PortIn8(FW_CFG_DATA_PORT);
  }
  return Value;
}

} // namespace

BOOLEAN SameText(const char *A, const char *B) {
  while (*A != '\0' && *A == *B) {
    ++A;
    ++B;
  }
  // TRUE only when both strings end together: "ab" against "abc" stops at zero against 'c' and
  // gives FALSE.
  return *A == *B;
}

BOOLEAN FwCfgReadString(const char *Name, char *Value, UINTN Room) {
  if (Room == 0) {
    return FALSE;
  }
  Value[0] = '\0';
  PortOut16(FW_CFG_SELECTOR_PORT, FW_CFG_SIGNATURE);
  const char Signature[] = "QEMU";
  for (UINTN i = 0; i < 4; ++i) {
    if (PortIn8(FW_CFG_DATA_PORT) != static_cast<UINT8>(Signature[i])) {
      return FALSE;
    }
  }
  PortOut16(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  CONST UINT32 Count = ReadBig(4);
  for (UINT32 Entry = 0; Entry < Count; ++Entry) {
    CONST UINT32 Size = ReadBig(4);
    CONST UINT16 Select = static_cast<UINT16>(ReadBig(2));
    ReadBig(2);
    char FileName[FW_CFG_NAME_SIZE];
    for (UINTN i = 0; i < FW_CFG_NAME_SIZE; ++i) {
      FileName[i] = static_cast<char>(PortIn8(FW_CFG_DATA_PORT));
    }
    // The last byte is forced to zero so that SameText stops within the name.
    FileName[FW_CFG_NAME_SIZE - 1] = '\0';
    if (!SameText(FileName, Name)) {
      continue;
    }
    PortOut16(FW_CFG_SELECTOR_PORT, Select);
    UINTN Used = 0;
    // Every one of Size bytes is read but only Room - 1 are kept: Room 4 and Size 6 keep the first
    // three.
    for (UINT32 i = 0; i < Size; ++i) {
      CONST char C = static_cast<char>(PortIn8(FW_CFG_DATA_PORT));
      if (Used + 1 < Room) {
        Value[Used++] = C;
      }
    }
    Value[Used] = '\0';
    return TRUE;
  }
  return FALSE;
}
