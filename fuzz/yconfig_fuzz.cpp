// Loads arbitrary bytes as a configuration document and walks what loaded
// through every query, as the configuration loader would, then edits,
// prints and writes it out. The raw bytes are also classified and read as
// one scalar text, which drives the number parsers directly.
#include "foundation/yconfig/yconfig.h"
#include "foundation/yconfig/yconfig_private.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxPaths = 512;
FILE *sink = nullptr;

void query(yconfig *y, const std::string &path) {
  const char *p = path.c_str();
  (void)yconfig_type(y, p);
  (void)yconfig_get_datatypes(y, p);
  const char *text = yconfig_get(y, p);
  if (text != nullptr) (void)strlen(text);
  (void)yconfig_get_bool(y, p);
  (void)yconfig_get_char(y, p);
  (void)yconfig_get_int8(y, p);
  (void)yconfig_get_uint16(y, p);
  (void)yconfig_get_int32(y, p);
  (void)yconfig_get_uint32(y, p);
  (void)yconfig_get_int64(y, p);
  (void)yconfig_get_uint64(y, p);
  (void)yconfig_get_float(y, p);
  (void)yconfig_get_double(y, p);
  (void)yconfig_get_ldouble(y, p);
}

// Breadth-first over every path the API can name, up to kMaxPaths.
void walk(yconfig *y, std::vector<std::string> &paths) {
  for (size_t i = 0; i < paths.size() && i < kMaxPaths; ++i) {
    const std::string path = paths[i];
    query(y, path);
    query(y, path + "/");
    query(y, path + "[0]");
    query(y, path + "[18446744073709551616]");
    const int32_t kind = yconfig_type(y, path.c_str());
    const int32_t length = yconfig_length(y, path.c_str());
    for (int32_t k = -1; k <= length && paths.size() < 4 * kMaxPaths; ++k) {
      if (kind == YCONFIG_TYPE_MAPPING) {
        const char *pair_key = nullptr;
        size_t line = 0;
        if (yconfig_pair_key(y, path.c_str(), k, &pair_key, &line) && pair_key != nullptr) (void)strlen(pair_key);
        const char *key = yconfig_key(y, path.c_str(), k);
        if (key != nullptr) paths.push_back(path + "/" + key);
      } else if (kind == YCONFIG_TYPE_SEQUENCE && path.back() != ']' && k >= 0 && k < length) {
        paths.push_back(path + "[" + std::to_string(k) + "]");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // yconfig_dump prints to standard output; libFuzzer reports on stderr.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  sink = fopen("/dev/null", "w");
  return sink != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  const char *text = reinterpret_cast<const char *>(data);

  if (yconfig *one = yconfig_create_from_yaml("v: x", 4)) {
    const std::string raw(text, size);  // up to the first NUL, as a scalar text
    if (yconfig_set(one, "/v", raw.c_str())) query(one, "/v");
    yconfig_destroy(one);
  }

  yconfig_error error;
  yconfig *y = yconfig_create_from_yaml_explained(text, size, &error);
  if (y == nullptr) {
    (void)strlen(error.reason);  // always terminated, whatever the fault
    return 0;
  }
  std::vector<std::string> paths;
  const yaml_node_t *root = yaml_document_get_root_node(&y->document);
  if (root != nullptr && root->type == YAML_MAPPING_NODE) {
    const char *key = nullptr;
    size_t line = 0;
    for (int32_t k = 0; yconfig_pair_key(y, "", k, &key, &line); ++k) {
    }
    // No other path names the root itself, so its keys come from the document.
    for (const yaml_node_pair_t *pair = root->data.mapping.pairs.start;
         pair < root->data.mapping.pairs.top && paths.size() < kMaxPaths; ++pair) {
      const yaml_node_t *key = yaml_document_get_node(&y->document, pair->key);
      if (key != nullptr && key->type == YAML_SCALAR_NODE) {
        paths.push_back("/" + std::string(reinterpret_cast<const char *>(key->data.scalar.value)));
      }
    }
  }
  walk(y, paths);
  for (const std::string &path : paths) {
    if (yconfig_set(y, path.c_str(), "edited: 'text'")) break;
  }
  // Aliases can make the printed tree exponential in the input; only the
  // writer, which emits them as aliases, sees those documents.
  if (memchr(data, '*', size) == nullptr) yconfig_dump(y);
  yconfig_lock(y);
  (void)yconfig_write(y, sink);
  yconfig_unlock(y);
  query(y, paths.empty() ? "/a" : paths.front());
  yconfig_destroy(y);
  return 0;
}
