// The request variables that a FastCGI application or an SCGI server receives: the CGI names, in
// the order these peers get them, without PATH_INFO and PATH_TRANSLATED.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"

namespace {

// Offsets count from the start of http_hdr. Zero or a negative offset means the request has no
// such field and gives nullptr, which put below turns into a variable that is not sent.
const char *str_at(const http_hdr *rq, int off) {
  return off > 0 ? reinterpret_cast<const char *>(rq) + off : nullptr;
}

}  // namespace

gw_params gateway_params(int kind, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
                         const char *query) {
  // The http_hdr lies directly behind the header_t in the same message.
  const auto *rq = reinterpret_cast<const http_hdr *>(hp + 1);
  gw_params out;
  // A null value leaves the variable out, while an empty string still sends its name. buf and big
  // are overwritten between calls, so an entry must never merely point into them.
  auto put = [&out](const char *name, const char *value) {
    if (value != nullptr) out.emplace_back(name, value);
  };
  const std::string clen = std::to_string(rq->clen > 0 ? rq->clen : 0);
  // An SCGI server needs CONTENT_LENGTH as its first variable, "0" when there is no body. A
  // FastCGI application gets it only for a positive length.
  if (kind == GW_SCGI) {
    put("CONTENT_LENGTH", clen.c_str());
    put("SCGI", "1");
  } else if (rq->clen > 0) {
    put("CONTENT_LENGTH", clen.c_str());
  }
  put("SERVER_SOFTWARE", cgi_server_software());
  char buf[64];
  // The major version sits in the upper 16 bits and the minor in the lower: 0x00010001 gives
  // HTTP/1.1.
  std::snprintf(buf, sizeof buf, "HTTP/%1d.%1d", (rq->protono >> 16) & 0xffff, rq->protono & 0xffff);
  put("SERVER_PROTOCOL", buf);
  const char *host = str_at(rq, rq->uri[KIVP_URI_HOST]);
  // The host in the request URI wins. Without one, a vhosti inside the table selects that virtual
  // host's name, and any other index, such as -1, falls back to the node's name.
  if (host == nullptr && _shmc.node != nullptr)
    host = vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr ? _shmc.vhost[vhosti].hostname
                                                                                       : _shmc.node->hostname;
  put("SERVER_NAME", host);
  std::snprintf(buf, sizeof buf, "%d", rq->uri[KIVP_URI_PORT] > 0 ? rq->uri[KIVP_URI_PORT] : rq->local_sa.port);
  put("SERVER_PORT", buf);
  put("REMOTE_ADDR", rq->remote_sa.addrstr);
  put("REMOTE_HOST", rq->remote_sa.addrstr);
  const srv_auth_identity id = srv_verified_auth(hp);
  put("AUTH_TYPE", id.type);
  put("REMOTE_USER", id.user);
  put("REQUEST_METHOD", get_method_name(rq->method));
  const char *rscheme = str_at(rq, rq->uri[KIVP_URI_SCHEME]);
  char sbuf[64] = "HTTP";
  // A scheme of 64 characters or more does not fit sbuf with its NUL, so the default "HTTP" stays.
  if (rscheme != nullptr && std::strlen(rscheme) < sizeof sbuf) change_to_cgienv_form(rscheme, sbuf);
  put("REQUEST_SCHEME", sbuf);
  std::snprintf(buf, sizeof buf, "CGI/%1d.%1d", CGI_MAJOR, CGI_MINOR);
  put("GATEWAY_INTERFACE", buf);
  put("CONTENT_TYPE", str_at(rq, rq->shdr[KIVP_SHDR_CONTENT_TYPE]));
  std::string big(CGI_BUF_SIZE, '\0');
  // A URI too long for the buffer still names the variable: FastCGI applications get a blank.
  put("REQUEST_URI", original_uri(hp, big.data(), CGI_BUF_SIZE) >= 0 ? big.c_str() : kind == GW_FCGI ? " " : "");
  if (query != nullptr && *query != '\0') put("QUERY_STRING", query);
  put("SCRIPT_NAME", virtualpath);
  put("SCRIPT_FILENAME", realpath);
  if (_ov_docroot_translate(const_cast<http_hdr *>(rq), big.data(), CGI_BUF_SIZE, "") >= 0) {
    const size_t l = std::strlen(big.c_str());
    if (l > 0 && big[l - 1] == '/') big[l - 1] = '\0';
    put("DOCUMENT_ROOT", big.c_str());
  }
  cgi_http_vars(rq, put);
  return out;
}
