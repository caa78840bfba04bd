// DxeServices: the boot services' face on the event queue (what each call prints, and how a
// notification is run).
#include "sim/services/dxe/dxe_services.h"

#include "sim/common/status.h"
#include "sim/services/core/guid_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace sim {

EventRecord *DxeServices::findEvent(EFI_EVENT e) {
  return events_.find(e);
}

EFI_STATUS DxeServices::createEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                    const EFI_GUID *group, EFI_EVENT *event) {
  const EFI_STATUS s = events_.create(type, tpl, fn, ctx, group, event);
  if (tracing())
    svc(fmt::format("{} type {:#x} tpl {}{} -> {}", group ? "CreateEventEx" : "CreateEvent", type,
                    tplName(tpl), group ? " group " + guidLabel(group) : "", statusName(s)));
  return s;
}

// A notify function left behind by an unloaded driver is not run; the others still are.
bool DxeServices::mayRun(EventRecord &e) {
  return mayCall(reinterpret_cast<const void *>(e.notify),
                 [&] { return fmt::format("event notify {}", e.number); });
}

void DxeServices::run(EventRecord &e) {
  // A notify runs several times a boot, trace on or off: its section line is put together in
  // place, with no string made and no format parsed.
  char header[80];
  char *at = header;
  const auto put = [&](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
  put("# event notify ");
  at = std::to_chars(at, std::end(header), e.number).ptr;
  put(" tpl ");
  if (const std::string_view name = namedTpl(e.tpl); !name.empty())
    put(name);
  else
    at = std::to_chars(at, std::end(header), e.tpl).ptr;
  beginNotify({header, static_cast<size_t>(at - header)});
  gate_->call(reinterpret_cast<const void *>(e.notify), {gateArg(&e), gateArg(e.context)});
  endNotify();
}

EFI_STATUS DxeServices::signalEvent(EFI_EVENT event) {
  return events_.signal(event);
}

void DxeServices::signalGroup(const Guid &group) {
  events_.signalGroup(group);
}

EFI_STATUS DxeServices::closeEvent(EFI_EVENT event) {
  EventRecord *e = events_.find(event);
  if (tracing())
    svc(fmt::format("CloseEvent {} -> {}", e ? e->number : 0,
                    statusName(!e || e->closed ? EFI_INVALID_PARAMETER : EFI_SUCCESS)));
  if (!e || e->closed)
    return EFI_INVALID_PARAMETER;
  events_.close(*e);
  protocols_.forget(e);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::checkEvent(EFI_EVENT event) {
  return events_.check(event);
}

EFI_TPL DxeServices::raiseTpl(EFI_TPL tpl) {
  return events_.raise(tpl);
}

void DxeServices::restoreTpl(EFI_TPL tpl) {
  events_.restore(tpl);
}

} // namespace sim
