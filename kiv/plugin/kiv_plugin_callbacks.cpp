// The functions a plug-in reaches the handler through: its own sockets in the event loop,
// memory, its timer, messages to the plug-ins of the other handlers, and the HTTP functions
// with which it reads a request and answers it. All run on the event-loop thread.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/kiv_core_reply_head.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_plugin.h"
#include "push/kiv_push.h"
#include "relay/kiv_relay.h"
#include "rproxy/kiv_rproxy.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovipc.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovmsg.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"

namespace {

OV_PLUGIN_PREPROC *table = nullptr;

// ---- Event functions ----
// The plug-in's event record: the loop's event plus the plug-in's own callbacks, called with
// this record as their event argument.
struct plugin_event {
  ovev *ev;
  OV_EVENT_CALLBACK read_cb, write_cb;
  LPVOID read_arg, write_arg;
};

void on_read(ovev *, void *arg) {
  auto *pe = static_cast<plugin_event *>(arg);
  if (pe->read_cb != nullptr) pe->read_cb(pe, pe->read_arg);
}
void on_write(ovev *, void *arg) {
  auto *pe = static_cast<plugin_event *>(arg);
  if (pe->write_cb != nullptr) pe->write_cb(pe, pe->write_arg);
}

LPVOID pluginOvevAlloc(DWORD fd) {
  if (fd < 0) return nullptr;
  ov_owned<plugin_event> pe =
      ov_own(static_cast<plugin_event *>(OVMEM_ALLOC(sizeof(plugin_event), "plugin event", OVMEM_GENERAL)));
  if (pe == nullptr) return nullptr;
  std::memset(pe.get(), 0, sizeof *pe);
  pe->ev = ovev_alloc(fd);
  if (pe->ev == nullptr) return nullptr;
  return pe.release();
}
BOOL pluginOvevFree(LPVOID event) {
  auto *pe = static_cast<plugin_event *>(event);
  if (pe == nullptr) return FALSE;
  ovev_free(pe->ev, 0);
  OVMEM_FREE(pe);
  return TRUE;
}
BOOL pluginOvevSetRead(LPVOID event, OV_EVENT_CALLBACK cb, LPVOID arg) {
  auto *pe = static_cast<plugin_event *>(event);
  if (pe == nullptr || cb == nullptr) return FALSE;
  pe->read_cb = cb;
  pe->read_arg = arg;
  ovev_set_read(pe->ev, on_read, pe);
  return TRUE;
}
BOOL pluginOvevSetWrite(LPVOID event, OV_EVENT_CALLBACK cb, LPVOID arg) {
  auto *pe = static_cast<plugin_event *>(event);
  if (pe == nullptr || cb == nullptr) return FALSE;
  pe->write_cb = cb;
  pe->write_arg = arg;
  ovev_set_write(pe->ev, on_write, pe);
  return TRUE;
}
BOOL pluginOvevClearRead(LPVOID event) {
  auto *pe = static_cast<plugin_event *>(event);
  if (pe == nullptr) return FALSE;
  ovev_clear_read(pe->ev);
  return TRUE;
}
BOOL pluginOvevClearWrite(LPVOID event) {
  auto *pe = static_cast<plugin_event *>(event);
  if (pe == nullptr) return FALSE;
  ovev_clear_write(pe->ev);
  return TRUE;
}

// ---- Memory, timer, messages ----
LPVOID pluginMemAlloc(DWORD size) {
  if (size < 1 || size > INT_MAX - 1) {
    errno = EINVAL;
    return nullptr;
  }
  void *p = OVMEM_ALLOC(static_cast<size_t>(size), "PluginSource", OVMEM_GENERAL);
  if (p == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
  return p;
}
LPVOID pluginMemFree(LPVOID block) {
  if (block != nullptr) OVMEM_FREE(block);
  return nullptr;
}

DWORD pluginOvscheduleTime(DWORD seconds) {
  if (seconds <= 0) return 0;
  if (_timeout < 1 || seconds < _timeout) _timeout = seconds;
  const time_t due = _current_time + seconds;
  if (_plugin_expire_time <= _current_time || due < _plugin_expire_time) _plugin_expire_time = due;
  return seconds;
}

DWORD pluginMessageDistribute(LPVOID data, DWORD size) {
  if (size <= 0 || data == nullptr) return 0;
  const int kivs = _shmc.node != nullptr ? _shmc.node->kiv : 0;
  auto peer = [](int k) -> tproc_t * {
    const int i = TPROC_SLOT_KIV0 + k;
    return k != my_kivi && i < tproc_size && tproc[i].fd >= 0 && tproc[i].type == TPROC_KIV ? &tproc[i] : nullptr;
  };
  int peers = 0;
  for (int k = 0; k < kivs; k++) peers += peer(k) != nullptr ? 1 : 0;
  if (peers == 0) return 0;
  const size_t total = OVMSG_HDR_SIZE + static_cast<size_t>(size);
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(total, "plugin msg", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(total), OVLOG_POS);
    return 1;
  }
  std::memset(hp, 0, OVMSG_HDR_SIZE);
  hp->magic = OV_MAGIC;
  hp->type = 6;
  hp->msgtype = PLUGIN_MSG;
  hp->asize = size;
  hp->svci.len = size;
  hp->etc = peers;
  hp->svci.flags = HP_FLAG_SHARED;
  std::memcpy(hp + 1, data, static_cast<size_t>(size));
  for (int k = 0; k < kivs; k++)
    if (tproc_t *t = peer(k)) ready_for_send_to_tproc_u(t, hp, 1);
  return 1;
}

// ---- HTTP functions ----
cli_t *client_of(OV_HTTP_REQ_CONTEXT *req) {
  return req != nullptr ? static_cast<cli_t *>(req->lpvClientContext) : nullptr;
}

BOOL pluginGetServerVariable(OV_HTTP_REQ_CONTEXT *req, LPSTR name, LPVOID buffer, LPDWORD size) {
  return isapi_server_variable(client_of(req), name, buffer, size);
}

BOOL pluginGetHeader(OV_HTTP_REQ_CONTEXT *req, LPSTR name, LPVOID buffer, LPDWORD size) {
  return isapi_get_header(client_of(req), name, buffer, size);
}

constexpr int kHeaderListSize = 2048;

LPSTR pluginGetAllHeaders(OV_HTTP_REQ_CONTEXT *req, LPDWORD size) {
  auto give = [size](int n) {
    if (size != nullptr) *size = n;
  };
  if (req == nullptr) {
    give(-1);
    return nullptr;
  }
  if (req->lpvReqHeaders != nullptr) {
    give(static_cast<int>(std::strlen(static_cast<char *>(req->lpvReqHeaders))));
    return static_cast<LPSTR>(req->lpvReqHeaders);
  }
  cli_t *c = client_of(req);
  if (c != nullptr && c->protono < HTTP_PROTO_10) {
    give(0);
    return nullptr;
  }
  ov_owned<char> own = ov_own(static_cast<char *>(OVMEM_ALLOC(kHeaderListSize, "plugin request info", OVMEM_GENERAL)));
  char *list = own.get();
  if (list == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s", kHeaderListSize,
          OVLOG_POS);
    give(-1);
    return nullptr;
  }
  // The request may have been handed on meanwhile: the parked packet still names its headers.
  const header_t *hp = c == nullptr ? nullptr : c->rhp != nullptr ? c->rhp : c->saved_rhp;
  if (hp == nullptr) {
    give(-1);
    return nullptr;
  }
  const auto *rq = reinterpret_cast<const http_hdr *>(hp + 1);
  int len = 0;
  list[0] = '\0';
  auto add = [&](const char *name) {
    const int n = static_cast<int>(std::strlen(name));
    if (len + n + 1 > kHeaderListSize - 1) return;
    std::memcpy(list + len, name, static_cast<size_t>(n));
    list[len + n] = ':';
    len += n + 1;
    list[len] = '\0';
  };
  for (const kivp_shdr_tab_s &row : _kivp_shdr_tab)
    if (row.slot >= 0 && row.slot < HTTP_HDR_SHDR_SLOTS && rq->shdr[row.slot] > 0) add(row.name);
  for (int k = 0; k < rq->dhcount && k < HTTP_HDR_DHDR_MAX; k++)
    if (rq->dhdr[k].key > 0) add(kivp_str_at(hp, rq->dhdr[k].key));
  req->lpvReqHeaders = own.release();
  give(len);
  return list;
}

BOOL pluginAddResponseHeaders(OV_HTTP_REQ_CONTEXT *req, LPSTR headers) {
  cli_t *c = client_of(req);
  if (c == nullptr || headers == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  return isapi_add_response_headers(c, headers);
}

// Appends the payload of src (a header buffer) to the reply.
// The lines of a field block (the plug-in's added fields) into the reply's head.
bool add_block(ov_reply_head *h, const header_t *src) {
  return src == nullptr || src->svci.len <= 0 || h->add_block(reinterpret_cast<const char *>(src + 1), static_cast<size_t>(src->svci.len));
}

BOOL pluginSendResponse(OV_HTTP_REQ_CONTEXT *req, LPVOID body, DWORD size, LPSTR content_type) {
  cli_t *c = client_of(req);
  if (req == nullptr || c == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  const int status = req->dHttpStatus < 1 ? 200 : req->dHttpStatus;
  c->http_status = status;
  plugin_release_request(c);
  kiv_rare_set(c, &cli_rare_s::plugini, -1);
  // The reply may end the request at once: the packet must already be where the end looks.
  plugin_park_request(c);
  if (size < 0 || body == nullptr) size = 0;
  const int cap = size + 2049;
  kiv_hp reply(
      static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(cap) + OVMSG_HDR_SIZE, "plugin reply", OVMEM_HEADER)));
  header_t *hp = reply.get();
  if (hp == nullptr) {
    errno = ENOMEM;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", cap + OVMSG_HDR_SIZE, OVLOG_POS);
    connectionCloseWithCaller(c, 1);
    return FALSE;
  }
  set_http_hp(hp, cap + OVMSG_HDR_SIZE);
  if (status == PG_HTTP_STATUS_TO_GATEWAY) {
    // The body is a rerouting text: the API gateway and the reverse proxy take the request.
    if (size > 0) {
      std::memcpy(hp + 1, body, static_cast<size_t>(size));
      reinterpret_cast<char *>(hp + 1)[size] = '\0';
      hp->svci.len = size;
      kiv_resume_request(c, c->saved_rhp);
      c->saved_rhp = nullptr;
      // The routing text is the reader's to free once it has taken it; a refusal leaves it here.
      if (make_apigw_rpinfo(hp, c) < 0) return FALSE;
      reply.release();
      rproxy_process_client_request(c, c->rhp, 1);
      // The proxy holds the request now, or its error reply took it.
      c->rhp = nullptr;
      return TRUE;
    }
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00541] Invalid message received from PLUGIN. size=%d,data=%p", size, body);
    connectionCloseWithCaller(c, 1);
    return FALSE;
  }
  hp->rcode = status;
  // The head as a record: HTTP/1 gets its text, an HTTP/2 stream encodes its HEADERS from it. An
  // HTTP/0.9 reply has no status line; the fields have always gone out before its body there.
  ov_reply_head &h = kiv_reply_head_start(c);
  bool ok = (c->protono <= 0xFFFF || ov_reply_head_basic(&h, c->vhosti, status, nullptr, c->protono, c->connection)) &&
            add_block(&h, c->hdrs_out) && add_block(&h, c->err_hdrs_out);
  if (ok && size > 0) {
    const char *ct = content_type != nullptr && content_type[0] != '\0'
                         ? content_type
                         : find_content_type(nullptr, nullptr, c->vhosti, -1, c->diri, 256);
    ct = _ov_make_content_type(nullptr, ct != nullptr ? ct : "text/html", c->vhosti, -1, c->diri);
    ok = h.add("Content-Type", ct) && h.add("Content-Length", std::to_string(size));
  } else if (ok) {
    ok = h.add("Content-Length", "0");
  }
  if (!ok) {
    // A field the record refuses (a break in a value, a name that is no token) is the plug-in's.
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00541] Invalid message received from PLUGIN. size=%d,data=%p", size, body);
    errno = EINVAL;
    connectionCloseWithCaller(c, 1);
    return FALSE;
  }
  h.body = size > 0 ? ov_reply_head::body_kind::length : ov_reply_head::body_kind::none;
  h.source = ov_reply_head::body_source::packet;
  h.length = size;
  // The writers grow the packet in place (it may move) and free it when they cannot.
  hp = reply.release();
  ok = (c->protono <= 0xFFFF ? h.append_http1(&hp) : kiv_reply_head_put(c, h, &hp)) > 0;
  if (ok && size > 0) ok = write_to_obuf(body, size, &hp) >= 0;
  reply.reset(hp);
  if (!ok) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d %s", cap, OVLOG_POS);
    errno = ENOMEM;
    connectionCloseWithCaller(c, 1);
    return FALSE;
  }
  hp->clen = size;
  ready_for_send_to_cli(c, reply.release());
  return TRUE;
}

BOOL pluginSendWebsocketMsg(LPSTR users, DWORD users_size, LPVOID data, DWORD data_size) {
  if (data_size <= 0 || users_size <= 0 || users == nullptr || data == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00605] Message information is not valid from PLUGIN. user=%p,%d, data=%p,%d",
          static_cast<void *>(users), users_size, data, data_size);
  } else if (_shmc.plugin != nullptr && _shmc.sysinfo != nullptr && _shmc.sysinfo->plugin_count > 0) {
    // The list is the plug-in's bytes: it ends at its size or at a NUL, whichever comes first.
    const std::string list(users, strnlen(users, static_cast<size_t>(users_size)));
    vqms_push_to_ids(_shmc.plugin[0].user_key, list.c_str(), static_cast<const char *>(data), data_size);
  }
  pluginMemFree(users);
  pluginMemFree(data);
  return TRUE;
}

}  // namespace

OV_PLUGIN_PREPROC *plugin_callback_table() {
  if (table != nullptr) return table;
  table = static_cast<OV_PLUGIN_PREPROC *>(OVMEM_ALLOC(sizeof(OV_PLUGIN_PREPROC), "plugin preproc", OVMEM_GENERAL));
  if (table == nullptr) return nullptr;
  std::memset(table, 0, sizeof *table);
  table->dKivno = my_kivi;
  table->dKivpid = static_cast<DWORD>(getpid());
  if (_shmc.plugin != nullptr && _shmc.sysinfo != nullptr && _shmc.sysinfo->plugin_count > 0)
    std::snprintf(table->sConfigPath, sizeof table->sConfigPath, "%s", _shmc.plugin[0].config_path);
  table->ovev_ctx = {pluginOvevAlloc, pluginOvevFree, pluginOvevSetRead, pluginOvevSetWrite, pluginOvevClearRead,
                     pluginOvevClearWrite};
  table->ovcom_ctx = {pluginMemAlloc, pluginMemFree, pluginOvscheduleTime, pluginMessageDistribute};
  table->ovhttp_ctx = {pluginGetServerVariable, pluginGetHeader, pluginGetAllHeaders, pluginAddResponseHeaders,
                       pluginSendResponse, pluginSendWebsocketMsg};
  return table;
}

void plugin_callback_table_free() {
  if (table != nullptr) OVMEM_FREE(table);
  table = nullptr;
}
