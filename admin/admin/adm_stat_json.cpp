// The back end's statistics documents, built from the same collectors as the console reports:
// rows are JSON arrays, unsigned counters keep the value the console prints.
#include <json-c/json.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "adm_stat.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovstatus.h"

namespace {

// json-c's plain int is signed 32-bit, so a counter above 2147483647 has to travel as int64:
// 4294967295 is written as that number and not as -1.
json_object *u32(uint32_t x) { return json_object_new_int64(x); }
json_object *i32(int x) { return json_object_new_int(x); }
// json-c copies the characters, so the string passed in may be a temporary. The copy ends at the
// first NUL because it goes through c_str().
json_object *str(const std::string &s) { return json_object_new_string(s.c_str()); }
json_object *num(double x) { return json_object_new_double(x); }

// Builds one report row as a positional array: columns carry no keys, so their order in the braced
// list is the contract with the reader. The array takes over the reference to each item, and
// releasing the outermost document releases them too.
json_object *row(std::initializer_list<json_object *> items) {
  json_object *a = json_object_new_array();
  for (json_object *o : items) json_object_array_add(a, o);
  return a;
}

// Wraps a result as {"name": node, "data": {key: value}}. Ownership of value passes to the
// document, so a caller must not release it separately. A null node becomes an empty name, since
// json_object_new_string needs a real string.
json_object *envelope(const char *node, const char *key, json_object *value) {
  json_object *doc = json_object_new_object();
  json_object *data = json_object_new_object();
  json_object_object_add(doc, "name", json_object_new_string(node != nullptr ? node : ""));
  json_object_object_add(data, key, value);
  json_object_object_add(doc, "data", data);
  return doc;
}

// The error object of the back end: code 400 with its class text before the message.
json_object *error400(const char *node, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
json_object *error400(const char *node, const char *fmt, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  // The write is bounded by the buffer: a message longer than 8191 characters, which a long
  // argument echoed through %s can cause, is cut there and still NUL-terminated.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  json_object *doc = json_object_new_object();
  json_object *err = json_object_new_object();
  json_object_object_add(doc, "name", json_object_new_string(node != nullptr ? node : ""));
  json_object_object_add(err, "code", json_object_new_int(400));
  const std::string msg = std::string("Bad request: ") + text;
  json_object_object_add(err, "message", json_object_new_string(msg.c_str()));
  json_object_object_add(doc, "error", err);
  return doc;
}

// An id that is empty or contains an underscore is returned unchanged; any other gets its decoded
// form appended in parentheses. With decoded "x", id "12" gives "12(x)" while "a_1" stays "a_1".
std::string engine_text(const std::string &id, const std::string &decoded) {
  if (id.empty() || id.find('_') != std::string::npos) return id;
  return id + "(" + decoded + ")";
}

// One object per handler with the rows of a running one under key.
template <typename Fill>
json_object *per_kiv(const stat_view &v, bool with_pid, const char *key, Fill fill) {
  // A handler that is not running still gets its object, with name, status and an empty array
  // under key. The entry at index h therefore describes handler h, and readers find the key in
  // every entry.
  json_object *kivs = json_object_new_array();
  for (int h = 0; h < v.kiv; h++) {
    json_object *k = json_object_new_object();
    const int st = stat_kiv_status(h);
    json_object_object_add(k, "name", i32(h));
    if (with_pid) json_object_object_add(k, "pid", i32(stat_kiv_pid(h)));
    json_object_object_add(k, "status", json_object_new_string(stat_short(st)));
    json_object *rows = json_object_new_array();
    // fill appends straight to rows and is called before this function returns, which is why the
    // callers' lambdas can capture their locals by reference.
    if (stat_kiv_runs(st)) fill(h, rows);
    json_object_object_add(k, key, rows);
    json_object_array_add(kivs, k);
  }
  return kivs;
}

// Reads the counters directly from shared memory for all v.kiv handlers, without the running check
// that the row reports make, so a stopped handler is listed with whatever its slot holds.
json_object *kiv_counters(const stat_view &v) {
  json_object *kivs = json_object_new_array();
  for (int h = 0; h < v.kiv; h++) {
    const kiv_stat_t &k = _shms.kiv[h];
    json_object *o = json_object_new_object();
    // These counters go out as JSON doubles, which hold integers exactly up to 2^53
    // (9007199254740992); above that neighbouring values can round to the same number.
    auto n = [&](const char *key, int64_t x) { json_object_object_add(o, key, num((double)x)); };
    json_object_object_add(o, "kivno", i32(h));
    n("requests", k.requests);
    n("cacheaccesses", k.cache_accesses);
    n("requestsservedbycache", k.requests_served_by_cache);
    n("conditionalgetrequestsservedbykiv", k.conditional_get_requests_served_by_kiv);
    n("notmodifiedresponsesbykiv", k.not_modified_responses_by_kiv);
    n("requestsservedbykivthread", k.requests_served_by_kiv_thread);
    n("requestsservedbysendfile", k.requests_served_by_sendfile);
    n("requestsservedbydiskcache", k.requests_served_by_disk_cache);
    n("requestsservedbyreverseproxy", k.requests_served_by_reverse_proxy);
    n("sslconnections", k.ssl_connections);
    n("regularconnections", k.regular_connections);
    n("pipelinedrequests", k.pipelined_requests);
    n("requestsarrivedearly", k.requests_arrived_early);
    n("convertedrequestlinecharset", k.converted_request_line_charset);
    n("headersaddresponse", k.headers_add_response);
    n("headersaddresponserealloc", k.headers_add_response_realloc);
    n("headersaddrequest", k.headers_add_request);
    n("headersaddrequestrealloc", k.headers_add_request_realloc);
    json_object_object_add(o, "cachedresponsecount", u32(k.cached_response_count));
    json_object_object_add(o, "memcachecurinusemb", num(k.mem_cache_cur_inuse_mb));
    // The two memory keys appear only when the view has debug_kiv_memory set, so a reader must
    // treat them as optional.
    if (v.debug_kiv_memory) {
      json_object_object_add(o, "memcurinusemb", u32(k.mem_cur_inuse_mb));
      json_object_object_add(o, "memmaxinusemb", u32(k.mem_max_inuse_mb));
    }
    // Each counter object sits alone in an array of its own, so two handlers give [[{...}],
    // [{...}]] and a reader has to unwrap one more level than in the per_kiv documents.
    json_object *holder = json_object_new_array();
    json_object_array_add(holder, o);
    json_object_array_add(kivs, holder);
  }
  return kivs;
}

json_object *threads(const stat_view &v, bool by_kind) {
  // The clock is read once, ahead of the handler loop, so elapsed times of different handlers are
  // measured against the same moment.
  const time_t now = stat_clock();
  return per_kiv(v, false, "kivthread", [&](int h, json_object *rows) {
    if (!by_kind) {
      for (const stat_thr_row &r : stat_collect_thr(v, h, now))
        json_object_array_add(rows, row({i32(r.no), str(r.id), json_object_new_string(r.status), i32((int)r.elapsed),
                                         num(r.atasks), num(r.ptasks), i32((int)(r.atasks - r.ptasks))}));
      return;
    }
    // The numbering goes on across the records; the acceptor row reports the threads configured
    // and what they finished.
    int no = 0;
    // The counter lives inside the lambda, so numbering starts again at 0 for each handler. An
    // acceptor row carries 0 both for atasks and for the difference: with ptasks 50 its last three
    // columns are 0, 50, 0. For other kinds the last column is atasks - ptasks, so 10 and 7 give
    // 3.
    for (const stat_thr_kind &r : stat_collect_thr_kind(v, h)) {
      const bool acceptor = std::strcmp(r.kind, "ACCEPTOR") == 0;
      const int threads = acceptor ? _shmc.kiv_thread[0].acceptor_threads : r.threads;
      json_object_array_add(rows, row({i32(no++), json_object_new_string(r.kind), json_object_new_string(r.status),
                                       i32(threads), num(acceptor ? 0 : r.atasks), num(r.ptasks),
                                       i32(acceptor ? 0 : (int)(r.atasks - r.ptasks))}));
    }
  });
}

// Gives one flat list across the handlers, unlike per_kiv, so the handler number has to be the
// first column. Handlers that are not running add no rows. Both stat_json and svrinfo_json publish
// this list, so a column change here alters both documents.
json_object *servers(const stat_view &v, const stat_patterns &p) {
  json_object *rows = json_object_new_array();
  for (int h = 0; h < v.kiv; h++) {
    if (!stat_kiv_runs(stat_kiv_status(h))) continue;
    for (const stat_svr_row &r : stat_collect_svr(v, h, p))
      json_object_array_add(rows, row({i32(h), str(r.name), i32(r.svri), json_object_new_string(r.status), u32(r.pcount),
                                       u32(r.qcount), u32(r.asqcount), u32(r.qpcount), u32(r.emaxcount), u32(r.rscount),
                                       u32(r.rbcount), u32(r.requests)}));
  }
  return rows;
}

// Lets a caller tell a mistyped name from a name that exists but has no rows at present: it tests
// the pattern against the entry names, not the collected rows. Callers check p.given() first, so a
// request without a pattern is not refused.
bool any_named(const stat_patterns &p, const std::vector<std::string> &names) {
  for (const std::string &n : names)
    if (p.match(n.c_str())) return true;
  return false;
}

}  // namespace

// argv[1] selects the report and argv[2] may hold a name pattern. *rc starts at -1 and becomes 1
// just before the final return, so each early return reports failure along with its error object.
// The caller owns the returned object in both cases.
json_object *stat_json(int argc, char **argv, const char *node, int *rc) {
  *rc = -1;
  if (argc < 2) return error400(node, "no option is given for %s command", argv[0]);
  // Matching is case-sensitive, so -t and -T are different reports, while -j and -zsv share one.
  // No entry may use kind 0, which stands for "not found" below.
  static const struct {
    const char *word;
    int kind;
  } options[] = {{"-v", 'v'}, {"-p", 'p'}, {"-s", 's'},   {"-h", 'h'}, {"-rpg", 'g'},
                 {"-rp", 'r'}, {"-j", 'j'}, {"-zsv", 'j'}, {"-t", 't'}, {"-T", 'T'}};
  int kind = 0;
  for (const auto &o : options)
    if (std::strcmp(argv[1], o.word) == 0) kind = o.kind;
  if (kind == 0) return error400(node, "unknown %s command option (%s)", argv[0], argv[1]);
  stat_view v;
  // The view has to be loaded before the switch, because the name checks and the collectors all
  // work from v.
  if (stat_view_load(&v) < 0) return error400(node, "unknown %s command option (%s)", argv[0], argv[1]);
  // One pattern, not a comma list: a comma is an ordinary character here.
  stat_patterns p;
  // A second argument that begins with '-' is not taken as a pattern; p then stays empty and the
  // name checks below are skipped.
  if (argc > 2 && argv[2][0] != '-') p.pieces.emplace_back(argv[2]);
  const time_t now = stat_clock();
  json_object *doc = nullptr;
  switch (kind) {
    case 'h': doc = envelope(node, "kiv", kiv_counters(v)); break;
    case 't':
    case 'T': doc = envelope(node, "kiv", threads(v, kind == 'T')); break;
    case 'v':
      // The name check comes before any JSON is built, so returning here leaves nothing to
      // release. The -v, -rp and -rpg reports refuse an unknown name this way; -s, -p and -j make
      // no such check and answer with a normal document.
      if (p.given() && !any_named(p, stat_entry_names(v, STAT_NAMES_SVR)))
        return error400(node, "invalid server name (%s)", argv[2]);
      doc = envelope(node, "server", servers(v, p));
      break;
    case 's':
      doc = envelope(node, "kiv", per_kiv(v, false, "service", [&](int h, json_object *rows) {
                       for (const stat_svc_row &r : stat_collect_svc(v, h, p, false))
                         json_object_array_add(rows, row({str(r.name), u32(r.count), num(r.avg), u32(r.cq_count),
                                                          u32(r.aq_count), num(r.q_avg),
                                                          json_object_new_string(r.json_status)}));
                     }));
      break;
    case 'r':
      if (p.given() && !any_named(p, stat_entry_names(v, STAT_NAMES_RP)))
        return error400(node, "invalid reverse proxy name (%s)", argv[2]);
      // The shared now is handed to the collector, so rows of all handlers refer to one moment.
      doc = envelope(node, "kiv", per_kiv(v, false, "reverseproxy", [&](int h, json_object *rows) {
                       for (const stat_rp_row &r : stat_collect_rp(v, h, p, now))
                         json_object_array_add(
                             rows, row({i32(r.rpi), str(r.name), str(r.rpgname), json_object_new_string(r.status),
                                        u32(r.pcount), i32((int)r.idle), i32(r.clii), i32(r.spri), i32(r.ssl_yn),
                                        json_object_new_boolean(r.websocket)}));
                     }));
      break;
    case 'g': {
      if (p.given() && !any_named(p, stat_entry_names(v, STAT_NAMES_RPG)))
        return error400(node, "invalid reverse proxy group name (%s)", argv[2]);
      // Flat list like the one for servers: the handler number is the first column of the row, and
      // the running check is made here because per_kiv is not involved.
      json_object *rows = json_object_new_array();
      for (int h = 0; h < v.kiv; h++) {
        if (!stat_kiv_runs(stat_kiv_status(h))) continue;
        for (const stat_rpg_row &r : stat_collect_rpg(v, h, p, true))
          json_object_array_add(rows, row({i32(r.kivno), i32(r.rpgi), str(r.rpgname), str(r.rpname), u32(r.pcount),
                                           u32(r.qcount), num(r.avg), u32(r.cons), str(r.addr)}));
      }
      doc = envelope(node, "reverseproxygroup", rows);
      break;
    }
    case 'p':
      doc = envelope(node, "kiv", per_kiv(v, true, "process", [&](int h, json_object *rows) {
                       for (int i = 0; i < v.svr_count; i++) {
                         // Slots with an empty name are skipped before the pattern is tried.
                         if (_shmc.svr[i].name[0] == '\0' || !p.match(_shmc.svr[i].name)) continue;
                         for (const stat_spr_row &r : stat_collect_spr(v, h, i, now)) {
                           // Both engine columns are present in every row to keep the later
                           // positions fixed: a process without an engine shows -1 for the
                           // schedule count and an empty text. A blocked process shows BRUN in
                           // place of its status, and an empty service name becomes "-".
                           const bool engine = r.zsv && !r.zengineid.empty();
                           json_object_array_add(
                               rows, row({str(r.name), str(r.svgname), i32(r.slot), i32(r.pid),
                                          json_object_new_string(r.blocked ? "BRUN" : stat_short(r.status)),
                                          u32(r.count), num(r.avg), i32((int)r.runtime), i32(r.clid), i32(r.clid_ex),
                                          str(r.svcname.empty() ? "-" : r.svcname),
                                          engine ? u32(r.first_sched_count) : i32(-1),
                                          str(engine ? engine_text(r.zengineid, r.zdecoded) : ""), u32(r.requests),
                                          i32((int)r.contime), i32(r.version)}));
                         }
                       }
                     }));
      break;
    case 'j':
      doc = envelope(node, "kiv", per_kiv(v, true, "process", [&](int h, json_object *rows) {
                       for (int i = 0; i < v.svr_count; i++) {
                         // Here the pattern is applied through stat_svr_listed on the server
                         // index, after servers that are not of the zsv kind have been dropped.
                         if (!stat_svr_is_zsv(i) || !stat_svr_listed(i, p)) continue;
                         for (const stat_zsv_row &r : stat_collect_zsv(v, h, i))
                           json_object_array_add(rows, row({str(r.name), i32(r.zengineno), i32(r.connections),
                                                            u32(r.requests), u32(r.sticky), u32(r.count), num(r.avg),
                                                            str(engine_text(r.zengineid, r.zdecoded))}));
                       }
                     }));
      break;
  }
  *rc = 1;
  return doc;
}

// Takes the pattern directly in argv[1], with no option word before it. The result differs in
// shape: failure returns an array of error objects, success the same object that stat_json builds
// for -v. The caller owns either one.
json_object *svrinfo_json(int argc, char **argv, const char *node, int *rc) {
  *rc = -1;
  stat_view v;
  stat_patterns p;
  if (argc > 1 && argv[1][0] != '-') p.pieces.emplace_back(argv[1]);
  json_object *out = json_object_new_array();
  // The argument count is tested first, so a call with too many arguments fails without loading
  // the view.
  if (argc > 2 || stat_view_load(&v) < 0) {
    json_object_array_add(out, error400(node, "invalid svrinfo command"));
    return out;
  }
  // An unknown name yields two error objects in a fixed order, the specific one and then the
  // general one.
  if (p.given() && !any_named(p, stat_entry_names(v, STAT_NAMES_SVR))) {
    json_object_array_add(out, error400(node, "invalid server name (%s)", argv[1]));
    json_object_array_add(out, error400(node, "invalid svrinfo command"));
    return out;
  }
  // The array was needed only for the error paths; this drops its sole reference and frees it
  // before the real document is built.
  json_object_put(out);
  *rc = 1;
  return envelope(node, "server", servers(v, p));
}
