// PROPFIND on worker threads: the body's property selection parsed with expat, then a 207
// multistatus document built from the file system in batches of about 1 MiB. A later batch
// reopens the directory and skips by count the entries earlier batches described.
#include <dirent.h>
#include <expat.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "http_hdr.h"
#include "kiv.h"
#include "kiv_dav_int.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"

using dav::client_of;
using dav::fail;

namespace {

// Reply buffer room of one batch; a batch ends after the entry that takes it past this.
constexpr int BATCH_BYTES = 1048576;
// The scratch document goes out as a chunk whenever it holds more than this.
constexpr size_t SCRATCH_FLUSH = 8192;

struct prop_name {
  const char *name;
  unsigned bit;
};
constexpr prop_name PROPS[] = {
    {"creationdate",       DAV_PROP_CREATIONDATE},
    {"displayname",        DAV_PROP_DISPLAYNAME},
    {"getcontentlanguage", DAV_PROP_GETCONTENTLANGUAGE},
    {"getcontentlength",   DAV_PROP_GETCONTENTLENGTH},
    {"getcontenttype",     DAV_PROP_GETCONTENTTYPE},
    {"getetag",            DAV_PROP_GETETAG},
    {"getlastmodified",    DAV_PROP_GETLASTMODIFIED},
    {"lockdiscovery",      DAV_PROP_LOCKDISCOVERY},
    {"resourcetype",       DAV_PROP_RESOURCETYPE},
    {"source",             DAV_PROP_SOURCE},
    {"supportedlock",      DAV_PROP_SUPPORTEDLOCK},
};
static_assert(sizeof(PROPS) / sizeof(PROPS[0]) == 11);

enum : unsigned { NODE_PROPFIND = 1, NODE_PROP = 2, NODE_PROPNAME = 4, NODE_ALLPROP = 8 };
constexpr prop_name NODES[] = {
    {"propfind", NODE_PROPFIND},
    {"prop",     NODE_PROP},
    {"propname", NODE_PROPNAME},
    {"allprop",  NODE_ALLPROP},
};

void flip_node(dav_propfind_ctx_t *ctx, const char *name) {
  for (const prop_name &n : NODES)
    if (dav_propfind_xmlcmp(name, n.name)) ctx->nodes ^= n.bit;
}

// Element names come from expat as "namespace:local" (the local part holds no ':'), or as
// "local" alone outside any namespace.
constexpr XML_Char NS_SEP = ':';

// Depth of a property element: propfind, prop, then the property.
constexpr unsigned PROPERTY_DEPTH = 3;

// A property the tree does not have, kept as the empty element that names it in the reply.
void note_unknown(dav_propfind_ctx_t *ctx, const char *name) {
  const char *colon = std::strrchr(name, NS_SEP);
  const std::string elt = colon == nullptr ? std::string("<") + name + " xmlns=\"\"/>\n"
                                           : "<R:" + std::string(colon + 1) + " xmlns:R=\"" +
                                                 escape_markup_text(std::string(name, static_cast<size_t>(colon - name))) + "\"/>\n";
  if (elt.size() > sizeof ctx->unknown - ctx->unknown_len) {
    ctx->unknown_full = true;
    return;
  }
  std::memcpy(ctx->unknown + ctx->unknown_len, elt.data(), elt.size());
  ctx->unknown_len += static_cast<unsigned>(elt.size());
}

bool is_node(const char *name) {
  for (const prop_name &n : NODES)
    if (dav_propfind_xmlcmp(name, n.name)) return true;
  return false;
}

void XMLCALL dav_propfind_start_elt(void *data, const XML_Char *name, const XML_Char **) {
  auto *ctx = static_cast<dav_propfind_ctx_t *>(data);
  ctx->depth++;
  // Any other document (a lockinfo, a propfind of another namespace) asks for nothing we answer
  // with a multistatus.
  if (ctx->depth == 1 && std::strcmp(name, "DAV::propfind") != 0) ctx->foreign_root = true;
  flip_node(ctx, name);
}

void XMLCALL dav_propfind_end_elt(void *data, const XML_Char *name) {
  auto *ctx = static_cast<dav_propfind_ctx_t *>(data);
  if ((ctx->nodes & NODE_PROPFIND) != 0) {
    if ((ctx->nodes & NODE_PROP) != 0) {
      ctx->propfind = 1;
      bool known = false;
      for (const prop_name &p : PROPS)
        if (dav_propfind_xmlcmp(name, p.name)) {
          ctx->props |= p.bit;
          known = true;
        }
      if (!known && ctx->depth == PROPERTY_DEPTH && !is_node(name)) note_unknown(ctx, name);
    }
    if ((ctx->nodes & NODE_PROPNAME) != 0) ctx->propfind = 2;
    if ((ctx->nodes & NODE_ALLPROP) != 0) ctx->propfind = 3;
  }
  flip_node(ctx, name);
  ctx->depth--;
}

// Whether text is made of XML characters in UTF-8, as the reply's charset declares: a file name
// in another encoding, or with control bytes, would make the whole multistatus document unreadable.
bool xml_chars(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
      ++i;
      continue;
    }
    const int n = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : -1;
    if (n < 0 || b > 0xf4 || i + static_cast<size_t>(n) >= text.size()) return false;
    uint32_t cp = b & (0x3f >> n);
    for (int k = 1; k <= n; k++) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff)
      return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

std::string xml_text(const char *text) {
  const ov_owned<char> esc = ov_own(escape_html(text, nullptr));
  if (esc == nullptr) return {};
  return std::string(esc.get());
}

bool utc_time(time_t t, const char *fmt, std::string &out) {
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return false;
  char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // one of the two fixed date forms below
  if (std::strftime(buf, sizeof buf, fmt, &tm) == 0) return false;
#pragma GCC diagnostic pop
  out += buf;
  return true;
}

// Appends the properties of one existing file; false when a time could not be converted.
bool write_props(std::string &out, const struct stat &st, const char *href, unsigned props) {
  if (props & DAV_PROP_CREATIONDATE) {
    out += "<D:creationdate>";
    if (!utc_time(st.st_ctime, "%Y-%m-%dT%TZ", out)) return false;
    out += "</D:creationdate>\n";
  }
  if (props & DAV_PROP_DISPLAYNAME) {
    // The last segment; a trailing '/' stays with it.
    std::string h = href;
    const size_t from = h.size() > 1 ? h.rfind('/', h.size() - 2) : std::string::npos;
    const std::string name = from == std::string::npos ? h : h.substr(from + 1);
    out += "<D:displayname>" + xml_text(xml_chars(name) ? name.c_str() : dav::escape_uri_path(name.c_str()).c_str()) +
           "</D:displayname>\n";
  }
  if (props & DAV_PROP_GETCONTENTLANGUAGE) out += "<D:getcontentlanguage/>\n";
  if (props & DAV_PROP_GETCONTENTLENGTH)
    out += "<D:getcontentlength>" + std::to_string(static_cast<long long>(st.st_size)) + "</D:getcontentlength>\n";
  if (props & DAV_PROP_GETCONTENTTYPE) out += "<D:getcontenttype/>\n";
  if (props & DAV_PROP_GETETAG) out += "<D:getetag/>\n";
  if (props & DAV_PROP_GETLASTMODIFIED) {
    out += "<D:getlastmodified>";
    if (!utc_time(st.st_mtime, "%a, %d %b %Y %T GMT", out)) return false;
    out += "</D:getlastmodified>\n";
  }
  if (props & DAV_PROP_LOCKDISCOVERY) out += "<D:lockdiscovery/>\n";
  if (props & DAV_PROP_RESOURCETYPE)
    out += S_ISDIR(st.st_mode) ? "<D:resourcetype><D:collection/></D:resourcetype>\n" : "<D:resourcetype/>\n";
  if (props & DAV_PROP_SOURCE) out += "<D:source/>\n";
  if (props & DAV_PROP_SUPPORTEDLOCK) out += "<D:supportedlock/>\n";
  return true;
}

}  // namespace

int dav_propfind_xmlcmp(const char *elt, const char *name) {
  const char *colon = std::strrchr(elt, ':');
  return std::strcmp(colon != nullptr ? colon + 1 : elt, name) == 0 ? 1 : 0;
}

int dav_propfind_parse(const char *body, int len, dav_propfind_ctx_t *ctx) {
  XML_Parser p = XML_ParserCreateNS(nullptr, NS_SEP);
  if (p == nullptr) return XML_ERROR_NO_MEMORY;
  XML_SetUserData(p, ctx);
  XML_SetElementHandler(p, dav_propfind_start_elt, dav_propfind_end_elt);
  int r = XML_Parse(p, body, len, 1) == XML_STATUS_OK ? 0 : static_cast<int>(XML_GetErrorCode(p));
  XML_ParserFree(p);
  // Every property asked for must be answered: a list too long to answer is refused whole.
  if (r == 0 && ctx->unknown_full) r = XML_ERROR_NO_MEMORY;
  if (r == 0 && ctx->foreign_root) r = XML_ERROR_ABORTED;
  return r;
}

bool dav_depth_valid(const char *depth) {
  return depth == nullptr || std::strcmp(depth, "0") == 0 || std::strcmp(depth, "1") == 0 ||
         strcasecmp(depth, "infinity") == 0;
}

void set_propfind_properties(std::string &out, const char *path, const char *href, const dav_propfind_ctx_t &sel,
                             bool http10) {
  std::string props;
  const char *status = "200 OK";
  bool exists = true;
  if (sel.propfind == 2) {
    for (const prop_name &p : PROPS) props += std::string("<D:") + p.name + "/>\n";
  } else {
    struct stat st;
    if (stat(path, &st) != 0) {
      status = "404 Not Found";
      exists = false;
    } else if (!write_props(props, st, href, sel.propfind == 1 ? sel.props : DAV_PROP_ALL)) {
      status = "500 Internal Server Error";
    }
  }
  const bool force10 = http10 && _shmc.node != nullptr && _shmc.node->force_response_10;
  const auto propstat = [&](const std::string &inside, const char *st) {
    out += "<D:propstat>\n<D:prop>\n" + inside + "</D:prop>\n<D:status>" + (force10 ? "HTTP/1.0 " : "HTTP/1.1 ") + st +
           "</D:status>\n</D:propstat>\n";
  };
  const bool unknown = sel.propfind == 1 && sel.unknown_len > 0 && exists;
  // The href is %-escaped (no space, no control byte) and then XML-escaped ('&' is legal in a path).
  out += "<D:response>\n<D:href>" + xml_text(dav::escape_uri_path(href).c_str()) + "</D:href>\n";
  if (!props.empty() || !unknown) propstat(props, status);
  if (unknown) propstat(std::string(sel.unknown, sel.unknown_len), "404 Not Found");
  out += "</D:response>\n";
}

namespace {

// One batch's output: the reply buffer and whether chunk framing is used.
struct batch {
  header_t **hpp;
  bool chunked;
  int64_t xml_bytes = 0;
  // The scratch goes out as one chunk (or as it is without framing). false when the buffer
  // could not grow.
  bool flush(std::string &scratch) {
    if (scratch.empty()) return true;
    if (chunked) {
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", scratch.size());
      if (write_to_obuf(size, n, hpp) < 0) return false;
    }
    if (write_to_obuf(scratch.data(), static_cast<int>(scratch.size()), hpp) < 0) return false;
    if (chunked && write_str_to_obuf("\r\n", hpp) < 0) return false;
    xml_bytes += static_cast<int64_t>(scratch.size());
    scratch.clear();
    return true;
  }
};

bool list_members(const header_t *rhp) {
  const char *depth = get_http_dhdrin(rhp, "Depth");
  if (depth == nullptr || strcasecmp(depth, "infinity") == 0) return true;
  return std::atoi(depth) != 0;
}

std::string joined(const char *parent, const char *name) {
  std::string s = parent;
  if (s.empty() || s.back() != '/') s += '/';
  return s + name;
}

int write_reply_header(wtask_s *task, bool chunked) {
  cli_t *c = client_of(task);
  if (c->protono < HTTP_PROTO_10) return 1;
  // Made on a worker thread: the head's text goes into the packet (kiv_reply_head_put is the
  // event loop's).
  thread_local ov_reply_head h;
  h.clear();
  if (!ov_reply_head_basic(&h, c->vhosti, 207, nullptr, c->protono, c->connection)) return -1;
  if (chunked && !h.add("Transfer-Encoding", "chunked")) return -1;
  if (!h.add("Content-Type", _ov_make_content_type(kivc_paths(c)->realpath, "text/xml; charset=\"utf-8\"", c->vhosti, c->svgno, c->diri)))
    return -1;
  for (const header_t *b : {c->hdrs_out, c->err_hdrs_out})
    if (b != nullptr && b->svci.len > 0 && !h.add_block(reinterpret_cast<const char *>(b + 1), static_cast<size_t>(b->svci.len)))
      return -1;
  h.body = chunked ? ov_reply_head::body_kind::chunked : ov_reply_head::body_kind::until_close;
  h.source = ov_reply_head::body_source::packet;
  if (h.append_http1(&task->whp) < 0) return -1;
  dav::hand_head(task, h);
  return 1;
}

}  // namespace

int parse_process_propfind_method(wtask_s *task) {
  static const char *const MALLOC = "[ERR-05040] Malloc failed for a PROPFIND method.";
  cli_t *c = client_of(task);
  whtml_s &w = task->whtml;
  header_t *rhp = w.request;
  auto *sel = static_cast<dav_propfind_ctx_t *>(w.ctx);
  const bool first = w.read_unit == 0;
  if (first) {
    if (!dav_depth_valid(get_http_dhdrin(rhp, "Depth")))
      return fail(task, 400, -1, "[ERR-05081] A PROPFIND has an invalid \"Depth\" header.");
    struct stat st;
    if (stat(kivc_paths(c)->realpath, &st) != 0) return fail(task, 404, errno, "[ERR-05031] The file does not exist.");
    // The whole subtree in one reply would have no bound; the client asks level by level.
    if (const char *depth = get_http_dhdrin(rhp, "Depth"); depth != nullptr && strcasecmp(depth, "infinity") == 0)
      return fail(task, 403, -1, "[ERR-05080] A PROPFIND with \"Depth: infinity\" is not served.");
    *sel = dav_propfind_ctx_t{};
    int len;
    const char *body = dav::packet_body(rhp, &len);
    if (dav::content_length(rhp) > 0 && body != nullptr) {
      if (const int err = dav_propfind_parse(body, len, sel); err != 0)
        return fail(task, 400, err, "[ERR-05072] XML parse error.");
    } else {
      sel->nodes |= NODE_ALLPROP;
    }
  }
  if (task->whp == nullptr) {
    task->whp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + BATCH_BYTES, "propfind reply", OVMEM_HEADER));
    if (task->whp == nullptr) return fail(task, 500, ENOMEM, MALLOC);
  }
  set_http_hp(task->whp, task->whp->asize + OVMSG_HDR_SIZE);
  // An HTTP/1.0 client cannot take chunks: the document goes out bare and the connection ends
  // with it. HTTP/2 frames the document itself (DATA frames, the stream's end): chunk framing
  // would reach the client as part of the document.
  const bool http10 = c->protono < HTTP_PROTO_11;
  batch out{&task->whp, !http10 && !kiv_cli_transport(c).body_framed};
  std::string scratch;
  scratch.reserve(SCRATCH_FLUSH * 2);
  if (first) {
    c->http_status = 207;
    if (write_reply_header(task, out.chunked) < 0) return fail(task, 500, ENOMEM, MALLOC);
    scratch = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n\n";
    set_propfind_properties(scratch, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, *sel, http10);
    if (!out.flush(scratch)) return fail(task, 500, ENOMEM, MALLOC);
  }
  w.rem_fsize = 0;
  DIR *dir = list_members(rhp) ? opendir(kivc_paths(c)->realpath) : nullptr;
  if (dir != nullptr) {
    int index = 0;
    for (const dirent *e; (e = readdir(dir)) != nullptr;) {
      ++index;
      if (index <= w.read_unit || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      set_propfind_properties(scratch, joined(kivc_paths(c)->realpath, e->d_name).c_str(),
                              joined(kivc_paths(c)->virtualpath, e->d_name).c_str(), *sel, http10);
      if (scratch.size() > SCRATCH_FLUSH && !out.flush(scratch)) break;
      if (task->whp != nullptr && task->whp->svci.len > BATCH_BYTES) {
        w.read_unit = index;
        w.rem_fsize = 1;
        break;
      }
    }
    closedir(dir);
  }
  if (w.rem_fsize == 0) {
    scratch += "</D:multistatus>\n";
    w.read_unit = 0;
  }
  if (task->whp == nullptr || !out.flush(scratch) ||
      (w.rem_fsize == 0 && out.chunked && write_str_to_obuf("0\r\n\r\n", &task->whp) < 0))
    return fail(task, 500, ENOMEM, MALLOC);
  w.fread_size = 0;
  task->roffset = task->whp->svci.len;
  task->woffset = 0;
  // The access log counts the document's bytes, not the chunk framing.
  task->whp->clen = static_cast<int32_t>(out.xml_bytes & 0xffffffff);
  task->whp->txclii = static_cast<int32_t>(out.xml_bytes >> 32);
  task->wtask_result = 1;
  return 0;
}
