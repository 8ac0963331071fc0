// Administration commands: fan-out to the handlers, collection of their answers per
// administration client, the settings written straight into segment 1 (SET), statistics
// clearing, service and server suspension, and the relays to and from the listener.
#include "ovsvrtype.h"
#include "mox_admin.h"

#include <cstring>
#include <string>

#include "mox.h"
#include "mox_cloud.h"
#include "mox_log.h"
#include "mox_shm.h"
#include "mox_svc.h"
#include "ovcfg_keyword.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovsection.h"
#include "ovshm.h"
#include "ovstatus.h"

// Carries out the commands that administration clients send to the manager and brings the results
// back to them. admin_dispatch chooses a function by message type; that function changes the
// configuration image and answers at once, or queues messages for handlers, the listener or server
// processes with the client's slot in clid. Replies return through the same dispatch and are
// matched to the client by clid, then relayed or gathered in its accum_reqs entry until the
// expected number has come. init_accum_reqs needs tproc_size set beforehand, and
// release_accum_reqs must run while the leaving client's slot still has its type.
accum_reqs_t *accum_reqs = nullptr;
// Handlers still to answer the latest server SUSPEND. This is one value for the whole manager,
// unlike the per-client counts in accum_reqs: suspend_request_msg sets it to the number of
// messages queued, and suspend_reply_msg counts it down.
int outstanding_kiv_count = 0;

namespace {

// Option bits of a SERVER record that SET and SUSPEND act on.
// CACHEREFRESH flag: the body carries URL patterns.
constexpr int CACHEREFRESH_PATTERNS = 0x100000;
// FlowControl value that 0 stands for.
constexpr int FLOW_CONTROL_DEFAULT = 50;

// An index inside the table is not enough, because a slot with a negative descriptor counts as
// empty here. A clid in a late reply can name such a slot, its peer having closed in the meantime.
bool valid_slot(int i) { return i >= 0 && i < tproc_size && tproc[i].fd >= 0; }

bool is_admin(int i) { return valid_slot(i) && tproc[i].type == TPROC_ADM; }

// The status test leaves out handlers that have not registered yet, have announced their leave or
// are being awaited in a shutdown. A fan-out therefore neither sends to them nor counts them among
// the answers to wait for.
bool is_ready_kiv(int i) {
  return valid_slot(i) && tproc[i].type == TPROC_KIV && tproc[i].status == MOX_TPROC_REGISTERED;
}

// Gives 0 while the server records or the node record are not there, so a range test against this
// count fails for any index before _shmc.svr is read.
int svr_count() { return _shmc.svr != nullptr && _shmc.node != nullptr ? _shmc.node->svr_count : 0; }

int svc_slots() {
  return _shmc.svc != nullptr && _shmc.sysinfo != nullptr && _shmc.sysinfo->svc_alloc_count > 0
             ? _shmc.sysinfo->svc_alloc_count
             : 0;
}

accum_reqs_t *accum_of(int i) {
  // accum_reqs is indexed by peer slot, not by administration slot, so a clid from a reply can be
  // used directly. The result is null before init_accum_reqs has run and for a clid such as -1.
  if (accum_reqs == nullptr || i < 0 || i >= tproc_size) return nullptr;
  return &accum_reqs[i];
}

// An answer for slot i, which is no administration client now: true when one held the slot and
// left. A client that leaves before the answers to its command come is normal (it stopped
// waiting), so the answer is dropped with a trace line; an index no administration client ever
// held is an internal error, which the caller reports.
bool requester_left(int i, const char *what) {
  // Callers ask this after is_admin has refused the slot. The admin_left mark comes from
  // release_accum_reqs and outlives the connection, which is how an ordinary late answer is told
  // from a wrong index.
  const accum_reqs_t *a = accum_of(i);
  if (a == nullptr || a->admin_left == 0) return false;
  ovlog_trace("%s reply for tproci %d dropped: the administration client has left", what, i);
  return true;
}

// Besides freeing the records this ends the collection: with the count at 0 and asi null,
// info_svr_reply drops answers still on their way. Calling it on an empty entry does no harm.
void reset_si(accum_reqs_t &a) {
  if (a.asi != nullptr) OVMEM_FREE(a.asi);
  a.asi = nullptr;
  a.asicount = a.alloc_sicount = 0;
  a.si_request_kiv_count = 0;
}

void reset_ci(accum_reqs_t &a) {
  if (a.aci != nullptr) OVMEM_FREE(a.aci);
  a.aci = nullptr;
  a.acicount = a.alloc_cicount = 0;
  a.ci_request_kiv_count = 0;
}

// The line argument is the caller's __LINE__, so a failed allocation is logged with the place that
// asked for the message. The type field marks the manager as the sender. The result may be null,
// which send_to accepts.
header_t *new_header(int msgtype, int rcode, int line) {
  header_t *hp = _ovheader_msg_make(msgtype, rcode);
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_admin.cpp:%d", OVMSG_HDR_SIZE,
          line);
    return nullptr;
  }
  hp->type = TPROC_MOX;
  return hp;
}

// Same as new_header but with a body of len bytes; asize is set to that length as well, so callers
// must pass a len that matches the data.
header_t *new_message(int msgtype, int rcode, int len, const void *data, int line) {
  header_t *hp = _ovheader_msg_make_with_data(msgtype, rcode, len, data);
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_admin.cpp:%d",
          OVMSG_HDR_SIZE + len, line);
    return nullptr;
  }
  hp->type = TPROC_MOX;
  hp->asize = len;
  return hp;
}

// Takes over the message whatever happens: it is freed here when the slot is not valid and
// otherwise handed to ready_for_send_to_tproc. Callers must not use hp afterwards. A null hp from
// a failed allocation simply becomes -1, which lets callers pass on the result of new_message
// unchecked.
int send_to(int i, header_t *hp) {
  if (hp == nullptr) return -1;
  if (!valid_slot(i)) {
    OVMEM_FREE(hp);
    return -1;
  }
  return ready_for_send_to_tproc(&tproc[i], hp);
}

// The number of whole records of `size` bytes a reply really carries: the count it claims, cut
// to what its body holds (a handler's count is never trusted beyond its body).
int records_in(const header_t *hp, int claimed, int size) {
  // The division drops a partial record at the end. With records of 40 bytes, a body of 100 bytes
  // and a claim of 3, room is 100 / 40 = 2 and the result is 2; a claim of 1 stays 1, and a
  // negative claim or length gives 0.
  const int len = hp->svci.len > 0 ? hp->svci.len : 0;
  const int room = len / size;
  if (claimed < 0) claimed = 0;
  if (claimed > room) {
    ovlog_trace("records_in: msgtype=%d claims %d records, body holds %d", hp->msgtype, claimed, room);
    return room;
  }
  return claimed;
}

// A queue purge the manager starts itself (a server suspended with 503ResponseOnSuspend): no
// administration client waits for its answers.
void purge_queues(int option, int target) { send_to_all_kiv(-1, QPURGE, option, target, 0); }

// Answers a SET; a setting the manager made itself (i < 0) has nobody to tell.
int set_answer(int i, bool ok) {
  // The result says whether the setting was accepted, not whether the answer could be sent; the
  // return value of mox_answer is dropped on purpose of keeping the two apart.
  if (i < 0) return ok ? 1 : -1;
  mox_answer(i, ok ? ovmsg_reply_ok(SET) : ovmsg_reply_err(SET), 0, 0);
  return ok ? 1 : -1;
}

int unknown_field(int i, const char *code, const char *section, int fldi) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[%s] Internal error. Unknown fldi for %s. fldi=%d ", code, section, fldi);
  return set_answer(i, false);
}

int bad_index(int i, int section, int ind) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00170] Internal error. Invalid index for SET. section=%d, ind=%d ", section,
        ind);
  return set_answer(i, false);
}

std::string name_text(const header_t *hp) {
  // The length is bounded by the field size because a name that fills the whole field has no
  // terminating zero.
  return std::string(hp->svci.name, strnlen(hp->svci.name, sizeof hp->svci.name));
}

// Domain settings have no record index. Each case stores the value and decides whether the
// handlers must also get a message; the client is answered with success once the value is stored,
// however many handlers were reached.
int set_domain(int i, int fldi, int value) {
  domain_info_t *d = _shmc.domain;
  if (d == nullptr) return set_answer(i, false);
  bool forward = false;
  switch (fldi) {
    case DOMAIN_NLiveInq: d->nliveinq = value; break;
    case DOMAIN_NKivChkTime:
      // The comparison has to come before the assignment below, since it needs the old value. The
      // handlers are told of a changed interval only when the domain has more than one node.
      forward = d->nkivchkint != value && _shmc.sysinfo != nullptr && _shmc.sysinfo->node_count > 1;
      d->nkivchkint = value;
      break;
    case DOMAIN_CloudFriendWebServers:
      // The first scaling only sets the starting point; the handlers hear of growth after it.
      forward = value > d->cloud_friend_web_servers && cloud_webscale_started;
      d->cloud_friend_web_servers = value;
      // Set by the first SET of this field, whatever its value. Starting with the flag at 0 and a
      // stored count of 1: a SET to 3 is stored silently, a following 5 is forwarded because 5 >
      // 3, and a later 4 is stored without a message.
      cloud_webscale_started = 1;
      break;
    case DOMAIN_CloudFriendZsvServers:
      forward = value > d->cloud_friend_zsv_servers;
      d->cloud_friend_zsv_servers = value;
      break;
    case DOMAIN_CloudConnectionBalance: d->cloud_connection_balance = value; break;
    default: return unknown_field(i, "MOX-00019", "DOMAIN", fldi);
  }
  if (forward) send_to_all_kiv(-1, SET, SEC_DOMAIN, fldi, value);
  return set_answer(i, true);
}

int set_node(int i, int fldi, int value, int high) {
  node_info_t *n = _shmc.node;
  if (n == nullptr) return set_answer(i, false);
  bool forward = false;
  // Cache limits: the handlers must drop what they hold when a cache is switched off.
  auto cache_limit = [&](int32_t &field) {
    // Must be worked out before the field is overwritten. Going from 4096 to 0 sends a message,
    // 4096 to 1024 just stores the new limit, and 0 to 0 sends nothing because the value did not
    // change.
    forward = value <= 0 && field != value;
    field = value;
  };
  switch (fldi) {
    case NODE_KivQTimeout: n->kivq_timeout = value; break;
    case NODE_TimeOut: n->timeout = value; break;
    case NODE_InitialConnectionTimeout: n->initial_connection_timeout = value; break;
    case NODE_RequestHeaderTimeOut: n->request_header_timeout = value; break;
    case NODE_RequestBodyTimeOut: n->request_body_timeout = value; break;
    case NODE_MaxCacheMemorySize: cache_limit(n->max_cache_memory_size); break;
    case NODE_CacheEntry:
      // Unlike the size limits around it, any change of this value is forwarded, not just
      // switching it off.
      forward = n->cache_entry != value;
      n->cache_entry = value;
      break;
    case NODE_CacheMaxFileSize: cache_limit(n->cache_max_file_size); break;
    case NODE_CacheMaxCompressSize: cache_limit(n->cache_max_compress_size); break;
    case NODE_KeepAliveTimeout: n->keep_alive_timeout = value; break;
    case NODE_KeepAliveMax: n->keep_alive_max = value; break;
    case NODE_LimitRequestBody:
      // The limit is a 64-bit number sent in two halves. A limit of 5368709120 bytes arrives as
      // high = 1 and value = 1073741824, since 4294967296 + 1073741824 gives the total; both
      // halves must be stored together.
      n->limit_reqbody_high = high;
      n->limit_reqbody_low = value;
      break;
    case NODE_LimitRequestFields: n->limit_reqfields = value; break;
    case NODE_LimitRequestFieldSize: n->limit_reqfieldsize = value; break;
    case NODE_LimitRequestLine: n->limit_reqline = value; break;
    case NODE_RepeatableReadCountFromServer: n->repeatable_read_cnt_from_svr = value; break;
    case NODE_RepeatableWriteCountToClient: n->repeatable_write_cnt_to_cli = value; break;
    default: return unknown_field(i, "MOX-00020", "NODE", fldi);
  }
  // The forwarded message is laid out differently from the client's SET: the section is in rcode,
  // the field in svci.cd and the value in svci.flags. The requester is -1 because the client is
  // answered below without waiting for the handlers.
  if (forward) send_to_all_kiv(-1, SET, SEC_NODE, fldi, value);
  return set_answer(i, true);
}

int set_vhost(int i, int ind, int fldi, int value) {
  // The field is checked before the index, so an unknown field is reported as such even when the
  // index is wrong too. It also lets the last else below stand for VHOST_TimeOut alone; a new
  // field accepted here needs its own branch there.
  switch (fldi) {
    case VHOST_KeepAliveTimeout: case VHOST_KeepAliveMax: case VHOST_TimeOut: break;
    default: return unknown_field(i, "MOX-00021", "VHOST", fldi);
  }
  if (_shmc.vhost == nullptr || _shmc.node == nullptr || ind < 0 || ind >= _shmc.node->vhost_count)
    return bad_index(i, SEC_VHOST, ind);
  vhost_info_t &v = _shmc.vhost[ind];
  if (fldi == VHOST_KeepAliveTimeout) v.keep_alive_timeout = value;
  else if (fldi == VHOST_KeepAliveMax) v.keep_alive_max = value;
  else v.timeout = value;
  return set_answer(i, true);
}

int set_svrgroup(int i, int ind, int fldi, int value) {
  if (fldi != SVG_Load) return unknown_field(i, "MOX-00022", "SVRGROUP", fldi);
  if (_shmc.svg == nullptr || _shmc.node == nullptr || ind < 0 || ind >= _shmc.node->svg_count)
    return bad_index(i, SEC_SVRGROUP, ind);
  _shmc.svg[ind].load = value;
  return set_answer(i, true);
}

// Options of a server, by the value: 0 clears every bit, 1 to 5 toggle one option each.
int set_server_options(int i, int ind, svr_info_t &s, int value) {
  // Toggling means the result depends on the current state. From options 0, value 1 gives 1, value
  // 2 then gives 3, and value 1 again gives 2. A value outside 0 to 5 is traced and still answered
  // as success.
  switch (value) {
    case 0: s.options = 0; break;
    case 1: s.options ^= 1; break;
    case 2: s.options ^= 2; break;
    case 3:
      s.options ^= SVR_OPT_BLOCKLISTEN;
      // The bit has been flipped by now, so the listener is sent the new state: 1 when blocking
      // was just switched on, 0 when it was switched off. With no listener connected nothing is
      // sent, and the SET is answered all the same.
      blocklisten_request_msg(i, (s.options & SVR_OPT_BLOCKLISTEN) ? 1 : 0);
      break;
    case 4: s.options ^= SVR_OPT_IMAGECOMPRESS; break;
    case 5:
      s.options ^= SVR_OPT_503_ON_SUSPEND;
      // Requests queued for a suspended server would otherwise wait for its return.
      if ((s.options & SVR_OPT_503_ON_SUSPEND) && s.status == OVST_BLOCKED) purge_queues(OVADM_KIND_SERVER, ind);
      break;
    default:
      ovlog_trace("set_server_options: value=%d changes nothing", value);
      break;
  }
  return set_answer(i, true);
}

int set_server(int i, int ind, int fldi, int value) {
  // This first switch is the list of accepted fields, and the second one stores them. A new field
  // must go into both: added here alone, it would fall into the second switch's default and be
  // answered as success without being stored.
  switch (fldi) {
    case SVR_MaxProc: case SVR_MaxQCount: case SVR_ASQCount: case SVR_FlowControl: case SVR_MaxRestart:
    case SVR_HttpOutbufSize: case SVR_HttpInbufSize: case SVR_MaxRequests: case SVR_SvrChkTime: case SVR_Schedule:
    case SVR_Options: case SVR_FlexibleStickySessionRouting: case SVR_LBFactor:
      break;
    default: return unknown_field(i, "MOX-00024", "SERVER", fldi);
  }
  // Two tables are indexed below, the server records of the image and the manager's own mox_svr,
  // so the index must lie inside both.
  if (ind < 0 || ind >= svr_count() || mox_svr == nullptr || ind >= mox_svr_count) return bad_index(i, SEC_SERVER, ind);
  svr_info_t &s = _shmc.svr[ind];
  switch (fldi) {
    // The bound is taken from mox_svr and not from s.maxproc, which this case itself changes. With
    // a bound of 10, a SET to 4 followed by a SET to 8 is accepted, while 12 is refused and leaves
    // the record as it was.
    case SVR_MaxProc:
      // The process slots of a server were laid out for its configured MaxProc; more would
      // overrun them.
      if (value > mox_svr[ind].maxproc) {
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[MOX-00023] Internal error. Invalid set request. Section=SERVER, name=MaxProc. The new value (%d) cannot "
              "be greater than the current MaxProc (%d). ",
              value, mox_svr[ind].maxproc);
        return set_answer(i, false);
      }
      s.maxproc = value;
      break;
    case SVR_MaxQCount: s.maxqcount = value; break;
    case SVR_ASQCount: s.asqcount = value; break;
    case SVR_FlowControl: s.flow_control = value == 0 ? FLOW_CONTROL_DEFAULT : value; break;
    case SVR_MaxRestart: s.maxrestart = value; break;
    case SVR_HttpOutbufSize: s.http_outbuf_size = value; break;
    case SVR_HttpInbufSize: s.http_inbuf_size = value; break;
    case SVR_MaxRequests: s.maxrequests = value; break;
    // SvrChkTime has no field of its own name in the server record; it is kept in
    // keep_alive_timeout.
    case SVR_SvrChkTime: s.keep_alive_timeout = value; break;
    case SVR_Schedule: s.schedule = value; break;
    // Returns directly because set_server_options sends the answer itself; falling through to the
    // end would answer the client twice.
    case SVR_Options: return set_server_options(i, ind, s, value);
    case SVR_FlexibleStickySessionRouting: s.flexible_sticky_session_routing = value; break;
    case SVR_LBFactor: s.lb_factor = value; break;
    default: break;
  }
  return set_answer(i, true);
}

int set_service(int i, int ind, int fldi, int value) {
  if (fldi != SVC_Priority && fldi != SVC_SvcTime) return unknown_field(i, "MOX-00025", "SERVICE", fldi);
  if (ind < 0 || ind >= svc_slots()) return bad_index(i, SEC_SERVICE, ind);
  if (fldi == SVC_Priority) _shmc.svc[ind].priority = value;
  else _shmc.svc[ind].svctime = value;
  return set_answer(i, true);
}

int set_uri(int i, int ind, int fldi, const std::string &name) {
  if (fldi != URI_LBSvgName && fldi != URI_SvrName) return unknown_field(i, "MOX-00154", "URI", fldi);
  const int uris = _shmc.sysinfo != nullptr ? _shmc.sysinfo->uri_count : 0;
  if (_shmc.uri == nullptr || ind < 0 || ind >= uris) return bad_index(i, SEC_URI, ind);
  // The change is made in the service record that the URI points to, not in the URI record. Other
  // URIs with the same svci therefore change their server group or server with it. The index is
  // checked again because it comes from the record and not from the request.
  const int svci = _shmc.uri[ind].svci;
  if (svci < 0 || svci >= svc_slots()) return bad_index(i, SEC_URI, ind);
  if (fldi == URI_LBSvgName) {
    const int svgi = _get_svgi_by_svgname(name.c_str());
    if (svgi < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00176] Internal error. Invalid set request. No such SVRGROUP (%s). ",
            name.c_str());
      return set_answer(i, false);
    }
    _shmc.svc[svci].svgno = svgi;
  } else {
    const int svri = _get_svri_by_svrname(name.c_str());
    if (svri == -1) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00177] Internal error. Invalid set request. No such SERVER (%s). ",
            name.c_str());
      return set_answer(i, false);
    }
    _shmc.svc[svci].svri = svri;
  }
  return set_answer(i, true);
}

int set_tcpgw(int i, int ind, int fldi, int value) {
  if (fldi != TCPGW_TimeOut && fldi != TCPGW_ConnectTimeOut) return unknown_field(i, "MOX-00026", "TCPGW", fldi);
  const int count = _shmc.sysinfo != nullptr ? _shmc.sysinfo->tcpgw_count : 0;
  if (_shmc.tcpgw == nullptr || ind < 0 || ind >= count) return bad_index(i, SEC_TCPGW, ind);
  if (fldi == TCPGW_TimeOut) _shmc.tcpgw[ind].timeout = value;
  else _shmc.tcpgw[ind].connect_timeout = value;
  return set_answer(i, true);
}

int set_loglevel(int i, int ind, int fldi, int value, int high) {
  if (_shmc.loglevel == nullptr || ind < 0 || ind >= OVLOGGER_COUNT) return bad_index(i, SEC_LOGLEVEL, ind);
  loglevel_info &row = _shmc.loglevel[ind];
  switch (fldi) {
    case LOGLEVEL_Level:
      // The level is left to ovlog_set_loglevel to judge and store, and a negative result means it
      // was refused. The other fields are written into the row without such a check.
      if (ovlog_set_loglevel(_shmc.loglevel, ind, value, 1) < 0) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00178] Internal error. Invalid log level for SET. logger=%d, level=%d ",
              ind, value);
        return set_answer(i, false);
      }
      break;
    case LOGLEVEL_Options: row.flags = value; break;
    case LOGLEVEL_RotateBySeconds: row.rotatebyseconds = value; break;
    case LOGLEVEL_RotateByFileSize:
      // A 64-bit file size in two halves, split in the same way as the request body limit in
      // set_node.
      row.rotatebyfilesize_high = high;
      row.rotatebyfilesize_low = value;
      break;
    default: break;  // no other logger field is set at run time
  }
  return set_answer(i, true);
}

}  // namespace

// --- Collections ---

int init_accum_reqs() {
  // One entry for each peer slot, so that the slot number serves as the index. At least one entry
  // is allocated even when tproc_size is 0, which keeps a null result meaning failure.
  const size_t size = sizeof(accum_reqs_t) * (size_t)(tproc_size > 0 ? tproc_size : 1);
  accum_reqs = static_cast<accum_reqs_t *>(OVMEM_ALLOC(size, "accum_reqs", OVMEM_INIT));
  if (accum_reqs == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_admin.cpp:%d", (int)size, __LINE__);
    return -1;
  }
  // Zeroed entries are the idle state the other functions expect: null buffers, which reset_si and
  // reset_ci can take, counts of 0 and admin_left not set.
  std::memset(accum_reqs, 0, size);
  outstanding_kiv_count = 0;
  return 1;
}

void release_accum_reqs(int i) {
  accum_reqs_t *a = accum_of(i);
  if (a == nullptr) return;
  // The slot's type must still be TPROC_ADM at this point. If the slot were cleared first, the
  // mark would not be set, and answers arriving later would be logged as internal errors instead
  // of being dropped quietly.
  if (tproc != nullptr && tproc[i].type == TPROC_ADM) a->admin_left = 1;
  reset_si(*a);
  reset_ci(*a);
  // With this count and those of the two INFO collections at 0, a late reply finds nothing to add
  // to, even if another administration client has taken the slot by then.
  a->qp_request_kiv_count = 0;
  a->aqpcount = 0;
}

// --- Fan-out ---

int send_to_all_kiv(int requester, int msgtype, int data1, int data2, int data3) {
  return send_to_all_kiv_with_data(requester, msgtype, data1, data2, data3, 0, nullptr);
}

// Puts data1 into rcode, data2 into svci.cd, data3 into svci.flags and the requester into clid,
// which the reply functions use to find the client. Returns the number of messages queued, which
// callers use as the number of answers to expect; 0 means no ready handler took one.
int send_to_all_kiv_with_data(int requester, int msgtype, int data1, int data2, int data3, int len, const void *data) {
  // A null data pointer with a length, or a negative length, is sent as a message without a body.
  if (len < 0 || data == nullptr) len = 0;
  int queued = 0;
  for (int k = 0; k <= mox_tproc_maxi; ++k) {
    if (!is_ready_kiv(k)) continue;
    header_t *hp = new_message(msgtype, data1, len, data, __LINE__);
    // Handlers in lower slots may already have their message when this returns -1. Callers treat
    // -1 like 0 and start no collection, so answers from those handlers find no count to reduce.
    if (hp == nullptr) return -1;
    hp->svci.cd = data2;
    hp->svci.flags = data3;
    hp->clid = requester;
    if (ready_for_send_to_tproc(&tproc[k], hp) >= 0) queued++;
  }
  return queued;
}

// Sends a header without a body. The result is -1 when the slot is no longer in use or no message
// could be made.
int mox_answer(int i, int msgtype, int rcode, int cd) {
  if (!valid_slot(i)) return -1;
  header_t *hp = new_header(msgtype, rcode, __LINE__);
  if (hp == nullptr) return -1;
  hp->svci.cd = cd;
  return send_to(i, hp);
}

// --- SUSPEND and RESUME ---

int suspend_request_msg(int i, header_t *hp) {
  if (!valid_slot(i) || tproc[i].type != TPROC_ADM) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00015] Internal error. Received SUSPEND from non-admin process. ");
    return -1;
  }
  const int kind = hp->rcode;
  const int target = hp->svci.cd;
  ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-01015] Received SUSPEND Request.  OptionType = %d, OptionTargetIndex=%d.",
        kind, target);
  // Suspending a service changes just its record in the image, so it is answered at once. A server
  // also needs the handlers to act, and its answer waits for them in suspend_reply_msg.
  if (kind == OVADM_KIND_SERVICE) {
    if (target < 0 || target >= svc_slots()) return mox_answer(i, ovmsg_reply_err(SUSPEND), kind, target);
    _shmc.svc[target].status = OVST_BLOCKED;
    return mox_answer(i, ovmsg_reply_ok(SUSPEND), kind, target);
  }
  if (target < 0 || target >= svr_count()) return mox_answer(i, ovmsg_reply_err(SUSPEND), kind, target);
  svr_info_t &s = _shmc.svr[target];
  s.status = OVST_BLOCKED;
  const int sent = send_to_all_kiv(i, SUSPEND, kind, target, 0);
  if (sent <= 0) {
    // Nobody will answer: the server stays suspended, and the client hears it at once.
    outstanding_kiv_count = 0;
    return mox_answer(i, ovmsg_reply_err(SUSPEND), kind, target);
  }
  // From here the client's answer depends on the replies: with 3 messages queued, the first two
  // replies lower the count to 2 and 1, and the third is passed on to the client.
  outstanding_kiv_count = sent;
  // Queued after the SUSPEND, when the server is already marked as blocked. The purge runs with
  // requester -1, so its replies do not mix with the count kept for the SUSPEND.
  if (s.options & SVR_OPT_503_ON_SUSPEND) purge_queues(kind, target);
  return 1;
}

int suspend_reply_msg(int i, header_t *hp) {
  if (!valid_slot(i) || tproc[i].type != TPROC_KIV) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00017] Internal error. Received SUSPEND reply from non-KIV process. ");
    return -1;
  }
  if (outstanding_kiv_count <= 0) {
    ovlog_trace("suspend_reply_msg: no SUSPEND is waiting for answers");
    return 0;
  }
  // Earlier replies are just counted. The client gets the type, rcode and target of the last one,
  // so the clid is not looked at before then.
  if (--outstanding_kiv_count > 0) return 1;
  if (!is_admin(hp->clid)) {
    if (requester_left(hp->clid, "SUSPEND")) return 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00018] Internal error. Invalid tproci (%d). Discard the SUSPEND reply message. ",
          hp->clid);
    return -1;
  }
  return mox_answer(hp->clid, hp->msgtype, hp->rcode, hp->svci.cd);
}

int resume_request_msg(int i, header_t *hp) {
  if (!valid_slot(i) || tproc[i].type != TPROC_ADM) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00016] Internal error. Received RESUME from non-admin process. ");
    return -1;
  }
  const int kind = hp->rcode;
  const int target = hp->svci.cd;
  ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-01016] Received RESUME Request.  OptionType = %d,  OptionTargetIndex=%d.",
        kind, target);
  if (kind == OVADM_KIND_SERVICE) {
    if (target < 0 || target >= svc_slots()) return mox_answer(i, ovmsg_reply_err(RESUME), kind, target);
    svc_info_t &svc = _shmc.svc[target];
    // The service is ready again only when a process of its server can take requests.
    int ready = 0;
    // A service without a valid server, or one asked for before the process table exists, keeps
    // ready at 0. RESUME still answers with success in that case, and the service is left not
    // ready.
    if (svc.svri >= 0 && svc.svri < svr_count() && _shms.spr != nullptr) {
      const svr_info_t &s = _shmc.svr[svc.svri];
      // starti and endi are both part of the server's range. With starti 4, endi 6 and 6 slots in
      // all, slots 4 and 5 are looked at and the slot count stops the loop before 6. A negative
      // starti means no slot is looked at.
      for (int k = s.starti; k >= 0 && k <= s.endi && k < mox_spr_count; ++k)
        if (_shms.spr[k].status == 1) {
          ready = 1;
          break;
        }
    }
    svc.status = ready;
  } else {
    if (target < 0 || target >= svr_count()) return mox_answer(i, ovmsg_reply_err(RESUME), kind, target);
    _shmc.svr[target].status = 1;
    // The answer below does not wait for the handlers, so no count is set here, unlike for
    // SUSPEND.
    send_to_all_kiv(i, RESUME, kind, target, 0);
  }
  return mox_answer(i, ovmsg_reply_ok(RESUME), kind, target);
}

// --- INFO ---

int info_request_msg(int i, header_t *hp) {
  accum_reqs_t *a = accum_of(i);
  const int option = hp->rcode;
  switch (option) {
    case 4: {
      if (a == nullptr) return -1;
      // A new INFO ends an unfinished one of the same client, so that old records are not mixed
      // into the new answer.
      reset_si(*a);
      const int svri = hp->svci.cd;
      if (svri != -1 && (svri < 0 || svri >= svr_count())) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00179] Internal error. Invalid server index for INFO. svri=%d ", svri);
        return mox_answer(i, ovmsg_reply_err(INFO), option, svri);
      }
      const int sent = send_to_all_kiv(i, INFO, 4, svri, 0);
      if (sent <= 0) return mox_answer(i, ovmsg_reply_err(INFO), option, svri);
      const int per = svri == -1 ? svr_count() : 1;
      // The requests go out first because the buffer size depends on how many handlers were
      // reached. With 3 handlers and 5 servers, svri -1 makes room for 15 records, while a single
      // server makes room for 3.
      const int room = sent * per;
      const size_t size = sizeof(siout_s) * (size_t)(room > 0 ? room : 1);
      a->asi = static_cast<siout_s *>(OVMEM_ALLOC(size, "info_svr", OVMEM_GENERAL));
      if (a->asi == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d procmsg.c:1757", (int)size);
        return -1;
      }
      a->alloc_sicount = room;
      // Set last, once the buffer exists. If the allocation failed, the count is still 0 and the
      // replies already asked for are dropped by info_svr_reply.
      a->si_request_kiv_count = sent;
      return 1;
    }
    case 7: {
      if (a == nullptr) return -1;
      reset_ci(*a);
      const int sent = send_to_all_kiv(i, INFO, 7, 0, hp->svci.flags);
      if (sent <= 0) return mox_answer(i, ovmsg_reply_err(INFO), option, 0);
      // No buffer is made here, because the number of client records is not known before the first
      // reply; info_cli_reply allocates it then.
      a->ci_request_kiv_count = sent;
      return 1;
    }
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00028] Internal error. Unknown option for INFO request. opt=%d. ", option);
      return -1;
  }
}

namespace {

int info_svr_reply(header_t *hp) {
  const int clid = hp->clid;
  if (!is_admin(clid)) {
    if (requester_left(clid, "INFO (server)")) return 0;
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00032] Internal error. Invalid tproci (%d). Discard INFO (server) reply message. ", clid);
    return -1;
  }
  accum_reqs_t &a = accum_reqs[clid];
  // Both tests are needed: the count tells whether answers are awaited, and the buffer is what the
  // copy below writes to.
  if (a.si_request_kiv_count <= 0 || a.asi == nullptr) {
    ovlog_trace("info_svr_reply: no INFO (server) collection for tproci %d", clid);
    return 0;
  }
  auto *rec = reinterpret_cast<siout_s *>(hp + 1);
  const int count = records_in(hp, hp->etc, (int)sizeof(siout_s));
  const int svri = hp->svci.cd;
  // The counters come from mox_svr while the records follow the image, so the smaller of the two
  // counts limits the index into both.
  const int servers = svr_count() < mox_svr_count ? svr_count() : mox_svr_count;
  if (svri >= 0) {
    // The restart counters are kept by the manager, so they are written over whatever the handler
    // put into its record before the record is copied. A reply about one server has its record
    // first, whatever the server's index.
    if (count > 0 && svri < servers) {
      rec[0].rscount = mox_svr[svri].rscount;
      rec[0].rbcount = mox_svr[svri].rbcount;
    }
  } else {
    // In a reply about all servers the position is the server index: record k receives the
    // counters of server k.
    for (int k = 0; k < count && k < servers; ++k) {
      rec[k].rscount = mox_svr[k].rscount;
      rec[k].rbcount = mox_svr[k].rbcount;
    }
  }
  // Keeps the copy inside the buffer allocated for the request. With room for 15 records, 12 of
  // them used and a reply of 5, just 3 are taken.
  int take = a.alloc_sicount - a.asicount;
  if (take > count) take = count;
  if (take > 0) {
    std::memcpy(a.asi + a.asicount, rec, sizeof(siout_s) * (size_t)take);
    a.asicount += take;
  }
  if (--a.si_request_kiv_count > 0) return 1;

  // The answer holds the handlers' records one after another in order of arrival, not summed, with
  // the number of records in svci.cd. It must be built before reset_si frees the records it is
  // made from.
  header_t *rp = new_message(ovmsg_reply_ok(INFO), 4, (int)sizeof(siout_s) * a.asicount, a.asi, __LINE__);
  if (rp != nullptr) rp->svci.cd = a.asicount;
  reset_si(a);
  return send_to(clid, rp);
}

int info_cli_reply(header_t *hp) {
  const int clid = hp->clid;
  if (!is_admin(clid)) {
    if (requester_left(clid, "INFO (client)")) return 0;
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00030] Internal error. Invalid tproci (%d). Discard INFO (client) reply message. ", clid);
    return -1;
  }
  accum_reqs_t &a = accum_reqs[clid];
  if (a.ci_request_kiv_count <= 0) {
    ovlog_trace("info_cli_reply: no INFO (client) collection for tproci %d", clid);
    return 0;
  }
  const int count = records_in(hp, hp->etc, (int)sizeof(ciout_s));
  const auto *rec = reinterpret_cast<const ciout_s *>(hp + 1);

  // A single handler's answer goes through as it is.
  if (a.ci_request_kiv_count == 1 && a.aci == nullptr) {
    // This branch is reached only when a single handler was asked. With several, the first reply
    // allocates aci even if it carries no records, so aci is no longer null when the count reaches
    // 1.
    a.ci_request_kiv_count = 0;
    header_t *rp;
    if (hp->svci.len > 0) {
      rp = new_message(hp->msgtype, 0, (int)sizeof(ciout_s) * count, rec, __LINE__);
      if (rp != nullptr) rp->svci.cd = count;
    } else {
      rp = new_header(hp->msgtype, 7, __LINE__);
    }
    return send_to(clid, rp);
  }

  // Selects the wording of the log message below and nothing else.
  const bool last = a.ci_request_kiv_count == 1;
  if (a.aci == nullptr) {
    // Guesses the total from the first reply, with spare room. With 3 handlers asked and 5 records
    // in the first reply this gives (5 + 10) * (3 + 1) = 60. The added 10 also keeps the size
    // above zero when the first reply is empty.
    const int room = (count + 10) * (a.ci_request_kiv_count + 1);
    const size_t size = sizeof(ciout_s) * (size_t)room;
    a.aci = static_cast<ciout_s *>(OVMEM_ALLOC(size, "info_cli", OVMEM_GENERAL));
    if (a.aci == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d procmsg.c:1696", (int)size);
      reset_ci(a);
      return -1;
    }
    a.alloc_cicount = room;
  } else if (a.acicount + count > a.alloc_cicount) {
    // Makes room for what has come plus 10 records for each handler still to answer after this
    // one. With 55 of 60 used and a last reply of 7, room becomes 55 + 7 + 10 * 0 = 62.
    const int room = a.acicount + count + 10 * (a.ci_request_kiv_count - 1);
    const size_t size = sizeof(ciout_s) * (size_t)room;
    auto *grown = static_cast<ciout_s *>(OVMEM_REALLOC(a.aci, size, "info_cli", OVMEM_GENERAL));
    if (grown == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, last ? "[MOX-00031] realloc failed. size=%d procmsg.c:1712"
                                                : "[MOX-00031] realloc failed. size=%d procmsg.c:1670",
            (int)size);
      // The old buffer is still held when the reallocation fails, so it is freed here together
      // with the collection. Replies that follow find the count at 0 and are dropped.
      reset_ci(a);
      return -1;
    }
    a.aci = grown;
    a.alloc_cicount = room;
  }
  if (count > 0) {
    std::memcpy(a.aci + a.acicount, rec, sizeof(ciout_s) * (size_t)count);
    a.acicount += count;
  }
  // An empty reply counts too; otherwise a handler without clients would keep the collection open.
  if (--a.ci_request_kiv_count > 0) return 1;

  header_t *rp = new_message(ovmsg_reply_ok(INFO), 7, (int)sizeof(ciout_s) * a.acicount, a.aci, __LINE__);
  if (rp != nullptr) rp->svci.cd = a.acicount;
  reset_ci(a);
  return send_to(clid, rp);
}

}  // namespace

// The rcode repeats the option of the request, 4 for servers and 7 for clients, and decides how
// the body is read. Success and error replies both come this way.
int info_reply_msg(header_t *hp) {
  switch (hp->rcode) {
    case 4: return info_svr_reply(hp);
    case 7: return info_cli_reply(hp);
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00029] Internal error. Unknown option for INFO reply. opt=%d. ", hp->rcode);
      return -1;
  }
}

// --- QPURGE ---

int qpurge_request_msg(int i, header_t *hp) {
  accum_reqs_t *a = accum_of(i);
  if (a == nullptr) return -1;
  // The sum and the count start again from 0, so a new QPURGE replaces one of the same client that
  // has not finished.
  a->aqpcount = 0;
  a->qp_request_kiv_count = 0;
  const int sent = send_to_all_kiv(i, QPURGE, hp->rcode, hp->svci.cd, 0);
  if (sent <= 0) return mox_answer(i, ovmsg_reply_err(QPURGE), hp->rcode, hp->svci.cd);
  a->qp_request_kiv_count = sent;
  return 1;
}

int qpurge_reply_msg(header_t *hp) {
  const int clid = hp->clid;
  // Replies to purge_queues carry the requester -1 it was sent with. They are taken out before the
  // client check, which would log them as an internal error.
  if (clid == -1) {
    ovlog_trace("qpurge_reply_msg: purge of the manager's own, purged=%d", hp->etc);
    return 0;
  }
  if (!is_admin(clid)) {
    if (requester_left(clid, "QPURGE")) return 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00033] Internal error. Invalid tproci (%d). Discard QPURGE reply message. ",
          clid);
    return -1;
  }
  accum_reqs_t &a = accum_reqs[clid];
  if (a.qp_request_kiv_count <= 0) {
    ovlog_trace("qpurge_reply_msg: no QPURGE collection for tproci %d", clid);
    return 0;
  }
  // The number of purged requests in each reply is added up. Replies of 4, 0 and 7 give the client
  // one answer with 11 in svci.cd. Values below 0 are left out of the sum.
  if (hp->etc > 0) a.aqpcount += hp->etc;
  if (--a.qp_request_kiv_count > 0) return 1;
  const int total = a.aqpcount;
  a.aqpcount = 0;
  return mox_answer(clid, hp->msgtype, 0, total);
}

// --- DISCON ---

int discon_request_msg(int i, header_t *hp) {
  // n is a position among the ready handlers in slot order, counted from 0, and not a peer slot.
  // With ready handlers in slots 3, 5 and 8, n = 1 selects slot 5. A negative n, or one past the
  // last ready handler, ends in the error answer.
  const int n = hp->rcode;
  int seen = 0;
  for (int k = 0; k <= mox_tproc_maxi && n >= 0; ++k) {
    if (!is_ready_kiv(k)) continue;
    if (seen++ != n) continue;
    header_t *dp = new_header(DISCON, n, __LINE__);
    if (dp == nullptr) return mox_answer(i, ovmsg_reply_err(DISCON), OVRC_NO_SUCH_KIV, hp->svci.cd);
    dp->svci.cd = hp->svci.cd;
    dp->svci.flags = hp->svci.flags;
    // The client's slot travels with the request so that discon_reply_msg can pass the handler's
    // reply back to it.
    dp->clid = i;
    return send_to(k, dp);
  }
  return mox_answer(i, ovmsg_reply_err(DISCON), OVRC_NO_SUCH_KIV, hp->svci.cd);
}

int discon_reply_msg(header_t *hp) {
  if (!is_admin(hp->clid)) {
    if (requester_left(hp->clid, "DISCON")) return 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00034] Internal error. Invalid tproci (%d). Discard DISCON reply message. ",
          hp->clid);
    return -1;
  }
  return mox_answer(hp->clid, hp->msgtype, hp->rcode, hp->svci.cd);
}

// --- Client listening ---

int clilisten_request_msg(int i, header_t *hp) {
  int told = 0;
  for (int k = 0; k <= mox_tproc_maxi; ++k) {
    // Unlike the other fan-outs, this one goes to the listener as well as to the handlers, so it
    // tests the slots itself and does not use send_to_all_kiv.
    if (k == i || !valid_slot(k) || tproc[k].status != MOX_TPROC_REGISTERED) continue;
    if (tproc[k].type != TPROC_PYL && tproc[k].type != TPROC_KIV) continue;
    header_t *cp = new_header(CLILISTEN, hp->rcode, __LINE__);
    if (cp == nullptr) return mox_answer(i, ovmsg_reply_err(CLILISTEN), hp->rcode, hp->svci.cd);
    cp->svci.flags = hp->svci.flags;
    cp->svci.cd = hp->svci.cd;
    cp->clid = i;
    // The first failure ends the loop with an error answer, though processes in lower slots have
    // already been told. When all goes well nothing is answered here; clilisten_reply_msg does
    // that.
    if (ready_for_send_to_tproc(&tproc[k], cp) < 0)
      return mox_answer(i, ovmsg_reply_err(CLILISTEN), hp->rcode, hp->svci.cd);
    told++;
  }
  if (told == 0) return mox_answer(i, ovmsg_reply_err(CLILISTEN), hp->rcode, hp->svci.cd);
  return 1;
}

int clilisten_reply_msg(header_t *hp) {
  if (!is_admin(hp->clid)) {
    if (requester_left(hp->clid, "CLILISTEN")) return 0;
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00035] Internal error. Invalid tproci (%d). Discard CLILISTEN reply message. ", hp->clid);
    return -1;
  }
  // The rcode for the client is this node's status, read from the shared table when the reply
  // arrives, and not the rcode of the reply. It stays 0 when that table or the node index is not
  // available.
  int status = 0;
  if (_shms.node != nullptr && mox_node_index >= 0) status = _shms.node[mox_node_index].status;
  return mox_answer(hp->clid, hp->msgtype, status, hp->svci.cd);
}

int blocklisten_request_msg(int requester, int value) {
  // This is -1 while no listener is registered, which valid_slot refuses; the result 0 then means
  // that nothing was sent.
  const int p = mox_pyl.tproci;
  if (!valid_slot(p)) return 0;
  header_t *hp = new_header(BLOCKLISTEN, value, __LINE__);
  if (hp == nullptr) return -1;
  hp->clid = requester;
  return send_to(p, hp);
}

int blocklisten_reply_msg(header_t *hp) {
  // The reply is not passed on, because the client already had its answer from the SET that
  // flipped the option.
  if (is_admin(hp->clid)) return 1;
  if (requester_left(hp->clid, "BLOCKLISTEN")) return 0;
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[MOX-00152] Internal error. Invalid tproci (%d). Discard BLOCKLISTEN reply message. ", hp->clid);
  return -1;
}

// --- Fan-outs answered at once ---

int cacherefresh_request_msg(int i, header_t *hp) {
  const int flags = hp->svci.flags;
  int sent;
  // The body is forwarded only when the flag says it holds patterns and there is one; otherwise
  // the handlers get the flags alone. The flags are passed on unchanged in both cases.
  if ((flags & CACHEREFRESH_PATTERNS) && hp->svci.len > 0)
    sent = send_to_all_kiv_with_data(i, CACHEREFRESH, 0, 0, flags, hp->svci.len, hp + 1);
  else
    sent = send_to_all_kiv(i, CACHEREFRESH, 0, 0, flags);
  // Success means that at least one handler's message was queued, not that the refresh is done.
  return mox_answer(i, sent > 0 ? ovmsg_reply_ok(CACHEREFRESH) : ovmsg_reply_err(CACHEREFRESH), 0, 0);
}

int logsync_request_msg(int i, header_t *) {
  // The manager writes out its own log before it asks the others to. Server processes are asked
  // only after at least one handler's message was queued.
  flush_log(1);
  int servers = 0;
  if (send_to_all_kiv(i, LOGSYNC, 0, 0, 0) > 0) {
    for (int k = 0; k <= mox_tproc_maxi; ++k) {
      if (!valid_slot(k) || tproc[k].type != TPROC_SVR || tproc[k].status != MOX_TPROC_REGISTERED) continue;
      header_t *hp = new_header(LOGSYNC, 0, __LINE__);
      if (hp == nullptr) break;
      hp->clid = i;
      if (ready_for_send_to_tproc(&tproc[k], hp) >= 0) servers++;
    }
  }
  return mox_answer(i, servers > 0 ? ovmsg_reply_ok(LOGSYNC) : ovmsg_reply_err(LOGSYNC), 0, 0);
}

int clear_request_msg(int i, header_t *hp) {
  // The fields are used the other way round from SUSPEND and RESUME: the kind is in svci.cd and
  // the server index in rcode. The index matters only when a single server is cleared.
  const int kind = hp->svci.cd;
  int cleared;
  if (kind == OVADM_CLEAR_ALL) {
    cleared = clear_all_svr_stat();
  } else if (kind == OVADM_CLEAR_SERVER && hp->rcode >= 0 && hp->rcode < svr_count()) {
    cleared = clear_svr_stat(hp->rcode);
  } else {
    return mox_answer(i, ovmsg_reply_err(CLEAR), 0, kind);
  }
  return mox_answer(i, ovmsg_reply_ok(CLEAR), cleared, kind);
}

int dump_kivinfo_request_msg(int i, header_t *hp) {
  const int sent = send_to_all_kiv(i, DUMP_KIVINFO, 0, 0, hp->svci.flags);
  return mox_answer(i, sent > 0 ? ovmsg_reply_ok(DUMP_KIVINFO) : ovmsg_reply_err(DUMP_KIVINFO), 0, 0);
}

int ttl_dns_resolve_broadcast_to_kiv(header_t *hp) {
  const int len = hp->svci.len > 0 ? hp->svci.len : 0;
  int sent = 0;
  for (int k = 0; k <= mox_tproc_maxi; ++k) {
    // Handler 0 resolved the address itself.
    if (!is_ready_kiv(k) || tpx[k].index == 0) continue;
    const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(len);
    auto *cp = static_cast<header_t *>(OVMEM_ALLOC(size, "dns_resolve", OVMEM_HEADER));
    if (cp == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_admin.cpp:%d", (int)size, __LINE__);
      return -1;
    }
    // The received message is copied whole, so header fields that new_message would not set also
    // reach the handlers. The three fields set next must follow the copy, which would overwrite
    // them. Each handler needs a copy of its own because sending hands the message over.
    std::memcpy(cp, hp, size);
    cp->msgtype = DNS_RESOLVE;
    cp->type = TPROC_MOX;
    cp->asize = len;
    if (ready_for_send_to_tproc(&tproc[k], cp) >= 0) sent++;
  }
  return sent;
}

// --- SET ---

int set_request_msg(int i, header_t *hp) {
  // The client's SET uses header fields for other purposes: the section is in rcode, the field in
  // etc, the record index in svci.cd, the value in svci.flags and the upper half of a 64-bit value
  // in txclii. A name, used for URI settings, is in svci.name.
  const int section = hp->rcode;
  const int fldi = hp->etc;
  const int ind = hp->svci.cd;
  const int value = hp->svci.flags;
  const int high = hp->txclii;
  const std::string name = name_text(hp);
  // The lower half goes through uint32_t so that its sign is not spread over the upper half: high
  // 0 with value -1073741824 is logged as 3221225472.
  ovlog_trace("set_request_msg: section=%d, fldi=%d, ind=%d, value=%d, lvalue=%lld, svalue=%s", section, fldi, ind, value,
              (long long)(((uint64_t)(uint32_t)high << 32) | (uint32_t)value), name.c_str());
  switch (section) {
    case SEC_DOMAIN: return set_domain(i, fldi, value);
    case SEC_NODE: return set_node(i, fldi, value, high);
    case SEC_VHOST: return set_vhost(i, ind, fldi, value);
    case SEC_SVRGROUP: return set_svrgroup(i, ind, fldi, value);
    case SEC_SERVER: return set_server(i, ind, fldi, value);
    case SEC_SERVICE: return set_service(i, ind, fldi, value);
    case SEC_URI: return set_uri(i, ind, fldi, name);
    case SEC_TCPGW: return set_tcpgw(i, ind, fldi, value);
    case SEC_LOGLEVEL: return set_loglevel(i, ind, fldi, value, high);
    case SEC_PLUGIN:
      // The manager keeps nothing for this section itself; the field and value are passed to the
      // handlers, and the client is told of success even if none is ready.
      send_to_all_kiv(-1, SET, SEC_PLUGIN, fldi, value);
      return set_answer(i, true);
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00027] Internal error. Unknown section %d. ", section);
      return set_answer(i, false);
  }
}

// --- Dispatch ---

int admin_dispatch(int i, header_t *hp) {
  // Returns 1 when the message type belongs to these commands, even if the function called
  // reported a failure, and 0 so that the caller can try elsewhere. The reply types are case
  // labels, so ovmsg_reply_ok and ovmsg_reply_err must be usable at compile time and give values
  // that do not collide.
  switch (hp->msgtype) {
    case SUSPEND: suspend_request_msg(i, hp); return 1;
    case RESUME: resume_request_msg(i, hp); return 1;
    case INFO: info_request_msg(i, hp); return 1;
    case SET: set_request_msg(i, hp); return 1;
    case QPURGE: qpurge_request_msg(i, hp); return 1;
    case DISCON: discon_request_msg(i, hp); return 1;
    case CFGADD: cfgadd_request_msg(i, hp); return 1;
    case CLILISTEN: clilisten_request_msg(i, hp); return 1;
    case CACHEREFRESH: cacherefresh_request_msg(i, hp); return 1;
    case LOGSYNC: logsync_request_msg(i, hp); return 1;
    case CLEAR: clear_request_msg(i, hp); return 1;
    case SVC_REGISTER: svc_reg_msg(i, hp); return 1;
    case DUMP_KIVINFO: dump_kivinfo_request_msg(i, hp); return 1;
    case DNS_RESOLVE_RESULT: ttl_dns_resolve_broadcast_to_kiv(hp); return 1;
    case ovmsg_reply_ok(SUSPEND): suspend_reply_msg(i, hp); return 1;
    case ovmsg_reply_ok(INFO):
    case ovmsg_reply_err(INFO): info_reply_msg(hp); return 1;
    case ovmsg_reply_ok(QPURGE):
    case ovmsg_reply_err(QPURGE): qpurge_reply_msg(hp); return 1;
    case ovmsg_reply_ok(DISCON):
    case ovmsg_reply_err(DISCON): discon_reply_msg(hp); return 1;
    case ovmsg_reply_ok(CLILISTEN):
    case ovmsg_reply_err(CLILISTEN): clilisten_reply_msg(hp); return 1;
    case ovmsg_reply_ok(BLOCKLISTEN):
    case ovmsg_reply_err(BLOCKLISTEN): blocklisten_reply_msg(hp); return 1;
    default: return 0;
  }
}
