/*
 * Implements the PCD protocol behind PcdService. It keeps integer tokens in a map keyed by token
 * space and token number, and each token keeps the width it was first set with. The protocol's
 * members take no This pointer, so each one finds the store attached to the services bound to the
 * thread, passes fault injection under its member name and leaves an svc line when tracing.
 * Getters cut values to the requested width and read 0 for tokens never set; pointer tokens,
 * callbacks and token enumeration answer EFI_UNSUPPORTED. The constructor attaches the store to
 * its services, and the destructor detaches it.
 */
#include "sim/services/dxe/pcd_service.h"

#include "sim/services/core/host_functions.h"

#include "sim/common/status.h"
#include "sim/services/dxe/dxe_services.h"

#include <fmt/format.h>

namespace sim {
namespace {

// The protocol's members carry no This pointer: the store is the one attached to the bound
// services. Without one (a harness that installed the protocol and dropped the store) every
// member answers as a missing token or EFI_NOT_READY.
PcdService *store() {
  DxeServices *services = DxeServices::bound();
  return services ? services->pcd() : nullptr;
}

// True when an injected fault is due; members that return values rather than statuses then answer
// 0, null or nothing.
bool faulted(PcdService &p, ServiceName member) {
  return p.services().enter(member).has_value();
}

// size is the member's width in bytes and is used to cut the stored value; with no store or on a
// fault the getter answers 0.
uint64_t getAs(ServiceName member, uint8_t size, const EFI_GUID *guid, UINTN token) {
  PcdService *p = store();
  if (!p || faulted(*p, member))
    return 0;
  return p->get(member.str().data(), guid, token, size);
}

// With no store the answer is EFI_NOT_READY before fault injection, so such calls are never
// counted.
EFI_STATUS setAs(ServiceName member, uint8_t size, const EFI_GUID *guid, UINTN token,
                 uint64_t value) {
  PcdService *p = store();
  if (!p)
    return EFI_NOT_READY;
  if (auto fault = p->services().enter(member))
    return *fault;
  return p->set(member.str().data(), guid, token, value, size);
}

VOID EFIAPI SetSku(UINTN sku) {
  PcdService *p = store();
  // One SKU only: counted, nothing to change.
  if (p && !faulted(*p, "SetSku") && p->services().tracing())
    p->services().svc(fmt::format("SetSku {:#x}", sku));
}
UINT8 EFIAPI Get8(const EFI_GUID *g, UINTN t) {
  return static_cast<UINT8>(getAs("Get8", 1, g, t));
}
UINT16 EFIAPI Get16(const EFI_GUID *g, UINTN t) {
  return static_cast<UINT16>(getAs("Get16", 2, g, t));
}
UINT32 EFIAPI Get32(const EFI_GUID *g, UINTN t) {
  return static_cast<UINT32>(getAs("Get32", 4, g, t));
}
UINT64 EFIAPI Get64(const EFI_GUID *g, UINTN t) {
  return getAs("Get64", 8, g, t);
}
VOID *EFIAPI GetPtr(const EFI_GUID *, UINTN t) {
  PcdService *p = store();
  // No pointer tokens are kept.
  if (p && !faulted(*p, "GetPtr") && p->services().tracing())
    p->services().svc(fmt::format("GetPtr {:#x} -> (null)", t));
  return nullptr;
}
BOOLEAN EFIAPI GetBool(const EFI_GUID *g, UINTN t) {
  // Only the low byte is read: a token set to 0x100 through Set16 reads as FALSE here.
  return getAs("GetBool", 1, g, t) != 0;
}
UINTN EFIAPI GetSize(const EFI_GUID *g, UINTN t) {
  PcdService *p = store();
  if (!p || faulted(*p, "GetSize"))
    return 0;
  // GetSize reports the width a token was first set with, or 0 for an unset token or a null token
  // space; it does not go through get, so it writes its own trace line.
  const UINTN size = p->sizeOf(g, t);
  if (p->services().tracing())
    p->services().svc(fmt::format("GetSize {:#x} -> {}", t, size));
  return size;
}
EFI_STATUS EFIAPI Set8(const EFI_GUID *g, UINTN t, UINT8 v) {
  return setAs("Set8", 1, g, t, v);
}
EFI_STATUS EFIAPI Set16(const EFI_GUID *g, UINTN t, UINT16 v) {
  return setAs("Set16", 2, g, t, v);
}
EFI_STATUS EFIAPI Set32(const EFI_GUID *g, UINTN t, UINT32 v) {
  return setAs("Set32", 4, g, t, v);
}
EFI_STATUS EFIAPI Set64(const EFI_GUID *g, UINTN t, UINT64 v) {
  return setAs("Set64", 8, g, t, v);
}
// Unsupported members still check for the store and for fault injection first, so an injected
// fault replaces their EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SetPtr(const EFI_GUID *, UINTN, UINTN *, VOID *) {
  PcdService *p = store();
  if (!p)
    return EFI_NOT_READY;
  if (auto fault = p->services().enter("SetPtr"))
    return *fault;
  return p->services().answer("SetPtr", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SetBool(const EFI_GUID *g, UINTN t, BOOLEAN v) {
  // BOOLEAN is stored as 0 or 1 at width 1, so a token first set with SetBool can later be set
  // with Set8 but not with Set16.
  return setAs("SetBool", 1, g, t, v ? 1 : 0);
}
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  PcdService *p = store();
  if (!p)
    return EFI_NOT_READY;
  if (auto fault = p->services().enter("CallbackOnSet"))
    return *fault;
  return p->services().answer("CallbackOnSet", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  PcdService *p = store();
  if (!p)
    return EFI_NOT_READY;
  if (auto fault = p->services().enter("CancelCallback"))
    return *fault;
  return p->services().answer("CancelCallback", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *, UINTN *) {
  PcdService *p = store();
  if (!p)
    return EFI_NOT_READY;
  if (auto fault = p->services().enter("GetNextToken"))
    return *fault;
  return p->services().answer("GetNextToken", EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **) {
  PcdService *p = store();
  if (!p)
    return EFI_NOT_READY;
  if (auto fault = p->services().enter("GetNextTokenSpace"))
    return *fault;
  return p->services().answer("GetNextTokenSpace", EFI_UNSUPPORTED);
}

#define FN(f) reinterpret_cast<const void *>(&f), #f
constexpr ArgSpec V = value();

} // namespace

// Listed in the order in which the constructor fills the table; GetPtr and SetPtr take their token
// space as a plain value, since they never read it.
std::span<const HostFunction> pcdFunctions() {
  // A token space may be left out (NULL): the members answer that themselves.
  static const HostFunction kList[] = {
      hostFunction(FN(SetSku), Returns::Nothing, {V}),
      hostFunction(FN(Get8), Returns::Value, {guid(true), V}),
      hostFunction(FN(Get16), Returns::Value, {guid(true), V}),
      hostFunction(FN(Get32), Returns::Value, {guid(true), V}),
      hostFunction(FN(Get64), Returns::Value, {guid(true), V}),
      hostFunction(FN(GetPtr), Returns::Value, {V, V}),
      hostFunction(FN(GetBool), Returns::Value, {guid(true), V}),
      hostFunction(FN(GetSize), Returns::Value, {guid(true), V}),
      hostFunction(FN(Set8), Returns::Status, {guid(true), V, V}),
      hostFunction(FN(Set16), Returns::Status, {guid(true), V, V}),
      hostFunction(FN(Set32), Returns::Status, {guid(true), V, V}),
      hostFunction(FN(Set64), Returns::Status, {guid(true), V, V}),
      hostFunction(FN(SetPtr), Returns::Status, {V, V, V, V}),
      hostFunction(FN(SetBool), Returns::Status, {guid(true), V, V}),
      hostFunction(FN(CallbackOnSet), Returns::Status, {V, V, V}),
      hostFunction(FN(CancelCallback), Returns::Status, {V, V, V}),
      hostFunction(FN(GetNextToken), Returns::Status, {V, V}),
      hostFunction(FN(GetNextTokenSpace), Returns::Status, {V}),
  };
  return kList;
}

#undef FN

namespace {

std::string guidText(const EFI_GUID *g) {
  return g ? "{" + Guid::fromBytes(g).str() + "}" : "(null)";
}

// Keeps the low size bytes: size 2 turns 0x12345 into 0x2345. Size 8 or more returns the value
// whole, because shifting by 64 bits would be undefined.
uint64_t truncated(uint64_t value, uint8_t size) {
  return size >= 8 ? value : value & ((uint64_t{1} << (8 * size)) - 1);
}

} // namespace

PcdService::PcdService(DxeServices &services)
    : services_(services), protocol_(services.handed(), FirmwareAccess::Read, HandedKind::Pcd) {
  EFI_PCD_PROTOCOL &p = *protocol_;
  p.SetSku = SetSku;
  p.Get8 = Get8;
  p.Get16 = Get16;
  p.Get32 = Get32;
  p.Get64 = Get64;
  p.GetPtr = GetPtr;
  p.GetBool = GetBool;
  p.GetSize = GetSize;
  p.Set8 = Set8;
  p.Set16 = Set16;
  p.Set32 = Set32;
  p.Set64 = Set64;
  p.SetPtr = SetPtr;
  p.SetBool = SetBool;
  p.CallbackOnSet = CallbackOnSet;
  p.CancelCallback = CancelCallback;
  p.GetNextToken = GetNextToken;
  p.GetNextTokenSpace = GetNextTokenSpace;
  services_.attach(this);
}

// Detaches only while still attached, so that a newer PcdService attached to the same services
// stays in place.
PcdService::~PcdService() {
  if (services_.pcd() == this)
    services_.attach(static_cast<PcdService *>(nullptr));
}

// Reads the stored value as it is, with no fault injection and no trace line, for inspection.
std::optional<uint64_t> PcdService::value(const Guid &tokenSpace, uint64_t token) const {
  auto it = values_.find({tokenSpace, token});
  if (it == values_.end())
    return std::nullopt;
  return it->second.value;
}

// A null token space or a token never set reads as 0; the trace line shows the value after it is
// cut to size.
uint64_t PcdService::get(const char *member, const EFI_GUID *tokenSpace, UINTN token,
                         uint8_t size) {
  uint64_t v = 0;
  if (tokenSpace) {
    auto it = values_.find({Guid::fromBytes(tokenSpace), token});
    if (it != values_.end())
      v = truncated(it->second.value, size);
  }
  if (services_.tracing())
    services_.svc(fmt::format("{} {} {:#x} -> {:#x}", member, guidText(tokenSpace), token, v));
  return v;
}

EFI_STATUS PcdService::set(const char *member, const EFI_GUID *tokenSpace, UINTN token,
                           uint64_t value, uint8_t size) {
  EFI_STATUS s = EFI_SUCCESS;
  if (!tokenSpace) {
    s = EFI_INVALID_PARAMETER;
  } else {
    // The first set creates the entry with this call's width. A later set with another width fails
    // and leaves the value unchanged: Set16 after Set8 on the same token gives
    // EFI_INVALID_PARAMETER.
    auto [it, fresh] = values_.try_emplace({Guid::fromBytes(tokenSpace), token}, PcdValue{0, size});
    if (!fresh && it->second.size != size)
      s = EFI_INVALID_PARAMETER; // a token keeps the width it was first set with
    else
      it->second.value = truncated(value, size);
  }
  // The trace shows the value as the caller gave it, before it was cut to size.
  if (services_.tracing())
    services_.svc(fmt::format("{} {} {:#x} {:#x} -> {}", member, guidText(tokenSpace), token, value,
                              statusName(s)));
  return s;
}

UINTN PcdService::sizeOf(const EFI_GUID *tokenSpace, UINTN token) const {
  if (!tokenSpace)
    return 0;
  auto it = values_.find({Guid::fromBytes(tokenSpace), token});
  return it == values_.end() ? 0 : it->second.size;
}

} // namespace sim
