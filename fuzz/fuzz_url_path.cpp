// URL percent-decoding and path normalisation, the two steps between a request's path and a file
// name. Beyond "no fault": each result is checked against a plain model of the same rules, and a
// path accepted by both steps, put under a document root (with a host name that passed the
// host check, as a host-template root does), must never name anything above that root.
//
// The handler's door makes every target's path canonical with one step, in the form its entry
// brings it: a client's request line, a script's local redirect (Location) and a plug-in's
// re-target come escaped and are decoded once; a URL-rewrite result, an include's path and a
// Destination come decoded and are only normalised, never decoded again. Each entry's result is
// absolute, has no doubled slash and no dot segment, never climbs, is settled (the step changes
// it no more), and a decoded entry's equals the plain model of the normalisation.
//
// Input: the request path, optionally followed by NUL and a host name.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "ovcfg_lookup.h"
#include "ovescape.h"
#include "ovhttp_map.h"

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Model of percent-decoding: the decoded text (cut at a decoded NUL, as a C string is) and status.
std::string model_unescape(const std::string &in, bool allow_slash, int *status) {
  std::string out;
  bool bad_escape = false, bad_path = false;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    int hi = i + 1 < in.size() ? hexval(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hexval(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      bad_escape = true;
      out.push_back('%');
      continue;
    }
    char c = (char)(hi * 16 + lo);
    if (c == '\0' || (c == '/' && !allow_slash)) bad_path = true;
    out.push_back(c);
    i += 2;
  }
  *status = bad_escape ? 400 : bad_path ? 404 : 200;
  return out.substr(0, out.find('\0'));
}

// Model of normalisation by a segment stack: "." dropped, ".." pops (or climbs above the root).
std::string model_normalise(const std::string &path, bool *climbed) {
  std::vector<std::string> segs;
  *climbed = false;
  size_t p = 1;
  bool trailing = false;
  while (p <= path.size()) {
    size_t e = path.find('/', p);
    std::string seg = path.substr(p, e == std::string::npos ? std::string::npos : e - p);
    bool last = e == std::string::npos;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (segs.empty())
        *climbed = true;
      else
        segs.pop_back();
      trailing = true;
    } else {
      segs.push_back(seg);
      trailing = !last;
    }
    if (last) break;
    p = e + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segs.size(); i++) {
    out += segs[i];
    if (i + 1 < segs.size() || trailing) out += '/';
  }
  return out;
}

// Depth below the root of a path read segment by segment the way the file system does; -1 when
// some prefix of it leaves the root.
int lexical_depth(const std::string &path) {
  int depth = 0;
  size_t p = 0;
  while (p <= path.size()) {
    size_t e = path.find('/', p);
    std::string seg = path.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (seg == "..") {
      if (--depth < 0) return -1;
    } else if (!seg.empty() && seg != ".") {
      depth++;
    }
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  std::vector<std::string> f = ovfuzz::split(data, size, '\0');
  const std::string in = f[0];
  const std::string host = f.size() > 1 ? f[1] : "";

  for (int allow_slash = 0; allow_slash <= 1; allow_slash++) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    int rc = unescape_url_with_slash(buf.data(), allow_slash);
    int want_rc;
    std::string want = model_unescape(in, allow_slash, &want_rc);
    std::string got(buf.data());
    FUZZ_CHECK(rc == want_rc, "status %d, model %d", rc, want_rc);
    FUZZ_CHECK(got == want, "decoded \"%s\", model \"%s\"", got.c_str(), want.c_str());
    FUZZ_CHECK(got.size() <= in.size(), "decoding grew the text");
  }

  // The canonical form every rule is judged on: one decoding, then no doubled slash and no dot
  // segment is left, and it never climbs; putting it through the steps once more changes nothing.
  {
    std::vector<char> canon(in.begin(), in.end());
    canon.push_back('\0');
    const int crc = ov_canonical_path(canon.data(), 1);
    const std::string got(canon.data());
    if (crc == 200) {
      FUZZ_CHECK(!got.empty() && got[0] == '/', "canonical \"%s\" is not absolute", got.c_str());
      FUZZ_CHECK(got.find("//") == std::string::npos, "canonical \"%s\" keeps a doubled slash", got.c_str());
      FUZZ_CHECK(lexical_depth(got) >= 0, "canonical \"%s\" climbs", got.c_str());
      std::vector<char> again(got.begin(), got.end());
      again.push_back('\0');
      _remove_2slash(again.data());
      FUZZ_CHECK(_uripath_check(again.data()) == 1 && got == again.data(), "canonical \"%s\" is not settled",
                 got.c_str());
      bool climbed;
      FUZZ_CHECK(model_normalise(got, &climbed) == got, "canonical \"%s\" keeps a dot segment", got.c_str());
    }
  }

  // The door's entries: the escaped form is the request line's canonical form; the decoded one
  // is the model's normalisation of the text as it is.
  const struct {
    const char *entry;
    ov_path_form form;
  } entries[] = {{"client", OV_PATH_ESCAPED}, {"redirect", OV_PATH_ESCAPED}, {"rewrite", OV_PATH_DECODED},
                 {"include", OV_PATH_DECODED}, {"destination", OV_PATH_DECODED}};
  for (const auto &e : entries) {
    for (int allow_slash = 0; allow_slash <= 1; allow_slash++) {
      std::vector<char> t(in.begin(), in.end());
      t.push_back('\0');
      const int rc = ov_target_canonical(t.data(), e.form, allow_slash);
      const std::string got(t.data());
      if (e.form == OV_PATH_ESCAPED) {
        std::vector<char> c(in.begin(), in.end());
        c.push_back('\0');
        const int crc = ov_canonical_path(c.data(), allow_slash);
        FUZZ_CHECK(rc == crc && (rc != 200 || got == c.data()), "%s: \"%s\" is not the request line's form", e.entry,
                   got.c_str());
      } else {
        FUZZ_CHECK(rc == 200 || rc == -1, "%s: status %d for a decoded path", e.entry, rc);
        const std::string plain = in.substr(0, in.find('\0'));
        if (!plain.empty() && plain[0] == '/') {
          std::string collapsed;
          for (const char ch : plain)
            if (!(ch == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed.push_back(ch);
          bool climbed;
          const std::string want = model_normalise(collapsed, &climbed);
          FUZZ_CHECK(rc == (climbed ? -1 : 200), "%s: status %d, model climbed %d", e.entry, rc, (int)climbed);
          FUZZ_CHECK(rc != 200 || got == want, "%s: \"%s\", model \"%s\"", e.entry, got.c_str(), want.c_str());
        } else {
          FUZZ_CHECK(rc == -1, "%s: a relative path must be refused", e.entry);
        }
      }
      if (rc != 200) continue;
      FUZZ_CHECK(got[0] == '/' && got.find("//") == std::string::npos && lexical_depth(got) >= 0,
                 "%s: \"%s\" is not canonical", e.entry, got.c_str());
      bool climbed;
      FUZZ_CHECK(model_normalise(got, &climbed) == got, "%s: \"%s\" keeps a dot segment", e.entry, got.c_str());
      std::vector<char> again(got.begin(), got.end());
      again.push_back('\0');
      FUZZ_CHECK(ov_target_canonical(again.data(), OV_PATH_DECODED, allow_slash) == 200 && got == again.data(),
                 "%s: \"%s\" is not settled", e.entry, got.c_str());
    }
  }

  std::vector<char> path(in.begin(), in.end());
  path.push_back('\0');
  const int decoded = unescape_url(path.data());
  const std::string before(path.data());
  const int rc = _uripath_check(path.data());
  const std::string after(path.data());
  if (before.empty() || before[0] != '/') {
    FUZZ_CHECK(rc == -1 && after == before, "a relative path must be refused unchanged");
    return 0;
  }
  bool climbed;
  std::string want = model_normalise(before, &climbed);
  FUZZ_CHECK(after == want, "normalised \"%s\", model \"%s\" (from \"%s\")", after.c_str(), want.c_str(),
             before.c_str());
  FUZZ_CHECK(rc == (climbed ? -1 : 1), "status %d, model climbed %d", rc, (int)climbed);
  FUZZ_CHECK(after.size() <= before.size(), "normalising grew the path");

  if (decoded == 200 && rc == 1) {
    // What the server would open: never above the document root, with or without a host part.
    FUZZ_CHECK(lexical_depth(after) >= 0, "\"%s\" climbs above the root", after.c_str());
    if (_ov_host_is_path_safe(host.c_str()) == 1) {
      std::string mapped = host + after;
      FUZZ_CHECK(lexical_depth(mapped) >= 0, "host \"%s\" and path \"%s\" climb above the root", host.c_str(),
                 after.c_str());
      FUZZ_CHECK(mapped.find('/') == host.size(), "host \"%s\" adds a directory level", host.c_str());
    }
  }
  return 0;
}
