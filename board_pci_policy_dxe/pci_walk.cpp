#include "board_pci_policy_dxe/pci_walk.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/boot_script.h"
#include "board_pci_policy_dxe/byte_routines.h"
#include "board_pci_policy_dxe/presence_retry.h"
#include "board_pci_policy_dxe/reg_access.h"

namespace {

constexpr UINT32 PCI_BAR_IO_SPACE = 0x1;
constexpr UINT32 PCI_BAR_TYPE_MASK = 0x6;
constexpr UINT32 PCI_BAR_TYPE_64BIT = 0x4;
constexpr UINT32 PCI_BAR_FLAG_BITS = 0xF;

BOOLEAN NicIdListed(UINT32 PciId) {
  for (UINTN Index = 0; Index < NIC_ID_COUNT; Index++) {
    if (NicIdTable[Index] == PciId) {
      return TRUE;
    }
  }
  return FALSE;
}

// Puts the register's content, as it reads right after the write, into the S3 boot script so
// that resume repeats the write. A write that cannot be recorded is simply not replayed.
VOID RecordRegisterWrite(UINTN Address) {
  BootScriptRecordMemWrite(EfiBootScriptWidthUint32, Address, 1,
                           reinterpret_cast<CONST VOID *>(Address));
}

} // namespace

BOOLEAN NicRegisterAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 RegisterOffset,
                           UINTN *Address) {
  CONST UINTN Config = PciFunctionOffset(Bus, Device, Function);
  CONST UINT32 PciId = PcieCfgRead32(Config + PCI_VENDOR_ID_OFFSET);
  CONST UINT32 Bar0 = PcieCfgRead32(Config + PCI_BAR0_OFFSET);
  if (!NicIdListed(PciId)) {
    return FALSE;
  }
  // The controller's registers are memory; a BAR0 that decodes I/O space has none to program.
  if ((Bar0 & PCI_BAR_IO_SPACE) != 0) {
    return FALSE;
  }
  if ((Bar0 & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64BIT) {
    CONST UINT64 Upper = PcieCfgRead32(Config + PCI_BAR1_OFFSET);
    CONST UINT64 Base = (Upper << 32) | (Bar0 & ~PCI_BAR_FLAG_BITS);
    if (Base == 0) {
      return FALSE;
    }
    *Address = static_cast<UINTN>(Base + RegisterOffset);
    return TRUE;
  }
  // A 32-bit window: the register address stays in the 32-bit space the BAR decodes.
  CONST UINT32 Base = Bar0 & ~PCI_BAR_FLAG_BITS;
  if (Base == 0) {
    return FALSE;
  }
  *Address = static_cast<UINT32>(Base + RegisterOffset);
  return TRUE;
}

VOID ProgramNicRegE00(UINT8 Bus, UINT8 Device, UINT8 Function) {
  UINTN Register = 0;
  if (!NicRegisterAddress(Bus, Device, Function, NIC_REG_E00, &Register)) {
    return;
  }
  CONST UINT32 Value = (RegRead32(Register) & ~NIC_REG_E00_CLEAR) | NIC_REG_E00_SET;
  RegWrite32(Register, Value);
  RecordRegisterWrite(Register);
}

VOID ProgramNicRegE30(UINT8 Bus, UINT8 Device, UINT8 Function) {
  // Zeroed first: a variable that cannot be read (absent, or larger than the buffer) leaves the
  // buffer untouched and so reads as "clear the bits".
  UINT8 Setup[SETUP_VARIABLE_BUFFER_SIZE];
  ZeroBytes(Setup, sizeof(Setup));
  UINTN SetupSize = sizeof(Setup);
  mRuntimeServices->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, nullptr, &SetupSize,
                                Setup);

  UINTN Register = 0;
  if (!NicRegisterAddress(Bus, Device, Function, NIC_REG_E30, &Register)) {
    return;
  }
  UINT32 Value = RegRead32(Register);
  if (Setup[SETUP_ETHERNET_REG_E30_SET_OFFSET] != 0) {
    Value |= NIC_REG_E30_SET;
  } else {
    Value &= ~NIC_REG_E30_FIELD;
  }
  RegWrite32(Register, Value);
  RecordRegisterWrite(Register);
}

VOID WalkPciHierarchy(CONST BOARD_SETUP_DATA *SetupData) {
  if (SetupData == nullptr) {
    return;
  }
  UINT32 LastBus = 1;
  BOOLEAN Found = FALSE;

  // Buses in ascending order whatever the topology: a bridge only raises the last bus, and a
  // raise during one bus extends the walk. LastBus never exceeds 255, so the walk ends there.
  for (UINT32 Bus = 0; Bus <= LastBus; Bus++) {
    for (UINT8 Device = 0; Device < 32; Device++) {
      CONST UINTN Function0 = PciFunctionOffset(static_cast<UINT8>(Bus), Device, 0);
      if (PcieCfgRead16(Function0 + PCI_CLASS_WORD_OFFSET) == PCI_CLASS_NONE) {
        continue;
      }
      CONST UINT8 LastFunction =
          (PcieCfgRead8(Function0 + PCI_HEADER_TYPE_OFFSET) & PCI_HEADER_MULTI_FUNCTION) != 0 ? 7
                                                                                              : 0;
      for (UINT8 Function = 0; Function <= LastFunction; Function++) {
        CONST UINTN Config = PciFunctionOffset(static_cast<UINT8>(Bus), Device, Function);
        CONST UINT16 ClassWord = PcieCfgRead16(Config + PCI_CLASS_WORD_OFFSET);
        if (ClassWord == PCI_CLASS_NONE) {
          continue;
        }
        if (ClassWord == PCI_CLASS_BRIDGE_P2P) {
          CONST UINT8 Subordinate = PcieCfgRead8(Config + PCI_SUBORDINATE_BUS_OFFSET);
          if (Subordinate > LastBus) {
            LastBus = Subordinate;
          }
        }
        if (SetupData->EthernetRegE00Enable != 0 && ClassWord == PCI_CLASS_ETHERNET) {
          ProgramNicRegE00(static_cast<UINT8>(Bus), Device, Function);
        }
        if (ClassWord == PCI_CLASS_ETHERNET) {
          ProgramNicRegE30(static_cast<UINT8>(Bus), Device, Function);
        }
        MatchPresenceDevice(SetupData, Config, &Found);
      }
    }
  }

  ApplyPresenceRetry(SetupData, Found);
}
