// The access-log format language: any format over a request whose texts come from the client.
// Beyond "no fault": the log message stays inside its block with a NUL after the text, and text
// that came from the request never brings a control byte (tab aside) into the line, so that a
// client cannot forge or split log lines.
//
// Input: NUL-separated fields: format, request path, query, user, Host, Cookie, Referer, one
// other header's name and value, request line.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "http_hdr.h"
#include "ovalog.h"
#include "ovmem.h"

namespace {

// A braced argument that holds a time format's %n or %t (any directive may take one), also with
// the flags and width the time formatter allows between '%' and the letter ("%63n").
bool braced_time_controls(const std::string &format) {
  for (size_t b = format.find('{'); b != std::string::npos; b = format.find('{', b + 1)) {
    const std::string arg = format.substr(b, format.find('}', b) - b);
    for (size_t p = arg.find('%'); p != std::string::npos; p = arg.find('%', p + 1)) {
      size_t q = p + 1;
      while (q < arg.size() && std::strchr("_-0^#EO123456789", arg[q]) != nullptr && arg[q] != '\0') ++q;
      if (q < arg.size() && (arg[q] == 'n' || arg[q] == 't')) return true;
    }
  }
  return false;
}

bool has_control(const std::string &s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = false;
  if (!init) {
    init = true;
    ovfuzz::quiet_once();
    init_directive_table();
  }
  std::vector<std::string> f = ovfuzz::split(data, size, '\0');
  f.resize(10);
  const std::string &format = f[0];

  ovalog_variant = (ovalog_variant_t)(format.size() % 3);
  gv_ind = 3;
  gv_http_status = 200 + (int)(size % 400);
  gv_http_scheme = (int)(size & 1);
  gv_ohp = nullptr;
  gv_notes = nullptr;
  _ovalog_get_kivc = nullptr;
  request_byte = (int)size;
  response_byte = 0;
  log_set_content_length64((int64_t)size * 1000, size & 2);
  log_set_response_source(size & 4 ? "sf" : nullptr);

  ovfuzz::request rq;
  rq.hh->remote_sa.family = AF_INET;
  std::strcpy(rq.hh->remote_sa.addrstr, "192.0.2.7");
  rq.hh->uri[KIVP_URI_PATH] = rq.put(f[1]);
  rq.hh->uri[KIVP_URI_QUERY] = rq.put(f[2]);
  rq.hh->uri[KIVP_URI_USER] = rq.put(f[3]);
  rq.hh->shdr[KIVP_SHDR_HOST] = rq.put(f[4]);
  rq.hh->shdr[KIVP_SHDR_COOKIE] = rq.put(f[5]);
  rq.hh->shdr[KIVP_SHDR_REFERER] = rq.put(f[6]);
  rq.hh->dhdr[0].key = rq.put(f[7].empty() ? "X-Trace" : f[7]);
  rq.hh->dhdr[0].value = rq.put(f[8]);
  rq.hh->dhcount = 1;
  rq.hh->rqline = rq.put(f[9]);

  auto *log = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + 16, "fuzz", OVMEM_ACCESSLOG));
  std::memset(log, 0, sizeof(header_t) + 16);
  log->magic = OV_MAGIC;
  log->asize = 16;
  log->msgtype = HTTPLOG;
  const int rc = convert_format_string(rq.hp, format.c_str(), &log);
  FUZZ_CHECK(rc == 0 || rc == -1, "result %d", rc);
  FUZZ_CHECK(log != nullptr, "the log message was lost");
  FUZZ_CHECK(log->svci.len >= 0 && log->svci.len <= log->asize, "text %d past capacity %d", log->svci.len,
             log->asize);
  const char *text = reinterpret_cast<const char *>(log + 1);
  FUZZ_CHECK(text[log->svci.len] == '\0', "no NUL after the text");
  const std::string line(text, (size_t)log->svci.len);
  // Control bytes the format asks for itself (an escape, a time format's %n or %t, the environment)
  // are the operator's; only formats without them are checked.
  const bool own_controls = has_control(format) || format.find('\\') != std::string::npos ||
                            braced_time_controls(format) || format.find("}e") != std::string::npos;
  if (rc == 0 && !own_controls)
    FUZZ_CHECK(!has_control(line), "a control byte from the request reached the log line");
  OVMEM_FREE(log);
  return 0;
}
