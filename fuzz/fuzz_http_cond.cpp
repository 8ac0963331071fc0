// Conditional requests and HTTP dates: the three date forms a client may send, and the outcome
// of If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since for a file. A date that
// parses formats back to a date that parses to the same second; the outcome is one of proceed,
// 304 or 412, is the same when asked twice, and 304 is never given to a method other than GET and
// HEAD.
//
// Input: NUL-separated fields: flags byte (bits: the four conditional headers, HEAD/GET/PUT, a
// Range header), If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, the entity tag.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "http_hdr.h"
#include "ovescape.h"
#include "ovhttp_access.h"

namespace {

void check_date(const std::string &text) {
  const time_t t = parse_http_date(text.c_str());
  FUZZ_CHECK(t >= 0, "negative date %lld", (long long)t);
  if (t == 0) return;
  char again[64];
  gm_timestr_822(t, again);
  FUZZ_CHECK(parse_http_date(again) == t, "\"%s\" -> %lld -> \"%s\" does not parse back", text.c_str(),
             (long long)t, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  std::vector<std::string> f = ovfuzz::split(data, size, '\0');
  f.resize(6);
  const unsigned flags = f[0].empty() ? 0 : (unsigned char)f[0][0];
  for (int i = 1; i <= 4; i++) check_date(f[i]);

  ovfuzz::request rq;
  static const int methods[] = {OV_METHOD_GET, OV_METHOD_HEAD, 2 /* POST */, 16 /* PUT */};
  rq.hh->method = methods[(flags >> 4) & 3];
  if (flags & 1) rq.hh->shdr[KIVP_SHDR_IF_MATCH] = rq.put(f[1]), rq.hh->flags |= HTTP_HDR_IF_MATCH;
  if (flags & 2) rq.hh->shdr[KIVP_SHDR_IF_NONE_MATCH] = rq.put(f[2]), rq.hh->flags |= HTTP_HDR_IF_NONE_MATCH;
  if (flags & 4) rq.hh->shdr[KIVP_SHDR_IF_MODIFIED_SINCE] = rq.put(f[3]), rq.hh->flags |= HTTP_HDR_IF_MODIFIED_SINCE;
  if (flags & 8)
    rq.hh->shdr[KIVP_SHDR_IF_UNMODIFIED_SINCE] = rq.put(f[4]), rq.hh->flags |= HTTP_HDR_IF_UNMODIFIED_SINCE;
  if (flags & 0x40) {
    rq.hh->dhdr[0].key = rq.put("Range");
    rq.hh->dhdr[0].value = rq.put("bytes=0-1");
    rq.hh->dhcount = 1;
  }
  struct stat st {};
  st.st_mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const char *etag = (flags & 0x80) ? nullptr : f[5].c_str();
  const int a = meet_condition(rq.hp, &st, etag);
  const int b = meet_condition(rq.hp, &st, etag);
  FUZZ_CHECK(a == 0 || a == 304 || a == 412, "outcome %d", a);
  FUZZ_CHECK(a == b, "two answers %d and %d", a, b);
  if (a == 304)
    FUZZ_CHECK(rq.hh->method == OV_METHOD_GET || rq.hh->method == OV_METHOD_HEAD, "304 for method %d",
               rq.hh->method);
  return 0;
}
