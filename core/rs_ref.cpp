#include "core/rs_ref.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/rs.h"
#include "foundation/log/wlog.h"

namespace {

// A copy lives right behind its record: one allocation per routed message.
uint8_t *inline_bytes(rs_ref *ref) { return reinterpret_cast<uint8_t *>(ref + 1); }

}  // namespace

rs_ref *ref_create(const void *data, int64_t len, bool copy) noexcept {
  if (data == nullptr || len <= 0) return nullptr;
  void *mem = malloc(sizeof(rs_ref) + (copy ? static_cast<size_t>(len) : 0));
  if (mem == nullptr) {
    WLOG_F(RS_TAG "out of memory: Cannot allocate rs ref");
    return nullptr;
  }
  auto *ref = new (mem) rs_ref;
  if (copy) {
    ref->data = inline_bytes(ref);
    memcpy(ref->data, data, static_cast<size_t>(len));
  } else {
    ref->data = static_cast<uint8_t *>(const_cast<void *>(data));
  }
  ref->len = len;
  ref->refcount.store(1);
  return ref;
}

rs_ref *ref_acquire(rs_ref *ref) noexcept {
  if (ref == nullptr) return nullptr;
  if (ref->refcount.fetch_add(1) <= 0) {
    WLOG_F(RS_TAG "Race Condition Detected");
    return nullptr;
  }
  return ref;
}

void ref_release(rs_ref *ref) noexcept {
  if (ref == nullptr) return;
  if (ref->refcount.fetch_sub(1) == 1) {
    if (ref->data != inline_bytes(ref)) free(ref->data);
    ref->~rs_ref();
    free(ref);
  }
}
