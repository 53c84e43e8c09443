// rs_ref: one routed message shared by every queue that holds it. The
// routing decision copies a message once; each holder owns one count and
// the holder that drops the last one frees the buffer.
#pragma once

#include <atomic>
#include <cstdint>

struct rs_ref {
  uint8_t *data;  // owned; a copy sits in the record's own allocation, behind it
  int64_t len;    // > 0
  std::atomic<int32_t> refcount;
};

// A new reference with count 1, or NULL for absent bytes or len <= 0 (no
// line) or when memory runs out (fatal line). With copy false the record
// takes ownership of data, which must come from malloc.
rs_ref *ref_create(const void *data, int64_t len, bool copy) noexcept;
// Adds a holder; NULL (with a fatal line) when the buffer was already
// released. NULL in, NULL out.
rs_ref *ref_acquire(rs_ref *ref) noexcept;
// Drops a holder; the last one frees the buffer. NULL does nothing.
void ref_release(rs_ref *ref) noexcept;
