// Statistics documents: handler threads, services, reverse-proxy connections and groups, and
// server processes, as positional rows per handler (and the objects of the whole page). The
// rows come from the same collectors as the console's statistics report.
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "kiv_webstatus.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovstat_collect.h"
#include "ovstatus.h"

namespace {

json_object *i32(int v) { return json_object_new_int(v); }
json_object *dbl(double v) { return json_object_new_double(v); }
// Goes through c_str, so the text ends at the first zero byte even if the string is longer.
json_object *str(const std::string &s) { return json_object_new_string(s.c_str()); }
json_object *str(const char *s) { return json_object_new_string(s); }

const stat_patterns kAll{};

// A counter that is not positive as a 32-bit integer counts as none.
uint32_t positive(uint32_t v) { return static_cast<int32_t>(v) > 0 ? v : 0; }

// --- Threads ---
//
// A handler's slice holds one block per KIV_THREAD record; in a block the handler writes row 0
// for the access-log thread, rows 1..W for the workers and W+1..W+S for the sendfile threads.
// The acceptor rows W+S+1..W+S+A stay unwritten (the acceptors count on row 0), so the ACCEPTOR
// row's processed tasks read 0 from them. Row numbers run on over the records of a handler.

void thread_summary_rows(const stat_view &v, int h, json_object *rows, const struct timeval &) {
  // Declared outside the record loop so that the row numbers run on from one thread record to the
  // next.
  int n = 0;
  // The two totals are unsigned and go out as doubles, so values above 2147483647 stay positive;
  // the pending column is signed.
  auto add = [&](const char *kind, const char *state, int threads, uint32_t total, uint32_t done, int pending) {
    json_object_array_add(rows, webstatus_row({i32(n++), str(kind), str(state), i32(threads), dbl(total), dbl(done),
                                               i32(pending)}));
  };
  for (int r = 0; r < v.thr_records; r++) {
    const stat_thr_counts c = stat_thr_record_counts(v, r);
    // A record without rows is skipped before b[0] is read, and it uses up no row numbers.
    if (c.rows <= 0) continue;
    const kivthread_stat_t *b = stat_thr_block(v, h, r);
    // Both ends of the range are included, and the test against c.rows keeps the loop inside the
    // block. An empty range gives zeros: with S = 0 it runs from W + 1 to W.
    auto sums = [&](int from, int to, uint32_t *t, uint32_t *p) {
      *t = *p = 0;
      for (int i = from; i <= to && i < c.rows; i++) *t += b[i].tcount, *p += b[i].pcount;
    };
    uint32_t t = 0, p = 0;
    // The subtraction is unsigned, so it stays right when tcount has wrapped round and pcount has
    // not: 2 - 4294967295 gives 3.
    add("ACCESSLOG", c.log ? "RDY" : "NRDY", c.log, b[0].tcount, b[0].pcount,
        static_cast<int32_t>(b[0].tcount - b[0].pcount));
    sums(1, c.W, &t, &p);
    add("WORKER", "RDY", c.W, t, p, static_cast<int32_t>(t - p));
    // With W = 4, S = 2 and A = 1 the workers are rows 1 to 4, the sendfile threads rows 5 and 6,
    // and the acceptor row 7.
    sums(c.W + 1, c.W + c.S, &t, &p);
    add("SENDFILE", c.S > 0 ? "RDY" : "NRDY", c.S, t, p, static_cast<int32_t>(t - p));
    // Unlike the three kinds above, which are listed even with 0 threads, acceptors get a row only
    // if there are some. Their total and pending columns are fixed at 0.
    if (c.A > 0) {
      sums(c.W + c.S + 1, c.W + c.S + c.A, &t, &p);
      add("ACCEPTOR", "RDY", c.A, 0, p, 0);
    }
  }
}

void thread_detail_rows(const stat_view &v, int h, json_object *rows, const struct timeval &now) {
  // Elapsed times are measured against the time passed in, which webstatus_per_handler takes once
  // for the whole document.
  for (const stat_thr_row &t : stat_collect_thr(v, h, now.tv_sec))
    json_object_array_add(rows, webstatus_row({i32(t.no), str(t.id), str(webstatus_status_name(t.status_code)),
                                               i32(static_cast<int>(t.elapsed)), dbl(t.atasks), dbl(t.ptasks),
                                               i32(static_cast<int32_t>(t.atasks - t.ptasks))}));
}

// Common path of the per-handler documents: trace, load the view, then let webstatus_per_handler
// call fill for the running handlers. The with flags choose whether pid and status stand beside
// the rows.
json_object *per_handler(cli_t *c, const char *what, const char *key, unsigned with, webstatus_fill_fn fill) {
  webstatus_trace(c, what);
  stat_view v;
  if (!webstatus_view(&v)) return nullptr;
  return webstatus_per_handler(v, key, with, fill);
}

// --- Services ---

void service_rows(const stat_view &v, int h, json_object *rows, const struct timeval &) {
  for (const stat_svc_row &s : stat_collect_svc(v, h, kAll, false)) {
    // The count is cleaned first and then decides the average as well, so a service with no valid
    // count shows 0 for both.
    const uint32_t count = positive(s.count);
    json_object_array_add(rows, webstatus_row({str(s.name), webstatus_int(count), dbl(count != 0 ? s.avg : 0),
                                               webstatus_int(s.cq_count), webstatus_int(s.aq_count), dbl(s.q_avg),
                                               str(s.json_status)}));
  }
}

// Gives name and average as objects for the whole page. The average follows the same rule as in
// service_rows, so the two documents agree on a service without calls.
void service_objects(const stat_view &v, int h, json_object *rows, const struct timeval &) {
  for (const stat_svc_row &s : stat_collect_svc(v, h, kAll, false)) {
    json_object *o = json_object_new_object();
    if (o != nullptr) {
      json_object_object_add(o, "serviceName", str(s.name));
      json_object_object_add(o, "avg", dbl(positive(s.count) != 0 ? s.avg : 0));
    }
    // A failed object is still added, as null, so the array keeps one entry per collected service.
    json_object_array_add(rows, o);
  }
}

// --- Reverse proxies ---

void rproxy_rows(const stat_view &v, int h, json_object *rows, const struct timeval &now) {
  // Readers go by position, so a new column belongs at the end. The idle time is worked out
  // against the document's shared time.
  for (const stat_rp_row &r : stat_collect_rp(v, h, kAll, now.tv_sec))
    json_object_array_add(rows, webstatus_row({i32(r.rpi), str(r.name), str(r.rpgname),
                                               str(webstatus_status_name(r.status_code)), webstatus_int(r.pcount),
                                               i32(static_cast<int>(r.idle)), i32(r.clii), i32(r.spri), i32(r.ssl_yn),
                                               json_object_new_boolean(r.websocket)}));
}

// The group rows of every serving handler, in handler order, as rows or as objects.
json_object *group_rows(const stat_view &v, bool objects) {
  json_object *list = json_object_new_array();
  // Handlers that are not serving are passed over, so the handler number has to be part of the row
  // or object itself; the position in the list does not give it.
  for (int h = 0; list != nullptr && h < v.kiv; h++) {
    if (!webstatus_serving(h)) continue;
    for (const stat_rpg_row &g : stat_collect_rpg(v, h, kAll, true)) {
      // Used by both forms below, so rows and objects show the same processed count.
      const uint32_t processed = positive(g.pcount);
      if (!objects) {
        json_object_array_add(list, webstatus_row({i32(h), i32(g.rpgi), str(g.rpgname), str(g.rpname),
                                                   webstatus_int(processed), webstatus_int(g.qcount), dbl(g.avg),
                                                   webstatus_int(g.cons), str(g.addr)}));
        // Ends the row form here; what follows builds the object form, which leaves out the
        // address.
        continue;
      }
      json_object *o = json_object_new_object();
      if (o != nullptr) {
        json_object_object_add(o, "kiv", i32(h));
        json_object_object_add(o, "rpgi", i32(g.rpgi));
        json_object_object_add(o, "rpgName", str(g.rpgname));
        json_object_object_add(o, "rproxyName", str(g.rpname));
        json_object_object_add(o, "processCount", webstatus_int(processed));
        json_object_object_add(o, "queueCount", webstatus_int(g.qcount));
        json_object_object_add(o, "avg", dbl(g.avg));
        json_object_object_add(o, "connectionCount", webstatus_int(g.cons));
      }
      json_object_array_add(list, o);
    }
  }
  return list;
}

json_object *group_document(cli_t *c, const char *what, const char *key, bool objects) {
  webstatus_trace(c, what);
  stat_view v;
  if (!webstatus_view(&v)) return nullptr;
  json_object *doc = json_object_new_object();
  // If the list could not be created, the key is still written, with null as its value.
  if (doc != nullptr) json_object_object_add(doc, key, group_rows(v, objects));
  return doc;
}

// --- Server processes ---

std::string engine_text(const stat_spr_row &r) {
  // An id with an underscore is shown as it is; others get the decoded form in brackets, so "ab"
  // with "cd" gives "ab(cd)".
  if (r.zengineid.find('_') != std::string::npos) return r.zengineid;
  return r.zengineid + "(" + r.zdecoded + ")";
}

void process_rows(const stat_view &v, int h, json_object *rows, const struct timeval &now) {
  for (int i = 0; i < v.svr_count; i++) {
    // A server record without a name is skipped, so no processes are collected for it.
    if (_shmc.svr[i].name[0] == '\0') continue;
    for (const stat_spr_row &r : stat_collect_spr(v, h, i, now.tv_sec)) {
      // The start time counts only while the process is running; in other states the elapsed
      // column is 0.
      const bool running = r.status == OVST_RUNNING;
      // Both conditions are needed for the two engine columns. Otherwise they hold -1 and an empty
      // string, which keeps the row at its full length.
      const bool engine = r.zsv && !r.zengineid.empty();
      // A blocked process shows "BRUN" in place of its status name, but its elapsed time still
      // goes by r.status. An empty service name is shown as "-".
      json_object_array_add(
          rows, webstatus_row({str(r.name), str(r.svgname), i32(r.slot), i32(r.pid),
                               str(r.blocked ? "BRUN" : webstatus_status_name(r.status)), webstatus_int(r.count),
                               dbl(r.avg), i32(running ? static_cast<int>(webstatus_elapsed(r.stime, now)) : 0),
                               i32(r.clid), str(r.svcname.empty() ? "-" : r.svcname), i32(r.clid_ex),
                               i32(engine ? static_cast<int32_t>(r.first_sched_count) : -1),
                               str(engine ? engine_text(r) : ""), webstatus_int(r.requests),
                               i32(static_cast<int>(r.contime)), i32(r.version)}));
    }
  }
}

}  // namespace

json_object *getKivThreadSummaryStatJson(cli_t *c) {
  return per_handler(c, "getKivThreadSummaryStatJson", "kivthread", WS_WITH_STATUS, thread_summary_rows);
}

json_object *getKivThreadDetailStatJson(cli_t *c) {
  return per_handler(c, "getKivThreadDetailStatJson", "kivthread", WS_WITH_STATUS, thread_detail_rows);
}

// Puts the summary and detail documents side by side for the whole page. Both load their own view,
// so their counts can differ slightly on a busy system, and one that fails is stored as null.
json_object *getThreadInfoJson(cli_t *c) {
  webstatus_trace(c, "getThreadInfoJson");
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  json_object_object_add(doc, "summaryThreadInfo", getKivThreadSummaryStatJson(c));
  json_object_object_add(doc, "detailThreadInfo", getKivThreadDetailStatJson(c));
  return doc;
}

json_object *getServiceStatJson(cli_t *c) {
  return per_handler(c, "getServiceStatJson", "service", WS_WITH_STATUS, service_rows);
}

json_object *getServiceStatJsonForWebstatus(cli_t *c) {
  // No flags are passed, so the handler entries hold just the name and the service objects.
  return per_handler(c, "getServiceStatJsonForWebstatus", "service", 0, service_objects);
}

json_object *getReverseProxyStatJson(cli_t *c) {
  return per_handler(c, "getReverseProxyStatJson", "reverseproxy", WS_WITH_STATUS, rproxy_rows);
}

json_object *getReverseProxyGroupStatJson(cli_t *c) {
  return group_document(c, "getReverseProxyGroupStatJson", "reverseproxygroup", false);
}

json_object *getProxyInfoJsonForWebstatus(cli_t *c) {
  // Uses the key "reverseproxy", although the content is the group objects from group_rows and not
  // the connection rows of getReverseProxyStatJson.
  return group_document(c, "getProxyInfoJsonForWebstatus", "reverseproxy", true);
}

json_object *getServerProcessStatJson(cli_t *c) {
  // The one per-handler document here that also asks for the handler's pid.
  return per_handler(c, "getServerProcessStatJson", "process", WS_WITH_PID | WS_WITH_STATUS, process_rows);
}
