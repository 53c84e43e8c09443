// arch: the thin layer over Linux and its runtime library: clocks in
// nanoseconds, sleeping, thread names and placement, file checks, memory
// and string helpers, sockets and IPv4 text. No operation logs or keeps
// state beyond one per-thread time record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/resource.h>

bool arch_init();
void arch_shutdown();

// Nanoseconds since the epoch (real-time clock) / since the monotonic origin.
uint64_t arch_time();
uint64_t arch_monotime();
uint64_t arch_epoch();
// Splits ns into this thread's timespec record and returns it; valid until
// the same thread calls again.
struct timespec *arch_time_to_timespec(uint64_t ns);
// One sleep request; an interrupted sleep is not resumed. 0 returns at once.
void arch_sleep(uint64_t ns);

// Names the calling thread; names over 15 characters are refused silently.
void arch_thread_set_name(const char *format, ...) __attribute__((format(printf, 1, 2)));
int64_t arch_core_count();
int32_t arch_thread_set_affinity(int32_t cpu);
void arch_process_set_scheduler(unsigned level);
int arch_getrusage(int who, struct rusage *usage);

bool arch_fexists(const char *path);
// 0 on a match (fnmatch with no flags), non-zero otherwise.
int arch_fnmatch(const char *pattern, const char *text);
char *arch_realpath(const char *path, char *buffer);

void *arch_malloc(size_t size);
void arch_free(void *block);
void *arch_memcpy(void *destination, const void *source, size_t size);
char *arch_strdup(const char *text);
char *arch_strndup(const char *text, size_t n);
void *arch_memdup(const void *source, size_t size);
char *arch_strsep(char **cursor, const char *delimiters);
// Writes 2n hex digits and a terminator into out; returns out.
char *arch_hexstring(const void *data, size_t n, char *out);

bool arch_socket_is_valid(int descriptor);
int arch_socket_close(int descriptor);
bool arch_net_set_nonblock(int descriptor);
// address in network byte order.
bool arch_iptostr(uint32_t address, char *buffer, size_t size);
bool arch_strtoip(const char *text, uint32_t *address);
