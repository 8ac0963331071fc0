// URL-rewrite evaluation: a rule file read as the handler reads it at start, then evaluated over
// a request head parsed by the HTTP/1 reader. Whatever the rules and the request, the evaluation
// ends with one of its four results; the request packet keeps every offset inside its used part;
// a failure answers 500; a decided reply has a status and at most one Location line whose value
// holds no CR, LF or NUL (a decoded path must not end the header early); a rewritten request line
// is one line.
//
// Input: the rule file, a NUL, the request target, optionally a NUL and extra header lines
// (separated by LF).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"
#include "rewrite/kiv_rewrite.h"
#include "rewrite/kiv_rewrite_proxy.h"

namespace {

// The rule file and a small document root (for -f and -d conditions), made once per process and
// removed at its end.
char scratch[] = "/tmp/ov-fuzz-rewrite-XXXXXX";

void remove_scratch() { std::system((std::string("rm -rf ") + scratch).c_str()); }

const char *scratch_dir() {
  static const bool made = [] {
    FUZZ_CHECK(mkdtemp(scratch) != nullptr, "no scratch directory");
    std::ofstream(std::string(scratch) + "/exists.txt") << "x";
    mkdir((std::string(scratch) + "/sub").c_str(), 0755);
    std::atexit(remove_scratch);
    return true;
  }();
  (void)made;
  return scratch;
}

bool one_line(const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size > 8192) return 0;
  const std::vector<std::string> fields = ovfuzz::split(data, size, '\0');
  if (fields.size() < 2 || fields.size() > 3) return 0;
  std::string extra = fields.size() == 3 ? fields[2] : "";
  // Header lines as the reader expects them; a CR of the input would only end the head early.
  std::string headers;
  for (size_t at = 0; at < extra.size();) {
    const size_t nl = extra.find('\n', at);
    const std::string line = extra.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find('\r') != std::string::npos) return 0;
    if (!line.empty()) headers += line + "\r\n";
    at = nl == std::string::npos ? extra.size() : nl + 1;
  }
  const std::string &target = fields[1];
  if (target.find_first_of(" \r\n") != std::string::npos) return 0;

  const std::string file = std::string(scratch_dir()) + "/rules.conf";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << fields[0];
  }
  http1_test::Slot slot(16384);
  slot.node->url_rewrite = 1;
  std::snprintf(slot.node->url_rewrite_config, sizeof slot.node->url_rewrite_config, "%s", file.c_str());
  std::snprintf(slot.node->docroot, sizeof slot.node->docroot, "%s", scratch_dir());
  const int init = url_rewrite_init();
  FUZZ_CHECK(init == 0 || init == -1, "rule reading gave %d", init);
  cli_t *c = slot.c();
  c->vhosti = -1;
  slot.feed("GET " + target + " HTTP/1.1\r\nHost: h.example\r\n" + headers + "\r\n");
  if (init == 0 && kiv_http1_parse_head(c) == 2 && http_header_check(c) == 1) {
    const int rc = url_rewrite(slot.hp(), c);
    FUZZ_CHECK(rc >= -2 && rc <= 1, "evaluation gave %d", rc);
    ovfuzz::check_packet(slot.hp());
    if (rc == -1) FUZZ_CHECK(c->http_status == 500, "a failed evaluation answers %d", c->http_status);
    if (rc == 1) FUZZ_CHECK(c->http_status >= 100 || c->errmsg != nullptr, "a decided reply has status %d",
                            c->http_status);
    header_t *h = c->err_hdrs_out;
    if (h != nullptr) {
      FUZZ_CHECK(rc == 1 && h->svci.len >= 0 && h->svci.len <= h->asize, "reply lines with result %d", rc);
      const std::string lines(reinterpret_cast<const char *>(h + 1), static_cast<size_t>(h->svci.len));
      FUZZ_CHECK(lines.rfind("Location: ", 0) == 0 && lines.size() >= 12 &&
                     lines.compare(lines.size() - 2, 2, "\r\n") == 0,
                 "not one Location line: %s", lines.c_str());
      FUZZ_CHECK(one_line(lines.substr(0, lines.size() - 2)), "the Location value breaks the line: %s",
                 lines.c_str());
    }
    if (rc == 0) {
      const http_hdr *r = http1_test::rq(slot.hp());
      const char *line = kivp_str_at(slot.hp(), r->rqline);
      FUZZ_CHECK(line != nullptr && one_line(line), "the rewritten request line is not one line");
    }
  }
  if (c->err_hdrs_out != nullptr) OVMEM_FREE(c->err_hdrs_out);
  c->err_hdrs_out = nullptr;
  rewrite_proxy_fini();
  url_rewrite_fini();
  return 0;
}
