// A script's output turned into the reply: header lines parsed, the reply header written by the
// server, keep-alive and chunking decided, the body sent to the handler in pieces.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "cravel.h"
#include "cravel_fcgi.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovreply.h"
#include "ovshm.h"
#include "ovsrv_gzip.h"
#include "ovhttp_access.h"

int cgi_piece_override = -1;
int cgi_slot_fd_optional = 0;

int cravel_compress_necessary(srv_kivc_t *c, const cgi_t *s, header_t *request) {
  return srv_compress_necessary(c, request, s->content_type, s->chunked != 0, s->clen);
}

int cgi_piece_size() {
  int p = cgi_piece_override >= 0 ? cgi_piece_override
                                   : (_shmc.svr != nullptr && my_svri >= 0 ? _shmc.svr[my_svri].http_outbuf_size : 0);
  return p >= 65536 ? CGI_MAX_PIECE : p;
}

namespace {

srv_kivc_t *conn_of(const cgi_t *s) { return &kivc_tab[s - cgi_tab]; }

void fail(cgi_t *s, const char *text) {
  s->http_status = 500;
  srv_set_error(conn_of(s), 500, text);
}

// One non-blocking read of the script's output: bytes read, 0 at its end, -1 nothing for now,
// -2 a read error (logged with the phase's code, status set).
ssize_t read_output(cgi_t *s, char *buf, size_t want, const char *logline) {
  if (s->fcgi_proc != nullptr) {
    // A FastCGI application's output is the STDOUT content already parsed from its records.
    if (s->fcgi_left == 0) return s->fcgi_eof ? 0 : -1;
    const int n = (int)want < s->fcgi_left ? (int)want : s->fcgi_left;
    std::memcpy(buf, s->fcgi_data, (size_t)n);
    s->fcgi_data += n;
    s->fcgi_left -= n;
    return n;
  }
  const ssize_t n = read(s->fd, buf, want);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EINTR) return -1;
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "%s", logline);
  fail(s, "[ERR-00007] Read error.");
  return -2;
}


char *body_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// A body message with room for one piece (or the whole reply without a piece size).
header_t *new_body_msg(const cgi_t *s) {
  const int p = cgi_piece_size();
  int room = p > 0 ? p : (s->clen > 0 && s->clen < (1 << 30) ? (int)s->clen : CGI_BUF_SIZE);
  if (s->chunked) room += CGI_CHUNK_HEAD + CGI_CHUNK_TAIL;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC((size_t)OVMSG_HDR_SIZE + room, "cgi reply", OVMEM_SERVER));
  if (hp == nullptr) return nullptr;
  set_http_hp(hp, OVMSG_HDR_SIZE + room);
  hp->svci.len = s->chunked ? CGI_CHUNK_HEAD : 0;
  return hp;
}

// The size field over the reserved bytes; n is below 0x10000 since pieces are capped.
void write_chunk_size(header_t *hp, int n) {
  char head[16];
  std::snprintf(head, sizeof head, "%04x\r\n", (unsigned)n & 0xffffu);
  std::memcpy(body_of(hp), head, CGI_CHUNK_HEAD);
}

int data_len(const cgi_t *s) { return s->rhp->svci.len - (s->chunked ? CGI_CHUNK_HEAD : 0); }

int free_room(const cgi_t *s) {
  return s->rhp->asize - s->rhp->svci.len - (s->chunked ? CGI_CHUNK_TAIL : 0);
}

void send_out(srv_kivc_t *c, header_t *hp) {
  if (srv_conf.flow_to_client) {
    send_to_kiv_sync(c, hp);
    OVMEM_FREE(hp);
  } else {
    ready_for_send_to_kiv(c, hp);
  }
}

}  // namespace

// A piece of a compressed reply; the compressor writes what it makes and the piece stays ours.
// 1, or -1 when this reply failed. A compressor that cannot be trusted ends the process and
// has compression switched off for the SERVER.
int cgi_compress_piece(cgi_t *s, header_t *hp, bool first, bool last) {
  const int r = srv_compress_piece(conn_of(s), hp, first, last);
  if (r < 0) {
    fail(s, "[ERR-00007] Read error.");
    return -1;
  }
  return 1;
}

namespace {

// Sends the filled message as a piece and starts a new one; -1 when none can be allocated.
int send_piece(cgi_t *s) {
  header_t *hp = s->rhp;
  const int n = data_len(s);
  if (s->chunked) {
    write_chunk_size(hp, n);
    std::memcpy(body_of(hp) + hp->svci.len, "\r\n", 2);
    hp->svci.len += 2;
  }
  hp->msgtype = HTTP_REPLY_PART;
  s->transfer_len += n;
  if (s->compress) {
    const int r = cgi_compress_piece(s, hp, false, false);
    OVMEM_FREE(hp);
    s->rhp = nullptr;
    if (r < 0) return -1;
  } else {
    send_out(conn_of(s), hp);
  }
  s->rhp = new_body_msg(s);
  if (s->rhp == nullptr) {
    fail(s, "[ERR-00006] Malloc failed.");
    return -1;
  }
  return 1;
}

// What a read added to the body goes out now, as a piece: a script that prints and then works
// (or hangs) has its output at the client as it comes, not when the piece fills or the script
// ends. Without a piece size the reply is one message and waits for the end.
int flush_piece(cgi_t *s) {
  if (cgi_piece_size() <= 0 || s->rhp == nullptr || data_len(s) <= 0 || cgi_reply_bodiless(s)) return 1;
  return send_piece(s);
}

// The reply is whole: the final message's type and counts.
int finish(cgi_t *s, bool eof_framing) {
  header_t *hp = s->rhp;
  const int n = data_len(s);
  if (cgi_reply_bodiless(s)) hp->svci.len = 0;
  if (s->chunked && eof_framing && !cgi_reply_bodiless(s)) {
    if (n > 0) {
      write_chunk_size(hp, n);
      std::memcpy(body_of(hp) + hp->svci.len, "\r\n0\r\n\r\n", 7);
      hp->svci.len += 7;
    } else {
      std::memcpy(body_of(hp), "0\r\n\r\n", 5);
      hp->svci.len = 5;
    }
  }
  if (!cgi_reply_bodiless(s)) s->transfer_len += n;
  hp->msgtype = s->keepalive && !s->nph ? OVREPLY_KEEP : OVREPLY_CLOSE;
  return 3;
}

// Appends n bytes of script output to the body, sending full pieces; the known length caps it.
int take_body(cgi_t *s, const char *data, int64_t n) {
  const int p = cgi_piece_size();
  while (n > 0) {
    if (cgi_reply_bodiless(s)) return 1;
    int room = free_room(s);
    if (room <= 0) {
      if (p > 0) {
        if (send_piece(s) < 0) return -1;
      } else {
        void *g = OVMEM_REALLOC(s->rhp, (size_t)OVMSG_HDR_SIZE + s->rhp->asize + 8192, "cgi reply", OVMEM_SERVER);
        if (g == nullptr) {
          ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00021] realloc failed. size=%d ", s->rhp->asize + 8192);
          fail(s, "[ERR-00008] Realloc failed.");
          return -1;
        }
        s->rhp = static_cast<header_t *>(g);
        s->rhp->asize += 8192;
      }
      continue;
    }
    const int take = (int)(n < room ? n : room);
    std::memcpy(body_of(s->rhp) + s->rhp->svci.len, data, (size_t)take);
    s->rhp->svci.len += take;
    data += take;
    n -= take;
    if (p > 0 && free_room(s) <= 0 && n > 0 && send_piece(s) < 0) return -1;
  }
  return 1;
}

}  // namespace

bool cgi_reply_bodiless(const cgi_t *s) {
  return conn_of(s)->method == OVMETHOD_HEAD || s->http_status == 204 || s->http_status == 304;
}

namespace {

// Characters of a field name (a token): anything else, a blank before the colon included, would
// let the client and a front proxy read the line differently.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Control bytes other than a tab would split or forge lines further on (a bare CR ends a line for
// some readers, a NUL cuts it for others).
bool has_control(const char *p) {
  for (; *p != '\0'; ++p) {
    const unsigned char c = (unsigned char)*p;
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

int refuse_line(cgi_t *s, const char *what) {
  const std::string t = std::string("[ERR-00005] Parse cgi header error. {header=") + what + "}";
  fail(s, t.c_str());
  return -1;
}

}  // namespace

int parse_cgi_header(cgi_t *s, char *line) {
  // A line that starts with a blank continues the one before (obsolete folding): refused, not
  // guessed at.
  if (*line == ' ' || *line == '\t') return refuse_line(s, "(folded line)");
  if (has_control(line)) return refuse_line(s, "(control character)");
  char *colon = std::strchr(line, ':');
  if (colon == nullptr) {
    std::string t = std::string("[ERR-00005] Parse cgi header error. {header=") + line + "}";
    fail(s, t.c_str());
    return -1;
  }
  *colon = '\0';
  for (const char *p = line; *p != '\0'; ++p)
    if (!is_token_char((unsigned char)*p)) return refuse_line(s, "(field name)");
  if (*line == '\0') return refuse_line(s, "(field name)");
  char *v = colon + 1;
  while (*v == ' ' || *v == '\t') ++v;
  size_t vl = std::strlen(v);
  while (vl > 0 && (v[vl - 1] == ' ' || v[vl - 1] == '\t')) v[--vl] = '\0';
  bool pass = true;
  if (strcasecmp(line, "Content-Length") == 0) {
    char *end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    // A length that is not a plain non-negative number would frame the reply wrongly; two
    // different lengths leave no right one.
    if (vl == 0 || *end != '\0' || n < 0 || errno != 0 || !std::isdigit((unsigned char)v[0]) ||
        (s->clen >= 0 && s->clen != n)) {
      fail(s, "[ERR-00005] Parse cgi header error. {header=Content-Length}");
      return -1;
    }
    s->clen = n;
    // Written once by the reply header, from the length taken here.
    pass = false;
  } else if (strcasecmp(line, "Content-Type") == 0) {
    s->ctype = strncasecmp(v, "multipart/", 10) == 0 ? 2 : 1;
    std::snprintf(s->content_type, sizeof s->content_type, "%s", v);
    content_type_tolower(s->content_type);
    pass = false;
  } else if (strcasecmp(line, "Date") == 0 || strcasecmp(line, "Server") == 0) {
    pass = false;
  } else if (strcasecmp(line, "Transfer-Encoding") == 0) {
    // The server frames the reply: the script's word would contradict it.
    pass = false;
  } else if (strcasecmp(line, "Location") == 0) {
    std::snprintf(s->location, sizeof s->location, "%s", v);
    s->http_status = 302;
  } else if (strcasecmp(line, "Status") == 0) {
    // An interim status (1xx) is no reply: the client would wait for the real one for ever.
    if (!(vl >= 3 && v[0] >= '2' && v[0] <= '5' && std::isdigit((unsigned char)v[1]) &&
          std::isdigit((unsigned char)v[2]) && (vl == 3 || v[3] == ' '))) {
      fail(s, "[ERR-00005] Parse cgi header error. {header=Status}");
      return -1;
    }
    s->http_status = std::atoi(v);
    pass = false;
  }
  if (!pass) return 1;
  const size_t add = std::strlen(line) + vl + 4;
  if (s->cgihdr->size() + add > (size_t)CGI_MAX_HDR) {
    char t[128];
    std::snprintf(t, sizeof t, "[ERR-00004] The response header is too big. {hdrlen=%d, rlength=%d}",
                  (int)(s->cgihdr->size() + add), (int)s->rlength);
    fail(s, t);
    return -2;
  }
  *s->cgihdr += line;
  *s->cgihdr += ": ";
  s->cgihdr->append(v, vl);
  *s->cgihdr += "\r\n";
  return 1;
}

std::string cgi_end_to_end_lines(const std::string &block) {
  // The script's Connection, its Keep-Alive and what its Connection names describe the script's
  // own link; the server decides the client's connection and says so itself.
  auto lower = [](std::string t) {
    for (char &ch : t) ch = (char)std::tolower((unsigned char)ch);
    return t;
  };
  struct line_view {
    std::string name;  // lower case
    size_t at, len;    // the whole line with its CRLF
  };
  std::vector<line_view> lines;
  std::vector<std::string> drop = {"connection", "keep-alive"};
  for (size_t p = 0; p < block.size();) {
    size_t end = block.find("\r\n", p);
    end = end == std::string::npos ? block.size() : end + 2;
    const size_t colon = block.find(':', p);
    if (colon == std::string::npos || colon >= end) break;
    lines.push_back({lower(block.substr(p, colon - p)), p, end - p});
    if (lines.back().name == "connection") {
      const std::string value = block.substr(colon + 1, end - colon - 1);
      for (size_t q = 0; q < value.size();) {
        size_t comma = value.find(',', q);
        if (comma == std::string::npos) comma = value.size();
        const size_t b = value.find_first_not_of(" \t\r\n", q);
        if (b != std::string::npos && b < comma) {
          const size_t e = value.find_last_not_of(" \t\r\n", comma - 1);
          drop.push_back(lower(value.substr(b, e - b + 1)));
        }
        q = comma + 1;
      }
    }
    p = end;
  }
  std::string out;
  out.reserve(block.size());
  for (const line_view &l : lines)
    if (std::find(drop.begin(), drop.end(), l.name) == drop.end()) out.append(block, l.at, l.len);
  return out;
}

header_t *cgi_reply_header(cgi_t *s) {
  srv_kivc_t *c = conn_of(s);
  header_t *hh = static_cast<header_t *>(OVMEM_ALLOC((size_t)OVMSG_HDR_SIZE + CGI_BUF_SIZE, "cgi header", OVMEM_SERVER));
  if (hh == nullptr) {
    fail(s, "[ERR-00006] Malloc failed.");
    return nullptr;
  }
  set_http_hp(hh, OVMSG_HDR_SIZE + CGI_BUF_SIZE);
  hh->svci.len = 0;
  auto failed = [&] {
    OVMEM_FREE(hh);
    s->http_status = 500;
    return nullptr;
  };
  if (write_basic_headers_to_obuf(c->vhosti, s->http_status, nullptr, s->protono, c->connection, &hh) < 0) return failed();
  for (header_t *blk : {c->hdrs_out, c->err_hdrs_out})
    if (blk != nullptr && blk->svci.len > 0 && write_to_obuf(blk + 1, blk->svci.len, &hh) < 0) return failed();
  if (s->cgihdr != nullptr) {
    const std::string lines = cgi_end_to_end_lines(*s->cgihdr);
    if (write_to_obuf(lines.data(), (int)lines.size(), &hh) < 0) return failed();
  }
  // 204 and 304 carry no body, so no length either (a 304's length would have to be the one of
  // the full reply, which the script does not say).
  if (s->clen >= 0 && s->http_status != 204 && s->http_status != 304) {
    char cl[48];
    std::snprintf(cl, sizeof cl, "Content-Length: %lld\r\n", (long long)s->clen);
    if (write_str_to_obuf(cl, &hh) < 0) return failed();
  }
  char found[256] = "";
  if (s->ctype == 0) find_content_type(kivc_paths(c)->realpath, found, c->vhosti, my_svgi, c->diri, (int)sizeof found);
  const char *type = s->ctype != 0 ? s->content_type : found;
  const std::string ct =
      std::string("Content-Type: ") + _ov_make_content_type(kivc_paths(c)->realpath, type, c->vhosti, my_svgi, c->diri) + "\r\n";
  if (s->ctype == 0) s->ctype = 1;
  if (write_str_to_obuf(ct.c_str(), &hh) < 0 || add_expires(c, type, &hh) < 0 ||
      write_str_to_obuf(s->chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n", &hh) < 0)
    return failed();
  s->hdrlen = hh->svci.len;
  hh->msgtype = HTTP_REPLY_PART;
  return hh;
}

namespace {

// The reply header; a local redirect instead when the script asked for one.
int end_of_header(cgi_t *s) {
  srv_kivc_t *c = conn_of(s);
  c->http_status = s->http_status;
  const int p = cgi_piece_size();
  const bool v09 = s->protono < HTTP_PROTO_10;
  if (!s->nph && s->http_status == 302 && s->location[0] == '/') {
    // Decided before anything reaches the handler: the client sees only the redirected reply.
    const std::string loc(s->location);
    const size_t q = loc.find('?');
    std::string path = loc.substr(0, q);
    const int ok = _uripath_check(path.data());
    path.resize(std::strlen(path.c_str()));
    if (ok < 0) {
      fail(s, "[ERR-00005] Parse cgi header error. {header=Location}");
      return -2;
    }
    const std::string target = q == std::string::npos ? path : path + loc.substr(q);
    redirect_http(c, target.c_str());
    return 4;
  }
  if (v09) {
    s->keepalive = 0;
    s->chunked = 0;
  } else {
    const int conn = c->connection;
    s->keepalive = !((conn & KIVC_CONN_CLOSE) != 0 || (s->protono <= HTTP_PROTO_10 && (conn & KIVC_CONN_KEEPALIVE) == 0));
    s->chunked = 0;
    if (s->clen >= 0 || cgi_reply_bodiless(s)) {
    } else if (s->protono <= HTTP_PROTO_10) {
      c->connection = (conn | KIVC_CONN_CLOSE) & ~KIVC_CONN_KEEPALIVE;
      s->keepalive = 0;
    } else if (s->ctype == 2) {
    } else if (p <= 0) {
      s->keepalive = 0;
    } else {
      s->chunked = 1;
    }
  }
  if (!s->keepalive) c->connection = (c->connection | KIVC_CONN_CLOSE) & ~KIVC_CONN_KEEPALIVE;
  if (!v09) {
    header_t *hh = cgi_reply_header(s);
    if (hh == nullptr) return -1;
    if (s->ctype != 2 && !cgi_reply_bodiless(s) && s->http_status == 200 && cravel_compress_necessary(c, s, c->rhp)) {
      s->compress = 1;
      const int r = cgi_compress_piece(s, hh, true, false);
      OVMEM_FREE(hh);
      if (r < 0) return -1;
    } else {
      send_out(c, hh);
    }
  }
  delete s->cgihdr;
  s->cgihdr = nullptr;
  s->header_written = 1;
  s->transfer_len = 0;
  s->rhp = new_body_msg(s);
  if (s->rhp == nullptr) {
    fail(s, "[ERR-00006] Malloc failed.");
    return -1;
  }
  const char *rest = s->rdata + s->line_start;
  int64_t n = s->rembyte;
  s->line_start = -1;
  if (s->ctype == 2) s->nph = 1;
  // Bytes past the declared length, even those of the header's read, never reach the client.
  if (s->clen >= 0 && n > s->clen) n = s->clen;
  if (take_body(s, rest, n) < 0) return -1;
  std::free(s->rdata);
  s->rdata = nullptr;
  if (s->clen >= 0) {
    s->rembyte = s->clen - n;
    if (s->rembyte == 0) return finish(s, false);
  }
  return flush_piece(s);
}

// Lines of the header phase: 1 wait for more, 2 header ended, <= 0 error.
int parse_lines(cgi_t *s) {
  for (;;) {
    char *start = s->rdata + s->line_start;
    const int avail = (int)(s->rlength - s->line_start);
    char *lf = static_cast<char *>(std::memchr(start, '\n', (size_t)avail));
    if (lf == nullptr) {
      if (avail > CGI_MAX_LINE) {
        fail(s, "[ERR-00003] The max line limit of the data received from a cgi exceeded a set limit.");
        return -2;
      }
      if (s->rlength >= CGI_BUF_SIZE) {
        char t[96];
        std::snprintf(t, sizeof t, "[ERR-00010] The max line limit exceeded. {rlength=%d}", (int)s->rlength);
        fail(s, t);
        return -2;
      }
      return 1;
    }
    const int len = (int)(lf - start);
    if (len > CGI_MAX_LINE) {
      fail(s, "[ERR-00003] The max line limit of the data received from a cgi exceeded a set limit.");
      return -2;
    }
    std::string line(start, (size_t)len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The parser reads C strings: a NUL would hide the rest of the line from it.
    if (line.find('\0') != std::string::npos) {
      fail(s, "[ERR-00005] Parse cgi header error. {header=(control character)}");
      return -1;
    }
    s->line_start += len + 1;
    s->rembyte = s->rlength - s->line_start;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return 2;
    const int r = parse_cgi_header(s, line.data());
    if (r < 0) return r;
  }
}

int read_header(cgi_t *s) {
  if (s->rdata == nullptr) {
    s->rdata = static_cast<char *>(std::malloc(CGI_BUF_SIZE));
    s->cgihdr = new std::string();
    s->line_start = 0;
    s->rlength = 0;
  }
  const ssize_t n = read_output(s, s->rdata + s->rlength, (size_t)(CGI_BUF_SIZE - s->rlength),
                                 "[CRAVEL-00023] Error while reading (first message) from CGI program. ");
  if (n < 0) return n == -1 ? 1 : -1;
  if (n == 0) {
    fail(s, "[ERR-00009] No response from a cgi program.");
    return 0;
  }
  s->rlength += n;
  const int r = parse_lines(s);
  if (r != 2) return r;
  return end_of_header(s);
}

int read_body(cgi_t *s) {
  char buf[CGI_BUF_SIZE];
  int64_t want = sizeof buf;
  if (s->clen >= 0 && !s->nph && s->rembyte < want) want = s->rembyte;
  const ssize_t n = read_output(s, buf, (size_t)want, "[CRAVEL-00025] Error while reading (data) from CGI program. ");
  if (n < 0) return n == -1 ? 1 : -1;
  if (n == 0) {
    if (s->clen >= 0 && !s->nph) {
      // Short of the declared length: what came goes out, then the client is closed. A
      // compressed reply cannot end inside its gzip stream: the close alone tells the client.
      if (data_len(s) > 0 && !cgi_reply_bodiless(s) && !s->compress) {
        s->transfer_len += data_len(s);
        header_t *hp = s->rhp;
        hp->msgtype = HTTP_REPLY_PART;
        send_out(conn_of(s), hp);
        s->rhp = nullptr;
      }
      fail(s, "[ERR-00009] No response from a cgi program.");
      return 0;
    }
    return finish(s, true);
  }
  if (take_body(s, buf, n) < 0) return -1;
  if (s->clen >= 0 && !s->nph) {
    s->rembyte -= n;
    if (s->rembyte <= 0) return finish(s, false);
  }
  return flush_piece(s);
}

// NPH relay before any parsing: the script's own status line and headers pass unchanged.
int read_nph_start(cgi_t *s) {
  s->line_start = -1;
  s->header_written = 1;
  s->keepalive = 0;
  s->chunked = 0;
  s->clen = -1;
  s->rhp = new_body_msg(s);
  if (s->rhp == nullptr) {
    fail(s, "[ERR-00006] Malloc failed.");
    return -1;
  }
  return 1;
}

}  // namespace

int read_cgimsg_async(cgi_t *s) {
  if (s->nph && s->rhp == nullptr && !s->header_written) {
    if (read_nph_start(s) < 0) return -1;
  }
  if (s->line_start >= 0 && !s->nph) return read_header(s);
  return read_body(s);
}

int cgi_close(int slot) {
  cgi_t *s = &cgi_tab[slot];
  srv_kivc_t *c = &kivc_tab[slot];
  _clear_kivc(c);
  if (s->fd < 0 && !cgi_slot_fd_optional) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[CRAVEL-00028] Closing CGI program, but file descriptor is already closed. fd=%d, cgii=%d ", s->fd, slot);
    init_cgi_elem(s);
    return -1;
  }
  delete s->cgihdr;
  s->cgihdr = nullptr;
  std::free(s->rdata);
  s->rdata = nullptr;
  if (s->rhp != nullptr) OVMEM_FREE(s->rhp);
  s->rhp = nullptr;
  cgi_end_slot(slot);
  cravel_restart_if_due();
  return 1;
}

int notify_cgi_error(srv_kivc_t *c) {
  srv_log_pending_error(c);
  header_t *hp = _ovheader_msg_make(OVREPLY_CLOSE, 0);
  if (hp != nullptr) log_and_send_to_kiv(c, hp);
  _clear_kivc(c);
  cravel_restart_if_due();
  return 1;
}

namespace {

// Acts on one result of the reader; true once the slot's request is over.
bool cgi_output_result(int slot, int r) {
  cgi_t *s = &cgi_tab[slot];
  srv_kivc_t *c = &kivc_tab[slot];
  if (r == 1) return false;
  if (r == 4) {
    // Redirected inside the server: nothing of this output goes to the client.
    if (s->rhp != nullptr) OVMEM_FREE(s->rhp);
    s->rhp = nullptr;
    cgi_close(slot);
    return true;
  }
  if (r == 3) {
    header_t *hp = s->rhp;
    s->rhp = nullptr;
    hp->clen = (int32_t)s->transfer_len;
    c->http_status = s->http_status;
    if (s->compress) {
      const int z = cgi_compress_piece(s, hp, false, true);
      OVMEM_FREE(hp);
      if (z < 0) {
        notify_cgi_error(c);
        cgi_close(slot);
        return true;
      }
    } else {
      log_and_send_to_kiv(c, hp);
    }
    if (s->fcgi_proc != nullptr) {
      // The application stays for the slot's next request unless a limit ends it.
      fcgi_end_request(s->fcgi_proc);
      s->fcgi_proc = nullptr;
    }
    cgi_close(slot);
    return true;
  }
  if (s->header_written)
    notify_cgi_error(c);
  else
    send_cgi_error(c);
  cgi_close(slot);
  return true;
}

// The application's connection is readable: its records are parsed and each STDOUT content is
// taken by the reader until the request ends or more bytes are needed.
void fcgi_output_ready(int slot) {
  cgi_t *s = &cgi_tab[slot];
  fcgi_proc *p = s->fcgi_proc;
  const int got = fcgi_read_from_app(p, s->fd);
  if (got == 1) return;
  if (got <= 0) {
    // The application ended or failed before its END_REQUEST.
    if (!s->header_written) {
      s->http_status = 500;
      srv_set_error(&kivc_tab[slot], 500, "[ERR-00009] No response from a cgi program.");
    }
    cgi_output_result(slot, -1);
    return;
  }
  int parsed;
  while ((parsed = fcgi_parse_readbuf(p)) == 2) {
    int len = 0;
    s->fcgi_data = fcgi_get_stdout_content(p, &len);
    s->fcgi_left = len;
    if (len == 0) s->fcgi_eof = 1;
    do {
      if (cgi_output_result(slot, read_cgimsg_async(s))) return;
    } while (s->fcgi_left > 0);
    if (s->fcgi_eof) {
      ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00064] Unexpected result from FCGI STDOUT. n=%d", len);
      cgi_output_result(slot, -1);
      return;
    }
  }
  if (parsed < 0) {
    // The application's answer is not FastCGI records the reader can trust: the request ends with
    // the parser's error text, as every other FastCGI failure of the reply does.
    if (!s->header_written) {
      s->http_status = 500;
      const std::string text = std::string("[ERR-00014] An error occurred while parsing messages from a FCGI application. {path=") +
                               fcgi_get_realpath(p) + "}";
      srv_set_error(&kivc_tab[slot], 500, text.c_str());
    }
    cgi_output_result(slot, -1);
  }
}

}  // namespace

void cgi_output_ready(int slot) {
  out_cur_kivi = kivc_tab[slot].kivno;
  if (cgi_tab[slot].fcgi_proc != nullptr) {
    fcgi_output_ready(slot);
    return;
  }
  cgi_output_result(slot, read_cgimsg_async(&cgi_tab[slot]));
}
