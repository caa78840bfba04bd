// DxeServices: construction, binding, the platform-side helpers and the thunks of the tables.
#include "sim/services/dxe/dxe_services.h"

#include "sim/common/status.h"
#include "sim/services/core/guid_names.h"
#include "sim/services/core/host_functions.h"
#include "sim/machine/machine.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// This per-thread pointer names the services every thunk acts on. DxeBinding sets it and restores
// it.
thread_local DxeServices *tCurrent = nullptr;

// Aborts through current() if a thunk runs on a thread with no bound services.
DxeServices &S() {
  return DxeServices::current();
}

// Thunks: the EFIAPI entry points firmware calls. Each counts the call for fault injection,
// then does the work in DxeServices.
#define GUARD(name)                                                                                \
  if (auto fault = S().enter(name))                                                                \
  return *fault

// A member this stand-in does not offer: counted, traced, and answered with `status`.
#define ANSWER(name, status)                                                                       \
  GUARD(name);                                                                                     \
  return S().answer(name, status)

// Used only for trace text. Any value outside the three known types prints a placeholder instead
// of a number.
const char *allocateTypeName(EFI_ALLOCATE_TYPE t) {
  switch (t) {
  case AllocateAnyPages:
    return "AllocateAnyPages";
  case AllocateMaxAddress:
    return "AllocateMaxAddress";
  case AllocateAddress:
    return "AllocateAddress";
  default:
    return "(invalid type)";
  }
}

// This thunk is not guarded, so TPL calls are never counted for fault injection. The trace shows
// the level asked for and the level it returns.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL t) {
  const EFI_TPL old = S().raiseTpl(t);
  if (S().tracing())
    S().svc(fmt::format("RaiseTPL {} -> {}", tplName(t), tplName(old)));
  return old;
}
// The trace line is written before the restore, so it precedes anything restoreTpl itself writes
// to the trace.
VOID EFIAPI RestoreTpl(EFI_TPL t) {
  if (S().tracing())
    S().svc(fmt::format("RestoreTPL {}", tplName(t)));
  S().restoreTpl(t);
}
// The requested address is read before the call because allocatePages overwrites *a on success.
// The trace then shows both the address asked for and the one given; a null a is traced as 0.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
                                EFI_PHYSICAL_ADDRESS *a) {
  GUARD("AllocatePages");
  const EFI_PHYSICAL_ADDRESS asked = a ? *a : 0;
  const EFI_STATUS s = S().allocatePages(t, m, n, a);
  if (S().tracing())
    S().svc(fmt::format("AllocatePages {} {:#x} memory type {} pages {} -> {}{}",
                        allocateTypeName(t), asked, memoryTypeName(m), n, statusName(s),
                        s == EFI_SUCCESS ? fmt::format(" {:#x}", *a) : ""));
  return s;
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) {
  GUARD("FreePages");
  const EFI_STATUS s = S().freePages(a, n);
  if (S().tracing())
    S().svc(fmt::format("FreePages {:#x} pages {} -> {}", a, n, statusName(s)));
  return s;
}
// The call is counted, traced and answered with EFI_UNSUPPORTED, and none of the output pointers
// are written.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  ANSWER("GetMemoryMap", EFI_UNSUPPORTED);
}
// The pointer is traced only on success. On EFI_INVALID_PARAMETER, b may itself be null.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID **b) {
  GUARD("AllocatePool");
  const EFI_STATUS s = S().allocatePool(t, n, b);
  if (S().tracing())
    S().svc(fmt::format("AllocatePool memory type {} size {:#x} -> {}{}", memoryTypeName(t), n,
                        statusName(s), s == EFI_SUCCESS ? fmt::format(" {}", *b) : ""));
  return s;
}
// Tracing happens inside freePool, which also records a null free.
EFI_STATUS EFIAPI FreePool(VOID *b) {
  GUARD("FreePool");
  return S().freePool(b);
}
// Passes a null group; CreateEventEx shares the same path and passes its group.
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx,
                              EFI_EVENT *e) {
  GUARD("CreateEvent");
  return S().createEvent(type, tpl, fn, ctx, nullptr, e);
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  ANSWER("SetTimer", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
  ANSWER("WaitForEvent", EFI_UNSUPPORTED);
}
// Number 0 means the event is unknown, and numbers start at 1, hence the index number - 1. The
// status in the trace is inferred from the open flag rather than taken from signalEvent's result.
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT e) {
  GUARD("SignalEvent");
  // Noted before the notifications it runs, which follow under their own headers.
  const uint32_t number = S().eventNumber(e);
  const bool open = number != 0 && !S().events()[number - 1]->closed;
  if (S().tracing())
    S().svc(fmt::format("SignalEvent {} -> {}", number,
                        statusName(open ? EFI_SUCCESS : EFI_INVALID_PARAMETER)));
  return S().signalEvent(e);
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) {
  GUARD("CloseEvent");
  return S().closeEvent(e);
}
// The event number is read after checkEvent, for the trace only.
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT e) {
  GUARD("CheckEvent");
  const EFI_STATUS s = S().checkEvent(e);
  if (S().tracing())
    S().svc(fmt::format("CheckEvent {} -> {}", S().eventNumber(e), statusName(s)));
  return s;
}
// The trace line is written inside installProtocol.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *h, const EFI_GUID *g, EFI_INTERFACE_TYPE t,
                                           VOID *i) {
  GUARD("InstallProtocolInterface");
  return S().installProtocol(h, g, t, i);
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *) {
  ANSWER("ReinstallProtocolInterface", EFI_UNSUPPORTED);
}
// The handle record is looked up before uninstalling, while the database still holds it, so the
// trace can show its number.
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID *g, VOID *i) {
  GUARD("UninstallProtocolInterface");
  const HandleRecord *r = S().handle(h);
  const EFI_STATUS s = S().uninstallProtocol(h, g, i);
  if (S().tracing())
    S().svc(fmt::format("UninstallProtocolInterface handle {} {} -> {}", r ? r->number : 0,
                        guidLabel(g), statusName(s)));
  return s;
}
// The record is looked up only when tracing, and an unknown handle shows as 0.
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i) {
  GUARD("HandleProtocol");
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
  const EFI_STATUS s = S().registerProtocolNotify(g, e, r);
  if (S().tracing())
    S().svc(fmt::format("RegisterProtocolNotify {} event {} -> {}", guidLabel(g),
                        S().eventNumber(e), statusName(s)));
  return s;
}
// The search type is traced as its integer value.
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *n,
                               EFI_HANDLE *b) {
  GUARD("LocateHandle");
  const EFI_STATUS s = S().locateHandle(t, g, k, n, b);
  if (S().tracing())
    S().svc(fmt::format("LocateHandle search type {} {} -> {}", static_cast<int>(t), guidLabel(g),
                        statusName(s)));
  return s;
}
// No device path is ever matched.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  ANSWER("LocateDevicePath", EFI_NOT_FOUND);
}
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *g, VOID *t) {
  GUARD("InstallConfigurationTable");
  const EFI_STATUS s = S().installConfigurationTable(g, t);
  if (S().tracing())
    S().svc(fmt::format("InstallConfigurationTable {} {} -> {}", guidLabel(g), t, statusName(s)));
  return s;
}
// Image loading, starting, exit and unload are all answered EFI_UNSUPPORTED without touching their
// arguments.
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                            EFI_HANDLE *) {
  ANSWER("LoadImage", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  ANSWER("StartImage", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  ANSWER("Exit", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) {
  ANSWER("UnloadImage", EFI_UNSUPPORTED);
}
// ExitBootServices is refused, so boot services stay available to the caller.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) {
  ANSWER("ExitBootServices", EFI_UNSUPPORTED);
}
// The counter itself is kept by the services. A null output pointer is refused before the count is
// advanced.
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *c) {
  GUARD("GetNextMonotonicCount");
  if (!c)
    return S().answer("GetNextMonotonicCount", EFI_INVALID_PARAMETER);
  *c = S().nextMonotonicCount();
  return S().answer("GetNextMonotonicCount", EFI_SUCCESS);
}
// Advances the virtual clock instead of sleeping, and always succeeds once past the fault guard.
EFI_STATUS EFIAPI Stall(UINTN us) {
  GUARD("Stall");
  if (S().tracing())
    S().svc(fmt::format("Stall {} us -> {}", us, statusName(EFI_SUCCESS)));
  S().stall(us);
  return EFI_SUCCESS;
}
// Reports success, but no watchdog is armed.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) {
  ANSWER("SetWatchdogTimer", EFI_SUCCESS);
}
// Controller connection is not modelled, and both calls report that nothing was found.
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  ANSWER("ConnectController", EFI_NOT_FOUND);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  ANSWER("DisconnectController", EFI_NOT_FOUND);
}
// Uses the same lookup as HandleProtocol. The agent, controller and attribute arguments are
// ignored, which is why CloseProtocol can simply succeed.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i, EFI_HANDLE, EFI_HANDLE,
                               UINT32) {
  GUARD("OpenProtocol");
  const EFI_STATUS s = S().handleProtocol(h, g, i);
  if (S().tracing()) {
    const HandleRecord *r = S().handle(h);
    S().svc(fmt::format("OpenProtocol handle {} {} -> {}", r ? r->number : 0, guidLabel(g),
                        statusName(s)));
  }
  return s;
}
// Succeeds because OpenProtocol records no open to undo.
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE) {
  ANSWER("CloseProtocol", EFI_SUCCESS);
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  ANSWER("OpenProtocolInformation", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID ***, UINTN *) {
  ANSWER("ProtocolsPerHandle", EFI_UNSUPPORTED);
}
// n may be null, so the count in the trace falls back to 0.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *n,
                                     EFI_HANDLE **b) {
  GUARD("LocateHandleBuffer");
  const EFI_STATUS s = S().locateHandleBuffer(t, g, k, n, b);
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
  ANSWER("InstallMultipleProtocolInterfaces", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE, ...) {
  ANSWER("UninstallMultipleProtocolInterfaces", EFI_UNSUPPORTED);
}
// A zero length or a null pointer is refused before the CRC is computed.
EFI_STATUS EFIAPI CalculateCrc32(VOID *d, UINTN n, UINT32 *c) {
  GUARD("CalculateCrc32");
  if (!d || !c || n == 0)
    return S().answer("CalculateCrc32", EFI_INVALID_PARAMETER);
  *c = crc32(static_cast<const uint8_t *>(d), n);
  return S().answer("CalculateCrc32", EFI_SUCCESS);
}
// memmove allows the two ranges to overlap. Like the TPL calls and SetMem, this thunk is not
// guarded.
VOID EFIAPI CopyMem(VOID *d, VOID *s, UINTN n) {
  if (S().tracing())
    S().svc(fmt::format("CopyMem {} {} size {:#x}", d, s, n));
  std::memmove(d, s, n);
}
VOID EFIAPI SetMem(VOID *b, UINTN n, UINT8 v) {
  if (S().tracing())
    S().svc(fmt::format("SetMem {} size {:#x} value {:#04x}", b, n, v));
  std::memset(b, v, n);
}
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                const EFI_GUID *group, EFI_EVENT *e) {
  GUARD("CreateEventEx");
  return S().createEvent(type, tpl, fn, ctx, group, e);
}

// Runtime services.
EFI_STATUS EFIAPI GetTime(EFI_TIME *t, EFI_TIME_CAPABILITIES *) {
  // The whole EFI_TIME is zeroed and then given a fixed year, month and day, so the time of day,
  // nanoseconds, zone and daylight fields are all zero. The virtual clock is not read, and the
  // capabilities pointer is ignored.
  GUARD("GetTime");
  if (!t)
    return S().answer("GetTime", EFI_INVALID_PARAMETER);
  std::memset(t, 0, sizeof *t);
  t->Year = 2026;
  t->Month = 1;
  t->Day = 1;
  return S().answer("GetTime", EFI_SUCCESS);
}
EFI_STATUS EFIAPI SetTime(EFI_TIME *) {
  ANSWER("SetTime", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  ANSWER("GetWakeupTime", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) {
  ANSWER("SetWakeupTime", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  ANSWER("SetVirtualAddressMap", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) {
  ANSWER("ConvertPointer", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetVariable(const CHAR16 *n, const EFI_GUID *g, UINT32 *a, UINTN *s, VOID *d) {
  GUARD("GetVariable");
  return S().getVariable(n, g, a, s, d);
}
// getNextVariableName writes no trace itself, so its status goes through answer to be traced.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *s, CHAR16 *n, EFI_GUID *g) {
  GUARD("GetNextVariableName");
  return S().answer("GetNextVariableName", S().getNextVariableName(s, n, g));
}
EFI_STATUS EFIAPI SetVariable(const CHAR16 *n, const EFI_GUID *g, UINT32 a, UINTN s,
                              const VOID *d) {
  GUARD("SetVariable");
  return S().setVariable(n, g, a, s, d);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) {
  ANSWER("GetNextHighMonotonicCount", EFI_UNSUPPORTED);
}
// enter is checked directly, so the injected status is discarded and the call simply returns.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE t, EFI_STATUS s, UINTN, VOID *) {
  // A fault injected here makes the reset come back, as a broken reset would.
  if (S().enter("ResetSystem"))
    return;
  // resetSystem does not return; it unwinds by throwing.
  S().resetSystem(t, s);
}
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  ANSWER("UpdateCapsule", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                           EFI_RESET_TYPE *) {
  ANSWER("QueryCapsuleCapabilities", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  ANSWER("QueryVariableInfo", EFI_UNSUPPORTED);
}

#undef ANSWER
#undef GUARD

// Expands to the thunk's address and its name as a string, the first two arguments of
// hostFunction.
#define FN(f) reinterpret_cast<const void *>(&f), #f
// The spec for an argument passed through as a plain value.
constexpr ArgSpec V = value();

} // namespace

// Describes each boot-service thunk for the host-call layer: its return kind and one spec per
// parameter. As the parameter positions show, SizedAt names the 0-based position of a pointer to
// the size, and SizedBy the position of a size passed by value. For example, LocateHandle's buffer
// is sized by *bufferSize at position 3, and CopyMem's two buffers by n at position 2.
std::span<const HostFunction> bootServiceFunctions() {
  static const HostFunction kList[] = {
      hostFunction(FN(RaiseTpl), Returns::Value, {V}),
      hostFunction(FN(RestoreTpl), Returns::Nothing, {V}),
      hostFunction(FN(AllocatePages), Returns::Status, {V, V, V, updateFixed(8)}),
      hostFunction(FN(FreePages), Returns::Status, {V, V}),
      hostFunction(FN(GetMemoryMap), Returns::Status, {V, V, V, V, V}),
      hostFunction(FN(AllocatePool), Returns::Status, {V, V, writeFixed(8)}),
      hostFunction(FN(FreePool), Returns::Status, {V}),
      hostFunction(FN(CreateEvent), Returns::Status, {V, V, V, V, writeFixed(8)}),
      hostFunction(FN(SetTimer), Returns::Status, {V, V, V}),
      hostFunction(FN(WaitForEvent), Returns::Status, {V, V, V}),
      hostFunction(FN(SignalEvent), Returns::Status, {V}),
      hostFunction(FN(CloseEvent), Returns::Status, {V}),
      hostFunction(FN(CheckEvent), Returns::Status, {V}),
      hostFunction(FN(InstallProtocolInterface), Returns::Status, {updateFixed(8), guid(), V, V}),
      hostFunction(FN(ReinstallProtocolInterface), Returns::Status, {V, V, V, V}),
      hostFunction(FN(UninstallProtocolInterface), Returns::Status, {V, guid(), V}),
      hostFunction(FN(HandleProtocol), Returns::Status, {V, guid(), writeFixed(8)}),
      hostFunction(FN(RegisterProtocolNotify), Returns::Status, {guid(), V, writeFixed(8)}),
      hostFunction(FN(LocateHandle), Returns::Status,
                   {V, guid(true), V, updateFixed(8), writeSizedAt(3, true)}),
      hostFunction(FN(LocateDevicePath), Returns::Status, {V, V, V}),
      hostFunction(FN(InstallConfigurationTable), Returns::Status, {guid(), V}),
      hostFunction(FN(LoadImage), Returns::Status, {V, V, V, V, V, V}),
      hostFunction(FN(StartImage), Returns::Status, {V, V, V}),
      hostFunction(FN(Exit), Returns::Status, {V, V, V, V}),
      hostFunction(FN(UnloadImage), Returns::Status, {V}),
      hostFunction(FN(ExitBootServices), Returns::Status, {V, V}),
      hostFunction(FN(GetNextMonotonicCount), Returns::Status, {writeFixed(8, true)}),
      hostFunction(FN(Stall), Returns::Status, {V}),
      hostFunction(FN(SetWatchdogTimer), Returns::Status, {V, V, V, V}),
      hostFunction(FN(ConnectController), Returns::Status, {V, V, V, V}),
      hostFunction(FN(DisconnectController), Returns::Status, {V, V, V}),
      hostFunction(FN(OpenProtocol), Returns::Status, {V, guid(), writeFixed(8), V, V, V}),
      hostFunction(FN(CloseProtocol), Returns::Status, {V, V, V, V}),
      hostFunction(FN(OpenProtocolInformation), Returns::Status, {V, V, V, V}),
      hostFunction(FN(ProtocolsPerHandle), Returns::Status, {V, V, V}),
      hostFunction(FN(LocateHandleBuffer), Returns::Status,
                   {V, guid(true), V, writeFixed(8), writeFixed(8)}),
      hostFunction(FN(LocateProtocol), Returns::Status, {guid(), V, writeFixed(8)}),
      hostFunction(FN(InstallMultipleProtocolInterfaces), Returns::Status, {V}),
      hostFunction(FN(UninstallMultipleProtocolInterfaces), Returns::Status, {V}),
      hostFunction(FN(CalculateCrc32), Returns::Status,
                   {readSizedBy(1, true), V, writeFixed(4, true)}),
      hostFunction(FN(CopyMem), Returns::Nothing, {writeSizedBy(2), readSizedBy(2), V}),
      hostFunction(FN(SetMem), Returns::Nothing, {writeSizedBy(1), V, V}),
      hostFunction(FN(CreateEventEx), Returns::Status, {V, V, V, V, guid(true), writeFixed(8)}),
  };
  return kList;
}

// The same scheme for the runtime thunks. GetVariable's data is sized by *size at position 3, and
// GetNextVariableName's name by *nameSize at position 0.
std::span<const HostFunction> runtimeServiceFunctions() {
  static const HostFunction kList[] = {
      hostFunction(FN(GetTime), Returns::Status, {writeFixed(sizeof(EFI_TIME), true), V}),
      hostFunction(FN(SetTime), Returns::Status, {V}),
      hostFunction(FN(GetWakeupTime), Returns::Status, {V, V, V}),
      hostFunction(FN(SetWakeupTime), Returns::Status, {V, V}),
      hostFunction(FN(SetVirtualAddressMap), Returns::Status, {V, V, V, V}),
      hostFunction(FN(ConvertPointer), Returns::Status, {V, V}),
      hostFunction(FN(GetVariable), Returns::Status,
                   {string16(), guid(), writeFixed(4, true), updateFixed(8), writeSizedAt(3)}),
      hostFunction(FN(GetNextVariableName), Returns::Status,
                   {updateFixed(8), updateSizedAt(0), updateFixed(16)}),
      hostFunction(FN(SetVariable), Returns::Status, {string16(), guid(), V, V, readSizedBy(3)}),
      hostFunction(FN(GetNextHighMonotonicCount), Returns::Status, {V}),
      hostFunction(FN(ResetSystem), Returns::Nothing, {V, V, V, V}),
      hostFunction(FN(UpdateCapsule), Returns::Status, {V, V, V}),
      hostFunction(FN(QueryCapsuleCapabilities), Returns::Status, {V, V, V, V}),
      hostFunction(FN(QueryVariableInfo), Returns::Status, {V, V, V, V}),
  };
  return kList;
}

#undef FN

// Aborts with a message instead of handing back a null reference when no services are bound on
// this thread.
DxeServices &DxeServices::current() {
  if (!tCurrent) {
    std::fputs("boardsim: a firmware service was called with no DXE services bound\n", stderr);
    std::abort();
  }
  return *tCurrent;
}

// Unlike current(), this returns null when nothing is bound, so callers can test for a binding.
DxeServices *DxeServices::bound() {
  return tCurrent;
}

// Takes the caller's handed-object store or makes a new one. The service tables and configuration
// tables sit in it with read access for firmware, and the call answers with read-write access.
// With an arena, freed blocks are poisoned; without one, they are made inaccessible.
DxeServices::DxeServices(uint32_t systemTableRevision, std::shared_ptr<VariableStore> variables,
                         std::shared_ptr<FaultInjector> faults, Trace &trace, VirtualClock &clock,
                         std::shared_ptr<LowMemoryArena> arena,
                         std::shared_ptr<HandedObjects> handed)
    : handed_(handed ? std::move(handed) : std::make_shared<HandedObjects>()),
      tables_(handed_, FirmwareAccess::Read, HandedKind::Tables),
      configTables_(handed_, FirmwareAccess::Read, HandedKind::ConfigurationTables),
      callAnswers_(handed_, FirmwareAccess::ReadWrite, HandedKind::CallAnswers),
      variables_(std::move(variables)), faults_(std::move(faults)), trace_(trace), clock_(clock),
      memory_(arena, arena ? FreedBlocks::Poisoned : FreedBlocks::Inaccessible) {
  // Every boot-service slot set below points at a thunk from this file, and each thunk finds these
  // services through tCurrent rather than through the table.
  EFI_BOOT_SERVICES &b = tables_->boot;
  b.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  b.Hdr.Revision = systemTableRevision;
  b.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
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

  // The runtime table carries the same revision as the system table passed to the constructor.
  EFI_RUNTIME_SERVICES &r = tables_->runtime;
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

  // std::end of a string literal includes its terminating NUL, so the vendor string is copied
  // already terminated. vendor must hold at least that many characters.
  std::copy(std::begin(u"boardsim"), std::end(u"boardsim"), tables_->vendor);
  EFI_SYSTEM_TABLE &st = tables_->system;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = systemTableRevision;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st.FirmwareVendor = tables_->vendor;
  st.FirmwareRevision = 1;
  st.BootServices = &tables_->boot;
  st.RuntimeServices = &tables_->runtime;
  // The table starts empty, and installConfigurationTable keeps these two fields current.
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
}

DxeServices::~DxeServices() = default;

// The previous binding is saved, so bindings nest on one thread and each destructor restores the
// one before it.
DxeBinding::DxeBinding(DxeServices &services) : previous_(tCurrent) {
  tCurrent = &services;
}
DxeBinding::~DxeBinding() {
  tCurrent = previous_;
}

// Asks the fault injector about this call by service id. A returned status means the thunk returns
// it at once instead of doing the work; an empty optional lets the call proceed.
std::optional<EFI_STATUS> DxeServices::enter(ServiceName service) {
  auto fault = faults_->onCall(service.id);
  if (fault && trace_.enabled())
    svc(fmt::format("{} -> {} (injected fault)", service.str(), statusName(*fault)));
  return fault;
}

// Every service trace line carries the "svc " prefix.
void DxeServices::svc(const std::string &line) {
  trace_.note("svc " + line);
}

// Traces the name and status, then hands the status back, so a thunk can return the result of
// answer directly.
EFI_STATUS DxeServices::answer(ServiceName service, EFI_STATUS status) {
  if (tracing())
    svc(fmt::format("{} -> {}", service.str(), statusName(status)));
  return status;
}

uint32_t DxeServices::eventNumber(EFI_EVENT event) const {
  return events_.number(event);
}

// Writes the saved phase header again, if one is set, so trace lines after a notification run fall
// back under it.
void DxeServices::endNotify() {
  if (!phaseHeader_.empty())
    trace_.noteLine(phaseHeader_);
}

// Records the address ranges of an unloaded module, so that calls into them can later be named or
// blocked.
void DxeServices::markUnloaded(std::vector<AddressRange> ranges, std::string module) {
  unloaded_.push_back({std::move(module), std::move(ranges)});
}

// The first recorded image whose range contains the address wins. std::nullopt means the address
// lies in no unloaded image.
std::optional<std::string> DxeServices::unloadedModuleAt(const void *fn) const {
  const auto address = reinterpret_cast<uint64_t>(fn);
  for (const UnloadedImage &image : unloaded_)
    for (const AddressRange &r : image.ranges)
      if (r.contains(address))
        return image.module;
  return std::nullopt;
}

// Returns false and logs a blocked call when fn lies in an unloaded image. The offset is taken
// from the image's first range: with that range starting at 0x10000, fn at 0x10420 gives
// "module+0x420".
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

// The conversion happens in 64 bits before the multiply, so a large UINTN on a 32-bit build cannot
// wrap. For example, 5 us advances the clock by 5000.
void DxeServices::stall(UINTN microseconds) {
  clock_.advance(uint64_t{microseconds} * 1000);
}

// The guard keeps resetGuards_ raised for the duration of the call, including unwinds by other
// exceptions, so resetSystem knows whether a catcher exists. Returns true only when the call ended
// in a reset.
bool DxeServices::runUntilReset(void (*call)(void *), void *arg) {
  struct Guard {
    unsigned &depth;
    explicit Guard(unsigned &d) : depth(d) { ++depth; }
    ~Guard() { --depth; }
  } guard(resetGuards_);
  try {
    call(arg);
  } catch (const BootEndedByReset &) {
    return true;
  }
  return false;
}

// The reset is recorded before anything else, so reset_ holds it whatever happens next. Outside
// runUntilReset the exception would have no handler, so the process aborts instead. Inside, the
// throw unwinds the firmware call back to runUntilReset.
void DxeServices::resetSystem(EFI_RESET_TYPE type, EFI_STATUS status) {
  reset_ = ResetRecord{static_cast<uint32_t>(type), status};
  if (trace_.enabled())
    svc(fmt::format("ResetSystem type {} status {}", static_cast<unsigned>(type),
                    statusName(status)));
  if (resetGuards_ == 0) {
    std::fputs("boardsim: ResetSystem called outside a guarded firmware call\n", stderr);
    std::abort();
  }
  throw BootEndedByReset{*reset_};
}

} // namespace sim
