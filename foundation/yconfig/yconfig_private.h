// The yconfig record, shared by the tree and its file watcher only.
#pragma once

#include <yaml.h>

#include <mutex>

#include "foundation/yconfig/yconfig.h"

struct yconfig_watch_record;
struct yconfig_watcher_thread;

struct yconfig {
  yaml_document_t document;  // owned; guarded by lock against reloads
  char path[255];            // source file, "" for text; longer paths are cut
  std::mutex lock;
  // Watch fields, guarded by the watcher's module mutex; empty while unwatched.
  yconfig_watch_record *watch;    // the file watch
  yconfig_watch_record *timer;    // the pending reload, if any
  yconfig_watch_callback callback;
  void *user;
  yconfig_watcher_thread *busy;   // the watcher thread running this tree's callback
};

// Frees the document and the record of a tree that has no watch.
void yconfig_free(yconfig *config) noexcept;

// The node at path, or NULL (malformed path, no such node, no document root).
yaml_node_t *yconfig_node(yconfig *config, const char *path) noexcept;
// The NUL-terminated text of the scalar at path, or NULL.
const char *yconfig_scalar_text(yconfig *config, const char *path) noexcept;
