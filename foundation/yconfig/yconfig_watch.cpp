// The file watcher: one process-wide thread waits on epoll for inotify
// events of the watched files and for their reload timers. A burst of
// changes re-arms the file's timer, so the file is reloaded once it has been
// quiet for 100 ms.
//
// Every record in the epoll set is named by a serial number, not by its
// address: a watch ended by another thread (or by a callback) after
// epoll_wait returned leaves stale events behind, and those must find
// nothing rather than freed memory.
#include "foundation/yconfig/yconfig.h"

#include "foundation/arch/arch.h"

#include "foundation/yconfig/yconfig_private.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

struct yconfig_watch_record {
  uint32_t kind;        // kFileWatch or kReloadTimer
  int32_t descriptor;   // the inotify instance, or the timer
  int32_t wd;           // the inotify watch on the file, -1 when none
  uint32_t events;      // inotify bits gathered since the last reload
  yconfig *owner;
  uint64_t serial;      // the record's name in the epoll set
  yconfig_watch_record *next;  // live records
};

// One run of the watcher thread. It owns its epoll instance and wake-up
// descriptor and frees them, and this record, when it ends: a thread stopped
// from its own callback cannot be joined, and a new one may already serve
// the next registration while it finishes its pass.
struct yconfig_watcher_thread {
  int epoll_fd;
  int wake_fd;  // written once, to end the wait when the thread must stop
  pthread_t thread;
  bool stop;
  bool busy_gone;  // the running callback ended its own tree's watch
};

namespace {

constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
static_assert(kWatchMask == 0x8EC2);
constexpr long kSettleNs = 100'000'000;
constexpr int kMaxReady = 255;
constexpr size_t kReadSize = 4112;
constexpr uint64_t kWakeSerial = 0;
enum : uint32_t { kFileWatch = 0, kReloadTimer = 1 };

// Guards everything below and the watch fields of every yconfig. Static, so
// it outlives every registration instead of being made and destroyed with
// the first and last watch while another thread may be about to take it.
std::mutex watcher_module_mutex;
std::condition_variable callback_done;  // a yconfig's busy mark was cleared
int32_t watcher_count = 0;
int epoll_fd = -1;
yconfig_watcher_thread *watcher_module_thread = nullptr;  // serves the registered watches
yconfig_watch_record *live_records = nullptr;
uint64_t next_serial = kWakeSerial + 1;
thread_local yconfig_watcher_thread *this_watcher = nullptr;

using held_lock = std::unique_lock<std::mutex>;

yconfig_watch_record *record_add(uint32_t kind, int descriptor, int wd, yconfig *owner) noexcept {
  auto *r = new (std::nothrow) yconfig_watch_record{kind, descriptor, wd, 0, owner, next_serial, nullptr};
  if (r == nullptr) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = r->serial;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, descriptor, &ev) != 0) {
    delete r;
    return nullptr;
  }
  ++next_serial;
  r->next = live_records;
  live_records = r;
  return r;
}

// Out of the epoll set before the descriptor closes and the memory goes.
void record_remove(yconfig_watch_record *r) noexcept {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->descriptor, nullptr);
  close(r->descriptor);
  for (yconfig_watch_record **p = &live_records; *p != nullptr; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      break;
    }
  }
  delete r;
}

yconfig_watch_record *record_find(uint64_t serial) noexcept {
  for (yconfig_watch_record *r = live_records; r != nullptr; r = r->next) {
    if (r->serial == serial) return r;
  }
  return nullptr;
}

void cancel_timer(yconfig *config) noexcept {
  if (config->timer == nullptr) return;
  record_remove(config->timer);
  config->timer = nullptr;
}

void rewatch(yconfig_watch_record *w) noexcept {
  w->wd = inotify_add_watch(w->descriptor, w->owner->path, kWatchMask);
}

void *watcher_run(void *arg) noexcept;

bool start_thread() noexcept {
  auto *t = new (std::nothrow) yconfig_watcher_thread{-1, -1, {}, false, false};
  if (t == nullptr) return false;
  t->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  t->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeSerial;
  if (t->epoll_fd < 0 || t->wake_fd < 0 ||
      epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, t->wake_fd, &ev) != 0 ||
      arch_thread_create(&t->thread, watcher_run, t) != 0) {
    if (t->epoll_fd >= 0) close(t->epoll_fd);
    if (t->wake_fd >= 0) close(t->wake_fd);
    delete t;
    return false;
  }
  watcher_module_thread = t;
  epoll_fd = t->epoll_fd;
  return true;
}

// Tells the serving thread to end after its pass. Returns the thread for
// the caller to join once it has released the module mutex, unless the
// caller is that thread.
std::optional<pthread_t> stop_thread() noexcept {
  yconfig_watcher_thread *t = std::exchange(watcher_module_thread, nullptr);
  epoll_fd = -1;
  t->stop = true;
  const uint64_t one = 1;
  if (write(t->wake_fd, &one, sizeof one) < 0) {
    // Cannot fail on a fresh eventfd; the thread would still see stop after any event.
  }
  if (t == this_watcher) {
    pthread_detach(pthread_self());
    return std::nullopt;
  }
  return t->thread;
}

std::optional<pthread_t> end_watch(yconfig *config, held_lock &held) noexcept {
  // The watcher swaps into the tree after its callback returns; another
  // thread's ending waits for that. The callback itself may end the watch.
  callback_done.wait(held, [&] { return config->busy == nullptr || config->busy == this_watcher; });
  if (config->watch == nullptr || watcher_count == 0) return std::nullopt;
  if (config->busy != nullptr) {
    config->busy->busy_gone = true;
    config->busy = nullptr;
  }
  --watcher_count;
  cancel_timer(config);
  yconfig_watch_record *w = std::exchange(config->watch, nullptr);
  if (w->wd >= 0) inotify_rm_watch(w->descriptor, w->wd);
  record_remove(w);
  config->callback = nullptr;
  config->user = nullptr;
  if (watcher_count > 0) return std::nullopt;
  return stop_thread();
}

// A batch of inotify events for one watched file: gather them and push the
// reload 100 ms past this batch.
void on_file_events(yconfig_watch_record *w, const char *buffer, size_t length) noexcept {
  for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
    inotify_event header;
    memcpy(&header, buffer + at, sizeof header);
    w->events |= header.mask;
    at += sizeof header + header.len;
  }
  if (w->events == IN_IGNORED) return;
  // Deleted, moved or replaced: the kernel dropped the watch; follow the path.
  if ((w->events & IN_IGNORED) != 0) rewatch(w);
  yconfig *owner = w->owner;
  itimerspec once{};
  once.it_value.tv_nsec = kSettleNs;
  if (owner->timer != nullptr) {
    timerfd_settime(owner->timer->descriptor, 0, &once, nullptr);
    return;
  }
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return;
  if (timerfd_settime(fd, 0, &once, nullptr) != 0 ||
      (owner->timer = record_add(kReloadTimer, fd, -1, owner)) == nullptr) {
    close(fd);  // no reload until the next event
  }
}

// The file has been quiet for 100 ms: load it and offer it to the callback,
// which runs without the module mutex.
void reload(yconfig_watcher_thread *self, yconfig *owner, held_lock &held) noexcept {
  yconfig_watch_record *w = owner->watch;
  if ((w->events & IN_IGNORED) != 0) rewatch(w);
  const yconfig_watch_callback callback = owner->callback;
  void *user = owner->user;
  owner->busy = self;
  self->busy_gone = false;
  held.unlock();
  yconfig *loaded = yconfig_create(owner->path);
  const int error = loaded != nullptr ? 0 : errno;
  const bool accepted = callback(owner, loaded, error, user);
  held.lock();
  if (self->busy_gone) {  // the callback ended the watch; owner may be gone
    if (loaded != nullptr) yconfig_free(loaded);
    return;
  }
  owner->busy = nullptr;
  callback_done.notify_all();
  cancel_timer(owner);
  owner->watch->events = 0;
  if (loaded == nullptr) {
    end_watch(owner, held);  // on this thread: nothing to join
    return;
  }
  if (accepted) {
    std::lock_guard guard(owner->lock);
    std::swap(owner->document, loaded->document);
  }
  yconfig_free(loaded);  // the refused tree, or the old document
}

void *watcher_run(void *arg) noexcept {
  auto *self = static_cast<yconfig_watcher_thread *>(arg);
  this_watcher = self;
  epoll_event ready[kMaxReady];
  alignas(inotify_event) char buffer[kReadSize];
  held_lock held(watcher_module_mutex, std::defer_lock);
  bool stop = false;
  while (!stop) {
    const int n = epoll_wait(self->epoll_fd, ready, kMaxReady, -1);
    held.lock();
    for (int i = 0; i < n && !self->stop; ++i) {
      yconfig_watch_record *r = record_find(ready[i].data.u64);
      if (r == nullptr) continue;  // ended after the wait returned, or the wake-up
      const ssize_t got = read(r->descriptor, buffer, sizeof buffer);
      if (got <= 0) continue;
      if (r->kind == kFileWatch) {
        on_file_events(r, buffer, static_cast<size_t>(got));
      } else {
        reload(self, r->owner, held);
      }
    }
    stop = self->stop;
    held.unlock();
  }
  close(self->epoll_fd);
  close(self->wake_fd);
  delete self;
  return nullptr;
}

}  // namespace

bool yconfig_watch(yconfig *config, yconfig_watch_callback callback, void *user) noexcept {
  if (config == nullptr) return callback == nullptr;
  held_lock held(watcher_module_mutex);
  std::optional<pthread_t> retired;
  if (callback == nullptr) {
    retired = end_watch(config, held);
  } else {
    if (config->watch != nullptr) return false;
    const bool started = watcher_count == 0;
    if (started ? !start_thread() : watcher_module_thread == nullptr) return false;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int wd = fd >= 0 ? inotify_add_watch(fd, config->path, kWatchMask) : -1;
    yconfig_watch_record *w = wd >= 0 ? record_add(kFileWatch, fd, wd, config) : nullptr;
    if (w != nullptr) {
      config->watch = w;
      config->callback = callback;
      config->user = user;
      ++watcher_count;
      return true;
    }
    if (fd >= 0) close(fd);
    if (started) retired = stop_thread();
  }
  held.unlock();
  if (retired) pthread_join(*retired, nullptr);
  return callback == nullptr;
}
