// Client and server information documents: connections and distinct client addresses per
// handler, and the per-server counters of every serving handler.
#include <json-c/json.h>

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kiv_webstatus.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovstat_collect.h"
#include "ovstatus.h"

namespace {

// A client address as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form, so that the two
// forms of one address are one key; ports take no part. A set of these counts the distinct
// addresses in one pass over the slots however many connections a handler holds.
using addr_key = std::string;

bool address_key(const ov_sockaddr_t &sa, addr_key *key) {
  unsigned char b[16] = {};
  if (sa.family == AF_INET) {
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, &sa.sa.sin.sin_addr, 4);
  } else if (sa.family == AF_INET6) {
    std::memcpy(b, &sa.sa.sin6.sin6_addr, 16);
  } else {
    return false;
  }
  key->assign(reinterpret_cast<const char *>(b), sizeof b);
  return true;
}

// A slot holds a connection while it serves one (2 to 27), or while it waits between requests
// on a keep-alive connection (1 with an address).
bool in_use(const cli_stat_t &s) {
  if (s.status >= 2 && s.status <= 27) return true;
  return s.status == OVST_READY && (s.remote_sa.family != 0 || s.remote_sa.port != 0);
}

struct client_counts {
  int connections = 0;
  int addresses = 0;
};

// Counts handler h's connections and distinct addresses; every address also goes to all.
client_counts count_clients(const stat_view &v, int h, std::unordered_set<addr_key> *all) {
  client_counts n;
  std::unordered_set<addr_key> mine;
  const cli_stat_t *slice = _shms.cli + static_cast<int64_t>(h) * v.cli_per_kiv;
  addr_key key;
  for (int i = 0; i < v.cli_per_kiv; i++) {
    const cli_stat_t &s = slice[i];
    if (!in_use(s)) continue;
    n.connections++;
    if (!address_key(s.remote_sa, &key)) continue;
    if (mine.insert(key).second) n.addresses++;
    all->insert(key);
  }
  return n;
}

bool ready(int h) { return stat_kiv_status(h) == OVST_READY; }

json_object *i32(int v) { return json_object_new_int(v); }
json_object *str(const std::string &s) { return json_object_new_string(s.c_str()); }

}  // namespace

json_object *getClientInfoJson(cli_t *c) {
  webstatus_trace(c, "getClientInfoJson");
  stat_view v;
  if (!webstatus_view(&v)) return nullptr;
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  json_object *rows = json_object_new_array();
  std::unordered_set<addr_key> all;
  int connections = 0, dropped = 0;
  for (int h = 0; rows != nullptr && h < v.kiv; h++) {
    if (!ready(h)) continue;
    const client_counts n = count_clients(v, h, &all);
    const int drop = h < 100 ? _shmc.node->drop_clicount[h] : 0;
    connections += n.connections;
    dropped += drop;
    json_object_array_add(rows, webstatus_row({i32(h), i32(n.connections), i32(n.addresses), i32(drop)}));
  }
  if (rows != nullptr)
    json_object_array_add(rows, webstatus_row({json_object_new_string("total"), i32(connections),
                                               i32(static_cast<int>(all.size())), i32(dropped)}));
  json_object_object_add(doc, "kiv", rows);
  return doc;
}

json_object *getClientInfoJsonForWebstatus(cli_t *c) {
  webstatus_trace(c, "getClientInfoJsonForWebstatus");
  stat_view v;
  if (!webstatus_view(&v)) return nullptr;
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  std::unordered_set<addr_key> all;
  for (int h = 0; h < v.kiv; h++)
    if (ready(h)) count_clients(v, h, &all);
  json_object_object_add(doc, "maxuser", i32(_shmc.node->maxuser));
  json_object_object_add(doc, "CurrentClient", i32(static_cast<int>(all.size())));
  return doc;
}

namespace {

// The server rows of every serving handler, as rows or as objects.
json_object *server_document(cli_t *c, const char *what, bool objects) {
  webstatus_trace(c, what);
  stat_view v;
  if (!webstatus_view(&v)) return nullptr;
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  json_object *list = json_object_new_array();
  const stat_patterns all{};
  for (int h = 0; list != nullptr && h < v.kiv; h++) {
    if (!webstatus_serving(h)) continue;
    for (const stat_svr_row &s : stat_collect_svr(v, h, all)) {
      const char *status = webstatus_status_name(s.status_code);
      if (!objects) {
        json_object_array_add(
            list, webstatus_row({i32(h), str(s.name), i32(s.svri), json_object_new_string(status),
                                 webstatus_int(s.pcount), webstatus_int(s.qcount), webstatus_int(s.asqcount),
                                 webstatus_int(s.qpcount), webstatus_int(s.emaxcount), webstatus_int(s.rscount),
                                 webstatus_int(s.rbcount), webstatus_int(s.requests)}));
        continue;
      }
      json_object *o = json_object_new_object();
      if (o != nullptr) {
        json_object_object_add(o, "kiv", i32(h));
        json_object_object_add(o, "svrname", str(s.name));
        json_object_object_add(o, "status", json_object_new_string(status));
        json_object_object_add(o, "reqs", webstatus_int(s.requests));
        json_object_object_add(o, "processCount", webstatus_int(s.pcount));
        json_object_object_add(o, "queueCount", webstatus_int(s.qcount));
        json_object_object_add(o, "maxproc", i32(_shmc.svr[s.svri].maxproc));
      }
      json_object_array_add(list, o);
    }
  }
  json_object_object_add(doc, "server", list);
  return doc;
}

}  // namespace

json_object *getServerInfoJson(cli_t *c) { return server_document(c, "getServerInfoJson", false); }

json_object *getServerInfoJsonForWebstatus(cli_t *c) {
  return server_document(c, "getServerInfoJsonForWebstatus", true);
}
