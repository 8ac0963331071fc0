// Character-set converters over the C library's iconv(3).
#include "oviconv.h"

#include <errno.h>
#include <iconv.h>

#include "ovmem.h"

// Wraps an iconv descriptor in a heap handle and reports results as 0 or an errno value.
// apr_iconv_open makes the handle, apr_iconv converts with it and moves the caller's pointers
// forward, and apr_iconv_close ends it, after which the handle must not be used again.
struct apr_iconv_s {
  iconv_t cd;
};

int apr_iconv_open(const char *to, const char *from, apr_iconv_t *handle) {
  if (handle == nullptr) return EINVAL;
  *handle = nullptr;
  if (to == nullptr || from == nullptr) return EINVAL;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return errno != 0 ? errno : EINVAL;
  auto *h = static_cast<apr_iconv_s *>(OVMEM_ALLOC(sizeof(apr_iconv_s), "iconv handle", OVMEM_INIT));
  if (h == nullptr) {
    // No handle exists yet to carry the descriptor, so it has to be closed here or it would leak.
    iconv_close(cd);
    return ENOMEM;
  }
  h->cd = cd;
  *handle = h;
  return 0;
}

int apr_iconv(apr_iconv_t handle, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft,
              size_t *translated) {
  if (translated != nullptr) *translated = 0;
  if (handle == nullptr) return EBADF;
  if (inbuf == nullptr || *inbuf == nullptr) {
    // Back to the initial shift state; a stateful target may need to write its reset sequence.
    bool with_out = outbuf != nullptr && *outbuf != nullptr && outleft != nullptr;
    size_t rc = iconv(handle->cd, nullptr, nullptr, with_out ? outbuf : nullptr, with_out ? outleft : nullptr);
    return rc == static_cast<size_t>(-1) ? errno : 0;
  }
  if (inleft == nullptr || outbuf == nullptr || outleft == nullptr) return EINVAL;
  size_t before = *inleft;
  size_t rc = iconv(handle->cd, const_cast<char **>(inbuf), inleft, outbuf, outleft);
  // Consumed input counts even when iconv stopped with an error: 10 bytes offered and 4 left gives
  // 6.
  if (translated != nullptr) *translated = before - *inleft;
  return rc == static_cast<size_t>(-1) ? errno : 0;
}

int apr_iconv_close(apr_iconv_t handle) {
  if (handle == nullptr) return EBADF;
  // errno is taken before OVMEM_FREE, which could change it.
  int rc = iconv_close(handle->cd) == 0 ? 0 : errno;
  OVMEM_FREE(handle);
  return rc;
}
