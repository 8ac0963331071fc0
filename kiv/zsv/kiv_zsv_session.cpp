// The engine a Java application server's session belongs to, from the routing suffix of its
// JSESSIONID: the engine of this handler's table that carries the id, or, while engines are added,
// the engine the session part is hashed onto once the server has all its engines.
#include <cstring>

#include "cache/kiv_cache.h"
#include "kiv_zsv.h"
#include "ovlog.h"

namespace {

// The engine a session's routing suffix names in this handler's table; the client's engine is
// kept when it carries the same id.
int engine_number(const cli_t *c, const char *id, int len) {
  char text[256];
  if (len <= 0 || len >= static_cast<int>(sizeof text)) return -1;
  std::memcpy(text, id, static_cast<size_t>(len));
  text[len] = '\0';
  if (const zengineid_t *z = c->zengineno >= 0 ? get_zengineid_by_no(c->zengineno) : nullptr;
      z != nullptr && z->len == len && std::memcmp(z->zengineid, text, static_cast<size_t>(len)) == 0)
    return z->no;
  return get_zengineno_by_id(text);
}

// The longest session part that is hashed onto an engine while engines are added.
constexpr int kScaleOutSessionMax = 64;

int engine_rows() { return _shmc.node != nullptr && _shms.zsv != nullptr ? _shmc.node->zsv_count : 0; }

// While engines are added, sessions are spread over the server's engines by the hash of their
// session part once the server has all its engines: 1 with *e the engine number that session goes
// to (-1 none), 0 when the server is not spread yet, -1 refusing a session part too long to hash.
int scale_out_engine(int *e, const char *session, int len) {
  const int friends = _shmc.domain != nullptr ? _shmc.domain->cloud_friend_zsv_servers : 0;
  if (friends < 1 || _shmc.node == nullptr || _shmc.node->svr_count < 1) return 0;
  int svri = 0;
  for (int r = 0; r < engine_rows(); r++) {
    const zsv_stat_t *z = kiv_zsv_row(r);
    if (z != nullptr && z->svri >= 0 && z->zengineno == *e) {
      svri = z->svri;
      break;
    }
  }
  if (svri >= _shmc.node->svr_count || svr[svri].grp_spr_count != friends) return 0;
  if (len > kScaleOutSessionMax) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00525] WAS scale out. jsessionid in cookie size is too long. ");
    return -1;
  }
  *e = -1;
  const int index = static_cast<int>(cache_hash(session, len, static_cast<unsigned int>(friends)));
  for (int r = 0, k = 0; r < engine_rows(); r++) {
    const zsv_stat_t *z = kiv_zsv_row(r);
    if (z == nullptr || z->svri != svri) continue;
    if (k++ == index) {
      *e = z->zengineno;
      break;
    }
  }
  return 1;
}

}  // namespace

bool zsv_session_engine(cli_t *c, const char *engine, int engine_len, const char *session, int session_len) {
  c->zengineno = engine_number(c, engine, engine_len);
  if (cloud_zsv_state != 1) return true;
  const int spread = scale_out_engine(&c->zengineno, session, session_len);
  return spread >= 0;
}
