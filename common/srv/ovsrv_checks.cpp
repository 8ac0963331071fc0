// The checks and reply lines a script server applies to a request from its DIRECTORY, URI and
// EXT entries: which entries apply, whether their SSL options and ACCESS sections let the
// request through, and the Expires lines of the reply.
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovhttp_sections.h"
#include "ovlog.h"
#include "ovreply.h"
#include "ovsrv.h"

namespace {

void log_bad_expires_code(int code, const char *realpath) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00131] Internal error. Unexpected expires code. code=%d, path=%s ", code,
        realpath);
}

}  // namespace

int _dir_uri_check(srv_kivc_t *c, header_t *hp) {
  ov_find_sections(c->vhosti, request_of(hp)->method, c->realpath, c->virtualpath, &c->diri, &c->urii, &c->exti);
  return 0;
}

int _access_check(srv_kivc_t *c, header_t *hp) {
  std::string text;
  int status = ov_ssl_refusal(c->vhosti, c->diri, c->urii, c->exti, &text);
  if (status == 0) {
    if (_shmc.sysinfo == nullptr || _shmc.sysinfo->access_count <= 0) return 1;
    status = ov_access_refusal(request_of(hp), c->diri, c->urii, c->exti, &text);
  }
  if (status == 0) return 0;
  srv_set_error(c, status, text.c_str());
  return -1;
}

int add_expires(srv_kivc_t *c, const char *content_type, header_t **hpp) {
  if (c->rhp == nullptr) return 1;
  const bool have_file = c->fsbuf.st_mode != 0;
  const std::string lines = ov_expires_lines(c, my_svgi, content_type, have_file, c->fsbuf.st_mtime,
                                             request_of(c->rhp)->rqtime, log_bad_expires_code);
  if (lines.empty()) return 1;
  return write_to_obuf(lines.data(), (int)lines.size(), hpp) < 0 ? -1 : 1;
}
