// ISAPI extensions: the shared object named by the request is loaded, asked for its version, run
// with its control block and unloaded again, all inside this single-threaded process. Its output
// is collected in one message and sent once HttpExtensionProc has returned.
#include <dlfcn.h>
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cravel.h"
#include "http_hdr.h"
#include "httpext.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovipc.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovreply.h"

namespace {

// The placeholder written when the extension declares no Content-Length; patched once its output
// is complete.
constexpr char CLEN_PLACEHOLDER[] = "Content-Length: %10d\r\n\r\n";
// Starting size of a header message; later writes go through calls that take the address of the
// message pointer and can grow it.
constexpr int HEADER_MSG_SIZE = 16384;
// Extra room asked for beyond the bytes at hand, so that a run of small writes need not reallocate
// each time.
constexpr int WRITE_SLACK = 8288;

// The server's record of one running extension, passed to it as ConnID.
struct isapi_cid_t {
  // Lets the header callback store the status in the block that isapi_handler reads after the
  // call.
  EXTENSION_CONTROL_BLOCK *ecbp;
  srv_kivc_t *c;
  const char *filename;
  // Borrowed from env_owner in isapi_handler, which frees it when the handler returns.
  char **env;
  int status;
  int clen_hdrsize;  // size of the placeholder in the header, 0 none
};

// A connection and its CGI state share one index: the position of c in kivc_tab selects the entry
// of cgi_tab.
cgi_t *state_of(const isapi_cid_t *cid) { return &cgi_tab[cid->c - kivc_tab]; }
// The payload starts right behind the header_t, and svci.len counts its bytes from here.
char *body_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// Looks through the null-terminated list of NAME=value strings, ignoring case. Testing for '='
// right after the name keeps PATH from matching PATH_INFO=. The result points into env and lives
// no longer than it.
const char *env_value(char **env, const char *name) {
  const size_t n = std::strlen(name);
  for (char **e = env; e != nullptr && *e != nullptr; ++e)
    if (strncasecmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

// Returns -1 so that a failing path in isapi_handler can record its error and leave in one
// statement.
int fail500(srv_kivc_t *c, const std::string &text) {
  srv_set_error(c, 500, text.c_str());
  return -1;
}

// Grows the output message to hold need more bytes; false after ENOMEM.
bool output_room(cgi_t *s, int64_t need) {
  // need comes on top of what is already collected. Growing may replace s->rhp, so callers must
  // fetch the body address again afterwards.
  const int64_t used = s->rhp->svci.len;
  if (ovmsg_grow_slack(&s->rhp, used + need, WRITE_SLACK, "isapi output", OVMEM_SERVER) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d",
          static_cast<int>(OVMSG_HDR_SIZE + used + need + WRITE_SLACK));
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Three names are worked out here and every other one is looked up in the CGI environment. On
// entry *size is the buffer's capacity, on return the bytes used or needed. Failures return FALSE,
// with EINVAL for an unknown name.
BOOL ext_get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  auto *cid = static_cast<isapi_cid_t *>(conn);
  if (cid == nullptr || name == nullptr || buffer == nullptr || size == nullptr || *size < 0) {
    errno = EINVAL;
    return FALSE;
  }
  if (*size > 0) static_cast<char *>(buffer)[0] = '\0';
  header_t *hp = cid->c->rhp;
  if (hp == nullptr) return FALSE;
  std::string value;
  if (strcasecmp(name, "UNMAPPED_REMOTE_USER") == 0) {
    const char *v = env_value(cid->env, "REMOTE_USER");
    if (v == nullptr) return errno = EINVAL, FALSE;
    value = v;
  } else if (strcasecmp(name, "SERVER_PORT_SECURE") == 0) {
    const char *scheme = srv_rq_str(hp, request_of(hp)->uri[KIVP_URI_SCHEME]);
    value = scheme != nullptr && strcasecmp(scheme, "https") == 0 ? "1" : "0";
  } else if (strcasecmp(name, "URL") == 0) {
    const char *path = srv_rq_str(hp, request_of(hp)->uri[KIVP_URI_PATH]);
    value = path != nullptr ? path : "";
  } else {
    const char *v = env_value(cid->env, name);
    if (v == nullptr) return errno = EINVAL, FALSE;
    value = v;
  }
  // The count includes the NUL: "abc" needs 4. A buffer of 3 fails with ENOMEM and *size set to 4,
  // so the extension can call again with enough room.
  const int need = (int)value.size() + 1;
  if (*size < need) {
    *size = need;
    errno = ENOMEM;
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), (size_t)need);
  *size = need;
  return TRUE;
}

// Appends to the message in s->rhp; nothing reaches the client before HttpExtensionProc has
// returned. *bytes comes back as the number of bytes really stored, which can be less than was
// offered.
BOOL ext_write_client(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
  auto *cid = static_cast<isapi_cid_t *>(conn);
  if (cid == nullptr || buffer == nullptr || bytes == nullptr || *bytes < 0 || (reserved != 0 && reserved != 1)) {
    errno = EINVAL;
    return FALSE;
  }
  cgi_t *s = state_of(cid);
  int64_t count = *bytes;
  // A declared length is a ceiling. With 10 declared and 8 already written through this call,
  // rembyte is 2, so a write of 5 stores 2 and reports 2; later writes store nothing yet still
  // return TRUE.
  if (s->clen >= 0) count = std::min<int64_t>(count, s->rembyte);
  if (count == 0) {
    *bytes = 0;
    return TRUE;
  }
  // Output written before any header gets a message of type HTTP_REPLY_PART, while isapi_handler
  // accepts only OVREPLY_KEEP. A header sent later replaces this message together with its
  // contents.
  if (s->rhp == nullptr) {
    const int64_t size = OVMSG_HDR_SIZE + (s->clen >= 0 ? s->rembyte : count + WRITE_SLACK);
    s->rhp = create_new_saved_ohp((int)size, "isapi output", OVMEM_SERVER);
    if (s->rhp == nullptr) return errno = ENOMEM, FALSE;
    set_http_hp(s->rhp, (int)size);
    s->rhp->msgtype = HTTP_REPLY_PART;
  }
  if (!output_room(s, count)) return FALSE;
  std::memcpy(body_of(s->rhp) + s->rhp->svci.len, buffer, (size_t)count);
  s->rhp->svci.len += (int32_t)count;
  s->rlength += count;
  if (s->clen >= 0) s->rembyte -= count;
  *bytes = (DWORD)count;
  return TRUE;
}

// Delivers the part of the body that the request message did not carry. With 10 bytes on the
// socket s->pid starts at 11; a read of 6 leaves 5, and a next read with room for 8 gets 4 bytes
// plus the NUL, reports 5 and leaves 0.
BOOL ext_read_client(HCONN conn, LPVOID buffer, LPDWORD size) {
  auto *cid = static_cast<isapi_cid_t *>(conn);
  if (cid == nullptr || buffer == nullptr || size == nullptr || *size < 0) {
    errno = EINVAL;
    return FALSE;
  }
  if (*size > 0) static_cast<char *>(buffer)[0] = '\0';
  cgi_t *s = state_of(cid);
  srv_kivc_t *c = cid->c;
  // s->pid holds what is left to deliver: the body bytes still on the socket plus the NUL.
  if (s->pid == 1 && *size > 0) {
    // Only the NUL is left, because the previous buffer was filled exactly by the last body bytes.
    // It was already stored at buffer[0] above, so only the count remains to be set.
    s->pid = 0;
    *size = 1;
    return TRUE;
  }
  // TRUE with a size of 0 tells the extension that no more body is coming.
  if (s->pid <= 1 || c->clifd < 0) {
    *size = 0;
    return TRUE;
  }
  // The NUL is not on the socket. Asking for it too would wait for a byte that the client never
  // sends.
  const int want = std::min(*size, s->pid - 1);
  const int n = _ovreadn_with_timeout(c->clifd, buffer, want, (unsigned)request_timeout(c->vhosti));
  // A short or failed read gives up the rest of the body: with s->pid at 0, later calls report the
  // end at once.
  if (n != want) {
    s->pid = 0;
    client_return(c, 32);
    *size = 0;
    return TRUE;
  }
  s->pid -= n;
  int delivered = n;
  // The last body byte has been read, so the socket is handed on with 0 here, not with the 32 used
  // for an unfinished body. The NUL goes along if the buffer has a byte to spare.
  if (s->pid == 1) {
    client_return(c, 0);
    if (delivered < *size) {
      static_cast<char *>(buffer)[delivered++] = '\0';
      s->pid = 0;
    }
  }
  *size = delivered;
  return TRUE;
}

// One header line of the extension's own header text; false for a line without ':'.
bool take_header_line(isapi_cid_t *cid, std::string line, std::string *out) {
  // Type and length are noted in the connection's state as well as being parsed, because the rest
  // of the header and later writes depend on them. Blanks around the value are dropped; the name
  // is taken as it stands.
  cgi_t *s = state_of(cid);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && std::isspace((unsigned char)line[v])) ++v;
  size_t e = line.size();
  while (e > v && std::isspace((unsigned char)line[e - 1])) --e;
  std::string value = line.substr(v, e - v);
  if (strcasecmp(name.c_str(), "Content-Type") == 0) {
    const size_t semi = value.find(';');
    // Only the part before ';' is lowercased, since parameters such as a multipart boundary are
    // case-sensitive: "Text/HTML; charset=X" becomes "text/html; charset=X".
    std::transform(value.begin(), value.begin() + (long)(semi == std::string::npos ? value.size() : semi), value.begin(),
                   [](unsigned char ch) { return (char)std::tolower(ch); });
    s->ctype = strncasecmp(value.c_str(), "multipart/", 10) == 0 ? 2 : 1;
    std::snprintf(s->content_type, sizeof s->content_type, "%s", value.c_str());
    // The line is not added to out: the caller writes a single Content-Type itself once all lines
    // have been read.
    return true;
  }
  // Content-Length is both remembered and passed through, so a declared length reaches the client
  // in the extension's own line and no placeholder is written.
  if (strcasecmp(name.c_str(), "Content-Length") == 0) s->clen = std::strtoll(value.c_str(), nullptr, 10);
  *out += name + ": " + value + "\r\n";
  return true;
}

// Builds the reply header in a new message: status line, the extension's lines, content type, then
// the closing blank line with or without a length placeholder. buffer holds the status text, data
// the header lines and *size their length in bytes.
BOOL ext_server_support_function(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD data) {
  auto *cid = static_cast<isapi_cid_t *>(conn);
  if (cid == nullptr) return errno = EINVAL, FALSE;
  srv_kivc_t *c = cid->c;
  if (c->rhp == nullptr) return -1;
  if (request != HSE_REQ_SEND_RESPONSE_HEADER) return errno = EINVAL, FALSE;
  cgi_t *s = state_of(cid);

  int status = 200;
  std::string reason;
  if (buffer != nullptr) {
    const char *p = static_cast<const char *>(buffer);
    while (std::isspace((unsigned char)*p)) ++p;
    // "404 Not Found" gives status 404 and reason "Not Found". Without a blank the reason stays
    // empty and the header writer is given nullptr for it.
    status = std::atoi(p);
    const char *blank = std::strchr(p, ' ');
    if (blank != nullptr) reason = blank + 1;
  }
  cid->ecbp->dwHttpStatusCode = status;
  s->http_status = status;

  header_t *hp = create_new_saved_ohp(HEADER_MSG_SIZE, "isapi header", OVMEM_SERVER);
  if (hp == nullptr) return errno = ENOMEM, FALSE;
  set_http_hp(hp, HEADER_MSG_SIZE);
  // The old message is freed only after the new one exists, so a failed allocation leaves the
  // earlier output in place.
  if (s->rhp != nullptr) OVMEM_FREE(s->rhp);
  s->rhp = hp;
  // HTTP/0.9 replies have no header, so the body starts at offset 0 and the extension's header
  // lines are not looked at.
  if (c->protono == HTTP_PROTO_09) {
    s->hdrlen = 0;
    return TRUE;
  }
  if (write_basic_headers_to_obuf(c->vhosti, status, reason.empty() ? nullptr : reason.c_str(), c->protono,
                                  c->connection, &s->rhp) < 0)
    return errno = ENOMEM, FALSE;

  std::string lines, body;
  if (data != nullptr && size != nullptr && *size > 0) {
    // The length comes from *size, so the text needs no terminating NUL.
    const std::string text(static_cast<const char *>(static_cast<void *>(data)), (size_t)*size);
    size_t at = 0;
    // Lines end at LF with an optional CR before it, and a last line without LF still counts. The
    // first empty line ends the header; whatever follows it is already body.
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        body = text.substr(at);
        break;
      }
      if (!take_header_line(cid, line, &lines)) return errno = 0, FALSE;
    }
  }
  char type[256] = "";
  const char *given = s->ctype != 0 ? s->content_type : find_content_type(cid->filename, type, c->vhosti, my_svgi, c->diri, sizeof type);
  lines += std::string("Content-Type: ") + _ov_make_content_type(cid->filename, given, c->vhosti, my_svgi, c->diri) + "\r\n";
  if (write_to_obuf(lines.data(), (int)lines.size(), &s->rhp) < 0 || add_expires(c, given != nullptr ? given : "", &s->rhp) < 0)
    return errno = ENOMEM, FALSE;
  std::string tail = "\r\n";
  // With a declared length, or for a multipart type, only the blank line is missing. Otherwise the
  // placeholder brings its own blank line, and its offset is taken before the write so that
  // patch_content_length finds it.
  if (s->clen >= 0 || s->ctype == 2) {
    cid->clen_hdrsize = 0;
  } else {
    char ph[64];
    cid->clen_hdrsize = std::snprintf(ph, sizeof ph, CLEN_PLACEHOLDER, 0);
    s->clen_offset = s->rhp->svci.len;
    tail = ph;
  }
  if (write_to_obuf(tail.data(), (int)tail.size(), &s->rhp) < 0) return errno = ENOMEM, FALSE;
  // Taken before any body byte is added: everything up to here is header, and the body length is
  // later svci.len minus this value.
  s->hdrlen = s->rhp->svci.len;
  if (s->clen >= 0) {
    // Room for the whole declared body is made at once, and rembyte then limits what
    // ext_write_client takes.
    if (!output_room(s, s->clen + (int64_t)body.size())) return FALSE;
    s->rembyte = s->clen;
  }
  if (!body.empty() && write_to_obuf(body.data(), (int)body.size(), &s->rhp) < 0) return errno = ENOMEM, FALSE;
  s->rlength += (int64_t)body.size();
  return TRUE;
}

// The placeholder becomes the real length of the collected body, the message shrinking with it.
void patch_content_length(cgi_t *s, int placeholder_size) {
  header_t *hp = s->rhp;
  const int64_t body = hp->svci.len - s->hdrlen;
  char text[64];
  // The placeholder pads its number to 10 places, enough for a 32-bit length, so the real text is
  // never longer. A body of 1234 bytes needs 4 digits and shrinks the message by 6.
  const int n = std::snprintf(text, sizeof text, "Content-Length: %lld\r\n\r\n", (long long)body);
  char *at = body_of(hp) + s->clen_offset;
  const int shrink = placeholder_size - n;
  std::memcpy(at, text, (size_t)n);
  // The rest of the message slides down over the gap. Source and target overlap, hence memmove.
  // Length and header length drop by the same amount, which keeps the body length unchanged.
  std::memmove(at + n, at + placeholder_size, (size_t)(hp->svci.len - s->clen_offset - placeholder_size));
  hp->svci.len -= shrink;
  s->hdrlen -= shrink;
}

// Body bytes of the request as the control block shows them; the NUL after a whole body is part
// of what the extension is told it gets.
void fill_body(EXTENSION_CONTROL_BLOCK *ecb, header_t *hp, cgi_t *s) {
  http_hdr *rq = request_of(hp);
  ecb->cbTotalBytes = ecb->cbAvailable = 0;
  ecb->lpbData = nullptr;
  // Zero means there is nothing for ext_read_client to fetch. It stays so when there is no body or
  // the message carries all of it.
  s->pid = 0;
  if (rq->clen < 1) return;
  ecb->cbTotalBytes = (DWORD)(rq->clen + 1);
  const int plen = rq->content > 0 ? rq->plen : 0;
  if (plen <= 0) {
    // Nothing was carried along: lpbData stays null and the extension must read the whole body,
    // plus the NUL, through ReadClient.
    s->pid = (pid_t)(rq->clen + 1);
    return;
  }
  auto *data = reinterpret_cast<unsigned char *>(rq) + rq->content;
  ecb->lpbData = data;
  // Part of the body is here and the rest is still on the socket. For 100 bytes with 40 carried,
  // cbAvailable is 40 and s->pid is 61: 60 bytes to read and the NUL.
  if (plen < rq->clen) {
    ecb->cbAvailable = plen;
    s->pid = (pid_t)(rq->clen - plen + 1);
    return;
  }
  // The dispatch keeps room behind the carried body for this byte (asize > len).
  data[plen] = '\0';
  ecb->cbAvailable = plen + 1;
}

// A whole body carried in the request message gets a NUL behind it: the message grows by a byte
// when the body ends at its last byte.
bool room_for_nul(srv_kivc_t *c) {
  // Must run before fill_body, which writes the NUL without checking for room. It may replace
  // c->rhp, so pointers into the old message have to be taken again afterwards.
  http_hdr *rq = request_of(c->rhp);
  // Without a body, or with one only partly carried, fill_body writes no NUL and no room is
  // needed.
  if (rq->clen < 1 || rq->content <= 0 || rq->plen < rq->clen) return true;
  // The end is an offset from the http_hdr. A body at 500 with 100 bytes ends at 600; an asize of
  // 600 has no byte left and grows to hold 601.
  const int64_t end = (int64_t)rq->content + rq->plen;
  if (end < c->rhp->asize) return true;
  return ovmsg_grow_slack(&c->rhp, end + 1, 0, "isapi request", OVMEM_SERVER) > 0;
}

// Unloads the object on every way out of isapi_handler. TerminateExtension must run before
// dlclose, because its code lies in the object being unmapped.
struct loaded_object {
  void *handle = nullptr;
  BOOL (*terminate)(DWORD) = nullptr;
  ~loaded_object() {
    if (terminate != nullptr) terminate(HSE_TERM_MUST_UNLOAD);
    if (handle != nullptr) dlclose(handle);
  }
};

}  // namespace

// Returns 1 once a reply has been passed on, and -1 on failure. The steps are load, version check,
// control block, the call itself, then framing of the collected output; the guard objects undo
// loading and environment on each return.
int isapi_handler(srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
                  const char *pathinfo, const char *query) {
  if (hp == nullptr || c->rhp == nullptr) return -1;
  const std::string rp(realpath);
  const char *why = nullptr;
  // This check has to come before dlopen, since loading alone already runs the object's
  // initialisers.
  if (!isapi_trusted_object(realpath, &why)) return fail500(c, "[ERR-00028] Could not load a DLL. {realpath=" + rp + ", errmsg=" + why + "}");
  loaded_object obj;
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of the request. RTLD_LOCAL
  // keeps the extension's symbols from being used by objects loaded later.
  obj.handle = dlopen(realpath, RTLD_NOW | RTLD_LOCAL);
  if (obj.handle == nullptr) {
    const char *e = dlerror();
    return fail500(c, "[ERR-00028] Could not load a DLL. {realpath=" + rp + ", errmsg=" + (e != nullptr ? e : "(null)") + "}");
  }
  auto version = reinterpret_cast<BOOL (*)(HSE_VERSION_INFO *)>(dlsym(obj.handle, "GetExtensionVersion"));
  if (version == nullptr) {
    const char *e = dlerror();
    return fail500(c, "[ERR-00029] A DLL could not load a GetExtensionVersion(). {realpath=" + rp + ", errmsg=" + (e != nullptr ? e : "(null)") + "}");
  }
  auto proc = reinterpret_cast<DWORD (*)(EXTENSION_CONTROL_BLOCK *)>(dlsym(obj.handle, "HttpExtensionProc"));
  if (proc == nullptr) {
    const char *e = dlerror();
    return fail500(c, "[ERR-00030] A DLL could not load a HttpExtensionProc(). {realpath=" + rp + ", errmsg=" + (e != nullptr ? e : "(null)") + "}");
  }
  auto terminate = reinterpret_cast<BOOL (*)(DWORD)>(dlsym(obj.handle, "TerminateExtension"));
  HSE_VERSION_INFO vi{};
  if (version(&vi) != 1) return fail500(c, "[ERR-00031] An ISAPI GetExtensionVersion() failed. {realpath=" + rp + "}");
  // TerminateExtension is optional and may be null. It is registered only after
  // GetExtensionVersion succeeded, so an extension that refused to start is unloaded without being
  // told to terminate.
  obj.terminate = terminate;

  cgi_t *s = &cgi_tab[c - kivc_tab];
  // A nonzero status means the slot's state is in use, and it must not be overwritten.
  if (s->status != 0) return c->http_status = 500, -1;
  struct env_owner {
    char **env;
    ~env_owner() { std::free(env); }
  } env{create_cgi_env(vhosti, hp, realpath, virtualpath, pathinfo, query)};

  EXTENSION_CONTROL_BLOCK ecb{};
  // The record and the control block live on this stack frame, so ConnID is valid only until the
  // handler returns.
  isapi_cid_t cid{&ecb, c, realpath, env.env, 0, 0};
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = HSE_VERSION;
  ecb.ConnID = &cid;
  ecb.lpszMethod = const_cast<char *>(get_method_name(c->method));
  ecb.lpszQueryString = const_cast<char *>(query != nullptr ? query : "");
  ecb.lpszPathInfo = const_cast<char *>(env_value(env.env, "PATH_INFO"));
  ecb.lpszPathTranslated = const_cast<char *>(env_value(env.env, "PATH_TRANSLATED"));
  ecb.lpszContentType = const_cast<char *>(env_value(env.env, "CONTENT_TYPE"));
  ecb.GetServerVariable = ext_get_server_variable;
  ecb.WriteClient = ext_write_client;
  ecb.ReadClient = ext_read_client;
  ecb.ServerSupportFunction = ext_server_support_function;
  if (!room_for_nul(c)) return c->http_status = 500, -1;
  // The message may have moved while growing, and lpbData must point into the current one.
  hp = c->rhp;
  fill_body(&ecb, hp, s);

  s->status = 1;
  s->http_status = 0;
  // -1 stands for no declared length; 0 would be a real length and make WriteClient store nothing.
  // s->pid is not reset here because fill_body has just set it.
  s->clen = -1;
  s->ctype = 0;
  s->rlength = s->rembyte = 0;
  s->hdrlen = 0;
  s->clen_offset = -1;
  s->protono = c->protono;
  const DWORD r = proc(&ecb);
  if (ecb.dwHttpStatusCode != 0) c->http_status = ecb.dwHttpStatusCode;

  header_t *out = s->rhp;
  const int64_t hdrlen = s->hdrlen, clen_offset = s->clen_offset;
  // The message is taken out of the slot and the slot marked idle before the result is judged, so
  // every failing return below leaves it ready for the next request.
  s->rhp = nullptr;
  s->status = 0;
  s->pid = -1;
  // An extension that wants to finish later would use a control block that ends with this call and
  // code that is about to be unloaded.
  if (r == HSE_STATUS_PENDING) {
    if (out != nullptr) OVMEM_FREE(out);
    return fail500(c, "[ERR-00032] An ISAPI asynchronous I/O is not supported. {realpath=" + rp + "}");
  }
  // Output without a header sent through ServerSupportFunction is not a reply the handler could
  // frame: it is refused rather than sent unterminated.
  if ((r != HSE_STATUS_SUCCESS && r != HSE_STATUS_SUCCESS_AND_KEEP_CONN) || out == nullptr ||
      out->msgtype != OVREPLY_KEEP) {
    if (out != nullptr) OVMEM_FREE(out);
    c->http_status = 500;
    return -1;
  }
  // The message goes back into the slot only for patch_content_length, which works on the cgi_t,
  // and is taken out again right after.
  s->rhp = out;
  s->hdrlen = (int)hdrlen;
  s->clen_offset = clen_offset;
  // A multipart reply has no declared length either, but its clen_hdrsize is 0 and there is no
  // placeholder to patch.
  if (s->clen < 0 && c->protono >= HTTP_PROTO_10 && cid.clen_hdrsize > 0) patch_content_length(s, cid.clen_hdrsize);
  out = s->rhp;
  s->rhp = nullptr;
  // A client socket still open holds a body the extension left unread (or none at all): the
  // handler must not keep waiting for it.
  if (c->clifd >= 0) client_return(c, request_of(c->rhp)->clen <= 0 ? 0 : 32);
  // HEAD drops the body only after the length was patched, so Content-Length still tells the size
  // the body would have had, while out->clen becomes 0.
  if (c->method == OV_METHOD_HEAD) out->svci.len = s->hdrlen;
  out->clen = out->svci.len - s->hdrlen;
  // A request that was logged before is only sent. Otherwise the status is settled first, 200 if
  // the extension set none, because the log call comes with the sending.
  if (c->logged) {
    ready_for_send_to_kiv(c, out);
  } else {
    c->http_status = s->http_status != 0 ? s->http_status : 200;
    log_and_send_to_kiv(c, out);
    c->logged = 1;
  }
  _clear_kivc(c);
  cravel_restart_if_due();
  return 1;
}
