/*
 * Reads and writes PCI configuration space through the 0xCF8 address port and 0xCFC data port, and
 * uses that to move the q35 PCI Express window and to put back the firmware's window and ACPI
 * base. Every access writes the address first and then touches the data port, so another
 * configuration access between the two would hit the wrong register. TakePciSnapshot walks bus 0
 * and every bus that the bridges it finds cover, and stores each function's first 64 bytes.
 * SameSnapshot compares two such walks.
 */
#include "target/qemu/pci_config.h"

#include "firmware/cpu_primitives.h"

namespace {

constexpr UINT16 CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 CONFIG_DATA_PORT = 0xCFC;
constexpr UINT8 PCIEXBAR_REGISTER = 0x60;
constexpr UINT8 LPC_DEVICE = 31;
constexpr UINT8 ACPI_BASE_REGISTER = 0x40;

// Bit 31 enables the cycle, with bus in bits 23:16, device in 15:11, function in 10:8 and the
// register rounded down to a dword. For example, bus 0, device 31, function 0, register 0x40 gives
// 0x8000F840. Device must be below 32 and function below 8.
UINT32 ConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return 0x80000000U | (static_cast<UINT32>(Bus) << 16) | (static_cast<UINT32>(Device) << 11) |
         (static_cast<UINT32>(Function) << 8) | (Register & 0xFCU);
}

} // namespace

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  PortOut32(CONFIG_ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  return PortIn32(CONFIG_DATA_PORT);
}

VOID PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Value) {
  PortOut32(CONFIG_ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  PortOut32(CONFIG_DATA_PORT, Value);
}

UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  PortOut32(CONFIG_ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  // The address dropped the register's low two bits, so the wanted word is chosen through the data
  // port instead. For example, register 0x42 is read from port 0xCFE.
  return PortIn16(static_cast<UINT16>(CONFIG_DATA_PORT + (Register & 2U)));
}

VOID PciWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT16 Value) {
  PortOut32(CONFIG_ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  PortOut16(static_cast<UINT16>(CONFIG_DATA_PORT + (Register & 2U)), Value);
}

UINT32 PciExBar(VOID) {
  return PciRead32(0, 0, 0, PCIEXBAR_REGISTER);
}
UINT16 AcpiBase(VOID) {
  return PciRead16(0, LPC_DEVICE, 0, ACPI_BASE_REGISTER);
}

VOID MoveWindowForDriver(VOID) {
  PciWrite32(0, 0, 0, PCIEXBAR_REGISTER, Q35_PCIEXBAR_DRIVER);
}

VOID RestorePlatform(VOID) {
  PciWrite32(0, 0, 0, PCIEXBAR_REGISTER, Q35_PCIEXBAR_FIRMWARE);
  PciWrite16(0, LPC_DEVICE, 0, ACPI_BASE_REGISTER, Q35_ACPI_BASE_FIRMWARE);
}

VOID TakePciSnapshot(PciSnapshot *Snapshot) {
  *Snapshot = PciSnapshot{};
  UINT8 LastBus = 0;
  // LastBus grows with each bridge's subordinate bus. Bus is 16-bit so that the loop still ends
  // when LastBus reaches 255.
  for (UINT16 Bus = 0; Bus <= LastBus; ++Bus) {
    for (UINT8 Device = 0; Device < 32; ++Device) {
      for (UINT8 Function = 0; Function < 8; ++Function) {
        CONST UINT8 B = static_cast<UINT8>(Bus);
        CONST UINT32 Id = PciRead32(B, Device, Function, 0);
        // A vendor ID of 0xFFFF means no function answered. At function 0 that rules out the whole
        // device.
        if ((Id & 0xFFFF) == 0xFFFF) {
          if (Function == 0) {
            break;
          }
          continue;
        }
        // Past 64 functions, headers are no longer stored, but bridges are still counted and
        // followed.
        if (Snapshot->Count < PciSnapshot::MAX_FUNCTIONS) {
          CONST UINTN Slot = Snapshot->Count++;
          // For example, bus 1, device 2, function 3 packs to 0x0113.
          Snapshot->Location[Slot] = static_cast<UINT16>((Bus << 8) | (Device << 3) | Function);
          for (UINT8 Dword = 0; Dword < 16; ++Dword) {
            Snapshot->Header[Slot][Dword] = PciRead32(B, Device, Function, Dword * 4);
          }
        }
        CONST UINT32 ClassRev = PciRead32(B, Device, Function, 0x08);
        // Bits 16..23 of dword 0x0C hold the header type byte at 0x0E. Its bit 7 marks a
        // multi-function device.
        CONST UINT8 HeaderType = static_cast<UINT8>(PciRead32(B, Device, Function, 0x0C) >> 16);
        if ((ClassRev >> 16) == 0x0604) {
          Snapshot->BridgeCount++;
          // The subordinate bus number is byte 0x1A, bits 16..23 of dword 0x18.
          CONST UINT8 Subordinate = static_cast<UINT8>(PciRead32(B, Device, Function, 0x18) >> 16);
          if (Subordinate > LastBus) {
            LastBus = Subordinate;
          }
        }
        if ((ClassRev >> 16) == 0x0200 && Bus > 0 && (Id & 0xFFFF) != 0x8086) {
          Snapshot->EthernetClassUnlisted++;
        }
        // A single-function device has nothing at functions 1 to 7.
        if (Function == 0 && (HeaderType & 0x80) == 0) {
          break;
        }
      }
    }
  }
}

// Functions must appear in the same order in both snapshots, which holds because the walk order is
// fixed. BridgeCount and EthernetClassUnlisted are not compared.
BOOLEAN SameSnapshot(CONST PciSnapshot *A, CONST PciSnapshot *B) {
  if (A->Count != B->Count) {
    return FALSE;
  }
  for (UINTN i = 0; i < A->Count; ++i) {
    if (A->Location[i] != B->Location[i]) {
      return FALSE;
    }
    for (UINTN Dword = 0; Dword < 16; ++Dword) {
      if (A->Header[i][Dword] != B->Header[i][Dword]) {
        return FALSE;
      }
    }
  }
  return TRUE;
}
