// arch: the thin layer over Linux and its runtime library: clocks in
// nanoseconds, sleeping, thread names and placement, file checks, memory
// and string helpers, sockets and IPv4 text. No operation logs or keeps
// state beyond one per-thread time record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>

bool arch_init() noexcept;
void arch_shutdown() noexcept;

// Nanoseconds since the epoch (real-time clock) / since the monotonic origin.
uint64_t arch_time() noexcept;
uint64_t arch_monotime() noexcept;
// Nanoseconds from since to now; 0 when since is later (a time another
// thread took after now was read), never a wrapped difference.
constexpr uint64_t arch_elapsed(uint64_t since, uint64_t now) noexcept { return since < now ? now - since : 0; }
uint64_t arch_epoch() noexcept;
// Splits ns into this thread's timespec record and returns it; valid until
// the same thread calls again.
struct timespec *arch_time_to_timespec(uint64_t ns) noexcept;
// One sleep request; an interrupted sleep is not resumed. 0 returns at once.
void arch_sleep(uint64_t ns) noexcept;

// Names the calling thread; names over 15 characters are refused silently.
void arch_thread_set_name(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// pthread_create for the process's workers: each starts with SIGINT,
// SIGTERM and SIGHUP blocked, so those reach only the thread that waits for
// them and no worker's timed call is cut short, while the creating thread
// keeps taking them throughout. The result is pthread_create's.
int arch_thread_create(pthread_t *thread, void *(*body)(void *), void *arg) noexcept;
int64_t arch_core_count() noexcept;
// Pins the calling thread to one processor: -1 when cpu is negative or not
// below arch_core_count(), else the system's result (0, or an error number).
int32_t arch_thread_set_affinity(int32_t cpu) noexcept;
// Keeps the policy and moves the priority to one of five points of its
// range (0 min .. 4 max); other levels change nothing.
void arch_process_set_scheduler(unsigned level) noexcept;
// -1 for a NULL record; else the record is zeroed and filled by getrusage.
int arch_getrusage(int who, struct rusage *usage) noexcept;

// True when the file can be opened for reading; on false errno says why.
bool arch_fexists(const char *path) noexcept;
// 0 on a match (fnmatch with no flags), non-zero otherwise.
int arch_fnmatch(const char *pattern, const char *text) noexcept;
char *arch_realpath(const char *path, char *buffer) noexcept;

void *arch_malloc(size_t size) noexcept;
void arch_free(void *block) noexcept;
void *arch_memcpy(void *destination, const void *source, size_t size) noexcept;
// Heap copies (free with arch_free / free), NULL when allocation fails.
char *arch_strdup(const char *text) noexcept;
char *arch_strndup(const char *text, size_t n) noexcept;
void *arch_memdup(const void *source, size_t size) noexcept;
// Cuts the next token off *cursor at the first delimiter; *cursor becomes
// NULL after the last token. NULL when *cursor already is.
char *arch_strsep(char **cursor, const char *delimiters) noexcept;
// Writes 2n hex digits and a terminator into out; returns out.
char *arch_hexstring(const void *data, size_t n, char *out) noexcept;

bool arch_socket_is_valid(int descriptor) noexcept;
int arch_socket_close(int descriptor) noexcept;
// Adds O_NONBLOCK to the status flags; false when reading or setting fails.
bool arch_net_set_nonblock(int descriptor) noexcept;
// Addresses in network byte order. iptostr fails when buffer is too small
// (16 bytes always suffice); strtoip accepts strict dotted decimal only and
// writes *address only on success.
bool arch_iptostr(uint32_t address, char *buffer, size_t size) noexcept;
bool arch_strtoip(const char *text, uint32_t *address) noexcept;
