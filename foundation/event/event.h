// event: the event engine. One worker thread runs small pieces of deferred
// work one at a time through a single handler: events posted to run as soon
// as possible and timers posted with a delay (due times on the monotonic clock).
// The engine never interprets an event except in event_cancel, which knows
// which types the routing core posts as timers.
//
// Locking: the worker holds `run_lock` for a whole pass, handlers included,
// so it comes before any lock a handler takes. Posting and cancelling take
// only one queue lock and `wake_lock`, so they are safe from handlers and
// from code that holds other locks.
//
// Timers posted with a handle (event_add_timer) are cancelled by it in
// constant time. They are kept apart, so that event_cancel of other types
// does not walk thousands of them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ql_linkedlist;
struct ql_arrayqueue;
struct event_timer_slots;

// Allocated by the posting operation and freed by the engine. A handler may
// read it while it runs but must neither keep nor free it.
struct event {
  uint32_t type;
  uint64_t time1;  // due time (arch_monotime ns) of a timer; 0 when posted without delay
  uint64_t param1;
  uint64_t param2;
  uint64_t param3;
  uint64_t param4;
};

struct event_engine;

// A timer posted by event_add_timer, to cancel it without a search. It
// stays valid when the timer has run or gone: it then matches nothing.
// A zero id is no timer.
struct event_timer {
  uint64_t id;
};

using event_handler = void (*)(event *ev, void *user_data);
using event_cancel_fn = void (*)(event *ev, void *argument);
using event_nextick_fn = void (*)(event_engine *engine, uint64_t arg1, uint64_t arg2, uint64_t arg3);

// Laid out like an event: type and time1 are 0, the arguments sit in
// param1..param3 and the function in param4.
struct event_nextick {
  uint32_t type;
  uint64_t time1;
  uint64_t param1;
  uint64_t param2;
  uint64_t param3;
  uint64_t param4;
};
static_assert(sizeof(event_nextick) == sizeof(event));

struct event_engine {
  char name[24];  // at most 23 characters; also the worker's thread name
  pthread_t thread;
  bool thread_created;  // event_start made the worker, so event_stop joins it
  pthread_mutex_t run_lock;  // held by the worker for a whole pass
  pthread_cond_t wake_cond;  // the idle worker waits here (monotonic deadline)
  pthread_mutex_t wake_lock;
  bool wake_pending;  // under wake_lock: a post or stop came since the last wait
  // 1 from event_start until event_stop clears it; posting requires it.
  std::atomic<uint8_t> running;
  // Set by the worker as its first act; the creator polls it.
  std::atomic<uint8_t> started;
  event_handler handler;  // written before the worker starts, read-only after
  void *user_data;
  pthread_mutex_t normal_lock;
  ql_linkedlist *Normal;  // undelayed events, first in first out
  pthread_mutex_t timer_lock;
  ql_linkedlist *Timer;  // timers by ascending time1, equal times in posting order
  // Also under timer_lock: the timers of event_add_timer, as in Timer, and
  // the slots their handles name.
  ql_linkedlist *Handled;
  event_timer_slots *Slots;
  pthread_mutex_t data_lock;
  ql_arrayqueue *Data;  // served after Normal; nothing in the engine posts to it
  ql_arrayqueue *Popped;  // the current pass's events; only under run_lock
  pthread_mutex_t nextick_lock;
  ql_linkedlist *Nextick;  // event_nextick entries
};

// Builds a stopped engine (posting refused until event_start). NULL on
// failure, with nothing left allocated; only an allocation failure of the
// engine record itself is logged.
event_engine *event_init(const char *name) noexcept;

// Stores handler and context, sets `running` and creates the worker. False
// for a NULL engine, a second start, or when the thread cannot be created;
// the engine is then only fit for event_stop. The caller waits for `started`.
bool event_start(event_engine *engine, event_handler handler, void *user_data) noexcept;

// Posts an event; delay 0 runs it as soon as possible, any other delay makes
// a timer due `delay_ns` from now. Parameters not given are 0. False, with
// nothing queued, on a NULL or not-running engine or when allocation fails.
// No thread but the engine's own handlers may post once event_stop has begun
// clearing `running`.
bool event_add(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1) noexcept;
bool event_add2(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2) noexcept;
bool event_add3(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2,
                uint64_t param3) noexcept;
bool event_add4(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2,
                uint64_t param3, uint64_t param4) noexcept;

// Removes every pending event of `type` whose parameter number `argument`
// (1 to 4) equals `value`, hands each to on_cancel (when given) and frees it;
// returns how many. The timer types above are searched among timers, all
// others among undelayed events (timers posted with a handle are timers
// too); an event already taken for the running pass is not found. on_cancel
// runs under the searched queue's lock, so it must not post to or cancel on
// this engine.
uint32_t event_cancel(event_engine *engine, uint32_t type, uint32_t argument, uint64_t value,
                      event_cancel_fn on_cancel, void *on_cancel_argument) noexcept;

// Posts a timer like event_add4 (a delay of 0 is taken as 1 ns) and stores
// in *timer what event_cancel_timer takes; *timer is zeroed when it fails.
// It runs in due order with the other timers (before an equally due one
// posted without a handle).
bool event_add_timer(event_engine *engine, uint32_t type, uint64_t delay_ns, uint64_t param1, uint64_t param2,
                     uint64_t param3, uint64_t param4, event_timer *timer) noexcept;

// Removes and frees that timer, without running it, when it is still
// pending, in constant time whatever the number of timers; true then. A
// timer already taken for the running pass, run, cancelled or freed at stop
// is not found (false), nor is anything for a zero id.
bool event_cancel_timer(event_engine *engine, event_timer timer) noexcept;

// Drains for at most 500 ms, stops and joins the worker (a running handler
// is waited for), logs and frees whatever is still queued without running
// it, and frees the engine. Accepts NULL. Must not be called from a handler.
void event_stop(event_engine *engine) noexcept;

// Runs one pass on the calling thread. With no_wait it returns at once when
// the run lock is busy or nothing is ready; otherwise it may wait idle for
// up to 16 ms. Must not be called from a handler.
void event_drain(event_engine *engine, bool no_wait) noexcept;

// Queues fn(engine, arg1, arg2, arg3) to run after the events of a pass that
// ran at least one event. Does not test `running` nor wake the worker. NULL
// for a NULL engine or function or when allocation fails.
event_nextick *event_add_nextick(event_engine *engine, event_nextick_fn fn, uint64_t arg1, uint64_t arg2,
                                 uint64_t arg3) noexcept;
// Withdraws an entry that has not run yet; an entry that already ran is left
// alone (it has been freed: pass only entries known to be pending).
void event_cancel_nextick(event_engine *engine, event_nextick *entry) noexcept;
