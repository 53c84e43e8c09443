// Event engine: order of events within and across passes, cancelling,
// stopping with work still queued, and the slow-handler warning. Ordering
// cases drive single passes with event_drain on an engine without a worker,
// so they are exact; cases about the worker use bounded waits and assert
// order and counts rather than durations.

#include "foundation/event/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_linkedlist.h"
#include "foundation/log/wlog.h"

namespace {

constexpr uint32_t kDeferred = 1;
constexpr uint32_t kHello = 0x2000001;
constexpr uint32_t kLease = 0x2000002;
constexpr uint32_t kPlain = 0x1000001;  // not a timer type: cancel looks in Normal
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kHour = 3600ull * 1000 * kMs;

// Polls the predicate about once a millisecond for up to timeout_ms rounds and checks it once more
// at the end, so a condition that turns true in the last round still counts. Sleep overshoot can
// make the real wait longer than timeout_ms.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000) {
  for (int i = 0; i < timeout_ms; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct run_record {
  uint32_t type;
  uint64_t param1;
  // The size of the engine's Popped queue when this run began. Because a pass takes all of its
  // events before running any, this counts down to 0 within a pass: three runs in one pass give 2,
  // 1, 0.
  uint64_t popped_left;  // events still waiting in the same pass
};

// Handler context: records every run; optional hook runs inside the handler.
struct recorder {
  // Set before the first event runs, because record_handler reads Popped through it.
  event_engine *engine = nullptr;
  // Guards runs. The worker appends to it while the test thread reads through params() and
  // count().
  std::mutex m;
  std::vector<run_record> runs;
  // Runs after the lock is released, so a hook may block, post or wait without holding m.
  std::function<void(event *)> hook;

  std::vector<uint64_t> params() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint64_t> out;
    for (const run_record &r : runs) out.push_back(r.param1);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return runs.size();
  }
};

void record_handler(event *ev, void *user_data) {
  recorder *r = static_cast<recorder *>(user_data);
  {
    std::lock_guard<std::mutex> g(r->m);
    // The handler runs under run_lock, so Popped may be read here.
    r->runs.push_back({ev->type, ev->param1, r->engine->Popped->size});
  }
  // A hook that calls params() or count() would deadlock if it ran inside the locked block above.
  if (r->hook) r->hook(ev);
}

// A handler that holds the worker until the test lets it go.
struct gate {
  // Set once the worker is inside the handler, so the test knows the event has left the queues.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  void pass() {
    entered = true;
    // Holds the worker for up to the default bound of wait_until, so a test that never opens the
    // gate still ends.
    wait_until([this] { return open.load(); });
  }
};

// Points the process-wide logger at memory, at debug level, for one test.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Output goes to a growing memory buffer. buf_ and len_ are only brought up to date by fflush,
    // which log() calls.
    stream_ = open_memstream(&buf_, &len_);
    ASSERT_NE(stream_, nullptr);
    wlog_config config;
    wlog_copy_default_config_stdout(&config);
    config.output = stream_;
    config.level = WLOG_DEBUG;
    logger_ = wlog_create(&config);
    ASSERT_NE(logger_, nullptr);
    saved_ = WLOG_GLOBAL_INSTANCE;
    // The swap is atomic because engine threads read the global logger while they run.
    __atomic_store_n(&WLOG_GLOBAL_INSTANCE, logger_, __ATOMIC_RELEASE);
  }
  void TearDown() override {
    // The saved logger is put back before this one is destroyed, so no late reader of the global
    // can reach freed memory.
    __atomic_store_n(&WLOG_GLOBAL_INSTANCE, saved_, __ATOMIC_RELEASE);
    wlog_destroy(logger_);
    fclose(stream_);
    free(buf_);
  }
  // Only while no engine thread can write.
  std::string log() {
    fflush(stream_);
    return std::string(buf_, len_);
  }
  static size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static void expect_counts(const std::string &text, std::initializer_list<std::pair<const char *, size_t>> lines) {
    for (const auto &[line, n] : lines) EXPECT_EQ(occurrences(text, line), n) << line << "\n" << text;
  }

  // Returns only after the worker reports started, so log lines and the handler's first run follow
  // a known point.
  event_engine *started_engine(recorder &r, const char *name = "ev_test") {
    event_engine *e = event_init(name);
    r.engine = e;
    EXPECT_TRUE(event_start(e, record_handler, &r));
    EXPECT_TRUE(wait_until([e] { return e->started.load() != 0; }));
    return e;
  }
  // The state a failed event_start leaves: posting works, but no worker runs,
  // so the test drives each pass itself with event_drain.
  static event_engine *manual_engine(recorder &r) {
    event_engine *e = event_init("ev_manual");
    r.engine = e;
    e->handler = record_handler;
    e->user_data = &r;
    // Without a worker, posting still needs running set. Every pass is then run by the test itself
    // through event_drain.
    e->running = 1;
    return e;
  }

 private:
  FILE *stream_ = nullptr;
  char *buf_ = nullptr;
  size_t len_ = 0;
  wlog_logger *logger_ = nullptr;
  wlog_logger *saved_ = nullptr;
};

struct post {
  uint32_t type;
  uint64_t delay;
  uint64_t param1;
};

struct order_case {
  const char *name;
  std::vector<post> posts;
  // Each timer case includes the undelayed events that are due too: the 20 ms timer runs first,
  // then the 200 ms timers in the order they were posted.
  std::vector<uint64_t> first_pass;  // param1 of what one pass runs, in order
};

TEST_F(EventTest, OnePassRunsDueTimersInDueOrderBeforeUndelayedEvents) {
  // The first case posts delays of 200, 200 and 20 ms with param1 1, 2 and 3. After the 220 ms
  // sleep all three are due, and one pass runs 3, then 1, then 2.
  const order_case cases[] = {
      {"equal delays keep posting order, a shorter later timer runs first",
       {{kHello, 200 * kMs, 1}, {kHello, 200 * kMs, 2}, {kHello, 20 * kMs, 3}},
       {3, 1, 2}},
      {"a ready timer runs before a ready undelayed event", {{kPlain, 0, 1}, {kLease, 1, 2}}, {2, 1}},
      {"undelayed events first in first out", {{kPlain, 0, 1}, {kDeferred, 0, 2}, {kPlain, 0, 3}}, {1, 2, 3}},
      {"a timer not yet due stays", {{kHello, kHour, 1}, {kPlain, 0, 2}}, {2}},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.name);
    recorder r;
    event_engine *e = manual_engine(r);
    for (const post &p : c.posts) ASSERT_TRUE(event_add(e, p.type, p.delay, p.param1));
    // Wide margins: posting can take milliseconds on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    // A single pass is run: everything the test expects must happen within it.
    event_drain(e, true);
    EXPECT_EQ(r.params(), c.first_pass);
    // Checks that the whole batch was popped before the first handler ran: with three runs,
    // popped_left reads 2, 1 and 0.
    for (size_t i = 0; i < r.runs.size(); ++i) EXPECT_EQ(r.runs[i].popped_left, r.runs.size() - 1 - i);
    // Stops every case's engine, so no engine carries over into the next case.
    event_stop(e);
  }
}

TEST_F(EventTest, PassRunsAtMost512AndTheRestInTheNextPassAtOnce) {
  recorder r;
  gate g;
  // Only the first, delayed event blocks. The 600 plain events are queued while the worker is
  // held.
  r.hook = [&g](event *ev) {
    if (ev->type == kLease) g.pass();
  };
  event_engine *e = started_engine(r);
  // A 1 ns delay makes this a timer that is due at once. It reaches the worker before any plain
  // event exists.
  ASSERT_TRUE(event_add(e, kLease, 1, 0));
  ASSERT_TRUE(wait_until([&g] { return g.entered.load(); }));
  for (uint64_t i = 1; i <= 600; ++i) ASSERT_TRUE(event_add(e, kPlain, 0, i));
  g.open = true;
  // 601 is the gated timer plus the 600 plain events.
  ASSERT_TRUE(wait_until([&r] { return r.count() == 601; }));
  event_stop(e);

  ASSERT_EQ(r.runs.size(), 601u);
  // The gated timer ran in a pass of its own, so nothing else was left in Popped.
  EXPECT_EQ(r.runs[0].popped_left, 0u);
  for (uint64_t i = 1; i <= 600; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.runs[i].param1, i);
    // 512 in one pass, then 88; a wait between them would not show here,
    // but a third pass or a smaller batch would.
    EXPECT_EQ(r.runs[i].popped_left, i <= 512 ? 512 - i : 600 - i);
  }
}

TEST_F(EventTest, EventPostedByHandlerRunsInTheNextPass) {
  recorder r;
  event_engine *e = manual_engine(r);
  // The hook posts from inside the handler while the first pass is still going.
  r.hook = [e](event *ev) {
    if (ev->param1 == 1) {
      EXPECT_TRUE(event_add(e, kPlain, 0, 3));
    }
  };
  ASSERT_TRUE(event_add(e, kPlain, 0, 1));
  ASSERT_TRUE(event_add(e, kPlain, 0, 2));
  event_drain(e, true);
  // The first pass has already taken its batch, so event 3 waits for the next pass.
  EXPECT_EQ(r.params(), (std::vector<uint64_t>{1, 2}));
  event_drain(e, true);
  EXPECT_EQ(r.params(), (std::vector<uint64_t>{1, 2, 3}));
  event_stop(e);
}

struct cancel_case {
  const char *name;
  uint32_t type;
  // Which parameter is compared: the cases show 1 matching param1 and 2 matching param2, while 0
  // and 5 match nothing.
  uint32_t argument;
  uint64_t value;
  uint32_t expected;
};

TEST_F(EventTest, CancelRemovesMatchingPendingEventsAndCountsThem) {
  const uint64_t ds1 = 0x1111, ds2 = 0x2222;
  const cancel_case cases[] = {
      {"hello timers of one data space", kHello, 1, ds1, 3},
      {"argument number 5 matches nothing", kHello, 5, ds1, 0},
      {"argument number 0 matches nothing", kHello, 0, ds1, 0},
      {"by the second parameter", kHello, 2, 7, 1},
      {"other types are searched among undelayed events", kPlain, 1, ds1, 2},
      {"a timer type posted without delay is not found", kDeferred, 1, ds1, 0},
      {"another type posted with a delay is not found", 0x1000002, 1, ds1, 0},
  };
  for (const cancel_case &c : cases) {
    SCOPED_TRACE(c.name);
    recorder r;
    event_engine *e = manual_engine(r);
    ASSERT_TRUE(event_add(e, kHello, kHour, ds1));
    ASSERT_TRUE(event_add(e, kHello, kHour, ds2));
    ASSERT_TRUE(event_add2(e, kHello, kHour, ds1, 7));
    ASSERT_TRUE(event_add(e, kHello, kHour, ds1));
    ASSERT_TRUE(event_add(e, kLease, kHour, ds1));
    ASSERT_TRUE(event_add(e, kPlain, 0, ds1));
    ASSERT_TRUE(event_add(e, kPlain, 0, ds2));
    ASSERT_TRUE(event_add(e, kPlain, 0, ds1));
    ASSERT_TRUE(event_add(e, kDeferred, 0, ds1));
    ASSERT_TRUE(event_add(e, 0x1000002, kHour, ds1));
    // Counts both lists before the cancel, so the drop must equal the returned count exactly.
    const uint64_t before = e->Timer->size + e->Normal->size;

    std::vector<event> seen;
    // A captureless lambda, so it converts to the plain function pointer that event_cancel takes.
    // Each event is copied out, because it may be freed once the callback returns.
    auto on_cancel = [](event *ev, void *arg) { static_cast<std::vector<event> *>(arg)->push_back(*ev); };
    EXPECT_EQ(event_cancel(e, c.type, c.argument, c.value, on_cancel, &seen), c.expected);
    EXPECT_EQ(seen.size(), c.expected);
    for (const event &ev : seen) EXPECT_EQ(ev.type, c.type);
    EXPECT_EQ(e->Timer->size + e->Normal->size, before - c.expected);
    // A repeat cancel must find nothing: every match was removed, not just reported.
    EXPECT_EQ(event_cancel(e, c.type, c.argument, c.value, nullptr, nullptr), 0u);
    event_stop(e);
  }
  // A null engine yields 0 rather than a crash.
  EXPECT_EQ(event_cancel(nullptr, kHello, 1, ds1, nullptr, nullptr), 0u);
}

TEST_F(EventTest, CancelDoesNotReachTheTimerBeingRun) {
  for (const bool by_handle : {false, true}) {
    SCOPED_TRACE(by_handle ? "by handle" : "by parameter");
    recorder r;
    gate g;
    // Holds the worker inside the handler, so the timer is being run while the cancel is tried.
    r.hook = [&g](event *) { g.pass(); };
    event_engine *e = started_engine(r);
    event_timer t{};
    if (by_handle) ASSERT_TRUE(event_add_timer(e, kLease, 1, 42, 0, 0, 0, &t));
    else ASSERT_TRUE(event_add(e, kLease, 1, 42));
    ASSERT_TRUE(wait_until([&g] { return g.entered.load(); }));
    // By handle, a timer that has already been taken to run is not found.
    if (by_handle) EXPECT_FALSE(event_cancel_timer(e, t));
    else EXPECT_EQ(event_cancel(e, kLease, 1, 42, nullptr, nullptr), 0u);
    g.open = true;
    // The gate is opened before stopping, because stopping waits for the held handler to return.
    event_stop(e);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].type, kLease);
    EXPECT_EQ(r.runs[0].param1, 42u);
  }
}

// Steps of a script on an engine without a worker: timers posted with a
// handle (by their param1) or without, cancels by handle or by parameter,
// and passes; then what is still pending, in due order.
struct handle_step {
  // kPost posts a timer with a handle stored at its id, kPostPlain posts one without a handle,
  // kCancelByHello cancels by parameter with the kHello type, and kPass sleeps 100 ms and then
  // runs one pass.
  enum { kPost, kPostPlain, kCancel, kCancelByParam, kCancelByHello, kPass } op;
  uint64_t id;
  uint64_t delay_or_expected;  // the delay of a post; what a cancel returns
};

struct handle_case {
  const char *name;
  std::vector<handle_step> steps;
  // param1 of the events that ran, in order.
  std::vector<uint64_t> ran;
  // param1 of the timers still pending, ordered by due time.
  std::vector<uint64_t> pending;
};

// Both timer lists merged by due time, Timer's first on a tie.
std::vector<uint64_t> pending_timers(event_engine *e) {
  std::vector<const event *> all;
  for (ql_linkedlist *l : {e->Timer, e->Handled})
    for (ql_linkedlist_node *n = l->head; n != nullptr; n = n->next) all.push_back(reinterpret_cast<event *>(n->element));
  // A stable sort keeps Timer entries ahead of Handled entries with the same time1, because
  // Timer's were pushed first.
  std::stable_sort(all.begin(), all.end(), [](const event *a, const event *b) { return a->time1 < b->time1; });
  std::vector<uint64_t> out;
  for (const event *ev : all) out.push_back(ev->param1);
  return out;
}

TEST_F(EventTest, CancelTimerRemovesOnlyThePendingTimerItWasGiven) {
  using S = handle_step;
  const handle_case cases[] = {
      {"a pending timer goes, the others keep their order; a second cancel finds nothing",
       {{S::kPost, 1, kHour}, {S::kPost, 2, kHour}, {S::kPost, 3, kHour}, {S::kPostPlain, 4, kHour / 2},
        {S::kCancel, 2, 1}, {S::kCancel, 2, 0}},
       {},
       {4, 1, 3}},
      {"the first and the last of the list", {{S::kPost, 1, kHour}, {S::kPostPlain, 2, kHour}, {S::kPost, 3, kHour},
        {S::kCancel, 1, 1}, {S::kCancel, 3, 1}}, {}, {2}},
      {"a timer that ran is not found", {{S::kPost, 1, 1}, {S::kPost, 2, kHour}, {S::kPass, 0, 0},
        {S::kCancel, 1, 0}}, {1}, {2}},
      {"a zero delay makes a timer, due at once", {{S::kPost, 1, 0}, {S::kPass, 0, 0}, {S::kCancel, 1, 0}}, {1}, {}},
      {"an old handle does not reach the timer that took its place",
       {{S::kPost, 1, kHour}, {S::kCancel, 1, 1}, {S::kPost, 2, kHour}, {S::kCancel, 1, 0}}, {}, {2}},
      {"a cancel by parameter finds them too and leaves the handle stale",
       {{S::kPost, 1, kHour}, {S::kPostPlain, 1, kHour}, {S::kPost, 2, kHour}, {S::kCancelByParam, 1, 2},
        {S::kPost, 3, kHour}, {S::kCancel, 1, 0}}, {}, {2, 3}},
      {"a cancel of another type leaves them", {{S::kPost, 1, kHour}, {S::kCancelByHello, 1, 0}}, {}, {1}},
      {"a run leaves the handle stale", {{S::kPost, 1, 1}, {S::kPass, 0, 0}, {S::kPost, 2, kHour},
        {S::kCancel, 1, 0}}, {1}, {2}},
      {"an inserted timer keeps its place among those due earlier and later",
       {{S::kPost, 1, kHour / 4}, {S::kPost, 2, kHour}, {S::kPost, 3, kHour / 2}, {S::kPost, 4, kHour / 2},
        {S::kPostPlain, 5, kHour / 3}, {S::kCancel, 3, 1}}, {}, {1, 5, 4, 2}},
      {"with and without a handle, due timers run in due order",
       {{S::kPost, 1, 60 * kMs}, {S::kPostPlain, 2, 1}, {S::kPost, 3, 1}, {S::kPostPlain, 4, 20 * kMs},
        {S::kPost, 5, kHour}, {S::kPass, 0, 0}}, {2, 3, 4, 1}, {5}},
  };
  for (const handle_case &c : cases) {
    SCOPED_TRACE(c.name);
    recorder r;
    event_engine *e = manual_engine(r);
    // Eight slots, indexed by the step's id, which the cases keep below 8.
    std::vector<event_timer> handles(8);
    for (const handle_step &st : c.steps) {
      switch (st.op) {
        case S::kPost:
          ASSERT_TRUE(event_add_timer(e, kLease, st.delay_or_expected, st.id, 0, 0, 0, &handles[st.id]));
          // A successful post hands back a nonzero id, which the checks below rely on to tell used
          // slots from empty ones.
          EXPECT_NE(handles[st.id].id, 0u);
          break;
        case S::kPostPlain: ASSERT_TRUE(event_add(e, kLease, st.delay_or_expected, st.id)); break;
        // The cases give 1 or 0 here to mean that the cancel succeeds or fails.
        case S::kCancel: EXPECT_EQ(event_cancel_timer(e, handles[st.id]), st.delay_or_expected != 0); break;
        case S::kCancelByParam:
          EXPECT_EQ(event_cancel(e, kLease, 1, st.id, nullptr, nullptr), st.delay_or_expected);
          break;
        case S::kCancelByHello:
          EXPECT_EQ(event_cancel(e, kHello, 1, st.id, nullptr, nullptr), st.delay_or_expected);
          break;
        case S::kPass:
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          event_drain(e, true);
          break;
      }
    }
    EXPECT_EQ(r.params(), c.ran);
    EXPECT_EQ(pending_timers(e), c.pending);
    // Every post in these scripts has a delay, so the undelayed list must stay empty.
    EXPECT_EQ(e->Normal->size, 0u);
    const std::string line = "Event Timer event is not cleared: " + std::to_string(c.pending.size()) + "\n";
    // Counted before the stop, so the check after the stop sees only the report that the stop
    // itself writes.
    const size_t reported = occurrences(log(), line);
    event_stop(e);
    // Pending timers with a handle are reported and freed like the others.
    EXPECT_EQ(occurrences(log(), line), reported + (c.pending.empty() ? 0 : 1));
  }
  recorder r;
  event_engine *e = manual_engine(r);
  // Starts nonzero so the test can see that a failed post resets the handle to 0.
  event_timer t{7};
  EXPECT_FALSE(event_add_timer(nullptr, kLease, 1, 0, 0, 0, 0, &t));
  EXPECT_EQ(t.id, 0u);
  EXPECT_FALSE(event_add_timer(e, kLease, 1, 0, 0, 0, 0, nullptr));
  EXPECT_FALSE(event_cancel_timer(nullptr, t));
  EXPECT_FALSE(event_cancel_timer(e, event_timer{0}));
  // An id that no post in this engine handed out.
  EXPECT_FALSE(event_cancel_timer(e, event_timer{5}));  // a slot never used
  event_stop(e);
}

TEST_F(EventTest, PostingIsRefusedBeforeStartAndOnceStopClearedRunning) {
  recorder r;
  // An engine that was initialised but never started refuses posts.
  event_engine *idle = event_init("ev_idle");
  ASSERT_NE(idle, nullptr);
  EXPECT_FALSE(event_add(idle, kPlain, 0, 1));
  EXPECT_FALSE(event_add(nullptr, kPlain, 0, 1));
  EXPECT_FALSE(event_start(nullptr, record_handler, &r));
  event_stop(idle);
  event_stop(nullptr);

  std::atomic<int> late_post{-1};
  event_engine *e = started_engine(r);
  // The handler outlives the drain; event_stop clears running, then waits for it.
  r.hook = [&late_post, e](event *) {
    // Blocks until event_stop has cleared running. The post after that must be refused even though
    // the handler is still running.
    wait_until([e] { return e->running.load() == 0; });
    late_post = event_add(e, kPlain, 0, 2) ? 1 : 0;
  };
  ASSERT_TRUE(event_add(e, kPlain, 0, 1));
  ASSERT_TRUE(wait_until([&r] { return r.count() == 1; }));
  event_stop(e);
  // 0 means the hook did run its post and event_add refused it. -1 would mean the post was never
  // tried.
  EXPECT_EQ(late_post.load(), 0);
  EXPECT_EQ(r.count(), 1u);
}

TEST_F(EventTest, StopDrainsReadyWorkThenReportsAndFreesPendingTimers) {
  recorder r;
  event_engine *e = started_engine(r, "ev_stop");
  // Each call is a kDeferred timer with a 1 ns delay: due at once, and expected to run during the
  // stop.
  for (uint64_t i = 1; i <= 100; ++i) ASSERT_TRUE(event_add2(e, kDeferred, 1, i, 0));
  ASSERT_TRUE(event_add(e, kHello, kHour, 7));
  const auto t0 = std::chrono::steady_clock::now();
  event_stop(e);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The test requires the stop to take between 450 ms and 5 s with this queued work.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // 100 runs: the deferred timers ran, but the hourly hello timer did not.
  EXPECT_EQ(r.count(), 100u);  // the deferred calls ran, the hourly timer did not
  const std::string text = log();
  expect_counts(text, {{" D  Event Event thread(ev_stop) started\n", 1},
                       {" D  Event Event thread(ev_stop) stopped\n", 1},
                       {" D  Event Timer event is not cleared: 1\n", 1},
                       {" D  Event Event info: type: 02000001, time1:", 1},
                       {" D  Event Event engine(ev_stop) stopped\n", 1},
                       {"is not cleared", 1}});
  // The worker has ended before the pending timers are reported and freed.
  EXPECT_LT(text.find("thread(ev_stop) stopped"), text.find("Timer event is not cleared"));
}

TEST_F(EventTest, StopOfEngineWhoseStartFailedFreesWithoutJoin) {
  recorder r;
  event_engine *e = manual_engine(r);
  ASSERT_TRUE(event_add(e, kPlain, 0, 1));
  ASSERT_TRUE(event_add(e, kPlain, 0, 2));
  // The next tick is reported along with the two plain events. The test expects none of the three
  // to run.
  ASSERT_NE(event_add_nextick(e, [](event_engine *, uint64_t, uint64_t, uint64_t) {}, 0, 0, 0), nullptr);
  event_stop(e);
  EXPECT_EQ(r.count(), 0u);
  const std::string text = log();
  expect_counts(text, {{" D  Event Normal event is not cleared: 2\n", 1},
                       {" D  Event Event info: type: 01000001, time1:0\n", 2},
                       {" D  Event Nextick event is not cleared: 1\n", 1},
                       {" D  Event Event info: type: 00000000, time1:0\n", 1},
                       {" D  Event Event engine(ev_manual) stopped\n", 1},
                       {"Event thread(", 0}});
}

TEST_F(EventTest, SlowHandlerGivesOneWarning) {
  recorder r;
  r.hook = [](event *ev) {
    // Only the first event is slow, so exactly one warning is expected. The second event shows
    // that later fast events add none.
    if (ev->type == 0x1000005) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  event_engine *e = started_engine(r);
  ASSERT_TRUE(event_add(e, 0x1000005, 0, 0));
  ASSERT_TRUE(event_add(e, kPlain, 0, 0));
  ASSERT_TRUE(wait_until([&r] { return r.count() == 2; }));
  event_stop(e);
  const std::string text = log();
  const std::string head = " W  Event Event(Type 0x1000005) takes too much time(";
  ASSERT_EQ(occurrences(text, "takes too much time"), 1u) << text;
  const size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  // Reads the millisecond count that directly follows the fixed head of the warning. It must be at
  // least the 50 ms slept.
  const unsigned long ms = std::strtoul(text.c_str() + at + head.size(), nullptr, 10);
  EXPECT_GE(ms, 50u);
  EXPECT_NE(text.find(" ms) to process. It may cause TimerEvent to behave abnormally\n", at), std::string::npos);
}

TEST_F(EventTest, NextTickRunsAfterThePassEventsUnlessWithdrawn) {
  recorder r;
  event_engine *e = manual_engine(r);
  // Static, because a lambda that converts to the callback's function-pointer type may not
  // capture.
  static std::vector<uint64_t> *ticks;
  std::vector<uint64_t> local;
  ticks = &local;
  // Records the sum of its three arguments: 1 + 2 + 3 gives 6.
  auto tick = [](event_engine *, uint64_t a, uint64_t b, uint64_t c) { ticks->push_back(a + b + c); };
  EXPECT_EQ(event_add_nextick(nullptr, tick, 0, 0, 0), nullptr);
  EXPECT_EQ(event_add_nextick(e, nullptr, 0, 0, 0), nullptr);
  ASSERT_NE(event_add_nextick(e, tick, 1, 2, 3), nullptr);
  event_nextick *withdrawn = event_add_nextick(e, tick, 100, 0, 0);
  ASSERT_NE(withdrawn, nullptr);
  // The withdrawn tick, whose sum would be 100, never runs. Cancelling null is accepted.
  event_cancel_nextick(e, withdrawn);
  event_cancel_nextick(e, nullptr);

  // A pass with no events leaves the next ticks waiting.
  event_drain(e, true);  // no event ran: next ticks wait
  EXPECT_TRUE(local.empty());
  // Checks that no tick has run while an event handler of the same pass is running.
  r.hook = [](event *) { EXPECT_TRUE(ticks->empty()); };
  ASSERT_TRUE(event_add(e, kPlain, 0, 1));
  event_drain(e, true);
  EXPECT_EQ(r.count(), 1u);
  // The kept tick ran once, after the event, and the withdrawn one never ran.
  EXPECT_EQ(local, (std::vector<uint64_t>{6}));
  event_stop(e);
}

TEST_F(EventTest, WorkerRunsTimersWhenDueAndNeverEarly) {
  recorder r;
  std::mutex m;
  std::vector<uint64_t> ran_at;
  r.hook = [&](event *ev) {
    std::lock_guard<std::mutex> g(m);
    ran_at.push_back(arch_time());
    // time1 is the due time: a handler must never start before it.
    EXPECT_GE(ran_at.back(), ev->time1);
  };
  event_engine *e = started_engine(r);
  const uint64_t t0 = arch_time();
  ASSERT_TRUE(event_add(e, kHello, 60 * kMs, 1));
  ASSERT_TRUE(event_add(e, kHello, 60 * kMs, 2));
  ASSERT_TRUE(event_add(e, kHello, 20 * kMs, 3));
  ASSERT_TRUE(wait_until([&r] { return r.count() == 3; }));
  event_stop(e);
  // Delays of 60, 60 and 20 ms give 3 first, then 1 and 2 in the order they were posted.
  EXPECT_EQ(r.params(), (std::vector<uint64_t>{3, 1, 2}));
  ASSERT_EQ(ran_at.size(), 3u);
  EXPECT_GE(ran_at[0] - t0, 20 * kMs);
  EXPECT_GE(ran_at[1] - t0, 60 * kMs);
}

// Many posters, timers, cancels and handler posts at once: every event runs
// exactly once or is cancelled exactly once, and nothing leaks or races.
TEST_F(EventTest, BusyEngineAccountsForEveryEvent) {
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 2000;
  recorder r;
  std::atomic<uint64_t> ran{0}, cancelled{0}, reposted{0};
  event_engine *e = event_init("ev_busy");
  r.engine = e;
  r.hook = [&](event *ev) {
    ran++;
    // Only the undelayed event_add2 posts carry param2 1. Each of them reposts one plain event,
    // and the expected counts assume a repost never reposts again.
    if (ev->param2 == 1 && event_add(e, kPlain, 0, 0)) reposted++;
  };
  auto handler = [](event *ev, void *ud) {
    auto *rec = static_cast<recorder *>(ud);
    rec->hook(ev);
  };
  ASSERT_TRUE(event_start(e, handler, &r));
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread takes a disjoint id range of kPerThread values, so cancels by param1 only reach
    // that thread's own posts.
    posters.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        const uint64_t id = static_cast<uint64_t>(t) * kPerThread + i;
        switch (i % 4) {
          case 0: EXPECT_TRUE(event_add2(e, kPlain, 0, id, 1)); break;
          // Precedence gives 1 + (i % 3) * kMs: a delay of 1 ns, 1 ms + 1 ns or 2 ms + 1 ns.
          case 1: EXPECT_TRUE(event_add(e, kHello, 1 + i % 3 * kMs, id)); break;
          case 2: EXPECT_TRUE(event_add(e, kLease, kHour, id)); break;
          // id - 1 is the hourly lease timer this thread posted in the step just before.
          default: cancelled += event_cancel(e, kLease, 1, id - 1, nullptr, nullptr); break;
        }
      }
    });
  }
  for (std::thread &t : posters) t.join();
  const uint64_t expected_ran = kThreads * kPerThread / 2;  // undelayed and short timers
  // With 8000 posts in all: 2000 undelayed, plus 2000 short timers, plus 2000 reposts, so 6000
  // runs.
  ASSERT_TRUE(wait_until([&] { return ran.load() == expected_ran + kThreads * kPerThread / 4; }));
  // Each of the 2000 hourly lease timers is cancelled once, by the step that follows its post.
  EXPECT_EQ(cancelled.load(), kThreads * kPerThread / 4);
  EXPECT_EQ(reposted.load(), kThreads * kPerThread / 4);
  event_stop(e);
  // Rechecked after the stop, so no run is added while the engine shuts down.
  EXPECT_EQ(ran.load(), expected_ran + reposted.load());
}

// Timers posted with handles run by the worker while other threads cancel
// them, some pending and some already running: each one either runs or is
// cancelled, once, never both.
TEST_F(EventTest, TimersRunOrAreCancelledByHandleExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 2000;
  // One counter per id, indexed by param1. The handler counts runs there, so a run that happens
  // twice shows up as 2.
  std::vector<std::atomic<uint32_t>> ran(kThreads * kPerThread);
  event_engine *e = event_init("ev_handles");
  auto handler = [](event *ev, void *ud) { (*static_cast<std::vector<std::atomic<uint32_t>> *>(ud))[ev->param1]++; };
  ASSERT_TRUE(event_start(e, handler, &ran));
  std::atomic<uint64_t> cancelled{0};
  std::vector<std::vector<bool>> was_cancelled(kThreads, std::vector<bool>(kPerThread));
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      std::vector<event_timer> handles(kPerThread);
      for (uint64_t i = 0; i < kPerThread; ++i) {
        const uint64_t id = static_cast<uint64_t>(t) * kPerThread + i;
        // Short delays race their cancel with their run; an hour's never runs.
        const uint64_t delay = i % 3 == 0 ? kHour : 1 + i % 4 * kMs / 4;
        EXPECT_TRUE(event_add_timer(e, kLease, delay, id, 0, 0, 0, &handles[i]));
        // On even steps, this cancels the timer posted eight steps earlier. It has often become
        // due by then, so cancel and run race.
        if (i >= 8 && i % 2 == 0 && event_cancel_timer(e, handles[i - 8])) {
          was_cancelled[t][i - 8] = true;
          cancelled++;
        }
      }
      // Cancels the hourly timers that the first loop missed. Without this they would stay pending
      // and the total would never be reached.
      for (uint64_t i = 0; i < kPerThread; i += 3)
        if (!was_cancelled[t][i] && event_cancel_timer(e, handles[i])) {
          was_cancelled[t][i] = true;
          cancelled++;
        }
    });
  }
  for (std::thread &t : posters) t.join();
  auto total_ran = [&] {
    uint64_t n = 0;
    for (auto &x : ran) n += x.load();
    return n;
  };
  // A longer bound, for 8000 timers on a loaded machine.
  EXPECT_TRUE(wait_until([&] { return total_ran() + cancelled.load() == kThreads * kPerThread; }, 20000));
  event_stop(e);
  for (int t = 0; t < kThreads; ++t)
    for (uint64_t i = 0; i < kPerThread; ++i)
      EXPECT_EQ(ran[t * kPerThread + i].load() + (was_cancelled[t][i] ? 1u : 0u), 1u) << t << " " << i;
}

}  // namespace
