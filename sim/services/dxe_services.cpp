// DxeServices: construction, binding, the platform-side helpers and the thunks of the tables.
#include "sim/services/dxe_services.h"

#include "sim/common/status.h"
#include "sim/services/guid_names.h"
#include "sim/machine/machine.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// The services bound on this thread; DxeBinding sets and restores it, and every thunk reads it
// through S(), not through the table it was called from.
thread_local DxeServices *tCurrent = nullptr;

// Shorthand for current(), which aborts when nothing is bound.
DxeServices &S() {
  return DxeServices::current();
}

// Thunks: the EFIAPI entry points firmware calls. Each counts the call for fault injection,
// then does the work in DxeServices.
#define GUARD(name)                                                                                \
  if (auto fault = S().enter(name))                                                                \
  return *fault

// The TPL calls, CopyMem and SetMem are not guarded: they return no EFI_STATUS for an injected
// fault to replace.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL t) {
  return S().raiseTpl(t);
}
VOID EFIAPI RestoreTpl(EFI_TPL t) {
  S().restoreTpl(t);
}
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
                                EFI_PHYSICAL_ADDRESS *a) {
  // GUARD must come first: when the injector answers with a status the thunk returns it and the
  // work below never runs.
  GUARD("AllocatePages");
  return S().allocatePages(t, m, n, a);
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) {
  GUARD("FreePages");
  return S().freePages(a, n);
}
// Members with no model are still guarded, so their calls are counted and a fault plan can target
// them; otherwise they answer with a fixed status.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  GUARD("GetMemoryMap");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID **b) {
  GUARD("AllocatePool");
  return S().allocatePool(t, n, b);
}
EFI_STATUS EFIAPI FreePool(VOID *b) {
  GUARD("FreePool");
  return S().freePool(b);
}
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx,
                              EFI_EVENT *e) {
  GUARD("CreateEvent");
  // Plain CreateEvent goes through the same path with no group, so such an event never joins a
  // group.
  return S().createEvent(type, tpl, fn, ctx, nullptr, e);
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  GUARD("SetTimer");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
  GUARD("WaitForEvent");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT e) {
  GUARD("SignalEvent");
  return S().signalEvent(e);
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) {
  GUARD("CloseEvent");
  return S().closeEvent(e);
}
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT e) {
  GUARD("CheckEvent");
  return S().checkEvent(e);
}
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *h, const EFI_GUID *g, EFI_INTERFACE_TYPE t,
                                           VOID *i) {
  GUARD("InstallProtocolInterface");
  return S().installProtocol(h, g, t, i);
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *) {
  GUARD("ReinstallProtocolInterface");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID *g, VOID *i) {
  GUARD("UninstallProtocolInterface");
  return S().uninstallProtocol(h, g, i);
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i) {
  GUARD("HandleProtocol");
  // Traced after the call so the line shows the outcome; handle number 0 stands for a handle that
  // is not known.
  const EFI_STATUS s = S().handleProtocol(h, g, i);
  if (S().tracing()) {
    const HandleRecord *r = S().handle(h);
    S().svc(fmt::format("HandleProtocol handle {} {} -> {}", r ? r->number : 0, guidLabel(g),
                        statusName(s)));
  }
  return s;
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *g, EFI_EVENT e, VOID **r) {
  GUARD("RegisterProtocolNotify");
  return S().registerProtocolNotify(g, e, r);
}
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *n,
                               EFI_HANDLE *b) {
  GUARD("LocateHandle");
  return S().locateHandle(t, g, k, n, b);
}
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  // LocateDevicePath, ConnectController and DisconnectController answer as if nothing matched.
  GUARD("LocateDevicePath");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *g, VOID *t) {
  GUARD("InstallConfigurationTable");
  return S().installConfigurationTable(g, t);
}
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                            EFI_HANDLE *) {
  GUARD("LoadImage");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  GUARD("StartImage");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  GUARD("Exit");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) {
  GUARD("UnloadImage");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) {
  GUARD("ExitBootServices");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *c) {
  GUARD("GetNextMonotonicCount");
  // A null output pointer is rejected before the counter advances, so no count is used up.
  if (!c)
    return EFI_INVALID_PARAMETER;
  *c = S().nextMonotonicCount();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Stall(UINTN us) {
  GUARD("Stall");
  // Stall does not wait in host time: it advances the virtual clock by microseconds * 1000, so
  // Stall(50) advances it by 50000.
  S().stall(us);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) {
  GUARD("SetWatchdogTimer");
  // The watchdog is accepted and ignored, so firmware that arms it never sees it fire.
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  GUARD("ConnectController");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  GUARD("DisconnectController");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i, EFI_HANDLE, EFI_HANDLE,
                               UINT32) {
  GUARD("OpenProtocol");
  // Agent, controller and attributes are ignored and the call behaves like HandleProtocol; nothing
  // is recorded, so CloseProtocol has nothing to undo and succeeds.
  return S().handleProtocol(h, g, i);
}
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE) {
  GUARD("CloseProtocol");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  GUARD("OpenProtocolInformation");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID ***, UINTN *) {
  GUARD("ProtocolsPerHandle");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *n,
                                     EFI_HANDLE **b) {
  GUARD("LocateHandleBuffer");
  const EFI_STATUS s = S().locateHandleBuffer(t, g, k, n, b);
  // The count is read only when its pointer is non-null; on any failure after the argument check
  // locateHandleBuffer has set it to 0.
  if (S().tracing())
    S().svc(fmt::format("LocateHandleBuffer {} -> {} ({} handles)", guidLabel(g), statusName(s),
                        n ? *n : 0));
  return s;
}
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *g, VOID *r, VOID **i) {
  GUARD("LocateProtocol");
  return S().locateProtocol(g, r, i);
}
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *, ...) {
  GUARD("InstallMultipleProtocolInterfaces");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE, ...) {
  GUARD("UninstallMultipleProtocolInterfaces");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CalculateCrc32(VOID *d, UINTN n, UINT32 *c) {
  GUARD("CalculateCrc32");
  // A zero length is refused along with null pointers before crc32 is reached.
  if (!d || !c || n == 0)
    return EFI_INVALID_PARAMETER;
  *c = crc32(static_cast<const uint8_t *>(d), n);
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMem(VOID *d, VOID *s, UINTN n) {
  // memmove, so overlapping source and destination copy correctly, as CopyMem must allow.
  std::memmove(d, s, n);
}
VOID EFIAPI SetMem(VOID *b, UINTN n, UINT8 v) {
  std::memset(b, v, n);
}
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                const EFI_GUID *group, EFI_EVENT *e) {
  GUARD("CreateEventEx");
  return S().createEvent(type, tpl, fn, ctx, group, e);
}

// Runtime services.
EFI_STATUS EFIAPI GetTime(EFI_TIME *t, EFI_TIME_CAPABILITIES *) {
  GUARD("GetTime");
  if (!t)
    return EFI_INVALID_PARAMETER;
  // Zeroed first, so every field not set below reads 0; the time reported is fixed and does not
  // follow the virtual clock.
  std::memset(t, 0, sizeof *t);
  t->Year = 2026;
  t->Month = 1;
  t->Day = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTime(EFI_TIME *) {
  GUARD("SetTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  GUARD("GetWakeupTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) {
  GUARD("SetWakeupTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  GUARD("SetVirtualAddressMap");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) {
  GUARD("ConvertPointer");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetVariable(const CHAR16 *n, const EFI_GUID *g, UINT32 *a, UINTN *s, VOID *d) {
  GUARD("GetVariable");
  return S().getVariable(n, g, a, s, d);
}
EFI_STATUS EFIAPI GetNextVariableName(UINTN *s, CHAR16 *n, EFI_GUID *g) {
  GUARD("GetNextVariableName");
  return S().getNextVariableName(s, n, g);
}
EFI_STATUS EFIAPI SetVariable(const CHAR16 *n, const EFI_GUID *g, UINT32 a, UINTN s,
                              const VOID *d) {
  GUARD("SetVariable");
  return S().setVariable(n, g, a, s, d);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) {
  GUARD("GetNextHighMonotonicCount");
  return EFI_UNSUPPORTED;
}
VOID EFIAPI ResetSystem(EFI_RESET_TYPE t, EFI_STATUS s, UINTN, VOID *) {
  // A fault injected here makes the reset come back, as a broken reset would.
  if (S().enter("ResetSystem"))
    return;
  // resetSystem does not return: it long-jumps to the innermost runUntilReset.
  S().resetSystem(t, s);
}
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  GUARD("UpdateCapsule");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                           EFI_RESET_TYPE *) {
  GUARD("QueryCapsuleCapabilities");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  GUARD("QueryVariableInfo");
  return EFI_UNSUPPORTED;
}

#undef GUARD

} // namespace

// Aborts with a message rather than failing the call, since a thunk with no bound services has no
// state to work on.
DxeServices &DxeServices::current() {
  if (!tCurrent) {
    std::fputs("boardsim: a firmware service was called with no DXE services bound\n", stderr);
    std::abort();
  }
  return *tCurrent;
}

// Null when nothing is bound, for callers that must check without aborting.
DxeServices *DxeServices::bound() {
  return tCurrent;
}

// With a shared arena freed blocks are poisoned; with none, the services' own memory makes freed
// blocks inaccessible.
DxeServices::DxeServices(uint32_t systemTableRevision, std::shared_ptr<VariableStore> variables,
                         std::shared_ptr<FaultInjector> faults, Trace &trace, VirtualClock &clock,
                         std::shared_ptr<LowMemoryArena> arena)
    : variables_(std::move(variables)), faults_(std::move(faults)), trace_(trace), clock_(clock),
      memory_(arena, arena ? FreedBlocks::Poisoned : FreedBlocks::Inaccessible) {
  EFI_BOOT_SERVICES &b = bootServices_;
  b.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // All three headers carry the revision passed in, and each HeaderSize is the size of its struct
  // here.
  b.Hdr.Revision = systemTableRevision;
  b.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  // The tables hold the file-local thunks, which find their services through the thread's binding,
  // so a table is usable only while its DxeServices is bound on the calling thread.
  b.RaiseTPL = RaiseTpl;
  b.RestoreTPL = RestoreTpl;
  b.AllocatePages = AllocatePages;
  b.FreePages = FreePages;
  b.GetMemoryMap = GetMemoryMap;
  b.AllocatePool = AllocatePool;
  b.FreePool = FreePool;
  b.CreateEvent = CreateEvent;
  b.SetTimer = SetTimer;
  b.WaitForEvent = WaitForEvent;
  b.SignalEvent = SignalEvent;
  b.CloseEvent = CloseEvent;
  b.CheckEvent = CheckEvent;
  b.InstallProtocolInterface = InstallProtocolInterface;
  b.ReinstallProtocolInterface = ReinstallProtocolInterface;
  b.UninstallProtocolInterface = UninstallProtocolInterface;
  b.HandleProtocol = HandleProtocol;
  b.RegisterProtocolNotify = RegisterProtocolNotify;
  b.LocateHandle = LocateHandle;
  b.LocateDevicePath = LocateDevicePath;
  b.InstallConfigurationTable = InstallConfigurationTable;
  b.LoadImage = LoadImage;
  b.StartImage = StartImage;
  b.Exit = Exit;
  b.UnloadImage = UnloadImage;
  b.ExitBootServices = ExitBootServices;
  b.GetNextMonotonicCount = GetNextMonotonicCount;
  b.Stall = Stall;
  b.SetWatchdogTimer = SetWatchdogTimer;
  b.ConnectController = ConnectController;
  b.DisconnectController = DisconnectController;
  b.OpenProtocol = OpenProtocol;
  b.CloseProtocol = CloseProtocol;
  b.OpenProtocolInformation = OpenProtocolInformation;
  b.ProtocolsPerHandle = ProtocolsPerHandle;
  b.LocateHandleBuffer = LocateHandleBuffer;
  b.LocateProtocol = LocateProtocol;
  b.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  b.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  b.CalculateCrc32 = CalculateCrc32;
  b.CopyMem = CopyMem;
  b.SetMem = SetMem;
  b.CreateEventEx = CreateEventEx;

  EFI_RUNTIME_SERVICES &r = runtimeServices_;
  r.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  r.Hdr.Revision = systemTableRevision;
  r.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  r.GetTime = GetTime;
  r.SetTime = SetTime;
  r.GetWakeupTime = GetWakeupTime;
  r.SetWakeupTime = SetWakeupTime;
  r.SetVirtualAddressMap = SetVirtualAddressMap;
  r.ConvertPointer = ConvertPointer;
  r.GetVariable = GetVariable;
  r.GetNextVariableName = GetNextVariableName;
  r.SetVariable = SetVariable;
  r.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  r.ResetSystem = ResetSystem;
  r.UpdateCapsule = UpdateCapsule;
  r.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  r.QueryVariableInfo = QueryVariableInfo;

  EFI_SYSTEM_TABLE &st = systemTable_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = systemTableRevision;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st.FirmwareVendor = firmwareVendor_;
  st.FirmwareRevision = 1;
  // The system table points at members of this object, so the tables and their pointers are valid
  // only while it lives.
  st.BootServices = &bootServices_;
  st.RuntimeServices = &runtimeServices_;
  // Starts with no configuration tables; installConfigurationTable keeps these two fields in step
  // afterwards.
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
}

DxeServices::~DxeServices() = default;

// Bindings nest: each saves the one before and puts it back when destroyed, so they must end in
// reverse order of creation.
DxeBinding::DxeBinding(DxeServices &services) : previous_(tCurrent) {
  tCurrent = &services;
}
DxeBinding::~DxeBinding() {
  tCurrent = previous_;
}

std::optional<EFI_STATUS> DxeServices::enter(ServiceName service) {
  // Each guarded call is counted under its id whether or not a fault follows; a returned status
  // makes the thunk skip the work, and only injected faults are traced here.
  auto fault = faults_->onCall(service.id);
  if (fault && trace_.enabled())
    svc(fmt::format("{} -> {} (injected fault)", service.str(), statusName(*fault)));
  return fault;
}

// Every service line goes to the trace with the "svc " prefix; callers check tracing() before
// formatting one.
void DxeServices::svc(const std::string &line) {
  trace_.note("svc " + line);
}

// After a notify function returns, the current phase header is written again, so the lines that
// follow appear under the phase once more.
void DxeServices::endNotify() {
  if (tracing() && !phaseHeader_.empty())
    trace_.note(phaseHeader_);
}

void DxeServices::markUnloaded(std::vector<AddressRange> ranges, std::string module) {
  // Images are kept in marking order; mayCall and unloadedModuleAt scan them in that order, so the
  // first image whose range holds an address names it.
  unloaded_.push_back({std::move(module), std::move(ranges)});
}

std::optional<std::string> DxeServices::unloadedModuleAt(const void *fn) const {
  const auto address = reinterpret_cast<uint64_t>(fn);
  for (const UnloadedImage &image : unloaded_)
    for (const AddressRange &r : image.ranges)
      if (r.contains(address))
        return image.module;
  return std::nullopt;
}

// An address inside any unloaded image's ranges is refused, traced and kept in blockedCalls_;
// every other address is allowed.
bool DxeServices::mayCall(const void *fn, std::string what) {
  const auto address = reinterpret_cast<uint64_t>(fn);
  for (const UnloadedImage &image : unloaded_)
    for (const AddressRange &r : image.ranges)
      if (r.contains(address)) {
        // Image addresses change from run to run; the offset into the image does not.
        const std::string where =
            fmt::format("{}+{:#x}", image.module, address - image.ranges.front().begin);
        if (tracing())
          svc(fmt::format("blocked {} at {}: {} was unloaded", what, where, image.module));
        blockedCalls_.push_back({std::move(what), image.module, address, where});
        return false;
      }
  return true;
}

void DxeServices::stall(UINTN microseconds) {
  // The widening to 64 bits happens before the multiply.
  clock_.advance(uint64_t{microseconds} * 1000);
}

// Runs call(arg) and returns false when it returns normally, true when a ResetSystem inside it
// ended it early.
bool DxeServices::runUntilReset(void (*call)(void *), void *arg) {
  std::jmp_buf point;
  // Each call installs its own jump point and puts the outer one back on both exits, so nested
  // guarded calls unwind to the innermost.
  std::jmp_buf *outer = resetPoint_;
  resetPoint_ = &point;
  // Nothing with a destructor lives between here and the longjmp in resetSystem: the frames in
  // between are firmware code and the thunk.
  if (setjmp(point) != 0) {
    resetPoint_ = outer;
    return true;
  }
  call(arg);
  resetPoint_ = outer;
  return false;
}

// For a caller that caught a reset in an inner runUntilReset and must end the outer call too: it
// jumps to the point now current, and aborts when there is none.
void DxeServices::passResetOutward() {
  if (!resetPoint_) {
    std::fputs("boardsim: a reset to pass on outside a guarded firmware call\n", stderr);
    std::abort();
  }
  std::longjmp(*resetPoint_, 1);
}

void DxeServices::resetSystem(EFI_RESET_TYPE type, EFI_STATUS status) {
  // Stored before the jump, so reset_ holds the type and status once runUntilReset has returned
  // true.
  reset_ = ResetRecord{static_cast<uint32_t>(type), status};
  if (trace_.enabled())
    svc(fmt::format("ResetSystem type {} status {}", static_cast<unsigned>(type),
                    statusName(status)));
  // Without a guarded call there is no frame to return to, so the run aborts with a message
  // instead of jumping.
  if (!resetPoint_) {
    std::fputs("boardsim: ResetSystem called outside a guarded firmware call\n", stderr);
    std::abort();
  }
  std::longjmp(*resetPoint_, 1);
}

} // namespace sim
