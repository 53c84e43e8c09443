// event: the engine's queues, its worker and its shutdown. Events are
// allocated here when posted and freed here after they ran, were cancelled
// or were found still queued at stop; what their parameters point to is the
// poster's business.

#include "foundation/event/event.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_linkedlist.h"
#include "foundation/log/wlog.h"

// The nodes in Handled of timers posted with a handle, by slot. A handle
// is (generation << 32) | (slot + 1); a slot is reused once its timer left
// Handled, with the next generation, so an old handle matches nothing.
struct event_timer_slots {
  struct slot {
    ql_linkedlist_node *node;  // NULL while free
    uint32_t generation;
    uint32_t next_free;  // 1 + index of the next free slot; 0 ends the list
  };
  std::vector<slot> slots;
  uint32_t first_free = 0;  // 1 + index
  // Timers in Handled by type (few types): event_cancel walks Handled only
  // for a type that has some there.
  std::vector<std::pair<uint32_t, uint64_t>> per_type;

  uint64_t *count_of(uint32_t type) {
    for (auto &[t, n] : per_type)
      if (t == type) return &n;
    return nullptr;
  }
};

namespace {

constexpr uint64_t kDataCapacity = 256;
constexpr uint64_t kPoppedCapacity = 512;     // events run per pass at most
constexpr uint64_t kIdleWaitNs = 16000000;    // longest idle wait
constexpr uint64_t kSlowHandlerNs = 44999999; // above this a handler is reported
constexpr uint64_t kDrainLimitNs = 499999999; // event_stop waits at most ~500 ms
constexpr uint64_t kDrainPollNs = 1000000;

// The routing core posts these as timers (always with a delay), so cancel
// looks for them among timers and for every other type among undelayed events.
bool event_is_timer_type(uint32_t type) {
  switch (type) {
    case 1:          // deferred call
    case 0x2000001:  // hello request
    case 0x2000002:  // participant lease
    case 0x2000004:  // DTLS connection attempt
    case 0x2000005:  // passphrase request
    case 0x2000006:  // reclaim of silent peers
      return true;
    default:
      return false;
  }
}

class mutex_guard {
 public:
  explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~mutex_guard() { pthread_mutex_unlock(m_); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  pthread_mutex_t *m_;
};

// Every event is allocated as this; `slot` is what the engine alone reads.
struct posted_event {
  event ev;
  uint32_t slot;  // 1 + index in Slots for a timer posted with a handle; else 0
};

event *as_event(uint64_t word) { return reinterpret_cast<event *>(word); }
uint64_t as_word(const void *p) { return reinterpret_cast<uint64_t>(p); }
posted_event *as_posted(event *ev) { return reinterpret_cast<posted_event *>(ev); }

// Under timer_lock: a slot for a timer of `type` being posted; 0 when out of memory.
uint32_t slot_take(event_timer_slots *t, uint32_t type) {
  if (t->count_of(type) == nullptr) {
    try {
      t->per_type.emplace_back(type, 0);
    } catch (const std::bad_alloc &) {
      return 0;
    }
  }
  ++*t->count_of(type);
  if (t->first_free != 0) {
    const uint32_t n = t->first_free;
    t->first_free = t->slots[n - 1].next_free;
    return n;
  }
  if (t->slots.size() >= UINT32_MAX - 1) return 0;
  try {
    t->slots.push_back({nullptr, 0, 0});
  } catch (const std::bad_alloc &) {
    --*t->count_of(type);
    return 0;
  }
  return static_cast<uint32_t>(t->slots.size());
}

// Under timer_lock: frees n (1 + index) of a timer of `type`; the next
// generation makes its old handle stale.
void slot_give_back(event_timer_slots *t, uint32_t n, uint32_t type) {
  --*t->count_of(type);
  event_timer_slots::slot &s = t->slots[n - 1];
  s.node = nullptr;
  s.generation++;
  s.next_free = t->first_free;
  t->first_free = n;
}

// Under timer_lock, when a timer leaves the list by any way but stop.
void forget_slot(event_engine *e, event *ev) {
  posted_event *pe = as_posted(ev);
  if (pe->slot == 0) return;
  slot_give_back(e->Slots, pe->slot, ev->type);
  pe->slot = 0;
}

uint64_t locked_size(pthread_mutex_t *lock, const ql_coll *c) {
  mutex_guard g(lock);
  return c->size;
}

void event_wake(event_engine *e) {
  mutex_guard g(&e->wake_lock);
  e->wake_pending = true;
  pthread_cond_signal(&e->wake_cond);
}

// Inserts a timer in front of the first one due later, so equal due times
// keep posting order. Most timers are due after every pending one (same
// delay, later post), so the tail is tested before walking from the front.
ql_linkedlist_node *timer_insert(ql_linkedlist *timers, event *ev) {
  ql_linkedlist_node *before = nullptr;  // the tail
  if (timers->tail != nullptr && as_event(timers->tail->element)->time1 > ev->time1) {
    before = timers->head;  // the tail is due later: the walk ends by it
    while (as_event(before->element)->time1 <= ev->time1) before = before->next;
  }
  return ql_linkedlist_insert_before(timers, before, as_word(ev));
}

// A timer with handle != NULL gets a slot, whose handle is stored there.
bool event_post(event_engine *e, uint32_t type, uint64_t delay_ns, uint64_t p1, uint64_t p2, uint64_t p3,
                uint64_t p4, event_timer *handle = nullptr) {
  if (e == nullptr || e->running.load(std::memory_order_acquire) == 0) return false;
  auto *pe = static_cast<posted_event *>(std::calloc(1, sizeof(posted_event)));
  if (pe == nullptr) {
    WLOG_F("Event out of memory: Cannot allocate event");
    return false;
  }
  event *ev = &pe->ev;
  *ev = event{type, 0, p1, p2, p3, p4};
  bool queued;
  if (delay_ns == 0) {
    mutex_guard g(&e->normal_lock);
    queued = e->Normal->add(e->Normal, as_word(ev));
  } else {
    mutex_guard g(&e->timer_lock);
    ev->time1 = arch_monotime() + delay_ns;
    pe->slot = handle != nullptr ? slot_take(e->Slots, type) : 0;
    ql_linkedlist_node *node = nullptr;
    if (handle == nullptr) node = timer_insert(e->Timer, ev);
    else if (pe->slot != 0) node = timer_insert(e->Handled, ev);
    queued = node != nullptr;
    if (pe->slot != 0) {
      if (queued) {
        event_timer_slots::slot &s = e->Slots->slots[pe->slot - 1];
        s.node = node;
        handle->id = static_cast<uint64_t>(s.generation) << 32 | pe->slot;
      } else {
        slot_give_back(e->Slots, pe->slot, type);
      }
    }
  }
  if (!queued) {
    std::free(ev);
    return false;
  }
  event_wake(e);
  return true;
}

// Moves ready events into Popped: due timers first, then undelayed events,
// then Data. Caller holds run_lock. Returns how many moved.
uint64_t event_collect(event_engine *e) {
  ql_arrayqueue *popped = e->Popped;
  uint64_t moved = 0;
  {
    mutex_guard g(&e->timer_lock);
    const uint64_t now = arch_monotime();
    ql_linkedlist *handled = e->Handled;
    while (popped->is_available(popped)) {
      // The earlier of the two lists' first timers; on a tie, Timer's.
      ql_linkedlist *from = e->Timer;
      if (handled->size != 0 &&
          (from->size == 0 || as_event(handled->get_first(handled))->time1 < as_event(from->get_first(from))->time1))
        from = handled;
      if (from->size == 0 || as_event(from->get_first(from))->time1 > now) break;
      event *ev = as_event(from->remove_first(from));
      forget_slot(e, ev);
      popped->enqueue(popped, as_word(ev));
      ++moved;
    }
  }
  {
    mutex_guard g(&e->normal_lock);
    while (e->Normal->size != 0 && popped->is_available(popped)) {
      popped->enqueue(popped, e->Normal->remove_first(e->Normal));
      ++moved;
    }
  }
  {
    mutex_guard g(&e->data_lock);
    while (e->Data->size != 0 && popped->is_available(popped)) {
      popped->enqueue(popped, e->Data->dequeue(e->Data));
      ++moved;
    }
  }
  return moved;
}

// Runs what Popped holds, then the next-tick entries. Caller holds run_lock.
// Elapsed time is measured on the monotonic clock so that a wall-clock step
// cannot fake a slow handler.
void event_dispatch(event_engine *e) {
  ql_arrayqueue *popped = e->Popped;
  while (popped->size != 0) {
    event *ev = as_event(popped->dequeue(popped));
    const uint32_t type = ev->type;
    const uint64_t t0 = arch_monotime();
    if (e->handler != nullptr) e->handler(ev, e->user_data);
    std::free(ev);
    const uint64_t elapsed = arch_monotime() - t0;
    if (elapsed > kSlowHandlerNs) {
      WLOG_W("Event Event(Type 0x%x) takes too much time(%lu ms) to process. It may cause TimerEvent to behave "
             "abnormally",
             type, elapsed / 1000000);
    }
  }
  for (;;) {
    event_nextick *tick;
    {
      mutex_guard g(&e->nextick_lock);
      if (e->Nextick->size == 0) break;
      tick = reinterpret_cast<event_nextick *>(e->Nextick->remove_first(e->Nextick));
    }
    reinterpret_cast<event_nextick_fn>(tick->param4)(e, tick->param1, tick->param2, tick->param3);
    std::free(tick);
  }
}

// Sleeps until the first timer is due, at most 16 ms, or until a post or
// event_stop wakes it. Called without run_lock.
void event_idle_wait(event_engine *e) {
  uint64_t deadline = arch_monotime() + kIdleWaitNs;
  {
    mutex_guard g(&e->timer_lock);
    for (ql_linkedlist *timers : {e->Timer, e->Handled}) {
      if (timers->size == 0) continue;
      const uint64_t due = as_event(timers->get_first(timers))->time1;
      if (due < deadline) deadline = due;
    }
  }
  mutex_guard g(&e->wake_lock);
  // A post between our last look at the queues and this wait would otherwise
  // be slept through; the flag carries its signal across that window.
  if (!e->wake_pending) pthread_cond_timedwait(&e->wake_cond, &e->wake_lock, arch_time_to_timespec(deadline));
  e->wake_pending = false;
}

// One pass. Caller holds run_lock, which this releases.
void event_pass_locked(event_engine *e) {
  if (e->Popped->size != 0) {
    event_dispatch(e);
    pthread_mutex_unlock(&e->run_lock);
  } else {
    pthread_mutex_unlock(&e->run_lock);
    event_idle_wait(e);
  }
}

void *event_run(void *arg) {
  event_engine *e = static_cast<event_engine *>(arg);
  arch_thread_set_name("%s", e->name);
  e->started.store(1, std::memory_order_release);
  WLOG_D("Event Event thread(%s) started", e->name);
  while (e->running.load(std::memory_order_acquire) != 0) {
    if (pthread_mutex_lock(&e->run_lock) != 0) continue;
    event_collect(e);
    event_pass_locked(e);
  }
  WLOG_D("Event Event thread(%s) stopped", e->name);
  return nullptr;
}

// Logs and frees, unrun, the `count` events that `take` hands out one by one.
template <typename Take>
void report_leftovers(const char *what, uint64_t count, Take take) {
  if (count == 0) return;
  WLOG_D("Event %s event is not cleared: %zu", what, static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    event *ev = as_event(take());
    WLOG_D("Event Event info: type: %08x, time1:%lu", ev->type, ev->time1);
    std::free(ev);
  }
}

void event_destroy_queues(event_engine *e) {
  delete e->Slots;
  ql_linkedlist_destroy(e->Handled);
  ql_linkedlist_destroy(e->Nextick);
  ql_arrayqueue_destroy(e->Popped);
  ql_arrayqueue_destroy(e->Data);
  ql_linkedlist_destroy(e->Timer);
  ql_linkedlist_destroy(e->Normal);
}

}  // namespace

event_engine *event_init(const char *name) noexcept {
  event_engine *e = new (std::nothrow) event_engine{};
  if (e == nullptr) {
    WLOG_F("Event out of memory: Cannot allocate event engine");
    return nullptr;
  }
  if (name != nullptr) strncpy(e->name, name, sizeof e->name - 1);
  e->Normal = ql_linkedlist_create(QL_TYPE_UINTPTR, 0);
  if (e->Normal != nullptr) e->Timer = ql_linkedlist_create(QL_TYPE_UINTPTR, 0);
  if (e->Timer != nullptr) e->Data = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, kDataCapacity);
  if (e->Data != nullptr) e->Popped = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, kPoppedCapacity);
  if (e->Popped != nullptr) e->Nextick = ql_linkedlist_create(QL_TYPE_UINTPTR, 0);
  if (e->Nextick != nullptr) e->Handled = ql_linkedlist_create(QL_TYPE_UINTPTR, 0);
  if (e->Handled != nullptr) e->Slots = new (std::nothrow) event_timer_slots{};
  if (e->Slots == nullptr) {
    event_destroy_queues(e);
    delete e;
    return nullptr;
  }
  pthread_mutex_init(&e->run_lock, nullptr);
  pthread_mutex_init(&e->wake_lock, nullptr);
  // Due times and the idle wait are on the monotonic clock: a step of the
  // time of day must neither fire every timer at once nor hold them all.
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&e->wake_cond, &ca);
  pthread_condattr_destroy(&ca);
  pthread_mutex_init(&e->normal_lock, nullptr);
  pthread_mutex_init(&e->timer_lock, nullptr);
  pthread_mutex_init(&e->data_lock, nullptr);
  pthread_mutex_init(&e->nextick_lock, nullptr);
  return e;
}

bool event_start(event_engine *engine, event_handler handler, void *user_data) noexcept {
  if (engine == nullptr || engine->thread_created) return false;
  engine->handler = handler;
  engine->user_data = user_data;
  engine->running.store(1, std::memory_order_release);
  if (arch_thread_create(&engine->thread, event_run, engine) != 0) return false;
  engine->thread_created = true;
  return true;
}

bool event_add(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1) noexcept {
  return event_post(engine, type, delay_ns, param1, 0, 0, 0);
}

bool event_add2(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2) noexcept {
  return event_post(engine, type, delay_ns, param1, param2, 0, 0);
}

bool event_add3(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2,
                uint64_t param3) noexcept {
  return event_post(engine, type, delay_ns, param1, param2, param3, 0);
}

bool event_add4(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2,
                uint64_t param3, uint64_t param4) noexcept {
  return event_post(engine, type, delay_ns, param1, param2, param3, param4);
}

bool event_add_timer(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2,
                     uint64_t param3, uint64_t param4, event_timer *timer) noexcept {
  if (timer == nullptr) return false;
  timer->id = 0;
  return event_post(engine, type, delay_ns > 0 ? delay_ns : 1, param1, param2, param3, param4, timer);
}

bool event_cancel_timer(event_engine *engine, event_timer timer) noexcept {
  const auto n = static_cast<uint32_t>(timer.id);
  if (engine == nullptr || n == 0) return false;
  mutex_guard g(&engine->timer_lock);
  event_timer_slots *t = engine->Slots;
  if (n > t->slots.size()) return false;
  const event_timer_slots::slot &s = t->slots[n - 1];
  if (s.node == nullptr || s.generation != static_cast<uint32_t>(timer.id >> 32)) return false;
  event *ev = as_event(ql_linkedlist_unlink(engine->Handled, s.node));
  forget_slot(engine, ev);
  std::free(ev);
  return true;
}

uint32_t event_cancel(event_engine *engine, uint32_t type, uint32_t argument, uint64_t value,
                      event_cancel_fn on_cancel, void *on_cancel_argument) noexcept {
  if (engine == nullptr || argument < 1 || argument > 4) return 0;
  const bool timer = event_is_timer_type(type);
  mutex_guard g(timer ? &engine->timer_lock : &engine->normal_lock);
  uint32_t count = 0;
  auto sweep = [&](ql_linkedlist *list) {
    ql_iterator it;
    list->iterator->init(&it, list);
    while (list->iterator->has_next(&it)) {
      event *ev = as_event(list->iterator->next(&it));
      if (ev->type != type) continue;
      const uint64_t params[4] = {ev->param1, ev->param2, ev->param3, ev->param4};
      if (params[argument - 1] != value) continue;
      list->iterator->remove(&it);
      if (list == engine->Handled) forget_slot(engine, ev);
      if (on_cancel != nullptr) on_cancel(ev, on_cancel_argument);
      std::free(ev);
      ++count;
    }
  };
  sweep(timer ? engine->Timer : engine->Normal);
  // Thousands of timers with handles (participants' leases) are walked
  // only when this type is among them.
  if (const uint64_t *n = timer ? engine->Slots->count_of(type) : nullptr; n != nullptr && *n != 0)
    sweep(engine->Handled);
  return count;
}

void event_drain(event_engine *engine, bool no_wait) noexcept {
  if (engine == nullptr) return;
  const int rc = no_wait ? pthread_mutex_trylock(&engine->run_lock) : pthread_mutex_lock(&engine->run_lock);
  if (rc != 0) return;
  if (event_collect(engine) == 0 && no_wait) {
    pthread_mutex_unlock(&engine->run_lock);
    return;
  }
  event_pass_locked(engine);
}

event_nextick *event_add_nextick(event_engine *engine, event_nextick_fn fn, uint64_t arg1, uint64_t arg2,
                                 uint64_t arg3) noexcept {
  if (engine == nullptr || fn == nullptr) return nullptr;
  event_nextick *tick = static_cast<event_nextick *>(std::calloc(1, sizeof(event_nextick)));
  if (tick == nullptr) {
    WLOG_F("Event out of memory: Cannot allocate event");
    return nullptr;
  }
  *tick = event_nextick{0, 0, arg1, arg2, arg3, reinterpret_cast<uint64_t>(fn)};
  mutex_guard g(&engine->nextick_lock);
  if (!engine->Nextick->add(engine->Nextick, as_word(tick))) {
    std::free(tick);
    return nullptr;
  }
  return tick;
}

void event_cancel_nextick(event_engine *engine, event_nextick *entry) noexcept {
  if (engine == nullptr || entry == nullptr) return;
  mutex_guard g(&engine->nextick_lock);
  // Matched by address only: an entry that already ran is never dereferenced.
  if (engine->Nextick->remove(engine->Nextick, as_word(entry))) std::free(entry);
}

void event_stop(event_engine *engine) noexcept {
  if (engine == nullptr) return;
  // Let pending work (deferred frees above all) run before the worker goes;
  // timers not yet due count too, so they hold the drain to its limit.
  const uint64_t t0 = arch_monotime();
  uint64_t pending;
  do {
    arch_sleep(kDrainPollNs);
    pending = locked_size(&engine->normal_lock, engine->Normal) + locked_size(&engine->timer_lock, engine->Timer) +
              locked_size(&engine->timer_lock, engine->Handled) +
              locked_size(&engine->data_lock, engine->Data) + locked_size(&engine->nextick_lock, engine->Nextick);
  } while (pending != 0 && arch_monotime() - t0 <= kDrainLimitNs);

  engine->running.store(0, std::memory_order_release);
  event_wake(engine);
  if (engine->thread_created) pthread_join(engine->thread, nullptr);

  auto list_front = [](ql_linkedlist *l) { return [l] { return l->remove_first(l); }; };
  auto queue_front = [](ql_arrayqueue *q) { return [q] { return q->dequeue(q); }; };
  report_leftovers("Normal", engine->Normal->size, list_front(engine->Normal));
  // Timers posted with a handle are timers too.
  ql_linkedlist *handled = engine->Handled;
  report_leftovers("Timer", engine->Timer->size + handled->size, [engine, handled] {
    return engine->Timer->size != 0 ? engine->Timer->remove_first(engine->Timer) : handled->remove_first(handled);
  });
  report_leftovers("Data", engine->Data->size, queue_front(engine->Data));
  report_leftovers("Popped", engine->Popped->size, queue_front(engine->Popped));
  // Next-tick entries share the event layout, so the same report fits them.
  report_leftovers("Nextick", engine->Nextick->size, list_front(engine->Nextick));
  event_destroy_queues(engine);

  WLOG_D("Event Event engine(%s) stopped", engine->name);
  pthread_mutex_destroy(&engine->nextick_lock);
  pthread_mutex_destroy(&engine->data_lock);
  pthread_mutex_destroy(&engine->timer_lock);
  pthread_mutex_destroy(&engine->normal_lock);
  pthread_cond_destroy(&engine->wake_cond);
  pthread_mutex_destroy(&engine->wake_lock);
  pthread_mutex_destroy(&engine->run_lock);
  delete engine;
}
