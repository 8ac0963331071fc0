// Name resolvers of the binding pass: lists of section names become lists of entry numbers, and
// ACCESS Allow/Deny texts (with IPGROUP names expanded) become allow/deny entries.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfl.h"
#include "ovnet.h"

namespace {

// Walk shared by the resolvers whose missing names are reported and skipped: each name takes the
// next element (-1 when not found); a name beyond `capacity` gives the too-many message after the
// not-found one, if any.
template <typename Rec>
int resolve_names(int sec, const char *names, int *array, int capacity, int line, const char *not_found_fmt,
                  const char *too_many_fmt) {
  // The list is packed: NUL-terminated names one after another, closed by an empty one. For
  // "a\0bc\0\0" the step of strlen + 1 moves n by 2, then by 3, onto the closing NUL. An empty
  // list returns 1 and leaves the array untouched.
  int i = 0;
  for (const char *n = names; *n != '\0'; n += std::strlen(n) + 1, i++) {
    int no = cfl_no_by_name<Rec>(sec, n);
    // A missing name does not end the walk. With "a", "b", "c" and only "b" unknown, elements 0
    // and 2 get entry numbers, element 1 a negative value, and the result is still 1, so users of
    // the array must expect negative elements.
    if (no < 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The two formats take their arguments in different orders: name then line here, line then
      // capacity below. With the format warning switched off, the compiler won't catch a caller's
      // string that breaks this.
      CFL_F(not_found_fmt, n, line);
#pragma GCC diagnostic pop
    }
    // Tested before the store, so element `capacity` is never written. The elements already filled
    // stay in place when -1 is returned.
    if (i >= capacity) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      CFL_F(too_many_fmt, line, capacity);
#pragma GCC diagnostic pop
      return -1;
    }
    array[i] = no;
  }
  return 1;
}

}  // namespace

// Returns the number of names resolved, unlike the other resolvers here, which return 1. The first
// unknown name stops it with -1; a name beyond `size` gives -2 without a message, leaving that
// report to the caller. The lookup comes first, so an unknown name in excess gives -1, not -2.
int update_vhost_ind(const char *names, int *array, int size, int line) {
  int i = 0;
  for (const char *n = names; *n != '\0'; n += std::strlen(n) + 1, i++) {
    int no = cfl_no_by_name<vhost_config_s>(SEC_VHOST, n);
    if (no < 0) {
      CFL_F("[CFL-00360] Cannot find VHOST named %s. line=%d ", n, line);
      return -1;
    }
    if (i >= size) return -2;
    array[i] = no;
  }
  return i;
}

// Stricter than resolve_names: an unknown name ends the walk with -1 instead of leaving a negative
// element. The array must hold 16 elements, and those after the last name are not written, so the
// caller has to preset them to tell where the list ends.
int update_headers_ind(const char *names, int *array, int line) {
  int i = 0;
  for (const char *n = names; *n != '\0'; n += std::strlen(n) + 1, i++) {
    int no = cfl_no_by_name<headers_config_s>(SEC_HEADERS, n);
    if (no < 0) {
      CFL_F("[CFL-00462] Cannot find HEADERS (%s) referenced by Headers at line %d. ", n, line);
      return -1;
    }
    if (i >= 16) {
      CFL_F("[CFL-00463] Too many HEADERS names in Headers at line %d. The maximum number allowed is %d.", line, 16);
      return -1;
    }
    array[i] = no;
  }
  return 1;
}

// Behaves like resolve_names, with negative elements for unknown servers, but its not-found
// message takes three arguments where the shared walk passes two. The array must hold 32 elements.
int update_lb_servers_ind(const char *names, int *array, int line) {
  int i = 0;
  for (const char *n = names; *n != '\0'; n += std::strlen(n) + 1, i++) {
    int no = cfl_no_by_name<svr_config_s>(SEC_SERVER, n);
    if (no < 0) CFL_F("[CFL-00016] Cannot find SERVER (%s) referenced by %s at line %d.", n, "LBServers", line);
    if (i >= 32) {
      CFL_F("[CFL-00507] Too many LBServers names in the string at line %d. The maximum number allowed is %d.", line,
            32);
      return -1;
    }
    array[i] = no;
  }
  return 1;
}

// The array must have room for the capacity passed here, 5 elements; the same holds for each
// wrapper below with its own number. The walk has no other knowledge of the array's size.
int update_loghandler_ind(const char *names, int *array, int line) {
  return resolve_names<loghandler_config_s>(
      SEC_LOGHANDLER, names, array, 5, line, "[CFL-05083] Cannot find LOGHANDLER (%s) referenced in the string. line=%d",
      "[CFL-05084] Too many LOGHANDLER names in the string at line %d. The maximum number allowed is %d.");
}

int update_logging_ind(const char *names, int *array, int line) {
  return resolve_names<log_config_s>(
      SEC_LOGGING, names, array, 5, line, "[CFL-00323] Cannot find LOGGING (%s) referenced in the string. line=%d",
      "[CFL-00322] Too many LOGGING names in the string at line %d. The maximum number allowed is %d.");
}

int update_errdoc_ind(const char *names, int *array, int line) {
  return resolve_names<errdoc_config_s>(
      SEC_ERRORDOCUMENT, names, array, 64, line,
      "[CFL-00320] Cannot find ERRORDOCUMENT (%s) referenced in the string. line=%d",
      "[CFL-00321] Too many ERRORDOCUMENT names in the string at line %d. The maximum number allowed is %d.");
}

int update_filter_ind(const char *names, int *array, int line) {
  return resolve_names<filter_config_s>(
      SEC_FILTER, names, array, 64, line, "[CFL-00324] Cannot find FILTER (%s) referenced in the string. line=%d",
      "[CFL-00325] Too many FILTER names in the string at line %d. The maximum number allowed is %d.");
}

int update_expires_ind(const char *names, int *array, int line) {
  return resolve_names<expires_config_s>(
      SEC_EXPIRES, names, array, 64, line, "[CFL-00326] Cannot find EXPIRES (%s) referenced in the string. line=%d",
      "[CFL-00327] Too many EXPIRES names in the string at line %d. The maximum number allowed is %d.");
}

// The largest of these lists: the caller's array needs 1024 elements.
int update_tcpgw_ind(const char *names, int *array, int line) {
  return resolve_names<tcpgw_config_s>(
      SEC_TCPGW, names, array, 1024, line, "[CFL-00328] Cannot find TCPGW (%s) referenced in the string. line=%d",
      "[CFL-00329] Too many TCPGW names in the string at line %d. The maximum number allowed is %d.");
}

// ---------------------------------------------------------------------------------------------
// ACCESS Allow and Deny.

int access_allowdeny_check(const char *text, allowdeny_s *entries) {
  constexpr size_t TEXT_MAX = 8960;
  // The caller's entries array must have room for this many elements, as no size is passed in.
  // Group names take no entry, so only addresses and "all" count towards it.
  constexpr int CAPACITY = 256;
  auto too_many = [&] {
    CFL_F("[CFL-00283] Too many elements in Allow/Deny string. The maximum number allowed is %d.", CAPACITY);
    return -1;
  };
  // The items still to handle; an IPGROUP name adds its addresses at the end.
  std::string pending = text;
  // Checked before the split, because the list buffer is sized from TEXT_MAX.
  if (pending.size() > TEXT_MAX) return too_many();
  std::vector<std::string> items;
  char list[TEXT_MAX + 2];
  if (make_literal_to_strarr(list, pending.c_str(), sizeof list) < 0) {
    CFL_F("[CFL-00282] Incorrect Allow/Deny string (%s). Allow/Denys must be comma-separated.", text);
    return -1;
  }
  for (const char *p = list; *p != '\0'; p += std::strlen(p) + 1) items.emplace_back(p);

  int used = 0;
  // Indexed and re-reading size() on each pass, because the body appends group members to items
  // while walking it. Members that are themselves group names are therefore expanded in their
  // turn.
  for (size_t k = 0; k < items.size(); k++) {
    const std::string &item = items[k];
    // The group lookup comes first, so an IPGROUP whose name equals an address or "all" takes
    // precedence over that meaning.
    if (ipgroup_config_s *g = cfl_find_by_name<ipgroup_config_s>(SEC_IPGROUP, item.c_str())) {
      // From here on pending only measures the total text expanded so far. Each expansion adds at
      // least the comma, so groups that refer to each other in a circle reach TEXT_MAX and end
      // with the too-many message instead of looping forever.
      pending += ",";
      pending += g->ip;
      if (pending.size() > TEXT_MAX) return too_many();
      if (make_literal_to_strarr(list, g->ip, sizeof list) < 0) {
        CFL_F("[CFL-00282] Incorrect Allow/Deny string (%s). Allow/Denys must be comma-separated.", g->ip);
        return -1;
      }
      // Appending may reallocate items and leave the reference `item` dangling, so nothing may use
      // it between here and the continue.
      for (const char *p = list; *p != '\0'; p += std::strlen(p) + 1) items.emplace_back(p);
      continue;
    }
    if (used >= CAPACITY) return too_many();
    allowdeny_s &e = entries[used];
    std::memset(&e, 0, sizeof e);
    // Only this stored text is cut to the field; the parsing below works on the whole item.
    std::snprintf(e.ipsubstr, sizeof e.ipsubstr, "%s", item.c_str());
    if (strcasecmp(item.c_str(), "all") == 0) {
      e.type = T_ALL;
      used++;
      continue;
    }
    size_t slash = item.find('/');
    std::string addr = item.substr(0, slash);
    std::string mask = slash != std::string::npos ? item.substr(slash + 1) : std::string();
    // An item that is not a subnet is tried as a host name, and is refused only when that lookup
    // fails too.
    if (ov_ipsubnet_create(&e.ipsub, addr.c_str(), slash != std::string::npos ? mask.c_str() : nullptr) < 0) {
      uint32_t ip = _orvane_getipbyname(item.c_str());
      if (ip == 0xffffffffu) {
        CFL_F("[CFL-00285] Incorrect address string (%s). It should be IP address/netmask.", item.c_str());
        return -1;
      }
      // Cleared again so that nothing from the failed subnet attempt remains. The resolved host
      // becomes an IPv4 subnet of one address, with all 32 mask bits set.
      std::memset(&e.ipsub, 0, sizeof e.ipsub);
      e.ipsub.family = AF_INET;
      e.ipsub.sub[0] = ip;
      e.ipsub.mask[0] = 0xffffffffu;
    }
    e.type = T_IP;
    used++;
  }
  return used;
}
