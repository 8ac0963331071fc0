// Rule evaluation: walks the request's rule set over its path, then rewrites the request in
// place, decides a redirect or a forced status, or hands the request to the reverse proxy.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/kiv_core_access.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "rewrite/kiv_rewrite_int.h"
#include "rewrite/kiv_rewrite_proxy.h"
#include "route/kiv_route.h"
#include "rproxy/kiv_rproxy.h"
#include "ovsvrtype.h"

namespace {

enum { RESULT_NONE, RESULT_REWRITTEN, RESULT_PROXY };

// What a pattern matched on: 0 no match, else the number of pairs (32 when the room ran out);
// -1 when the match decided nothing (a bound reached, no memory), which fails the evaluation, so
// that a rule or condition that could not be decided is never skipped as if it did not match.
int match(pcre2_code *re, const std::string &subject, int offsets[64]) {
  // One block for every match of the handler: made afresh, the interpreter's backtracking memory
  // would be regrown from nothing on every match of every round.
  static pcre2_match_data *md = pcre2_match_data_create(32, nullptr);
  if (md == nullptr) return -1;
  const int rc = _ovregex_exec(re, subject.data(), subject.size(), md);
  int pairs = rc == 0 ? 32 : rc;
  if (rc >= 0) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    for (int i = 0; i < 32; i++) {
      const bool set = i < pairs && ov[2 * i] != PCRE2_UNSET;
      offsets[2 * i] = set ? static_cast<int>(ov[2 * i]) : -1;
      offsets[2 * i + 1] = set ? static_cast<int>(ov[2 * i + 1]) : -1;
    }
  } else if (_ovregex_undecided(rc)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00188] URL rewrite. Pattern matching stopped at its bounds. rc=%d, size=%d ",
          rc, static_cast<int>(subject.size()));
    pairs = -1;
  } else {
    pairs = 0;
  }
  return pairs;
}

void keep_backrefs(backrefinfo *b, const std::string &source, int pairs, const int offsets[64]) {
  b->has_source = true;
  b->source = source;
  b->nsub = pairs;
  std::memcpy(b->regmatch, offsets, sizeof b->regmatch);
}

void drop_backrefs(backrefinfo *b) {
  b->has_source = false;
  b->source.clear();
  b->nsub = 0;
}

// The file test of a condition: the status is taken once per URI state.
bool file_test(const std::string &path, int ptype) {
  if (rwctx.need_stat) {
    rwctx.stat_result = stat(path.c_str(), &rwctx.stat_buf);
    rwctx.need_stat = false;
  }
  if (rwctx.stat_result != 0) return false;
  return ptype == CONDPAT_FILE_DIR ? S_ISDIR(rwctx.stat_buf.st_mode) : S_ISREG(rwctx.stat_buf.st_mode);
}

// 1 when the condition holds, 0 when not, -1 when its pattern could not be decided.
int condition_holds(const rewritecond_entry &cond) {
  const std::string input = do_expand(cond.input, nullptr);
  const bool negated = (cond.flags & CONDFLAG_NOTMATCH) != 0;
  bool result = false;
  switch (cond.ptype) {
    case CONDPAT_FILE_DIR:
    case CONDPAT_FILE_EXISTS:
      result = file_test(input, cond.ptype);
      break;
    case CONDPAT_STR_EQ:
      result = (cond.flags & CONDFLAG_NOCASE) != 0 ? strcasecmp(input.c_str(), cond.pattern) == 0
                                                   : std::strcmp(input.c_str(), cond.pattern) == 0;
      break;
    default: {
      int offsets[64];
      const int pairs = match(cond.regexp, input, offsets);
      if (pairs < 0) return -1;
      result = pairs > 0;
      // %N refers to the last condition that matched.
      if (result && !negated) keep_backrefs(&rwctx.briRC, input, pairs, offsets);
      break;
    }
  }
  return negated != result ? 1 : 0;
}

// All conditions of a rule, with OR groups: 1 when the rule may apply, 0 when not, -1 when a
// condition could not be decided.
int conditions_hold(const rewriterule_entry &rule) {
  const int n = rule.num_rewriteconds;
  for (int i = 0; i < n;) {
    const rewritecond_entry &cond = rule.rewriteconds[i];
    const int held = condition_holds(cond);
    if (held < 0) return -1;
    const bool ok = held == 1;
    if ((cond.flags & CONDFLAG_ORNEXT) != 0) {
      if (!ok) {
        i++;
        continue;
      }
      // The rest of the OR group (up to and including its first member without OR) is decided.
      i++;
      while (i < n && (rule.rewriteconds[i].flags & CONDFLAG_ORNEXT) != 0) i++;
      i++;
      continue;
    }
    if (!ok) return 0;
    i++;
  }
  return 1;
}

// The query part of a new URI ('?' and after) joins or replaces the current query.
void split_query(const rewriterule_entry &rule) {
  const size_t q = rwctx.uri.find('?');
  if (q == std::string::npos) return;
  std::string fresh = rwctx.uri.substr(q + 1);
  rwctx.uri.resize(q);
  if (fresh.empty()) {
    rwctx.has_query = false;
    rwctx.query.clear();
    return;
  }
  if ((rule.flags & RULEFLAG_QSAPPEND) != 0 && rwctx.has_query && !rwctx.query.empty())
    rwctx.query += "&" + fresh;
  else
    rwctx.query = fresh;
  rwctx.has_query = true;
  if (!rwctx.query.empty() && rwctx.query.back() == '&') rwctx.query.pop_back();
  if (rwctx.query.empty()) rwctx.has_query = false;
}

// The URI slot text of the request, or null.
const char *slot(int i) { return kivp_str_at(rwctx.req, request_of(rwctx.req)->uri[i]); }

// A decoded path may hold bytes that end a header or request line: they go out escaped.
std::string line_safe(const std::string &uri) {
  std::string out;
  out.reserve(uri.size());
  for (const char ch : uri) {
    switch (ch) {
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case '\0': out += "%00"; break;
      case ' ': out += "%20"; break;
      default: out += ch;
    }
  }
  return out;
}

int fail(int status) {
  if (rwctx.clip->errmsg == nullptr || rwctx.clip->http_status < 400) rwctx.clip->http_status = status;
  return -1;
}

// Redirect to an absolute URI: the Location line goes with the reply.
int redirect(const std::string &uri) {
  cli_t *c = rwctx.clip;
  c->http_status = rwctx.status_code >= 300 && rwctx.status_code <= 399 ? rwctx.status_code : 302;
  const std::string line = "Location: " + line_safe(uri) + "\r\n";
  if (write_str_to_obuf(line.c_str(), &c->err_hdrs_out) < 0) return fail(500);
  return 1;
}

// Internal rewrite: the request takes the new URI; its former one stays in orig_uri.
int rewrite_request(const std::string &uri) {
  cli_t *c = rwctx.clip;
  http_hdr *rq = request_of(c->rhp);
  const int moved[3] = {KIVP_URI_PATH, KIVP_URI_PATH_PARAMS, KIVP_URI_QUERY};
  for (int i = 0; i < 3; i++) {
    if (rq->uri[moved[i]] > 0) rq->orig_uri[i] = rq->uri[moved[i]];
    rq->uri[moved[i]] = 0;
  }
  rq->uri[KIVP_URI_SCHEME] = 0;
  rq->uri[KIVP_URI_FRAGMENT] = 0;
  if (kiv_parse_uri(c, uri.c_str()) < 0 || request_of(c->rhp)->uri[KIVP_URI_PATH] <= 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00183] URL rewrite. Error while parsing the new URI. uri=%s ", uri.c_str());
    return fail(500);
  }
  char line[URL_REWRITE_BUF_SIZE];
  const int len = std::snprintf(line, sizeof line, "%s %s HTTP/%1d.%1d", get_method_name(request_of(c->rhp)->method),
                                line_safe(uri).c_str(), c->protono >> 16, c->protono & 0xffff);
  if (len <= 0 || len >= static_cast<int>(sizeof line)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00184] URL rewrite. snprintf failed. len=%d ", len);
    return fail(500);
  }
  const int off = put_kivp_str(c, line, len);
  if (off < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00185] URI rewrite. Failed to append the header field to the request. field=%s ",
          line);
    return -1;
  }
  request_of(c->rhp)->rqline = off;
  return 0;
}

int evaluate(const url_rewrite_config &set) {
  cli_t *c = rwctx.clip;
  if (const char *q = slot(KIVP_URI_QUERY); q != nullptr) {
    rwctx.has_query = true;
    rwctx.query = q;
  }
  const char *path = slot(KIVP_URI_PATH);
  const size_t plen = path != nullptr ? std::strlen(path) : 0;
  if (plen >= static_cast<size_t>(URL_REWRITE_BUF_SIZE)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00181] URL rewrite. URI path in the request is too long. max=%d, size=%d ",
          URL_REWRITE_BUF_SIZE, static_cast<int>(plen) + 1);
    return fail(500);
  }
  rwctx.uri.assign(path != nullptr ? path : "", plen);

  int result = RESULT_NONE;
  int rounds = 0;
  const int n = set.rewriterules_len;
  for (int i = 0; i < n;) {
    const rewriterule_entry &rule = set.rewriterules[i];
    const int rc = apply_rewrite_rule(&rule);
    if (rc < 0) return fail(500);
    if (rc == 0) {
      // A rule of a chain that does not apply takes the rest of its chain with it.
      if ((rule.flags & RULEFLAG_CHAIN) != 0) {
        i++;
        while (i < n && (set.rewriterules[i].flags & RULEFLAG_CHAIN) != 0) i++;
      }
      i++;
      continue;
    }
    if (rc == 1) rwctx.request_filename_needs_translation = rwctx.need_stat = true;
    if ((rule.flags & RULEFLAG_PROXY) != 0) {
      result = RESULT_PROXY;
      break;
    }
    if ((rule.flags & RULEFLAG_STATUS) != 0) {
      c->http_status = rwctx.status_code;
      return 1;
    }
    if (rc == 1) result = RESULT_REWRITTEN;
    if ((rule.flags & RULEFLAG_PASSTHROUGH) != 0) {
      result = RESULT_REWRITTEN;
      break;
    }
    if ((rule.flags & RULEFLAG_LASTRULE) != 0) break;
    if ((rule.flags & RULEFLAG_NEWROUND) != 0) {
      if (++rounds >= URL_REWRITE_MAX_ROUNDS) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00178] URL rewrite. Too many restarts of the rules. max=%d, uri=%s ",
              URL_REWRITE_MAX_ROUNDS, rwctx.uri.c_str());
        return fail(500);
      }
      // A rule that lengthens the path on every round would otherwise cost the square of its
      // growth before the round limit stops it; a path this long cannot be served anyway.
      if (rwctx.uri.size() >= static_cast<size_t>(URL_REWRITE_BUF_SIZE)) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00181] URL rewrite. URI path in the request is too long. max=%d, size=%d ",
              URL_REWRITE_BUF_SIZE, static_cast<int>(rwctx.uri.size()) + 1);
        return fail(500);
      }
      i = 0;
      continue;
    }
    i += 1 + (rule.skip > 0 ? rule.skip : 0);
  }
  if (result == RESULT_NONE) return 0;
  if (result == RESULT_PROXY) return rewrite_proxy_to(c, rwctx.uri);
  std::string uri = rwctx.uri;
  if (rwctx.has_query && !rwctx.query.empty()) uri += "?" + rwctx.query;
  if (is_absolute_uri(uri.c_str()) > 0) return redirect(uri);
  return rewrite_request(uri);
}

}  // namespace

int apply_rewrite_rule(const rewriterule_entry *rule) {
  int offsets[64];
  const int pairs = match(rule->regexp, rwctx.uri, offsets);
  if (pairs < 0) return -1;
  const bool negated = (rule->flags & RULEFLAG_NOTMATCH) != 0;
  if ((pairs > 0) == negated) return 0;
  drop_backrefs(&rwctx.briRR);
  drop_backrefs(&rwctx.briRC);
  if (!negated) keep_backrefs(&rwctx.briRR, rwctx.uri, pairs, offsets);
  const int held = conditions_hold(*rule);
  if (held <= 0) return held;
  if ((rule->flags & RULEFLAG_NOSUB) != 0) {
    if ((rule->flags & RULEFLAG_STATUS) != 0) {
      // A number the rule file takes but no reply can carry as its status ([R=3]): the rule
      // cannot be honoured, and a status line "HTTP/1.1 3" would only confuse the client.
      if (rule->forced_responsecode < 200 || rule->forced_responsecode > 599) return fail(500);
      rwctx.status_code = rule->forced_responsecode;
    }
    return 2;
  }
  rwctx.uri = do_expand(rule->output, rule);
  split_query(*rule);
  if ((rule->flags & RULEFLAG_PROXY) != 0) return 1;
  if ((rule->flags & RULEFLAG_FORCEREDIRECT) != 0) {
    rwctx.status_code = rule->forced_responsecode;
    if (rwctx.uri.rfind("http://", 0) != 0 && rwctx.uri.rfind("https://", 0) != 0) {
      const char *host = slot(KIVP_URI_HOST);
      const int port = request_of(rwctx.req)->uri[KIVP_URI_PORT];
      if (host == nullptr || *host == '\0' || port <= 0) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00179] URL rewrite. Cannot force redirection. No host name or port. hostname=%d, port=%d ",
              host != nullptr && *host != '\0' ? 1 : 0, port);
        return fail(500);
      }
      char prefix[512];
      std::snprintf(prefix, sizeof prefix, "%s://%s:%d/", (rwctx.clip->clitype & CLITYPE_TLS) != 0 ? "https" : "http",
                    host, port);
      rwctx.uri = prefix + (rwctx.uri.empty() || rwctx.uri[0] != '/' ? rwctx.uri : rwctx.uri.substr(1));
    }
  } else if (is_absolute_uri(rwctx.uri.c_str()) > 0) {
    rwctx.status_code = rule->forced_responsecode;
  }
  return 1;
}

int url_rewrite(header_t *hp, cli_t *c) {
  if (hp == nullptr || c == nullptr) return -2;
  const url_rewrite_config *set = url_rewrite_rules_for(c->vhosti);
  if (set == nullptr) return -2;
  rwctx = rewrite_ctx{};
  rwctx.req = hp;
  rwctx.clip = c;
  int r;
  try {
    r = evaluate(*set);
  } catch (const std::bad_alloc &) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00186] URI rewrite. strdup failed while processing rules. ");
    r = fail(500);
  }
  rwctx = rewrite_ctx{};
  return r;
}

int is_absolute_uri(const char *uri) {
  if (uri == nullptr || uri[0] == '/' || std::strlen(uri) <= 5) return 0;
  struct scheme {
    char letter;
    const char *prefix;
  };
  static constexpr scheme kSchemes[] = {
      {'a', "ajp://"},      {'b', "balancer://"}, {'f', "ftp://"},   {'g', "gopher://"}, {'h', "http://"},
      {'h', "https://"},    {'l', "ldap://"},     {'m', "mailto:"},  {'n', "news:"},     {'n', "nntp://"},
  };
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(uri[0])));
  for (const scheme &s : kSchemes) {
    if (s.letter != first) continue;
    const size_t n = std::strlen(s.prefix);
    if (strncasecmp(uri, s.prefix, n) == 0) return static_cast<int>(n);
  }
  return 0;
}

bool process_rewrite_url(cli_t *c) {
  const int r = url_rewrite(c->rhp, c);
  // Paths not taken yet read empty already: taking them here would cost every request an
  // allocation of both path buffers that a cached answer never uses.
  if (c->paths != nullptr) c->paths->realpath[0] = '\0';
  if (r == -2) return true;
  if (r == 0) {
    if (rewrite_proxy_route_of(c) != nullptr) {
      // The rule chose the back end itself; the configured routes and services have no say.
      c->svrtype = SVRTYPE_RPROXY;
      c->svri = c->svci = c->urii = c->exti = -1;
      return true;
    }
    // The rewritten request is matched afresh: a route the old path fitted no longer holds. Its
    // path goes through the door like a client's, so "/%1" with "/../../etc/passwd" or "//private"
    // for %1 is refused or judged as that spelling of the request line would be.
    if (kiv_rproxy_type(c) == RPROXY_CLIENT) rproxy_forget_client(c);
    return kiv_resolve_target(c, kiv_entry::rewrite) >= 0;
  }
  c->url_rewrite_return = 1;
  return false;
}

int url_rewrite_send_response(cli_t *c) {
  if (c->rhp == nullptr) return -1;
  return send_http_error(c) == 1 ? 0 : -1;
}
