// The PCI policy driver's QEMU harness: a UEFI application that the firmware boots from the ESP.
// The host picks the run through fw_cfg (opt/boardfw/policy):
//
//  smm       firmware with SMM: the lockbox messages of both builds against the real SMM service,
//            the recorder with ready-to-lock installed before the driver, the TSC record against
//            the real PM timer, the walk over real bridges;
//  plain     firmware without SMM communication, with a battery-backed CMOS at 0x72 and the
//            presence device plugged in;
//  presence  the same without the device: the driver counts and resets the machine, and the next
//            boot ends the series (two boots, told apart by a variable of the harness's own).
//
// The driver expects the PCI Express window at 0xE0000000 and the ACPI I/O block at 0x400; this
// machine has them at 0xB0000000 and 0x600. For the driver's run the harness moves the window,
// and puts both back before it calls any timer-based service or returns to the firmware.
// Results go to the console as numbered "ok" / "not ok" lines and a final "N passed, M failed";
// then the machine powers off.
#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/boot_script.h"
#include "board_pci_policy_dxe/byte_routines.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "firmware/cpu_primitives.h"
#include "firmware/module_entry.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/loaded_image.h"
#include "target/policy_expectations.h"
#include "target/qemu/console.h"
#include "target/qemu/driver_file.h"
#include "target/qemu/fw_cfg.h"
#include "target/qemu/pci_config.h"
#include "target/qemu/policy_peers.h"
#include "target/qemu/same_guid.h"

static_assert(LOCKBOX_MESSAGES_IN_RUNTIME_DATA == 1,
              "the harness's own lockbox client must reach the real service");

// The harness links the driver's recorder and lockbox client, as a second module of the platform
// would; these are the module-wide values they read.
EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

namespace {

inline constexpr CHAR16 DEFAULT_IMAGE[] = u"\\EFI\\BOOT\\BoardPciPolicyDxe.efi";
inline constexpr CHAR16 RUNTIME_DATA_IMAGE[] = u"\\EFI\\BOOT\\BoardPciPolicyDxeRuntimeData.efi";

inline constexpr EFI_GUID HARNESS_VARIABLE_GUID = {
    0x6E1D0B47, 0x2C93, 0x4F05, {0xA8, 0x3E, 0x7B, 0x10, 0xC4, 0x59, 0xE2, 0x6D}};
inline constexpr CHAR16 SERIES_VARIABLE[] = u"PolicyHarnessSeries";

// Names no lockbox was ever stored under.
inline constexpr EFI_GUID NEVER_STORED = {
    0x4F6A9C21, 0x0B7E, 0x4D38, {0x91, 0x5C, 0x2E, 0x8D, 0x63, 0xA0, 0x17, 0xF4}};
inline constexpr EFI_GUID HARNESS_BOX = {
    0x8C3E51B0, 0x6A2D, 0x4E97, {0xB4, 0x08, 0xD1, 0x7F, 0x25, 0x9A, 0x3C, 0x66}};

constexpr UINT64 STALL_MICROSECONDS = 100000;
constexpr UINTN TSC_ATTEMPTS = 5;

struct Harness {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  Console &Out;
  Report &Results;
};

UINT8 CmosRead(UINT8 Cell) {
  PortOut8(policy_expect::CMOS_INDEX_PORT, Cell);
  return PortIn8(policy_expect::CMOS_DATA_PORT);
}

VOID CmosWrite(UINT8 Cell, UINT8 Value) {
  PortOut8(policy_expect::CMOS_INDEX_PORT, Cell);
  PortOut8(policy_expect::CMOS_DATA_PORT, Value);
}

VOID SetCells(policy_expect::Cells Cells) {
  CmosWrite(policy_expect::COUNT_CELL, Cells.Count);
  CmosWrite(policy_expect::CHECK_CELL, Cells.Check);
}

BOOLEAN CellsAre(Harness &H, policy_expect::Cells Wanted, const char *What) {
  CONST UINT8 Count = CmosRead(policy_expect::COUNT_CELL);
  CONST UINT8 Check = CmosRead(policy_expect::CHECK_CELL);
  H.Out.Text("# cells 0x68/0x69: ");
  H.Out.Hex(Count);
  H.Out.Text("/");
  H.Out.Hex(Check);
  H.Out.Line("");
  return H.Results.Check(Count == Wanted.Count && Check == Wanted.Check, What);
}

// The TSC frequency tables in the system table: how many, and the value of the first.
UINTN TscTables(Harness &H, UINT64 *Value) {
  UINTN Count = 0;
  for (UINTN i = 0; i < H.SystemTable->NumberOfTableEntries; ++i) {
    CONST EFI_CONFIGURATION_TABLE &Entry = H.SystemTable->ConfigurationTable[i];
    if (SameGuid(&Entry.VendorGuid, policy_expect::TSC_TABLE_GUID)) {
      if (Count == 0 && Value != nullptr) {
        *Value = *static_cast<CONST UINT64 *>(Entry.VendorTable);
      }
      ++Count;
    }
  }
  return Count;
}

// Loads one of the driver images from the harness's volume and starts it, with the PCI window
// moved for the run when asked. The platform is put back before anything else runs.
EFI_STATUS RunDriver(Harness &H, CONST CHAR16 *Path, const char *Name, BOOLEAN MoveWindow) {
  H.Out.Text("# starting ");
  H.Out.Text(Name);
  H.Out.Line(MoveWindow ? " with the PCI Express window at 0xE0000000" : "");
  VOID *File = nullptr;
  UINTN FileSize = 0;
  EFI_STATUS Status = ReadDriverFile(H.BootServices, H.ImageHandle, Path, &File, &FileSize);
  if (!H.Results.Status(Status, EFI_SUCCESS, "driver image read from the harness's volume")) {
    return Status;
  }
  EFI_HANDLE Driver = nullptr;
  Status = H.BootServices->LoadImage(FALSE, H.ImageHandle, nullptr, File, FileSize, &Driver);
  H.BootServices->FreePool(File);
  if (!H.Results.Status(Status, EFI_SUCCESS, "firmware loads the driver image")) {
    return Status;
  }
  if (MoveWindow) {
    MoveWindowForDriver();
  }
  Status = H.BootServices->StartImage(Driver, nullptr, nullptr);
  RestorePlatform();
  return Status;
}

// The firmware's own view of the TSC rate: ticks across a Stall, which runs on the real PM timer
// at the firmware's own base.
UINT64 HarnessTscRate(Harness &H) {
  CONST UINT64 Start = CpuReadTsc();
  H.BootServices->Stall(STALL_MICROSECONDS);
  CONST UINT64 Ticks = CpuReadTsc() - Start;
  return Ticks * (1000000 / STALL_MICROSECONDS);
}

// The lockbox requests of a closing recorder with an empty table, from Log entry First on.
VOID CheckCloseRequests(Harness &H, CONST CommunicateLog &Log, UINTN First, BOOLEAN RuntimeData) {
  using policy_expect::EMPTY_CLOSE_REQUEST_COUNT;
  using policy_expect::EMPTY_CLOSE_REQUESTS;
  CONST UINTN Sent = Log.Count - First;
  H.Out.Text("# lockbox messages sent: ");
  H.Out.Decimal(Sent);
  H.Out.Line("");
  if (!H.Results.Check(Sent == EMPTY_CLOSE_REQUEST_COUNT && Log.Count <= CommunicateLog::MAX_CALLS,
                       "closing the empty table sent set-attributes, store, set-attributes")) {
    return;
  }
  BOOLEAN Layout = TRUE;
  BOOLEAN Placed = TRUE;
  BOOLEAN Answered = TRUE;
  for (UINTN i = 0; i < Sent; ++i) {
    CONST CommunicateCall &Call = Log.Calls[First + i];
    CONST policy_expect::LockboxRequest &Wanted = EMPTY_CLOSE_REQUESTS[i];
    H.Out.Text("# command ");
    H.Out.Decimal(Call.Command);
    H.Out.Text(" size ");
    H.Out.Decimal(Call.CommSize);
    H.Out.Text(" memory type ");
    H.Out.Decimal(Call.Type);
    H.Out.Text(" Communicate ");
    H.Out.Hex(Call.Returned);
    H.Out.Text(" status ");
    H.Out.Hex(Call.StatusAfter);
    H.Out.Line("");
    Layout = Layout && Call.LockboxMessage && Call.Command == Wanted.Command &&
             Call.CommSize == Wanted.CommSize &&
             Call.MessageLength == Wanted.CommSize - policy_expect::COMMUNICATE_HEADER_SIZE &&
             Call.RequestLength == Call.MessageLength;
    if (RuntimeData) {
      Placed =
          Placed && Call.Type == EfiRuntimeServicesData && Call.Address == Log.Calls[First].Address;
      // Locked by now: the service answers every change with EFI_ACCESS_DENIED.
      Answered = Answered && Call.Returned == EFI_SUCCESS && Call.StatusAfter == EFI_ACCESS_DENIED;
    } else {
      Placed = Placed && Call.Type != EfiRuntimeServicesData;
      Answered = Answered && Call.Returned == EFI_ACCESS_DENIED &&
                 Call.StatusAfter == policy_expect::UNANSWERED_STATUS;
    }
  }
  H.Results.Check(Layout, "each message has the lockbox header, command, lengths and size wanted");
  if (RuntimeData) {
    H.Results.Check(Placed, "every message lay in one page of runtime-services data");
    H.Results.Check(Answered, "the locked service answered each with EFI_ACCESS_DENIED");
  } else {
    H.Results.Check(Placed, "the messages lay outside runtime-services data (caller's frame)");
    H.Results.Check(Answered, "the service refused them unanswered: Status stayed all ones");
  }
}

CONST BOOT_SCRIPT_STATE *RecorderState(PcdWrapper &Pcd) {
  return reinterpret_cast<CONST BOOT_SCRIPT_STATE *>(static_cast<UINTN>(Pcd.Log().Value[0]));
}

// Default build, ready-to-lock installed before the driver, no window move.
VOID SmmDefaultBuild(Harness &H, PcdWrapper &Pcd, CommunicateWatch &Watch) {
  H.Out.Line("# default build: messages in the caller's frame, PCI window left alone");
  CONST UINTN First = Watch.Log().Count;
  H.Results.Status(RunDriver(H, DEFAULT_IMAGE, "BoardPciPolicyDxe.efi", FALSE), EFI_SUCCESS,
                   "driver entry returns EFI_SUCCESS");
  CheckCloseRequests(H, Watch.Log(), First, FALSE);

  CONST PcdTokenLog &Tokens = Pcd.Log();
  H.Results.Check(Tokens.Sets[0] == 1 && Tokens.Value[0] != 0,
                  "the state's address was written to its configuration value once");
  CONST BOOT_SCRIPT_STATE *State = RecorderState(Pcd);
  if (!H.Results.Check(State != nullptr && State->Closed == 1 && State->ScriptBase == 0,
                       "the table was closed at start-up, with nothing in it")) {
    return;
  }
  UINT64 Frequency = 0;
  H.Results.Check(TscTables(H, &Frequency) == 0,
                  "without a ticking PM timer the wait ended and nothing was published");

  // A second installation of ready-to-lock runs the notification again, which must find the
  // table closed and leave everything as it is.
  UINT8 Before[sizeof(BOOT_SCRIPT_STATE)];
  CopyBytes(Before, State, sizeof(Before));
  CONST UINTN SentBefore = Watch.Log().Count;
  CONST UINTN SetsBefore = Tokens.Sets[0] + Tokens.Sets[1];
  EFI_HANDLE Handle = nullptr;
  H.Results.Status(H.BootServices->InstallProtocolInterface(
                       &Handle, &gEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
                   EFI_SUCCESS, "ready-to-lock installed a second time");
  BOOLEAN Unchanged =
      Watch.Log().Count == SentBefore && Tokens.Sets[0] + Tokens.Sets[1] == SetsBefore;
  for (UINTN i = 0; i < sizeof(Before); ++i) {
    Unchanged = Unchanged && reinterpret_cast<CONST UINT8 *>(State)[i] == Before[i];
  }
  H.Results.Check(Unchanged, "the second installation changed nothing and sent nothing");

  // Another module of the platform adopts the shared state and records: the table is closed.
  H.Results.Status(BootScriptRecorderInit(H.ImageHandle, H.SystemTable), EFI_SUCCESS,
                   "a second recording module adopts the state");
  UINT32 Value = 0x12345678;
  H.Results.Status(BootScriptRecordMemWrite(EfiBootScriptWidthUint32, 0xFED00000, 1, &Value),
                   EFI_OUT_OF_RESOURCES, "a record after the close is refused");
}

// Runtime-data build as the first instance of a fresh state, with the window moved: its
// messages reach the real service, the TSC is measured on the real PM timer, and the walk
// crosses the real bridges.
VOID SmmRuntimeDataBuild(Harness &H, PcdWrapper &Pcd, CommunicateWatch &Watch) {
  H.Out.Line("# runtime-data build: messages in runtime-services data, PCI window moved");
  Pcd.Forget();
  PciSnapshot Before;
  TakePciSnapshot(&Before);
  H.Out.Text("# functions ");
  H.Out.Decimal(Before.Count);
  H.Out.Text(", bridges ");
  H.Out.Decimal(Before.BridgeCount);
  H.Out.Text(", unlisted Ethernet-class functions behind bridges ");
  H.Out.Decimal(Before.EthernetClassUnlisted);
  H.Out.Line("");
  H.Results.Check(Before.BridgeCount >= 2 && Before.EthernetClassUnlisted >= 1,
                  "the machine has bridges and an unlisted Ethernet-class function behind one");

  CONST UINTN First = Watch.Log().Count;
  H.Results.Status(RunDriver(H, RUNTIME_DATA_IMAGE, "BoardPciPolicyDxeRuntimeData.efi", TRUE),
                   EFI_SUCCESS, "driver entry returns EFI_SUCCESS: the boot goes on");
  H.Results.Check(PciExBar() == Q35_PCIEXBAR_FIRMWARE && AcpiBase() == Q35_ACPI_BASE_FIRMWARE,
                  "the firmware's PCI window and ACPI base are back");
  CheckCloseRequests(H, Watch.Log(), First, TRUE);

  PciSnapshot After;
  TakePciSnapshot(&After);
  H.Results.Check(SameSnapshot(&Before, &After),
                  "the walk programmed nothing: every function's header is unchanged");

  UINT64 Published = 0;
  H.Results.Check(TscTables(H, &Published) == 1, "exactly one TSC frequency table");
  // The driver's window is 1 ms of PM timer; under an emulator on a busy host a descheduled
  // moment inside it inflates the count. Up to four more measurements, each by a new instance
  // after the table is withdrawn, tell a slow host from a wrong measurement.
  BOOLEAN Plausible = FALSE;
  for (UINTN Attempt = 1;; ++Attempt) {
    CONST UINT64 Own = HarnessTscRate(H);
    H.Out.Text("# TSC: published ");
    H.Out.Decimal(Published);
    H.Out.Text(" Hz, harness over a Stall ");
    H.Out.Decimal(Own);
    H.Out.Line(" Hz");
    Plausible = Published > 0 && Published <= Own * policy_expect::TSC_PLAUSIBLE_FACTOR &&
                Own <= Published * policy_expect::TSC_PLAUSIBLE_FACTOR;
    if (Plausible || Attempt == TSC_ATTEMPTS ||
        EFI_ERROR(
            H.BootServices->InstallConfigurationTable(&policy_expect::TSC_TABLE_GUID, nullptr))) {
      break;
    }
    RunDriver(H, DEFAULT_IMAGE, "a new instance to measure again", TRUE);
    Published = 0;
    TscTables(H, &Published);
  }
  H.Results.Check(Plausible, "the published frequency is within a factor of two of the harness's");

  H.Results.Status(RunDriver(H, DEFAULT_IMAGE, "a second instance", TRUE), EFI_SUCCESS,
                   "second instance's entry returns EFI_SUCCESS");
  UINT64 Again = 0;
  H.Results.Check(TscTables(H, &Again) == 1 && Again == Published,
                  "the second instance did not measure again");
}

// The harness's own lockbox client, built like the runtime-data driver.
VOID SmmClient(Harness &H, CommunicateWatch &Watch) {
  H.Results.Status(LockboxMessageBufferInit(), EFI_SUCCESS,
                   "the client's runtime-data page was obtained");
  // The service copies only into memory it may write from SMM: a destination in runtime data.
  EFI_PHYSICAL_ADDRESS Destination = 0xFFFFFFFF;
  if (!H.Results.Status(H.BootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1,
                                                      &Destination),
                        EFI_SUCCESS, "a runtime-data page for the fetched bytes")) {
    return;
  }
  UINTN Length = 16;
  CONST UINTN First = Watch.Log().Count;
  H.Results.Status(LockboxFetch(&NEVER_STORED, reinterpret_cast<VOID *>(Destination), &Length),
                   EFI_NOT_FOUND, "a fetch of a name never stored answers EFI_NOT_FOUND");
  // A size query (no destination) is checked like a copy: address 0 is not writable memory.
  H.Results.Status(LockboxFetch(&NEVER_STORED, nullptr, nullptr), EFI_ACCESS_DENIED,
                   "the same with no destination is refused before the lookup");
  CONST UINT8 Data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  H.Results.Status(LockboxStore(&HARNESS_BOX, Data, sizeof(Data)), EFI_ACCESS_DENIED,
                   "a store answers EFI_ACCESS_DENIED: the service is locked");
  CONST CommunicateLog &Log = Watch.Log();
  H.Results.Check(Log.Count == First + 3 && Log.Calls[First].CommSize == 72 &&
                      Log.Calls[First].Command == 3 && Log.Calls[First + 1].Command == 3 &&
                      Log.Calls[First + 2].CommSize == 72 && Log.Calls[First + 2].Command == 1,
                  "fetches and store went out with 72 bytes each");
  H.BootServices->FreePages(Destination, 1);
}

VOID RunSmm(Harness &H) {
  CommunicateWatch Watch(H.BootServices);
  PcdWrapper Pcd(H.BootServices);
  SetupData Setup(H.BootServices);
  if (!H.Results.Status(Watch.Install(), EFI_SUCCESS, "SMM communication is watched")) {
    return;
  }
  if (!H.Results.Status(Pcd.Install(), EFI_SUCCESS, "configuration values wrapped") ||
      !H.Results.Status(Setup.Install(TRUE, FALSE, 0, 0), EFI_SUCCESS, "setup data installed")) {
    return;
  }
  SmmDefaultBuild(H, Pcd, Watch);
  SmmRuntimeDataBuild(H, Pcd, Watch);
  SmmClient(H, Watch);
}

// Without SMM communication: the client reports EFI_NOT_STARTED; the presence device is there.
VOID RunPlain(Harness &H) {
  CommunicateWatch Watch(H.BootServices);
  H.Results.Status(Watch.Install(), EFI_NOT_FOUND, "this firmware has no SMM communication");
  H.Results.Status(LockboxMessageBufferInit(), EFI_SUCCESS, "the client's page was obtained");
  CONST UINT8 Data[4] = {1, 2, 3, 4};
  H.Results.Status(LockboxStore(&HARNESS_BOX, Data, sizeof(Data)), EFI_NOT_STARTED,
                   "a store without SMM communication answers EFI_NOT_STARTED");
  H.Results.Status(LockboxFetch(&NEVER_STORED, nullptr, nullptr), EFI_NOT_STARTED,
                   "a fetch without SMM communication answers EFI_NOT_STARTED");

  PcdWrapper Pcd(H.BootServices);
  SetupData Setup(H.BootServices);
  if (!H.Results.Status(Pcd.Install(), EFI_SUCCESS, "configuration values wrapped") ||
      !H.Results.Status(Setup.Install(TRUE, TRUE, policy_expect::PRESENCE_VENDOR_ID,
                                      policy_expect::PRESENCE_DEVICE_ID),
                        EFI_SUCCESS, "setup data with the presence check installed")) {
    return;
  }
  SetCells(policy_expect::PRESENT_START);
  CellsAre(H, policy_expect::PRESENT_START, "the CMOS at 0x72 keeps what is written to it");
  PciSnapshot Before;
  TakePciSnapshot(&Before);
  H.Results.Status(RunDriver(H, DEFAULT_IMAGE, "BoardPciPolicyDxe.efi", TRUE), EFI_SUCCESS,
                   "the device is present: the entry returns and the boot goes on");
  CellsAre(H, policy_expect::SERIES_CLEARED, "the series was cleared");
  PciSnapshot After;
  TakePciSnapshot(&After);
  H.Results.Check(SameSnapshot(&Before, &After), "the walk programmed nothing");
}

UINT8 ReadSeriesStage(Harness &H) {
  UINT8 Stage = 0;
  UINTN Size = sizeof(Stage);
  CONST EFI_STATUS Status = H.RuntimeServices->GetVariable(SERIES_VARIABLE, &HARNESS_VARIABLE_GUID,
                                                           nullptr, &Size, &Stage);
  return Status == EFI_SUCCESS && Size == sizeof(Stage) ? Stage : 0;
}

EFI_STATUS WriteSeriesStage(Harness &H, UINT8 Stage) {
  return H.RuntimeServices->SetVariable(SERIES_VARIABLE, &HARNESS_VARIABLE_GUID,
                                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                        sizeof(Stage), &Stage);
}

// The missing device: the first boot counts and resets, the second ends the series.
VOID RunPresence(Harness &H) {
  PcdWrapper Pcd(H.BootServices);
  SetupData Setup(H.BootServices);
  if (EFI_ERROR(Pcd.Install()) ||
      EFI_ERROR(Setup.Install(TRUE, TRUE, policy_expect::PRESENCE_VENDOR_ID,
                              policy_expect::PRESENCE_DEVICE_ID))) {
    H.Results.Check(FALSE, "configuration values and setup data installed");
    return;
  }
  CONST UINT8 Stage = ReadSeriesStage(H);
  H.Out.Text("# presence series, boot ");
  H.Out.Decimal(Stage + 1U);
  H.Out.Line("");
  if (Stage == 0) {
    // Nothing is reported before the reset: the report of the boot that finishes counts.
    SetCells(policy_expect::SERIES_START);
    if (EFI_ERROR(WriteSeriesStage(H, 1))) {
      H.Results.Check(FALSE, "series stage stored");
      return;
    }
    CONST EFI_STATUS Status = RunDriver(H, DEFAULT_IMAGE, "BoardPciPolicyDxe.efi", TRUE);
    H.Out.Text("# entry returned ");
    H.Out.Hex(Status);
    H.Out.Line("");
    H.Results.Check(FALSE, "the driver reset the machine while the device was missing");
    return;
  }
  H.Results.Check(Stage == 1, "the series variable names the first boot");
  CellsAre(H, policy_expect::SERIES_AFTER_RESET, "the boot before counted once and reset");
  H.RuntimeServices->SetVariable(SERIES_VARIABLE, &HARNESS_VARIABLE_GUID, 0, 0, nullptr);
  H.Results.Status(RunDriver(H, DEFAULT_IMAGE, "BoardPciPolicyDxe.efi", TRUE), EFI_SUCCESS,
                   "at the limit the entry returns and the boot goes on");
  CellsAre(H, policy_expect::SERIES_CLEARED, "the series was cleared");
}

} // namespace

extern "C" FW_ENTRY_POINT EFI_STATUS EFIAPI PolicyHarnessMain(EFI_HANDLE ImageHandle,
                                                              EFI_SYSTEM_TABLE *SystemTable) {
  Console Out(SystemTable->ConOut);
  Report Results(Out);
  Harness H{ImageHandle, SystemTable, SystemTable->BootServices, SystemTable->RuntimeServices,
            Out,         Results};
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
  H.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  char Mode[16] = {};
  const BOOLEAN HaveMode = FwCfgReadString("opt/boardfw/policy", Mode, sizeof(Mode));
  Out.Line("");
  Out.Text("# BoardPciPolicyDxe harness, run ");
  Out.Line(HaveMode ? Mode : "(none)");
  if (HaveMode && SameText(Mode, "smm")) {
    RunSmm(H);
  } else if (HaveMode && SameText(Mode, "plain")) {
    RunPlain(H);
  } else if (HaveMode && SameText(Mode, "presence")) {
    RunPresence(H);
  } else {
    Results.Check(FALSE, "the host named a known run in opt/boardfw/policy");
  }
  Results.Summary();
  H.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
