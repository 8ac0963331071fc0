// Form decoding: URL-encoded text and multipart/form-data bodies, in memory or streamed from the
// client socket with uploads written to temporary files.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nort.h"
#include "ovescape.h"
#include "ovlog.h"

namespace {

constexpr char DISPOSITION[] = "Content-Disposition: form-data; name=\"";
constexpr char FILENAME[] = "; filename=\"";

// One part's headers: name and client file name (empty: an ordinary field). False when they
// break the form.
bool parse_part_headers(const char *h, size_t n, std::string *name, std::string *filename, bool *is_file) {
  const size_t dl = sizeof DISPOSITION - 1;
  if (n < dl || std::memcmp(h, DISPOSITION, dl) != 0) return false;
  const char *p = h + dl, *end = h + n;
  const char *q = static_cast<const char *>(std::memchr(p, '"', (size_t)(end - p)));
  if (q == nullptr) return false;
  name->assign(p, q);
  p = q + 1;
  const size_t fl = sizeof FILENAME - 1;
  *is_file = false;
  filename->clear();
  if ((size_t)(end - p) >= fl && std::memcmp(p, FILENAME, fl) == 0) {
    p += fl;
    q = static_cast<const char *>(std::memchr(p, '"', (size_t)(end - p)));
    if (q == nullptr) return false;
    *filename = nort_client_filename(std::string(p, q));
    *is_file = !filename->empty();
  }
  return true;
}

// The reader behind a multipart body: a window [pos, end) over a buffer refilled from the socket.
struct reader {
  const nort_stream_src *src = nullptr;
  std::string buf;
  size_t pos = 0;
  int64_t consumed = 0;  // body bytes taken into buf so far
  bool from_socket = false;

  size_t avail() const { return buf.size() - pos; }
  const char *data() const { return buf.data() + pos; }
  // Reads more of the body; false when nothing more comes (tperrno 32).
  bool more() {
    if (!from_socket || consumed >= src->total) {
      nort_tperrno = NORT_EGONE;
      return false;
    }
    buf.erase(0, pos);
    pos = 0;
    const int64_t room = src->bufsize > 0 ? src->bufsize : src->total;
    int64_t want = src->total - consumed;
    if (want > room) want = room;
    std::string chunk((size_t)want, '\0');
    if (src->timeout > 0) {
      pollfd p{src->fd, POLLIN, 0};
      if (poll(&p, 1, src->timeout * 1000) <= 0) {
        nort_tperrno = NORT_EGONE;
        return false;
      }
    }
    const ssize_t r = read(src->fd, chunk.data(), chunk.size());
    if (r <= 0) {
      nort_tperrno = NORT_EGONE;
      return false;
    }
    buf.append(chunk.data(), (size_t)r);
    consumed += r;
    return true;
  }
  // Makes n bytes available at pos.
  bool need(size_t n) {
    while (avail() < n)
      if (!more()) return false;
    return true;
  }
};

// Where "\r\n" + B begins in the window, or npos; a part's data that itself opens with B followed
// by CR LF or "--" is empty (the delimiter without its CR LF).
size_t find_delim(const reader &r, const std::string &delim, bool at_data_start) {
  const std::string_view w(r.data(), r.avail());
  if (at_data_start && w.size() >= delim.size() && w.compare(0, delim.size() - 2, delim.c_str() + 2) == 0) {
    const std::string_view after = w.substr(delim.size() - 2, 2);
    if (after == "\r\n" || after == "--") return std::string::npos - 1;  // marker: empty value
  }
  return w.find(delim);
}

// Bytes at the end of the window that could begin a delimiter split by the next read: they stay
// behind instead of going into the upload file.
size_t holdback(const reader &r, const std::string &delim) {
  const std::string_view w(r.data(), r.avail());
  const size_t maxk = std::min(w.size(), delim.size() - 1);
  for (size_t k = maxk; k > 0; --k)
    if (w.compare(w.size() - k, k, delim, 0, k) == 0) return k;
  return 0;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// The multipart walk shared by both forms: in memory (to_files false: file data stays where it
// is, offsets from the body start) or streamed (file data goes to temporary files).
int walk(nort_form_t &f, const std::string &boundary, reader &r, bool to_files, const std::string &tmpdir) {
  if (boundary.empty()) return -1;
  const std::string b = "--" + boundary;
  const std::string delim = "\r\n" + b;
  if (!r.need(2)) return -1;
  if (std::memcmp(r.data(), "\r\n", 2) == 0) r.pos += 2;
  if (!r.need(b.size() + 2) || std::memcmp(r.data(), b.data(), b.size()) != 0) return -1;
  r.pos += b.size();
  if (std::memcmp(r.data(), "--", 2) == 0) return 1;
  if (std::memcmp(r.data(), "\r\n", 2) != 0) return -1;
  r.pos += 2;
  for (;;) {
    // The part's headers end at the first empty line.
    size_t hend;
    while ((hend = std::string_view(r.data(), r.avail()).find("\r\n\r\n")) == std::string::npos)
      if (!r.more()) return -1;
    std::string name, filename;
    bool is_file = false;
    if (!parse_part_headers(r.data(), hend, &name, &filename, &is_file)) return -1;
    r.pos += hend + 4;
    property_t p{f.put(name.data(), name.size()), -1, -1, -1, -1};
    if (is_file) p.filename = f.put(filename.data(), filename.size());
    int fd = -1;
    if (is_file && to_files) {
      std::string path = tmpdir + NORT_TMP_TEMPLATE;
      fd = mkstemp(path.data());
      if (fd < 0) {
        nort_report("SVR0395: upload file create error: %s", path.c_str());
        return -1;
      }
      p.tmpfilename = f.put(path.data(), path.size());
      p.length = 0;
    }
    f.params.push_back(p);
    property_t &cur = f.params.back();
    bool first = true;
    std::string value;
    for (;;) {
      const size_t at = find_delim(r, delim, first);
      if (at == std::string::npos - 1) {  // empty data: B right after the headers
        if (is_file && !to_files) {
          cur.value = (int)r.pos;
          cur.length = 0;
        }
        r.pos += b.size();
        break;
      }
      if (at != std::string::npos) {
        if (fd >= 0) {
          if (!write_all(fd, r.data(), at)) {
            close(fd);
            return -1;
          }
          cur.length += (long)at;
        } else if (is_file) {
          cur.value = (int)r.pos;
          cur.length = (long)at;
        } else {
          value.append(r.data(), at);
        }
        r.pos += at + delim.size();
        break;
      }
      // No delimiter yet: keep what could start one, pass the rest on.
      const size_t keep = holdback(r, delim);
      const size_t out = r.avail() - keep;
      if (fd >= 0) {
        if (!write_all(fd, r.data(), out)) {
          close(fd);
          return -1;
        }
        cur.length += (long)out;
        r.pos += out;
      } else if (!is_file || to_files) {
        value.append(r.data(), out);
        r.pos += out;
      }
      first = false;
      if (!r.more()) {
        if (fd >= 0) close(fd);
        return -1;
      }
    }
    if (fd >= 0) close(fd);
    if (!is_file) cur.value = f.put(value.data(), value.size());
    if (!r.need(2)) return -1;
    if (std::memcmp(r.data(), "--", 2) == 0) return 1;
    if (std::memcmp(r.data(), "\r\n", 2) != 0) return -1;
    r.pos += 2;
  }
}

}  // namespace

void nort_form_t::clear() {
  for (const property_t &p : params)
    if (p.tmpfilename >= 0) unlink(at(p.tmpfilename));
  params.clear();
  strings.clear();
}

std::string nort_client_filename(const std::string &name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

int nort_decode_urlencoded(nort_form_t &f, const char *text, size_t len) {
  std::string out;
  out.reserve(len + 1);
  std::vector<std::pair<int, int>> pairs{{0, -1}};  // key offset, value offset
  for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
    const char ch = text[i];
    // A '%' needs two hex digits after it; at the end of the input it stands for itself.
    if (ch == '%' && i + 2 < len && text[i + 1] != '\0' && text[i + 2] != '\0') {
      out.push_back(x2c(text + i + 1));
      i += 2;
    } else if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '=') {
      out.push_back('\0');
      pairs.back().second = (int)out.size();
    } else if (ch == '&') {
      out.push_back('\0');
      pairs.emplace_back((int)out.size(), -1);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\0');
  const int base = (int)f.strings.size();
  f.strings += out;
  for (const auto &[k, v] : pairs) f.params.push_back({base + k, v < 0 ? -1 : base + v, -1, -1, -1});
  return 1;
}

std::string nort_multipart_boundary(const char *ctype) {
  const char *b = ctype != nullptr ? std::strstr(ctype, "boundary=") : nullptr;
  if (b == nullptr) return "";
  std::string v(b + 9);
  const char *ws = " \t\r\n";
  const size_t s = v.find_first_not_of(ws);
  if (s == std::string::npos) return "";
  const size_t e = v.find_last_not_of(ws);
  return v.substr(s, e - s + 1);
}

int nort_decode_multipart(nort_form_t &f, const std::string &boundary, const char *body, size_t len) {
  reader r;
  r.buf.assign(body, len);
  const int res = walk(f, boundary, r, false, "");
  if (res < 0) f.clear();
  return res;
}

int nort_decode_multipart_stream(nort_form_t &f, const std::string &boundary, const nort_stream_src &src) {
  reader r;
  r.src = &src;
  r.from_socket = src.fd >= 0;
  r.buf.assign(src.have, (size_t)(src.havelen > 0 ? src.havelen : 0));
  r.consumed = r.buf.size();
  const int res = walk(f, boundary, r, true, src.tmpdir);
  if (res < 0) f.clear();
  return res;
}
