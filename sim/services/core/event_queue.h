// The event queue: events with their task priority levels, event groups, and the order in which
// signalled notifications run (the highest level above the current one first; in creation order
// within one level). Who runs a notification, and whether it may, is the owner's business (the
// DXE services run it through their gate, and refuse one left behind by an unloaded image).
#pragma once

#include "firmware/uefi/system_table.h"
#include "sim/common/guid.h"

#include <memory>
#include <optional>
#include <vector>

namespace sim {

struct EventRecord {
  uint32_t number;
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  std::optional<Guid> group;
  bool closed = false;
  bool pending = false;
  uint32_t notifyRuns = 0;
};

class EventQueue {
public:
  class Runner {
  public:
    // False: the notification is skipped (and stays unrun).
    virtual bool mayRun(EventRecord &event) = 0;
    // Runs the notification; the queue has raised the level to the event's.
    virtual void run(EventRecord &event) = 0;

  protected:
    ~Runner() = default;
  };

  // Room for the events of a boot, so that creating them never regrows the list.
  explicit EventQueue(Runner &runner) : runner_(runner) { events_.reserve(kTypicalEvents); }

  EFI_STATUS create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                    const EFI_GUID *group, EFI_EVENT *event);
  EventRecord *find(EFI_EVENT e);
  // The number of an event of this queue, 0 for anything else.
  uint32_t number(EFI_EVENT e) const;
  EFI_STATUS signal(EFI_EVENT event);
  void signalGroup(const Guid &group);
  // Closes an open event: it is never notified again.
  void close(EventRecord &event);
  EFI_STATUS check(EFI_EVENT event);
  EFI_TPL raise(EFI_TPL tpl);
  void restore(EFI_TPL tpl);

  const std::vector<std::unique_ptr<EventRecord>> &events() const { return events_; }

private:
  void queue(EventRecord &e);
  void dispatch();

  static constexpr size_t kTypicalEvents = 16;
  Runner &runner_;
  std::vector<std::unique_ptr<EventRecord>> events_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  bool dispatching_ = false;
};

} // namespace sim
