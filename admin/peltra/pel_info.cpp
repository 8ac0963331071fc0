// The commands that report: config, stat and svrinfo (the JSON reports), cliinfo, orvaneinfo
// and tree, each answering one data object.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "adm_config.h"
#include "adm_stat.h"
#include "korad.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovsockaddr.h"
#include "ovstatus.h"
#include "ovstr.h"
#include "ovversion.h"
#include "peltra.h"

namespace {


// The range test keeps a status outside the table from indexing past it. The empty string, rather
// than null, is what json_object_new_string can take.
const char *long_name(int s) { return s >= 0 && s < OVST_STR_COUNT ? _status_str_tab[s] : ""; }
const char *short_name(int s) { return s >= 0 && s < OVST_SHORTSTR_COUNT ? _status_shortstr_tab[s] : ""; }

// Builds a JSON array from freshly made values and takes over their references, so callers must
// not release the items or use one in two arrays.
json_object *arr(std::initializer_list<json_object *> items) {
  json_object *a = json_object_new_array();
  for (json_object *o : items) json_object_array_add(a, o);
  return a;
}
json_object *num(int64_t v) { return json_object_new_int64(v); }
json_object *str(const char *s) { return json_object_new_string(s); }

// Columns are told apart by position only: head, ready, queued, running, other, total. The head is
// a handler number or the word "total".
json_object *counts_row(json_object *head, const adm_cli_counts &n) {
  return arr({head, num(n.rdy), num(n.qed), num(n.run), num(n.etc), num(n.total)});
}

// The client report of the handlers selected by only (-1 all) over the clients of vhost.
json_object *cli_report(int mode, int only, int vhost) {
  const int kivs = _shmc.node->kiv;
  const int per = adm_cli_per_kiv();
  json_object *report = json_object_new_object();
  json_object *kiv = json_object_new_array();
  // Mode 1 counts clients and distinct remote addresses, mode 2 counts clients by state, and other
  // modes list each client. The first two share the return at the end; the list has its own, as it
  // adds a summary.
  if (mode == 1) {
    std::vector<ov_sockaddr_t> all;
    int64_t clients = 0, dropped = 0;
    // A linear search keeps the list free of duplicates, so the cost grows with clients times
    // distinct addresses.
    auto add_unique = [](std::vector<ov_sockaddr_t> &ips, const ov_sockaddr_t &sa) {
      for (const ov_sockaddr_t &x : ips)
        if (ov_sockaddr_equal(&x, &sa)) return;
      ips.push_back(sa);
    };
    for (int k = 0; k < kivs; k++) {
      // Handlers with a status other than 1 get no row at all, rather than a row of zeros, and add
      // nothing to the total.
      if ((only >= 0 && k != only) || adm_kiv_status(k) != 1) continue;
      std::vector<ov_sockaddr_t> ips;
      int64_t n = 0;
      // The client table is one array with a block of per slots for each handler. With 100 slots
      // each, handler 2 owns 200 to 299.
      for (int s = k * per; s < (k + 1) * per; s++) {
        const cli_stat_t &c = _shms.cli[s];
        if (!adm_cli_selected(c, vhost)) continue;
        n++;
        add_unique(ips, c.remote_sa);
        // Distinct addresses are gathered separately for the total, because adding up the rows
        // would count twice an address that is connected to two handlers.
        add_unique(all, c.remote_sa);
      }
      // This counter is kept per handler, not per vhost, so a report limited to one vhost shows
      // the same number.
      const int drop = _shmc.node->drop_clicount[k];
      json_object_array_add(kiv, arr({num(k), num(n), num((int64_t)ips.size()), num(drop)}));
      clients += n;
      dropped += drop;
    }
    json_object_array_add(kiv, arr({str("total"), num(clients), num((int64_t)all.size()), num(dropped)}));
  } else if (mode == 2) {
    adm_cli_counts sum;
    for (int k = 0; k < kivs; k++) {
      if ((only >= 0 && k != only) || adm_kiv_status(k) != 1) continue;
      const adm_cli_counts n = adm_cli_count_kiv(k, vhost);
      json_object_array_add(kiv, counts_row(num(k), n));
      sum += n;
    }
    json_object_array_add(kiv, counts_row(str("total"), sum));
  } else {
    // Taken once, so the idle times of the listed clients are measured from the same moment.
    const time_t now = time(nullptr);
    json_object *summary = json_object_new_array();
    adm_cli_counts sum;
    for (int k = 0; k < kivs; k++) {
      if (only >= 0 && k != only) continue;
      // Unlike the other two modes, a handler that is not running is still listed here, with its
      // name and status but without "data" and "summary".
      const int st = adm_kiv_status(k);
      json_object *h = json_object_new_object();
      json_object_object_add(h, "name", num(k));
      json_object_object_add(h, "status", str(short_name(st)));
      if (st == OVST_READY || st == OVST_BLOCK_LISTEN) {
        json_object *data = json_object_new_array();
        for (int s = k * per; s < (k + 1) * per; s++) {
          const cli_stat_t &c = _shms.cli[s];
          if (!adm_cli_selected(c, vhost)) continue;
          char local[OV_SOCKADDR_STRLEN], remote[OV_SOCKADDR_STRLEN];
          // The copy is one byte longer than the field, so a name that fills usrname completely
          // still gets its terminator.
          char user[sizeof c.usrname + 1];
          std::memcpy(user, c.usrname, sizeof c.usrname);
          user[sizeof c.usrname] = '\0';
          // Idle time runs from the later of the two stamps: at 1000, with litime 940 and lotime
          // 970, the client has been idle for 30 seconds.
          const time_t last = c.litime > c.lotime ? c.litime : c.lotime;
          // The first column is the client's index within its own handler, not its slot in the
          // shared table: slot 205 with 100 per handler is shown as 5. Readers depend on the
          // column order.
          json_object_array_add(
              data, arr({num(s - k * per), str(short_name(c.status)), num(c.pcount), num((int64_t)(now - last)),
                         str(ov_sockaddr_to_string(&c.local_sa, local)), str(ov_sockaddr_to_string(&c.remote_sa, remote)),
                         num(c.spri), str(user), num(c.ssl_yn)}));
        }
        json_object_object_add(h, "data", data);
        json_object_object_add(h, "summary", counts_row(num(k), adm_cli_count_kiv(k, vhost)));
      }
      json_object_array_add(kiv, h);
      // The summary and its total row take in only handlers of status 1, the same rule the other
      // modes use.
      if (st == 1) {
        const adm_cli_counts n = adm_cli_count_kiv(k, vhost);
        json_object_array_add(summary, counts_row(num(k), n));
        sum += n;
      }
    }
    json_object_array_add(summary, counts_row(str("total"), sum));
    json_object_object_add(report, "kiv", kiv);
    json_object_object_add(report, "summary", summary);
    return report;
  }
  json_object_object_add(report, "kiv", kiv);
  return report;
}

// A report of the JSON report builders: its object, or the error object it gave.
int add_report(json_object *doc, int rc) {
  // A builder may give no document; then nothing is added to the answer.
  if (doc != nullptr) pel_add(doc);
  return rc;
}

}  // namespace

int pel_config(int argc, char **argv, const char *) {
  int rc = 1;
  return add_report(cfg_json_build(argc, argv, &rc), rc);
}

int pel_stat(int argc, char **argv, const char *) {
  int rc = 1;
  return add_report(stat_json(argc, argv, adm.my_node.c_str(), &rc), rc);
}

int pel_svrinfo(int argc, char **argv, const char *) {
  int rc = 1;
  return add_report(svrinfo_json(argc, argv, adm.my_node.c_str(), &rc), rc);
}

int pel_cliinfo(int argc, char **argv, const char *) {
  // This must come first, as cli_report and the branches below read _shmc.node without testing it
  // again.
  if (_shmc.node == nullptr || _shmc.node->curkiv <= 0) {
    error_msg(500, "KIV's not ready");
    return -1;
  }
  adm_cli_args a;
  const char *bad = nullptr;
  const int parsed = adm_cliinfo_args(argc, argv, &a, &bad);
  if (parsed < 0) {
    // The negative result tells which argument was wrong, -1 for the vhost and other values for
    // the handler; bad points to the offending word.
    if (parsed == -1)
      error_msg(400, "invalid vhost (%s)", bad);
    else
      error_msg(400, "invalid KIV (%s)", bad);
    return -1;
  }
  const int mode = a.mode, only = a.only, vhost = a.vhost;
  const bool breakdown = a.breakdown;
  json_object *o = pel_node_object();
  if (breakdown) {
    // The breakdown puts the overall report first and then one per vhost. Here -1 is passed where
    // a vhost index would go; the plain report further down passes -2. Real indexes start at 0, so
    // neither can be mistaken for one.
    json_object_object_add(o, "data", cli_report(mode, only, -1));
    json_object *list = json_object_new_array();
    for (int h = 0; h < _shmc.node->vhost_count; h++) {
      json_object *vh = json_object_new_object();
      json_object_object_add(vh, "name", str(_shmc.vhost[h].name));
      json_object_object_add(vh, "hostname", str(_shmc.vhost[h].hostname));
      json_object_object_add(vh, "data", cli_report(mode, only, h));
      json_object_array_add(list, vh);
    }
    json_object_object_add(o, "vhost", list);
  } else if (vhost >= 0) {
    json_object *vh = json_object_new_object();
    json_object_object_add(vh, "name", str(_shmc.vhost[vhost].name));
    json_object_object_add(vh, "data", cli_report(mode, only, vhost));
    // A single vhost is still wrapped in an array, so "vhost" has the same type as in the
    // breakdown. Its entry has no "hostname".
    json_object_object_add(o, "vhost", arr({vh}));
  } else {
    json_object_object_add(o, "data", cli_report(mode, only, -2));
  }
  pel_add(o);
  return 1;
}

int pel_orvaneinfo(int, char **, const char *) {
  // Relies on process_admin_cmd, which calls this command only when the system is booted or
  // pel_register has just succeeded.
  const system_info_t &s = *_shmc.sysinfo;
  json_object *orvane = json_object_new_object();
  json_object_object_add(orvane, "name", str(adm.my_node.c_str()));
  json_object_object_add(orvane, "version", str(ov_version_text()));
  json_object_object_add(orvane, "nodecount", num(s.node_count));
  json_object_object_add(orvane, "svrgroupcount", num(s.svg_count));
  json_object_object_add(orvane, "svrcount", num(s.svr_count));
  json_object_object_add(orvane, "svcalloccount", num(s.svc_alloc_count));
  // Without the statistics segment the start time is reported as 0.
  json_object_object_add(orvane, "starttime", num(_shms.node != nullptr ? (int64_t)_shms.node[adm.my_nodeno].nstime : 0));
  json_object *nodes = json_object_new_array();
  // Covers the nodes of the whole system from this node's own shared memory, so the other nodes
  // are not asked. The values are positional, beginning with the node index.
  for (int i = 0; i < s.node_count; i++) {
    const node_sysinfo_t &n = _shmc.node_sysinfo[i];
    json_object_array_add(nodes, arr({num(i), str(n.name), num(n.nodeport), num(n.racport), num(n.shmkey), num(n.shmsize),
                                      num(n.shmsize1), num(n.shmsize2), num(n.shmsize3), num(n.kiv)}));
  }
  json_object *data = json_object_new_object();
  json_object_object_add(data, "orvane", orvane);
  json_object_object_add(data, "node", nodes);
  json_object *o = pel_node_object();
  json_object_object_add(o, "data", data);
  pel_add(o);
  return 1;
}

// Gives one of three views: -h lists handlers, -v lists servers with their services, and anything
// else gives vhosts and server groups. The object is added as it is; run_piece puts it under the
// domain.
int pel_tree(int argc, char **argv, const char *) {
  const node_info_t &n = *_shmc.node;
  json_object *o = pel_node_object();
  json_object_object_add(o, "status", str(long_name(_shms.node != nullptr ? _shms.node[adm.my_nodeno].status : 0)));
  auto named = [](const char *name, int status) {
    json_object *e = json_object_new_object();
    json_object_object_add(e, "name", str(name));
    json_object_object_add(e, "status", str(long_name(status)));
    return e;
  };
  // A server's own statistics row (the first handler's).
  auto svr_status = [](int i) { return _shms.svr != nullptr ? _shms.svr[i].status : 0; };
  // An empty string stands for a missing option, so strcmp is not handed a null pointer.
  const char *opt = argc > 1 ? argv[1] : "";
  if (std::strcmp(opt, "-h") == 0) {
    json_object *kiv = json_object_new_array();
    for (int k = 0; k < n.kiv; k++) {
      json_object *e = json_object_new_object();
      json_object_object_add(e, "name", num(k));
      json_object_object_add(e, "status", str(long_name(adm_kiv_status(k))));
      json_object_array_add(kiv, e);
    }
    json_object_object_add(o, "kiv", kiv);
  } else if (std::strcmp(opt, "-v") == 0) {
    json_object *servers = json_object_new_array();
    // This is the number of allocated slots, not of services in use; slots with an empty name are
    // skipped below.
    const int svcs = _shmc.sysinfo->svc_alloc_count;
    for (int i = 0; i < n.svr_count; i++) {
      json_object *e = named(_shmc.svr[i].name, svr_status(i));
      json_object *list = json_object_new_array();
      for (int c = 0; c < svcs; c++) {
        const svc_info_t &svc = _shmc.svc[c];
        // A service with svri 3 appears under server 3 only, while one with svri -1 belongs to no
        // single server and is repeated under each.
        if (svc.name[0] == '\0' || (svc.svri != i && svc.svri != -1)) continue;
        // As with user names, the stored name may fill its field with no terminator, so the copy
        // has room for one.
        char name[sizeof svc.name + 1];
        std::memcpy(name, svc.name, sizeof svc.name);
        name[sizeof svc.name] = '\0';
        // For servers that stat_svr_is_zsv accepts, the server's own status is shown in place of
        // the one in the service table.
        json_object_array_add(list, named(name, stat_svr_is_zsv(i) ? svr_status(i) : svc.status));
      }
      json_object_object_add(e, "service", list);
      json_object_array_add(servers, e);
    }
    json_object_object_add(o, "server", servers);
  } else {
    json_object *vhosts = json_object_new_array();
    for (int h = 0; h < n.vhost_count; h++) json_object_array_add(vhosts, named(_shmc.vhost[h].name, _shmc.vhost[h].status));
    json_object_object_add(o, "vhost", vhosts);
    json_object *groups = json_object_new_array();
    for (int g = 0; g < n.svg_count; g++) {
      json_object *e = json_object_new_object();
      json_object_object_add(e, "name", str(_shmc.svg[g].name));
      json_object *list = json_object_new_array();
      // Servers are matched to groups by number, and one with svgno -1 is listed under each group.
      // A group without servers keeps an empty list.
      for (int i = 0; i < n.svr_count; i++)
        if (_shmc.svr[i].svgno == g || _shmc.svr[i].svgno == -1) json_object_array_add(list, named(_shmc.svr[i].name, svr_status(i)));
      json_object_object_add(e, "server", list);
      json_object_array_add(groups, e);
    }
    json_object_object_add(o, "svrgroup", groups);
  }
  pel_add(o);
  return 1;
}
