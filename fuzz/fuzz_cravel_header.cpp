// A script's header lines through the CGI server's header parser. What it passes on to the client
// is only "name: value" lines whose name is a token and whose value holds no control byte but a
// tab, each ended by its own CRLF: no byte of a script can start a line, fold one or hide part of
// one. A refused line sets status 500. Connection, Keep-Alive and the fields a Connection line
// names never reach the client.
//
// Input: the lines, each ended by LF (a CR before the LF is dropped, as the reader does).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "cravel.h"
#include "fuzz_util.h"
#include "ovmem.h"

namespace {

bool token_char(unsigned char c) { return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  static const bool ready = [] {
    kivc_tab = static_cast<srv_kivc_t *>(std::calloc(1, sizeof(srv_kivc_t)));
    kivc_count = 1;
    return init_cgi(1) == 1;
  }();
  if (!ready) return 0;
  cgi_t *s = &cgi_tab[0];
  init_cgi_elem(s);
  s->cgihdr = new std::string();
  const std::string in(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (at < in.size()) {
    size_t lf = in.find('\n', at);
    if (lf == std::string::npos) lf = in.size();
    std::string line = in.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The reader hands over C strings and refuses a line with a NUL before it gets here.
    if (line.find('\0') != std::string::npos || line.empty()) continue;
    if (parse_cgi_header(s, line.data()) < 0) {
      FUZZ_CHECK(s->http_status == 500, "a refused line left status %d", s->http_status);
      break;
    }
  }
  const std::string &out = *s->cgihdr;
  for (size_t p = 0; p < out.size();) {
    const size_t end = out.find("\r\n", p);
    FUZZ_CHECK(end != std::string::npos, "a passed line without its CRLF");
    const std::string l = out.substr(p, end - p);
    const size_t colon = l.find(": ");
    FUZZ_CHECK(colon != std::string::npos && colon > 0, "a passed line without a name");
    for (size_t i = 0; i < colon; ++i) FUZZ_CHECK(token_char((unsigned char)l[i]), "a name byte 0x%02x", (unsigned char)l[i]);
    for (size_t i = colon + 2; i < l.size(); ++i) {
      const unsigned char c = (unsigned char)l[i];
      FUZZ_CHECK(!((c < 0x20 && c != '\t') || c == 0x7f), "a value byte 0x%02x", c);
    }
    p = end + 2;
  }
  // What reaches the client carries no field of the script's own connection.
  const std::string sent = cgi_end_to_end_lines(out);
  FUZZ_CHECK(sent.size() <= out.size(), "the end-to-end lines grew");
  for (size_t p = 0; p < sent.size();) {
    const size_t end = sent.find("\r\n", p);
    FUZZ_CHECK(end != std::string::npos, "an end-to-end line without its CRLF");
    const std::string name = sent.substr(p, sent.find(':', p) - p);
    FUZZ_CHECK(strcasecmp(name.c_str(), "Connection") != 0 && strcasecmp(name.c_str(), "Keep-Alive") != 0,
               "a %s line reached the client", name.c_str());
    p = end + 2;
  }
  delete s->cgihdr;
  s->cgihdr = nullptr;
  if (kivc_tab[0].errmsg != nullptr) OVMEM_FREE(kivc_tab[0].errmsg);
  kivc_tab[0].errmsg = nullptr;
  return 0;
}
