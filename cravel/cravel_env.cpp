// The CGI/1.1 environment of a program and its argument vector from a query without '='.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovversion.h"

// clang-format off
const cgi_env_row cgienv[CGIENV_EOF + 1] = {
    {CGIENV_AUTH_TYPE,             "AUTH_TYPE",             0},
    {CGIENV_REMOTE_USER,           "REMOTE_USER",           0},
    {CGIENV_SERVER_SOFTWARE,       "SERVER_SOFTWARE",       1},
    {CGIENV_SERVER_NAME,           "SERVER_NAME",           1},
    {CGIENV_GATEWAY_INTERFACE,     "GATEWAY_INTERFACE",     1},
    {CGIENV_SERVER_PROTOCOL,       "SERVER_PROTOCOL",       1},
    {CGIENV_SERVER_PORT,           "SERVER_PORT",           1},
    {CGIENV_REQUEST_METHOD,        "REQUEST_METHOD",        1},
    {CGIENV_REQUEST_URI,           "REQUEST_URI",           1},
    {CGIENV_REQUEST_SCHEME,        "REQUEST_SCHEME",        1},
    {CGIENV_REDIRECT_STATUS,       "REDIRECT_STATUS",       0},
    {CGIENV_REDIRECT_URL,          "REDIRECT_URL",          0},
    {CGIENV_PATH_INFO,             "PATH_INFO",             0},
    {CGIENV_PATH_TRANSLATED,       "PATH_TRANSLATED",       0},
    {CGIENV_SCRIPT_NAME,           "SCRIPT_NAME",           1},
    {CGIENV_SCRIPT_FILENAME,       "SCRIPT_FILENAME",       1},
    {CGIENV_DOCUMENT_ROOT,         "DOCUMENT_ROOT",         1},
    {CGIENV_CONTENT_TYPE,          "CONTENT_TYPE",          0},
    {CGIENV_CONTENT_LENGTH,        "CONTENT_LENGTH",        0},
    {CGIENV_QUERY_STRING,          "QUERY_STRING",          1},
    {CGIENV_REMOTE_ADDR,           "REMOTE_ADDR",           1},
    {CGIENV_REMOTE_HOST,           "REMOTE_HOST",           1},
    {CGIENV_SSL_SESSION_ID,        "SSL_SESSION_ID",        0},
    {CGIENV_SSL_CIPHER,            "SSL_CIPHER",            0},
    {CGIENV_SSL_CIPHER_USEKEYSIZE, "SSL_CIPHER_USEKEYSIZE", 0},
    {CGIENV_SSL_CLIENT_CERT,       "SSL_CLIENT_CERT",       0},
    {CGIENV_EOF,                   "??????",                0},
};
// clang-format on
static_assert(CGIENV_EOF == 26);

// The text is built once, on the first call, and lives in a static string, so the returned pointer
// stays valid for the life of the process and callers never free it.
const char *cgi_server_software() {
  static const std::string text = std::string(ov_version_product()) + "/" + ov_version_release();
  return text.c_str();
}

// Makes room for need bytes in total, not need more bytes, plus some slack so that the next few
// variables fit without another realloc. Returns 1, or -1 with base, size and the stored pointers
// untouched, since a failed realloc leaves the old block alone.
int cgi_env_block::grow(size_t need) {
  const size_t nsize = need + CGI_ENV_SLACK;
  char *nb = static_cast<char *>(std::realloc(base, nsize));
  if (nb == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d cravel_env:%d",
                (int)nsize, __LINE__);
    return -1;
  }
  // The pointers point into the block itself, and the old block is gone: no stored pointer may be
  // read or offset any more. The strings lie back to back after the slots, in slot order, so
  // each pointer is found again by walking them.
  char **v = reinterpret_cast<char **>(nb);
  // With strings_at 400 and the strings "A=1" and "B=22", slot 0 gets nb + 400 and slot 1 gets nb
  // + 404, because the terminator counts too. The null slot after the last pointer needs no
  // repair: realloc copied it.
  size_t at = strings_at;
  for (int i = 0; i < count; ++i) {
    v[i] = nb + at;
    at += std::strlen(nb + at) + 1;
  }
  base = nb;
  size = nsize;
  return 1;
}

// Appends one string and its pointer. An empty name means that value is already a whole
// "NAME=value" entry and is stored as it is. Returns the bytes used with the terminator ("A" and
// "b" give 4), 0 when either argument is null, and -1 when the slots are full or the block can't
// grow. Names already present are not looked for, so a second add of a name makes a second entry.
int cgi_env_block::add(const char *name, const char *value) {
  if (name == nullptr || value == nullptr) return 0;
  const size_t nl = std::strlen(name), vl = std::strlen(value);
  const size_t len = nl + (nl > 0 ? 1 : 0) + vl + 1;
  // The slots were sized for every variable this builder writes; one more would overwrite strings.
  if ((size_t)(count + 2) * sizeof(char *) > strings_at) return -1;
  // This must come before any address inside the block is taken, because grow may move the block.
  if (offset + len > size && grow(offset + len) < 0) return -1;
  char *p = base + offset;
  if (nl > 0) {
    std::memcpy(p, name, nl);
    p[nl] = '=';
    std::memcpy(p + nl + 1, value, vl + 1);
  } else {
    std::memcpy(p, value, vl + 1);
  }
  char **v = reinterpret_cast<char **>(base);
  v[count++] = base + offset;
  // The vector ends in a null pointer after each add, so the block can go to execve at any point.
  // The slot check above counts this slot as well as the new one.
  v[count] = nullptr;
  offset += len;
  return (int)len;
}

// Writes one of the fixed variables. The kind is used directly as an index, so the rows of cgienv
// must stay in the order of their kinds; the closing CGIENV_EOF row is refused with -1. For a null
// value the row decides: REMOTE_USER is left out, while SERVER_NAME is written as "SERVER_NAME=".
int put_cgi_env_pair_ex(int kind, const char *value, cgi_env_block *b) {
  if (kind < 0 || kind > CGIENV_SSL_CLIENT_CERT) return -1;
  if (value == nullptr) {
    if (!cgienv[kind].emit_unset) return 0;
    value = "";
  }
  return b->add(cgienv[kind].name, value);
}

// For names that have no row in cgienv, such as the HTTP_ ones. With no row to consult, a null
// value leaves the variable out.
int put_cgi_env_pair(const char *name, const char *value, cgi_env_block *b) {
  if (name == nullptr || value == nullptr) return 0;
  return b->add(name, value);
}

namespace {

// What programs find on PATH unless the configuration sets it: the system's directories, never
// whatever the shell that booted the node had.
constexpr const char *CGI_DEFAULT_PATH = "PATH=/usr/local/bin:/usr/bin:/bin";

// Ready "NAME=value" strings, one per name. PATH is there from the start, so the list is usable
// even before cgi_program_env_init has run.
std::vector<std::string> program_env{CGI_DEFAULT_PATH};

// The environment file the manager read for this server process: its group's, else the one of
// the group's first VHOST.
const char *group_envfile() {
  const node_info_t *n = _shmc.node;
  if (n == nullptr || _shmc.svg == nullptr || my_svgi < 0 || my_svgi >= n->svg_count) return nullptr;
  const svg_info_t &g = _shmc.svg[my_svgi];
  if (g.envfile[0] != '\0') return g.envfile;
  // The VHOST number is checked against the node's count before it serves as an index. The text
  // returned may be empty, which cgi_program_env_init treats like no file.
  if (g.vhost_count > 0 && _shmc.vhost != nullptr && g.vhostno[0] >= 0 && g.vhostno[0] < n->vhost_count)
    return _shmc.vhost[g.vhostno[0]].envfile;
  return nullptr;
}

// The request keeps its strings as byte offsets from the start of the http_hdr; an offset of 0 or
// less means the value is absent and gives null. The result points into the request message and
// lives only as long as that does.
const char *str_at(const http_hdr *rq, int off) {
  return off > 0 ? reinterpret_cast<const char *>(rq) + off : nullptr;
}

// Only letters, digits and '-' survive the mapping to a variable name unchanged: X_Forwarded_For
// and X-Forwarded-For would both become HTTP_X_FORWARDED_FOR, and a client could override what a
// front proxy set. Such names are left out, as other CGI hosts do.
bool maps_uniquely(const char *name) {
  if (*name == '\0') return false;
  // The cast matters: isalnum is undefined for a negative char, which a header byte above 127 can
  // be.
  for (const char *p = name; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-') return false;
  return true;
}

// Compared without regard to case, since HTTP header names have none.
bool is_auth_header(const char *name) {
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0;
}

}  // namespace

// Takes only the names from the environment files; the values come from this process's own
// environment through getenv, and a name that isn't set there is skipped. The list is rebuilt from
// the default PATH, so a repeated call doesn't pile up entries. Run it before fcgi_init, which
// copies the list into its own block.
void cgi_program_env_init() {
  std::vector<std::string> names;
  const auto named = [&names](const char *file) {
    if (file == nullptr || file[0] == '\0') return;
    // The manager and the boot tool reported the file's faults when they read it.
    _each_orvaneenv(file, nullptr, false, [&names](const std::string &assignment) {
      // Keeps the part before the first '=': "LANG=C" gives "LANG". Text without '=' or with an
      // empty name is passed over.
      const size_t eq = assignment.find('=');
      if (eq != 0 && eq != std::string::npos) names.emplace_back(assignment, 0, eq);
      return 1;
    });
  };
  named(_shmc.node != nullptr ? _shmc.node->envfile : nullptr);
  named(group_envfile());
  program_env.assign(1, CGI_DEFAULT_PATH);
  for (const std::string &name : names) {
    const char *value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    std::string entry = name + "=" + value;
    // The '=' belongs to the comparison, so that PATH matches "PATH=/bin" but not "PATHEXT=x".
    auto same = [&name](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; };
    // An existing entry is replaced in place. That is how a PATH named in a file takes over from
    // the default, and how a name found in both files still yields one entry.
    if (auto it = std::find_if(program_env.begin(), program_env.end(), same); it != program_env.end())
      *it = std::move(entry);
    else
      program_env.push_back(std::move(entry));
  }
}

const std::vector<std::string> &cgi_program_env() { return program_env; }

// Works in two passes: the headers with a slot of their own, named by the table, then the
// remaining ones, whose names come from the client and so pass through the filters. The name
// handed to put lives in a buffer that the next header overwrites, so put must copy what it wants
// to keep.
void cgi_http_vars(const http_hdr *rq, const std::function<void(const char *, const char *)> &put) {
  std::string name;
  for (const auto &row : _kivp_shdr_tab) {
    const char *v = str_at(rq, rq->shdr[row.slot]);
    if (v == nullptr) continue;
    name = std::string("HTTP_") + row.cgi_name;
    put(name.c_str(), v);
  }
  // Credentials reach programs only if the SERVER's options have bit 0x20 set. Without a SERVER
  // record they are withheld.
  const bool pass_auth = _shmc.svr != nullptr && my_svri >= 0 && (_shmc.svr[my_svri].options & 0x20) != 0;
  const int dh = rq->dhcount < HTTP_HDR_DHDR_MAX ? rq->dhcount : HTTP_HDR_DHDR_MAX;
  for (int i = 0; i < dh; ++i) {
    const char *k = str_at(rq, rq->dhdr[i].key);
    const char *v = str_at(rq, rq->dhdr[i].value);
    if (k == nullptr || v == nullptr || !maps_uniquely(k)) continue;
    if (is_auth_header(k) && !pass_auth) continue;
    // "Proxy" would become HTTP_PROXY, which many programs take as their outgoing proxy: a
    // client could steer the program's own requests.
    if (strcasecmp(k, "Proxy") == 0) continue;
    const size_t kl = std::strlen(k);
    // One extra byte holds the terminator. Appending form.c_str() below, not form, stops at that
    // terminator and keeps zero bytes out of the name. A header X-Trace ends up as HTTP_X_TRACE.
    std::string form(kl + 1, '\0');
    change_to_cgienv_form(k, form.data());
    name = "HTTP_";
    name += form.c_str();
    put(name.c_str(), v);
  }
}

// Builds everything in a single block: pointer slots first, then the strings. The returned pointer
// is the start of that block, so one free releases it all. Returns null when the first allocation
// fails. The http_hdr is expected directly behind the message header hp.
char **create_cgi_env(int vhosti, header_t *hp, const char *realpath, const char *virtualpath, const char *pathinfo,
                      const char *query) {
  auto *rq = reinterpret_cast<http_hdr *>(hp + 1);
  const int own = (int)program_env.size();
  cgi_env_block b;
  // The slot area is fixed here and doesn't grow later; only the string area does. With one
  // program string and 3 dynamic headers it has 50 slots, enough for 49 strings and the closing
  // null. A new variable below may need a larger constant.
  const size_t slots = (size_t)(own + rq->dhcount + 46) * sizeof(char *);
  b.size = slots + CGI_ENV_SLACK;
  b.base = static_cast<char *>(std::malloc(b.size));
  if (b.base == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d cravel_env:%d",
                (int)b.size, __LINE__);
    return nullptr;
  }
  b.strings_at = b.offset = slots;
  reinterpret_cast<char **>(b.base)[0] = nullptr;

  // These entries carry their own names, hence the empty name.
  for (const std::string &e : program_env) b.add("", e.c_str());

  const srv_auth_identity id = srv_verified_auth(hp);
  put_cgi_env_pair_ex(CGIENV_AUTH_TYPE, id.type, &b);
  put_cgi_env_pair_ex(CGIENV_REMOTE_USER, id.user, &b);
  put_cgi_env_pair_ex(CGIENV_SERVER_SOFTWARE, cgi_server_software(), &b);

  // The host named in the request comes first, then the hostname of the VHOST, then that of the
  // node. If none is found, SERVER_NAME is still written, with an empty value.
  const char *host = str_at(rq, rq->uri[KIVP_URI_HOST]);
  if (host == nullptr && _shmc.node != nullptr)
    host = vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr ? _shmc.vhost[vhosti].hostname
                                                                                       : _shmc.node->hostname;
  put_cgi_env_pair_ex(CGIENV_SERVER_NAME, host, &b);

  char buf[64];
  std::snprintf(buf, sizeof buf, "CGI/%1d.%1d", CGI_MAJOR, CGI_MINOR);
  put_cgi_env_pair_ex(CGIENV_GATEWAY_INTERFACE, buf, &b);
  // The major version is in the upper 16 bits and the minor in the lower: 0x10001 gives HTTP/1.1.
  std::snprintf(buf, sizeof buf, "HTTP/%1d.%1d", (rq->protono >> 16) & 0xffff, rq->protono & 0xffff);
  put_cgi_env_pair_ex(CGIENV_SERVER_PROTOCOL, buf, &b);
  // A port in the request URI wins over the one the connection arrived on, matching the choice of
  // host above.
  const int port = rq->uri[KIVP_URI_PORT] > 0 ? rq->uri[KIVP_URI_PORT] : rq->local_sa.port;
  std::snprintf(buf, sizeof buf, "%d", port);
  put_cgi_env_pair_ex(CGIENV_SERVER_PORT, buf, &b);
  put_cgi_env_pair_ex(CGIENV_REQUEST_METHOD, get_method_name(rq->method), &b);

  // One scratch buffer serves several variables in turn. That works because add copies each value
  // into the block before the buffer is used again.
  std::string big(CGI_BUF_SIZE, '\0');
  put_cgi_env_pair_ex(CGIENV_REQUEST_URI, original_uri(hp, big.data(), CGI_BUF_SIZE) >= 0 ? big.c_str() : nullptr, &b);

  const char *rscheme = str_at(rq, rq->uri[KIVP_URI_SCHEME]);
  char sbuf[64] = "HTTP";
  // A scheme of 64 characters or more would not fit with its terminator, so the default stays.
  if (rscheme != nullptr && std::strlen(rscheme) < sizeof sbuf) change_to_cgienv_form(rscheme, sbuf);
  put_cgi_env_pair_ex(CGIENV_REQUEST_SCHEME, sbuf, &b);

  if (pathinfo != nullptr && *pathinfo != '\0') {
    put_cgi_env_pair_ex(CGIENV_PATH_INFO, pathinfo, &b);
    if (_ov_docroot_translate(rq, big.data(), CGI_BUF_SIZE, pathinfo) >= 0)
      put_cgi_env_pair_ex(CGIENV_PATH_TRANSLATED, big.c_str(), &b);
  }
  put_cgi_env_pair_ex(CGIENV_SCRIPT_NAME, virtualpath, &b);
  put_cgi_env_pair_ex(CGIENV_SCRIPT_FILENAME, realpath, &b);
  const char *docroot = nullptr;
  // Translating an empty path yields the document root itself. One trailing slash is dropped, so
  // "/srv/www/" becomes "/srv/www". From here docroot points into big, which must not be reused
  // until DOCUMENT_ROOT has been written.
  if (_ov_docroot_translate(rq, big.data(), CGI_BUF_SIZE, "") >= 0) {
    const size_t l = std::strlen(big.c_str());
    if (l > 0 && big[l - 1] == '/') big[l - 1] = '\0';
    docroot = big.c_str();
  }
  put_cgi_env_pair_ex(CGIENV_DOCUMENT_ROOT, docroot, &b);
  put_cgi_env_pair_ex(CGIENV_CONTENT_TYPE, str_at(rq, rq->shdr[KIVP_SHDR_CONTENT_TYPE]), &b);
  put_cgi_env_pair_ex(CGIENV_CONTENT_LENGTH, str_at(rq, rq->shdr[KIVP_SHDR_CONTENT_LENGTH]), &b);
  put_cgi_env_pair_ex(CGIENV_QUERY_STRING, query != nullptr ? query : "", &b);
  // No name lookup: the address is the host.
  const char *addr = rq->remote_sa.addrstr;
  put_cgi_env_pair_ex(CGIENV_REMOTE_ADDR, addr, &b);
  put_cgi_env_pair_ex(CGIENV_REMOTE_HOST, addr, &b);
  put_cgi_env_pair_ex(CGIENV_SSL_SESSION_ID, str_at(rq, rq->ssl_env_vars[KIVP_SSL_ENV_SESSION_ID]), &b);
  put_cgi_env_pair_ex(CGIENV_SSL_CIPHER, str_at(rq, rq->ssl_env_vars[KIVP_SSL_ENV_CIPHER]), &b);
  // Unlike its neighbours in ssl_env_vars, this entry is the number itself and not an offset, so
  // it is printed and not looked up.
  if (rq->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE] > 0) {
    std::snprintf(buf, sizeof buf, "%d", rq->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE]);
    put_cgi_env_pair_ex(CGIENV_SSL_CIPHER_USEKEYSIZE, buf, &b);
  }
  put_cgi_env_pair_ex(CGIENV_SSL_CLIENT_CERT, str_at(rq, rq->ssl_env_vars[KIVP_SSL_ENV_CLIENT_CERT]), &b);

  cgi_http_vars(rq, [&b](const char *name, const char *value) { put_cgi_env_pair(name, value, &b); });
  return reinterpret_cast<char **>(b.base);
}

// Turns a query such as "one+two" into the text "one two". Returns 1 when out holds arguments, 0
// when the query is null, empty or has a '=', and -1 when the text doesn't fit. In the last two
// cases out is an empty string, so room must be at least 1.
int change_query_to_cmdarg(const char *query, char *out, size_t room) {
  out[0] = '\0';
  if (query == nullptr || *query == '\0' || std::strchr(query, '=') != nullptr) return 0;
  std::string result;
  const char *p = query;
  for (;;) {
    const char *plus = std::strchr(p, '+');
    std::string piece(p, plus != nullptr ? (size_t)(plus - p) : std::strlen(p));
    // Decoding comes after the split, so a plus sign that only appears through decoding stays
    // inside its piece.
    unescape_url(piece.data());
    // Decoding works in place and can shorten the text, so the string's size is brought back to
    // the terminator.
    piece.resize(std::strlen(piece.c_str()));
    // Sized for the worst case, in which each character gets an escape character in front of it,
    // plus the terminator.
    std::string esc(2 * piece.size() + 1, '\0');
    escape_shell_cmd(piece.c_str(), esc.data());
    if (p != query) result += ' ';
    result += esc.c_str();
    if (plus == nullptr) break;
    p = plus + 1;
  }
  // A query whose argument text would not fit runs the program without arguments.
  if (result.size() >= room) return -1;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

// The first argument is the last part of the virtual path, as programs expect their own name
// there: "/cgi-bin/a.sh" with "one+two" gives a.sh, one, two. A query that gives no arguments, or
// too long a text, leaves the name alone.
std::vector<std::string> cgi_build_argv(const char *virtualpath, const char *query) {
  std::vector<std::string> argv;
  const char *slash = std::strrchr(virtualpath, '/');
  argv.emplace_back(slash != nullptr ? slash + 1 : virtualpath);
  std::string args(CGI_BUF_SIZE, '\0');
  if (change_query_to_cmdarg(query, args.data(), CGI_BUF_SIZE) <= 0) return argv;
  const char *p = args.c_str();
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char *s = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    // Blanks at the end leave an empty word here, which must not become an argument. Runs of
    // blanks, as "a++b" produces them, count as one separator.
    if (p > s) argv.emplace_back(s, p);
  }
  return argv;
}
