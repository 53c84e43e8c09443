// The yconfig record, shared by the tree and its file watcher only.
#pragma once

#include <yaml.h>

#include <mutex>

struct yconfig {
  yaml_document_t document;  // owned; guarded by lock against reloads
  char path[255];            // source file, "" for text; longer paths are cut
  std::mutex lock;
};

// The node at path, or NULL (malformed path, no such node, no document root).
yaml_node_t *yconfig_node(yconfig *config, const char *path) noexcept;
// The NUL-terminated text of the scalar at path, or NULL.
const char *yconfig_scalar_text(yconfig *config, const char *path) noexcept;
