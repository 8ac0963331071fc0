#pragma once
// The handler's own filter layers under a client's TLS object (the handshake read-ahead, the write
// gathering): one BIO type each, made once per process, whose every BIO owns a State made with it
// and freed with it.
#include <openssl/bio.h>

#include <new>

namespace kiv_tls_filter {

struct method {
  BIO_METHOD *m = nullptr;  // null when the library could not make the type: callers go without it
  int type = 0;
};

// The type named name with these read, write and control steps. A new BIO gets a State of its own;
// Release(State *) gives back what the state still holds before the BIO goes.
template <class State, void (*Release)(State *)>
method make(const char *name, int (*read)(BIO *, char *, int), int (*write)(BIO *, const char *, int),
            long (*ctrl)(BIO *, int, long, void *)) {
  method r;
  r.type = BIO_get_new_index() | BIO_TYPE_FILTER;
  r.m = BIO_meth_new(r.type, name);
  if (r.m == nullptr) return r;
  BIO_meth_set_read(r.m, read);
  BIO_meth_set_write(r.m, write);
  BIO_meth_set_ctrl(r.m, ctrl);
  BIO_meth_set_create(r.m, [](BIO *b) {
    auto *s = new (std::nothrow) State;
    if (s == nullptr) return 0;
    BIO_set_data(b, s);
    BIO_set_init(b, 1);
    return 1;
  });
  BIO_meth_set_destroy(r.m, [](BIO *b) {
    auto *s = static_cast<State *>(BIO_get_data(b));
    if (s != nullptr) {
      Release(s);
      delete s;
    }
    BIO_set_data(b, nullptr);
    return 1;
  });
  return r;
}

// b's state when b is of type m, else null.
template <class State>
State *state_of(BIO *b, const method &m) {
  if (b == nullptr || m.m == nullptr || BIO_method_type(b) != m.type) return nullptr;
  return static_cast<State *>(BIO_get_data(b));
}

}  // namespace kiv_tls_filter
