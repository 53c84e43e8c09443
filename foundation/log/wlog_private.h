// Shared between the logger's own files (and its tests) only.
#pragma once

#include "foundation/log/wlog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sched.h>

// The line prefix "yy-mm-dd hh:mm:ss.mmm pid tid L name ". The name is kept
// apart so that a long name is never cut to fit a buffer.
struct wlog_prefix {
  char head[64];     // everything up to and including the blank after the letter
  size_t head_len;
  const char *name;  // never NULL
  size_t name_len;
  size_t size() const noexcept { return head_len + name_len + 1; }
};

void wlog_prefix_make(wlog_prefix *p, const struct tm &tm, int64_t nsec, uint32_t level, const char *name) noexcept;

// One byte exchanged atomically: no system call on the logging path. The
// lock is the innermost of the program and held for one line only; a
// waiter whose holder was preempted yields its processor instead of
// burning the time slice.
inline void wlog_spin_lock(wlog_logger *l) noexcept {
  for (unsigned spins = 0; __atomic_exchange_n(&l->lock, 1, __ATOMIC_ACQUIRE) != 0;) {
    if (++spins % 64 == 0) sched_yield();
  }
}

// A sequentially consistent store is the release plus full fence in one
// (an xchg on x86), and ThreadSanitizer understands it, unlike a bare fence.
inline void wlog_spin_unlock(wlog_logger *l) noexcept { __atomic_store_n(&l->lock, 0, __ATOMIC_SEQ_CST); }

// Buffered output, under the spin lock: the line is formatted into the
// rewound scratch stream, then committed into the ring (false: dropped).
FILE *wlog_async_scratch(wlog_logger *l) noexcept;
bool wlog_async_commit(wlog_logger *l, const wlog_prefix &p) noexcept;

// Reads the wall clock; refreshes this thread's broken-down local time only
// when the second changed.
wlog_time wlog_now_cached() noexcept;
const struct tm *wlog_cached_tm() noexcept;

// Emits one line piece by piece: prefix, message, newline, then the dump
// rows (hex pairs, characters, newline). `gate(n)` is asked before each
// piece of n characters; a refusal stops the line there and makes the
// result -1. Otherwise the result is the number of characters the stream
// took. A gate with `counted` set has the message measured first, so that
// it can refuse it before any of it is written.
template <class Gate>
int64_t wlog_emit_line(FILE *f, const wlog_prefix &p, const char *format, va_list ap, const uint8_t *data,
                       size_t length, Gate &gate) noexcept {
  int64_t total = 0;
  if (!gate(p.size())) return -1;
  total += static_cast<int64_t>(fwrite(p.head, 1, p.head_len, f));
  total += static_cast<int64_t>(fwrite(p.name, 1, p.name_len, f));
  total += fputc(' ', f) != EOF;

  bool write_msg = true;
  if constexpr (Gate::counted) {
    va_list mq;
    va_copy(mq, ap);
    int m = vsnprintf(nullptr, 0, format, mq);
    va_end(mq);
    write_msg = m > 0;  // nothing to write, or formatting failed: adds nothing
    if (write_msg && !gate(static_cast<uint64_t>(m))) return -1;
  }
  if (write_msg) {
    va_list aq;
    va_copy(aq, ap);
    int n = vfprintf(f, format, aq);
    va_end(aq);
    if (n > 0) total += n;
  }
  if (!gate(1)) return -1;
  total += fputc('\n', f) != EOF;

  if (data == nullptr || length == 0) return total;
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t row = 0; row < length; row += 16) {
    // The row is built whole, then the part the gate admits goes out in one
    // call: one stdio call per row instead of one per byte.
    const size_t n = length - row < 16 ? length - row : 16;
    char text[16 * 4 + 1];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
      const uint8_t b = data[row + i];
      text[used++] = digits[b >> 4];
      text[used++] = digits[b & 15];
      text[used++] = ' ';
    }
    for (size_t i = 0; i < n; i++) {
      const uint8_t b = data[row + i];
      text[used++] = b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.';
    }
    text[used++] = '\n';
    size_t admitted = 0;  // pieces: a hex pair 3, a character 1, the newline 1
    auto piece = [&] { return admitted < 3 * n ? size_t{3} : size_t{1}; };
    while (admitted < used && gate(piece())) admitted += piece();
    total += static_cast<int64_t>(fwrite(text, 1, admitted, f));
    if (admitted < used) return -1;
  }
  return total;
}

// File sink. Creation: 0, or -1 with nothing left open.
int wlog_file_open_first(wlog_logger *l) noexcept;
// Called with the lock held; returns the bytes the line added to the file
// that holds it, 0 when no file could be opened.
int64_t wlog_file_write(wlog_logger *l, const wlog_prefix &p, int64_t now_sec, const uint8_t *data, size_t length,
                        const char *format, va_list ap) noexcept;
// Name of file `index` opened at local time tm + nsec. False when it does
// not fit in size - 1 characters (a cut name would be another file).
bool wlog_file_name(char *buf, size_t size, const wlog_logger *l, uint32_t index, const struct tm &tm,
                    int64_t nsec) noexcept;
// Whether the current file must be rotated before a line written at now_sec.
bool wlog_file_rotation_due(const wlog_logger *l, int64_t now_sec) noexcept;
// Timed modes: deletes the oldest earlier file when max_count or more exist.
// True only when a file was deleted.
bool wlog_file_remove_oldest(const wlog_logger *l) noexcept;
