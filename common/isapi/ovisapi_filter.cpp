// ISAPI filter host: loading the configured filters, the per-event chains, notifying the filters
// of a request, acting on their answers and finishing the replies they build.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http_hdr.h"
#include "ovalloc_list.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_hooks.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovshm_attach.h"

// A position in this table is also the chain number: event_index turns an event bit into it, and
// GLOBAL_ISAPI_FILTER.filterChain is indexed by it.
const int sf_notify_event_list[ISAPI_EVENT_COUNT] = {
    SF_NOTIFY_SEND_RESPONSE,  SF_NOTIFY_END_OF_REQUEST, SF_NOTIFY_END_OF_NET_SESSION, SF_NOTIFY_LOG,
    SF_NOTIFY_SEND_RAW_DATA,  SF_NOTIFY_ACCESS_DENIED,  SF_NOTIFY_URL_MAP,            SF_NOTIFY_AUTHENTICATION,
    SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_READ_RAW_DATA,
};

// Parallel to sf_notify_event_list, so a change of order or an added event has to be made in both
// tables at the same position.
const char *const SF_NOTIFY_EVENT_NAME_LIST[ISAPI_EVENT_COUNT] = {
    "SF_NOTIFY_SEND_RESPONSE",  "SF_NOTIFY_END_OF_REQUEST", "SF_NOTIFY_END_OF_NET_SESSION", "SF_NOTIFY_LOG",
    "SF_NOTIFY_SEND_RAW_DATA",  "SF_NOTIFY_ACCESS_DENIED",  "SF_NOTIFY_URL_MAP",            "SF_NOTIFY_AUTHENTICATION",
    "SF_NOTIFY_PREPROC_HEADERS", "SF_NOTIFY_READ_RAW_DATA",
};

sf_notify_event_t GLOBAL_ISAPI_FILTER;
// Union of the flags of the records loaded by the last init call. isapi_filt_handler tests it
// first, so an event no filter asked for costs one comparison.
int filter_nevent;
// Set only by the handler's init, when a group with svrtype 32 exists and some SVRTYPE_FILTER
// server carries ISAPI_FILTER_ALL_SERVERS.
int filter_all_servers;
// Section bits from which at least one filter was really loaded. Only isapi_filt_init_svg sets
// them; the handler's init leaves this at 0.
int filter_type;

namespace {

constexpr uint32_t BC_FILE = 83;

// Every record filter_load made, in load order, so that unloading reaches each one exactly once,
// also those that registered for no event and so sit in no chain.
isapi_fid_t **loaded = nullptr;
// loaded_count is the number of slots in use and loaded_room the number allocated; the array grows
// when the two are equal.
int loaded_count = 0;
int loaded_room = 0;

// One notification record per event, reused for every call.
HTTP_FILTER_PREPROC_HEADERS preproc_record;
HTTP_FILTER_AUTHENT authent_record;
HTTP_FILTER_URL_MAP urlmap_record;
// Writable copies handed to the filter in place of the request's own strings, with the full
// ISAPI_AUTH_BUFF announced as room.
char authent_user[ISAPI_AUTH_BUFF];
char authent_password[ISAPI_AUTH_BUFF];

int priority_of(int flags) { return flags & SF_NOTIFY_ORDER_MASK; }

// A string of the request record, or null when the offset does not name one inside the used part.
const char *request_str(header_t *hp, int off) {
  // Offset 0 counts as "not present", and the end of the used part is svci.len, counted from
  // request_of(hp).
  if (hp == nullptr || off <= 0 || off >= hp->svci.len) return nullptr;
  const char *s = reinterpret_cast<const char *>(request_of(hp)) + off;
  // The terminator must also lie inside the used part. With len 100 and off 96, one of the last 4
  // bytes has to be the zero; otherwise a later strlen would run past the request.
  if (std::memchr(s, '\0', static_cast<size_t>(hp->svci.len - off)) == nullptr) return nullptr;
  return s;
}

int remember_loaded(isapi_fid_t *fid) {
  // Room goes 16, 32, 64 and so on. The globals change only after the allocation succeeded, so a
  // failure returns -1 with the old list and its count still valid.
  if (loaded_count == loaded_room) {
    const int room = loaded_room == 0 ? 16 : loaded_room * 2;
    auto *grown = static_cast<isapi_fid_t **>(
        OVMEM_REALLOC(loaded, sizeof(isapi_fid_t *) * static_cast<size_t>(room), "isapi", OVMEM_INIT));
    if (grown == nullptr) return -1;
    loaded = grown;
    loaded_room = room;
  }
  loaded[loaded_count++] = fid;
  return 1;
}

// Rewrites the callbacks and the port flag from scratch. It runs at load time and again before
// each notification, because the same record serves secure and plain connections in turn.
void set_context(isapi_fid_t *fid, int secure) {
  HTTP_FILTER_CONTEXT *pfc = fid->pfc;
  pfc->cbSize = ISAPI_CONTEXT_SIZE;
  pfc->Revision = HTTP_FILTER_REVISION;
  pfc->ServerContext = fid;
  pfc->GetServerVariable = filtGetServerVariable;
  pfc->AddResponseHeaders = filtAddResponseHeaders;
  pfc->WriteClient = filtWriteClient;
  pfc->AllocMem = filtAllocMem;
  pfc->ServerSupportFunction = filtServerSupportFunction;
  pfc->fIsSecurePort = secure;
}

// The order matters: the filter's terminate function lives in the shared object and has to run
// before dlclose, and a pending reply is dropped while the record holding it still exists.
void unload_record(isapi_fid_t *fid) {
  if (fid->isapi_term != nullptr) fid->isapi_term(0);
  if (fid->isapi_handle != nullptr) dlclose(fid->isapi_handle);
  isapi_drop_reply(fid);
  OVMEM_FREE(fid->pfc);
  OVMEM_FREE(fid);
}

// Who loads: the handler takes every listed filter as it stands; a script server leaves the
// filters marked for the handler alone and runs only objects nobody else could have changed.
enum class loader { handler, server };

// Loads the filters of one configuration list; section and indexes go into each new record.
// The number loaded.
int load_list(const int32_t (&list)[64], int section, int vhosti, int svgi, loader who) {
  // Without sysinfo the count is 0, so each index fails the range check below and nothing is
  // loaded.
  const int count = _shmc.sysinfo != nullptr ? _shmc.sysinfo->filter_count : 0;
  int loaded_here = 0;
  for (int k = 0; k < 64; ++k) {
    const int fi = list[k];
    // Only -1 ends the list. Another negative value or an index past filter_count is skipped and
    // the entries after it are still tried.
    if (fi == -1) break;
    if (fi < 0 || fi >= count || _shmc.filter == nullptr) continue;
    if (who == loader::server && (_shmc.filter[fi].options & ISAPI_FILTER_HANDLER_ONLY)) continue;
    // One byte longer than the shared field, since a path that fills realpath completely carries
    // no terminator of its own.
    char path[sizeof _shmc.filter[fi].realpath + 1];
    std::memcpy(path, _shmc.filter[fi].realpath, sizeof _shmc.filter[fi].realpath);
    path[sizeof path - 1] = '\0';
    const char *why = nullptr;
    // The check has to come before filter_load, because dlopen already runs the object's
    // initialisers.
    if (who == loader::server && !isapi_trusted_object(path, &why)) {
      ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00155] Failed to load ISAPI filter (dlopen). filter=%s, err=%s ", path,
            why);
      continue;
    }
    // filter_load has put the record into its chains by the time it returns; the section and
    // indexes set below are what isapi_filt_handler later uses to decide whether the filter
    // applies to a request.
    isapi_fid_t *fid = filter_load(path);
    if (fid == nullptr) continue;
    fid->section = section;
    fid->vhosti = vhosti;
    fid->svgi = svgi;
    ++loaded_here;
  }
  return loaded_here;
}

void reset_chains() {
  filter_nevent = 0;
  filter_all_servers = 0;
  filter_type = 0;
  std::memset(&GLOBAL_ISAPI_FILTER, 0, sizeof GLOBAL_ISAPI_FILTER);
}

// Compares for equality, so the argument must be exactly one event bit; a mask of two events
// yields -1.
int event_index(int event) {
  for (int j = 0; j < ISAPI_EVENT_COUNT; ++j)
    if (sf_notify_event_list[j] == event) return j;
  return -1;
}

void fill_authent(header_t *hp) {
  const http_hdr *rq = request_of(hp);
  const char *user = request_str(hp, rq->uri[KIVP_URI_USER]);
  const char *password = request_str(hp, rq->uri[KIVP_URI_PASSWORD]);
  // A missing or unterminated credential becomes an empty string, so the filter never gets a null
  // pointer here.
  if (user == nullptr) user = "";
  if (password == nullptr) password = "";
  const size_t ulen = std::strlen(user), plen = std::strlen(password);
  // The longest name that is copied has ISAPI_AUTH_BUFF - 1 characters, which leaves room for the
  // terminator.
  if (ulen < ISAPI_AUTH_BUFF) {
    std::memcpy(authent_user, user, ulen + 1);
    authent_record.pszUser = authent_user;
    authent_record.cbUserBuff = ISAPI_AUTH_BUFF;
  } else {
    // Too long for the buffer: the record points into the request itself, and the announced size
    // is just the string and its terminator, so there is no spare room to lengthen it.
    authent_record.pszUser = const_cast<char *>(user);
    authent_record.cbUserBuff = static_cast<DWORD>(ulen + 1);
  }
  if (plen < ISAPI_AUTH_BUFF) {
    std::memcpy(authent_password, password, plen + 1);
    authent_record.pszPassword = authent_password;
    authent_record.cbPasswordBuff = ISAPI_AUTH_BUFF;
  } else {
    authent_record.pszPassword = const_cast<char *>(password);
    authent_record.cbPasswordBuff = static_cast<DWORD>(plen + 1);
  }
}

// The caller passes the errno it saved right after the filter returned, because the calls made
// here and in between could overwrite it.
void fail_request(kivc_t *c, isapi_fid_t *fid, int saved_errno) {
  isapi_drop_reply(fid);
  kivc_set_errmsg(c, _make_errmsg("[ERR-00033] Error. {last sys error=%d}", saved_errno));
  c->http_status = 500;
}

}  // namespace

int isapi_filt_init() {
  OV_BREADCRUMB(BC_FILE);
  return initISAPIFilterInKivModule();
}

// Loads for the handler in the order server groups, virtual hosts, node. That order is visible at
// run time: filters of equal priority stay in load order within a chain.
int initISAPIFilterInKivModule() {
  OV_BREADCRUMB(BC_FILE);
  reset_chains();
  // Only records added from this position on count towards filter_nevent, so earlier ones left in
  // the list do not switch events on.
  const int first = loaded_count;
  const node_info_t *node = _shmc.node;
  // No node information is not an error: the chains stay empty and isapi_filt_handler lets
  // requests pass.
  if (node == nullptr) return 1;

  for (int i = 0; i < node->svg_count && _shmc.svg != nullptr; ++i) {
    const svg_info_t &g = _shmc.svg[i];
    load_list(g.filter_ind, ISAPI_SECTION_SVRGROUP, -1, i, loader::handler);
    if (g.svrtype != 32) continue;
    for (int s = 0; s < node->svr_count && _shmc.svr != nullptr; ++s) {
      if (_shmc.svr[s].svrtype == SVRTYPE_FILTER && (_shmc.svr[s].options & ISAPI_FILTER_ALL_SERVERS))
        filter_all_servers |= ISAPI_FILTER_ALL_SERVERS;
    }
  }
  for (int i = 0; i < node->vhost_count && _shmc.vhost != nullptr; ++i)
    load_list(_shmc.vhost[i].filter_ind, ISAPI_SECTION_VHOST, i, -1, loader::handler);
  load_list(node->filter_ind, ISAPI_SECTION_NODE, -1, -1, loader::handler);

  for (int i = first; i < loaded_count; ++i) filter_nevent |= loaded[i]->flags;
  return 1;
}

// Loads for one script server: the list of its own group, then those of the virtual hosts and the
// node. An svgi out of range skips the group list and the rest still loads.
int isapi_filt_init_svg(int svgi) {
  OV_BREADCRUMB(BC_FILE);
  reset_chains();
  const int first = loaded_count;
  const node_info_t *node = _shmc.node;
  if (node == nullptr) return 1;

  if (svgi >= 0 && svgi < node->svg_count && _shmc.svg != nullptr &&
      load_list(_shmc.svg[svgi].filter_ind, ISAPI_SECTION_SVRGROUP, -1, svgi, loader::server) > 0)
    filter_type |= ISAPI_SECTION_SVRGROUP;
  for (int i = 0; i < node->vhost_count && _shmc.vhost != nullptr; ++i)
    if (load_list(_shmc.vhost[i].filter_ind, ISAPI_SECTION_VHOST, i, -1, loader::server) > 0)
      filter_type |= ISAPI_SECTION_VHOST;
  if (load_list(node->filter_ind, ISAPI_SECTION_NODE, -1, -1, loader::server) > 0) filter_type |= ISAPI_SECTION_NODE;

  for (int i = first; i < loaded_count; ++i) filter_nevent |= loaded[i]->flags;
  return 1;
}

// Accepts an object owned by root or the effective user and not writable by group or others. On
// refusal *why gets a text for the log; on success it is left untouched. stat follows symbolic
// links, so owner and mode are those of the target.
bool isapi_trusted_object(const char *path, const char **why) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *why = "not owned by root or the server's user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "writable by group or others";
    return false;
  }
  return true;
}

// Opens the object, resolves its entry points, asks for its version and flags, then builds the
// record and links it into the chains. Null means nothing was kept. Once GetFilterVersion has
// succeeded, a failure path must call the terminate function before dlclose; before that point
// dlclose alone is enough.
isapi_fid_t *filter_load(const char *path) {
  OV_BREADCRUMB(BC_FILE);
  // RTLD_NOW makes an unresolved symbol fail here, at load time, instead of in the middle of a
  // request.
  void *handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    const char *err = dlerror();
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL, "[COM-00155] Failed to load ISAPI filter (dlopen). filter=%s, err=%s ",
                path, err != nullptr ? err : "(null)");
    return nullptr;
  }
  // Clears an older error, so that a dlerror text read after a failed dlsym belongs to that
  // lookup.
  dlerror();
  auto version = reinterpret_cast<BOOL (*)(HTTP_FILTER_VERSION *)>(dlsym(handle, "GetFilterVersion"));
  if (version == nullptr) {
    const char *err = dlerror();
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL,
                "[COM-00159] Cannot find GetFilterVersion symbol in the ISAPI filter. filter=%s, err=%s ", path,
                err != nullptr ? err : "(null)");
    dlclose(handle);
    return nullptr;
  }
  auto entry = reinterpret_cast<DWORD (*)(HTTP_FILTER_CONTEXT *, DWORD, VOID *)>(dlsym(handle, "HttpFilterProc"));
  if (entry == nullptr) {
    const char *err = dlerror();
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL,
                "[COM-00158] Cannot find HttpFilterProc symbol in the ISAPI filter. filter=%s, err=%s ", path,
                err != nullptr ? err : "(null)");
    dlclose(handle);
    return nullptr;
  }
  // Optional: a filter without it loads normally, which is why each call of term is guarded by a
  // null test.
  auto term = reinterpret_cast<BOOL (*)(DWORD)>(dlsym(handle, "TerminateFilter"));

  HTTP_FILTER_VERSION ver;
  std::memset(&ver, 0, sizeof ver);
  // Only the value 1 counts as success; any other result, nonzero ones included, rejects the
  // filter.
  if (version(&ver) != 1) {
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL,
                "[COM-00157] ISAPI filter's GetFilterVersion failed. Filter may be faulty. filter=%s ", path);
    dlclose(handle);
    return nullptr;
  }
  if (ver.dwFlags == ISAPI_UNSUPPORTED_EVENTS) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[COM-00156] ISAPI filter uses events that are not supported by Orvane. filter=%s, events=0x%x ", path,
          ISAPI_UNSUPPORTED_EVENTS);
    if (term != nullptr) term(0);
    dlclose(handle);
    return nullptr;
  }

  // Held by an owning pointer until the record is registered, so the early returns below free the
  // context without extra code.
  ov_owned<HTTP_FILTER_CONTEXT> ctx(static_cast<HTTP_FILTER_CONTEXT *>(OVMEM_ALLOC(ISAPI_CONTEXT_SIZE, "isapi", OVMEM_INIT)));
  if (ctx == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
                ISAPI_CONTEXT_SIZE, OVLOG_POS);
    if (term != nullptr) term(0);
    dlclose(handle);
    return nullptr;
  }
  ov_owned<isapi_fid_t> rec(static_cast<isapi_fid_t *>(OVMEM_ALLOC(sizeof(isapi_fid_t), "isapi", OVMEM_INIT)));
  // Registration comes before ownership is released: if the list cannot grow, rec still owns the
  // record and frees it on return.
  if (rec == nullptr || remember_loaded(rec.get()) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
                static_cast<int>(sizeof(isapi_fid_t)), OVLOG_POS);
    if (term != nullptr) term(0);
    dlclose(handle);
    return nullptr;
  }
  // The loaded list holds the record from here on, and the record its context.
  isapi_fid_t *fid = rec.release();
  HTTP_FILTER_CONTEXT *pfc = ctx.release();
  std::memset(pfc, 0, ISAPI_CONTEXT_SIZE);
  std::memset(fid, 0, sizeof *fid);
  fid->pfc = pfc;
  set_context(fid, 0);
  std::snprintf(fid->filename, sizeof fid->filename, "%s", path);
  // -1 means "no virtual host" and "no group"; load_list overwrites both with the indexes of the
  // list it is working on.
  fid->vhosti = -1;
  fid->svgi = -1;
  fid->clen = -1;
  fid->isapi_handle = handle;
  fid->isapi_version = version;
  fid->isapi_entry = entry;
  fid->isapi_term = term;
  // One word carries the events, the port kinds and the priority; the chain code picks each out
  // with its own mask.
  fid->flags = ver.dwFlags;

  // One chain node per requested event, all pointing to the same record. The result is not
  // checked, so a node that cannot be allocated costs the filter that event only.
  for (int j = 0; j < ISAPI_EVENT_COUNT; ++j)
    if (fid->flags & sf_notify_event_list[j]) addISAPIFilterByType(fid, j, 0);
  return fid;
}

// Inserts the filter into chain j, highest priority first. Returns -1 for a null filter, a bad
// index or lack of memory.
int addISAPIFilterByType(isapi_fid_t *fid, int j, int /*handler_index*/) {
  OV_BREADCRUMB(BC_FILE);
  if (fid == nullptr || j < 0 || j >= ISAPI_EVENT_COUNT) return -1;
  // The defaults are written back to the record, not just used here: a filter that names no port
  // kind is called for plain connections only, and one without a priority gets the default one.
  if (!(fid->flags & ISAPI_PORT_MASK)) fid->flags |= SF_NOTIFY_NONSECURE_PORT;
  if (priority_of(fid->flags) == 0) fid->flags |= SF_NOTIFY_ORDER_DEFAULT;

  auto *node = static_cast<ISAPI_FILTER_CHAIN_NODE_TYPE *>(
      OVMEM_ALLOC(sizeof(ISAPI_FILTER_CHAIN_NODE_TYPE), "ISAPI_FilterChainNode", OVMEM_INIT));
  if (node == nullptr) {
    // The filter stays loaded (and is terminated at shutdown) but misses this event.
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
                static_cast<int>(sizeof(ISAPI_FILTER_CHAIN_NODE_TYPE)), OVLOG_POS);
    return -1;
  }
  node->filter = fid;
  const int prio = priority_of(fid->flags);
  // link points at the pointer to be changed, so inserting at the head needs no special case. The
  // >= passes equals and keeps load order: in a chain with priorities 4, 2, 2 a new 2 goes last
  // and a new 4 goes second.
  ISAPI_FILTER_CHAIN_NODE_TYPE **link = &GLOBAL_ISAPI_FILTER.filterChain[j];
  while (*link != nullptr && priority_of((*link)->filter->flags) >= prio) link = &(*link)->nextNode;
  node->nextNode = *link;
  *link = node;
  return 1;
}

// Frees the chain nodes first, since they only refer to records, then unloads each record once
// through the loaded list, however many chains it was in.
int isapi_filt_terminate() {
  OV_BREADCRUMB(BC_FILE);
  for (int j = 0; j < ISAPI_EVENT_COUNT; ++j) {
    ISAPI_FILTER_CHAIN_NODE_TYPE *node = GLOBAL_ISAPI_FILTER.filterChain[j];
    while (node != nullptr) {
      ISAPI_FILTER_CHAIN_NODE_TYPE *next = node->nextNode;
      OVMEM_FREE(node);
      node = next;
    }
    GLOBAL_ISAPI_FILTER.filterChain[j] = nullptr;
  }
  for (int i = 0; i < loaded_count; ++i) unload_record(loaded[i]);
  if (loaded != nullptr) OVMEM_FREE(loaded);
  loaded = nullptr;
  // With pointer, count and room back at zero, a later init can start over and remember_loaded
  // allocates afresh.
  loaded_count = loaded_room = 0;
  filter_nevent = 0;
  filter_all_servers = 0;
  filter_type = 0;
  return 1;
}

namespace {

// The request leaves the connection before the reply goes out: a reply written at once ends
// the request, and that end releases what the connection still holds as its request. A request
// finished while its headers are pre-processed stays as saved_rhp, so the access log can still
// name it; the one kept there before goes.
void release_request(kivc_t *c, header_t *rhp, int event) {
  // From here the request is freed on return unless ownership is handed to saved_rhp below.
  ov_owned<header_t> ended(rhp);
  c->rhp = nullptr;
  if (event != SF_NOTIFY_PREPROC_HEADERS) return;
  // If saved_rhp already is this request, nothing may be freed here, or the pointer stored on the
  // next line would be dangling.
  const ov_owned<header_t> replaced(c->saved_rhp != rhp ? c->saved_rhp : nullptr);
  c->saved_rhp = ended.release();
}

}  // namespace

// Sends the reply held in fid->ohp, which must not be null, and takes the request over: except for
// SF_NOTIFY_PREPROC_HEADERS, rhp is freed before this returns.
int isapi_finish_reply(isapi_fid_t *fid, kivc_t *c, header_t *rhp, int event) {
  OV_BREADCRUMB(BC_FILE);
  // Points into rhp, so it must not be used after release_request below.
  const http_hdr *rq = request_of(rhp);
  // A head whose length was left to be counted gets the body's now; without the memory for that
  // the head goes out as it is and the connection's end closes the body.
  const bool counted = rq->protono <= 0xffff || isapi_put_length(fid) > 0;
  // Head and packet are taken out of the record at once, so a later isapi_drop_reply on this
  // filter cannot touch what is being sent.
  const std::unique_ptr<ov_reply_head> head(fid->head);
  fid->head = nullptr;
  header_t *ohp = fid->ohp;
  fid->ohp = nullptr;
  // A head that tells the client the connection closes is followed by the close.
  const bool closing = (c->connection & KIVC_CONN_CLOSE) != 0 || (rq->protono <= 0x10000 && (c->connection & KIVC_CONN_KEEPALIVE) == 0);
  // A body whose length could not be counted is ended by the close, so in that case the type is
  // forced whatever it was; otherwise only OVREPLY_KEEP is turned into a close.
  if (!counted || (closing && ohp->msgtype == OVREPLY_KEEP)) ohp->msgtype = OVREPLY_CLOSE;
  ohp->seqno = rhp->seqno;
  ohp->clid = rhp->clid;
  int hdrlen = fid->hdrlen;
  // A header length that is negative or larger than the packet makes the whole packet count as
  // header. With len 500, hdrlen 120 gives a body of 380, while hdrlen 600 becomes 500 and the
  // body 0.
  if (hdrlen < 0 || hdrlen > ohp->svci.len) hdrlen = ohp->svci.len;
  // Measured before the HEAD cut below: in the 500/120 example a HEAD reply shrinks to 120 bytes,
  // yet clen is still recorded as 380.
  const int body = ohp->svci.len - hdrlen;
  // A HEAD reply is its header block alone, whether the length was computed or announced.
  if ((rq->method & OVMETHOD_HEAD) && hdrlen > 0) ohp->svci.len = hdrlen;
  fid->hdrlen = hdrlen;
  // Only the first reply on a connection not yet marked as logged sets clen.
  if (!c->logged) {
    ohp->clen = body;
    c->logged = 1;
  }
  // Must come after the last use of rq and before the send, which may end the request.
  release_request(c, rhp, event);
  // The head's record goes to the client side while the packet leads with its text.
  if (counted && head != nullptr && head->status() != 0 && fid->hdrlen == static_cast<int>(head->http1_size()) &&
      head->is_http1_text(reinterpret_cast<const char *>(ohp + 1), static_cast<size_t>(fid->hdrlen)))
    keep_reply_head(c, *head);
  ready_for_send_to_cli(c, ohp);
  return 1;
}

// Runs the chain of one event over the connection's request. Returns 1 to carry on, 0 when a
// filter finished the request, and -1 when one failed, with http_status set to 500.
int isapi_filt_handler(kivc_t *c, header_t *rhp, int event) {
  OV_BREADCRUMB(BC_FILE);
  if (!(filter_nevent & event)) return 1;
  if (c == nullptr) return 1;
  // A request passed in is attached only if the connection has none; otherwise the connection's
  // own is used and rhp is ignored.
  if (c->rhp == nullptr) c->rhp = rhp;
  if (c->rhp == nullptr) return 1;

  const int j = event_index(event);
  if (j < 0) return 1;
  if (event != SF_NOTIFY_PREPROC_HEADERS && event != SF_NOTIFY_AUTHENTICATION && event != SF_NOTIFY_URL_MAP)
    return 1;

  // The group index is the low 16 bits of rcode, so 0x20005 gives 5. A negative rcode gives -1,
  // which matches no group filter because those are loaded with an index of 0 or more.
  const int g = c->rhp->rcode < 0 ? -1 : (c->rhp->rcode & 0xffff);
  const int v = request_of(c->rhp)->vhosti;
  // The port kind comes from the connection itself: the scheme slot is whatever the client wrote
  // in an absolute URI, so it must not open secure-only filters to a plain connection.
  const int kind = (c->clitype & KIVC_CLITYPE_TLS) ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;

  for (ISAPI_FILTER_CHAIN_NODE_TYPE *node = GLOBAL_ISAPI_FILTER.filterChain[j]; node != nullptr;
       node = node->nextNode) {
    isapi_fid_t *fid = node->filter;
    if (!(fid->flags & kind)) continue;
    // Filters from the node's list carry neither section bit and so pass both tests for any group
    // and host.
    if ((fid->section & ISAPI_SECTION_SVRGROUP) && fid->svgi != g) continue;
    if ((fid->section & ISAPI_SECTION_VHOST) && fid->vhosti != v) continue;

    // Read again on each round, so that a request exchanged during the previous filter's call is
    // the one used here.
    header_t *m = c->rhp;
    const http_hdr *rq = request_of(m);
    fid->kivcp = c;
    fid->nevent = event;
    fid->readclient_rlength = 0;
    // The 64-bit length is fitted into an int: -1 becomes 0 and 3000000000 becomes 2147483647. For
    // SF_NOTIFY_URL_MAP no body is offered at all.
    int64_t body = rq->clen;
    if (body < 0) body = 0;
    if (body > INT_MAX) body = INT_MAX;
    fid->readclient_rembyte = event == SF_NOTIFY_URL_MAP ? 0 : static_cast<int>(body);
    // Reply state left by an earlier notification belongs to another request (or another
    // filter pass); nothing of it may leak into this one.
    isapi_drop_reply(fid);
    fid->hdrlen = 0;
    fid->clen = -1;
    fid->rembyte = 0;
    set_context(fid, kind == SF_NOTIFY_SECURE_PORT);

    void *record = nullptr;
    if (event == SF_NOTIFY_PREPROC_HEADERS) {
      preproc_record.GetHeader = filtGetHeader;
      preproc_record.SetHeader = filtSetHeader;
      preproc_record.AddHeader = filtAddHeader;
      preproc_record.HttpStatus = 0;
      preproc_record.dwReserved = 0;
      record = &preproc_record;
    } else if (event == SF_NOTIFY_AUTHENTICATION) {
      fill_authent(m);
      record = &authent_record;
    } else {
      // Both pointers lead straight to the connection's own path buffers, so a path the filter
      // writes is the new mapping without any copying back.
      urlmap_record.pszURL = kivc_paths(c)->virtualpath;
      urlmap_record.pszPhysicalPath = kivc_paths(c)->realpath;
      // A size that is zero, negative or larger than the array falls back to the array's size, so
      // the filter is not told of more room than there is.
      int room = c->realpath_size;
      if (room <= 0 || room > static_cast<int>(sizeof kivc_paths(c)->realpath)) room = static_cast<int>(sizeof kivc_paths(c)->realpath);
      urlmap_record.cbPathBuff = room;
      record = &urlmap_record;
    }

    // Cleared first, so a nonzero value afterwards was set during the filter's call and not left
    // over from earlier work.
    errno = 0;
    const DWORD result = fid->isapi_entry(fid->pfc, event, record);
    const int saved_errno = errno;
    // Only the "next" answer continues the chain. "Handled" skips the remaining filters but
    // returns 1, just as if none had objected. "Finished" returns 0 even when the filter built no
    // packet; then nothing is sent from here. An unknown value is treated as a failure.
    switch (result) {
      case SF_STATUS_REQ_NEXT_NOTIFICATION:
        continue;
      case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        return 1;
      case SF_STATUS_REQ_FINISHED:
      case SF_STATUS_REQ_FINISHED_KEEP_CONN:
        if (c->rhp != nullptr && fid->ohp != nullptr) isapi_finish_reply(fid, c, c->rhp, event);
        return 0;
      default:
        fail_request(c, fid, saved_errno);
        return -1;
    }
  }
  return 1;
}

// Checks the mapped path in the order existence, regular file, execute permission, and reports the
// first that fails. A directory therefore gives 406 although it usually has execute bits, and stat
// failing for any reason gives 404.
int isapi_urlmap_path_check(kivc_t *c) {
  OV_BREADCRUMB(BC_FILE);
  struct stat st;
  int status = 0;
  if (stat(kivc_paths(c)->realpath, &st) < 0)
    status = 404;
  else if (!S_ISREG(st.st_mode))
    status = 406;
  else if (!can_exec(&st))
    status = 403;
  else
    return 1;
  kivc_set_errmsg(c, _make_errmsg(status == 404   ? "[ERR-00016] The file does not exist. {realpath=%s}"
                                  : status == 406 ? "[ERR-00034] The file is not a compatible file. {realpath=%s}"
                                                  : "[ERR-00018] The file is not executable. {realpath=%s}",
                                  kivc_paths(c)->realpath));
  c->http_status = status;
  return -1;
}
