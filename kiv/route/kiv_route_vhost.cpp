// Where a parsed request goes: its virtual host, its service (URI and EXT entries in the order
// ServiceOrder gives), its server type, group and server (balanced over a load-balanced group),
// and the checks that a server bound to virtual hosts is reached only through them.
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "route/kiv_route_hooks.h"
#include "ovalog.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovhttp_sections.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovreply.h"
#include "route/kiv_route.h"

namespace {

// An offset that yields no text reads as an empty string, so callers can hand the result straight
// to functions that need a string: check_proxy_msg runs atoi on it, and an absent port then counts
// as 0.
const char *text_at(header_t *hp, int off) {
  const char *s = kivp_str_at(hp, off);
  return s != nullptr ? s : "";
}

// Zero while the shared section is absent, so the range checks built on it fail for every index
// and the lookups below return null instead of reading a missing table. The next three functions
// keep the same rule for tables counted in the node record.
int count_of(int32_t system_info_t::*member) { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*member : 0; }
int vhost_count() { return _shmc.vhost != nullptr && _shmc.node != nullptr ? _shmc.node->vhost_count : 0; }
int svg_count() { return _shmc.svg != nullptr && _shmc.node != nullptr ? _shmc.node->svg_count : 0; }
int svr_count() { return _shmc.svr != nullptr && _shmc.node != nullptr ? _shmc.node->svr_count : 0; }
// Null for any index outside the table, -1 included. Callers use that null as their test for "no
// service", so a failed search can be passed in without a check of its own.
const svc_info_t *service(int svci) {
  return svci >= 0 && svci < count_of(&system_info_t::svc_alloc_count) && _shmc.svc != nullptr ? &_shmc.svc[svci]
                                                                                               : nullptr;
}
const uri_info_t *uri_entry(int urii) {
  return urii >= 0 && urii < count_of(&system_info_t::uri_count) && _shmc.uri != nullptr ? &_shmc.uri[urii] : nullptr;
}
const ext_info_t *ext_entry(int exti) {
  return exti >= 0 && exti < count_of(&system_info_t::ext_count) && _shmc.ext != nullptr ? &_shmc.ext[exti] : nullptr;
}

// Service flags the compiler writes for the services it adds for URI and EXT entries.
enum { SVC_DEFAULT_SERVER = 0x100, SVC_LB_GROUP = 0x400 };
// Only this value puts EXT entries before URI entries; any other order, zero included, searches
// the URI entries first.
enum { SERVICE_ORDER_EXT_URI = 2 };

// The field is cleared first and at most its size less one is copied, so the name stays
// terminated. An unknown service leaves it empty.
void set_service_name(header_t *rhp, int svci) {
  const svc_info_t *s = service(svci);
  std::memset(rhp->svci.name, 0, sizeof rhp->svci.name);
  if (s != nullptr) std::memcpy(rhp->svci.name, s->name, strnlen(s->name, sizeof rhp->svci.name - 1));
}

// A listen list (ended by the first entry without a port) that takes the connection's local
// address: the same port, and an unspecified address or the same one.
bool listens_on(const ov_sockaddr_t *list, const ov_sockaddr_t &local) {
  // The scan also stops after 100 entries, so a list without its ending entry is not read beyond
  // that.
  for (int k = 0; k < 100 && list[k].port >= 1; k++) {
    const ov_sockaddr_t &l = list[k];
    if (l.port != local.port) continue;
    // An entry with family 0 counts as unspecified too and takes every local address on its port.
    if (l.family == 0 || ov_sockaddr_is_unspecified(&l) || ov_sockaddr_equal(&l, &local)) return true;
  }
  return false;
}

// The service a URI entry names, or the one the path segment after its prefix names when the
// entry carries the compiler's implicit service (same name as the entry).
int service_from_path(const uri_info_t &u, const char *path) {
  // Returns -1 when the entry has no service or the path names none. The entry stays chosen in
  // that case, so find_service does not fall back to the static service and the request ends as
  // unregistered.
  const svc_info_t *s = service(u.svci);
  if (s == nullptr) return -1;
  // Different names mean the entry was given a service of its own, which holds whatever the path
  // says.
  if (strncmp(u.name, s->name, sizeof s->name) != 0) return u.svci;
  const size_t plen = std::strlen(path);
  size_t at = static_cast<size_t>(u.urilen);
  // Steps over the slash that follows a prefix written without one. With the prefix "/app" (4
  // bytes) and the path "/app/pay/x", at becomes 5 and the segment is "pay"; with "/app/" it is 5
  // already.
  if (u.urilen > 0 && u.uri[u.urilen - 1] != '/') at++;
  // The path "/app" under the prefix "/app" gives at = 5 against a length of 4: nothing follows
  // the prefix, and seg would point past the terminator.
  if (at > plen) return -1;
  const char *seg = path + at;
  const char *end = std::strchr(seg, '/');
  const size_t n = end != nullptr ? static_cast<size_t>(end - seg) : std::strlen(seg);
  // The name must fit the 16-byte buffer with its terminator. "/app/" gives an empty segment, n =
  // 0, and is refused here as well.
  if (n < 1 || n > 15) return -1;
  char name[16];
  std::memcpy(name, seg, n);
  name[n] = '\0';
  return _find_svci_by_svc(name);
}

int uri_search(header_t *rhp, int vhosti, const char *path, const char *ext, int *urii, int *exti, int *svrtype) {
  const int svci = get_svci_search_uri(rhp, vhosti, request_of(rhp)->method, path, ext, urii, exti, svrtype);
  // The search can also succeed through an EXT entry, which leaves urii negative; its service is
  // final and the table must not be indexed with urii.
  if (svci < 0 || *urii < 0) return svci;
  // Application-server, QSP and reverse-proxy entries may name their service in the path.
  if ((*svrtype & 0xffff) > 255) return service_from_path(_shmc.uri[*urii], path);
  return svci;
}

// Writes exti and svrtype only on a match. find_service relies on that: an exti still at -1 tells
// it to go on to the next search.
int ext_search(int vhosti, const char *ext, int *exti, int *svrtype) {
  if (ext[0] == '\0') return -1;
  const int e = search_ext_section(vhosti, ext);
  const ext_info_t *x = ext_entry(e);
  if (x == nullptr) return -1;
  *exti = e;
  *svrtype = x->svrtype;
  return x->svci;
}

int default_html(int *svrtype) {
  *svrtype = SVRTYPE_HTML;
  return dflt_html_svci;
}

// The service a request for path would go to (no side effect on the packet).
int find_service(header_t *rhp, int vhosti, const char *path, int *urii, int *exti, int *svrtype, bool ext_first) {
  *urii = *exti = -1;
  *svrtype = 0;
  char ext[33];
  get_ext_from_uri_path(path, ext, sizeof ext);
  int svci = -1;
  // A match here skips the URI search altogether. After a miss the URI entries are tried, and the
  // EXT search below is not repeated.
  if (ext_first) svci = ext_search(vhosti, ext, exti, svrtype);
  if (*exti < 0) {
    // Without any URI entry the URI sections name nothing.
    if (_shmc.uri != nullptr && count_of(&system_info_t::uri_count) > 0)
      svci = uri_search(rhp, vhosti, path, ext, urii, exti, svrtype);
    if (*urii < 0 && *exti < 0 && !ext_first) svci = ext_search(vhosti, ext, exti, svrtype);
  }
  // Tests the entries, not svci: a matched entry whose service could not be resolved keeps its
  // negative svci and is refused by the caller. Testing svci instead would send such a path to the
  // static server.
  if (*urii < 0 && *exti < 0) svci = default_html(svrtype);
  return svci;
}

// Adds one side effect to find_service: the service's name is written into the packet. A search
// that finds nothing leaves the name already there.
int choose_service(header_t *rhp, int vhosti, const char *path, int *urii, int *exti, int *svrtype, bool ext_first) {
  const int svci = find_service(rhp, vhosti, path, urii, exti, svrtype, ext_first);
  if (svci >= 0) set_service_name(rhp, svci);
  return svci;
}

// A virtual host with order 0 has none of its own and takes the node's. A vh of zero or more must
// be a valid index, since it is not checked here.
int service_order(int vh) {
  return vh >= 0 && _shmc.vhost[vh].service_order != 0 ? _shmc.vhost[vh].service_order
         : _shmc.node != nullptr                        ? _shmc.node->service_order
                                                        : 0;
}

// The first HTML group whose UserAgentRegExp takes the request and that serves the virtual host
// (or every virtual host).
int default_html_group(header_t *rhp, int vhosti) {
  // The User-Agent is looked up only for a group that has a pattern, which few have.
  const char *ua = nullptr;
  // Kept apart from ua because a request without the header leaves ua null; testing ua alone would
  // repeat the lookup for each further group with a pattern.
  bool ua_read = false;
  for (int g = 0; g < svg_count(); g++) {
    const svg_info_t &sg = _shmc.svg[g];
    if (sg.svrtype != SVRTYPE_HTML) continue;
    if (sg.useragent_regexp[0] != '\0') {
      if (!ua_read) ua = get_http_shdrin(rhp, "User-Agent");
      ua_read = true;
      // A group with a pattern never takes a request that sends no User-Agent.
      if (ua == nullptr || !check_useragent_regexp(sg.useragent_regexp, ua, g)) continue;
    }
    if (sg.vhost_count == 0 || vhostno_contains_vhosti(sg.vhostno, sg.vhost_count, vhosti) == 1) return g;
  }
  return -1;
}

// The index is checked before the status is read, so a list entry or backup with a negative server
// number simply counts as not ready.
bool server_ready(int svri) { return svr != nullptr && svri >= 0 && svri < svr_count() && svr[svri].status == ST_READY; }

// Whether server svri has a group for the engine.
bool hosts_engine(int svri, int zengineno) {
  // An engine number of -1 matches no server. svri is used unchecked, so callers must pass a valid
  // one; visit_ready does, as it calls its test only for ready servers.
  if (zengineno == -1 || svr[svri].svrtype != SVRTYPE_ZSV) return false;
  for (const grp_spr_t *g = svr[svri].grp_spr_head; g != nullptr; g = g->next)
    if (g->zengineno == zengineno) return true;
  return false;
}

// Visits each server of the list once from the rotation point; a server that is not ready does
// not count.
template <typename F>
int visit_ready(ovlb *lb, F take) {
  const int n = lb->num_of_servers;
  // chosen stores the position after the one taken, which may equal n, so it is folded back here.
  // With n = 3, an offset of 3 starts at 0, and an offset of 2 visits 2, 0, 1.
  const int start = lb->next_offset >= n ? 0 : lb->next_offset;
  for (int k = 0; k < n; k++) {
    const int pos = (start + k) % n;
    if (server_ready(lb->servers[pos].svri) && take(pos)) return pos;
  }
  return -1;
}

// Among the ready servers: the first hosting the engine, else the first.
int engine_or_first(ovlb *lb, int zengineno) {
  // Two passes, because a server hosting the engine is preferred wherever it stands in the list; a
  // single pass would settle for the first ready one. Returns -1 only when no server is ready.
  const int pos = visit_ready(lb, [&](int p) { return hosts_engine(lb->servers[p].svri, zengineno); });
  return pos >= 0 ? pos : visit_ready(lb, [](int) { return true; });
}

// Moves the rotation past the server taken, so the next request starts its search at the one after
// it.
int chosen(ovlb *lb, int pos) {
  lb->next_offset = pos + 1;
  return lb->servers[pos].svri;
}

enum { LB_DYNAMIC = 0, LB_STATIC = 1 };

int refuse_vhost_binding(cli_t *c, const char *svrname, const char *svcname) {
  // This case must come first: the other message indexes the virtual host table with vhosti.
  if (c->vhosti < 0) {
    kivc_http_error(c, 503,
                    "[ERR-00051] The request arrived at a node was routed to the server (%s). But the server belongs "
                    "to vhost. service=%s. Check the Orvane configuration.",
                    svrname, svcname);
    return -1;
  }
  kivc_http_error(c, 503,
                  "[ERR-00050] The request arrived at the vhost (%s) is routed to the server (%s). But the server's "
                  "vhost is different. service=%s. Check the Orvane configuration.",
                  _shmc.vhost[c->vhosti].name, svrname, svcname);
  return -1;
}

// A server or group bound to virtual hosts is reached only through one of them.
int check_vhost_binding(cli_t *c, const char *svcname) {
  const svr_info_t *s = c->svri >= 0 && c->svri < svr_count() ? &_shmc.svr[c->svri] : nullptr;
  const svg_info_t *g = c->svgno >= 0 && c->svgno < svg_count() ? &_shmc.svg[c->svgno] : nullptr;
  const bool bound = (s != nullptr && s->vhost_count > 0) || (g != nullptr && g->vhost_count > 0);
  if (!bound) return 1;
  // A request can be served by a group without a server record, and the message still needs a
  // name.
  const char *svrname = s != nullptr ? s->name : "html";
  if (c->vhosti < 0) return refuse_vhost_binding(c, svrname, svcname);
  // One list is enough: with the server bound to virtual host 1 and its group to 2, requests on
  // either host pass.
  const bool listed = (s != nullptr && vhostno_contains_vhosti(s->vhostno, s->vhost_count, c->vhosti) == 1) ||
                      (g != nullptr && vhostno_contains_vhosti(g->vhostno, g->vhost_count, c->vhosti) == 1);
  return listed ? 1 : refuse_vhost_binding(c, svrname, svcname);
}

// PUT and DELETE of static paths are the static server's WebDAV writes. Requests for script,
// SSI, QSP or proxied URIs keep their server: sending them to the static server would let a
// client write or delete the scripts themselves in the document tree.
void put_delete_to_static(header_t *rhp, int *urii, int *svrtype, int *svci) {
  // method is tested as a bit mask. The URI entry is dropped along with its service, so the
  // request no longer counts as belonging to that entry when kiv_route_choose stores the result.
  if ((request_of(rhp)->method & (OV_METHOD_PUT | OV_METHOD_DELETE)) == 0 || *svrtype != SVRTYPE_HTML) return;
  *urii = -1;
  *svci = dflt_html_svci;
  set_service_name(rhp, *svci);
}

}  // namespace

// Returns the virtual host's index, -1 when the request belongs to the node itself, or -2 when it
// belongs to neither. Callers must tell the two negatives apart: only -2 is a refusal. The
// packet's own vhosti holds -1 in both cases.
int set_vhosti_from_inmsg(cli_t *c, header_t *rhp) {
  http_hdr *rq = request_of(rhp);
  rq->vhosti = -1;
  const int v = _get_vhosti_from_inmsg(c->no, rhp);
  if (v >= 0 && v < vhost_count()) {
    rq->vhosti = v;
    return v;
  }
  if (_shmc.node != nullptr && listens_on(_shmc.node->listen, rq->local_sa)) return -1;
  return -2;
}

// Only the index of the entry taken is written, so callers must set both to -1 beforehand to see
// which kind matched. When the search gives both an EXT and a URI entry, the EXT entry wins.
int get_svci_search_uri(header_t *, int vhosti, int method, const char *path, const char *ext, int *urii, int *exti,
                        int *svrtype) {
  int u = -1, e = -1;
  if (search_uri_section(vhosti, method, path, ext, &u, &e) < 0) return -1;
  if (const ext_info_t *x = ext_entry(e)) {
    *exti = e;
    *svrtype = x->svrtype;
    return x->svci;
  }
  if (const uri_info_t *ui = uri_entry(u)) {
    *urii = u;
    *svrtype = ui->svrtype;
    return ui->svci;
  }
  // The search reported a match, yet neither index lies in its table. The tables contradict each
  // other, and no service can be derived from them.
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00375] Fatal internal error. Aborting... %s", OVLOG_POS);
  std::abort();
}

int get_svci_from_uri_ext(header_t *rhp, int vhosti, const char *path, int *urii, int *exti, int *svrtype) {
  return choose_service(rhp, vhosti, path, urii, exti, svrtype, false);
}

int get_svci_from_ext_uri(header_t *rhp, int vhosti, const char *path, int *urii, int *exti, int *svrtype) {
  return choose_service(rhp, vhosti, path, urii, exti, svrtype, true);
}

// Answers for a path other than the request's own, such as a Destination, using the same order as
// the real choice. It goes through find_service so that the service name in the packet stays that
// of the request being served. 0 means no service.
int kiv_route_svrtype_of(header_t *rhp, int vhosti, const char *path) {
  int urii = -1, exti = -1, svrtype = 0;
  const int svci = find_service(rhp, vhosti, path, &urii, &exti, &svrtype, service_order(vhosti) == SERVICE_ORDER_EXT_URI);
  return service(svci) != nullptr ? svrtype : 0;
}

// Picks a server of a balanced group and advances its rotation. -1 means there is no choice to
// offer, and kiv_route_choose then keeps the server it already had.
int ovlb_schedule(int svgno, int zengineno) {
  if (svg == nullptr || svgno < 0 || svgno >= svg_count() || svg[svgno].lb == nullptr) return -1;
  ovlb *lb = svg[svgno].lb;
  if (lb->num_of_servers < 1) return -1;
  int pos = -1;
  if (lb->type == LB_STATIC) {
    // lb_value counts what a server got in this round and lb_factor is its share. With shares A =
    // 2 and B = 1, starting at A, requests go A, B, A; the fourth finds both used up and opens a
    // new round.
    pos = visit_ready(lb, [&](int p) { return lb->servers[p].lb_value < _shmc.svr[lb->servers[p].svri].lb_factor; });
    if (pos >= 0) {
      lb->servers[pos].lb_value++;
      return chosen(lb, pos);
    }
    pos = engine_or_first(lb, zengineno);
    if (pos >= 0) {
      // Every ready server has had its share: a new round starts with this one.
      for (int i = 0; i < lb->num_of_servers; i++) lb->servers[i].lb_value = 0;
      // Must follow the reset, since the request being placed is the first one of the new round.
      lb->servers[pos].lb_value = 1;
      return chosen(lb, pos);
    }
  } else if (lb->type == LB_DYNAMIC) {
    // Takes the first server, from the rotation point, whose queue is shorter than its process
    // count: with 4 processes, a qcount of 3 qualifies and 4 does not.
    pos = visit_ready(lb, [&](int p) {
      const int s = lb->servers[p].svri;
      return svr[s].qcount < _shmc.svr[s].curproc;
    });
    // With every ready server that busy, the request still goes to one of them, by preference one
    // hosting its engine.
    if (pos < 0) pos = engine_or_first(lb, zengineno);
    if (pos >= 0) return chosen(lb, pos);
  } else {
    return -1;
  }
  // Reached only when no server of the list is ready. The backup is outside the rotation, so
  // next_offset stays as it was.
  return server_ready(lb->backup_svri) ? lb->backup_svri : -1;
}

// Refuses a request only if it came in on the configured proxy address and port with a server type
// outside proxy_option; each test that fails to match lets it pass with 1. It reads c->svrtype, so
// the choice must be stored in the client before the call.
int check_proxy_msg(cli_t *c, header_t *rhp) {
  const node_info_t *n = _shmc.node;
  if (n == nullptr || n->proxy_ipaddr == -1) return 1;
  const http_hdr *rq = request_of(rhp);
  if (rq->local_sa.family != AF_INET ||
      rq->local_sa.sa.sin.sin_addr.s_addr != static_cast<in_addr_t>(static_cast<uint32_t>(n->proxy_ipaddr)))
    return 1;
  // A negative proxy_port matches every port. Otherwise it is compared with the port in the
  // request's URI, not with the local socket's.
  if (n->proxy_port >= 0 && n->proxy_port != std::atoi(text_at(rhp, rq->uri[KIVP_URI_PORT]))) return 1;
  if ((c->svrtype & n->proxy_option) != 0) return 1;
  kivc_http_error(c, 403, "[ERR-00043] Access to this node is not allowed.");
  return -1;
}

// Judges the entries already stored in the client, so it has to run after the service is chosen.
// Returns 0 to go on, or -1 with the error set.
int SSLCheckCipher(cli_t *c, header_t *rhp) {
  std::string refusal;
  const int status = ov_ssl_refusal(request_of(rhp)->vhosti, c->diri, c->urii, c->exti, &refusal);
  if (status == 0) return 0;
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  kivc_http_error(c, status, "%s", refusal.c_str());
  return -1;
}

int isPOService(cli_t *c) {
  const uri_info_t *u = uri_entry(c->urii);
  return u != nullptr && u->use_posvc != 0 ? 1 : 0;
}

// Copies the URI entry's settings into the packet's flags. Bits are only added, so whatever the
// packet carried before stays set.
void kiv_mark_uri_section(cli_t *c) {
  const uri_info_t *u = uri_entry(c->urii);
  if (u == nullptr || c->rhp == nullptr) return;
  int &flags = c->rhp->svci.flags;
  if (u->use_hidden_path != 0) flags |= KIVP_RQ_HIDDEN_PATH;
  // The hidden path flag above applies to any URI entry; the flags below are set only for an entry
  // that uses the service.
  if (isPOService(c) == 0) return;
  flags |= KIVP_RQ_POSVC_SECTION;
  if (u->preproc_key[0] != '\0') flags |= KIVP_RQ_POSVC_PREPROC;
  if (u->postproc_key[0] != '\0') flags |= KIVP_RQ_POSVC_POSTPROC;
  if (u->errorproc_key[0] != '\0') flags |= KIVP_RQ_POSVC_ERRPROC;
  if (u->mainproc != 0) flags |= KIVP_RQ_POSVC_MAINPROC;
}

namespace {

// What the last choice that gave a request to a proxy route read and chose: the request may go
// on to the dispatch with that choice instead of making it again (kiv_proxy_choice_holds).
struct proxy_choice {
  // The pointers in this record are compared and never followed, so they may outlive what they
  // pointed to. seqno tells apart two requests that happen to use the same client and packet
  // addresses.
  const cli_t *c;
  const header_t *rhp;
  int seqno, len, vhosti;
  int uri_host, shdr_host, path, query;
  const reverse_proxy_info_t *rp;
  const reverse_proxy_group_info_t *rpg;
};
// A single record for all clients: each new choice clears it, whoever makes it. Losing it costs no
// more than choosing again.
proxy_choice last_proxy_choice{};

// Reads through c->rhp, which must not be null. The same function builds the stored record and the
// one it is compared with, so a field added here has to be added to same_choice too.
proxy_choice proxy_choice_of(const cli_t *c) {
  const http_hdr *rq = request_of(c->rhp);
  const cli_rproxy_s &r = kiv_rproxy_of(c);
  return {c, c->rhp, c->seqno, c->rhp->svci.len, c->vhosti, rq->uri[KIVP_URI_HOST], rq->shdr[KIVP_SHDR_HOST],
          rq->uri[KIVP_URI_PATH], rq->uri[KIVP_URI_QUERY], r.rp_shminfo, r.rpg_shminfo};
}

bool same_choice(const proxy_choice &a, const proxy_choice &b) {
  return a.c == b.c && a.rhp == b.rhp && a.seqno == b.seqno && a.len == b.len && a.vhosti == b.vhosti &&
         a.uri_host == b.uri_host && a.shdr_host == b.shdr_host && a.path == b.path && a.query == b.query &&
         a.rp == b.rp && a.rpg == b.rpg;
}

}  // namespace

// The null test has to precede proxy_choice_of. The packet's seqno must also match the client's,
// which shows that the choice was made for this very packet.
bool kiv_proxy_choice_holds(const cli_t *c) {
  if (c->rhp == nullptr || c->rhp->seqno != c->seqno || kiv_rproxy_type(c) != RPROXY_CLIENT ||
      c->svrtype != SVRTYPE_RPROXY || last_proxy_choice.c != c)
    return false;
  return same_choice(proxy_choice_of(c), last_proxy_choice);
}

// Chooses by the packet's whole path. kiv_resolve_target calls kiv_route_choose directly when only
// the leading part, the file that runs, should decide.
int _get_http_svc(cli_t *c, header_t *rhp) { return kiv_route_choose(c, rhp, text_at(rhp, request_of(rhp)->uri[KIVP_URI_PATH])); }

// Returns 1 with the choice stored in the client, the packet and the statistics slot, or -1 with
// the error set. It can run twice for one request, so it resets what an earlier choice left before
// it decides anew.
int kiv_route_choose(cli_t *c, header_t *rhp, const char *path) {
  // Cleared before anything can fail, so that a refused or differently routed request leaves no
  // record that still seems to hold.
  last_proxy_choice = {};
  kivc_set_errmsg(c, nullptr);
  const bool routed = (rhp->svci.flags & KIVP_RQ_ROUTED_BY_NODE) != 0;
  // For a request routed by another node, rcode already carries the group number, which is read
  // further down; resetting it here would lose it.
  if (!routed) rhp->rcode = -1;
  request_of(rhp)->urii = -1;
  rhp->svci.cd = -1;

  // The counter sits above bit 16, the low byte of the domain id in bits 8 to 15, and 2 in the
  // lowest byte: counter 5 in domain 3 gives 0x50302. Every choice takes a new number, so
  // kiv_resolve_target records its target only after its last choice.
  c->seqno = (req_seqno << 16) | ((_my_domain_id & 0xff) << 8) | 2;
  rhp->seqno = c->seqno;
  req_seqno++;

  const int vh = set_vhosti_from_inmsg(c, rhp);
  if (vh == -2) {
    const http_hdr *rq = request_of(rhp);
    const char *host = kivp_str_at(rhp, rq->uri[KIVP_URI_HOST]);
    kivc_http_error(c, 403,
                    "[ERR-00045] A request does not belong to any virtual host or node. Access is denied. {server "
                    "address=%s:%d, host:%s}",
                    rq->local_sa.addrstr, rq->local_sa.port, host != nullptr && host[0] != '\0' ? host : "none");
    return -1;
  }
  c->vhosti = vh;
  // CONNECT stops here with only the virtual host chosen; the client's service, server and entry
  // fields are not set by this call.
  if (request_of(rhp)->method == OV_METHOD_CONNECT) return 1;

  // A reverse-proxy route claims its paths before the URI and extension sections.
  if (kiv_route_hooks.rproxy_claim(c, rhp, vh) == kiv_claim::failed) return -1;
  if (kiv_rproxy_type(c) == RPROXY_CLIENT) {
    c->svrtype = SVRTYPE_RPROXY;
    // No section entry applies to a proxied request, and -1 makes later lookups by these indexes
    // find nothing.
    c->svri = c->svci = c->urii = c->exti = -1;
    if (cli_stat_base != nullptr) {
      cli_stat_base[c->no].vhosti = vh;
      cli_stat_base[c->no].svri = cli_stat_base[c->no].spri = -1;
    }
    // proxy_choice_of reads the client's current packet, so a choice made for another packet must
    // not be recorded.
    if (rhp == c->rhp) last_proxy_choice = proxy_choice_of(c);
    return 1;
  }
  const int order = service_order(vh);
  int urii = -1, exti = -1, svrtype = 0;
  int svci = order == SERVICE_ORDER_EXT_URI ? get_svci_from_ext_uri(rhp, vh, path, &urii, &exti, &svrtype)
                                            : get_svci_from_uri_ext(rhp, vh, path, &urii, &exti, &svrtype);
  const svc_info_t *svc = service(svci);
  if (svc == nullptr) {
    kivc_http_error(c, 404, "[ERR-00046] The URI is not registered in the config. {URI=%s}", path);
    return -1;
  }
  put_delete_to_static(rhp, &urii, &svrtype, &svci);
  // The call above may have changed svci, so the record is looked up again; the old one would give
  // the wrong server and group.
  svc = service(svci);
  if (svc == nullptr) {
    kivc_http_error(c, 404, "[ERR-00046] The URI is not registered in the config. {URI=%s}", path);
    return -1;
  }

  int svri = svc->svri, svgno = svc->svgno;
  if (svrtype != SVRTYPE_RPROXY && svc->svri >= 0 && (svc->flags & SVC_DEFAULT_SERVER) != 0) {
    // Cleared so that the test below can tell whether get_dflt_svr named a group; if it did not,
    // the server's own group is used.
    svgno = -1;
    if (get_dflt_svr(svrtype, vh, &svri, &svgno, rhp) < 0 || svri < 0) {
      kivc_http_error(c, 503,
                      "[ERR-00047] No server is defined for the service (%s), server type (%s) and %s. Check the "
                      "Orvane configuration.",
                      svc->name, _get_svrtype_name(svrtype), vh >= 0 ? _shmc.vhost[vh].name : "node");
      return -1;
    }
    if (svgno < 0) svgno = _shmc.svr[svri].svgno;
  }
  if ((svc->flags & (SVC_DEFAULT_SERVER | SVC_LB_GROUP)) != 0) {
    // Balancing only overrides the server: on -1 the one found above stays, ready or not.
    const int s = ovlb_schedule(svgno, c->zengineno);
    if (s >= 0) svri = s;
  }
  if (svri == KIV_SVRI_STATIC && svgno < 0) svgno = default_html_group(rhp, vh);

  if (routed)
    svgno = rhp->rcode;
  else
    rhp->rcode = svgno;
  rhp->svci.cd = svci;
  request_of(rhp)->urii = urii;
  c->svgno = svgno;
  c->svri = svri;
  c->svci = svci;
  c->svrtype = svrtype;
  c->urii = urii;
  c->exti = exti;
  if (cli_stat_base != nullptr) {
    cli_stat_t &st = cli_stat_base[c->no];
    st.vhosti = vh;
    st.svri = svri;
    st.spri = -1;
  }

  const uri_info_t *u = uri_entry(urii);
  // An entry with a redirect passes here, ahead of the proxy, group and virtual host checks, so it
  // needs no available group.
  if (u != nullptr && u->redirect_ind >= 0) return 1;
  if (_shmc.node != nullptr && _shmc.node->proxy_ipaddr != -1 && check_proxy_msg(c, rhp) < 0) return -1;
  if (routed) {
    // Cleared before the refusal, so a later choice on this packet does not take rcode for a group
    // number again.
    rhp->svci.flags &= ~KIVP_RQ_ROUTED_BY_NODE;
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00373] Fatal internal error. Unexpected rnode http request. msgtype=%d, node=%d, svgno=%d %s",
          rhp->msgtype, my_nodeno, svgno, OVLOG_POS);
    kivc_http_error(c, 500, "[ERR-00048] Fatal internal routing error.");
    return -1;
  }
  // Only the static server may go on without a group.
  if (svgno < 0 && svri != KIV_SVRI_STATIC) {
    kivc_http_error(c, 503, "[ERR-00049] The service is not available. {SVC name=%s}", svc->name);
    return -1;
  }
  // Works on the server and group stored in the client above, so it cannot be moved ahead of those
  // assignments.
  if (svrtype != SVRTYPE_RPROXY && check_vhost_binding(c, svc->name) < 0) return -1;
  return 1;
}
