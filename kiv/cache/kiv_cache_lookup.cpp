// Answers from the response cache: which requests may use it, the key of a request, the look-up
// with its access and credential re-checks, and the answer built from the stored header block.
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cache/kiv_cache.h"
#include "h2/kiv_h2.h"
#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "core/kiv_core_reply_head.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovauth.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovhttp_sections.h"
#include "ovescape.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "route/kiv_route_relay.h"

namespace {

const char *uri_slot(const header_t *hp, int slot) {
  const int off = request_of(hp)->uri[slot];
  return off > 0 ? kivp_str_at(hp, off) : nullptr;
}

bool empty_slot(const header_t *hp, int slot) {
  const char *s = uri_slot(hp, slot);
  return s == nullptr || s[0] == '\0';
}

bool real_path_for(const cli_t *c) {
  return _shmc.node->cache_key == CACHE_KEY_REAL_PATH && c->svrtype == SVRTYPE_HTML;
}

// Access rules of the element's DIR, URI and EXT: false after setting the refusal on the client.
bool access_allows(cli_t *c, const header_t *rhp, const cache_elem_s *e) {
  std::string refusal;
  const int status = ov_access_refusal(request_of(rhp), e->diri, e->urii, e->exti, &refusal);
  if (status == 0) return true;
  kivc_http_error(c, status, "%s", refusal.c_str());
  return false;
}

// A request that an AUTHENT entry guards takes the normal road and is authenticated there,
// unless that entry's access rule exempts it.
bool needs_authentication(const cli_t *c, const header_t *rhp, const cache_elem_s *e) {
  if (authent_type == 0) return false;
  int authi = -1;
  if ((authent_type & AUTHENT_BY_DIR) != 0 && e->diri >= 0) authi = _shmc.dir[e->diri].authent_ind;
  if (authi < 0 && (authent_type & AUTHENT_BY_URI) != 0 && e->urii >= 0) authi = _shmc.uri[e->urii].authent_ind;
  if (authi < 0 && (authent_type & AUTHENT_BY_EXT) != 0 && e->exti >= 0) authi = _shmc.ext[e->exti].authent_ind;
  if (authi < 0 && (authent_type & AUTHENT_BY_SVRGROUP) != 0 && c->svgno >= 0 && _shmc.svg != nullptr &&
      c->svgno < _shmc.node->svg_count)
    authi = _shmc.svg[c->svgno].authent_ind;
  return authi >= 0 && _access_check_for_authent(rhp, authi) != -1;
}

}  // namespace

void cache_drop_answer(cache_elem_s *e) {
  if (e->answer_hp == nullptr) return;
  free_cache_hp(e->answer_hp);
  e->answer_hp = nullptr;
  delete e->answer_rest;
  e->answer_rest = nullptr;
}

namespace {

// Date and Age of an answer made at now from e: the stored Date is the moment the reply was
// made; every answer is made now, and says with Age how long the copy has been kept. Admission
// left both out of the block.
bool stored_age_fields(const cache_elem_s *e, time_t now, ov_reply_head *h) {
  const time_t stored = static_cast<time_t>(e->hp->svci.cd);
  const long age = stored > 0 && now > stored ? static_cast<long>(now - stored) : 0;
  char date[64];
  gm_timestr_822(now, date);  // at most 29 characters, also for an absurd time
  char digits[24];
  const char *end = std::to_chars(digits, digits + sizeof digits, age).ptr;
  return h->add("Date", date) && h->add("Age", std::string_view(digits, static_cast<size_t>(end - digits)));
}

}  // namespace

int write_stored_header(const cache_elem_s *e, time_t now, header_t **hpp) {
  if (write_to_obuf(reinterpret_cast<const char *>(e->hdr_hp + 1), e->hdr_hp->svci.len, hpp) < 0) return -1;
  ov_reply_head &h = kiv_reply_head_start();
  if (!stored_age_fields(e, now, &h)) return -1;
  const std::string_view lines = h.http1_fields();
  return write_to_obuf(lines.data(), static_cast<int>(lines.size() - 2), hpp) < 0 ? -1 : 1;
}

namespace {

// The form of the answer to rq made at now.
cache_answer_form answer_form_of(const http_hdr *rq, const cache_elem_s *e, time_t now) {
  cache_answer_form f{now, 0, rq->flags & KIVC_CONN_MASK, 0, 0};
  if (rq->protono <= HTTP_PROTO_10 && (f.wish & (KIVC_CONN_KEEPALIVE | KIVC_CONN_CLOSE)) == 0) f.wish = KIVC_CONN_CLOSE;
  if (rq->protono >= HTTP_PROTO_10) f.proto = rq->protono == HTTP_PROTO_10 && _shmc.node->force_response_10 != 0 ? 2 : 1;
  if ((f.wish & KIVC_CONN_CLOSE) == 0 && (f.wish & KIVC_CONN_KEEPALIVE) != 0) {
    const vhost_info_t *vh = e->vhosti >= 0 && _shmc.vhost != nullptr && e->vhosti < _shmc.node->vhost_count
                                 ? &_shmc.vhost[e->vhosti] : nullptr;
    f.max = vh != nullptr ? vh->keep_alive_max : _shmc.node->keep_alive_max;
    f.timeout = vh != nullptr ? vh->keep_alive_timeout : _shmc.node->keep_alive_timeout;
  }
  return f;
}

// The answer's head but its stored block, as a record: the status line, Date and Age, the
// connection lines the request asks for. false when the record refused one.
bool answer_rest(const cache_elem_s *e, const cache_answer_form &f, ov_reply_head *h) {
  int shown = 0;
  if (!h->set_status(f.proto == 2 ? "HTTP/1.0" : "HTTP/1.1", e->status, _ov_status_reason(e->status, &shown))) return false;
  if (!stored_age_fields(e, f.at, h)) return false;
  if ((f.wish & KIVC_CONN_CLOSE) != 0) return h->add("Connection", "close");
  if ((f.wish & KIVC_CONN_KEEPALIVE) != 0) return ov_reply_head_keep_alive(h, f.timeout, f.max);
  return true;
}

// The answer: status line, stored header block, the connection lines the request asks for, the
// empty line and the body. HTTP/0.9 gets the body alone.
header_t *build_answer(const cache_elem_s *e, const cache_answer_form &f, ov_reply_head &h) {
  const int body_len = e->hp->clen;
  // Sized to what the answer takes (status line, Date and Age, connection lines, the empty
  // line), so that a small file's answer is a small allocation; a longer head grows the packet
  // as any reply does.
  const int lines = 64 + 64 + 2 + ((f.wish & KIVC_CONN_KEEPALIVE) != 0 ? 96 : (f.wish & KIVC_CONN_CLOSE) != 0 ? 20 : 0);
  const int size = OVMSG_HDR_SIZE + e->hdr_hp->svci.len + lines + body_len;
  ov_owned<header_t> own =
      ov_own(static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "cache answer", OVMEM_HEADER)));
  if (own == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return nullptr;
  }
  set_http_hp(own.get(), size);
  if (f.proto != 0) {
    // The answer's own lines come from its record; the stored block goes after its status line.
    if (!answer_rest(e, f, &h)) return nullptr;
    const std::string_view text = h.http1_text();
    const size_t status = h.status_line().size() + 2;
    // One lend per statement: a second in the same expression would find the owner empty.
    if (write_to_obuf(text.data(), static_cast<int>(status), ov_lend(own)) < 0) return nullptr;
    if (write_to_obuf(reinterpret_cast<const char *>(e->hdr_hp + 1), e->hdr_hp->svci.len, ov_lend(own)) < 0)
      return nullptr;
    if (write_to_obuf(text.data() + status, static_cast<int>(text.size() - status), ov_lend(own)) < 0) return nullptr;
  }
  const char *body = reinterpret_cast<const char *>(e->hp + 1) + e->hdrlen;
  if (write_to_obuf(body, body_len, ov_lend(own)) < 0) return nullptr;
  header_t *hp = own.release();
  hp->type = CACHE_ANSWER_TYPE;
  hp->clen = body_len;
  return hp;
}

// The answer to rhp, of which the caller holds one share. A client takes the element's shared
// answer when it has the same form, or a new one that becomes the shared answer: HTTP/2 framing
// reads the packet without changing it, and is told that the stored block's fields are parsed
// already. Internal clients' handlers take their packet apart, so they get one of their own.
header_t *answer_for(cli_t *c, const header_t *rhp, cache_elem_s *e) {
  // The loop's clock, which also stamped the copy when it was stored: Date is right to the second.
  const cache_answer_form f = answer_form_of(request_of(rhp), e, _current_time > 0 ? _current_time : ov_reply_now());
  const bool sharable = (c->clitype & CLITYPE_INTERNAL) == 0;
  header_t *hp = nullptr;
  if (sharable && e->answer_hp != nullptr && e->answer_form == f) {
    hp = e->answer_hp;
    hp->etc++;
  } else {
    ov_reply_head &rest = kiv_reply_head_start();
    hp = build_answer(e, f, rest);
    if (hp == nullptr) return nullptr;
    hp->seqno = rhp->seqno;
    hp->clid = rhp->clid;
    if (!sharable) return hp;
    cache_drop_answer(e);
    hp->svci.flags |= HP_FLAG_SHARED;
    hp->etc = 2;  // the element and this client
    e->answer_hp = hp;
    e->answer_form = f;
    // Without the record the answers' HTTP/2 frames read its lines from the text.
    if (f.proto != 0) e->answer_rest = new (std::nothrow) ov_reply_head(rest);
  }
  // The stored block follows the status line of every answer with a head; a carriage that encodes
  // heads from their record takes the block's fields made once for the entry.
  if (kiv_cli_transport(c).head_from_record && f.proto != 0) {
    h2_announce_head_fields(c, hp, e->h2_fields);
    // The answer's own lines as the stream's record: its frame takes them with the block's
    // fields, nothing of the shared packet read back.
    if (hp == e->answer_hp && e->answer_rest != nullptr) kiv_reply_head_keep(c, *e->answer_rest);
  }
  return hp;
}

}  // namespace

namespace {

// A request's path with its length, read from its packet once where the dispatch both judges
// the request cacheable and makes its key.
struct path_text {
  const char *s = nullptr;
  size_t len = 0;
};

path_text path_of(const header_t *rhp) {
  const char *path = uri_slot(rhp, KIVP_URI_PATH);
  return {path, path != nullptr ? std::strlen(path) : 0};
}

// Bytes of the decoded path that the key writes escaped: with them raw, "/a%3Bb" (one path) and
// "/a;b" (path "/a", parameters "b") would share a key while the back end tells them apart.
bool key_escapes(char ch) { return ch == '%' || ch == ';' || ch == '?'; }

// Writes into out (size bytes) as snprintf would: what fits is written and NUL-terminated, the
// whole length is counted, so that a caller sees a key that was cut.
struct key_out {
  char *out;
  size_t size;
  size_t n = 0;
  void put(char ch) {
    if (n + 1 < size) out[n] = ch;
    n++;
  }
  void put(const char *s) {
    for (; s != nullptr && *s != '\0'; s++) put(*s);
  }
  int end() {
    if (size > 0) out[std::min(n, size - 1)] = '\0';
    return static_cast<int>(std::min<size_t>(n, INT32_MAX));
  }
};

int host_path_key(const header_t *rhp, const path_text &path, char *out, int size) {
  // Every cached answer is looked up by this key: the Host slot is read directly, not found by name.
  const int hoff = request_of(rhp)->shdr[KIVP_SHDR_HOST];
  key_out k{out, size > 0 ? static_cast<size_t>(size) : 0};
  k.put(hoff > 0 ? kivp_str_at(rhp, hoff) : nullptr);
  for (size_t i = 0; i < path.len; i++) {
    const char ch = path.s[i];
    if (!key_escapes(ch)) {
      k.put(ch);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(ch);
    k.put('%');
    k.put(kHex[u >> 4]);
    k.put(kHex[u & 0xf]);
  }
  // The key names the whole target a server process or a back end receives: the path, its
  // parameters and its query. A reply to "/x;<script>" kept as "/x" would be served to every
  // client of "/x".
  if (const char *params = uri_slot(rhp, KIVP_URI_PATH_PARAMS); params != nullptr) {
    k.put(';');
    k.put(params);
  }
  if (const char *query = uri_slot(rhp, KIVP_URI_QUERY); query != nullptr) {
    k.put('?');
    k.put(query);
  }
  return k.end();
}

// The key of the request; path is its path when the caller has read it already, else null.
int make_key(const cli_t *c, const header_t *rhp, const path_text *path, char *out, int size) {
  int n = 0;
  if (real_path_for(c))
    n = std::snprintf(out, static_cast<size_t>(size), "%s", kivc_paths(c)->realpath);
  else
    n = host_path_key(rhp, path != nullptr ? *path : path_of(rhp), out, size);
  return n < 0 || n >= size ? -1 : n;
}

}  // namespace

int cache_host_path_key(const header_t *rhp, char *out, int size) { return host_path_key(rhp, path_of(rhp), out, size); }

std::string cache_key_request_path(const char *key) {
  const char *p = key != nullptr ? std::strchr(key, '/') : nullptr;
  if (p == nullptr) return "/";
  std::string path;
  for (; *p != '\0' && *p != ';' && *p != '?'; p++) {
    // Only the three escapes the key writes start with '%' there.
    if (*p == '%' && p[1] != '\0' && p[2] != '\0') {
      const char e[3] = {p[1], p[2], '\0'};
      if (std::strcmp(e, "25") == 0 || std::strcmp(e, "3B") == 0 || std::strcmp(e, "3F") == 0) {
        path += static_cast<char>(std::strtol(e, nullptr, 16));
        p += 2;
        continue;
      }
    }
    path += *p;
  }
  return path;
}

int cache_make_key(const cli_t *c, const header_t *rhp, char *out, int size) {
  return make_key(c, rhp, nullptr, out, size);
}

namespace {

// The look-up of a cache that is on; path as for make_key.
header_t *lookup(cli_t *c, header_t *rhp, const struct stat *st, int *err, const path_text *path) {
  if (kiv_stat_t *ks = _shms.kiv != nullptr ? &_shms.kiv[my_kivi] : nullptr; ks != nullptr) ks->cache_accesses++;
  char key[CACHE_KEY_MAX];
  const int keylen = make_key(c, rhp, path, key, sizeof key);
  if (keylen < 0) return nullptr;
  const int hashi = static_cast<int>(cache_bucket(key, keylen));
  const bool by_path = real_path_for(c);
  const bool gzip_ok = c->compress == COMPRESS_OFFERED;
  cache_elem_s *found = nullptr;
  for (cache_elem_s *e = cache[hashi].e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->url, key) != 0 || !(by_path || e->vhosti == c->vhosti)) continue;
    if (e->compression == 1 && gzip_ok) {
      found = e;
      break;
    }
    if (e->compression == 0 && found == nullptr) found = e;
  }
  if (found == nullptr) return nullptr;
  cache_elem_s *e = found;
  if (e->hp->svci.cd == 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00110] Internal error in HTTP cache. count=%d, ltime=%d, curtime=%d, url=\"%s\" %s", e->acount,
          static_cast<int>(e->ltime), static_cast<int>(_current_time), e->url, OVLOG_POS);
    del_from_cache_item(e);
    return nullptr;
  }
  if (e->exptime != 0 && e->exptime < _current_time) {
    del_from_cache_item(e);
    return nullptr;
  }
  if (st != nullptr) {
    if (st->st_mode != 0 && (e->hp->xid.nkivno != static_cast<int32_t>(st->st_ino) ||
                             e->hp->xid.seqno != static_cast<int32_t>(st->st_size)))
      return nullptr;
    if (e->hp->xid.bqualno != static_cast<int32_t>(st->st_mtime)) return nullptr;
  }
  if (!access_allows(c, rhp, e)) {
    *err = 1;
    return nullptr;
  }
  if (needs_authentication(c, rhp, e)) return nullptr;
  if (e->orderp == nullptr) return nullptr;
  // A chunked body is stored with its chunk framing: HTTP/1.0 cannot read it, and a carriage that
  // frames bodies itself would carry the framing bytes as data.
  if (e->chunked_yn && (request_of(rhp)->protono <= HTTP_PROTO_10 || kiv_cli_transport(c).body_framed)) return nullptr;
  // Hit: front of its chain, most recently used.
  cache_order_t *o = e->orderp;
  if (e->e_prev != nullptr) {
    e->e_prev->e_next = e->e_next;
    if (e->e_next != nullptr) e->e_next->e_prev = e->e_prev;
    e->e_prev = nullptr;
    e->e_next = cache[hashi].e_head;
    cache[hashi].e_head->e_prev = e;
    cache[hashi].e_head = e;
  }
  e->acount++;
  e->ltime = _current_time;
  if (o != cache_manager->o_tail) {
    if (o->o_prev != nullptr) o->o_prev->o_next = o->o_next;
    else cache_manager->o_head = o->o_next;
    o->o_next->o_prev = o->o_prev;
    o->o_prev = cache_manager->o_tail;
    o->o_next = nullptr;
    cache_manager->o_tail->o_next = o;
    cache_manager->o_tail = o;
  }
  return answer_for(c, rhp, e);
}

}  // namespace

header_t *get_outmsg_from_cache(cli_t *c, header_t *rhp, const struct stat *st, int *err) {
  *err = 0;
  if (!cache_is_on()) {
    rhp->svci.flags &= ~KIVP_RQ_CACHEABLE;
    return nullptr;
  }
  return lookup(c, rhp, st, err, nullptr);
}

int send_reply_from_cache(cli_t *c, header_t *rhp, header_t *answer) {
  if (kiv_stat_t *ks = _shms.kiv != nullptr ? &_shms.kiv[my_kivi] : nullptr; ks != nullptr)
    ks->requests_served_by_cache++;
  if ((answer->svci.flags & HP_FLAG_CACHED) != 0) answer->etc++;
  kivc_keep_request(c, rhp);
  if (c->rhp == rhp) c->rhp = nullptr;
  const int keep = answer->svci.len < CACHE_ANSWER_ROOM - OVMSG_HDR_SIZE ? answer->svci.len
                                                                         : CACHE_ANSWER_ROOM - OVMSG_HDR_SIZE;
  // The kept head serves the access-log record alone: without any log configured no record
  // is written, and the copy would only cost an allocation per answer.
  kiv_keep_reply(c, htlog_type != 0 ? static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(keep),
                                                                          "cache response", OVMEM_HEADER))
                                    : nullptr);
  if (c->saved_ohp != nullptr) {
    std::memcpy(c->saved_ohp, answer, OVMSG_HDR_SIZE + static_cast<size_t>(keep));
    c->saved_ohp->svci.len = keep;
    c->saved_ohp->svci.flags &= ~(HP_FLAG_CACHED | HP_FLAG_SHARED);
    c->saved_ohp->etc = 0;
    // A shared answer carries the ids of the request it was made for; the log names this one.
    c->saved_ohp->seqno = rhp->seqno;
    c->saved_ohp->clid = rhp->clid;
  }
  c->http_status = 200;
  c->status = ST_RUNNING;
  if (cli_stat_base != nullptr) {
    ov_relaxed_store(cli_stat_base[c->no].status, ST_RUNNING);
    cli_stat_base[c->no].svri = -1;
  }
  // This handler's row: the first handler's, shared by all, lost counts to their races.
  if (svc_stat_t *row = kiv_svc_row(c->svci)) row->count++;
  applyHeadersConfigOnResponse(c, &answer);
  if (answer == nullptr) return 1;
  ready_for_send_to_cli(c, answer);
  return 1;
}

namespace {

// Whether the request may be answered from a cache that is on, and then marked so; its path
// (read for the check) for its key.
bool mark_request(cli_t *c, header_t *rhp, path_text *path) {
  const http_hdr *rq = request_of(rhp);
  if (_is_cacheable(-1, c->urii, c->exti, c->svri, -1) == 0) return false;
  if (rq->method != OV_METHOD_GET || rq->protono < HTTP_PROTO_10 || c->range_flag != 0) return false;
  if (!empty_slot(rhp, KIVP_URI_AUTH_SCHEME) || !empty_slot(rhp, KIVP_URI_QUERY)) return false;
  *path = path_of(rhp);
  if (path->s == nullptr || path->len == 0 || path->s[path->len - 1] == '/') return false;
  rhp->svci.flags |= KIVP_RQ_CACHEABLE;
  return true;
}

// The answer from the cache sent (1), a refusal of its access rules sent (1), or no answer (0).
int answer_request(cli_t *c, header_t *rhp, header_t *answer, int err) {
  if (answer != nullptr) return send_reply_from_cache(c, rhp, answer);
  if (err == 0) return 0;
  send_http_error(c);
  return 1;
}

}  // namespace

int cache_mark_request(cli_t *c, header_t *rhp) {
  path_text path;
  return cache_is_on() && mark_request(c, rhp, &path) ? 1 : 0;
}

int cache_answer(cli_t *c, header_t *rhp, const struct stat *st) {
  int err = 0;
  header_t *answer = get_outmsg_from_cache(c, rhp, st, &err);
  return answer_request(c, rhp, answer, err);
}

int cache_dispatch_step(cli_t *c) {
  header_t *rhp = c->rhp;
  // The cache is asked once whether it is on, and the path read once, for the mark and the key.
  if (!cache_is_on()) return 0;
  path_text path;
  if (!mark_request(c, rhp, &path)) return 0;
  const bool force_check = _shmc.node->force_cache_modification_check != 0;
  const bool plugins = _shmc.sysinfo != nullptr && _shmc.sysinfo->plugin_count > 0;
  const bool look = (request_of(rhp)->flags & 0xff) == 0 && (filter_nevent & 0x6000) == 0 && !plugins && !force_check &&
                    !(c->svrtype == SVRTYPE_HTML && _shmc.node->cache_key == CACHE_KEY_REAL_PATH);
  if (look) {
    int err = 0;
    header_t *answer = lookup(c, rhp, nullptr, &err, &path);
    if (answer_request(c, rhp, answer, err) == 1) return 1;
  }
  if (force_check && c->svrtype != SVRTYPE_HTML) rhp->svci.flags &= ~KIVP_RQ_CACHEABLE;
  return 0;
}
