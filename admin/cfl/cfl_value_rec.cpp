// Value parsers that fill record sub-types: socket addresses, subnets, TLS file lists, the random
// seed source, compression entries and user directories.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfl.h"

namespace {
// Comma-separated items trimmed of the blanks around them; false for an item with an inner blank.
// Empty items are kept so that callers can refuse them.
bool trimmed_items(const char *text, std::vector<std::string> &items) {
  // The callback receives the half-open range from s to e, hence the length e - s. Items before a
  // bad one may already be in the vector, so callers must ignore it on false.
  return cfl_each_item(text, [&](const char *s, const char *e) {
    for (const char *q = s; q < e; q++)
      if (*q == ' ' || *q == '\t') return false;
    items.emplace_back(s, (size_t)(e - s));
    return true;
  });
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses.

int config_addr_port(ov_sockaddr_t *addr, const char *text) {
  char host[96];
  char scope[16];
  int port = 0;
  if (ov_parse_addr_port(host, scope, &port, text) < 0) return -1;
  // Port 0 has to be refused because config_addr_port_array reads a zero port as a free slot; such
  // an entry would be overwritten by the next one.
  if (port <= 0) return -1;
  const char *h = std::strcmp(host, "*") == 0 ? "" : host;
  if (ov_sockaddr_info_get(addr, h, 0, port) < 0) return -1;
  return 0;
}

// Adds to what the array already holds, so the caller must zero it before first use. Returns 0 on
// success, -1 for a bad item and -2 when no slot is free; addresses stored before a failure
// remain.
int config_addr_port_array(ov_sockaddr_t *array, int capacity, const char *text) {
  std::vector<std::string> items;
  if (!trimmed_items(text, items)) return -1;
  for (const auto &item : items) {
    if (item.empty() || item.size() >= 101) return -1;
    ov_sockaddr_t sa;
    std::memset(&sa, 0, sizeof sa);
    if (config_addr_port(&sa, item.c_str()) < 0) return -1;
    int free_slot = -1;
    bool duplicate = false;
    for (int i = 0; i < capacity; i++) {
      // The search ends at the first free slot, so duplicates are noticed only while used slots
      // stay packed at the front.
      if (array[i].port == 0) {
        free_slot = i;
        break;
      }
      // An address already served by an entry on the same port (itself or the any-address).
      if (array[i].port == sa.port && (ov_sockaddr_is_unspecified(&array[i]) || ov_sockaddr_equal(&array[i], &sa))) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    if (free_slot < 0) return -2;
    array[free_slot] = sa;
  }
  return 0;
}

// Appends subnets to the slots still marked T_NUL and returns how many it added, -1 for a bad item
// or -2 when the slots run out. Unlike access_allowdeny_check it knows no "all", no group names
// and no host lookup.
int update_ipsubnet(allowdeny_s *entries, int capacity, const char *text) {
  std::vector<std::string> items;
  if (!trimmed_items(text, items)) return -1;
  if (items.size() == 1 && items[0].empty()) return 0;
  int stored = 0;
  for (const auto &item : items) {
    // At most 47 characters pass, so the copy into ipsubstr below writes no more than 48 bytes
    // with its NUL.
    if (item.empty() || item.size() >= 48) return -1;
    size_t slash = item.find('/');
    if (slash != std::string::npos && item.find('/', slash + 1) != std::string::npos) return -1;
    std::string addr = item.substr(0, slash);
    std::string mask = slash != std::string::npos ? item.substr(slash + 1) : std::string();
    ov_ipsubnet_t sub;
    std::memset(&sub, 0, sizeof sub);
    if (ov_ipsubnet_create(&sub, addr.c_str(), slash != std::string::npos ? mask.c_str() : nullptr) < 0) return -1;
    int slot = -1;
    for (int i = 0; i < capacity && slot < 0; i++)
      if (entries[i].type == T_NUL) slot = i;
    if (slot < 0) return -2;
    entries[slot].ipsub = sub;
    std::memcpy(entries[slot].ipsubstr, item.c_str(), item.size() + 1);
    // Setting the type is what marks the slot as taken; without it the next item would pick the
    // same slot.
    entries[slot].type = T_IP;
    stored++;
  }
  return stored;
}

// ---------------------------------------------------------------------------------------------
// TLS files.

namespace {
// Paths go into 256-byte slots; a longer path is refused rather than cut, which would name
// another file.
constexpr size_t TLS_PATH_SIZE = sizeof(CertificateList::szFilePath);

// Shared by the certificate and key lists; Slot needs a szFilePath member. TLS_PATH_SIZE is taken
// from CertificateList, so the field in any other Slot type must not be smaller.
template <typename Slot>
int tls_file_array(Slot *list, int capacity, const char *text) {
  std::vector<std::string> items;
  if (!trimmed_items(text, items)) return -1;
  // All items are checked before any is stored, so a -1 leaves the list unchanged. A -2 from the
  // loop below does not: paths that found a slot remain.
  for (const auto &item : items)
    if (item.empty() || item.size() >= 261 || item.size() >= TLS_PATH_SIZE) return -1;
  for (const auto &item : items) {
    int slot = -1;
    // An empty path marks a free slot, so the list must be zeroed before first use; further calls
    // then append.
    for (int i = 0; i < capacity && slot < 0; i++)
      if (list[i].szFilePath[0] == '\0') slot = i;
    if (slot < 0) return -2;
    std::memcpy(list[slot].szFilePath, item.c_str(), item.size() + 1);
  }
  return 0;
}
}  // namespace

int config_ssl_cert_array(CertificateList *list, int capacity, const char *text) {
  return tls_file_array(list, capacity, text);
}

int config_ssl_key_array(KeyList *list, int capacity, const char *text) { return tls_file_array(list, capacity, text); }

// Takes a source and an optional byte count: "/dev/urandom,512" sets szFile and nBytes to 512.
// With the source alone nBytes keeps its earlier value, so the caller must have set a default.
int update_randomfile(RandomFile *rf, const char *text) {
  std::vector<std::string> items;
  if (!trimmed_items(text, items) || items.empty() || items[0].empty()) {
    CFL_F("[CFL-00330] Incorrect RandomFile string (%s). RandomFiles must be comma-separated.", text);
    return -1;
  }
  if (items.size() > 2) {
    CFL_F("[CFL-00331] Too many names in the RandomFile string. The maximum number allowed is %d.", 2);
    return -1;
  }
  char *source = process_env_script(items[0].c_str());
  if (source == nullptr) return -1;
  size_t n = std::strlen(source);
  // Measured on the result of process_env_script, since its length can differ from that of the
  // configured item.
  if (n >= sizeof rf->szFile) {
    CFL_F("[CFL-00330] Incorrect RandomFile string (%s). RandomFiles must be comma-separated.", text);
    return -1;
  }
  std::memcpy(rf->szFile, source, n + 1);
  if (items.size() == 2) rf->nBytes = std::atoi(items[1].c_str());
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Compression entries and user directories.

int svr_parse_compression(svr_compression_config *entry, const char *text) {
  std::vector<std::string> items;
  bool ok = trimmed_items(text, items);
  // Tested ahead of the general check so that a single overlong item gets its own message. It also
  // guarantees that the copy at the end fits mimetype with its NUL.
  if (ok && items.size() == 1 && items[0].size() > sizeof entry->mimetype - 1) {
    CFL_F("[CFL-00298] MIME type (%s) in Compression is too long. The maximum number of characters is %d.", text,
          (int)sizeof entry->mimetype - 1);
    return -1;
  }
  if (!ok || items.size() != 1 || items[0].empty()) {
    CFL_F("[CFL-00297] Incorrect Compression string (%s). Compression string must be MIME type. For example, "
          "\"text/html\".",
          text);
    return -1;
  }
  std::memcpy(entry->mimetype, items[0].c_str(), items[0].size() + 1);
  return 1;
}

// Accepts three forms: a directory text, "disable" alone, or "disable"/"enable" followed by user
// names. Keywords match in any letter case, and each form writes only its own field of ud.
int userdir_check(userdir_info_t *ud, const char *text) {
  std::vector<std::string> words = cfl_quoted_words(text);
  if (words.empty()) {
    std::snprintf(ud->userdir, sizeof ud->userdir, "%s", text);
    return 1;
  }
  const std::string &first = words[0];
  bool disable = strcasecmp(first.c_str(), "disable") == 0 || strcasecmp(first.c_str(), "disabled") == 0;
  bool enable = strcasecmp(first.c_str(), "enable") == 0 || strcasecmp(first.c_str(), "enabled") == 0;
  // With no keyword in front, the whole text is the directory value, not just its first word, and
  // it is cut to fit the field.
  if (!disable && !enable) {
    size_t n = std::strlen(text);
    if (n >= sizeof ud->userdir) n = sizeof ud->userdir - 1;
    std::memcpy(ud->userdir, text, n);
    ud->userdir[n] = '\0';
    return 1;
  }
  if (words.size() == 1) {
    if (disable) {
      ud->globally_disabled = 1;
      return 1;
    }
    CFL_F("[CFL-00332] UserDir keyword \"enable\" requires a list of user names.");
    return -1;
  }
  // Both lists share the width of enabled_users, so disabled_users must not be declared smaller. A
  // new list overwrites the old one from the start.
  char *list = disable ? ud->disabled_users : ud->enabled_users;
  constexpr size_t width = sizeof ud->enabled_users;
  // Counts each name with its NUL plus one closing NUL. For "disable bob al" that is 1 + 4 + 3 = 8
  // bytes, stored as "bob\0al\0\0".
  size_t need = 1;
  for (size_t i = 1; i < words.size(); i++) need += words[i].size() + 1;
  if (need > width) {
    CFL_F("[CFL-00605] UserDir user list is too long. All user names combined must be shorter than %d "
          "characters. line=%d",
          (int)width - 1, linenum);
    return -1;
  }
  size_t pos = 0;
  for (size_t i = 1; i < words.size(); i++) {
    std::memcpy(list + pos, words[i].c_str(), words[i].size() + 1);
    pos += words[i].size() + 1;
  }
  // The extra NUL forms the empty name that ends the list; it is the byte need started from, so
  // pos is still inside the field.
  list[pos] = '\0';
  return 1;
}
