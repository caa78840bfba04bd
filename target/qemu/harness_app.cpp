// The QEMU harness: a UEFI application that the firmware boots from the ESP. It loads
// SioConfigDxe.efi from its own volume, starts it on a board where no Super I/O chip answers, and
// checks what the driver leaves behind against target/shared_expectations.h. It runs twice on one
// variable store: the first boot starts from an empty store and ends by storing an edited record,
// the second checks that the driver keeps those settings, then starts a second instance of the
// driver and lets its ready-to-boot walk run against a stand-in firmware volume and ACPI support
// service. Results go to the console as numbered
// "ok" / "not ok" lines and a final "N passed, M failed"; then the machine powers off.
#include "firmware/module_entry.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/loaded_image.h"
#include "target/qemu/acpi_survey.h"
#include "target/qemu/console.h"
#include "target/qemu/driver_file.h"
#include "target/qemu/service_watch.h"
#include "target/qemu/stub_protocols.h"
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

// Reads SioConfigDxe.efi and loads it; a fresh instance every call.
BOOLEAN LoadDriver(Harness &H, EFI_HANDLE *Driver, EFI_LOADED_IMAGE_PROTOCOL **Loaded) {
  VOID *File = nullptr;
  UINTN FileSize = 0;
  if (!H.Results.Status(ReadDriverFile(H.BootServices, H.ImageHandle, DRIVER_PATH, &File,
                                       &FileSize),
                        EFI_SUCCESS,
                        "SioConfigDxe.efi read from the harness's own volume")) {
    return FALSE;
  }
  *Driver = nullptr;
  EFI_STATUS Status =
      H.BootServices->LoadImage(FALSE, H.ImageHandle, nullptr, File, FileSize, Driver);
  H.BootServices->FreePool(File);
  if (!H.Results.Status(Status, EFI_SUCCESS, "firmware loads the driver image")) {
    return FALSE;
  }
  *Loaded = nullptr;
  Status = H.BootServices->HandleProtocol(*Driver, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(Loaded));
  return H.Results.Status(Status, EFI_SUCCESS, "driver image has a loaded-image record");
}

VOID RunDriver(Harness &H, UINTN Boot) {
  EFI_HANDLE Driver = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!LoadDriver(H, &Driver, &Loaded)) {
    return;
  }

  ServiceWatch Watch(H.BootServices, reinterpret_cast<UINTN>(Loaded->ImageBase),
                     static_cast<UINTN>(Loaded->ImageSize));
  CONST EFI_STATUS Status = H.BootServices->StartImage(Driver, nullptr, nullptr);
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

// The stand-in volume's reads of the ACPI table file: instances 0, 1, 2, ... in order, each once,
// all raw sections with a buffer for the volume to allocate, and the last one not found.
VOID CheckSectionReads(Harness &H, const StubLog &Log) {
  BOOLEAN InOrder = Log.TableFileReads == acpi_walk::INSTANCES_READ;
  BOOLEAN RawOnly = TRUE;
  BOOLEAN VolumeAllocates = TRUE;
  CONST UINTN Shown =
      Log.TableFileReads < StubLog::MAX_READS ? Log.TableFileReads : StubLog::MAX_READS;
  for (UINTN i = 0; i < Shown; ++i) {
    CONST SectionRead &Read = Log.Reads[i];
    H.Out.Text("# read instance ");
    H.Out.Decimal(Read.Instance);
    H.Out.Text(" type ");
    H.Out.Hex(Read.Type);
    H.Out.Text(" status ");
    H.Out.Hex(Read.Status);
    H.Out.Line(Read.BufferWasNull ? "" : ", caller's own buffer");
    InOrder = InOrder && Read.Instance == i;
    RawOnly = RawOnly && Read.Type == acpi_walk::RAW_SECTION_TYPE;
    VolumeAllocates = VolumeAllocates && Read.BufferWasNull;
  }
  H.Results.Check(InOrder, "the stand-in volume was asked for instances 0 to 3, once each");
  H.Results.Check(Shown > 0 && RawOnly, "every read asked for raw sections");
  H.Results.Check(Shown > 0 && VolumeAllocates, "every read let the volume allocate the buffer");
  H.Results.Check(Shown == acpi_walk::INSTANCES_READ &&
                      Log.Reads[Shown - 1].Status == EFI_NOT_FOUND,
                  "the walk ended at the first instance that was not found");
}

VOID CheckInstalledTable(Harness &H, const StubLog &Log) {
  H.Results.Check(Log.SetCalls == 1, "exactly one SetAcpiTable call");
  if (!H.Results.Check(Log.TableLength == sizeof(acpi_walk::SIO_TABLE) &&
                           SameBytes(Log.Table, acpi_walk::SIO_TABLE, sizeof(acpi_walk::SIO_TABLE)),
                       "it was given the TOLMSIO table, byte for byte")) {
    H.Out.Text("# header length ");
    H.Out.Decimal(Log.TableLength);
    H.Out.Line("");
    if (Log.TableLength >= sizeof(acpi_walk::SIO_TABLE)) {
      ShowDifferences(H.Out, Log.Table, acpi_walk::SIO_TABLE, sizeof(acpi_walk::SIO_TABLE));
    }
  }
  H.Results.Check(Log.Checksum == TRUE, "it asked for the checksum to be fixed");
  H.Results.Check(Log.Version == acpi_walk::TABLE_VERSIONS, "it asked for versions 0x0E");
  H.Results.Check(!Log.HandleWasNull && Log.HandleIn == 0, "it passed table handle 0");
  H.Results.Check(Log.PublishCalls == 1 && Log.Published[0] == acpi_walk::TABLE_VERSIONS,
                  "PublishTables(0x0E) called once");
  H.Results.Check(Log.FirstPublishAt > Log.FirstSetAt && Log.FirstSetAt > 0,
                  "publication came after the installation");
}

// Every section buffer the stand-in volume allocated went back to the pool.
VOID CheckBuffersFreed(Harness &H, const StubLog &Log) {
  H.Results.Check(Log.BuffersHandedOut == acpi_walk::SECTION_COUNT,
                  "the stand-in volume allocated one buffer per section");
  CONST UINTN Recorded =
      Log.BuffersHandedOut < StubLog::MAX_BUFFERS ? Log.BuffersHandedOut : StubLog::MAX_BUFFERS;
  BOOLEAN AllFreed = Recorded > 0;
  for (UINTN i = 0; i < Recorded; ++i) {
    if (!Log.Buffers[i].Freed) {
      AllFreed = FALSE;
      H.Out.Text("# buffer of instance ");
      H.Out.Decimal(Log.Buffers[i].Instance);
      H.Out.Line(" was not freed");
    }
  }
  H.Results.Check(AllFreed, "every section buffer was freed");
}

// The ready-to-boot table walk on this firmware, which has neither an ACPI support service nor
// the ACPI table file: a second instance of the driver, started after the first one has closed
// its notification, finds both in stand-ins that the harness installs before signalling the
// group. A second instance, rather than stand-ins before the first signal, keeps the checks of
// the first instance about a firmware without the service meaningful.
VOID RunTableWalk(Harness &H) {
  H.Out.Line("# ready-to-boot table walk: second driver instance, stand-in volume and ACPI "
             "support");
  EFI_HANDLE Driver = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!LoadDriver(H, &Driver, &Loaded)) {
    return;
  }
  // Loaded from a memory buffer, the driver has no device of its own (or one without a volume):
  // its own-volume read finds nothing and the stand-in is reached through the volume list.
  H.Out.Text("# driver's device handle ");
  H.Out.Hex(reinterpret_cast<UINTN>(Loaded->DeviceHandle));
  H.Out.Line("");
  StubProtocols Stubs(H.BootServices);
  ServiceWatch Watch(H.BootServices, reinterpret_cast<UINTN>(Loaded->ImageBase),
                     static_cast<UINTN>(Loaded->ImageSize));
  Watch.ObserveFreePool(StubProtocols::NoteFreePool, &Stubs);
  CONST ServiceLog &Calls = Watch.Log();
  H.Results.Status(H.BootServices->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS,
                   "second instance's entry point returns EFI_SUCCESS");
  H.Results.Check(Calls.ReadyToBootEventsCreated == 1 && Calls.ReadyToBootEventClosed == 0,
                  "second instance armed its own ready-to-boot notification");

  if (!H.Results.Status(Stubs.Install(), EFI_SUCCESS,
                        "stand-in volume and ACPI support installed on a new handle")) {
    return;
  }
  EFI_EVENT Trigger = nullptr;
  EFI_STATUS Status = H.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal,
                                                    nullptr, &gEfiEventReadyToBootGuid, &Trigger);
  if (H.Results.Status(Status, EFI_SUCCESS, "harness joins the ready-to-boot group")) {
    CONST StubLog &Log = Stubs.Log();
    H.Out.Text("# firmware calls on the new volume before the signal: ");
    H.Out.Decimal(Log.OtherVolumeCalls + Log.OtherReads);
    H.Out.Line("");
    H.Results.Check(Log.TableFileReads == 0 && Log.SetCalls == 0,
                    "nothing read the table file before the signal");

    H.Results.Status(SignalReadyToBoot(H, Trigger), EFI_SUCCESS, "first ready-to-boot signal");
    H.Results.Check(Calls.ReadyToBootEventClosed == 1, "the notification ran and closed its event");
    H.Results.Check(Calls.AcpiSupportLookups == 1, "it looked for the ACPI support protocol once");
    CheckSectionReads(H, Log);
    CheckInstalledTable(H, Log);
    CheckBuffersFreed(H, Log);

    CONST UINTN Reads = Log.TableFileReads;
    CONST UINTN Lookups = Calls.AcpiSupportLookups;
    CONST UINTN Sets = Log.SetCalls;
    CONST UINTN Publishes = Log.PublishCalls;
    H.Results.Status(SignalReadyToBoot(H, Trigger), EFI_SUCCESS, "second ready-to-boot signal");
    H.Results.Check(Calls.ReadyToBootEventClosed == 1 && Calls.AcpiSupportLookups == Lookups &&
                        Log.TableFileReads == Reads && Log.SetCalls == Sets &&
                        Log.PublishCalls == Publishes,
                    "the second signal read, installed and published nothing more");
    H.BootServices->CloseEvent(Trigger);
  }
  Watch.ObserveFreePool(nullptr, nullptr);
  H.Results.Status(Stubs.Uninstall(), EFI_SUCCESS, "stand-ins withdrawn");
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
  if (Boot == 2) {
    RunTableWalk(H);
  }
  PrepareNextBoot(H, Boot);

  Results.Summary();
  H.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
