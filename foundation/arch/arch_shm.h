// arch_shm: named shared-memory segments that several processes map, and
// mutexes and conditions that live inside them and work across processes.
// One process creates a segment and its locks (the open operations), others
// attach to them (the connect operations).
//
// A segment is a file in the huge-page file system when one is mounted and
// usable, else a POSIX shared-memory object. Segments are made readable and
// writable by their owner's user only.
#pragma once

#include <cstdint>
#include <pthread.h>

// One segment. The caller fills name and size and owns the record.
struct arch_shm {
  char name[64];       // "/" and one more path component, terminated
  uint64_t size;       // bytes
  uint8_t hugepage;    // the segment is a file in the huge-page file system
  int64_t descriptor;  // open when greater than 0
  void *mapping;       // NULL when not mapped
};

// Creates or opens the segment and maps it: true on success; false with the
// record cleared on failure. False at once for a NULL record, a size of 0,
// or a name that is not "/" followed by one path component.
bool arch_shm_open(arch_shm *segment) noexcept;
// The creator's release: unmaps, closes and removes the name; clears the
// record. NULL does nothing.
void arch_shm_close(arch_shm *segment) noexcept;
// True when the huge-page file, or else the file under "/run/shm", of that
// name is readable and writable by the caller and not empty.
bool arch_shm_is_connectable(const char *name) noexcept;
// Attaches to the segment and maps it: the huge-page file when there is one,
// else the POSIX object, which is created and sized when missing. Checks and
// failures as arch_shm_open.
bool arch_shm_connect(arch_shm *segment) noexcept;
// A user's release: unmaps and closes, leaves the name for the other
// processes; clears the record. NULL does nothing.
void arch_shm_disconnect(arch_shm *segment) noexcept;

// Where huge-page segments are made; tests point it elsewhere.
extern const char *arch_shm_hugepage_dir;

// A recursive, robust, process-shared mutex placed by the caller in a segment.
using arch_shm_mutex = pthread_mutex_t;
// A process-shared condition placed in a segment, and whether notify wakes
// every waiter.
struct arch_shm_cond {
  pthread_cond_t cond;
  uint8_t broadcast;
};

// Initialises the mutex in memory; NULL when an argument is NULL or a step
// fails. The segment argument is not otherwise used.
arch_shm_mutex *arch_shm_mutex_open(arch_shm *segment, arch_shm_mutex *memory) noexcept;
// The mutex as its creator initialised it; NULL when an argument is NULL.
arch_shm_mutex *arch_shm_mutex_connect(arch_shm *segment, arch_shm_mutex *mutex) noexcept;
void arch_shm_mutex_close(arch_shm_mutex *mutex) noexcept;
void arch_shm_mutex_disconnect() noexcept;
// 0 once the caller holds the mutex, also when its previous owner died
// holding it (it is then marked consistent; the data it guards may be half
// changed); else the system's error number; -1 for NULL.
int arch_shm_mutex_lock(arch_shm_mutex *mutex) noexcept;
// As arch_shm_mutex_lock without waiting: EBUSY when another thread holds it.
int arch_shm_mutex_trylock(arch_shm_mutex *mutex) noexcept;
void arch_shm_mutex_unlock(arch_shm_mutex *mutex) noexcept;

arch_shm_cond *arch_shm_cond_open(arch_shm *segment, arch_shm_cond *memory, bool broadcast) noexcept;
arch_shm_cond *arch_shm_cond_connect(arch_shm *segment, arch_shm_cond *condition) noexcept;
void arch_shm_cond_close(arch_shm_cond *condition) noexcept;
void arch_shm_cond_disconnect() noexcept;
// Wakes every waiter with the broadcast flag, else one. NULL does nothing.
void arch_shm_cond_notify(arch_shm_cond *condition) noexcept;
// With the mutex held: waits until notified or timeout ns have passed on the
// wall clock (which of the two is not told; 0 returns at once). A NULL
// argument returns at once.
void arch_shm_cond_wait(arch_shm_cond *condition, arch_shm_mutex *mutex, uint64_t timeout) noexcept;
