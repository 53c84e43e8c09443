// Loading, path resolution, structural queries, editing, writing and
// printing of the document. Typed values and the classification of scalar
// texts live in yconfig_datatypes.cpp; reloading belongs to the watcher.
#include "foundation/yconfig/yconfig.h"

#include "foundation/yconfig/yconfig_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Indentation depth of yconfig_dump, process-wide like the printout itself.
int tabs = 0;

const struct {
  const char *tag;
  int32_t kind;
} kScalarTags[] = {
    {"tag:yaml.org,2002:bool", YCONFIG_TYPE_BOOL},
    {"tag:yaml.org,2002:str", YCONFIG_TYPE_STR},
    {"tag:yaml.org,2002:int", YCONFIG_TYPE_INT},
    {"tag:yaml.org,2002:float", YCONFIG_TYPE_FLOAT},
    {"tag:yaml.org,2002:timestamp", YCONFIG_TYPE_TIMESTAMP},
    {"tag:yaml.org,2002:binary", YCONFIG_TYPE_BINARY},
};

bool is_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

size_t item_count(const yaml_node_t *node) noexcept {
  return static_cast<size_t>(node->data.sequence.items.top - node->data.sequence.items.start);
}
size_t pair_count(const yaml_node_t *node) noexcept {
  return static_cast<size_t>(node->data.mapping.pairs.top - node->data.mapping.pairs.start);
}

yaml_node_t *mapping_value(yaml_document_t *doc, yaml_node_t *mapping, const char *key,
                           size_t length) noexcept {
  for (yaml_node_pair_t *pair = mapping->data.mapping.pairs.start;
       pair < mapping->data.mapping.pairs.top; ++pair) {
    const yaml_node_t *k = yaml_document_get_node(doc, pair->key);
    if (k != nullptr && k->type == YAML_SCALAR_NODE && k->data.scalar.length == length &&
        memcmp(k->data.scalar.value, key, length) == 0) {
      return yaml_document_get_node(doc, pair->value);
    }
  }
  return nullptr;
}

// Ends a load whose parser has its input set; releases the parser. Returns
// the errno code the caller reports once its own resources are released.
int load_document(yaml_parser_t &parser, const char *path, yconfig **out) noexcept {
  yaml_document_t document;
  memset(&document, 0, sizeof document);
  const int loaded = yaml_parser_load(&parser, &document);
  yaml_parser_delete(&parser);
  if (!loaded) {
    yaml_document_delete(&document);  // the partial document; a no-op if already freed
    return YCONFIG_ERR_PARSE;
  }
  yconfig *config = new (std::nothrow) yconfig{};
  if (config == nullptr) {
    yaml_document_delete(&document);
    return ENOMEM;
  }
  config->document = document;
  snprintf(config->path, sizeof config->path, "%s", path);
  *out = config;
  return 0;
}

}  // namespace

yconfig *yconfig_create(const char *path) noexcept {
  FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file == nullptr) {
    errno = YCONFIG_ERR_OPEN;
    return nullptr;
  }
  yaml_parser_t parser;
  yconfig *config = nullptr;
  int error = YCONFIG_ERR_PARSER;
  if (yaml_parser_initialize(&parser)) {
    yaml_parser_set_input_file(&parser, file);
    error = load_document(parser, path, &config);
  }
  fclose(file);
  errno = error;  // after fclose, which may touch errno
  return config;
}

yconfig *yconfig_create_from_yaml(const char *text, size_t length) noexcept {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    errno = YCONFIG_ERR_PARSER;
    return nullptr;
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text), length);
  yconfig *config = nullptr;
  errno = load_document(parser, "", &config);
  return config;
}

void yconfig_free(yconfig *config) noexcept {
  yaml_document_delete(&config->document);
  delete config;
}

void yconfig_destroy(yconfig *config) noexcept {
  if (config == nullptr) return;
  yconfig_watch(config, nullptr, nullptr);
  yconfig_free(config);
}

yaml_node_t *yconfig_node(yconfig *config, const char *path) noexcept {
  if (config == nullptr || path == nullptr || *path != '/') return nullptr;
  yaml_document_t *doc = &config->document;
  yaml_node_t *node = yaml_document_get_root_node(doc);
  if (node == nullptr || node->type != YAML_MAPPING_NODE) return nullptr;
  const char *p = path;
  for (;;) {
    const char *key = ++p;  // past the "/"; node is a mapping here
    while (is_key_char(*p)) ++p;
    if (p == key) return nullptr;
    node = mapping_value(doc, node, key, static_cast<size_t>(p - key));
    if (node == nullptr) return nullptr;
    if (*p == '[') {
      if (!is_digit(*++p)) return nullptr;
      size_t index = 0;
      for (; is_digit(*p); ++p) {
        // Saturate: such an index is past any sequence anyway.
        if (index < SIZE_MAX / 16) index = index * 10 + static_cast<size_t>(*p - '0');
      }
      if (*p++ != ']') return nullptr;
      if (node->type != YAML_SEQUENCE_NODE || index >= item_count(node)) return nullptr;
      node = yaml_document_get_node(doc, node->data.sequence.items.start[index]);
      if (node == nullptr) return nullptr;
    }
    if (*p == '\0') return node;
    if (*p != '/' || node->type != YAML_MAPPING_NODE) return nullptr;
  }
}

const char *yconfig_scalar_text(yconfig *config, const char *path) noexcept {
  const yaml_node_t *node = yconfig_node(config, path);
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return nullptr;
  return reinterpret_cast<const char *>(node->data.scalar.value);
}

const char *yconfig_get(yconfig *config, const char *path) noexcept {
  return yconfig_scalar_text(config, path);
}

int32_t yconfig_type(yconfig *config, const char *path) noexcept {
  const yaml_node_t *node = yconfig_node(config, path);
  if (node == nullptr) return YCONFIG_TYPE_NONE;
  switch (node->type) {
    case YAML_SEQUENCE_NODE:
      return YCONFIG_TYPE_SEQUENCE;
    case YAML_MAPPING_NODE:
      return YCONFIG_TYPE_MAPPING;
    case YAML_SCALAR_NODE:
      if (node->tag == nullptr) return YCONFIG_TYPE_NONE;
      for (const auto &t : kScalarTags) {
        if (strcmp(reinterpret_cast<const char *>(node->tag), t.tag) == 0) return t.kind;
      }
      return YCONFIG_TYPE_NONE;
    default:
      return YCONFIG_TYPE_NONE;
  }
}

int32_t yconfig_length(yconfig *config, const char *path) noexcept {
  const yaml_node_t *node = yconfig_node(config, path);
  if (node == nullptr) return -1;
  if (node->type == YAML_SEQUENCE_NODE) return static_cast<int32_t>(item_count(node));
  if (node->type == YAML_MAPPING_NODE) return static_cast<int32_t>(pair_count(node));
  return -1;
}

const char *yconfig_key(yconfig *config, const char *path, int32_t n) noexcept {
  const yaml_node_t *node = yconfig_node(config, path);
  if (node == nullptr || node->type != YAML_MAPPING_NODE || n < 0 ||
      static_cast<size_t>(n) >= pair_count(node)) {
    return nullptr;
  }
  const yaml_node_t *key =
      yaml_document_get_node(&config->document, node->data.mapping.pairs.start[n].key);
  if (key == nullptr || key->type != YAML_SCALAR_NODE) return nullptr;
  return reinterpret_cast<const char *>(key->data.scalar.value);
}

bool yconfig_set(yconfig *config, const char *path, const char *text) noexcept {
  if (text == nullptr) return false;
  yaml_node_t *node = yconfig_node(config, path);
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return false;
  // libyaml frees node texts with free(), so the copy comes from malloc.
  char *copy = strdup(text);
  if (copy == nullptr) return false;
  free(node->data.scalar.value);
  node->data.scalar.value = reinterpret_cast<yaml_char_t *>(copy);
  node->data.scalar.length = strlen(copy);
  return true;
}

bool yconfig_write(yconfig *config, FILE *output) noexcept {
  if (config == nullptr || output == nullptr) return false;
  yaml_emitter_t emitter;
  if (!yaml_emitter_initialize(&emitter)) return false;
  yaml_emitter_set_output_file(&emitter, output);
  const bool written =
      yaml_emitter_dump(&emitter, &config->document) && yaml_emitter_close(&emitter);
  if (!written && emitter.opened && !emitter.closed) yaml_emitter_close(&emitter);
  yaml_emitter_delete(&emitter);
  // The dump handed every part of the document (its directives included) to
  // the emitter, which has freed them; what is left are dangling pointers.
  memset(&config->document, 0, sizeof config->document);
  return written;
}

void yconfig_dump(yconfig *config) noexcept {
  if (config == nullptr) return;
  yaml_document_t *doc = &config->document;
  yaml_node_t *root = yaml_document_get_root_node(doc);
  if (root == nullptr) return;
  // Iterative walk: a hostile file may nest deeper than the stack allows.
  // Aliases can make a node its own descendant; such a node is not entered
  // again while it is being printed.
  struct frame {
    yaml_node_t *node;
    size_t next;
  };
  const size_t node_count = static_cast<size_t>(doc->nodes.top - doc->nodes.start);
  std::vector<bool> open(node_count, false);
  std::vector<frame> stack;
  auto enter = [&](yaml_node_t *node) {
    const size_t id = static_cast<size_t>(node - doc->nodes.start);
    if (open[id]) return false;
    open[id] = true;
    stack.push_back({node, 0});
    return true;
  };
  auto leave = [&] {
    open[static_cast<size_t>(stack.back().node - doc->nodes.start)] = false;
    stack.pop_back();
    if (!stack.empty()) {
      --tabs;
      fputs("\n", stdout);
    }
  };
  auto indent = [] {
    for (int i = 0; i < tabs; ++i) fputc('\t', stdout);
  };
  tabs = 0;
  enter(root);
  while (!stack.empty()) {
    frame &f = stack.back();
    yaml_node_t *node = f.node;
    yaml_node_t *child = nullptr;
    if (node->type == YAML_SEQUENCE_NODE && f.next < item_count(node)) {
      indent();
      printf("[%zu]\n", f.next);
      child = yaml_document_get_node(doc, node->data.sequence.items.start[f.next]);
    } else if (node->type == YAML_MAPPING_NODE && f.next < pair_count(node)) {
      const yaml_node_pair_t &pair = node->data.mapping.pairs.start[f.next];
      const yaml_node_t *key = yaml_document_get_node(doc, pair.key);
      indent();
      printf("%s:\n", key != nullptr && key->type == YAML_SCALAR_NODE
                          ? reinterpret_cast<const char *>(key->data.scalar.value)
                          : "");
      child = yaml_document_get_node(doc, pair.value);
    } else {
      if (node->type == YAML_SCALAR_NODE) {
        indent();
        printf("\"%s\"", reinterpret_cast<const char *>(node->data.scalar.value));
      }
      leave();
      continue;
    }
    ++f.next;  // f is not used past a push, which may move it
    ++tabs;
    if (child == nullptr || !enter(child)) {
      --tabs;
      fputs("\n", stdout);
    }
  }
}

void yconfig_lock(yconfig *config) noexcept { config->lock.lock(); }
void yconfig_unlock(yconfig *config) noexcept { config->lock.unlock(); }
