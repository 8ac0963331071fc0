// The request packet's client forms, as the head parser uses them: strings, standard headers
// (replaced or joined), URI and TLS slots, other headers up to the 60th, joining the last string,
// folding repeated other headers into one, and copies out of the client ring. Any sequence keeps
// every offset inside the used part; each stored value reads back as given; joined values keep
// arrival order; after the fold the other headers are the distinct names with their values joined.
//
// Input: NUL-separated edits, each an operation byte, a slot byte, then the value.
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"

namespace {

std::string at(header_t *hp, int off) {
  const char *s = kivp_str_at(hp, off);
  FUZZ_CHECK(s != nullptr, "offset %d names no string", off);
  return s;
}

// The other headers as the fold must leave them: one entry per name (the first spelling kept),
// values joined with ", " in arrival order.
std::vector<std::pair<std::string, std::string>> folded(const std::vector<std::pair<std::string, std::string>> &in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &[k, v] : in) {
    bool joined = false;
    for (auto &o : out)
      if (strcasecmp(o.first.c_str(), k.c_str()) == 0) {
        o.second += ", " + v;
        joined = true;
        break;
      }
    if (!joined) out.emplace_back(k, v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size > 20000) return 0;
  http1_test::Slot s(64);
  cli_t *c = s.c();
  std::vector<std::pair<std::string, std::string>> others;  // what dhdr must hold
  std::string shdr[HTTP_HDR_SHDR_SLOTS];
  bool has_shdr[HTTP_HDR_SHDR_SLOTS] = {};
  for (const std::string &f : ovfuzz::split(data, size, '\0')) {
    if (f.size() < 2) continue;
    const char op = f[0];
    const int slot = static_cast<unsigned char>(f[1]);
    const std::string v = f.substr(2);
    const int len = static_cast<int>(v.size());
    http_hdr *r = http1_test::rq(c->rhp);
    switch (op % 7) {
      case 0: {
        const int off = put_kivp_str(c, v.c_str(), len);
        if (off >= 0) FUZZ_CHECK(at(c->rhp, off) == v, "string read back differs");
        break;
      }
      case 1:
      case 2: {
        const int k = slot % (HTTP_HDR_SHDR_SLOTS + 1);  // one slot past the table is refused
        const bool join = op % 7 == 2;
        const int off = join ? merge_kivp_shdr(c, k, v.c_str(), len) : put_kivp_shdr(c, k, v.c_str(), len);
        if (k == HTTP_HDR_SHDR_SLOTS) {
          FUZZ_CHECK(off == -1, "slot %d taken", k);
          break;
        }
        if (off < 0) break;
        shdr[k] = join && has_shdr[k] ? shdr[k] + ", " + v : v;
        has_shdr[k] = true;
        FUZZ_CHECK(at(c->rhp, http1_test::rq(c->rhp)->shdr[k]) == shdr[k], "standard header %d differs", k);
        break;
      }
      case 3: {
        const int k = slot % (HTTP_HDR_URI_SLOTS + 1);
        const int off = put_kivp_uri(c, k, v.c_str(), len);
        if (k == KIVP_URI_PORT || k == HTTP_HDR_URI_SLOTS) FUZZ_CHECK(off == -1, "URI slot %d taken", k);
        else if (off >= 0) FUZZ_CHECK(at(c->rhp, http1_test::rq(c->rhp)->uri[k]) == v, "URI slot %d differs", k);
        put_kivp_ssl_env_vars(c, slot % (HTTP_HDR_SSL_SLOTS + 1), v.c_str(), len);
        break;
      }
      case 4: {
        const size_t cut = std::min(static_cast<size_t>(slot % 8), v.size());
        const std::string name = v.substr(0, cut), value = v.substr(cut);
        const int before = r->dhcount;
        const int off = put_kivp_dhdr(c, name.c_str(), value.c_str(), static_cast<int>(value.size()));
        if (before >= HTTP_HDR_DHDR_MAX) {
          FUZZ_CHECK(off == -1 && c->http_status == 400 && c->errmsg != nullptr, "a 61st other header taken");
          return 0;  // the request is refused here
        }
        FUZZ_CHECK(off >= 0, "other header %d refused", before);
        others.emplace_back(name, value);
        break;
      }
      case 5: {
        // Joining onto the last string: only the string that ends the used part may grow.
        if (r->dhcount == 0) break;
        const int i = slot % r->dhcount;
        const int last = put_kivp_str(c, v.c_str(), len);
        if (last < 0) break;
        const std::string right = at(c->rhp, http1_test::rq(c->rhp)->dhdr[i].value);
        FUZZ_CHECK(merge_kivp_dhdr(c, last, http1_test::rq(c->rhp)->dhdr[i].value) == last, "join refused");
        FUZZ_CHECK(at(c->rhp, last) == v + ", " + right, "joined string differs");
        break;
      }
      case 6: {
        if (slot & 1) {
          const int n = overlap_kivp_dhdr(c);
          others = folded(others);
          FUZZ_CHECK(n == static_cast<int>(others.size()), "%d headers after the fold, %zu names", n, others.size());
          for (int i = 0; i < n; ++i) {
            FUZZ_CHECK(at(c->rhp, http1_test::rq(c->rhp)->dhdr[i].key) == others[i].first, "name %d differs", i);
            FUZZ_CHECK(at(c->rhp, http1_test::rq(c->rhp)->dhdr[i].value) == others[i].second, "value %d differs", i);
          }
          break;
        }
        // A copy out of the ring that wraps at the ring's end.
        const int ring = static_cast<int>(s.ring.size());
        const int count = std::min(len, ring);
        const int from = (slot >> 1) % ring;
        for (int i = 0; i < count; ++i) s.ring[static_cast<size_t>((from + i) % ring)] = v[static_cast<size_t>(i)];
        const int used = c->rhp->svci.len;
        FUZZ_CHECK(kivp_copy_ring(&c->rhp, c->rdata, ring, c->rdata + from, count) == count, "ring copy refused");
        FUZZ_CHECK(c->rhp->asize >= used + count, "copied past the capacity");
        FUZZ_CHECK(std::string(reinterpret_cast<char *>(c->rhp + 1) + used, static_cast<size_t>(count)) ==
                       v.substr(0, static_cast<size_t>(count)),
                   "ring copy differs");
        c->rhp->svci.len += count;
        put_kivp_str(c, "", 0);  // the copied bytes end like a string for the checks below
        break;
      }
    }
    ovfuzz::check_packet(c->rhp);
  }
  return 0;
}
