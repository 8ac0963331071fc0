// Expires rules: Cache-Control and Expires lines of static replies from the EXPIRES sections the
// server group, the virtual host or the node names, the first of them with a matching rule
// deciding.
#include "htmls/kiv_htmls.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovhttp_sections.h"
#include "ovlog.h"
#include "ovreply.h"
#include "ovreply_head.h"

namespace {

void log_bad_code(int code, const char *realpath) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00323] Unexpected expires code. code=%d, path=%s ", code, realpath);
}

}  // namespace

int add_expires(cli_t *c, const char *content_type, header_t **hpp, bool have_file, time_t mtime, time_t rqtime) {
  const std::string lines = ov_expires_lines(c, c->svgno, content_type, have_file, mtime, rqtime, log_bad_code);
  if (lines.empty()) return 1;
  return write_to_obuf(lines.data(), static_cast<int>(lines.size()), hpp) < 0 ? -1 : 1;
}

bool add_expires_to_head(cli_t *c, const char *content_type, ov_reply_head *h, bool have_file, time_t mtime, time_t rqtime) {
  const std::string lines = ov_expires_lines(c, c->svgno, content_type, have_file, mtime, rqtime, log_bad_code);
  return lines.empty() || h->add_block(lines.data(), lines.size());
}
