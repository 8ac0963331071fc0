// Who may be served. A peer on another NODE's address is one of the domain's own tools; a peer on
// this host is trusted only when the kernel says its socket belongs to the daemon's user or root,
// so that another local user cannot drive the daemon through the loopback port; a web front end
// logs in with a user of the daemon's own password file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ovcfg_file.h"
#include "ovhash.h"
#include "ovipc.h"
#include "ovnet.h"
#include "rac.h"

namespace {

bool node_address(int fd) {
  sockaddr_storage ps{};
  socklen_t pl = sizeof ps;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ps), &pl) != 0) return false;
  uint32_t v4 = 0;
  if (ps.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in *>(&ps)->sin_addr.s_addr;
  } else if (ps.ss_family == AF_INET6) {
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&ps)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    std::memcpy(&v4, a.s6_addr + 12, 4);
  } else {
    return false;
  }
  // Loopback is this host, never another node.
  if ((ntohl(v4) >> 24) == 127) return false;
  for (int i = 0; !rac.passive && i < section_count[SEC_NODE]; ++i) {
    if (i == rac.nodeno) continue;
    uint32_t ip = node[i].ip;
    if (ip == 0 || ip == 0xffffffffu) ip = _orvane_getipbyname(node[i].nodename);
    if (ip != 0 && ip != 0xffffffffu && ip == v4) return true;
  }
  return false;
}

}  // namespace

bool rac_peer_trusted(int fd) {
  if (rac.anonymous) return true;
  const int uid = ov_peer_uid(fd);
  if (uid >= 0) return uid == 0 || (uid_t)uid == geteuid();
  return node_address(fd);
}

int rac_web_login(const char *path, const char *user, const char *password) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  struct stat st {};
  // A file others can read gives their hashes away, and one another user owns may list anyone.
  if (fstat(fileno(f), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fclose(f);
    return 0;
  }
  const size_t ulen = std::strlen(user);
  char line[1024];
  int ok = 0;
  while (!ok && std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (ulen == 0 || std::strncmp(line, user, ulen) != 0 || line[ulen] != ':') continue;
    const char *stored = line + ulen + 1;
    char made[256] = {};
    if (std::strncmp(stored, "$apr1$", 6) == 0)
      MD5Encode(password, stored, made, sizeof made);
    else if (std::strncmp(stored, "{SHA}", 5) == 0)
      sha1_base64(password, (int)std::strlen(password), made);
    else
      std::snprintf(made, sizeof made, "%s", password);
    const size_t n = std::strlen(stored);
    ok = std::strlen(made) == n && CRYPTO_memcmp(made, stored, n) == 0;
    OPENSSL_cleanse(made, sizeof made);
  }
  OPENSSL_cleanse(line, sizeof line);
  std::fclose(f);
  return ok;
}
