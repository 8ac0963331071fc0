// Basic and Digest authentication against the user files the password tool writes. Basic lines
// are "user:hash:" with an "$apr1$" or "{SHA}" hash; Digest lines "user:realm:HA1:". The first
// line that names the user decides, even when a later one would match.
//
// No password, stored or computed hash, Authorization value or Digest response is ever logged:
// the traces name the user, the section and the outcome only.
#include "ovauth.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "http_hdr.h"
#include "kivc.h"
#include "ovconfig.h"
#include "ovdigest.h"
#include "ovescape.h"
#include "ovhash.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnonce.h"

int authent_type = 0;

namespace {

// One AUTHENT section's user file, kept open between checks.
struct auth_file_t {
  FILE *auth_fp = nullptr;
  struct stat statbuf {};
  // The file could not be used and that was logged: every check fails until it is back, and a
  // line per request would bury the one that says why.
  bool unusable_told = false;
  std::mutex lock;  // held while the file is reopened, rewound and read
};

// Once per spell of absence: a user file that is missing, not a regular file, or cannot be
// opened. Checks then fail as for a wrong password, so the log must say which file is the cause.
void tell_unusable(auth_file_t &af, const std::string &path, int err) {
  if (af.unusable_told) return;
  af.unusable_told = true;
  errno = err;
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00002] Failed to open file. file name=%s %s:%d", path.c_str(),
              ovlog_basename(__FILE__), __LINE__);
}

auth_file_t *auth_file = nullptr;
int auth_file_count = 0;

// Room for one piece of a user-file line: a longer line is read as several pieces.
constexpr int USERFILE_PIECE = 256;
constexpr int HA1_LEN = 32;

int section_count() { return _shmc.sysinfo != nullptr && _shmc.authent != nullptr ? _shmc.sysinfo->authent_count : 0; }
bool section_valid(int authi) { return authi >= 0 && authi < section_count() && authi < auth_file_count; }

const char *uri_slot(const header_t *hp, int slot) {
  const char *s = kivp_str_at(hp, request_of(hp)->uri[slot]);
  return s != nullptr ? s : "";
}

std::string userfile_path(int authi) {
  const authent_info_t &au = _shmc.authent[authi];
  return std::string(au.userfile, strnlen(au.userfile, sizeof au.userfile));
}
std::string section_name(int authi) {
  const authent_info_t &au = _shmc.authent[authi];
  return std::string(au.name, strnlen(au.name, sizeof au.name));
}

// The first n ':'-ended fields of a user-file piece, none of them empty, and what follows them.
bool split_fields(const char *piece, int n, std::string_view *fields, const char **rest) {
  const char *p = piece;
  for (int i = 0; i < n; ++i) {
    const char *colon = std::strchr(p, ':');
    if (colon == nullptr || colon == p) return false;
    fields[i] = std::string_view(p, static_cast<size_t>(colon - p));
    p = colon + 1;
  }
  *rest = p;
  return true;
}

// Outcome of one piece: not a line for this request, or the decision.
enum { LINE_SKIP = 1 };

// Reads section authi's user file from its start under the section's lock and hands each piece
// that is neither a comment nor empty to decide, until one decides. The decision, or -1 for an
// unreadable file, or LINE_SKIP when no line named the user.
template <typename Decide>
int scan_user_file(int authi, Decide &&decide) {
  auth_file_t &af = auth_file[authi];
  std::lock_guard<std::mutex> hold(af.lock);
  FILE *fp = authent_file_open(authi);
  if (fp == nullptr) return AUTHENT_REFUSED;
  char piece[USERFILE_PIECE];
  while (std::fgets(piece, sizeof piece, fp) != nullptr) {
    if (piece[0] == '#' || piece[0] == '\n' || piece[0] == '\0') continue;
    const int r = decide(piece);
    if (r != LINE_SKIP) return r;
  }
  return LINE_SKIP;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_mtime == b.st_mtime && a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size;
}

}  // namespace

int authent_table_make() {
  _fini_authent();
  const int n = section_count();
  auth_file = new (std::nothrow) auth_file_t[static_cast<size_t>(n) + 1];
  if (auth_file == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_ERROR, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s:%d",
          static_cast<int>((static_cast<size_t>(n) + 1) * sizeof(auth_file_t)), ovlog_basename(__FILE__), __LINE__);
    return -1;
  }
  auth_file_count = n;
  return 0;
}

void authent_guard(int authi, int bit) {
  if (!section_valid(authi)) return;
  authent_type |= bit;
  std::lock_guard<std::mutex> hold(auth_file[authi].lock);
  authent_file_open(authi);
}

void _fini_authent() {
  for (int a = 0; auth_file != nullptr && a < auth_file_count; ++a)
    if (auth_file[a].auth_fp != nullptr) std::fclose(auth_file[a].auth_fp);
  delete[] auth_file;
  auth_file = nullptr;
  auth_file_count = 0;
  authent_type = 0;
}

FILE *authent_file_open(int authi) {
  if (!section_valid(authi)) return nullptr;
  auth_file_t &af = auth_file[authi];
  const std::string path = userfile_path(authi);
  struct stat st {};
  const bool found = stat(path.c_str(), &st) == 0;
  const int stat_errno = found ? (S_ISDIR(st.st_mode) ? EISDIR : EINVAL) : errno;
  const bool regular = found && S_ISREG(st.st_mode);
  if (af.auth_fp != nullptr) {
    if (regular && same_file(st, af.statbuf)) {
      af.statbuf = st;
      std::rewind(af.auth_fp);
      return af.auth_fp;
    }
    // Edited or replaced: the next check reads the new content.
    std::fclose(af.auth_fp);
    af.auth_fp = nullptr;
  }
  if (!regular) {
    af.statbuf = {};
    tell_unusable(af, path, stat_errno);
    return nullptr;
  }
  FILE *fp = std::fopen(path.c_str(), "re");
  if (fp == nullptr) {
    af.statbuf = {};
    tell_unusable(af, path, errno);
    return nullptr;
  }
  af.unusable_told = false;
  af.auth_fp = fp;
  af.statbuf = st;
  return fp;
}

int _authent_check(header_t *rhp, int authi) {
  if (rhp == nullptr) return AUTHENT_REFUSED;
  if (_access_check_for_authent(rhp, authi) == -1) return AUTHENT_OK;
  const char *scheme = uri_slot(rhp, KIVP_URI_AUTH_SCHEME);
  if (*scheme == '\0' || !section_valid(authi)) return AUTHENT_REFUSED;
  const int type = _shmc.authent[authi].type;
  if (strcasecmp(scheme, "Basic") == 0 && type == AUTHENT_BASIC) return basic_authent_check(rhp, authi);
  if (strcasecmp(scheme, "Digest") == 0 && type == AUTHENT_DIGEST) return digest_authent_check(rhp, authi);
  return AUTHENT_SCHEME_MISMATCH;
}

int basic_authent_check(header_t *rhp, int authi) {
  if (rhp == nullptr || !section_valid(authi)) return AUTHENT_REFUSED;
  const char *user = uri_slot(rhp, KIVP_URI_USER);
  if (*user == '\0') user = "anonymous";
  const char *password = uri_slot(rhp, KIVP_URI_PASSWORD);

  const int r = scan_user_file(authi, [&](const char *piece) {
    std::string_view f[2];
    const char *rest = nullptr;
    if (!split_fields(piece, 2, f, &rest) || std::strchr(rest, ':') != nullptr) return static_cast<int>(LINE_SKIP);
    if (f[0] != user) return static_cast<int>(LINE_SKIP);
    const std::string hash(f[1]);
    char computed[128] = {};
    if (hash.rfind("$apr1$", 0) == 0) {
      MD5Encode(password, hash.c_str(), computed, sizeof computed);
    } else if (hash.rfind("{SHA}", 0) == 0) {
      sha1_base64(password, static_cast<int>(std::strlen(password)), computed);
    } else {
      ovlog_trace("crypt method is deprecated. please use another method.");
      return static_cast<int>(AUTHENT_REFUSED);
    }
    const bool good = hash == computed;
    explicit_bzero(computed, sizeof computed);
    return static_cast<int>(good ? AUTHENT_OK : AUTHENT_REFUSED);
  });
  if (r == LINE_SKIP) {
    ovlog_trace("%d: no such a user(%s)", authi, user);
    return AUTHENT_REFUSED;
  }
  ovlog_trace("Basic user(%s) section(%s): %s", user, section_name(authi).c_str(),
              r == AUTHENT_OK ? "accepted" : "refused");
  return r;
}

int digest_authent_check(header_t *rhp, int authi) {
  if (rhp == nullptr || !section_valid(authi)) return AUTHENT_REFUSED;
  const char *value = get_http_dhdrin(rhp, "Authorization");
  if (value == nullptr) return AUTHENT_REFUSED;
  const size_t len = std::strlen(value);
  auto *copy = static_cast<char *>(OVMEM_ALLOC(len + 1, "authorization", OVMEM_GENERAL));
  if (copy == nullptr) return AUTHENT_REFUSED;
  std::memcpy(copy, value, len + 1);

  int result = AUTHENT_REFUSED;
  char empty[1] = "";
  digest_auth_t da{empty, empty, empty, empty, empty, empty, empty, empty, empty, empty};
  char target[KIVC_PATH_SIZE];
  if (digest_auth_parse(&da, copy) < 0 || *da.realm == '\0') {
    ovlog_trace("Digest credentials without a realm or malformed. section(%s)", section_name(authi).c_str());
  } else if (ov_nonce_check(ov_node_secret(), da.nonce, time(nullptr), OV_NONCE_LIFETIME) < 0) {
    ovlog_trace("Digest nonce not issued here or expired. user(%s)", da.username);
  } else if (client_uri(rhp, target, sizeof target) < 0 || std::strcmp(target, da.uri) != 0) {
    // Credentials are bound to the request they were made for: a response captured for one URI
    // must not open another. The client made them for the target it sent, not for the path a
    // rewrite rule or a script's local redirect made of it, whose rules apply all the same.
    ovlog_trace("Digest uri is not the request's. user(%s)", da.username);
  } else {
    const char *method = get_method_name(request_of(rhp)->method);
    const int r = scan_user_file(authi, [&](const char *piece) {
      std::string_view f[3];
      const char *rest = nullptr;
      if (!split_fields(piece, 3, f, &rest)) return static_cast<int>(LINE_SKIP);
      if (f[0] != da.username || f[1] != da.realm) return static_cast<int>(LINE_SKIP);
      if (f[2].size() != HA1_LEN) {
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[COM-00077] Unexpected MD5 length. The user file may be corrupt. length=%d, expected=%d ",
              static_cast<int>(f[2].size()), HA1_LEN);
        return static_cast<int>(AUTHENT_REFUSED);
      }
      char ha1[HA1_LEN + 1];
      std::memcpy(ha1, f[2].data(), HA1_LEN);
      ha1[HA1_LEN] = '\0';
      HASHHEX expect = {};
      const bool good = DigestCalcResponse(ha1, da.nonce, da.nc, da.cnonce, da.qop, method, da.uri, "", expect) > 0 &&
                        std::strcmp(expect, da.response) == 0;
      explicit_bzero(ha1, sizeof ha1);
      explicit_bzero(expect, sizeof expect);
      return static_cast<int>(good ? AUTHENT_OK : AUTHENT_REFUSED);
    });
    if (r == LINE_SKIP)
      ovlog_trace("%d: no such a user(%s)", authi, da.username);
    else
      ovlog_trace("Digest user(%s) section(%s): %s", da.username, section_name(authi).c_str(),
                  r == AUTHENT_OK ? "accepted" : "refused");
    result = r == AUTHENT_OK ? AUTHENT_OK : AUTHENT_REFUSED;
    // A right response whose count does not grow is one seen before, played again by whoever
    // captured it; the client itself counts up with every request on a nonce. A second request
    // the node made of the same client request (a script's local redirect, an include) carries
    // the count an earlier check took: it is checked in full but for that.
    const bool counted = (rhp->svci.flags & KIVP_RQ_DIGEST_COUNTED) != 0;
    if (result == AUTHENT_OK && !counted &&
        ov_nonce_count_take(da.nonce, da.qop[0] != '\0' ? da.nc : "", time(nullptr)) < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[COM-00604] Digest credentials refused: the nonce count did not grow (a replayed request). user=%s ",
            da.username);
      result = AUTHENT_REFUSED;
    }
    if (result == AUTHENT_OK) rhp->svci.flags |= KIVP_RQ_DIGEST_COUNTED;
  }
  explicit_bzero(copy, len);
  OVMEM_FREE(copy);
  return result;
}

int _access_check_for_authent(const header_t *rhp, int authi) {
  if (rhp == nullptr || authi < 0 || authi >= section_count()) return 1;
  const int accessi = _shmc.authent[authi].access_ind;
  const int access_count = _shmc.sysinfo->access_count;
  if (accessi >= 0 && accessi < access_count && _shmc.access != nullptr &&
      check_access_deny(request_of(rhp), accessi) == OV_ACCESS_GRANTED)
    return -1;
  return 1;
}
