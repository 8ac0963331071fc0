// The client table: its size, the slot free list, client ids, and taking and releasing a slot.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_conn.h"
#include "kiv_core_hooks.h"
#include "kiv_core_pool.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovshm_attach.h"

kiv_cli_table cli;
int cli_free_count = 0;
int cli_size = 0;
int max_clii = -1;
int max_cindex = 0;
int kiv_maxuser = 0;
cli_stat_t *cli_stat_base = nullptr;

namespace {

kiv_log_limit drop_log{60, 0, 0};
kiv_log_limit not_tcp_log{60, 0, 0};
kiv_log_limit blocking_log{60, 0, 0};

// The connection state is the first byte of the kernel's TCP record: asking for that byte alone
// copies nothing more.
static_assert(offsetof(tcp_info, tcpi_state) == 0 && sizeof(tcp_info::tcpi_state) == 1);

void reset_stat(cli_stat_t *st) {
  if (st == nullptr) return;
  memset(st, 0, sizeof(*st));
  st->vhosti = st->svri = st->spri = st->rproxyi = st->next_rclii = -1;
}

int hard_fd_limit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == RLIM_INFINITY) return OVEV_FD_SETSIZE;
  return rl.rlim_max > OVEV_FD_SETSIZE ? OVEV_FD_SETSIZE : static_cast<int>(rl.rlim_max);
}

void count_drop(int fd) {
  close(fd);
  node()->drop_clicount[my_kivi]++;
  if (!drop_log.count()) return;
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00078] The client table is full. Connection refused. node maxuser=%d, kiv maxuser=%d, "
        "clients=%d, refused=%d ",
        node()->maxuser, kiv_maxuser, node()->clicount[my_kivi], drop_log.repeat);
  drop_log.logged();
}

}  // namespace

int maxuser_check(int fd_limit) {
  node_info_t *n = node();
  const int kivs = n->kiv > 0 ? n->kiv : 1;
  const int limit = fd_limit >= 0 ? fd_limit : hard_fd_limit();
  int node_maxuser = n->maxuser;
  kiv_maxuser = node_maxuser / kivs;
  const int need = spr_size + tproc_size + kiv_maxuser + 10;
  if (limit < need) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00065] The limit on the number of open files is too small for the current configuration. "
          "Consider increasing the limit (for example, use \"ulimit -n\"). fd_limit=%d, required fds=%d, node "
          "maxuser=%d, tproc_size=%d, spr_size=%d, kiv_maxuser=%d ",
          limit, need, node_maxuser, tproc_size, spr_size, kiv_maxuser);
    node_maxuser = (limit - need + kiv_maxuser) * kivs;
    kiv_maxuser = node_maxuser / kivs;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00066] Assume node maxuser=%d, KIV maxuser=%d ", node_maxuser, kiv_maxuser);
  }
  if (kiv_maxuser < 1) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00067] KIV maxuser (%d) is less than 1. Check the Orvane configuration. It may contain more servers "
          "or nodes than the system can support. ",
          kiv_maxuser);
    return -1;
  }
  if (my_kivi == 0 && !kiv_restart) {
    printf("\t Current Orvane Configuration:\n\t\tNumber of client handlers (KIV) = %d\n\t\tSupported maximum user "
           "per node = %d\n\t\tSupported maximum user per handler = %d\n",
           kivs, node_maxuser, kiv_maxuser);
    n->kiv_maxuser = kiv_maxuser;
  }
  return 1;
}

int kiv_reserve_fd_table(int fds) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(fds) > rl.rlim_cur)
    fds = static_cast<int>(rl.rlim_cur);
  if (fds <= 64) return 0;
  // The kernel grows the table when a descriptor past its end is made; one made at the top and
  // closed again leaves it that large for good.
  const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return -1;
  const int top = fcntl(any, F_DUPFD_CLOEXEC, fds - 1);
  close(any);
  if (top < 0) return -1;
  close(top);
  return 1;
}

namespace {

// A closed slot differs from all-zero bytes in these fields only.
void set_closed_values(cli_t *c) {
  c->fd = -1;
  c->svrtype = 0;
  c->vhosti = c->svgno = c->svri = c->svci = c->urii = c->exti = c->diri = -1;
  c->nodespri = -1;
  c->clid = -1;
  c->http_status = 200;
  c->method = c->protono = -1;
  c->ssl_ind = -1;
  c->zengineno = -1;
  c->realpath_size = KIVC_PATH_SIZE;
  c->local_sa = &kiv_no_local_sa;
  kiv_cli_set_reader(c, KIV_READ_HTTP1);
}

// Fresh slots are taken while fewer records than this wait in the free list, so that a slot
// released now is not given to the next client at once: a late message addressed to the old
// client (its id names the slot) then finds a closed slot, not a stranger.
constexpr int kReuseDistance = 128;

}  // namespace

namespace {

void *record_alloc_failed(size_t size) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
  return nullptr;
}

}  // namespace

void *kiv_cli_record_alloc(size_t size, const char *purpose) {
  void *p = OVMEM_ALLOC(size, purpose, OVMEM_CLIENT);
  if (p == nullptr) return record_alloc_failed(size);
  return memset(p, 0, size);
}

namespace {

// The plain-data record *slot points to, made as a copy of what a connection without one reads.
template <typename T>
T *take_record(T *&slot, const T &none, const char *purpose) {
  if (slot != nullptr) return slot;
  void *p = kiv_cli_record_alloc(sizeof(T), purpose);
  if (p == nullptr) return nullptr;
  slot = new (p) T(none);
  return slot;
}

}  // namespace

cli_rproxy_s *kiv_rproxy_take(cli_t *c) { return take_record(c->reverse_proxy, kiv_rproxy_none, "reverse proxy"); }

const ov_sockaddr_t kiv_no_local_sa{};

namespace {

// The local addresses connections share. A handler sees one per address and port its clients
// arrive on, so a few entries serve every connection; the bound keeps a host with very many
// local addresses from growing the table without end (those connections keep their own copy).
constexpr int kLocalAddrMax = 256;
ov_sockaddr_t local_addrs[kLocalAddrMax];
int local_addr_count = 0;

bool shared_local(const ov_sockaddr_t *sa) {
  return sa == &kiv_no_local_sa || (sa >= local_addrs && sa < local_addrs + local_addr_count);
}

}  // namespace

int kiv_local_addr_count() { return local_addr_count; }

void kiv_cli_drop_local(cli_t *c) {
  if (!shared_local(c->local_sa)) OVMEM_FREE(const_cast<ov_sockaddr_t *>(c->local_sa));
  c->local_sa = &kiv_no_local_sa;
}

void kiv_cli_set_local(cli_t *c, const ov_sockaddr_t &sa, bool own_copy) {
  // Compared whole: a copy made from a zeroed record has no stray bytes in its padding.
  ov_sockaddr_t key{};
  key.family = sa.family;
  key.port = sa.port;
  if (sa.family == AF_INET6)
    key.sa.sin6 = sa.sa.sin6;
  else
    key.sa.sin = sa.sa.sin;
  std::memcpy(key.addrstr, sa.addrstr, sizeof key.addrstr);
  const ov_sockaddr_t *found = nullptr;
  if (std::memcmp(&key, &kiv_no_local_sa, sizeof key) == 0) found = &kiv_no_local_sa;
  for (int i = 0; found == nullptr && !own_copy && i < local_addr_count; i++)
    if (std::memcmp(&local_addrs[i], &key, sizeof key) == 0) found = &local_addrs[i];
  if (found == nullptr && !own_copy && local_addr_count < kLocalAddrMax) {
    local_addrs[local_addr_count] = key;
    found = &local_addrs[local_addr_count++];
  }
  if (found == c->local_sa) return;
  ov_sockaddr_t *own = nullptr;
  if (found == nullptr) {
    own = static_cast<ov_sockaddr_t *>(kiv_cli_record_alloc(sizeof(ov_sockaddr_t), "local address"));
    // Without memory the connection reads no local address rather than a wrong one.
    if (own != nullptr) *own = key;
  }
  kiv_cli_drop_local(c);
  c->local_sa = found != nullptr ? found : own != nullptr ? own : &kiv_no_local_sa;
}

void kiv_cli_set_local_port(cli_t *c, int port) {
  // Every connection the listener passes comes with its port and a local address that has it
  // already: the same record, without building and comparing a new one per connection.
  if (c->local_sa->port == port) return;
  ov_sockaddr_t sa = *c->local_sa;
  sa.port = port;
  kiv_cli_set_local(c, sa);
}

#ifndef NDEBUG
int kiv_rare_refuse_makes = 0;
#endif

cli_rare_s *kiv_rare_take(cli_t *c) {
  if (c->rare == nullptr) {
#ifndef NDEBUG
    if (kiv_rare_refuse_makes > 0) {
      kiv_rare_refuse_makes--;
      return static_cast<cli_rare_s *>(record_alloc_failed(sizeof(cli_rare_s)));
    }
#endif
    void *p = kiv_cli_record_alloc(sizeof(cli_rare_s), "client records");
    if (p != nullptr) c->rare = new (p) cli_rare_s(kiv_rare_none);
  }
  return c->rare;
}

void kiv_rare_release_empty(cli_t *c) {
  if (c->rare == nullptr || *c->rare != kiv_rare_none) return;
  kiv_rare_drop(c);
}

void kiv_rare_drop(cli_t *c) {
  if (c->rare != nullptr) OVMEM_FREE(c->rare);
  c->rare = nullptr;
}

cli_rlping_s *kiv_rlping_take(cli_t *c) {
  cli_rare_s *r = kiv_rare_take(c);
  return r != nullptr ? take_record(r->rlping, kiv_rlping_none, "request-level pings") : nullptr;
}

ovmsg_queue_t *kiv_cli_wq_take(cli_t *c) { return take_record(c->wq, kiv_no_wq, "reply queue"); }

namespace {

// The queue record goes; what it still holds is the caller's to have dropped.
void wq_drop(cli_t *c) {
  if (c->wq != nullptr) OVMEM_FREE(c->wq);
  c->wq = nullptr;
}

}  // namespace

void kiv_cli_wq_release_empty(cli_t *c) {
  if (c->wq == nullptr || c->wq->head != nullptr || c->wq->count != 0 || c->wq->bytes != 0) return;
  wq_drop(c);
}

cli_fwd_s *kiv_cli_fwd_take(cli_t *c) {
  if (cli_fwd_s *f = kiv_rare_of(c).fwd; f != nullptr) return f;
  ov_owned<cli_fwd_s> f =
      ov_own(static_cast<cli_fwd_s *>(kiv_cli_record_alloc(sizeof(cli_fwd_s), "forwarded addresses")));
  if (f == nullptr) return nullptr;
  f->direct_remote_sa = kiv_cli_direct_remote(c);
  if (!kiv_rare_set(c, &cli_rare_s::fwd, f.get())) return nullptr;
  return f.release();
}

void kiv_cli_fwd_reset(cli_t *c) {
  // Without the record nothing ever replaced remote_sa.
  cli_fwd_s *f = kiv_rare_of(c).fwd;
  if (f == nullptr) return;
  kiv_cli_set_remote(c, f->direct_remote_sa);
  f->xff_client_sa = ov_sockaddr_t{};
  f->rpaf_header_sa = ov_sockaddr_t{};
}

int kiv_cli_set_remote(cli_t *c, const ov_sockaddr_t &sa) {
  // Every source bounds what it names (the socket, the PROXY line's parser, the configured
  // addresses); an address no TCP peer can have is not taken.
  if (sa.port < 0 || sa.port > UINT16_MAX || sa.family < 0 || sa.family > UINT16_MAX) return -1;
  c->remote_sa.family = static_cast<uint16_t>(sa.family);
  c->remote_sa.port = static_cast<uint16_t>(sa.port);
  memcpy(&c->remote_sa.sa, &sa.sa, sizeof c->remote_sa.sa);
  kiv_cli_drop_text(c, KIV_TEXT_REMOTE_NAME);
  // A client's text is its number's, so a client keeps none; the check costs one conversion.
  ov_sockaddr_t number = sa;
  const char *text = ov_sockaddr_resolve_addrstr(&number);
  if (text != nullptr ? strncmp(text, sa.addrstr, sizeof sa.addrstr) == 0 : sa.addrstr[0] == '\0') return 1;
  return kiv_cli_keep_text(c, KIV_TEXT_REMOTE_NAME, sa.addrstr, sizeof sa.addrstr);
}

ov_sockaddr_t kiv_cli_remote_number(const cli_t *c) {
  ov_sockaddr_t sa;
  sa.family = c->remote_sa.family;
  sa.port = c->remote_sa.port;
  memcpy(&sa.sa, &c->remote_sa.sa, sizeof sa.sa);
  sa.addrstr[0] = '\0';
  return sa;
}

ov_sockaddr_t kiv_cli_remote(const cli_t *c) {
  ov_sockaddr_t sa = kiv_cli_remote_number(c);
  if (const char *name = kiv_cli_text(c, KIV_TEXT_REMOTE_NAME); name != nullptr)
    snprintf(sa.addrstr, sizeof sa.addrstr, "%s", name);
  else if (ov_sockaddr_resolve_addrstr(&sa) == nullptr)
    sa.addrstr[0] = '\0';
  return sa;
}

ov_sockaddr_t kiv_cli_direct_remote(const cli_t *c) {
  // An internal client copies its requester's remote_sa but has no peer of its own.
  if (const cli_fwd_s *f = kiv_rare_of(c).fwd; f != nullptr) return f->direct_remote_sa;
  return (c->clitype & CLITYPE_INTERNAL) != 0 ? ov_sockaddr_t{} : kiv_cli_remote(c);
}

int kiv_cli_keep_text(cli_t *c, int kind, const char *text, size_t size) {
  kiv_cli_drop_text(c, kind);
  if (c->texts == nullptr) {
    c->texts = static_cast<cli_texts_s *>(OVMEM_ALLOC(sizeof(cli_texts_s), "client texts", OVMEM_CLIENT));
    if (c->texts == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(cli_texts_s)),
            OVLOG_POS);
      return -1;
    }
    *c->texts = cli_texts_s{};
  }
  const size_t n = size > 0 ? strnlen(text, size - 1) : 0;
  char *p = static_cast<char *>(OVMEM_ALLOC(n + 1, "client text", OVMEM_CLIENT));
  if (p == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(n + 1), OVLOG_POS);
    kiv_cli_drop_text(c, kind);  // the record goes when it keeps nothing else
    return -1;
  }
  memcpy(p, text, n);
  p[n] = '\0';
  c->texts->text[kind] = p;
  return 1;
}

void kiv_cli_drop_text(cli_t *c, int kind) {
  cli_texts_s *t = c->texts;
  if (t == nullptr) return;
  if (t->text[kind] != nullptr) OVMEM_FREE(t->text[kind]);
  t->text[kind] = nullptr;
  for (const char *left : t->text)
    if (left != nullptr) return;
  OVMEM_FREE(t);
  c->texts = nullptr;
}

void kiv_cli_drop_texts(cli_t *c) {
  for (int kind = 0; kind < KIV_TEXT_KINDS; kind++) kiv_cli_drop_text(c, kind);
}

namespace {

// A pooled ring's block: its size in a head, then the ring (c->rdata), so that a ring taken
// before the size changed is known when it comes back without a size in every slot. The head
// keeps the ring 16-byte aligned.
constexpr size_t kRingHead = 16;
int ring_block_size(const char *block) {
  int size = 0;
  std::memcpy(&size, block, sizeof size);
  return size;
}

// Given-back rings (their blocks) of ring_pool_size bytes. The bound keeps what idles in the pool small (a ring
// that served one request has only its first page or two touched) while a burst of new or
// waking connections still finds warm rings.
kiv_spare<32> ring_pool;
int ring_pool_size = 0;

}  // namespace

int kiv_cli_ring_take(cli_t *c, int size) {
  // A new ring size (the configuration was reloaded) retires the pooled rings.
  if (size != ring_pool_size) {
    ring_pool.drain();
    ring_pool_size = size;
  }
  char *block = static_cast<char *>(ring_pool.take());
  if (block == nullptr) {
    block = static_cast<char *>(OVMEM_ALLOC(kRingHead + static_cast<size_t>(size), "client ring buffer", OVMEM_CLIENT));
    if (block == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
      return -1;
    }
    std::memcpy(block, &size, sizeof size);
  }
  c->rdata = block + kRingHead;
  c->ring_pooled = 1;
  return 1;
}

void kiv_cli_ring_give(cli_t *c) {
  char *ring = c->rdata;
  const bool pooled = c->ring_pooled != 0;
  c->rdata = c->line_start = nullptr;
  c->rlength = c->rembyte = 0;
  c->ring_pooled = 0;
  if (ring == nullptr) return;
  // Only a ring the pool handed out, of the size it hands out now, may go back to it.
  char *block = pooled ? ring - kRingHead : ring;
  if (pooled && ring_block_size(block) == ring_pool_size)
    ring_pool.give(block);
  else
    OVMEM_FREE(block);
}

int kiv_cli_ring_pooled() { return ring_pool.count(); }

void kiv_cli_intake_clear(cli_t *c) {
  if (c->chunked != nullptr) OVMEM_FREE(c->chunked);
  c->chunked = nullptr;
  // A CONNECT target refused before it was resolved (the method not allowed) is the ended
  // request's alone.
  kiv_cli_drop_text(c, KIV_TEXT_CONNECT_URI);
  c->http_req_fields = 0;
  c->lcont_rembyte = 0;
  c->chunk_status = CHUNK_AT_SIZE;
}

char kiv_ring_byte(const cli_t *c, int ahead) {
  const long pos = (c->line_start - c->rdata) + ahead;
  const int size = kiv_ring_size();
  return c->rdata[pos < size ? pos : pos - size];
}

void kiv_ring_release_idle(cli_t *c) {
  if (c->rlength != 0 || c->rembyte != 0 || c->line_start != nullptr) return;
  if (c->rdata != nullptr) kiv_cli_ring_give(c);
  // A body still to come (the reply went before the request ended) keeps its decoder.
  if (c->lcont_rembyte < 1) kiv_cli_intake_clear(c);
}

const cli_aworker_s kiv_aworker_none = [] {
  cli_aworker_s a{};
  a.whtml.file_fd = -1;
  return a;
}();

namespace {

// Field by field, so that padding a copy left behind never keeps a record: a field added to
// these records must join the checks (the sizes below say so).
static_assert(sizeof(inout_t) == 40 && sizeof(cli_whtml_s) == 80 && sizeof(cli_aworker_s) == 136,
              "a new hand-off field joins the idle checks below");
bool inout_idle(const inout_t &o) {
  return o.hp == nullptr && o.buf == nullptr && o.roffset == 0 && o.woffset == 0 && o.status == 0 && o.len == 0 &&
         o.ssl_errno == 0 && o.socket_errno == 0;
}
bool whtml_idle(const cli_whtml_s &w) {
  return w.request == nullptr && w.response == nullptr && w.total_write == 0 && w.file_fd == -1 && w.read_unit == 0 &&
         w.fread_size == 0 && w.use_sendfile == 0 && w.hdrlen == 0 && w.rem_fsize == 0 && w.large_file == 0 &&
         w.cache == 0 && w.cache_hp == nullptr && w.ctx == nullptr;
}

// Given-back hand-off records. Most requests take one (every static reply does) and give it back
// when they end, so a few serve a busy handler; the bound keeps a burst's records from idling
// here.
kiv_spare<64> aworker_pool;

}  // namespace

cli_aworker_s &kiv_aworker(cli_t *c) {
  if (c->aworker != nullptr) return *c->aworker;
  auto *a = static_cast<cli_aworker_s *>(aworker_pool.take());
  if (a == nullptr) a = static_cast<cli_aworker_s *>(kiv_cli_record_alloc(sizeof(cli_aworker_s), "hand-off state"));
  // Its callers have no way to go on without it, as when it was part of the slot.
  if (a == nullptr) abort();
  *a = kiv_aworker_none;
  c->aworker = a;
  return *a;
}

void kiv_aworker_release_idle(cli_t *c) {
  cli_aworker_s *a = c->aworker;
  if (a == nullptr || a->status != 0 || a->task != nullptr || !inout_idle(a->out) || !whtml_idle(a->whtml)) return;
  c->aworker = nullptr;
  aworker_pool.give(a);
}

int kiv_aworker_pooled() { return aworker_pool.count(); }

void cli_aworker_reset_state(cli_t *c, int reset_bits) {
  if (c->aworker != nullptr) {
    cli_aworker_s &a = *c->aworker;
    a.status = 0;
    free_hp(a.whtml.request);
    free_hp(a.whtml.response);
    if (a.whtml.file_fd >= 0) close(a.whtml.file_fd);
    free_hp(a.whtml.cache_hp);
    // Only PROPFIND keeps a context in whtml.ctx: its property selection between batches.
    if (a.whtml.ctx != nullptr) kiv_core_hooks.whtml_ctx_release(a.whtml.ctx);
    memset(&a.whtml, 0, sizeof(a.whtml));
    a.whtml.file_fd = -1;
    if (reset_bits & AWORKER_RESET_OUT) {
      free_hp(a.out.hp);
      a.out = inout_t{};
    }
  }
  // The copy's descriptor was the static-file descriptor, closed above; the request's disk-cache
  // record goes with it.
  if (c->dcache != nullptr) kiv_core_hooks.dcache_release(c);
  // Between requests a connection keeps no hand-off state.
  kiv_aworker_release_idle(c);
}

void kiv_cli_release_areas(cli_t *c) {
  if (kiv_rare_of(c).tcpgw != nullptr) kiv_core_hooks.tcpgw_release(c);
  if (kiv_rare_of(c).connect_state != nullptr) kiv_core_hooks.connect_release(c);
  if (c->gzip != nullptr) kiv_core_hooks.gzip_release(c);
  if (c->dcache != nullptr) kiv_core_hooks.dcache_release(c);
  if (c->htmls != nullptr) kiv_core_hooks.htmls_release(c);
  // Plain data: the exchange it named was ended when the connection closed.
  if (c->reverse_proxy != nullptr) OVMEM_FREE(c->reverse_proxy);
  c->reverse_proxy = nullptr;
  if (cli_fwd_s *f = kiv_rare_of(c).fwd; f != nullptr) OVMEM_FREE(f);
  kiv_rare_set(c, &cli_rare_s::fwd, nullptr);
  if (cli_rlping_s *r = kiv_rare_of(c).rlping; r != nullptr) OVMEM_FREE(r);
  kiv_rare_set(c, &cli_rare_s::rlping, nullptr);
  // The close dropped its messages; the cells went with them.
  wq_drop(c);
  // The close ended every hand-off (a close waits for its tasks), so what is left is the
  // record's bytes alone.
  if (c->aworker != nullptr) OVMEM_FREE(c->aworker);
  c->aworker = nullptr;
  kiv_cli_drop_local(c);
}

int init_cli_elem(cli_t *c) {
  // The slot number and the free-list links belong to the table, not to the connection.
  const int no = c->no;
  const int link = c->free_next;
  kivc_paths_release(c);
  kivc_user_release(c);
  kivc_req_release(c);
  kiv_cli_drop_local(c);
  kiv_cli_drop_texts(c);
  // Each area freed its own member on the way here; the record goes with the slot whatever a
  // member still names, as the member's pointer did when it was part of the slot.
  kiv_rare_drop(c);
  memset(static_cast<void *>(c), 0, sizeof(*c));
  c->no = no;
  c->free_next = link;
  set_closed_values(c);
  return 1;
}

int kiv_cli_table::open(int size) {
  const size_t n = static_cast<size_t>(size > 0 ? size : 1);
  // Address space only: the kernel gives a page when a record on it is first written, so an idle
  // handler with a large MaxUser holds none of it.
  void *p = mmap(nullptr, n * sizeof(cli_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return -1;
  used_.reset(new (std::nothrow) uint64_t[(n + 63) / 64]());
  if (used_ == nullptr) {
    munmap(p, n * sizeof(cli_t));
    return -1;
  }
  records_ = static_cast<cli_t *>(p);
  reserved_ = n * sizeof(cli_t);
  size_ = size;
  mapped_ = next_fresh_ = 0;
  free_head_ = free_tail_ = -1;
  return 1;
}

void kiv_cli_table::close() {
  if (records_ != nullptr) munmap(records_, reserved_);
  records_ = nullptr;
  reserved_ = 0;
  used_.reset();
  size_ = mapped_ = next_fresh_ = 0;
  free_head_ = free_tail_ = -1;
}

bool kiv_cli_table::holds(const cli_t *c) const {
  return c != nullptr && c->no >= 0 && c->no < size_ && used(c->no) && &records_[c->no] == c;
}

cli_t &kiv_cli_table::map(int i, bool front) {
  // The reservation reads as zeros until written: a first-used record starts all zero.
  cli_t *c = &records_[i];
  c->no = i;
  set_closed_values(c);
  used_[i >> 6] |= uint64_t{1} << (i & 63);
  mapped_++;
  // A slot first named by a look-up is a free slot like any other.
  free_push(c, front);
  cli_free_count++;
  return *c;
}

bool kiv_cli_table::map_fresh() {
  while (next_fresh_ < size_ && used(next_fresh_)) next_fresh_++;
  if (next_fresh_ >= size_) return false;
  map(next_fresh_++, true);
  return true;
}

void kiv_cli_table::free_push(cli_t *c, bool front) {
  if (front) {
    c->free_next = free_head_;
    free_head_ = c->no;
    if (free_tail_ < 0) free_tail_ = c->no;
    return;
  }
  c->free_next = -1;
  if (free_tail_ >= 0) records_[free_tail_].free_next = c->no;
  else free_head_ = c->no;
  free_tail_ = c->no;
}

void kiv_cli_table::free_pop_front() {
  if (free_head_ < 0) return;
  free_head_ = records_[free_head_].free_next;
  if (free_head_ < 0) free_tail_ = -1;
}

void kiv_cli_table::zero(cli_t *c) { init_cli_elem(c); }

int init_cli(int maxcli) {
  if (cli.open(maxcli) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s",
          static_cast<int>((sizeof(cli_t) + sizeof(cli_t *)) * static_cast<size_t>(maxcli)), OVLOG_POS);
    return -1;
  }
  cli_free_count = 0;
  cli_size = maxcli;
  max_clii = -1;
  max_cindex = maxcli + 1;
  // Rows follow the layout every reader of segment 2 computes (maxuser / handler count a
  // handler), even when a low descriptor limit made this table smaller.
  cli_stat_base = nullptr;
  if (_shms.cli != nullptr && node() != nullptr) {
    const int per_kiv = node()->maxuser / (node()->kiv > 0 ? node()->kiv : 1);
    cli_stat_base = _shms.cli + static_cast<size_t>(per_kiv) * my_kivi;
    for (int i = 0; i < maxcli; i++) reset_stat(&cli_stat_base[i]);
  }
  return 1;
}

void free_cli_table() {
  ring_pool.drain();
  aworker_pool.drain();
  cli.close();
  cli_size = 0;
  cli_free_count = 0;
  max_clii = -1;
  cli_stat_base = nullptr;
}

kivc_t *kiv_get_kivc(int clii) {
  if (cli == nullptr || clii < 0 || clii >= cli_size) return nullptr;
  return &cli[clii];
}

namespace {

void refused_passed(int fd, int msgtype, const char *what) {
  if (!not_tcp_log.count()) return;
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00904] A descriptor passed as a connection is no connected TCP socket and is closed. msgtype=%d, "
        "fd=%d, it is %s, refused=%d ",
        msgtype, fd, what, not_tcp_log.repeat);
  not_tcp_log.logged();
}

// Only a TCP socket answers at the TCP level: a UDP, raw, SCTP or Unix socket refuses the level,
// a pipe or a file is no socket. Nagle's flag is the cheapest question there, one bit read; the
// TCP record (TCP_INFO), which tells the state as well, is filled whole for every asker and cost
// twice a getpeername per connection under a connection-per-request load.
const char *not_tcp(int fd) {
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0) return nullptr;
  return errno == ENOTSOCK ? "not a socket" : "not a TCP socket";
}

// Why a TCP socket has no peer address: listening or still connecting is the sender's fault; any
// other state is a client that went away before it was taken (null).
const char *peerless_tcp(int fd) {
  uint8_t state = 0;
  socklen_t len = sizeof state;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &len) < 0 || len != sizeof state) return nullptr;
  if (state == TCP_LISTEN) return "a listening socket";
  if (state == TCP_SYN_SENT) return "a socket still connecting";
  return nullptr;
}

// The listener accepts non-blocking, and the flag belongs to the open file both processes share;
// but that is the sender's word, and one blocking read or write would stop the loop and every
// connection on it. Reading the flags costs one call and never writes the shared file; they are
// set only when the flag is missing. false: the flags could not be read or set.
bool made_sure_nonblocking(int fd, int msgtype) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  if ((fl & O_NONBLOCK) != 0) return true;
  if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  if (blocking_log.count()) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00905] A connection was passed blocking and is made non-blocking. msgtype=%d, fd=%d, count=%d ",
          msgtype, fd, blocking_log.repeat);
    blocking_log.logged();
  }
  return true;
}

}  // namespace

bool kiv_passed_socket_usable(int fd, int msgtype, ov_sockaddr_t *peer) {
  if (const char *what = not_tcp(fd)) {
    refused_passed(fd, msgtype, what);
    return false;
  }
  if (ov_sockaddr_getpeername(peer, fd) < 0) {
    if (const char *what = peerless_tcp(fd)) refused_passed(fd, msgtype, what);
    else ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00081] getpeername failed. fd=%d ", fd);
    return false;
  }
  if (made_sure_nonblocking(fd, msgtype)) return true;
  refused_passed(fd, msgtype, "a socket whose file status flags cannot be set");
  return false;
}

int cli_add_for_cli(int calltype, int fd, int msgtype, int status, const kiv_sock_known_t *known) {
  const kiv_sock_known_t none{};
  if (known == nullptr) known = &none;
  // Every descriptor taken from the listener is counted, refused ones too: the listener counts
  // each one it sends, and the difference is the load it reads as "sent but not yet taken". The
  // count moves only once the descriptor is in the table (right after the client count) or gone:
  // counted earlier, the listener would read this handler one client short for as long as it
  // takes to set the client up, and a handler held up there would be sent more than its share.
  auto taken = [calltype] {
    if (calltype == 1) node()->recv_clifd[my_kivi]++;
  };
  if (fd >= OVEV_FD_SETSIZE) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00077] Too many open files. Cannot add client connection to the table. fd=%d, fd_setsize=%d ", fd,
          OVEV_FD_SETSIZE);
    close(fd);
    taken();
    return -2;
  }
  if (cli_free_count < kReuseDistance) cli.map_fresh();
  cli_t *c = cli.free_first();
  if (c == nullptr) {
    count_drop(fd);
    taken();
    return -1;
  }
  if (c->no >= max_clii) max_clii = c->no + 1;
  cli_stat_t *st = stat_of(c);
  int rc = c->no;
  if (msgtype == INTERNAL_REQUEST && fd < 0) {
    c->clitype = CLITYPE_INTERNAL;
    c->fd = -1;
    c->status = status;
    c->litime = _current_time;
    if (st != nullptr) {
      st->status = status;
      st->litime = _current_time;
    }
  } else {
    c->fd = fd;
    c->status = status;
    c->litime = _current_time;
    c->clid = kiv_make_clid(my_nodeno, my_kivi, c->no);
    // A peer accept gave no address for is asked again, as if nothing were known.
    const bool peer_known = known->peer != nullptr && known->peer->family != 0;
    ov_sockaddr_t peer{};
    if (peer_known) peer = *known->peer;
    if (known->passed && !kiv_passed_socket_usable(fd, msgtype, &peer)) {
      rc = -3;  // its peer asked with the rest of the check, the refusal logged there
    } else if (!known->passed && status != ST_TRYING_TO_CONNECT && !peer_known &&
               ov_sockaddr_getpeername(&peer, fd) < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00081] getpeername failed. fd=%d ", fd);
      rc = -3;
    } else {
      if (status != ST_TRYING_TO_CONNECT) ov_sockaddr_resolve_addrstr(&peer);
      kiv_cli_set_remote(c, peer);
      ov_sockaddr_t local{};
      if (known->local != nullptr) local = *known->local;
      else if (ov_sockaddr_getsockname(&local, fd) < 0) local = ov_sockaddr_t{};
      kiv_cli_set_local(c, local, status == ST_TRYING_TO_CONNECT);
      if (st != nullptr) {
        st->status = status;
        st->litime = _current_time;
        st->remote_sa = peer;
        st->local_sa = local;
      }
      c->ev = ovev_alloc(fd);
      if (c->ev == nullptr) {
        ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00432] KIV failed to alloc event. fd=%d ", fd);
        rc = -4;
      } else {
        if (status == ST_TRYING_TO_CONNECT) ovev_set_write(c->ev, cli_write_event_cb, c);
        else ovev_set_read(c->ev, kiv_cli_reader(c), c);
        if (!known->nonblock_cloexec && !known->passed) {
          // One call instead of reading and writing the flags: this runs for every client.
          int on = 1;
          if (ioctl(fd, FIONBIO, &on) < 0) _ovset_fl(fd, O_NONBLOCK);
          _ovset_fd(fd, 1);
        }
      }
    }
  }
  if (rc < 0) {
    close(fd);
    taken();
    cli.zero(c);
    reset_stat(st);
    return rc;
  }
  cli.free_pop_front();
  cli_free_count--;
  node()->clicount[my_kivi]++;
  taken();
  if (node()->clicount[my_kivi] > node()->max_clicount[my_kivi]) node()->max_clicount[my_kivi] = node()->clicount[my_kivi];
  return rc;
}

void cli_add_refused(int n) {
  if (n == -3)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00433] Discard abnormal connection(fd). n=%d ", n);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00029] Failed to add new client connection to the table. n=%d ", n);
}

int cli_del(cli_t *c) {
  const int clii = c != nullptr ? c->no : -1;
  if (clii < 0 || clii >= max_clii || !cli.holds(c)) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00082] Internal error. Invalid index for cli_del. clii=%d ", clii);
    return -1;
  }
  if (c->fd < 0 && (c->clitype & CLITYPE_INTERNAL) == 0 && !kiv_cli_transport(c).borrows_socket) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00083] Internal error. Removing client, but the client is already closed. clii=%d, fd=%d ", clii,
          c->fd);
    return -1;
  }
  node_info_t *n = node();
  cli.free_push(c);
  cli_free_count++;
  n->clicount[my_kivi]--;
  if (++n->cur_closed_clicount[my_kivi] >= n->todo_close_clicount[my_kivi]) {
    n->cur_closed_clicount[my_kivi] = 0;
    n->todo_close_clicount[my_kivi] = 0;
  }
  if (c->ev != nullptr) ovev_free(c->ev, OVEV_FREE_FD_CLOSED);
  kiv_core_hooks.headers_release(c);
  kiv_cli_release_areas(c);
  kiv_cli_drop_texts(c);
  kivc_paths_release(c);
  kivc_user_release(c);
  kivc_req_release(c);
  cli.zero(c);
  reset_stat(stat_of(c));
  // A graceful shutdown waits for the last client; this was it.
  if (n->clicount[my_kivi] <= 0 && _shmc.sysinfo != nullptr && _shmc.sysinfo->graceful_down == 1)
    kiv_exit_unregistered();
  return 1;
}
