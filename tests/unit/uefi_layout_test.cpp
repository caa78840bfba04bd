// The modules reach every firmware service by its slot in a table, and the simulator builds those
// tables from the same declarations; a shifted member calls the wrong service on one side only
// when it meets real firmware. These checks pin the x64 layout, the GUID values and the
// enumeration values to the published ones.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "firmware/uefi/pei_services.h"
#include "firmware/uefi/protocols.h"
#include "firmware/uefi/system_table.h"

namespace {

// One row: the member's dotted path for the failure message, the offset the compiler gives and the
// offset the x64 layout demands.
struct LayoutCase {
  const char *Member;
  size_t Actual;
  size_t Expected;
};

TEST(UefiLayout, MemberOffsetsMatchTheX64Layout) {
  // Offsets follow from 8-byte slots after a 24-byte header: AllocatePages at 0x28 is 0x18 for the
  // header plus two 8-byte slots before it.
  const LayoutCase Cases[] = {
      {"EFI_SYSTEM_TABLE.Hdr.Revision",
       offsetof(EFI_SYSTEM_TABLE, Hdr) + offsetof(EFI_TABLE_HEADER, Revision), 0x08},
      {"EFI_SYSTEM_TABLE.ConOut", offsetof(EFI_SYSTEM_TABLE, ConOut), 0x40},
      {"EFI_SYSTEM_TABLE.RuntimeServices", offsetof(EFI_SYSTEM_TABLE, RuntimeServices), 0x58},
      {"EFI_SYSTEM_TABLE.BootServices", offsetof(EFI_SYSTEM_TABLE, BootServices), 0x60},
      {"EFI_SYSTEM_TABLE.NumberOfTableEntries", offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries),
       0x68},
      {"EFI_SYSTEM_TABLE.ConfigurationTable", offsetof(EFI_SYSTEM_TABLE, ConfigurationTable), 0x70},
      {"EFI_CONFIGURATION_TABLE.VendorTable", offsetof(EFI_CONFIGURATION_TABLE, VendorTable), 0x10},
      {"EFI_BOOT_SERVICES.AllocatePages", offsetof(EFI_BOOT_SERVICES, AllocatePages), 0x28},
      {"EFI_BOOT_SERVICES.FreePages", offsetof(EFI_BOOT_SERVICES, FreePages), 0x30},
      {"EFI_BOOT_SERVICES.AllocatePool", offsetof(EFI_BOOT_SERVICES, AllocatePool), 0x40},
      {"EFI_BOOT_SERVICES.FreePool", offsetof(EFI_BOOT_SERVICES, FreePool), 0x48},
      {"EFI_BOOT_SERVICES.CreateEvent", offsetof(EFI_BOOT_SERVICES, CreateEvent), 0x50},
      {"EFI_BOOT_SERVICES.SignalEvent", offsetof(EFI_BOOT_SERVICES, SignalEvent), 0x68},
      {"EFI_BOOT_SERVICES.CloseEvent", offsetof(EFI_BOOT_SERVICES, CloseEvent), 0x70},
      {"EFI_BOOT_SERVICES.InstallProtocolInterface",
       offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface), 0x80},
      {"EFI_BOOT_SERVICES.HandleProtocol", offsetof(EFI_BOOT_SERVICES, HandleProtocol), 0x98},
      {"EFI_BOOT_SERVICES.RegisterProtocolNotify",
       offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify), 0xA8},
      {"EFI_BOOT_SERVICES.InstallConfigurationTable",
       offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable), 0xC0},
      {"EFI_BOOT_SERVICES.LocateHandleBuffer", offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer),
       0x138},
      {"EFI_BOOT_SERVICES.LocateProtocol", offsetof(EFI_BOOT_SERVICES, LocateProtocol), 0x140},
      {"EFI_BOOT_SERVICES.CreateEventEx", offsetof(EFI_BOOT_SERVICES, CreateEventEx), 0x170},
      {"EFI_RUNTIME_SERVICES.GetVariable", offsetof(EFI_RUNTIME_SERVICES, GetVariable), 0x48},
      {"EFI_RUNTIME_SERVICES.SetVariable", offsetof(EFI_RUNTIME_SERVICES, SetVariable), 0x58},
      {"EFI_RUNTIME_SERVICES.ResetSystem", offsetof(EFI_RUNTIME_SERVICES, ResetSystem), 0x68},
      {"EFI_PEI_SERVICES.InstallPpi", offsetof(EFI_PEI_SERVICES, InstallPpi), 0x18},
      {"EFI_PEI_SERVICES.FreePages", offsetof(EFI_PEI_SERVICES, FreePages), 0xF0},
      {"EFI_PEI_PPI_DESCRIPTOR.Ppi", offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi), 0x10},
      {"EFI_LOADED_IMAGE_PROTOCOL.DeviceHandle", offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle),
       0x18},
      {"EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadSection",
       offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection), 0x18},
      {"EFI_FIRMWARE_VOLUME2_PROTOCOL.KeySize", offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize),
       0x30},
      {"EFI_ACPI_SUPPORT_PROTOCOL.SetAcpiTable", offsetof(EFI_ACPI_SUPPORT_PROTOCOL, SetAcpiTable),
       0x08},
      {"EFI_ACPI_SUPPORT_PROTOCOL.PublishTables",
       offsetof(EFI_ACPI_SUPPORT_PROTOCOL, PublishTables), 0x10},
      {"EFI_ACPI_DESCRIPTION_HEADER.OemTableId", offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId),
       16},
      {"EFI_PCD_PROTOCOL.Get64", offsetof(EFI_PCD_PROTOCOL, Get64), 0x20},
      {"EFI_PCD_PROTOCOL.Set64", offsetof(EFI_PCD_PROTOCOL, Set64), 0x58},
      {"EFI_SMM_BASE2_PROTOCOL.GetSmstLocation", offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation),
       0x08},
      {"EFI_SMM_SYSTEM_TABLE2.SmmAllocatePool", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool),
       0x50},
      {"EFI_SMM_SYSTEM_TABLE2.SmmRegisterProtocolNotify",
       offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify), 0xC0},
      {"EFI_SMM_COMMUNICATE_HEADER.Data", offsetof(EFI_SMM_COMMUNICATE_HEADER, Data), 24},
  };
  // Each row is checked even after a failure and names its member, so one run lists every shifted
  // slot.
  for (const LayoutCase &Case : Cases) {
    EXPECT_EQ(Case.Actual, Case.Expected) << Case.Member;
  }
}

// Sizes catch members added or dropped after the last one checked: EFI_BOOT_SERVICES at 0x178 is
// CreateEventEx at 0x170 plus 8, so it must be the final slot; the system table and the PEI
// services end the same way.
TEST(UefiLayout, RecordSizesMatchTheX64Layout) {
  EXPECT_EQ(sizeof(EFI_TABLE_HEADER), 24U);
  EXPECT_EQ(sizeof(EFI_SYSTEM_TABLE), 0x78U);
  EXPECT_EQ(sizeof(EFI_BOOT_SERVICES), 0x178U);
  EXPECT_EQ(sizeof(EFI_RUNTIME_SERVICES), 0x88U);
  EXPECT_EQ(sizeof(EFI_PEI_SERVICES), 0xF8U);
  EXPECT_EQ(sizeof(EFI_CONFIGURATION_TABLE), 24U);
  EXPECT_EQ(sizeof(EFI_ACPI_DESCRIPTION_HEADER), 36U);
  // Get64 at 0x20 and Set64 at 0x58 are zero-based slots 4 and 11 of these 18 pointer-sized
  // members.
  EXPECT_EQ(sizeof(EFI_PCD_PROTOCOL), 18 * sizeof(VOID *));
  EXPECT_EQ(sizeof(EFI_MEMORY_DESCRIPTOR), 40U);
}

// Prints a GUID in 8-4-4-4-12 upper-case form: Data1, Data2 and Data3 as numbers, the first two
// Data4 bytes as the fourth group and the other six as the last.
std::string RegistryForm(const EFI_GUID &Guid) {
  // The text is 36 characters, so 40 leaves room for the terminator.
  char Text[40];
  // Data1 is cast so its argument matches %08X whatever integer type UINT32 is defined as.
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(Guid.Data1), Guid.Data2, Guid.Data3, Guid.Data4[0],
                Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// Text built from the fields checks the numeric value of Data1 to Data3, not how their bytes lie
// in memory.
TEST(UefiLayout, GuidConstantsMatchTheirRegistryForm) {
  struct GuidCase {
    const char *Name;
    // Held by reference, so each row checks the constant object itself.
    const EFI_GUID &Guid;
    const char *Registry;
  };
  // Expected values are written the way RegistryForm prints them: upper case, hyphens, no braces.
  const GuidCase Cases[] = {
      {"LoadedImage", gEfiLoadedImageProtocolGuid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {"FirmwareVolume2", gEfiFirmwareVolume2ProtocolGuid, "220E73B6-6BDB-4413-8405-B974B108619A"},
      {"AcpiSupport", gEfiAcpiSupportProtocolGuid, "DBFF9D55-89B7-46DA-BDDF-677D3DC0241D"},
      {"AcpiTable", gEfiAcpiTableProtocolGuid, "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"},
      {"Pcd", gEfiPcdProtocolGuid, "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
      {"SmmCommunication", gEfiSmmCommunicationProtocolGuid,
       "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"},
      {"SmmBase2", gEfiSmmBase2ProtocolGuid, "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191"},
      {"ReadyToBoot", gEfiEventReadyToBootGuid, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
      {"DxeSmmReadyToLock", gEfiDxeSmmReadyToLockProtocolGuid,
       "60FF8964-E906-41D0-AFED-F241E974E08E"},
      {"SmmReadyToLock", gEfiSmmReadyToLockProtocolGuid, "47B7FA8C-F4BD-4AF6-8200-333086F0D2C8"},
      {"GlobalVariable", gEfiGlobalVariableGuid, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
  };
  for (const GuidCase &Case : Cases) {
    // A failing row names its constant and shows both text forms.
    EXPECT_EQ(RegistryForm(Case.Guid), Case.Registry) << Case.Name;
  }
}

// Enumerations, flag macros and revisions all widen to UINT64 so one table can compare them.
TEST(UefiLayout, ConstantsHaveTheirPublishedValues) {
  struct ValueCase {
    const char *Name;
    UINT64 Actual;
    UINT64 Expected;
  };
  // Combined rows pin each flag as well: 0x10 | 0x80000000 for the PPI pair, 2 | 4 | 8 = 14 for
  // the ACPI versions, 1 | 2 | 4 = 7 for the variable attributes; revision 2.00 is 2 << 16 and
  // 1.10 is 1 << 16 | 10.
  const ValueCase Cases[] = {
      {"EVT_NOTIFY_SIGNAL", EVT_NOTIFY_SIGNAL, 0x200},
      {"EFI_2_00_SYSTEM_TABLE_REVISION", EFI_2_00_SYSTEM_TABLE_REVISION, 0x00020000},
      {"EFI_1_10_SYSTEM_TABLE_REVISION", EFI_1_10_SYSTEM_TABLE_REVISION, 0x0001000A},
      {"PPI | TERMINATE_LIST", EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       0x80000010},
      {"ACPI versions 1.0b, 2.0, 3.0",
       EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0, 14},
      {"EFI_SECTION_RAW", EFI_SECTION_RAW, 0x19},
      {"EfiBootServicesData", EfiBootServicesData, 4},
      {"EfiRuntimeServicesData", EfiRuntimeServicesData, 6},
      {"EfiACPIMemoryNVS", EfiACPIMemoryNVS, 10},
      {"AllocateMaxAddress", AllocateMaxAddress, 1},
      {"ByProtocol", ByProtocol, 2},
      {"EFI_NATIVE_INTERFACE", EFI_NATIVE_INTERFACE, 0},
      {"EfiResetCold", EfiResetCold, 0},
      {"NV+BS+RT variable",
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
       7},
  };
  for (const ValueCase &Case : Cases) {
    EXPECT_EQ(Case.Actual, Case.Expected) << Case.Name;
  }
}

// A service with more arguments than the x64 convention passes in registers: the fifth and
// sixth travel on the stack, where a caller and a callee that disagree on the convention lose
// them. Module code and simulator both go through these pointer types. The callee records what
// arrived into the record the context points to.
struct CreateEventExCall {
  // Fields follow the parameter order of CreateEventEx, so one brace list fills the record.
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  CONST VOID *NotifyContext;
  CONST EFI_GUID *EventGroup;
  EFI_EVENT *Event;
};

// Finds its record through NotifyContext, the fourth argument, which travels in a register, then
// stores all six arguments as they arrived, the context included.
EFI_STATUS EFIAPI RecordCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                      EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext,
                                      CONST EFI_GUID *EventGroup, EFI_EVENT *Event) {
  // The context is declared CONST VOID *, so writing the caller's record needs the const_cast; the
  // test passes a writable local.
  auto *Record =
      const_cast<CreateEventExCall *>(static_cast<const CreateEventExCall *>(NotifyContext));
  *Record = {Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event};
  // A nonzero status, so a return value lost on the way back cannot pass as success.
  return EFI_NOT_FOUND;
}

// Exists only to give a distinct function address to compare.
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}

TEST(UefiLayout, StackArgumentsSurviveACallThroughTheBootServicesTable) {
  // Value-initialised, so every slot but CreateEventEx is null.
  EFI_BOOT_SERVICES Services{};
  Services.CreateEventEx = RecordCreateEventEx;
  CreateEventExCall Arrived{};
  // Only the address of Event is passed and compared; the callee writes nothing to it.
  EFI_EVENT Event = nullptr;

  // Called through the table's EFIAPI pointer, the path module code takes.
  EFI_STATUS Status = Services.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IgnoreEvent, &Arrived,
                                             &gEfiEventReadyToBootGuid, &Event);

  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Arrived.Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Arrived.NotifyTpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(Arrived.NotifyFunction, &IgnoreEvent);
  // The context matching &Arrived also shows the callee wrote where the caller reads.
  EXPECT_EQ(Arrived.NotifyContext, &Arrived);
  EXPECT_EQ(Arrived.EventGroup, &gEfiEventReadyToBootGuid);
  EXPECT_EQ(Arrived.Event, &Event);
}

} // namespace
