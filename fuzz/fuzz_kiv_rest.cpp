// The REST administration requests: path split and routing-configs bodies, a sequence of requests
// applied to one host-routing table.
//
// Path: every field is the segment at its place (empty segments skipped) and fits its 256 bytes;
// the refusal is 400 for a segment too long to hold, one that is not UTF-8 or a third segment
// other than "destinations", 404 for an unknown first segment. Request: the status is one the
// resource answers, 405 exactly for the shapes it does not take; a body that is not UTF-8 changes
// nothing; a GET's document describes the table as
// it is and changes nothing; a body that is not JSON changes nothing (except a whole-table PUT, which
// empties first); DELETE, POST and PUT leave the rules they name removed or present; the table
// stays consistent (hosts counted, rules counted per host) and prints as a document that reads
// back into the same rules; every host and destination it keeps is printable ASCII of the name
// and address alphabet, within its length, and a destination's port is 1 to 65535.
//
// Input: requests separated by NUL bytes, each "METHOD PATH" then a newline and the body.
#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_hostroute.h"
#include "ovhttp_access.h"
#include "rest/kiv_rest.h"

namespace {

using table_t = ovfuzz::host_table;

constexpr const char kStatusPath[] = "status";

table_t snapshot() { return ovfuzz::hostroute_snapshot(); }

int method_of(const std::string &word) {
  static const std::map<std::string, int> methods = {
      {"GET", OV_METHOD_GET}, {"POST", OV_METHOD_POST}, {"PUT", OV_METHOD_PUT}, {"DELETE", OV_METHOD_DELETE}};
  const auto it = methods.find(word);
  return it != methods.end() ? it->second : OV_METHOD_PATCH;
}

std::vector<std::string> segments(const std::string &path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// UTF-8 by the well-formed byte sequences of RFC 3629, table 3.7: the lead byte fixes the
// range of the byte after it; the bytes after that are 80..BF.
bool well_formed_utf8(const std::string &s) {
  struct lead {
    unsigned char lo, hi;        // lead bytes
    int more;                    // bytes after the lead
    unsigned char second_lo, second_hi;
  };
  static const lead leads[] = {
      {0xc2, 0xdf, 1, 0x80, 0xbf}, {0xe0, 0xe0, 2, 0xa0, 0xbf}, {0xe1, 0xec, 2, 0x80, 0xbf},
      {0xed, 0xed, 2, 0x80, 0x9f}, {0xee, 0xef, 2, 0x80, 0xbf}, {0xf0, 0xf0, 3, 0x90, 0xbf},
      {0xf1, 0xf3, 3, 0x80, 0xbf}, {0xf4, 0xf4, 3, 0x80, 0x8f},
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i++;
      continue;
    }
    const lead *l = nullptr;
    for (const lead &x : leads)
      if (b >= x.lo && b <= x.hi) l = &x;
    if (l == nullptr || i + static_cast<size_t>(l->more) >= s.size()) return false;
    for (int k = 1; k <= l->more; k++) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      const unsigned char lo = k == 1 ? l->second_lo : 0x80, hi = k == 1 ? l->second_hi : 0xbf;
      if (c < lo || c > hi) return false;
    }
    i += static_cast<size_t>(l->more) + 1;
  }
  return true;
}

// The status the split must give and, when it accepts, the fields it must fill.
int expected_split(const std::vector<std::string> &segs) {
  for (const std::string &s : segs)
    if (s.size() > 255 || !well_formed_utf8(s)) return 400;
  const std::string first = segs.empty() ? "" : segs[0];
  if (first == kStatusPath) return 0;
  if (first != "routing-configs") return 404;
  return segs.size() >= 3 && segs[2] != "destinations" ? 400 : 0;
}

int check_split(const std::string &path, rest_service_scratch *f) {
  // The path and its NUL in a block of exactly that size: a read past the NUL is a fault.
  std::unique_ptr<char[]> exact(new char[path.size() + 1]);
  std::memcpy(exact.get(), path.c_str(), path.size() + 1);
  const int status = rest_split_path(exact.get(), kStatusPath, f);
  const std::vector<std::string> segs = segments(path);
  const int want = expected_split(segs);
  FUZZ_CHECK(status == want, "split of %s gave %d, not %d", path.c_str(), status, want);
  const char *fields[4] = {f->service_name, f->service_value, f->field_name, f->field_value};
  for (size_t k = 0; k < 4; k++) {
    FUZZ_CHECK(memchr(fields[k], '\0', 256) != nullptr, "field %zu is not terminated", k);
    if (status != 0) continue;
    const std::string want_field = k < segs.size() ? segs[k] : "";
    FUZZ_CHECK(want_field == fields[k], "field %zu of %s is '%s', not '%s'", k, path.c_str(), fields[k],
               want_field.c_str());
  }
  return status;
}

// The shapes the resource takes: a row per method, a column per number of segments.
bool allowed(int method, int n) {
  static const std::map<int, std::array<bool, 4>> shapes = {
      {OV_METHOD_GET, {true, true, true, false}},
      {OV_METHOD_POST, {true, false, false, true}},
      {OV_METHOD_PUT, {true, true, true, false}},
      {OV_METHOD_DELETE, {true, true, false, true}},
  };
  return shapes.at(method)[static_cast<size_t>(n - 1)];
}

std::multiset<std::string> texts(const cJSON *arr) {
  std::multiset<std::string> out;
  for (const cJSON *d = cJSON_IsArray(arr) ? arr->child : nullptr; d != nullptr; d = d->next)
    if (cJSON_IsString(d)) out.insert(d->valuestring);
  return out;
}

std::set<std::string> unique(const std::multiset<std::string> &m) { return {m.begin(), m.end()}; }

// The rules a destinations array makes: each text once; an empty text names no destination and
// is passed over.
std::set<std::string> rules_of(const cJSON *arr) {
  std::set<std::string> out = unique(texts(arr));
  out.erase("");
  return out;
}

const cJSON *item(const cJSON *obj, const char *name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// A GET's document against the table it printed.
void check_document(const char *doc, int n, const rest_service_scratch &f, const table_t &t) {
  cJSON *json = cJSON_Parse(doc);
  FUZZ_CHECK(json != nullptr, "the GET document does not parse: %s", doc);
  if (n == 1) {
    const cJSON *all = item(json, "routing-configs");
    FUZZ_CHECK(cJSON_IsArray(all), "no routing-configs array: %s", doc);
    table_t seen;
    for (const cJSON *e = all->child; e != nullptr; e = e->next) {
      const cJSON *host = item(e, "host");
      FUZZ_CHECK(cJSON_IsString(host) && seen.count(host->valuestring) == 0, "bad or repeated host: %s", doc);
      seen[host->valuestring] = texts(item(e, "destinations"));
    }
    FUZZ_CHECK(seen == t, "the whole-table document differs from the table: %s", doc);
  } else {
    const cJSON *host = item(json, "host");
    if (n == 2)
      FUZZ_CHECK(cJSON_IsString(host) && f.service_value == std::string(host->valuestring), "host member: %s", doc);
    else
      FUZZ_CHECK(host == nullptr, "a destinations document names the host: %s", doc);
    const auto it = t.find(f.service_value);
    const std::multiset<std::string> want = it != t.end() ? it->second : std::multiset<std::string>{};
    FUZZ_CHECK(cJSON_IsArray(item(json, "destinations")) && texts(item(json, "destinations")) == want,
               "the destinations of %s differ from the table: %s", f.service_value, doc);
  }
  cJSON_Delete(json);
}

// The alphabet of names and address literals, checked apart from the table's own syntax rules:
// whatever those rules miss, no control byte, blank, quote, slash or byte above ASCII is kept.
bool name_alphabet(const std::string &s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (const char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
          ch == '-' || ch == '_' || ch == ':' || ch == '[' || ch == ']'))
      return false;
  return true;
}

// A port after "]:" or after the only ':' is a TCP port.
bool port_in_range(const std::string &d) {
  const size_t colon = d.rfind(':');
  const bool has_port = colon != std::string::npos &&
                        (d.find(':') == colon || (colon > 0 && d[colon - 1] == ']'));
  if (!has_port) return true;
  const std::string digits = d.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const long n = std::stol(digits);
  return n >= 1 && n <= 65535;
}

void check_kept_names(const table_t &t) {
  for (const auto &[host, dests] : t) {
    FUZZ_CHECK(name_alphabet(host, 253), "the table keeps the host '%s'", host.c_str());
    for (const std::string &d : dests)
      FUZZ_CHECK(name_alphabet(d, 255) && port_in_range(d), "the table keeps the destination '%s' of %s", d.c_str(),
                 host.c_str());
  }
}

void check_request(int method, const rest_service_scratch &f, const std::string &body) {
  const table_t before = snapshot();
  char *doc = nullptr;
  // The body in a block of exactly its size, as the packet has it: a read past it is a fault.
  std::unique_ptr<char[]> exact(new char[body.size()]);
  std::memcpy(exact.get(), body.data(), body.size());
  const int status = rest_routing_request(method, f, body.empty() ? nullptr : exact.get(), body.size(), &doc);
  const table_t after = snapshot();
  check_kept_names(after);
  if (method == OV_METHOD_PATCH) {
    FUZZ_CHECK(status == 0 && doc == nullptr && after == before, "an unanswered method gave %d", status);
    return;
  }
  const int n = f.field_value[0] != '\0' ? 4 : f.field_name[0] != '\0' ? 3 : f.service_value[0] != '\0' ? 2 : 1;
  FUZZ_CHECK(status == 200 || status == 400 || status == 405 || status == 500, "status %d", status);
  FUZZ_CHECK((status == 405) == !allowed(method, n), "method %d with %d segments answered %d", method, n, status);
  // A body is JSON text, so UTF-8; one that is not changes nothing.
  if ((method == OV_METHOD_POST || method == OV_METHOD_PUT) && allowed(method, n) && !body.empty() &&
      !well_formed_utf8(body))
    FUZZ_CHECK(status == 400 && after == before, "a body that is not UTF-8 gave %d or changed the table", status);
  FUZZ_CHECK((doc != nullptr) == (status == 200 && method == OV_METHOD_GET), "document with status %d", status);
  if (doc != nullptr) {
    check_document(doc, n, f, after);
    cJSON_free(doc);
  }
  if (status == 405 || method == OV_METHOD_GET) {
    FUZZ_CHECK(after == before, "a GET or refused shape changed the table");
    return;
  }
  cJSON *json = cJSON_ParseWithLength(body.data(), body.size());
  if (json == nullptr && !(method == OV_METHOD_PUT && n == 1) && method != OV_METHOD_DELETE)
    FUZZ_CHECK(status == 400 && after == before, "a body that is not JSON gave %d or changed the table", status);
  const std::string host = f.service_value;
  const auto rules = [&](const std::string &h) {
    const auto it = after.find(h);
    return it != after.end() ? it->second : std::multiset<std::string>{};
  };
  if (method == OV_METHOD_DELETE) {
    FUZZ_CHECK(status == 200, "DELETE answered %d", status);
    if (n == 1) FUZZ_CHECK(after.empty(), "hosts left after DELETE of the table");
    if (n == 2) FUZZ_CHECK(after.count(host) == 0, "host %s still listed after its DELETE", host.c_str());
    if (n == 4) FUZZ_CHECK(host_routing_has(host.c_str(), f.field_value) != 1, "the pair is still a rule");
  } else if (method == OV_METHOD_POST && status == 200) {
    if (n == 1) {
      const cJSON *h = item(json, "host");
      FUZZ_CHECK(before.count(h->valuestring) == 0, "POST listed a host that was listed before");
      FUZZ_CHECK(unique(rules(h->valuestring)) == rules_of(item(json, "destinations")),
                 "POST of %s did not give it the body's destinations", h->valuestring);
    } else {
      const cJSON *d = item(json, "destination");
      FUZZ_CHECK(host_routing_has(host.c_str(), d->valuestring) == 1, "POST of a pair did not add it");
    }
  } else if (method == OV_METHOD_PUT && status == 200) {
    if (n == 1) {
      FUZZ_CHECK(json != nullptr, "PUT of a document that does not parse answered 200");
    } else if (n == 2) {
      // A body host listed before under another name keeps its rules and gains the body's.
      const cJSON *h = item(json, "host");
      const std::set<std::string> got = unique(rules(h->valuestring)), want = rules_of(item(json, "destinations"));
      if (host == h->valuestring || before.count(h->valuestring) == 0)
        FUZZ_CHECK(got == want, "PUT of host %s did not give %s the body's destinations", host.c_str(), h->valuestring);
      else
        FUZZ_CHECK(std::includes(got.begin(), got.end(), want.begin(), want.end()),
                   "PUT of host %s did not add the body's destinations to %s", host.c_str(), h->valuestring);
      if (host != h->valuestring) FUZZ_CHECK(after.count(host) == 0, "PUT left the renamed host %s", host.c_str());
    } else {
      FUZZ_CHECK(unique(rules(host)) == rules_of(item(json, "destinations")),
                 "PUT of the destinations of %s did not replace them", host.c_str());
    }
  }
  cJSON_Delete(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  kiv_cjson_hooks();
  if (size > 20000) return 0;
  const std::vector<std::string> requests = ovfuzz::split(data, size, '\0');
  if (requests.size() > 16) return 0;
  for (const std::string &r : requests) {
    const size_t nl = r.find('\n');
    const std::string line = r.substr(0, nl);
    const std::string body = nl == std::string::npos ? "" : r.substr(nl + 1);
    const size_t sp = line.find(' ');
    const int method = method_of(line.substr(0, sp));
    const std::string path = sp == std::string::npos ? "" : line.substr(sp + 1);
    rest_service_scratch f;
    if (check_split(path, &f) != 0 || std::strcmp(f.service_name, "routing-configs") != 0) continue;
    check_request(method, f, body);
  }

  ovfuzz::hostroute_check_round_trip();
  return 0;
}
