// Session tickets across handlers: two server contexts stand for two handlers of one node (each
// built on its own, as each handler builds its contexts), and a client that got a ticket from
// one resumes its session on the other. Handshakes run in memory over BIO pairs.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "ovnode_secret.h"
#include "tls/kiv_tls.h"

namespace {

struct Free {
  void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
  void operator()(SSL *p) const { SSL_free(p); }
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(X509 *p) const { X509_free(p); }
  void operator()(SSL_SESSION *p) const { SSL_SESSION_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

// A self-signed P-256 certificate for the servers.
struct Identity {
  Own<EVP_PKEY> key{EVP_EC_gen("P-256")};
  Own<X509> cert{X509_new()};
  Identity() {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("node.test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

// A server context as a handler builds one; with_keys installs the node's ticket keys.
Own<SSL_CTX> handler_ctx(const Identity &id, int version, bool with_keys) {
  Own<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  static const unsigned char sid[8] = {'o', 'v', 's', 'i', 0, 0, 0, 0};
  SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid);
  if (with_keys) ssl_install_ticket_keys(ctx.get());
  return ctx;
}

// A client context speaking only version.
Own<SSL_CTX> client_ctx(int version) {
  Own<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  return ctx;
}

// One handshake of a fresh client against server; the client's session afterwards, and
// whether the handshake resumed the session offered.
struct Result {
  Own<SSL_SESSION> session;
  bool reused = false;
};

Result connect(SSL_CTX *server, SSL_CTX *client, SSL_SESSION *offer) {
  Own<SSL> s(SSL_new(server)), c(SSL_new(client));
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  if (offer != nullptr) SSL_set_session(c.get(), offer);
  bool sdone = false, cdone = false;
  for (int i = 0; i < 50 && !(sdone && cdone); ++i) {
    if (!cdone) cdone = SSL_do_handshake(c.get()) == 1;
    if (!sdone) sdone = SSL_do_handshake(s.get()) == 1;
  }
  Result r;
  if (!sdone || !cdone) return r;
  // A TLS 1.3 ticket comes after the handshake: the client reads it with the server's byte.
  char byte = 'x';
  SSL_write(s.get(), &byte, 1);
  SSL_read(c.get(), &byte, 1);
  r.reused = SSL_session_reused(c.get()) == 1;
  r.session.reset(SSL_get1_session(c.get()));
  // A connection freed without its close notify marks its session as not to be resumed.
  SSL_shutdown(c.get());
  SSL_shutdown(s.get());
  return r;
}

TEST(KivTlsTicket, ASessionResumesOnAnotherHandler) {
  const Identity id;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    Own<SSL_CTX> client = client_ctx(version);
    Own<SSL_CTX> first = handler_ctx(id, version, true), second = handler_ctx(id, version, true);
    Result one = connect(first.get(), client.get(), nullptr);
    ASSERT_NE(one.session, nullptr);
    ASSERT_EQ(SSL_SESSION_has_ticket(one.session.get()), 1);
    EXPECT_FALSE(one.reused);
    Result again = connect(second.get(), client.get(), one.session.get());
    EXPECT_TRUE(again.reused) << "a ticket of one handler does not open on another";
    // The contexts' own keys (what each handler had alone) do not let it resume.
    Own<SSL_CTX> alone1 = handler_ctx(id, version, false), alone2 = handler_ctx(id, version, false);
    Result a = connect(alone1.get(), client.get(), nullptr);
    ASSERT_NE(a.session, nullptr);
    EXPECT_FALSE(connect(alone2.get(), client.get(), a.session.get()).reused) << "the fixture does not show the fault";
  }
}

// A client that keeps its sessions in its cache uses a TLS 1.3 ticket once (the library drops it
// after the handshake), as browsers and load tools do: each resumption must leave it a new
// ticket, or every second connection is a full handshake. A TLS 1.2 ticket stays usable.
TEST(KivTlsTicket, EveryResumptionLeavesTheClientATicket) {
  const Identity id;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    Own<SSL_CTX> client = client_ctx(version);
    SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_CLIENT);
    Own<SSL_CTX> first = handler_ctx(id, version, true), second = handler_ctx(id, version, true);
    Result last = connect(first.get(), client.get(), nullptr);
    ASSERT_NE(last.session, nullptr);
    for (int i = 1; i <= 4; ++i) {
      SCOPED_TRACE(i);
      Result next = connect(i % 2 != 0 ? second.get() : first.get(), client.get(), last.session.get());
      ASSERT_NE(next.session, nullptr) << "the handshake failed";
      EXPECT_TRUE(next.reused) << "a resumed connection left the client no usable ticket";
      last = std::move(next);
    }
  }
}

// A TLS 1.3 handshake, full or resumed, leaves the client one ticket: the library's default of
// two made every full handshake seal, frame and write a second one that a client resuming
// connection after connection never needs (each resumption renews the ticket it used).
int tickets_seen = 0;
int count_ticket(SSL *, SSL_SESSION *) {
  ++tickets_seen;
  return 0;
}

TEST(KivTlsTicket, AHandshakeLeavesTheClientOneTls13Ticket) {
  const Identity id;
  Own<SSL_CTX> client = client_ctx(TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(client.get(), count_ticket);
  Own<SSL_CTX> server = handler_ctx(id, TLS1_3_VERSION, true);
  tickets_seen = 0;
  Result last = connect(server.get(), client.get(), nullptr);
  ASSERT_NE(last.session, nullptr) << "the handshake failed";
  EXPECT_EQ(tickets_seen, 1) << "a full handshake";
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    tickets_seen = 0;
    Result next = connect(server.get(), client.get(), last.session.get());
    ASSERT_NE(next.session, nullptr) << "the handshake failed";
    EXPECT_TRUE(next.reused) << "the one ticket does not resume";
    EXPECT_EQ(tickets_seen, 1) << "a resumed handshake";
    last = std::move(next);
  }
}

// A ticket whose key name is not one of ours (another node's, or a forged one) is not opened:
// the handshake is a full one.
TEST(KivTlsTicket, AForeignTicketGivesAFullHandshake) {
  const Identity id;
  Own<SSL_CTX> client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  Own<SSL_CTX> foreign = handler_ctx(id, TLS1_2_VERSION, false), ours = handler_ctx(id, TLS1_2_VERSION, true);
  Result one = connect(foreign.get(), client.get(), nullptr);
  ASSERT_NE(one.session, nullptr);
  Result again = connect(ours.get(), client.get(), one.session.get());
  EXPECT_FALSE(again.reused);
  EXPECT_NE(again.session, nullptr) << "the full handshake failed";
}

// A handler keeps the keys it derived, but only for the secret they came from: once the node's
// secret is another (a node started anew), a ticket of the old one gives a full handshake, and
// the new secret's tickets open on another handler.
TEST(KivTlsTicket, ATicketOfAnEarlierSecretGivesAFullHandshake) {
  const key_t key = static_cast<key_t>(0x4f570000 | (getpid() & 0xffff));
  ov_node_secret_remove(key);
  const Identity id;
  Own<SSL_CTX> client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  Own<SSL_CTX> first = handler_ctx(id, TLS1_2_VERSION, true), second = handler_ctx(id, TLS1_2_VERSION, true);
  Result before = connect(first.get(), client.get(), nullptr);
  ASSERT_NE(before.session, nullptr);
  ASSERT_TRUE(connect(second.get(), client.get(), before.session.get()).reused) << "the fixture does not resume";

  ASSERT_EQ(ov_node_secret_create(key), 1);
  ASSERT_EQ(ov_node_secret_attach(key), 1);
  Result after = connect(second.get(), client.get(), before.session.get());
  EXPECT_FALSE(after.reused) << "a ticket sealed under the earlier secret opened";
  ASSERT_NE(after.session, nullptr) << "the full handshake failed";
  EXPECT_TRUE(connect(first.get(), client.get(), after.session.get()).reused) << "the new secret's ticket does not open";
  ov_node_secret_detach();
  ov_node_secret_remove(key);
}

}  // namespace
