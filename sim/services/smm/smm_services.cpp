/*
 * Builds the SMM Base2 protocol and SMM system table for host-run firmware and implements the
 * members firmware uses. Base2 members find their SmmServices through This. System table members
 * have no This, so they use the SmmServices attached to the bound DXE services. Both kinds name
 * the call to the fault injector first. The constructor fills both tables and then attaches
 * itself, and the destructor detaches only while still attached. Pool allocation uses an SMRAM
 * pool over the DXE arena, protocols and notifies use protocols_, and an install runs matching
 * notify functions inside an SMM scope.
 */
#include "sim/services/smm/smm_services.h"

#include "sim/services/core/host_functions.h"

#include "sim/common/status.h"
#include "sim/services/core/guid_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// The SMM system table's revision: interface version 1.10.
constexpr uint32_t kSmstRevision = (1u << 16) | 10u;

std::string guidText(const EFI_GUID *g) {
  return guidLabel(g, true);
}

// The table's members carry no This pointer: the SMM services are those attached to the bound
// DXE services. Without them every member answers EFI_NOT_READY.
SmmServices *bound() {
  // The result is null when no DXE services are bound or the bound ones have no SmmServices
  // attached.
  DxeServices *services = DxeServices::bound();
  return services ? services->smm() : nullptr;
}

// Expands to early returns: EFI_NOT_READY when there are no SMM services, or the injected fault's
// status. After it, smm is in scope for the member body. It ends without a semicolon, so each use
// supplies one.
#define SMM_GUARD(name)                                                                            \
  SmmServices *smm = bound();                                                                      \
  if (!smm)                                                                                        \
    return EFI_NOT_READY;                                                                          \
  if (auto fault = smm->services().enter(name))                                                    \
  return *fault

// A null This cannot be mapped to an owner, so it is refused before fault injection counts the
// call.
EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *inSmram) {
  if (!This)
    return EFI_INVALID_PARAMETER;
  SmmServices &s = SmmServices::of(This);
  if (auto fault = s.services().enter("InSmm"))
    return *fault;
  return s.inSmmQuery(inSmram);
}
EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This,
                                  EFI_SMM_SYSTEM_TABLE2 **smst) {
  if (!This)
    return EFI_INVALID_PARAMETER;
  SmmServices &s = SmmServices::of(This);
  if (auto fault = s.services().enter("GetSmstLocation"))
    return *fault;
  return s.getSmstLocation(smst);
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID **b) {
  SMM_GUARD("SmmAllocatePool");
  return smm->allocatePool(t, n, b);
}
EFI_STATUS EFIAPI SmmFreePool(VOID *b) {
  SMM_GUARD("SmmFreePool");
  return smm->freePool(b);
}
// registration is read when withdrawing and written when registering, as registerProtocolNotify
// shows.
EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *g, EFI_SMM_NOTIFY_FN f, VOID **r) {
  SMM_GUARD("SmmRegisterProtocolNotify");
  return smm->registerProtocolNotify(g, f, r);
}
EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *g, VOID *r, VOID **i) {
  SMM_GUARD("SmmLocateProtocol");
  return smm->locateProtocol(g, r, i);
}
EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *h, const EFI_GUID *g,
                                              EFI_INTERFACE_TYPE t, VOID *i) {
  SMM_GUARD("SmmInstallProtocolInterface");
  return smm->installProtocol(h, g, t, i);
}

// Members no module of the board uses: counted, and unsupported.
EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *,
                                               VOID *, UINTN) {
  SMM_GUARD("SmmInstallConfigurationTable");
  return smm->services().answer("SmmInstallConfigurationTable", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmMemRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN,
                             VOID *) {
  SMM_GUARD("SmmMemRead");
  return smm->services().answer("SmmMemRead", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN,
                              VOID *) {
  SMM_GUARD("SmmMemWrite");
  return smm->services().answer("SmmMemWrite", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN,
                            VOID *) {
  SMM_GUARD("SmmIoRead");
  return smm->services().answer("SmmIoRead", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN,
                             VOID *) {
  SMM_GUARD("SmmIoWrite");
  return smm->services().answer("SmmIoWrite", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                   EFI_PHYSICAL_ADDRESS *) {
  SMM_GUARD("SmmAllocatePages");
  return smm->services().answer("SmmAllocatePages", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  SMM_GUARD("SmmFreePages");
  return smm->services().answer("SmmFreePages", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE, UINTN, VOID *) {
  SMM_GUARD("SmmStartupThisAp");
  return smm->services().answer("SmmStartupThisAp", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *) {
  SMM_GUARD("SmmUninstallProtocolInterface");
  return smm->services().answer("SmmUninstallProtocolInterface", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE, const EFI_GUID *, VOID **) {
  SMM_GUARD("SmmHandleProtocol");
  return smm->services().answer("SmmHandleProtocol", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *,
                                  EFI_HANDLE *) {
  SMM_GUARD("SmmLocateHandle");
  return smm->services().answer("SmmLocateHandle", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmiManage(const EFI_GUID *, const VOID *, VOID *, UINTN *) {
  SMM_GUARD("SmiManage");
  return smm->services().answer("SmiManage", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, const EFI_GUID *, EFI_HANDLE *) {
  SMM_GUARD("SmiHandlerRegister");
  return smm->services().answer("SmiHandlerRegister", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE) {
  SMM_GUARD("SmiHandlerUnRegister");
  return smm->services().answer("SmiHandlerUnRegister", EFI_UNSUPPORTED);
}

#undef SMM_GUARD

#define FN(f) reinterpret_cast<const void *>(&f), #f
// V abbreviates value() to keep the long argument lists below readable.
constexpr ArgSpec V = value();

} // namespace

// Each entry lists its arguments in the order of the C signature. For InSmm, writeFixed(1) stands
// for the one-byte BOOLEAN it writes, and for GetSmstLocation, writeFixed(8) stands for the table
// pointer.
std::span<const HostFunction> smmBase2Functions() {
  static const HostFunction kList[] = {
      hostFunction(FN(InSmm), Returns::Status, {self(HandedKind::SmmBase2), writeFixed(1)}),
      hostFunction(FN(GetSmstLocation), Returns::Status,
                   {self(HandedKind::SmmBase2), writeFixed(8)}),
  };
  return kList;
}

std::span<const HostFunction> smmSystemTableFunctions() {
  static const HostFunction kList[] = {
      hostFunction(FN(SmmAllocatePool), Returns::Status, {V, V, writeFixed(8)}),
      hostFunction(FN(SmmFreePool), Returns::Status, {V}),
      hostFunction(FN(SmmRegisterProtocolNotify), Returns::Status, {guid(), V, writeFixed(8)}),
      hostFunction(FN(SmmLocateProtocol), Returns::Status, {guid(), V, writeFixed(8)}),
      hostFunction(FN(SmmInstallProtocolInterface), Returns::Status,
                   {updateFixed(8), guid(), V, V}),
      hostFunction(FN(SmmInstallConfigurationTable), Returns::Status, {V, V, V, V}),
      hostFunction(FN(SmmMemRead), Returns::Status, {V, V, V, V, V}),
      hostFunction(FN(SmmMemWrite), Returns::Status, {V, V, V, V, V}),
      hostFunction(FN(SmmIoRead), Returns::Status, {V, V, V, V, V}),
      hostFunction(FN(SmmIoWrite), Returns::Status, {V, V, V, V, V}),
      hostFunction(FN(SmmAllocatePages), Returns::Status, {V, V, V, V}),
      hostFunction(FN(SmmFreePages), Returns::Status, {V, V}),
      hostFunction(FN(SmmStartupThisAp), Returns::Status, {V, V, V}),
      hostFunction(FN(SmmUninstallProtocolInterface), Returns::Status, {V, V, V}),
      hostFunction(FN(SmmHandleProtocol), Returns::Status, {V, V, V}),
      hostFunction(FN(SmmLocateHandle), Returns::Status, {V, V, V, V, V}),
      hostFunction(FN(SmiManage), Returns::Status, {V, V, V, V}),
      hostFunction(FN(SmiHandlerRegister), Returns::Status, {V, V, V}),
      hostFunction(FN(SmiHandlerUnRegister), Returns::Status, {V}),
  };
  return kList;
}

#undef FN

namespace {} // namespace

// smram_ is built over the DXE memory arena and its freed-block list, so SMRAM pool blocks come
// from the same arena as DXE memory.
SmmServices::SmmServices(DxeServices &services)
    : services_(services), base2_(services.handed(), FirmwareAccess::Read, HandedKind::SmmBase2),
      smst_(services.handed(), FirmwareAccess::Read, HandedKind::SmmSystemTable),
      smram_(services.memory().arena(), services.memory().freedBlocks()) {
  base2_->table.InSmm = InSmm;
  base2_->table.GetSmstLocation = GetSmstLocation;
  // owner links the Base2 table back to this object so that of() can find it from This.
  base2_->owner = this;

  EFI_SMM_SYSTEM_TABLE2 &t = *smst_;
  t.Hdr.Signature = SMM_SMST_SIGNATURE;
  t.Hdr.Revision = kSmstRevision;
  t.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  t.SmmFirmwareVendor = vendor_;
  t.SmmFirmwareRevision = 1;
  t.SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  t.SmmIo.Mem.Read = SmmMemRead;
  t.SmmIo.Mem.Write = SmmMemWrite;
  t.SmmIo.Io.Read = SmmIoRead;
  t.SmmIo.Io.Write = SmmIoWrite;
  t.SmmAllocatePool = SmmAllocatePool;
  t.SmmFreePool = SmmFreePool;
  t.SmmAllocatePages = SmmAllocatePages;
  t.SmmFreePages = SmmFreePages;
  t.SmmStartupThisAp = SmmStartupThisAp;
  // The table describes one CPU, numbered 0, whose save state is the object's own buffer of
  // saveStateSize_ bytes.
  t.CurrentlyExecutingCpu = 0;
  t.NumberOfCpus = 1;
  t.CpuSaveStateSize = saveStateSize_;
  t.CpuSaveState = saveState_;
  // The table starts with no configuration entries, and SmmInstallConfigurationTable answers
  // EFI_UNSUPPORTED, so none are added later.
  t.NumberOfTableEntries = 0;
  t.SmmConfigurationTable = nullptr;
  t.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  t.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  t.SmmHandleProtocol = SmmHandleProtocol;
  t.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  t.SmmLocateHandle = SmmLocateHandle;
  t.SmmLocateProtocol = SmmLocateProtocol;
  t.SmiManage = SmiManage;
  t.SmiHandlerRegister = SmiHandlerRegister;
  t.SmiHandlerUnRegister = SmiHandlerUnRegister;
  // Attaching comes last, so system table members reach this object only after both tables are
  // filled.
  services_.attach(this);
}

SmmServices::~SmmServices() {
  // Detaching only when still the attached instance means destroying a replaced SmmServices leaves
  // the newer one attached.
  if (services_.smm() == this)
    services_.attach(static_cast<SmmServices *>(nullptr));
}

SmmServices &SmmServices::of(const EFI_SMM_BASE2_PROTOCOL *This) {
  return OwnedTable<EFI_SMM_BASE2_PROTOCOL, SmmServices>::ownerOf(This);
}

EFI_STATUS SmmServices::inSmmQuery(BOOLEAN *inSmram) {
  // A null out pointer is refused but still traced; otherwise the answer is inSmm_ at the moment
  // of the call.
  const EFI_STATUS s = inSmram ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (inSmram)
    *inSmram = inSmm_ ? TRUE : FALSE;
  if (services_.tracing())
    services_.svc(fmt::format("InSmm -> {}{}", statusName(s),
                              inSmram ? (inSmm_ ? " (in SMM)" : " (not in SMM)") : ""));
  return s;
}

// Outside SMM, *smst is left untouched and the caller gets EFI_UNSUPPORTED. Every outcome is
// traced.
EFI_STATUS SmmServices::getSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst) {
  EFI_STATUS s = EFI_SUCCESS;
  if (!smst)
    s = EFI_INVALID_PARAMETER;
  else if (!inSmm_)
    s = EFI_UNSUPPORTED; // the table is reachable only from inside SMM
  else
    *smst = smst_.get();
  if (services_.tracing())
    services_.svc(fmt::format("GetSmstLocation -> {}", statusName(s)));
  return s;
}

EFI_STATUS SmmServices::allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  EFI_STATUS s = EFI_SUCCESS;
  // SMRAM pool is code or data of the SMM runtime; no other pool type exists there.
  if (!buffer || (type != EfiRuntimeServicesCode && type != EfiRuntimeServicesData)) {
    s = EFI_INVALID_PARAMETER;
  } else {
    *buffer = smram_.allocatePool(size);
    // A null from the pool means it could not supply size bytes, which is reported as
    // EFI_OUT_OF_RESOURCES.
    if (!*buffer)
      s = EFI_OUT_OF_RESOURCES;
  }
  // The address is printed only on success, since otherwise *buffer is unset or null.
  if (services_.tracing())
    services_.svc(fmt::format("SmmAllocatePool memory type {} size {:#x} -> {}{}",
                              memoryTypeName(type), size, statusName(s),
                              s == EFI_SUCCESS ? fmt::format(" {}", *buffer) : ""));
  return s;
}

EFI_STATUS SmmServices::freePool(VOID *buffer) {
  // The pool decides whether it owns the pointer; a pointer it rejects is EFI_INVALID_PARAMETER.
  const EFI_STATUS s = smram_.freePool(buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (services_.tracing())
    services_.svc(fmt::format("SmmFreePool {} -> {}", buffer, statusName(s)));
  return s;
}

// The key handed to firmware maps to the database's registration record, whose subscriber is the
// SmmNotifyRegistration given at subscribe time.
SmmNotifyRegistration *SmmServices::findRegistration(const VOID *key) {
  ProtocolRegistration *r = protocols_.registration(key);
  return r ? static_cast<SmmNotifyRegistration *>(r->subscriber) : nullptr;
}

EFI_STATUS SmmServices::registerProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                               VOID **registration) {
  auto done = [&](EFI_STATUS s, const char *what) {
    if (services_.tracing())
      services_.svc(fmt::format("SmmRegisterProtocolNotify {} {}-> {}", guidText(protocol), what,
                                statusName(s)));
    return s;
  };
  if (!protocol || !registration)
    return done(EFI_INVALID_PARAMETER, "");
  const Guid g = Guid::fromBytes(protocol);
  if (!function) {
    // No function: withdraw the registration the key names.
    SmmNotifyRegistration *r = findRegistration(*registration);
    // The key must name an active registration for the same protocol. A mismatched or already
    // withdrawn one is EFI_NOT_FOUND, so withdrawing twice fails the second time.
    if (!r || !r->active || r->protocol != g)
      return done(EFI_NOT_FOUND, "(unregister) ");
    // Clearing both active flags and the key's fresh list leaves nothing pending under the
    // withdrawn key.
    r->active = false;
    r->key->active = false;
    r->key->fresh.clear();
    return done(EFI_SUCCESS, "(unregister) ");
  }
  // Registrations are numbered from 1 in order and held in unique_ptrs, so the address passed to
  // subscribe stays valid as the vector grows.
  registrations_.push_back(std::make_unique<SmmNotifyRegistration>(SmmNotifyRegistration{
      static_cast<uint32_t>(registrations_.size() + 1), g, function, true, 0, nullptr}));
  SmmNotifyRegistration &r = *registrations_.back();
  // Firmware receives the database's key, not the SMM record, as *registration, and passes it back
  // to withdraw or to locate.
  r.key = protocols_.subscribe(g, &r);
  *registration = r.key;
  return done(EFI_SUCCESS, "");
}

EFI_STATUS SmmServices::locateProtocol(const EFI_GUID *protocol, VOID *registration,
                                       VOID **interface) {
  auto done = [&](EFI_STATUS s) {
    if (services_.tracing())
      services_.svc(fmt::format("SmmLocateProtocol {} -> {}", guidText(protocol), statusName(s)));
    return s;
  };
  // Both pointers are required. *interface is cleared before the search, so a failed search leaves
  // it null rather than stale.
  if (!protocol || !interface)
    return done(EFI_INVALID_PARAMETER);
  *interface = nullptr;
  return done(protocols_.locate(Guid::fromBytes(protocol), registration,
                                ProtocolDatabase::NullInterfaces::PassedOver, interface));
}

EFI_STATUS SmmServices::installProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                        EFI_INTERFACE_TYPE type, VOID *interface) {
  auto done = [&](EFI_STATUS s, const HandleRecord *h) {
    if (services_.tracing())
      services_.svc(fmt::format("SmmInstallProtocolInterface {} handle {} -> {}",
                                guidText(protocol), h ? h->number : 0, statusName(s)));
    return s;
  };
  // Only EFI_NATIVE_INTERFACE is accepted, and a rejected call is still traced.
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE)
    return done(EFI_INVALID_PARAMETER, nullptr);
  const Guid g = Guid::fromBytes(protocol);
  HandleRecord *h = nullptr;
  // A notification may register or withdraw others: note who is to hear of this install first,
  // then run those still registered when their turn comes.
  std::vector<ProtocolRegistration *> heard;
  // A failed install is traced and returned before any notify runs.
  if (EFI_STATUS s = protocols_.install(handle, g, interface, &h, &heard); s != EFI_SUCCESS)
    return done(s, h);
  // The install is traced before the notifies, so their trace lines follow it.
  done(EFI_SUCCESS, h);
  // A registration added by a notify is not in heard and does not run for this install. One
  // withdrawn by an earlier notify fails its active check and is skipped.
  std::vector<SmmNotifyRegistration *> notify;
  for (ProtocolRegistration *r : heard)
    notify.push_back(static_cast<SmmNotifyRegistration *>(r->subscriber));
  for (SmmNotifyRegistration *r : notify)
    if (r->active)
      runNotify(*r, g, interface, h);
  // Notify functions return nothing to inspect, so the install's own success is returned.
  return EFI_SUCCESS;
}

void SmmServices::runNotify(SmmNotifyRegistration &r, const Guid &protocol, VOID *interface,
                            EFI_HANDLE h) {
  // mayCall can veto the call, and its label is built only when needed. A vetoed notify is not
  // counted in runs and gets no SMM scope.
  if (!services_.mayCall(reinterpret_cast<const void *>(r.function), [&] {
        return fmt::format("SMM notify {} for {}", r.number, guidLabel(protocol, true));
      }))
    return;
  // The GUID is copied into a local EFI_GUID so firmware receives a pointer to the C layout.
  EFI_GUID guid;
  std::memcpy(&guid, protocol.data(), sizeof guid);
  ++r.runs;
  // The scope object lives until after endNotify, so it covers the whole gated call.
  SmmScope inSmm(*this);
  // beginNotify and endNotify bracket the call so its trace lines fall under a heading with the
  // registration number and GUID.
  services_.beginNotify(fmt::format("# event smm-notify {} {{{}}}", r.number, protocol.str()));
  services_.gate().call(reinterpret_cast<const void *>(r.function),
                        {gateArg(&guid), gateArg(interface), gateArg(h)});
  services_.endNotify();
}

// Lets host-side code install an SMM protocol through the same checks, trace line and notifies as
// firmware's install, starting from a null handle.
EFI_STATUS SmmServices::installSmmProtocol(const Guid &protocol, void *interface) {
  EFI_GUID guid;
  std::memcpy(&guid, protocol.data(), sizeof guid);
  EFI_HANDLE handle = nullptr;
  return installProtocol(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

} // namespace sim
