// How long this process's threads of one name have waited for a processor
// while ready to run: what a busy host took from them. A paced rate is only
// owed for the time its threads had.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vz_test {

// The run-queue waits of the live threads named `name`, in ns, summed; 0
// where the kernel keeps no scheduler statistics.
inline uint64_t run_delay_ns(const char *name) {
  uint64_t total = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[300], comm[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE *f = fopen(path, "r");
    if (f == nullptr) continue;
    const bool named = fgets(comm, sizeof comm, f) != nullptr && strncmp(comm, name, strlen(name)) == 0 &&
                       (comm[strlen(name)] == '\n' || comm[strlen(name)] == 0);
    fclose(f);
    if (!named) continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
    f = fopen(path, "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0;
    if (fscanf(f, "%llu %llu", &run, &wait) == 2) total += wait;
    fclose(f);
  }
  closedir(d);
  return total;
}

}  // namespace vz_test
