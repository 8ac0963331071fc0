// The gathering writer under a client connection's TLS object. The library seals a long write
// record by record, at most 16 KB each, and hands every record to its write side at once: on the
// plain socket that is one system call per record, and the calls, not the sealing, dominate a
// large reply. This writer sits between the library and the socket: while the caller says more
// records of the same write follow, a record waits in a buffer; when the buffer is full, and for
// the write's last record, the waiting records and the new one go to the socket in one call.
//
// The library counts a record as sent once its write side took it, so a write may end only
// with nothing waiting: the last record always goes out with everything before it, and what the
// socket does not take leaves the library in its "wait for the socket" state, which the caller
// resumes with the same bytes, as it would without this writer. Records that waited and went
// out only in part stay here until that retry; nothing else ever writes between.
//
// The buffer belongs to the connection only while bytes wait in it: once the socket took
// everything it goes back to a small pool of this thread, so an idle connection holds none.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kiv_tls.h"
#include "kiv_tls_filter.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

struct gather_s {
  ov_owned<char> buf;   // null while nothing waits
  size_t from = 0;      // the waiting bytes are buf[from, to)
  size_t to = 0;
  bool hold = false;    // more records of the caller's write follow
  int fd = -1;
  long writes = 0;      // socket writes made (tests)
  int tickets_owed = 0; // session tickets the first write issues
};

// Spare buffers of this thread: a connection takes one when a record first waits and gives it
// back when the socket took everything, so a stream of large replies reuses the same one.
constexpr int SPARES_MAX = 2;
struct spares_s {
  ov_owned<char> buf[SPARES_MAX];
  int count = 0;
};
thread_local spares_s spares;

ov_owned<char> take_buffer() {
  if (spares.count > 0) return std::move(spares.buf[--spares.count]);
  return ov_own(static_cast<char *>(OVMEM_ALLOC(TLS_GATHER_MAX, "TLS write gathering", OVMEM_GENERAL)));
}

// A full pool lets the buffer go.
void give_back(gather_s *g) {
  if (g->buf != nullptr && spares.count < SPARES_MAX) spares.buf[spares.count++] = std::move(g->buf);
  g->buf.reset();
  g->from = g->to = 0;
}

size_t waiting(const gather_s *g) { return g->to - g->from; }

// The waiting bytes, then data, in one socket write. What of data the socket took (>= 0), or
// -1 with errno: EAGAIN when the waiting bytes did not all go (data is then not taken at all, so
// that the library keeps its record and offers it again).
ssize_t send_waiting_then(gather_s *g, const char *data, size_t len) {
  iovec iov[2];
  int n = 0;
  const size_t held = waiting(g);
  if (held > 0) iov[n++] = iovec{g->buf.get() + g->from, held};
  if (len > 0) iov[n++] = iovec{const_cast<char *>(data), len};
  if (n == 0) return 0;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<size_t>(n);
  ssize_t w;
  do {
    w = sendmsg(g->fd, &m, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  g->writes++;
  if (w < 0) return -1;
  if (static_cast<size_t>(w) < held) {
    g->from += static_cast<size_t>(w);
    errno = EAGAIN;
    return -1;
  }
  give_back(g);
  return w - static_cast<ssize_t>(held);
}

int gather_write(BIO *b, const char *data, int len) {
  auto *g = static_cast<gather_s *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const auto n = static_cast<size_t>(len);
  if (g->hold && waiting(g) + n <= TLS_GATHER_MAX) {
    if (g->buf == nullptr) g->buf = take_buffer();
    if (g->buf != nullptr) {
      if (g->to + n > TLS_GATHER_MAX) {
        std::memmove(g->buf.get(), g->buf.get() + g->from, waiting(g));
        g->to -= g->from;
        g->from = 0;
      }
      std::memcpy(g->buf.get() + g->to, data, n);
      g->to += n;
      return len;
    }
    // Out of memory: the record goes out at once, as without this writer.
  }
  const ssize_t took = send_waiting_then(g, data, n);
  if (took > 0) return static_cast<int>(took);
  if (took < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  BIO_set_retry_write(b);
  if (took == 0) errno = EAGAIN;
  return -1;
}

int gather_read(BIO *, char *, int) { return -1; }

long gather_ctrl(BIO *b, int cmd, long num, void *ptr) {
  auto *g = static_cast<gather_s *>(BIO_get_data(b));
  BIO *next = BIO_next(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Within a held write the last record carries the waiting ones out; elsewhere (the
      // library's own messages) a flush means now.
      BIO_clear_retry_flags(b);
      if (g->hold || waiting(g) == 0) return 1;
      if (send_waiting_then(g, nullptr, 0) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return 0;
      }
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(waiting(g)) + (next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_DUP: return 0;
    default: return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
  }
}

const kiv_tls_filter::method &gather_method() {
  static const kiv_tls_filter::method method =
      kiv_tls_filter::make<gather_s, give_back>("client write gathering", gather_read, gather_write, gather_ctrl);
  return method;
}

gather_s *gather_of(const SSL *ssl) {
  return kiv_tls_filter::state_of<gather_s>(ssl != nullptr ? SSL_get_wbio(ssl) : nullptr, gather_method());
}

}  // namespace

int tls_gather_attach(SSL *ssl) {
  if (gather_of(ssl) != nullptr) return 1;
  // A handshake under way writes through the library's own buffer: the writer joins after it.
  if (gather_method().m == nullptr || SSL_is_init_finished(ssl) != 1) return 0;
  BIO *socket = SSL_get_wbio(ssl);
  const int fd = SSL_get_wfd(ssl);
  if (socket == nullptr || fd < 0) return 0;
  // The record dump of a tracing handler watches the socket's own writes: records then go one by one.
  if (BIO_get_callback_ex(socket) != nullptr) return 0;
  BIO *b = BIO_new(gather_method().m);
  if (b == nullptr) return 0;
  static_cast<gather_s *>(BIO_get_data(b))->fd = fd;
  // The socket stays the read side; the reference taken here is the writer's.
  BIO_up_ref(socket);
  BIO_push(b, socket);
  SSL_set0_wbio(ssl, b);
  return 1;
}

void tls_gather_hold(SSL *ssl, bool on) {
  if (gather_s *g = gather_of(ssl)) g->hold = on;
}

size_t tls_gather_waiting(const SSL *ssl) {
  const gather_s *g = gather_of(ssl);
  return g != nullptr ? waiting(g) : 0;
}

bool tls_gather_has_buffer(const SSL *ssl) {
  const gather_s *g = gather_of(ssl);
  return g != nullptr && g->buf != nullptr;
}

long tls_gather_writes(const SSL *ssl) {
  const gather_s *g = gather_of(ssl);
  return g != nullptr ? g->writes : -1;
}

int tls_gather_spares() { return spares.count; }

int tls_tickets_defer(SSL *ssl) {
  const auto count = static_cast<int>(SSL_get_num_tickets(ssl));
  // The first write can carry them only through the writer, which a record dump keeps away.
  if (count <= 0 || gather_method().m == nullptr || BIO_get_callback_ex(SSL_get_wbio(ssl)) != nullptr) return 0;
  SSL_set_num_tickets(ssl, 0);
  return count;
}

bool tls_tickets_owe(SSL *ssl, int count) {
  if (count <= 0) return true;
  if (tls_gather_attach(ssl) != 1) return false;
  gather_of(ssl)->tickets_owed = count;
  return true;
}

void tls_tickets_issue(SSL *ssl) {
  gather_s *g = gather_of(ssl);
  if (g == nullptr || g->tickets_owed <= 0) return;
  const int count = g->tickets_owed;
  g->tickets_owed = 0;
  const bool hold = g->hold;
  // The tickets wait in the buffer: the write that follows sends them ahead of its records.
  g->hold = true;
  int made = 0;
  for (int i = 0; i < count; i++) made += SSL_new_session_ticket(ssl) == 1 ? 1 : 0;
  if (made > 0) {
    ERR_clear_error();
    SSL_do_handshake(ssl);
    ERR_clear_error();
  }
  g->hold = hold;
}
