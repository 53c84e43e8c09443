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

// The file's bytes as the parser reads them, kept so that a decoding fault,
// which libyaml places only by byte offset, can be placed by line, and with
// the errno of a failed read.
struct file_reader {
  FILE *file;
  char *seen = nullptr;  // malloc'd; NULL once a copy could not grow
  size_t length = 0;
  size_t capacity = 0;
  int read_error = 0;
  bool lost = false;
};

int read_file(void *data, unsigned char *buffer, size_t size, size_t *size_read) {
  auto *r = static_cast<file_reader *>(data);
  errno = 0;
  *size_read = fread(buffer, 1, size, r->file);
  if (*size_read == 0) {
    if (!ferror(r->file)) return 1;  // the end of the file
    r->read_error = errno != 0 ? errno : EIO;
    return 0;
  }
  if (!r->lost && r->length + *size_read > r->capacity) {
    size_t capacity = (r->length + *size_read) * 2;
    char *grown = static_cast<char *>(realloc(r->seen, capacity));
    if (grown == nullptr) {
      free(r->seen);
      r->seen = nullptr;
      r->lost = true;
    } else {
      r->seen = grown;
      r->capacity = capacity;
    }
  }
  if (!r->lost) {
    memcpy(r->seen + r->length, buffer, *size_read);
    r->length += *size_read;
  }
  return 1;
}

// Line and column (from 1) of byte offset in text; false past its end.
bool place_offset(const char *text, size_t length, size_t offset, yconfig_error *error) {
  if (text == nullptr || offset > length) return false;
  error->line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++error->line;
      line_start = i + 1;
    }
  }
  error->column = offset - line_start + 1;
  return true;
}

// Fills error from a parser that failed to load. text holds the input's
// bytes read so far (NULL when they were not kept).
void explain(const yaml_parser_t &parser, const char *text, size_t length, yconfig_error *error) {
  const char *problem = parser.problem != nullptr ? parser.problem : "the document cannot be loaded";
  if (parser.error == YAML_READER_ERROR) {
    // Decoding faults carry a byte offset only, and no context.
    if (!place_offset(text, length, parser.problem_offset, error)) {
      error->line = error->column = 0;
    }
    snprintf(error->reason, sizeof error->reason, "%s", problem);
    return;
  }
  error->line = parser.problem_mark.line + 1;
  error->column = parser.problem_mark.column + 1;
  if (parser.context != nullptr) {
    snprintf(error->reason, sizeof error->reason, "%s (%s at line %zu, column %zu)", problem, parser.context,
             parser.context_mark.line + 1, parser.context_mark.column + 1);
  } else {
    snprintf(error->reason, sizeof error->reason, "%s", problem);
  }
}

// Ends a load whose parser has its input set; releases the parser. Returns
// the errno code the caller reports once its own resources are released;
// error, when given, learns why a YAML load failed.
int load_document(yaml_parser_t &parser, const char *path, yconfig **out, const char *const *text,
                  const size_t *length, yconfig_error *error) noexcept {
  yaml_document_t document;
  memset(&document, 0, sizeof document);
  const int loaded = yaml_parser_load(&parser, &document);
  if (!loaded && error != nullptr) explain(parser, *text, *length, error);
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

// Records the outcome in errno and, when given, in error.
yconfig *finish(yconfig *config, int code, yconfig_error *error) {
  if (error != nullptr) error->code = code;
  errno = code;
  return config;
}

}  // namespace

yconfig *yconfig_create(const char *path) noexcept { return yconfig_create_explained(path, nullptr); }

yconfig *yconfig_create_explained(const char *path, yconfig_error *error) noexcept {
  if (error != nullptr) *error = yconfig_error{};
  FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file == nullptr) {
    if (error != nullptr) error->system_error = path != nullptr ? errno : EINVAL;
    return finish(nullptr, YCONFIG_ERR_OPEN, error);
  }
  yaml_parser_t parser;
  yconfig *config = nullptr;
  int code = YCONFIG_ERR_PARSER;
  file_reader reader{file};
  reader.lost = error == nullptr;  // nobody to tell where a decoding fault is
  if (yaml_parser_initialize(&parser)) {
    yaml_parser_set_input(&parser, read_file, &reader);
    code = load_document(parser, path, &config, &reader.seen, &reader.length, error);
    if (reader.read_error != 0 && error != nullptr) {
      // The parser only saw an input error; the system's reason says more.
      error->system_error = reader.read_error;
      error->line = error->column = 0;
      error->reason[0] = '\0';
    }
  }
  free(reader.seen);
  fclose(file);
  return finish(config, code, error);  // after fclose, which may touch errno
}

yconfig *yconfig_create_from_yaml(const char *text, size_t length) noexcept {
  return yconfig_create_from_yaml_explained(text, length, nullptr);
}

yconfig *yconfig_create_from_yaml_explained(const char *text, size_t length, yconfig_error *error) noexcept {
  if (error != nullptr) *error = yconfig_error{};
  if (text == nullptr) return finish(nullptr, EINVAL, error);
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return finish(nullptr, YCONFIG_ERR_PARSER, error);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text), length);
  yconfig *config = nullptr;
  const int code = load_document(parser, "", &config, &text, &length, error);
  return finish(config, code, error);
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

bool yconfig_pair_key(yconfig *config, const char *path, int32_t n, const char **key, size_t *line) noexcept {
  if (config == nullptr || path == nullptr || key == nullptr || line == nullptr) return false;
  yaml_node_t *node =
      path[0] == '\0' ? yaml_document_get_root_node(&config->document) : yconfig_node(config, path);
  if (node == nullptr || node->type != YAML_MAPPING_NODE || n < 0 || static_cast<size_t>(n) >= pair_count(node)) {
    return false;
  }
  const yaml_node_t *k = yaml_document_get_node(&config->document, node->data.mapping.pairs.start[n].key);
  *key = k != nullptr && k->type == YAML_SCALAR_NODE ? reinterpret_cast<const char *>(k->data.scalar.value) : nullptr;
  *line = k != nullptr ? k->start_mark.line + 1 : 0;
  return true;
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
