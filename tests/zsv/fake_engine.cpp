// A Java engine double for the end-to-end tests: one connection to a handler (its engine port
// over TCP, or its kivd socket), a REGISTER in OZP version 1 or 2, then every request it gets is
// written byte for byte to RECORD.<n> and answered from the chosen script.
//
//   fake_engine (--port P | --unix PATH) --proto 1|2 --server NAME --id ID [--name NAME]
//               [--record PREFIX] [--reply ok|pieces|error|silent] [--requests N] [--seconds S]
//               [--pings on|off] [--channel [--unregister]]
//               [--body N [--ctype TYPE] [--piece K] [--no-length] [--coded]] [--answer TEXT]
//               [--websocket] [--announce N]
//
// --websocket (version 2) also opens a WebSocket-only link (registration attribute 11): a request
// carrying a Sec-WebSocket-Key is answered 101, and every WebSocket message (body type 10) is
// acknowledged (type 11) on the request link and echoed to the client as a push (type 12) over
// the WebSocket-only link; it prints "ws data <bytes>" and "ws close", and "ws link slot=<s>" once
// that link is registered.
// --answer makes TEXT the body of every ok answer (a file-gateway service's JSON, say) instead of
// the summary line.
// --announce N (version 1): the number of links the engine says it will hold (2 by default).
// With --body (version 1) every answer is a 200 of Content-Type TYPE (text/plain) carrying the
// first N bytes of the lines "%08d engine text line of the page\n" (i = 0, 1, ...), written in
// messages of K bytes (16000): 5301 pieces, then a 1301. --no-length leaves Content-Length out,
// --coded adds "Content-Encoding: gzip"; a HEAD gets the header alone.
//
// Version 2 requests whose frame lacks the last bit are read on through their piece frames; the
// body they carry (the request frame's data, then each piece's) is written to RECORD.<n>.body.
//
// Standard output: "registered msgtype=<n> len=<answer body bytes> slot=<s> svri=<i>", then
// "piece <n> bytes=<b> last=<0|1>" per version 2 piece as it comes, "request <n> bytes=<b>
// type=<t> pieces=<p>" per request, "down" when the handler says DOWN, "closed" at EOF, and
// "ping" for each keepalive or request-level ping (answered 1203 unless --pings off).
// With --channel the connection is the engine's administration channel (version 1): it prints
// "unregistered msgtype=<n> body=<text>" for the answer to --unregister, "ping" for each
// keepalive (answered 1203 unless --pings off) and "client_closed clid=<c> seqno=<q> pid=<p>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ovhash.h"
#include "ovmsg.h"
#include "ovtest_spr.h"

namespace {

std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
uint64_t get_be(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}
std::string attr_str(int id, const std::string &v) { return std::string{char(id), 0} + be(v.size(), 2) + v; }
std::string attr_num(int id, int type, uint64_t v, int n) { return std::string{char(id), char(type)} + be(v, n); }
std::string record(const std::string &v) {
  char len[8];
  snprintf(len, sizeof len, "%04d", static_cast<int>(v.size()));
  return std::string(len) + "X" + v;
}

int fd = -1;
int ws_fd = -1;  // the WebSocket-only link of --websocket
time_t deadline = 0;

bool write_all(const std::string &b, int to = -1) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = write(to >= 0 ? to : fd, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}
// Reads exactly n bytes before the deadline; false at EOF or time-out.
bool read_all(std::string *out, size_t n, int from = -1) {
  out->resize(n);
  size_t off = 0;
  while (off < n) {
    pollfd p{from >= 0 ? from : fd, POLLIN, 0};
    const int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0 || poll(&p, 1, left * 1000) <= 0) return false;
    const ssize_t r = read(p.fd, out->data() + off, n - off);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

header_t native(int msgtype, int rcode, int clid, int seqno, int len) {
  header_t h = ovtest::spr_header(msgtype, rcode, len);
  h.type = TPROC_ZSV;
  h.clid = clid;
  h.seqno = seqno;
  return h;
}
std::string wire(header_t h) {
  _ovhton_header(&h, &h);
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}
std::string frame(int bodytype, const std::string &body) {
  return std::string{0x16, 0x2e, 0x02, static_cast<char>(bodytype)} + be(body.size(), 4) + std::string(4, '\0') + body;
}

std::string answer_text;

std::string http_reply(const std::string &id, const std::string &what, bool error) {
  const std::string body = !error && !answer_text.empty() ? answer_text : "engine " + id + " " + what + "\n";
  return std::string(error ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 200 OK") + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Method name and body length of a version 1 request, for the reply text.
std::string v1_summary(const std::string &b) {
  std::string method = "?";
  size_t at = 0;
  while (at + 5 <= b.size() && b.compare(at, 4, "0000") != 0) {
    const int len = atoi(b.substr(at, 4).c_str());
    if (b[at + 4] == 'M') method = b.substr(at + 5, static_cast<size_t>(len));
    at += 5 + static_cast<size_t>(len);
  }
  return method + " body=" + std::to_string(b.size() > at + 4 ? b.size() - at - 4 : 0);
}

// The client's WebSocket key in a version 2 request: header number 25 with a 24-character value.
std::string websocket_key(const std::string &b) {
  for (size_t i = 0; i + 3 + 24 <= b.size(); i++) {
    if (b[i] != 25 || b[i + 1] != 0 || b[i + 2] != 24) continue;
    const std::string k = b.substr(i + 3, 24);
    if (k.compare(22, 2, "==") == 0) return k;
  }
  return "";
}

// The client's frames (masked) as the server frames that echo them.
std::string echo_frames(const std::string &d) {
  std::string out;
  size_t at = 0;
  while (at + 2 <= d.size()) {
    const auto *b = reinterpret_cast<const unsigned char *>(d.data() + at);
    uint64_t len = b[1] & 0x7f;
    size_t h = 2;
    if (len == 126) len = get_be(b + 2, 2), h = 4;
    else if (len == 127) len = get_be(b + 2, 8), h = 10;
    const bool masked = (b[1] & 0x80) != 0;
    const unsigned char *mask = b + h;
    if (masked) h += 4;
    if (at + h + len > d.size()) break;
    std::string payload = d.substr(at + h, len);
    if (masked)
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    out.push_back(static_cast<char>(b[0]));
    if (payload.size() < 126) out.push_back(static_cast<char>(payload.size()));
    else if (payload.size() < 65536) out += std::string(1, char(126)) + be(payload.size(), 2);
    else out += std::string(1, char(127)) + be(payload.size(), 8);
    out += payload;
    at += h + len;
  }
  return out;
}

// The 101 answer to an upgrade request, with the accept value for key.
std::string switching(const std::string &key) {
  std::string k = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  char accept[32];
  sha1_base64_for_websocket(k.c_str(), static_cast<int>(k.size()), accept);
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

}  // namespace

// The administration channel after its 1101: an optional UNREGISTER, then pings and client
// closes until the handler closes or the time is up.
int channel_loop(bool unregister, bool pings) {
  std::string got, body;
  if (unregister) {
    write_all(wire(native(UNREGISTER, 0, 0, 0, 3)) + "bye");
    if (!read_all(&got, sizeof(header_t))) return puts("closed"), 0;
    header_t a;
    memcpy(&a, got.data(), sizeof a);
    _ovntoh_header(&a, &a);
    if (a.svci.len > 0 && !read_all(&body, static_cast<size_t>(a.svci.len))) return puts("closed"), 0;
    printf("unregistered msgtype=%d body=%s\n", a.msgtype, body.c_str());
  }
  for (;;) {
    if (!read_all(&got, sizeof(header_t))) return puts("closed"), 0;
    header_t h;
    memcpy(&h, got.data(), sizeof h);
    _ovntoh_header(&h, &h);
    if (h.svci.len > 0 && !read_all(&body, static_cast<size_t>(h.svci.len))) return puts("closed"), 0;
    if (h.msgtype == NPING) {
      puts("ping");
      if (pings) write_all(wire(native(ovmsg_reply_ok(NPING), 0, 0, 0, 0)));
    } else if (h.msgtype == CLIENT_CLOSED) {
      printf("client_closed clid=%d seqno=%d pid=%d\n", h.clid, h.seqno, h.etc);
    } else {
      printf("message %d\n", h.msgtype);
    }
  }
}

std::string page_body(long n) {
  std::string b;
  char line[64];
  for (long i = 0; static_cast<long>(b.size()) < n; i++) {
    snprintf(line, sizeof line, "%08ld engine text line of the page\n", i);
    b += line;
  }
  b.resize(static_cast<size_t>(n));
  return b;
}

// The --body answer of a version 1 engine, in pieces.
void write_page(int clid, int seqno, bool head, long n, const std::string &ctype, long piece, bool length, bool coded) {
  std::string http = "HTTP/1.1 200 OK\r\nContent-Type: " + ctype + "\r\n";
  if (length) http += "Content-Length: " + std::to_string(n) + "\r\n";
  if (coded) http += "Content-Encoding: gzip\r\n";
  http += "\r\n";
  if (!head) http += page_body(n);
  for (size_t at = 0;;) {
    const size_t take = std::min(http.size() - at, static_cast<size_t>(piece));
    const bool last = at + take >= http.size();
    write_all(wire(native(last ? HTTP_REPLY : HTTP_REPLY_PART, 200, clid, seqno, static_cast<int>(take))) +
              http.substr(at, take));
    at += take;
    if (last) return;
  }
}

int main(int argc, char **argv) {
  int port = 0, proto = 1, requests = 1000, seconds = 20, announce = 2;
  long body_size = -1, piece = 16000;
  bool no_length = false, coded = false;
  std::string ctype = "text/plain";
  bool channel = false, unregister = false, pings = true, websocket = false;
  std::string unix_path, server, id, name, rec = "/dev/null", reply = "ok";
  for (int i = 1; i < argc; i++) {
    const std::string k = argv[i];
    if (k == "--channel" || k == "--unregister") {
      (k == "--channel" ? channel : unregister) = true;
      continue;
    }
    if (k == "--no-length" || k == "--coded") {
      (k == "--coded" ? coded : no_length) = true;
      continue;
    }
    if (k == "--websocket") {
      websocket = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string v = argv[++i];
    if (k == "--pings") pings = v != "off";
    else if (k == "--port") port = atoi(v.c_str());
    else if (k == "--unix") unix_path = v;
    else if (k == "--proto") proto = atoi(v.c_str());
    else if (k == "--announce") announce = atoi(v.c_str());
    else if (k == "--server") server = v;
    else if (k == "--id") id = v;
    else if (k == "--name") name = v;
    else if (k == "--record") rec = v;
    else if (k == "--reply") reply = v;
    else if (k == "--requests") requests = atoi(v.c_str());
    else if (k == "--seconds") seconds = atoi(v.c_str());
    else if (k == "--body") body_size = atol(v.c_str());
    else if (k == "--ctype") ctype = v;
    else if (k == "--piece") piece = atol(v.c_str());
    else if (k == "--answer") answer_text = v;
  }
  deadline = time(nullptr) + seconds;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!unix_path.empty()) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return puts("connect failed"), 1;
  } else {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return puts("connect failed"), 1;
  }
  std::string got;
  if (proto == 1) {
    const std::string recs = record("ZENGINEID\t" + id) + (name.empty() ? "" : record("ZENGINENAME\t" + name));
    header_t h = native(REGISTER, 0, 0, announce, static_cast<int>(recs.size()));
    h.etc = getpid();
    h.xid.nkivno = -1;
    if (channel) h.svci.flags |= 0x80000;
    snprintf(h.svci.name, sizeof h.svci.name, "%s", server.c_str());
    if (!write_all(wire(h) + recs) || !read_all(&got, sizeof(header_t))) return puts("closed"), 0;
    header_t a;
    memcpy(&a, got.data(), sizeof a);
    _ovntoh_header(&a, &a);
    printf("registered msgtype=%d len=%d slot=%d svri=%d\n", a.msgtype, a.svci.len, a.svci.cd, a.rcode);
    if (channel) return channel_loop(unregister, pings);
  } else {
    // The registration frame; a WebSocket-only link adds attribute 11. Its answer's length and slot.
    auto register_v2 = [&](int to, bool ws_only, int *slot, int *svri) {
      std::string l = attr_str(3, server) + attr_str(4, id) + attr_num(8, 3, 2, 4) + attr_num(10, 3, 1, 4);
      int n = 4;
      if (!name.empty()) l += attr_str(7, name), n++;
      if (ws_only) l += attr_num(11, 2, 1, 2), n++;
      if (!write_all(frame(1, be(static_cast<uint64_t>(n), 2) + l), to) || !read_all(&got, 12, to)) return -1;
      const auto len = get_be(reinterpret_cast<const unsigned char *>(got.data()) + 4, 4);
      std::string body;
      if (!read_all(&body, len, to)) return -1;
      const auto *b = reinterpret_cast<const unsigned char *>(body.data());
      *slot = len == 12 ? static_cast<int>(get_be(b + 4, 2)) : -1;
      *svri = len == 12 ? static_cast<int>(get_be(b + 8, 4)) : -1;
      return static_cast<int>(len);
    };
    int slot = -1, svri = -1;
    const int len = register_v2(fd, false, &slot, &svri);
    if (len < 0) return puts("closed"), 0;
    printf("registered msgtype=%d len=%d slot=%d svri=%d\n", len == 12 ? 1101 : 2101, len, slot, svri);
    if (websocket) {
      ws_fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(ws_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || register_v2(ws_fd, true, &slot, &svri) != 12)
        return puts("ws link refused"), 0;
      printf("ws link slot=%d\n", slot);
    }
  }
  for (int k = 1; k <= requests; k++) {
    int clid = 0, seqno = 0, msgtype = 0, pieces = 0;
    std::string body, summary;
    if (proto == 1) {
      if (!read_all(&got, sizeof(header_t))) return puts("closed"), 0;
      header_t h;
      memcpy(&h, got.data(), sizeof h);
      _ovntoh_header(&h, &h);
      if (h.msgtype == DOWN) return puts("down"), 0;
      if (h.svci.len > 0 && !read_all(&body, static_cast<size_t>(h.svci.len))) return puts("closed"), 0;
      if (h.msgtype == NPING) {
        puts("ping");
        if (pings) write_all(wire(native(ovmsg_reply_ok(NPING), 0, 0, 0, 0)));
        k--;
        continue;
      }
      clid = h.clid;
      seqno = h.seqno;
      msgtype = h.msgtype;
      summary = v1_summary(body);
    } else {
      if (!read_all(&got, 12)) return puts("closed"), 0;
      const auto *f = reinterpret_cast<const unsigned char *>(got.data());
      if ((f[3] & 0x0f) == 0) {
        if (f[4] == 1) return puts("down"), 0;
        continue;
      }
      if ((f[3] & 0x0f) == 2) {
        puts("ping");
        if (pings) write_all(frame(3, ""));
        k--;
        continue;
      }
      const auto len = get_be(f + 4, 4);
      if (!read_all(&body, len)) return puts("closed"), 0;
      if ((f[3] & 0x0f) == 10 || (f[3] & 0x0f) == 13) {
        // A WebSocket message: list {client id}, then the client's frames.
        const auto *w = reinterpret_cast<const unsigned char *>(body.data());
        const auto ws_clid = body.size() >= 8 ? get_be(w + 4, 4) : 0;
        const std::string who = be(1, 2) + attr_num(1, 3, ws_clid, 4);
        k--;
        if ((f[3] & 0x0f) == 13) {
          puts("ws close");
          continue;
        }
        printf("ws data %zu\n", body.size() - 8);
        if (ws_fd >= 0) write_all(frame(0x8C, who + echo_frames(body.substr(8))), ws_fd);
        write_all(frame(0x8B, who));
        continue;
      }
      // Client id and sequence number: attributes 1 and 2, the first two of the list.
      const auto *b = reinterpret_cast<const unsigned char *>(body.data());
      size_t at = 4 + 2;
      if (b[5] == 0) at += 10;
      at += 2 + get_be(b + at, 2);
      clid = static_cast<int>(get_be(b + at + 2 + 2, 4));
      seqno = static_cast<int>(get_be(b + at + 2 + 8, 4));
      msgtype = f[3] & 0x0f;
      summary = "v2 method=" + std::to_string(b[4]) + " bytes=" + std::to_string(body.size());
      // The request's body: the data after the head block, then the data of every piece frame
      // (type 5) up to the one with the last bit.
      std::string data = body.substr(std::min<size_t>(body.size(), 4 + get_be(b, 4)));
      bool last = (f[3] & 0x80) != 0;
      got += body;
      while (!last) {
        std::string head, pdata;
        if (!read_all(&head, 12)) return puts("closed"), 0;
        const auto *pf = reinterpret_cast<const unsigned char *>(head.data());
        if ((pf[3] & 0x0f) == 2) {
          puts("ping");
          if (pings) write_all(frame(3, ""));
          continue;
        }
        if (!read_all(&pdata, get_be(pf + 4, 4))) return puts("closed"), 0;
        got += head + pdata;
        if ((pf[3] & 0x0f) != 5) continue;
        pieces++;
        data += pdata;
        last = (pf[3] & 0x80) != 0;
        // Said as it comes, so that a test sees a body reach the engine before it ended.
        printf("piece %d bytes=%zu last=%d\n", k, pdata.size(), last ? 1 : 0);
      }
      if (FILE *d = fopen((rec + "." + std::to_string(k) + ".body").c_str(), "wb")) {
        fwrite(data.data(), 1, data.size(), d);
        fclose(d);
      }
    }
    FILE *out = fopen((rec + "." + std::to_string(k)).c_str(), "wb");
    if (out != nullptr) {
      const std::string &all = proto == 1 ? body : got;
      fwrite(all.data(), 1, all.size(), out);
      fclose(out);
    }
    printf("request %d bytes=%zu type=%d pieces=%d\n", k, proto == 1 ? body.size() : got.size(), msgtype, pieces);
    if (reply == "silent") continue;
    if (body_size >= 0 && proto == 1) {
      write_page(clid, seqno, summary.compare(0, 5, "HEAD ") == 0, body_size, ctype, piece, !no_length, coded);
      continue;
    }
    const bool error = reply == "error";
    int rcode = error ? 500 : 200;
    std::string http = http_reply(id, summary, error);
    if (proto == 1) {
      if (reply == "pieces") {
        const std::string a = http.substr(0, http.size() / 2), b = http.substr(http.size() / 2);
        write_all(wire(native(HTTP_REPLY_PART, 200, clid, seqno, static_cast<int>(a.size()))) + a);
        write_all(wire(native(HTTP_REPLY, 200, clid, seqno, static_cast<int>(b.size()))) + b);
      } else {
        const int type = error ? ovmsg_reply_err(HTTP_REQUEST) : HTTP_REPLY;
        write_all(wire(native(type, rcode, clid, seqno, static_cast<int>(http.size()))) + http);
      }
      continue;
    }
    const std::string key = websocket ? websocket_key(body) : "";
    if (!key.empty()) http = switching(key), rcode = 101;
    const size_t hlen = http.find("\r\n\r\n") + 4;
    const std::string l = be(5, 2) + attr_num(1, 3, static_cast<uint32_t>(clid), 4) +
                          attr_num(2, 3, static_cast<uint32_t>(seqno), 4) + attr_num(3, 2, static_cast<uint64_t>(rcode), 2) +
                          attr_num(4, 4, http.size() - hlen, 8) + attr_num(8, 3, hlen, 4);
    if (reply == "pieces") {
      write_all(frame(0x08, be(l.size(), 2) + l + http.substr(0, hlen + 3)));
      write_all(frame(0x89, http.substr(hlen + 3)));
    } else {
      write_all(frame(error ? 0xC8 : 0x88, be(l.size(), 2) + l + http));
    }
  }
  puts("done");
  return 0;
}
