// Shared-memory segments and the process-shared locks placed in them.
#include "foundation/arch/arch_shm.h"

#include "foundation/arch/arch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

const char *arch_shm_hugepage_dir = "/dev/hugepages";

namespace {

// Owner only: a segment is shared between processes of one user, and
// anything wider would let any local user read or corrupt it.
constexpr mode_t kMode = 0600;
constexpr uint64_t kNsPerSec = 1000000000ULL;

// The name is appended to directory paths, so it must stay one component.
bool valid_name(const char *name) noexcept {
  // Rejects NULL, a name not starting with "/", and a bare "/"; strnlen stops at the 64-byte
  // field, so an unterminated name fails the length test.
  if (name == nullptr || name[0] != '/' || name[1] == '\0') return false;
  const size_t length = strnlen(name, sizeof arch_shm::name);
  // Past the leading slash no "/" may follow, and "." and ".." would name the directory or its
  // parent: "/a/b" and "/.." fail, "/vz_ok" passes.
  return length < sizeof arch_shm::name && memchr(name + 1, '/', length - 1) == nullptr &&
         strcmp(name, "/.") != 0 && strcmp(name, "/..") != 0;
}

bool valid_record(const arch_shm *segment) noexcept {
  // Capped at INT64_MAX because the size is later converted to off_t for ftruncate, where
  // UINT64_MAX would turn negative.
  return segment != nullptr && segment->size != 0 &&
         segment->size <= static_cast<uint64_t>(INT64_MAX) && valid_name(segment->name);
}

bool path_in(char (&path)[128], const char *dir, const char *name) noexcept {
  // False when snprintf fails or truncates; "/dev/hugepages" (14 characters) plus a 63-character
  // name needs 78 bytes of the 128.
  const int n = snprintf(path, sizeof path, "%s%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

// A descriptor counts as open when above 0; one that came out as 0 (standard
// input was closed) is moved up rather than leaked as "not open".
int above_zero(int fd) noexcept {
  if (fd != 0) return fd;
  // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above 1, so 0 is closed only after the
  // copy exists; a negative result passes through unchanged.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

bool map(arch_shm *segment, int extra_flags) noexcept {
  // Maps the whole record size shared and writable from offset 0; mapping is set only on success,
  // so a failure leaves it NULL for release.
  void *p = mmap(nullptr, segment->size, PROT_READ | PROT_WRITE, MAP_SHARED | extra_flags,
                 static_cast<int>(segment->descriptor), 0);
  if (p == MAP_FAILED) return false;
  segment->mapping = p;
  return true;
}

void remove_name(const arch_shm *segment) noexcept {
  char path[128];
  // The name is removed from where it was made: the POSIX object namespace, or the file below the
  // huge-page directory.
  if (!segment->hugepage) {
    shm_unlink(segment->name);
  } else if (path_in(path, arch_shm_hugepage_dir, segment->name)) {
    unlink(path);
  }
}

void release(arch_shm *segment, bool remove) noexcept {
  if (segment->mapping != nullptr) munmap(segment->mapping, segment->size);
  // The name is removed only when a descriptor was open, so clearing a never-opened record leaves
  // any segment of that name alone; the memset comes last because remove_name still reads name and
  // hugepage.
  if (segment->descriptor > 0) {
    close(static_cast<int>(segment->descriptor));
    if (remove) remove_name(segment);
  }
  memset(segment, 0, sizeof *segment);
}

bool open_hugepage(arch_shm *segment) noexcept {
  char path[128];
  if (!path_in(path, arch_shm_hugepage_dir, segment->name)) return false;
  // O_NOFOLLOW refuses a symbolic link at the path; the file is created when missing.
  const int fd = above_zero(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kMode));
  if (fd <= 0) return false;
  segment->hugepage = 1;
  segment->descriptor = fd;
  if (ftruncate(fd, static_cast<off_t>(segment->size)) == 0 && map(segment, MAP_HUGETLB)) return true;
  // Also when only the sizing failed: an empty file left behind would be
  // found first by every connect.
  close(fd);
  remove_name(segment);
  segment->hugepage = 0;
  segment->descriptor = 0;
  return false;
}

}  // namespace

bool arch_shm_open(arch_shm *segment) noexcept {
  if (!valid_record(segment)) return false;
  // A huge-page segment is preferred; its failure leaves the record as it was, and the POSIX
  // object is tried with the same name and size.
  if (open_hugepage(segment)) return true;
  segment->descriptor = above_zero(shm_open(segment->name, O_RDWR | O_CREAT, kMode));
  if (segment->descriptor > 0 &&
      ftruncate(static_cast<int>(segment->descriptor), static_cast<off_t>(segment->size)) == 0 &&
      map(segment, 0)) {
    return true;
  }
  // Any failed step goes through the creator's release: the descriptor is closed and the object's
  // name unlinked before the record is cleared.
  arch_shm_close(segment);
  return false;
}

void arch_shm_close(arch_shm *segment) noexcept {
  if (segment != nullptr) release(segment, true);
}

bool arch_shm_is_connectable(const char *name) noexcept {
  if (!valid_name(name)) return false;
  // The huge-page directory is checked first, then "/run/shm"; access tests the real user's
  // rights, and a size above 0 means a creator has sized it.
  for (const char *dir : {arch_shm_hugepage_dir, "/run/shm"}) {
    char path[128];
    struct stat st;
    if (path_in(path, dir, name) && access(path, R_OK | W_OK) == 0 && stat(path, &st) == 0 &&
        st.st_size > 0) {
      return true;
    }
  }
  return false;
}

bool arch_shm_connect(arch_shm *segment) noexcept {
  if (!valid_record(segment)) return false;
  char path[128];
  const int fd = path_in(path, arch_shm_hugepage_dir, segment->name)
                     ? above_zero(open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW))
                     : -1;
  bool mapped;
  if (fd > 0) {
    segment->hugepage = 1;
    segment->descriptor = fd;
    // No ftruncate here, so the file keeps its creator's size; when this mapping fails, connect
    // fails instead of trying the POSIX object.
    mapped = map(segment, MAP_HUGETLB);
  } else {
    // The object is created when missing and resized to this record's size, so the connecting
    // caller's size becomes the object's size.
    segment->descriptor = above_zero(shm_open(segment->name, O_RDWR | O_CREAT, kMode));
    mapped = segment->descriptor > 0 &&
             ftruncate(static_cast<int>(segment->descriptor), static_cast<off_t>(segment->size)) == 0 &&
             map(segment, 0);
  }
  if (!mapped) arch_shm_disconnect(segment);
  return mapped;
}

void arch_shm_disconnect(arch_shm *segment) noexcept {
  if (segment != nullptr) release(segment, false);
}

arch_shm_mutex *arch_shm_mutex_open(arch_shm *segment, arch_shm_mutex *memory) noexcept {
  if (segment == nullptr || memory == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return nullptr;
  // Robust, so that a process dying while it holds the mutex does not block
  // every other one for good.
  const bool made = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(memory, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return made ? memory : nullptr;
}

arch_shm_mutex *arch_shm_mutex_connect(arch_shm *segment, arch_shm_mutex *mutex) noexcept {
  // Nothing is initialised again: the creator's mutex in shared memory is used as it stands.
  return segment != nullptr ? mutex : nullptr;
}

void arch_shm_mutex_close(arch_shm_mutex *mutex) noexcept {
  if (mutex != nullptr) pthread_mutex_destroy(mutex);
}

void arch_shm_mutex_disconnect() noexcept {}

int arch_shm_mutex_lock(arch_shm_mutex *mutex) noexcept {
  if (mutex == nullptr) return -1;
  const int result = pthread_mutex_lock(mutex);
  // EOWNERDEAD means the lock is now held but its previous owner died; pthread_mutex_consistent
  // marks it usable and its 0 becomes the result, without which a later unlock would leave the
  // mutex unrecoverable.
  return result == EOWNERDEAD ? pthread_mutex_consistent(mutex) : result;
}

int arch_shm_mutex_trylock(arch_shm_mutex *mutex) noexcept {
  if (mutex == nullptr) return -1;
  const int result = pthread_mutex_trylock(mutex);
  return result == EOWNERDEAD ? pthread_mutex_consistent(mutex) : result;
}

void arch_shm_mutex_unlock(arch_shm_mutex *mutex) noexcept {
  if (mutex != nullptr) pthread_mutex_unlock(mutex);
}

arch_shm_cond *arch_shm_cond_open(arch_shm *segment, arch_shm_cond *memory, bool broadcast) noexcept {
  if (segment == nullptr || memory == nullptr) return nullptr;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return nullptr;
  const bool made = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_cond_init(&memory->cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!made) return nullptr;
  memory->broadcast = broadcast ? 1 : 0;
  return memory;
}

arch_shm_cond *arch_shm_cond_connect(arch_shm *segment, arch_shm_cond *condition) noexcept {
  return segment != nullptr ? condition : nullptr;
}

void arch_shm_cond_close(arch_shm_cond *condition) noexcept {
  if (condition != nullptr) pthread_cond_destroy(&condition->cond);
}

void arch_shm_cond_disconnect() noexcept {}

void arch_shm_cond_notify(arch_shm_cond *condition) noexcept {
  if (condition == nullptr) return;
  if (condition->broadcast) {
    pthread_cond_broadcast(&condition->cond);
  } else {
    pthread_cond_signal(&condition->cond);
  }
}

void arch_shm_cond_wait(arch_shm_cond *condition, arch_shm_mutex *mutex, uint64_t timeout) noexcept {
  if (condition == nullptr || mutex == nullptr) return;
  const uint64_t now = arch_time();
  // Clamped so now plus a huge timeout cannot wrap; a timeout of 0 makes the deadline now, already
  // past, so the wait returns at once.
  const uint64_t deadline = timeout > UINT64_MAX - now ? UINT64_MAX : now + timeout;
  struct timespec until;
  // pthread_cond_timedwait takes an absolute time on the condition's default clock; a deadline of
  // 1,500,000,000,250,000,000 ns gives tv_sec 1,500,000,000 and tv_nsec 250,000,000.
  until.tv_sec = static_cast<time_t>(deadline / kNsPerSec);
  until.tv_nsec = static_cast<long>(deadline % kNsPerSec);
  // The wait takes the mutex back; if its owner died meanwhile, repair it
  // as a lock does.
  if (pthread_cond_timedwait(&condition->cond, mutex, &until) == EOWNERDEAD) {
    pthread_mutex_consistent(mutex);
  }
}
