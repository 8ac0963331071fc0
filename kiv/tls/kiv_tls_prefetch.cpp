// The read side of a client connection whose handshake steps go to a worker. Before the loop
// hands a step over it reads what the client has sent into a reader that sits under the TLS
// object: the library takes those bytes first, then reads the socket as before. The client's
// flight is then out of the socket while the worker answers it, so the socket announces nothing
// until the client's next flight: the loop neither wakes for bytes the worker is about to read
// nor drops and re-arms its read interest, and a worker's step that ends waiting for that next
// flight can be left for the read event it brings. Once the handshake is over and the library
// took every byte read here, the reader leaves the chain: each request's read then goes to the
// socket without a layer between.
#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kiv_tls.h"
#include "kiv_tls_filter.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

struct prefetch_s {
  ov_owned<char> buf;   // null while nothing waits
  size_t from = 0;      // the waiting bytes are buf[from, to)
  size_t to = 0;
  const SSL *ssl = nullptr;  // the object this reader sits under
  bool hold_last = false;    // tls_prefetch_hold_last_flight
};

size_t waiting(const prefetch_s *p) { return p->to - p->from; }

void drop(prefetch_s *p) {
  p->buf.reset();
  p->from = p->to = 0;
}

int prefetch_read(BIO *b, char *out, int len) {
  auto *p = static_cast<prefetch_s *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (waiting(p) > 0) {
    const size_t n = waiting(p) < static_cast<size_t>(len) ? waiting(p) : static_cast<size_t>(len);
    std::memcpy(out, p->buf.get() + p->from, n);
    p->from += n;
    if (waiting(p) == 0) drop(p);
    return static_cast<int>(n);
  }
  // The client's last flight is the loop's step: its read event brings it there, so a read of
  // it here would only race the loop for it (or find nothing and cost a system call).
  if (p->hold_last && p->ssl != nullptr && tls_last_step_is_light(p->ssl)) {
    BIO_set_retry_read(b);
    return -1;
  }
  BIO *next = BIO_next(b);
  if (next == nullptr) return 0;
  const int r = BIO_read(next, out, len);
  BIO_copy_next_retry(b);
  return r;
}

int prefetch_write(BIO *b, const char *data, int len) {
  BIO *next = BIO_next(b);
  if (next == nullptr) return -1;
  const int r = BIO_write(next, data, len);
  BIO_clear_retry_flags(b);
  BIO_copy_next_retry(b);
  return r;
}

long prefetch_ctrl(BIO *b, int cmd, long num, void *ptr) {
  auto *p = static_cast<prefetch_s *>(BIO_get_data(b));
  BIO *next = BIO_next(b);
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(waiting(p)) + (next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_EOF:
      // The socket's end counts only once the bytes read before it are taken.
      if (waiting(p) > 0) return 0;
      return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 1;
    case BIO_CTRL_DUP: return 0;
    default: return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
  }
}

const kiv_tls_filter::method &prefetch_method() {
  static const kiv_tls_filter::method method =
      kiv_tls_filter::make<prefetch_s, drop>("client handshake read-ahead", prefetch_read, prefetch_write, prefetch_ctrl);
  return method;
}

prefetch_s *prefetch_of(const SSL *ssl) {
  return kiv_tls_filter::state_of<prefetch_s>(ssl != nullptr ? SSL_get_rbio(ssl) : nullptr, prefetch_method());
}

// The reader under ssl, made on first use over a socket reader of its own (the write side keeps
// the socket reader the object was made with, and the gathering writer joins that one later).
// Null when it cannot be made: the caller then goes on without it.
prefetch_s *attach(SSL *ssl, int fd) {
  if (prefetch_s *p = prefetch_of(ssl)) return p;
  if (prefetch_method().m == nullptr) return nullptr;
  BIO *old = SSL_get_rbio(ssl);
  BIO *sock = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO *b = sock != nullptr ? BIO_new(prefetch_method().m) : nullptr;
  if (b == nullptr) {
    BIO_free(sock);
    return nullptr;
  }
  // A tracing handler's record dump watches the reads where they now happen.
  if (old != nullptr && BIO_get_callback_ex(old) != nullptr) {
    BIO_set_callback_ex(sock, BIO_get_callback_ex(old));
    BIO_set_callback_arg(sock, BIO_get_callback_arg(old));
  }
  BIO_push(b, sock);
  SSL_set0_rbio(ssl, b);
  auto *p = static_cast<prefetch_s *>(BIO_get_data(b));
  p->ssl = ssl;
  return p;
}

}  // namespace

int tls_prefetch_client_bytes(SSL *ssl, int fd) {
  // The library reads everything it is offered only with read-ahead on; a connection that reads
  // record by record (a gateway side) would leave bytes here that no socket event announces.
  if (ssl == nullptr || fd < 0 || SSL_get_read_ahead(ssl) != 1) return -2;
  char in[TLS_PREFETCH_MAX];
  const prefetch_s *held = prefetch_of(ssl);
  const size_t room = sizeof in - (held != nullptr ? waiting(held) : 0);
  if (room == 0) return 1;
  ssize_t n;
  do {
    n = recv(fd, in, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // The end of the stream, or its failure, stays for the library's next read of the socket.
  if (n <= 0) return -1;
  prefetch_s *p = attach(ssl, fd);
  const auto got = static_cast<size_t>(n);
  ov_owned<char> buf =
      ov_own(p != nullptr ? static_cast<char *>(OVMEM_ALLOC(waiting(p) + got, "TLS handshake bytes", OVMEM_SSL)) : nullptr);
  if (buf == nullptr) {
    // The bytes are out of the socket and must not be lost: without a place for them the
    // handshake cannot go on.
    errno = ENOMEM;
    return -3;
  }
  if (waiting(p) > 0) std::memcpy(buf.get(), p->buf.get() + p->from, waiting(p));
  std::memcpy(buf.get() + waiting(p), in, got);
  const size_t total = waiting(p) + got;
  p->buf = std::move(buf);
  p->from = 0;
  p->to = total;
  return 1;
}

size_t tls_prefetch_waiting(const SSL *ssl) {
  const prefetch_s *p = prefetch_of(ssl);
  return p != nullptr ? waiting(p) : 0;
}

void tls_prefetch_release(SSL *ssl) {
  const prefetch_s *p = prefetch_of(ssl);
  if (p == nullptr || waiting(p) > 0 || SSL_is_init_finished(ssl) != 1) return;
  // The socket reader under it takes its place, with the reference the chain held; the object
  // frees the reader alone, popped from the chain.
  BIO *b = SSL_get_rbio(ssl);
  BIO *sock = BIO_pop(b);
  if (sock != nullptr) SSL_set0_rbio(ssl, sock);
}

void tls_prefetch_hold_last_flight(SSL *ssl, bool hold) {
  if (prefetch_s *p = prefetch_of(ssl)) p->hold_last = hold;
}
