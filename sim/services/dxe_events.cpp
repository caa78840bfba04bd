// DxeServices: events, event groups, task priority levels and notification dispatch.
#include "sim/services/dxe_services.h"

#include "sim/common/status.h"
#include "sim/services/guid_names.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

// Linear search by identity: an EFI_EVENT is the address of its EventRecord, so a value never
// handed out returns null, while closed records stay in the list and are still found.
EventRecord *DxeServices::findEvent(EFI_EVENT e) {
  for (auto &r : events_)
    if (r.get() == e)
      return r.get();
  return nullptr;
}

EFI_STATUS DxeServices::createEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                    const EFI_GUID *group, EFI_EVENT *event) {
  // Every exit goes through done, so each call writes one trace line, named CreateEventEx when a
  // group is given.
  auto done = [&](EFI_STATUS s) {
    if (tracing())
      svc(fmt::format("{} type {:#x} tpl {}{} -> {}", group ? "CreateEventEx" : "CreateEvent", type,
                      tplName(tpl), group ? " group " + guidLabel(group) : "", statusName(s)));
    return s;
  };
  if (!event)
    return done(EFI_INVALID_PARAMETER);
  // A notifying event needs a function and a TPL above TPL_APPLICATION and at most TPL_HIGH_LEVEL;
  // for example EVT_NOTIFY_SIGNAL at TPL_APPLICATION is refused.
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT))
    return done(EFI_INVALID_PARAMETER);
  if (notifies && (!fn || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL))
    return done(EFI_INVALID_PARAMETER);
  events_.push_back(std::make_unique<EventRecord>());
  EventRecord &e = *events_.back();
  // Numbers start at 1 in creation order; records are never removed, so the number is the record's
  // position in events_ plus one.
  e.number = static_cast<uint32_t>(events_.size());
  e.type = type;
  e.tpl = tpl;
  // The function is kept only for notifying types, so a plain event never reaches the gate even if
  // one was passed.
  e.notify = notifies ? fn : nullptr;
  e.context = const_cast<VOID *>(ctx);
  if (group)
    e.group = Guid::fromBytes(group);
  *event = &e;
  return done(EFI_SUCCESS);
}

void DxeServices::queueNotify(EventRecord &e) {
  // Only open signal-type events are queued; the pending flag makes several signals before
  // dispatch run the notify once.
  if (e.closed || !(e.type & EVT_NOTIFY_SIGNAL) || e.pending)
    return;
  e.pending = true;
}

void DxeServices::dispatch() {
  // A signal raised from inside a notify function lands here and only marks events pending; the
  // loop already running picks them up on its next pass.
  if (dispatching_)
    return;
  // A reset inside a notification unwinds through here: the level and the dispatcher are put
  // back all the same, so the services stay usable after the boot ended.
  struct Restore {
    DxeServices &s;
    EFI_TPL tpl;
    ~Restore() {
      s.tpl_ = tpl;
      s.dispatching_ = false;
    }
  } restore{*this, tpl_};
  dispatching_ = true;
  for (;;) {
    // The highest TPL above the current level first; in creation order within one level.
    EventRecord *next = nullptr;
    // Events at or below the current level stay pending until restoreTpl lowers the level and
    // dispatches again.
    for (auto &e : events_)
      if (e->pending && !e->closed && e->tpl > tpl_ && (!next || e->tpl > next->tpl))
        next = e.get();
    if (!next)
      break;
    // Cleared before the call, so the notify function can signal its own event and have it queued
    // anew.
    next->pending = false;
    // A notify function left behind by an unloaded driver is not run; the others still are.
    if (!mayCall(reinterpret_cast<const void *>(next->notify),
                 [&] { return fmt::format("event notify {}", next->number); }))
      continue;
    ++next->notifyRuns;
    const EFI_TPL saved = tpl_;
    // The notify runs at its event's TPL, so events at that level or below wait until it returns.
    tpl_ = next->tpl;
    if (tracing())
      beginNotify(fmt::format("# event notify {} tpl {}", next->number, tplName(next->tpl)));
    gate_->call(reinterpret_cast<const void *>(next->notify),
                {gateArg(next), gateArg(next->context)});
    tpl_ = saved;
    endNotify();
  }
}

EFI_STATUS DxeServices::signalEvent(EFI_EVENT event) {
  EventRecord *e = findEvent(event);
  if (!e || e->closed)
    return EFI_INVALID_PARAMETER;
  // A grouped event queues every open member of its group, itself included.
  if (e->group) {
    for (auto &other : events_)
      if (!other->closed && other->group == e->group)
        queueNotify(*other);
  } else {
    queueNotify(*e);
  }
  dispatch();
  return EFI_SUCCESS;
}

void DxeServices::signalGroup(const Guid &group) {
  for (auto &e : events_)
    if (!e->closed && e->group == group)
      queueNotify(*e);
  dispatch();
}

EFI_STATUS DxeServices::closeEvent(EFI_EVENT event) {
  EventRecord *e = findEvent(event);
  if (tracing())
    svc(fmt::format("CloseEvent {} -> {}", e ? e->number : 0,
                    statusName(!e || e->closed ? EFI_INVALID_PARAMETER : EFI_SUCCESS)));
  if (!e || e->closed)
    return EFI_INVALID_PARAMETER;
  // Closed records stay in events_, so a stale handle keeps failing with EFI_INVALID_PARAMETER
  // instead of reaching freed memory.
  e->closed = true;
  e->pending = false;
  protocols_.forget(e);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::checkEvent(EFI_EVENT event) {
  EventRecord *e = findEvent(event);
  if (!e || e->closed || (e->type & EVT_NOTIFY_SIGNAL))
    return EFI_INVALID_PARAMETER;
  // No wait event is ever made ready here, so any valid non-signal event reports EFI_NOT_READY.
  return EFI_NOT_READY;
}

EFI_TPL DxeServices::raiseTpl(EFI_TPL tpl) {
  const EFI_TPL old = tpl_;
  // Raising never lowers: a request below the current level returns the old level and leaves it as
  // it was, and nothing is dispatched because no event became eligible.
  tpl_ = std::max(tpl_, tpl);
  return old;
}

void DxeServices::restoreTpl(EFI_TPL tpl) {
  // Any level may be set here; dispatch then runs the pending events above the new level.
  tpl_ = tpl;
  dispatch();
}

} // namespace sim
