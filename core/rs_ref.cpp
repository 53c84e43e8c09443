#include "core/rs_ref.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/rs.h"
#include "foundation/log/wlog.h"

rs_ref *ref_create(const void *data, int64_t len, bool copy) noexcept {
  if (data == nullptr || len <= 0) return nullptr;
  void *mem = malloc(sizeof(rs_ref));
  if (mem == nullptr) {
    WLOG_F(RS_TAG "out of memory: Cannot allocate rs ref");
    return nullptr;
  }
  uint8_t *bytes = static_cast<uint8_t *>(const_cast<void *>(data));
  if (copy) {
    bytes = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
    if (bytes == nullptr) {
      free(mem);
      WLOG_F(RS_TAG "out of memory: Cannot allocate rs ref");
      return nullptr;
    }
    memcpy(bytes, data, static_cast<size_t>(len));
  }
  auto *ref = new (mem) rs_ref;
  ref->data = bytes;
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
    free(ref->data);
    ref->~rs_ref();
    free(ref);
  }
}
