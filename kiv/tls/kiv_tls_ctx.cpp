// Server contexts built from the SSL sections at start-up: protocols and ciphers, client
// verification settings, CA lists, up to four certificate/key pairs each, a small private-key
// cache shared by sections naming the same key file. Contexts live until the process ends.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

#include "kiv.h"
#include "kiv_tls.h"
#include "kiv_tls_int.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

// Why the first context could not be built: the start-up's fatal line carries it to the
// operator's terminal, where the W lines of the steps below do not go (they reach the system log
// only).
std::string init_failure;

// The library's reason for its latest error ("key values mismatch", "no such file"), or "".
std::string library_reason() {
  const unsigned long e = ERR_peek_last_error();
  const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? r : "";
}

// Records the first failure: the file it concerns (none: null or empty) and what went wrong.
void note_failure(const char *file, const std::string &why) {
  if (!init_failure.empty()) return;
  init_failure = file != nullptr && file[0] != '\0' ? std::string("file=") + file + ": " + why : why;
}

// The library's reason appended to a step's own text, when it gave one.
std::string with_library_reason(const char *what) {
  const std::string r = library_reason();
  return r.empty() ? std::string(what) : std::string(what) + " (" + r + ")";
}

struct SSLConfigRec {
  int ssl_ind;
  X509 *px509Certificate;  // the certificate loaded last; set once the context is built
  EVP_PKEY *pKey;
  SSL_CTX *pSSLCtx;
};

SSLConfigRec *SSLConfig = nullptr;
int ssl_config_count = 0;

// The client contexts of the PROXY_SSL sections, by index.
struct ProxySSLConfigRec {
  int proxy_ssl_ind;
  X509 *px509Certificate;
  EVP_PKEY *pKey;
  SSL_CTX *pSSLCtx;
};

ProxySSLConfigRec *PSSLConfig = nullptr;
int proxy_ssl_config_count = 0;

// Keys already read, by file path: a section naming a key another one read does not read (or
// ask for its pass phrase) again. Server and client keys have a table each.
constexpr int KEY_CACHE_ROWS = 10;
struct KeyRow {
  char key[256];
  EVP_PKEY *value;
};
using KeyTable = KeyRow[KEY_CACHE_ROWS];
KeyTable s_pKeyTable;
KeyTable ps_pKeyTable;

// Paths are compared exactly: two spellings that differ only by case are two files on Linux.
EVP_PKEY *cached_key(const KeyTable &t, const char *path) {
  for (const KeyRow &r : t)
    if (r.value != nullptr && std::strcmp(r.key, path) == 0) return r.value;
  return nullptr;
}
void cache_key(KeyTable &t, const char *path, EVP_PKEY *key) {
  for (KeyRow &r : t) {
    if (r.value != nullptr) continue;
    std::snprintf(r.key, sizeof r.key, "%s", path);
    r.value = key;
    return;
  }
}
void free_keys(KeyTable &t) {
  for (KeyRow &r : t) {
    if (r.value != nullptr) EVP_PKEY_free(r.value);
    r.value = nullptr;
  }
}

bool is_regular(const char *path) {
  struct stat st;
  return path[0] != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const char *path) {
  struct stat st;
  return path[0] != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// PEM first, then Base64 text of DER, then raw DER.
template <typename T>
T *read_three_ways(const char *path, T *(*pem)(BIO *, T **, pem_password_cb *, void *), T *(*der)(BIO *, T **),
                   pem_password_cb *cb, void *userdata) {
  BIO *in = BIO_new_file(path, "rb");
  if (in == nullptr) return nullptr;
  T *obj = pem(in, nullptr, cb, userdata);
  if (obj == nullptr) {
    BIO_reset(in);
    BIO *b64 = BIO_new(BIO_f_base64());
    if (b64 != nullptr) {
      BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
      BIO *chain = BIO_push(b64, in);
      obj = der(chain, nullptr);
      BIO_pop(b64);
      BIO_free(b64);
    }
  }
  if (obj == nullptr) {
    BIO_reset(in);
    obj = der(in, nullptr);
  }
  BIO_free(in);
  if (obj != nullptr) ERR_clear_error();
  return obj;
}

X509 *SSL_read_X509(const char *path) {
  return read_three_ways<X509>(path, PEM_read_bio_X509, d2i_X509_bio, nullptr, nullptr);
}
EVP_PKEY *SSL_read_PrivateKey(const char *path, pem_password_cb *cb, void *userdata) {
  return read_three_ways<EVP_PKEY>(path, PEM_read_bio_PrivateKey, d2i_PrivateKey_bio, cb, userdata);
}

const char *key_type_of(X509 *x) {
  switch (EVP_PKEY_get_base_id(X509_get0_pubkey(x))) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    default: return "UNKNOWN";
  }
}

// What the pass-phrase dialog of a section names: the host and port it serves.
struct KeyContext {
  const char *host;
  int port;
};

// The chain certificates of file as extra chain certificates; skipfirst leaves out the first
// one (the server certificate itself). Count added, or -1.
int SSL_CTX_use_certificate_chain(SSL_CTX *ctx, const char *file, bool skipfirst) {
  BIO *in = BIO_new_file(file, "r");
  if (in == nullptr) return -1;
  if (skipfirst) {
    X509 *first = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (first == nullptr) {
      BIO_free(in);
      return -1;
    }
    X509_free(first);
  }
  SSL_CTX_clear_extra_chain_certs(ctx);
  int n = 0;
  X509 *x;
  while ((x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) != nullptr) {
    if (SSL_CTX_add_extra_chain_cert(ctx, x) != 1) {
      X509_free(x);
      BIO_free(in);
      return -1;
    }
    n++;
  }
  BIO_free(in);
  // The end of the file reads as "no start line": that is no error.
  const unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ERR_clear_error();
  else if (e != 0) return -1;
  return n;
}

// Subjects of one certificate file added to names unless already there.
void add_ca_names(STACK_OF(X509_NAME) * names, const char *file) {
  STACK_OF(X509_NAME) *from = SSL_load_client_CA_file(file);
  ERR_clear_error();
  if (from == nullptr) return;
  for (int i = 0; i < sk_X509_NAME_num(from); i++) {
    X509_NAME *n = sk_X509_NAME_value(from, i);
    bool dup = false;
    for (int j = 0; j < sk_X509_NAME_num(names) && !dup; j++) dup = X509_NAME_cmp(n, sk_X509_NAME_value(names, j)) == 0;
    if (!dup) sk_X509_NAME_push(names, X509_NAME_dup(n));
  }
  sk_X509_NAME_pop_free(from, X509_NAME_free);
}

// The CA file and directory that exist (a missing one is named at W, its path after the text,
// and left out). False when
// neither is usable.
bool usable_ca(const char *&file, const char *&dir, const char *no_file, const char *no_dir) {
  if (file[0] != '\0' && !is_regular(file)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%sfile=%s ", no_file, file);
    file = "";
  }
  if (dir[0] != '\0' && !is_dir(dir)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%spath=%s ", no_dir, dir);
    dir = "";
  }
  return file[0] != '\0' || dir[0] != '\0';
}

bool load_locations(SSL_CTX *ctx, const char *file, const char *dir) {
  return SSL_CTX_load_verify_locations(ctx, file[0] != '\0' ? file : nullptr, dir[0] != '\0' ? dir : nullptr) == 1;
}

int load_ca(SSL_CTX *ctx, const ssl_info_t &si) {
  const char *file = si.szCACertificateFile;
  const char *dir = si.szCACertificatePath;
  if (!usable_ca(file, dir, "[KIV-00264] SSL. Cannot find CACertificateFile. ",
                 "[KIV-00265] SSL. Cannot find CACertificatePath. "))
    return 1;
  if (!load_locations(ctx, file, dir)) {
    note_failure(si.szCACertificateFile[0] != '\0' ? si.szCACertificateFile : si.szCACertificatePath,
                 with_library_reason("the CA certificates cannot be loaded"));
    SSLLogError("Unable to configure verify locations for client authentication");
    return -1;
  }
  STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
  if (names == nullptr) {
    note_failure(nullptr, "the list of client CA names cannot be made");
    SSLLogError("Unable to determine list of available CA certificates for client authentication");
    return -1;
  }
  if (file[0] != '\0') add_ca_names(names, file);
  if (dir[0] != '\0') {
    if (DIR *d = opendir(dir)) {
      const size_t dl = std::strlen(dir);
      while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[1024];
        std::snprintf(path, sizeof path, "%s%s%s", dir, dl > 0 && dir[dl - 1] == '/' ? "" : "/", e->d_name);
        if (is_regular(path)) add_ca_names(names, path);
      }
      closedir(d);
    }
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  return 1;
}

// The texts of one side's certificate and key messages (the file's path follows the first two).
struct PairTexts {
  const char *side;  // "server" or "client"
  const char *no_cert, *no_key, *use_cert, *use_key, *mismatch;
};
constexpr PairTexts kServerTexts{"server", "[KIV-00267] SSL. Cannot open certificate file. ",
                                 "[KIV-00263] SSL. Cannot open key file. ", "[KIV-00274] SSL. Cannot use certificate. ",
                                 "[KIV-00275] SSL. Cannot use private key. ",
                                 "[KIV-00521] SSL. Private key does not match the certificate public key. "};
constexpr PairTexts kClientTexts{"client", "[KIV-00487] PROXY_SSL. Cannot open certificate file. ",
                                 "[KIV-00488] PROXY_SSL. Cannot open key file. ",
                                 "[KIV-00489] PROXY_SSL. Cannot use certificate. ",
                                 "[KIV-00490] PROXY_SSL. Cannot use private key. ",
                                 "[KIV-00522] PROXY_SSL. Private key does not match the certificate public key. "};

bool can_open(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// One certificate with its key (and the chain file) installed in ctx; *px and *pk keep the
// pair. 1, or -1 (logged).
// A key that is not cached yet is read through the pass-phrase dialog of phrase (its path and
// key type are filled in here).
int use_pair(SSL_CTX *ctx, const char *cert, const char *keyf, const char *chain, const PairTexts &t, KeyTable &keys,
             pphrase_key_t phrase, X509 **px, EVP_PKEY **pk) {
  if (!can_open(cert)) {
    note_failure(cert, std::string("the certificate file cannot be opened (") + std::strerror(errno) + ")");
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%spath=%s ", t.no_cert, cert);
    return -1;
  }
  X509 *x = SSL_read_X509(cert);
  if (x == nullptr) {
    note_failure(cert, with_library_reason("the file holds no readable certificate"));
    char what[512];
    std::snprintf(what, sizeof what, "Error reading %s certificate file %s", t.side, cert);
    SSLLogError("%s", what);
    return -1;
  }
  if (*px != nullptr) X509_free(*px);
  *px = x;
  EVP_PKEY *key = cached_key(keys, keyf);
  if (key == nullptr) {
    if (!can_open(keyf)) {
      note_failure(keyf, std::string("the key file cannot be opened (") + std::strerror(errno) + ")");
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "%spath=%s ", t.no_key, keyf);
      std::fprintf(stderr, "%spath=%s \n", t.no_key, keyf);
      return -1;
    }
    phrase.path = keyf;
    phrase.key_type = key_type_of(x);
    key = ssl_read_key_with_phrase(phrase, SSL_read_PrivateKey);
    if (key == nullptr) {
      note_failure(keyf, with_library_reason("the file holds no readable private key (or its pass phrase was refused)"));
      char what[512];
      std::snprintf(what, sizeof what, "Error reading private key file %s", keyf);
      SSLLogError("%s", what);
      return -1;
    }
    cache_key(keys, keyf, key);
  }
  *pk = key;
  if (chain[0] != '\0' && SSL_CTX_use_certificate_chain(ctx, chain, std::strcmp(chain, cert) == 0) < 0) {
    note_failure(chain, with_library_reason("the chain file cannot be used"));
    ERR_clear_error();
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00268] SSL. Failed to configure CA certificate chain. path=%s ", chain);
    return -1;
  }
  // The library refuses a key that does not match when it is installed; the match is checked
  // first so that the cause is named.
  if (X509_check_private_key(x, key) != 1) {
    ERR_clear_error();
    note_failure(keyf, std::string("the private key does not match the certificate ") + cert);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%skey=%s, certificate=%s ", t.mismatch, keyf, cert);
    return -1;
  }
  if (SSL_CTX_use_certificate(ctx, x) != 1) {
    note_failure(cert, with_library_reason("the certificate cannot be used"));
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%spath=%s %s", t.use_cert, cert, library_reason().c_str());
    if (&t == &kClientTexts) ERR_print_errors_fp(stderr);
    ERR_clear_error();
    return -1;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    note_failure(keyf, with_library_reason("the private key cannot be used"));
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%spath=%s %s", t.use_key, keyf, library_reason().c_str());
    ERR_clear_error();
    return -1;
  }
  return 1;
}

int use_pairs(SSLConfigRec &rec, const ssl_info_t &si, const KeyContext &where) {
  for (int i = 0; i < 4; i++) {
    const char *cert = si.ssl_certlist[i].szFilePath;
    const char *keyf = si.ssl_keylist[i].szFilePath;
    if (cert[0] == '\0' || keyf[0] == '\0') break;
    const pphrase_key_t phrase{keyf, si.name, si.szPassPhraseDialog, si.nPassPhraseDialogType, where.host, where.port,
                               nullptr, "UNKNOWN"};
    if (use_pair(rec.pSSLCtx, cert, keyf, si.szCertificateChainFile, kServerTexts, s_pKeyTable, phrase,
                 &rec.px509Certificate, &rec.pKey) < 0)
      return -1;
  }
  return 1;
}

int GetCertificateInfoForSSL(ssl_info_t &si, SSLConfigRec &rec, const KeyContext &where) {
  if (rec.px509Certificate != nullptr) return 1;
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    note_failure(nullptr, with_library_reason("no TLS context could be made"));
    SSLLogError("SSL_CTX_new error");
    return -1;
  }
  rec.pSSLCtx = ctx;
  uint64_t opts = SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (si.renegotiation_level == 1) opts |= SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
  if (si.renegotiation_level == 2) opts |= SSL_OP_NO_RENEGOTIATION;
  SSL_CTX_set_options(ctx, opts);
  tls_server_buffers(ctx);
  // No read-ahead (the library's default): records it took from the socket early would be
  // announced by no socket event, and readers that stop and re-arm reading do not ask the
  // library for them (HTTP/2 streams stalled).
  SSL_CTX_set_verify(ctx, VerifyFlags(si.nVerifyClient), ovSSLVerifyClientCallback);
  if (ovlog_level_enabled(OVLOG_TRACE)) SSL_CTX_set_info_callback(ctx, ssl_callback_LogTracingState);
  if (si.nVerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, si.nVerifyDepth);
  if (si.szDHParameter[0] != '\0') {
    BIO *in = BIO_new_file(si.szDHParameter, "r");
    if (in == nullptr) {
      note_failure(si.szDHParameter, with_library_reason("the DH parameter file cannot be opened"));
      char what[512];
      std::snprintf(what, sizeof what, "BIO_new_file(%s) failed", si.szDHParameter);
      SSLLogError("%s", what);
      return -1;
    }
    EVP_PKEY *dh = PEM_read_bio_Parameters(in, nullptr);
    BIO_free(in);
    if (dh == nullptr || SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
      EVP_PKEY_free(dh);
      note_failure(si.szDHParameter, with_library_reason("the file holds no usable DH parameters"));
      char what[512];
      std::snprintf(what, sizeof what, "PEM_read_bio_DHparams(%s) failed", si.szDHParameter);
      SSLLogError("%s", what);
      return -1;
    }
  } else {
    // The library's own groups sized to the certificate, never small built-in primes.
    SSL_CTX_set_dh_auto(ctx, 1);
  }
  if (init_protocols_ciphers(ctx, si.protocols, si.szReqCiphers, si.szReqCiphersV1_3, si.bSSLServerCipherPref) < 0)
    return -1;
  if (load_ca(ctx, si) < 0) return -1;
  if (si.stapling == 1) SSL_CTX_set_tlsext_status_cb(ctx, cert_status_cb);
  if (si.nVerifyClient == 2) {
    STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(ctx);
    if (names == nullptr || sk_X509_NAME_num(names) == 0)
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00266] SSL. Trying to request client authentication, but there are no CAs for verification. Try "
            "CACertificate. ");
  }
  // Callbacks are installed once here, never per connection: contexts are shared by threads.
  ssl_install_callbacks(ctx);
  ssl_install_ticket_keys(ctx);
  return use_pairs(rec, si, where);
}

int build(int ssl_ind, const char *host, const ov_sockaddr_t *listen) {
  if (ssl_ind < 0 || ssl_ind >= ssl_config_count) return -1;
  SSLConfigRec &rec = SSLConfig[ssl_ind];
  rec.ssl_ind = ssl_ind;
  ssl_info_t &si = _shmc.ssl[ssl_ind];
  if (si.nVerifyClient == -1) si.nVerifyClient = 0;
  if (si.bFakeBasicAuth == -1) si.bFakeBasicAuth = 0;
  const bool first = init_failure.empty();
  const int r = GetCertificateInfoForSSL(si, rec, KeyContext{host, listen != nullptr ? listen[0].port : 0});
  if (r < 0 && first) init_failure = std::string("SSL=") + si.name + (init_failure.empty() ? "" : ", ") + init_failure;
  return r;
}

// The client context of a PROXY_SSL section: protocols and ciphers, how the back end's
// certificate is verified and against which CAs, and the certificate this side shows when the
// section names one. Built once per section.
int GetCertificateInfoForProxySSL(const proxy_ssl_info_t &pi, ProxySSLConfigRec &rec) {
  if (rec.pSSLCtx != nullptr) return 1;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    note_failure(nullptr, with_library_reason("no TLS context could be made"));
    SSLLogError("SSL_CTX_new error");
    return -1;
  }
  rec.pSSLCtx = ctx;
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, VerifyFlags(pi.nVerify), ovSSLVerifyServerCallback);
  if (init_protocols_ciphers(ctx, pi.protocols, pi.szReqCiphers, pi.szReqCiphersV1_3, 0) < 0) return -1;
  const char *file = pi.szCACertificateFile;
  const char *dir = pi.szCACertificatePath;
  if (usable_ca(file, dir, "[KIV-00449] PROXY_SSL. Cannot find CACertificateFile. ",
                "[KIV-00454] PROXY_SSL. Cannot find CACertificatePath. ") &&
      !load_locations(ctx, file, dir)) {
    note_failure(file != nullptr && file[0] != '\0' ? file : dir, with_library_reason("the CA certificates cannot be loaded"));
    ERR_clear_error();
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00450] PROXY_SSL. Unable to configure verify locations for server authentication. ");
    return -1;
  }
  if (pi.szCertificateFile[0] == '\0') return 1;
  const char *keyf = pi.szKeyFile[0] != '\0' ? pi.szKeyFile : pi.szCertificateFile;
  // Installed as on the server side; the back-end connections never ask for a certificate
  // status, so the library does not call it on this context.
  if (pi.stapling == 1) SSL_CTX_set_tlsext_status_cb(ctx, cert_status_cb);
  const pphrase_key_t phrase{keyf, pi.name, pi.szPassPhraseDialog, pi.nPassPhraseDialogType, nullptr, 0, pi.name,
                             "UNKNOWN"};
  return use_pair(ctx, pi.szCertificateFile, keyf, pi.szCertificateChainFile, kClientTexts, ps_pKeyTable, phrase,
                  &rec.px509Certificate, &rec.pKey);
}

// A zeroed table of count records; false (logged) when out of memory.
template <typename Rec>
bool alloc_table(Rec *&table, int &table_count, int count, const char *name) {
  const size_t size = sizeof(Rec) * static_cast<size_t>(count);
  table = static_cast<Rec *>(OVMEM_ALLOC(size, name, OVMEM_SSL));
  if (table == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return false;
  }
  std::memset(static_cast<void *>(table), 0, size);
  table_count = count;
  return true;
}

int build_proxy(int ind) {
  if (ind < 0 || ind >= proxy_ssl_config_count) return -1;
  ProxySSLConfigRec &rec = PSSLConfig[ind];
  rec.proxy_ssl_ind = ind;
  proxy_ssl_info_t &pi = _shmc.proxy_ssl[ind];
  if (pi.nVerify == -1) pi.nVerify = 0;
  const bool first = init_failure.empty();
  const int r = GetCertificateInfoForProxySSL(pi, rec);
  if (r < 0 && first) init_failure = std::string("PROXY_SSL=") + pi.name + (init_failure.empty() ? "" : ", ") + init_failure;
  return r;
}

// One client context for every PROXY_SSL section a TLS route or the API gateway names, and one
// on section 0 for routes made at run time. 1, or -1.
int build_client_contexts(const system_info_t *sys) {
  if (!alloc_table(PSSLConfig, proxy_ssl_config_count, sys->proxy_ssl_count, "PSSLConfig")) return -1;
  for (int i = 0; i < sys->reverse_proxy_count && _shmc.reverse_proxy != nullptr; i++) {
    const reverse_proxy_info_t &rp = _shmc.reverse_proxy[i];
    if (rp.proxy_sslflag == 1 && rp.proxy_ssl_ind >= 0 && build_proxy(rp.proxy_ssl_ind) < 0) return -1;
  }
  if (sys->apigw_count > 0 && _shmc.apigw != nullptr && _shmc.apigw[0].proxy_ssl_ind >= 0 &&
      build_proxy(_shmc.apigw[0].proxy_ssl_ind) < 0)
    return -1;
  if (PSSLConfig[0].pSSLCtx == nullptr && build_proxy(0) < 0) return -1;
  return 1;
}

// A table of alloc_table goes with the contexts, certificates and keys its rows hold.
template <class Rec>
void free_table(Rec *&table, int &table_count, KeyTable &keys) {
  for (int i = 0; i < table_count; i++) {
    if (table[i].pSSLCtx != nullptr) SSL_CTX_free(table[i].pSSLCtx);
    if (table[i].px509Certificate != nullptr) X509_free(table[i].px509Certificate);
  }
  free_keys(keys);
  OVMEM_FREE(table);
  table = nullptr;
  table_count = 0;
}

void free_tables() {
  free_table(SSLConfig, ssl_config_count, s_pKeyTable);
  free_table(PSSLConfig, proxy_ssl_config_count, ps_pKeyTable);
}

}  // namespace

int VerifyFlags(int verify_level) {
  switch (verify_level) {
    case 1:
    case 3: return SSL_VERIFY_PEER;
    case 2: return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    default: return SSL_VERIFY_NONE;
  }
}

namespace {

// From security level 1 on, the library signs nothing with TLS 1.0's and 1.1's digests, yet it
// still agrees to those versions and then fails the handshake with an "internal error" alert.
// Raising the lowest version to 1.2 there makes the refusal a version refusal, answered with the
// "protocol version" alert a client can explain. A cipher string with @SECLEVEL=0 keeps them.
void drop_versions_the_level_forbids(SSL_CTX *ctx) {
  if (SSL_CTX_get_security_level(ctx) < 1) return;
  // 0 is "the library's lowest".
  if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
}

int set_protocols_ciphers(SSL_CTX *ctx, int protocols, const char *ciphers, const char *ciphers_v13,
                          int server_cipher_pref) {
  if (protocols != SSL_PROTO_DEFAULT) {
    struct {
      int bit;
      uint64_t off;
    } const rows[] = {{SSL_PROTO_SSLV3, SSL_OP_NO_SSLv3},     {SSL_PROTO_TLSV1, SSL_OP_NO_TLSv1},
                      {SSL_PROTO_TLSV1_1, SSL_OP_NO_TLSv1_1}, {SSL_PROTO_TLSV1_2, SSL_OP_NO_TLSv1_2},
                      {SSL_PROTO_TLSV1_3, SSL_OP_NO_TLSv1_3}};
    for (const auto &r : rows)
      if ((protocols & r.bit) == 0) SSL_CTX_set_options(ctx, r.off);
  }
  if (server_cipher_pref == 1) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (ciphers == nullptr || ciphers[0] == '\0') return 0;
  const bool list_ok = SSL_CTX_set_cipher_list(ctx, ciphers) == 1;
  if ((protocols & SSL_PROTO_TLSV1_3) != 0 && ciphers_v13 != nullptr && ciphers_v13[0] != '\0' &&
      SSL_CTX_set_ciphersuites(ctx, ciphers_v13) == 1)
    return 0;
  if (!list_ok) {
    note_failure(nullptr, std::string("RequiredCiphers \"") + ciphers + "\" names no cipher the library has");
    SSLLogError("unable to set ciphers");
    return -1;
  }
  return 0;
}

}  // namespace

int init_protocols_ciphers(SSL_CTX *ctx, int protocols, const char *ciphers, const char *ciphers_v13,
                           int server_cipher_pref) {
  const int r = set_protocols_ciphers(ctx, protocols, ciphers, ciphers_v13, server_cipher_pref);
  if (r == 0) drop_versions_the_level_forbids(ctx);
  return r;
}

int ssl_ind_of_ctx(const SSL_CTX *ctx) {
  for (int i = 0; ctx != nullptr && i < ssl_config_count; i++)
    if (SSLConfig[i].pSSLCtx == ctx) return i;
  return -1;
}

SSL_CTX *ssl_ctx_of(int ssl_ind) {
  if (SSLConfig == nullptr || ssl_ind < 0 || ssl_ind >= ssl_config_count) return nullptr;
  return SSLConfig[ssl_ind].pSSLCtx;
}

SSL_CTX *proxy_ssl_ctx_of(int proxy_ssl_ind) {
  if (PSSLConfig == nullptr || proxy_ssl_ind < 0 || proxy_ssl_ind >= proxy_ssl_config_count) return nullptr;
  return PSSLConfig[proxy_ssl_ind].pSSLCtx;
}

const char *ssl_init_failure() { return init_failure.c_str(); }

int ssl_init() {
  init_failure.clear();
  const system_info_t *sys = _shmc.sysinfo;
  const node_info_t *n = _shmc.node;
  if (sys == nullptr || n == nullptr || (sys->ssl_count <= 0 && sys->proxy_ssl_count <= 0)) return 1;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  bool ok = true;
  if (sys->ssl_count > 0) {
    if (!alloc_table(SSLConfig, ssl_config_count, sys->ssl_count, "SSLConfig")) return -1;
    if (n->sslflag == 1) ok = build(n->ssl_ind, n->hostname, n->listen) > 0;
    if (ok && n->zsvsslflag == 1) ok = build(n->zsv_ssl_ind, n->hostname, n->zsv_ssl_listen) > 0;
    for (int v = 0; ok && v < n->vhost_count; v++)
      if (_shmc.vhost[v].sslflag == 1)
        ok = build(_shmc.vhost[v].ssl_ind, _shmc.vhost[v].hostname, _shmc.vhost[v].listen) > 0;
    for (int g = 0; ok && g < sys->tcpgw_count; g++)
      if (_shmc.tcpgw[g].sslflag == 1) ok = build(_shmc.tcpgw[g].ssl_ind, n->hostname, _shmc.tcpgw[g].listen) > 0;
    for (int a = 0; ok && a < sys->admin_count; a++)
      if (_shmc.admin[a].sslflag == 1) ok = build(_shmc.admin[a].ssl_ind, n->hostname, _shmc.admin[a].listen) > 0;
  }
  if (ok && sys->proxy_ssl_count > 0 && _shmc.proxy_ssl != nullptr) ok = build_client_contexts(sys) > 0;
  ssl_pphrase_run_end();
  if (!ok) {
    free_tables();
    return -1;
  }
  return 1;
}
