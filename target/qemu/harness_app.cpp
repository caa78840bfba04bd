// The QEMU harness: a UEFI application that the firmware boots from the ESP. It loads
// SioConfigDxe.efi from its own volume, starts it on a board where no Super I/O chip answers, and
// checks what the driver leaves behind against target/shared_expectations.h. It runs twice on one
// variable store: the first boot starts from an empty store and ends by storing an edited record,
// the second checks that the driver keeps those settings. Results go to the console as numbered
// "ok" / "not ok" lines and a final "N passed, M failed"; then the machine powers off.
#include "firmware/module_entry.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/loaded_image.h"
#include "target/qemu/acpi_survey.h"
#include "target/qemu/console.h"
#include "target/qemu/service_watch.h"
#include "target/qemu/simple_file_system.h"
#include "target/shared_expectations.h"

namespace {

// The harness's own variable: which boot of this variable store it is.
inline constexpr EFI_GUID HARNESS_VARIABLE_GUID = {
    0x3B0F7D52, 0x8A41, 0x4C6E, {0x9D, 0x27, 0x51, 0xE4, 0x0B, 0x6A, 0xC3, 0x18}};
inline constexpr CHAR16 HARNESS_BOOT_VARIABLE[] = u"HarnessBoot";
inline constexpr UINT32 HARNESS_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr CHAR16 DRIVER_PATH[] = u"\\EFI\\BOOT\\SioConfigDxe.efi";

struct Harness {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  Console &Out;
  Report &Results;
};

BOOLEAN SameBytes(CONST UINT8 *A, CONST UINT8 *B, UINTN Size) {
  for (UINTN i = 0; i < Size; ++i) {
    if (A[i] != B[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Shows where a record differs from the one wanted, a few bytes at most.
VOID ShowDifferences(Console &Out, CONST UINT8 *Actual, CONST UINT8 *Wanted, UINTN Size) {
  UINTN Shown = 0;
  for (UINTN i = 0; i < Size && Shown < 8; ++i) {
    if (Actual[i] != Wanted[i]) {
      Out.Text("# byte ");
      Out.Decimal(i);
      Out.Text(": ");
      Out.Hex(Actual[i]);
      Out.Text(", wanted ");
      Out.Hex(Wanted[i]);
      Out.Line("");
      ++Shown;
    }
  }
}

UINTN ReadBootNumber(Harness &H) {
  UINT8 Previous = 0;
  UINTN Size = sizeof(Previous);
  CONST EFI_STATUS Status = H.RuntimeServices->GetVariable(
      HARNESS_BOOT_VARIABLE, &HARNESS_VARIABLE_GUID, nullptr, &Size, &Previous);
  return Status == EFI_SUCCESS && Size == sizeof(Previous) ? Previous + 1U : 1U;
}

// Reads the driver image from the volume this application was loaded from.
EFI_STATUS ReadDriverFile(Harness &H, VOID **Buffer, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = H.BootServices->HandleProtocol(H.ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                     reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = H.BootServices->HandleProtocol(Self->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                                          reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, DRIVER_PATH, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The file's size: the position after seeking to the end.
  UINT64 End = 0;
  Status = File->SetPosition(File, ~0ULL);
  if (!EFI_ERROR(Status)) {
    Status = File->GetPosition(File, &End);
  }
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, 0);
  }
  if (!EFI_ERROR(Status) && End == 0) {
    Status = EFI_LOAD_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    Status = H.BootServices->AllocatePool(EfiLoaderData, static_cast<UINTN>(End), Buffer);
  }
  if (!EFI_ERROR(Status)) {
    *Size = static_cast<UINTN>(End);
    Status = File->Read(File, Size, *Buffer);
    if (!EFI_ERROR(Status) && *Size != End) {
      Status = EFI_LOAD_ERROR;
    }
    if (EFI_ERROR(Status)) {
      H.BootServices->FreePool(*Buffer);
      *Buffer = nullptr;
    }
  }
  File->Close(File);
  return Status;
}

// One of the two SIO variables: present, 159 bytes, attributes 7, and exactly the record wanted.
VOID CheckVariable(Harness &H, CONST CHAR16 *Name, const char *Label, CONST UINT8 *Wanted) {
  UINT8 Data[256] = {};
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  CONST EFI_STATUS Status =
      H.RuntimeServices->GetVariable(Name, &no_chip::VARIABLE_GUID, &Attributes, &Size, Data);
  H.Out.Text("# ");
  H.Out.Line(Label);
  H.Results.Status(Status, EFI_SUCCESS, "variable is stored");
  H.Results.Check(Size == no_chip::RECORD_SIZE, "variable holds 159 bytes");
  H.Results.Check(Attributes == no_chip::VARIABLE_ATTRIBUTES, "variable has attributes 7");
  if (!H.Results.Check(SameBytes(Data, Wanted, no_chip::RECORD_SIZE),
                       "variable holds the expected record")) {
    ShowDifferences(H.Out, Data, Wanted, no_chip::RECORD_SIZE);
  }
}

VOID CheckNoDevices(Harness &H) {
  for (CONST no_chip::DeviceClass &Device : no_chip::DEVICE_CLASSES) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    CONST EFI_STATUS Status =
        H.BootServices->LocateHandleBuffer(ByProtocol, Device.Guid, nullptr, &Count, &Handles);
    if (Status == EFI_SUCCESS && Handles != nullptr) {
      H.BootServices->FreePool(Handles);
    }
    H.Out.Text("# device class ");
    H.Out.Line(Device.Name);
    H.Results.Status(Status, EFI_NOT_FOUND, "no legacy device interface is published");
  }
}

VOID EFIAPI IgnoreSignal(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
}

// Signals the ready-to-boot group through an event of the harness's own in that group.
EFI_STATUS SignalReadyToBoot(Harness &H, EFI_EVENT Trigger) {
  return H.BootServices->SignalEvent(Trigger);
}

VOID CheckReadyToBoot(Harness &H, const ServiceWatch &Watch) {
  CONST ServiceLog &Log = Watch.Log();
  H.Results.Check(Log.ReadyToBootEventsCreated == 1,
                  "driver created one event in the ready-to-boot group");
  H.Results.Check(Log.ReadyToBootEventType == EVT_NOTIFY_SIGNAL, "its type is EVT_NOTIFY_SIGNAL");
  H.Results.Check(Log.ReadyToBootEventTpl == TPL_NOTIFY, "its notification runs at TPL_NOTIFY");
  H.Results.Check(Log.ReadyToBootEventClosed == 0, "the event is still armed before the signal");

  CONST AcpiSurvey Before = SurveyAcpiTables(H.SystemTable);
  EFI_EVENT Trigger = nullptr;
  EFI_STATUS Status = H.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal,
                                                    nullptr, &gEfiEventReadyToBootGuid, &Trigger);
  if (!H.Results.Status(Status, EFI_SUCCESS, "harness joins the ready-to-boot group")) {
    return;
  }

  H.Results.Status(SignalReadyToBoot(H, Trigger), EFI_SUCCESS, "first ready-to-boot signal");
  CONST UINTN LookupsAfterFirst = Log.AcpiSupportLookups;
  H.Results.Check(Log.ReadyToBootEventClosed == 1, "the notification ran and closed its event");
  H.Results.Check(LookupsAfterFirst == 1, "the notification looked for the ACPI support protocol");
  CONST AcpiSurvey After = SurveyAcpiTables(H.SystemTable);
  H.Results.Check(Before.Found && After.Found, "the firmware publishes an XSDT");
  H.Results.Check(After.TableCount == Before.TableCount,
                  "no ACPI table was added without the ACPI support protocol");
  H.Results.Check(After.SioTableCount == 0, "no TOLMSIO table is published");

  H.Results.Status(SignalReadyToBoot(H, Trigger), EFI_SUCCESS, "second ready-to-boot signal");
  H.Results.Check(Log.ReadyToBootEventClosed == 1, "the notification did not run again");
  H.Results.Check(Log.AcpiSupportLookups == LookupsAfterFirst,
                  "no ACPI support lookup on the second signal");
  H.BootServices->CloseEvent(Trigger);
}

VOID RunDriver(Harness &H, UINTN Boot) {
  VOID *File = nullptr;
  UINTN FileSize = 0;
  if (!H.Results.Status(ReadDriverFile(H, &File, &FileSize), EFI_SUCCESS,
                        "SioConfigDxe.efi read from the harness's own volume")) {
    return;
  }
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status =
      H.BootServices->LoadImage(FALSE, H.ImageHandle, nullptr, File, FileSize, &Driver);
  H.BootServices->FreePool(File);
  if (!H.Results.Status(Status, EFI_SUCCESS, "firmware loads the driver image")) {
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = H.BootServices->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Loaded));
  if (!H.Results.Status(Status, EFI_SUCCESS, "driver image has a loaded-image record")) {
    return;
  }

  ServiceWatch Watch(H.BootServices, reinterpret_cast<UINTN>(Loaded->ImageBase),
                     static_cast<UINTN>(Loaded->ImageSize));
  Status = H.BootServices->StartImage(Driver, nullptr, nullptr);
  H.Results.Status(Status, EFI_SUCCESS, "driver entry point returns EFI_SUCCESS");

  UINT8 Live[no_chip::RECORD_SIZE] = {};
  if (Boot == 1) {
    for (UINTN i = 0; i < no_chip::RECORD_SIZE; ++i) {
      Live[i] = no_chip::DEFAULT_RECORD[i];
    }
  } else {
    no_chip::MakeRecordAfterRestart(Live);
  }
  CheckVariable(H, no_chip::LIVE_VARIABLE, "TolmSioConfig", Live);
  CheckVariable(H, no_chip::DEFAULT_VARIABLE, "TolmSioConfigDefault", no_chip::DEFAULT_RECORD);
  CheckNoDevices(H);
  CheckReadyToBoot(H, Watch);
}

// Before the driver runs: boot 1 needs an empty store, boot 2 the record boot 1 left.
VOID CheckStoreBefore(Harness &H, UINTN Boot) {
  UINT8 Data[256] = {};
  UINTN Size = sizeof(Data);
  CONST EFI_STATUS Status = H.RuntimeServices->GetVariable(
      no_chip::LIVE_VARIABLE, &no_chip::VARIABLE_GUID, nullptr, &Size, Data);
  if (Boot == 1) {
    H.Results.Status(Status, EFI_NOT_FOUND, "fresh variable store has no TolmSioConfig");
    return;
  }
  UINT8 Stored[no_chip::RECORD_SIZE] = {};
  no_chip::MakeStoredRecord(Stored);
  H.Results.Check(Status == EFI_SUCCESS && Size == no_chip::RECORD_SIZE &&
                      SameBytes(Data, Stored, no_chip::RECORD_SIZE),
                  "TolmSioConfig holds the edited record stored at the end of boot 1");
}

// End of boot 1: store an edited record for the driver to find on boot 2.
VOID PrepareNextBoot(Harness &H, UINTN Boot) {
  if (Boot == 1) {
    UINT8 Stored[no_chip::RECORD_SIZE] = {};
    no_chip::MakeStoredRecord(Stored);
    H.Results.Status(H.RuntimeServices->SetVariable(no_chip::LIVE_VARIABLE, &no_chip::VARIABLE_GUID,
                                                    no_chip::VARIABLE_ATTRIBUTES, sizeof(Stored),
                                                    Stored),
                     EFI_SUCCESS, "edited TolmSioConfig stored for the next boot");
  }
  CONST UINT8 Number = static_cast<UINT8>(Boot);
  H.Results.Status(H.RuntimeServices->SetVariable(HARNESS_BOOT_VARIABLE, &HARNESS_VARIABLE_GUID,
                                                  HARNESS_VARIABLE_ATTRIBUTES, sizeof(Number),
                                                  &Number),
                   EFI_SUCCESS, "boot number stored");
}

} // namespace

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI HarnessMain(EFI_HANDLE ImageHandle,
                                                        EFI_SYSTEM_TABLE *SystemTable) {
  Console Out(SystemTable->ConOut);
  Report Results(Out);
  Harness H{ImageHandle, SystemTable, SystemTable->BootServices, SystemTable->RuntimeServices,
            Out,         Results};
  // The firmware's watchdog would reset a boot application that runs for minutes.
  H.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  CONST UINTN Boot = ReadBootNumber(H);
  Out.Line("");
  Out.Text("# SioConfigDxe harness, boot ");
  Out.Decimal(Boot);
  Out.Line("");

  CheckStoreBefore(H, Boot);
  RunDriver(H, Boot);
  PrepareNextBoot(H, Boot);

  Results.Summary();
  H.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
