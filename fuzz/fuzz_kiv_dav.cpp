// WebDAV request input: a PROPFIND body through expat into the property selection, the
// <D:response> element written back for a client-chosen href, and the Destination header of COPY
// and MOVE. A parsed body leaves its nesting balanced and selects only known properties; the
// response element is well-formed XML whatever the href, and its href text carries no byte that
// breaks a URI reference; an accepted Destination is a path that never climbs, starts at the
// root, and reads the same when written out %-escaped and parsed again.
//
// Input: a flags byte (bit 0 Destination instead of PROPFIND; PROPFIND: bit 1 an HTTP/1.0
// client; Destination: bit 1 https, bit 2 a Host with a port), then fields separated by 0x01:
// the body and the href, or the Destination value.
#include <expat.h>

#include <cstring>
#include <string>

#include "dav/kiv_dav.h"
#include "dav/kiv_dav_int.h"
#include "fuzz_util.h"

namespace {

struct collected {
  int depth = 0;
  int hrefs = 0;
  bool in_href = false;
  std::string href;
};

void XMLCALL start(void *u, const XML_Char *name, const XML_Char **) {
  auto *c = static_cast<collected *>(u);
  ++c->depth;
  if (std::strcmp(name, "DAV: href") == 0) c->in_href = true, ++c->hrefs;
}
void XMLCALL end(void *u, const XML_Char *) {
  auto *c = static_cast<collected *>(u);
  --c->depth;
  c->in_href = false;
}
void XMLCALL text(void *u, const XML_Char *s, int len) {
  auto *c = static_cast<collected *>(u);
  if (c->in_href) c->href.append(s, static_cast<size_t>(len));
}

void propfind(const std::string &body, const std::string &href, bool http10) {
  dav_propfind_ctx_t ctx{};
  const int r = dav_propfind_parse(body.data(), static_cast<int>(body.size()), &ctx);
  FUZZ_CHECK(r >= 0, "parse result %d", r);
  if (r == 0) {
    FUZZ_CHECK(ctx.nodes == 0, "a well-formed body left nesting bits %x", ctx.nodes);
    FUZZ_CHECK(ctx.propfind <= 3, "selection kind %u", ctx.propfind);
    FUZZ_CHECK((ctx.props & ~static_cast<unsigned>(DAV_PROP_ALL)) == 0, "unknown property bits %x", ctx.props);
    FUZZ_CHECK(ctx.props == 0 || ctx.propfind != 0, "properties %x selected outside a prop element", ctx.props);
  }
  // The same body gives the same selection: nothing is left over between parses.
  dav_propfind_ctx_t again{};
  FUZZ_CHECK(dav_propfind_parse(body.data(), static_cast<int>(body.size()), &again) == r &&
                 std::memcmp(&again, &ctx, sizeof ctx) == 0,
             "a second parse of the same body differs");

  const std::string h = ovfuzz::c_text(href);
  std::string out = "<D:multistatus xmlns:D=\"DAV:\">\n";
  set_propfind_properties(out, "/", h.c_str(), ctx, http10);
  out += "</D:multistatus>\n";
  XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
  collected c;
  XML_SetUserData(p, &c);
  XML_SetElementHandler(p, start, end);
  XML_SetCharacterDataHandler(p, text);
  const bool ok = XML_Parse(p, out.data(), static_cast<int>(out.size()), 1) == XML_STATUS_OK;
  const std::string err = ok ? "" : XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  FUZZ_CHECK(ok, "the response for href \"%s\" is not well-formed: %s", h.c_str(), err.c_str());
  FUZZ_CHECK(c.hrefs == 1, "%d href elements", c.hrefs);
  for (unsigned char ch : c.href)
    FUZZ_CHECK(ch > 0x20 && ch < 0x7f, "href text carries byte 0x%02x", ch);
}

void destination(const std::string &value, unsigned flags) {
  const char *scheme = (flags & 2) ? "https" : "http";
  const char *host = (flags & 4) ? "dav.example:8443" : "dav.example";
  const std::string v = ovfuzz::c_text(value);
  const dav_destination_t d = dav_parse_destination(v.c_str(), scheme, host);
  if (d.status != 0) {
    FUZZ_CHECK(d.status == 400 || d.status == 502, "refused with %d", d.status);
    FUZZ_CHECK(d.text != nullptr && std::strncmp(d.text, "[ERR-", 5) == 0, "refused without a coded text");
    return;
  }
  const std::string &p = d.path;
  FUZZ_CHECK(!p.empty() && p[0] == '/', "destination \"%s\" does not start at the root", p.c_str());
  FUZZ_CHECK(p.find('\0') == std::string::npos && p.find('?') == std::string::npos, "destination carries NUL or ?");
  FUZZ_CHECK(p.find("//") == std::string::npos, "destination \"%s\" keeps a doubled slash", p.c_str());
  for (size_t at = 0; at <= p.size();) {
    size_t e = p.find('/', at);
    if (e == std::string::npos) e = p.size();
    FUZZ_CHECK(p.compare(at, e - at, "..") != 0 || e - at != 2, "destination \"%s\" climbs", p.c_str());
    at = e + 1;
  }
  // A collection is what the path the Destination maps to names as one: a '/' at its end, also
  // one that was encoded.
  FUZZ_CHECK(d.collection == (p.back() == '/'), "collection %d for \"%s\"", d.collection, v.c_str());
  FUZZ_CHECK(d.collection || v.back() != '/', "\"%s\" ends in '/' but is no collection", v.c_str());
  // Written out as a URI reference and read again: the same place.
  const std::string esc = dav::escape_uri_path(p.c_str());
  const dav_destination_t again = dav_parse_destination(esc.c_str(), scheme, host);
  FUZZ_CHECK(again.status == 0 && again.path == p, "\"%s\" escaped as \"%s\" reads back as \"%s\" (%d)", p.c_str(),
             esc.c_str(), again.path.c_str(), again.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 20000) return 0;
  const unsigned flags = data[0];
  const std::vector<std::string> f = ovfuzz::split(data + 1, size - 1, '\x01');
  if (flags & 1)
    destination(f[0], flags);
  else
    propfind(f[0], f.size() > 1 ? f[1] : std::string("/dav/a b&c"), (flags & 2) != 0);
  return 0;
}
