// yconfig: one YAML document held in memory and queried by path. The
// document comes from a file or from text; queries answer the kind of the
// node at a path, a scalar's text, sizes, mapping keys, typed values and
// which C types could hold a scalar's text. It can also change a scalar,
// write the document back out as YAML and print the tree. It never logs.
//
// Paths: "/" key ["[" index "]"] repeated, keys of [A-Za-z0-9_-]+, indexes
// in decimal, e.g. "/router/network/interface" or "/bridging[0]/name".
// Matching is exact (letter case counts) and takes the first pair with the
// key. A trailing "/", an empty key or anything else malformed names no node.
//
// Texts returned point into the document: they stay valid until the scalar
// is changed with yconfig_set, the document is consumed by yconfig_write or
// replaced by a reload, or the yconfig is destroyed.
//
// Queries take no lock. A yconfig that a watcher may reload is queried
// between yconfig_lock and yconfig_unlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct yconfig;

// Node kinds answered by yconfig_type; scalars by their tag.
enum : int32_t {
  YCONFIG_TYPE_NONE = 0,  // no node, or a scalar with another tag
  YCONFIG_TYPE_BOOL = 1,
  YCONFIG_TYPE_STR = 2,  // every untagged scalar, plain or quoted
  YCONFIG_TYPE_INT = 3,
  YCONFIG_TYPE_FLOAT = 4,
  YCONFIG_TYPE_TIMESTAMP = 5,
  YCONFIG_TYPE_BINARY = 6,
  YCONFIG_TYPE_SEQUENCE = 7,
  YCONFIG_TYPE_MAPPING = 8,
};

// Bits answered by yconfig_get_datatypes: the types able to hold the text.
enum : uint32_t {
  YCONFIG_DT_BOOL = 0x0001,
  YCONFIG_DT_CHAR = 0x0002,
  YCONFIG_DT_INT8 = 0x0004,
  YCONFIG_DT_UINT8 = 0x0008,
  YCONFIG_DT_INT16 = 0x0010,
  YCONFIG_DT_UINT16 = 0x0020,
  YCONFIG_DT_INT32 = 0x0040,
  YCONFIG_DT_UINT32 = 0x0080,
  YCONFIG_DT_INT64 = 0x0100,
  YCONFIG_DT_UINT64 = 0x0200,
  YCONFIG_DT_FLOAT = 0x0400,
  YCONFIG_DT_DOUBLE = 0x0800,
  YCONFIG_DT_LDOUBLE = 0x1000,
  YCONFIG_DT_STRING = 0x2000,        // every scalar
  YCONFIG_DT_OUT_OF_RANGE = 0x4000,  // a number no type can hold
};

// errno left by a failed create.
enum : int {
  YCONFIG_ERR_OPEN = 1,    // the file cannot be opened for reading
  YCONFIG_ERR_PARSER = 2,  // the YAML parser cannot be set up
  YCONFIG_ERR_PARSE = 3,   // the text is not a YAML document
};

// Why a load failed, in terms a user can act on.
struct yconfig_error {
  int code;          // 0 or YCONFIG_ERR_* (or ENOMEM), as errno
  int system_error;  // errno of the failed open or read; 0 for a YAML fault
  size_t line;       // position of a YAML fault, from 1; 0 when not known
  size_t column;
  char reason[192];  // the parser's description of a YAML fault
};

// Loads the first document of the file. errno is 0 on success, else one of
// YCONFIG_ERR_* (ENOMEM when the record cannot be allocated); a failure
// leaves nothing allocated and no file open. The path is kept (at most 254
// characters) for reloads. An empty file is a document without nodes. A
// file that opens but cannot be read (a directory) fails as a parse.
yconfig *yconfig_create(const char *path) noexcept;
// As yconfig_create, and fills error (when given) with the cause.
yconfig *yconfig_create_explained(const char *path, yconfig_error *error) noexcept;
// As yconfig_create, from length bytes of text (need not end in NUL); the
// kept path is empty. NULL text fails with EINVAL.
yconfig *yconfig_create_from_yaml(const char *text, size_t length) noexcept;
yconfig *yconfig_create_from_yaml_explained(const char *text, size_t length, yconfig_error *error) noexcept;
// Ends a registered watch (see yconfig_watch), then frees the document and
// the record; NULL is a no-op. Waits for a reload callback running on that
// tree on the watcher thread; not to be called with yconfig_lock held.
void yconfig_destroy(yconfig *config) noexcept;

// Text of the scalar at path; NULL for no node or a node that is no scalar.
const char *yconfig_get(yconfig *config, const char *path) noexcept;
// YCONFIG_TYPE_* of the node at path.
int32_t yconfig_type(yconfig *config, const char *path) noexcept;
// Items of the sequence or pairs of the mapping at path; -1 otherwise.
int32_t yconfig_length(yconfig *config, const char *path) noexcept;
// Key text of pair n (from 0) of the mapping at path; NULL when there is no
// mapping, n is out of range, or that key is not a scalar.
const char *yconfig_key(yconfig *config, const char *path, int32_t n) noexcept;
// Pair n (from 0) of the mapping at path, where "" names the document's
// root: false when there is no such pair; else *key is its text (NULL for a
// key that is no scalar) and *line the line the key stands on, from 1.
bool yconfig_pair_key(yconfig *config, const char *path, int32_t n, const char **key, size_t *line) noexcept;
// YCONFIG_DT_* bits of the scalar at path; 0 without a scalar. Clears errno.
uint32_t yconfig_get_datatypes(yconfig *config, const char *path) noexcept;

// Typed getters: 0 (false) without a scalar at path. Integers parse with
// automatic base (decimal, "0x" hex, leading-"0" octal) and are cut to the
// low bits of their width; the whole text need not be a number ("12abc"
// gives 12, a text without digits 0). bool is true for "true" in any case.
bool yconfig_get_bool(yconfig *config, const char *path) noexcept;
char yconfig_get_char(yconfig *config, const char *path) noexcept;
int8_t yconfig_get_int8(yconfig *config, const char *path) noexcept;
uint8_t yconfig_get_uint8(yconfig *config, const char *path) noexcept;
int16_t yconfig_get_int16(yconfig *config, const char *path) noexcept;
uint16_t yconfig_get_uint16(yconfig *config, const char *path) noexcept;
int32_t yconfig_get_int32(yconfig *config, const char *path) noexcept;
uint32_t yconfig_get_uint32(yconfig *config, const char *path) noexcept;
int64_t yconfig_get_int64(yconfig *config, const char *path) noexcept;
uint64_t yconfig_get_uint64(yconfig *config, const char *path) noexcept;
float yconfig_get_float(yconfig *config, const char *path) noexcept;
double yconfig_get_double(yconfig *config, const char *path) noexcept;
long double yconfig_get_ldouble(yconfig *config, const char *path) noexcept;

// Gives the scalar at path a copy of text, keeping its tag and style; the
// old text is freed. False, with nothing changed, when text is NULL, there is
// no scalar at path, or the copy cannot be allocated.
bool yconfig_set(yconfig *config, const char *path, const char *text) noexcept;
// Writes the document to output as YAML, ending the stream; true when all
// of it was emitted. Either way the document is consumed: afterwards every
// path names no node.
bool yconfig_write(yconfig *config, FILE *output) noexcept;
// Prints the tree to standard output: scalars quoted, sequence items as
// "[i]", keys as "key:", nested levels indented by tabs. One thread at a time.
void yconfig_dump(yconfig *config) noexcept;

void yconfig_lock(yconfig *config) noexcept;
void yconfig_unlock(yconfig *config) noexcept;

// ---- file watcher ----
//
// One process-wide thread, alive while any watch is registered, reloads a
// watched tree's file 100 ms after the last change of a burst and offers the
// new tree to the callback, which runs on that thread with no lock held.
// When it returns true the new document is swapped into the watched tree
// under its lock, so users of a watched tree hold yconfig_lock around their
// queries. The loaded tree is lent: the watcher frees it either way.
//
// A reload that fails (file missing, unreadable, not YAML) calls back with
// loaded NULL and its YCONFIG_ERR_* code, and ends the watch; the watched
// tree keeps its document. A file replaced by rename is watched anew at its
// path; a file moved away stays watched where it went.

// watched: the watched tree; loaded: the reloaded tree or NULL; error: the
// errno of that load (0 or YCONFIG_ERR_*).
using yconfig_watch_callback = bool (*)(yconfig *watched, yconfig *loaded, int error,
                                        void *user);

// With a callback: watches the file the tree was loaded from; false, with
// nothing registered, when it is watched already, came from text, or a step
// fails. With NULL: ends its watch (waiting for a running callback on it,
// unless called from that callback) and returns true, also without a watch.
bool yconfig_watch(yconfig *config, yconfig_watch_callback callback, void *user) noexcept;
