/*
 * Keeps each event as a heap record that the queue owns, and hands firmware the record's address
 * as its EFI_EVENT. Lookups compare pointers, and a handle stays valid when the list grows.
 * Signalling only marks records pending. Dispatch then runs them through the runner and sets the
 * current level to each event's level while its notification runs. Restore lowers the level and
 * dispatches again, so notifications held back by a raise run at that point.
 */
#include "sim/services/core/event_queue.h"

#include <algorithm>

namespace sim {

EFI_STATUS EventQueue::create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                              const EFI_GUID *group, EFI_EVENT *event) {
  if (!event)
    return EFI_INVALID_PARAMETER;
  // A notify function and a level are needed only when one of the two notify types is set. The
  // level must lie above TPL_APPLICATION and no higher than TPL_HIGH_LEVEL.
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT))
    return EFI_INVALID_PARAMETER;
  if (notifies && (!fn || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL))
    return EFI_INVALID_PARAMETER;
  events_.push_back(std::make_unique<EventRecord>());
  EventRecord &e = *events_.back();
  // Numbering starts at 1, because the size is taken after the push, so number() can keep 0 for
  // anything that is not an event of this queue.
  e.number = static_cast<uint32_t>(events_.size());
  e.type = type;
  e.tpl = tpl;
  e.notify = notifies ? fn : nullptr;
  e.context = const_cast<VOID *>(ctx);
  if (group)
    e.group = Guid::fromBytes(group);
  *event = &e;
  return EFI_SUCCESS;
}

EventRecord *EventQueue::find(EFI_EVENT e) {
  for (auto &r : events_)
    if (r.get() == e)
      return r.get();
  return nullptr;
}

uint32_t EventQueue::number(EFI_EVENT e) const {
  for (const auto &r : events_)
    if (r.get() == e)
      return r->number;
  return 0;
}

void EventQueue::queue(EventRecord &e) {
  // A pending event is marked only once, so signalling it twice before dispatch runs its
  // notification once. Wait-type and closed events are ignored.
  if (e.closed || !(e.type & EVT_NOTIFY_SIGNAL) || e.pending)
    return;
  e.pending = true;
}

void EventQueue::dispatch() {
  // A call made from inside a notification returns at once. The outer loop rescans the whole list
  // on each pass, so it picks up events that became pending meanwhile.
  if (dispatching_)
    return;
  // A reset inside a notification unwinds through here: the level and the dispatcher are put
  // back all the same, so the services stay usable after the boot ended.
  struct Restore {
    EventQueue &q;
    EFI_TPL tpl;
    ~Restore() {
      q.tpl_ = tpl;
      q.dispatching_ = false;
    }
  } restore{*this, tpl_};
  dispatching_ = true;
  for (;;) {
    EventRecord *next = nullptr;
    for (auto &e : events_)
      if (e->pending && !e->closed && e->tpl > tpl_ && (!next || e->tpl > next->tpl))
        next = e.get();
    if (!next)
      break;
    // Pending is cleared before the notification runs, so a notification that signals its own
    // event queues it again.
    next->pending = false;
    if (!runner_.mayRun(*next))
      continue;
    ++next->notifyRuns;
    const EFI_TPL saved = tpl_;
    tpl_ = next->tpl;
    runner_.run(*next);
    tpl_ = saved;
  }
}

EFI_STATUS EventQueue::signal(EFI_EVENT event) {
  EventRecord *e = find(event);
  if (!e || e->closed)
    return EFI_INVALID_PARAMETER;
  if (e->group) {
    for (auto &other : events_)
      if (!other->closed && other->group == e->group)
        queue(*other);
  } else {
    queue(*e);
  }
  dispatch();
  return EFI_SUCCESS;
}

void EventQueue::signalGroup(const Guid &group) {
  for (auto &e : events_)
    if (!e->closed && e->group == group)
      queue(*e);
  dispatch();
}

void EventQueue::close(EventRecord &e) {
  e.closed = true;
  e.pending = false;
}

EFI_STATUS EventQueue::check(EFI_EVENT event) {
  EventRecord *e = find(event);
  if (!e || e->closed || (e->type & EVT_NOTIFY_SIGNAL))
    return EFI_INVALID_PARAMETER;
  // A valid event that is not of the signal type is always reported not ready, because this queue
  // keeps no signalled state for it.
  return EFI_NOT_READY;
}

EFI_TPL EventQueue::raise(EFI_TPL tpl) {
  const EFI_TPL old = tpl_;
  // Raise never lowers the level. For example, raising to 4 while at 8 keeps 8 and returns 8.
  tpl_ = std::max(tpl_, tpl);
  return old;
}

void EventQueue::restore(EFI_TPL tpl) {
  tpl_ = tpl;
  dispatch();
}

} // namespace sim
