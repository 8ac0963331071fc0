#!/usr/bin/env python3
"""A back end told by the request path how to answer, for the reverse-proxy tests.

upstream.py PORT LOGFILE [NAME]: serves HTTP/1.1 on 127.0.0.1:PORT, keeps connections open, and
writes one line per request to LOGFILE: "<connection number> <request line>". With NAME, every
answer names its back end in "X-Upstream: NAME" and the body "ok" becomes NAME. Paths (after any
prefix):
  /chunked     a chunked body "hello" + "world" in two chunks
  /close       a body without framing, ended by closing the connection
  /100         "100 Continue" and "200 OK" (Content-Length 2) in one write
  /204         204 without a body
  /hdr/N       a 200 whose header (empty line included) is exactly N bytes
  /twocl       two Content-Length fields that disagree
  /ext         a chunk with an extension
  /digits17    a chunk size of 17 hex digits
  /clchunked   Content-Length and Transfer-Encoding: chunked together
  /stall       never answers
  /slow        answers after one second
  /sleep/N     answers after N seconds (at most 10) with the body "slept N"
  /session     sets the cookie "JSESSIONID=xyz; Path=/"
  /cookie      the request's Cookie value as the body ("-" without one)
  /redirect    a 302 to http://backend.internal:8080/svc/next?q=1 (also as Content-Location) with
               two cookies scoped to /svc/in and the domain backend.internal
  /elsewhere   a 302 to http://elsewhere.example/x
  /html-cl, /html-chunked, /html-close
               the page HTML_PAGE (text/html) framed by Content-Length, in chunks, or by the close
  /html-big-cl, /html-big-chunked
               a text/html page of 5,000 bytes by Content-Length or in chunks
  /echo        the request's body (by its Content-Length) as the body
  /page/N      a text/html page of N bytes by Content-Length: the first N bytes of the lines
               "%08d engine text line of the page\n" (i = 0, 1, ...)
  /chunked-page/N
               the same page in chunks of at most 1,000 bytes
  /missing     404 with the body "no"
  /target...   (a segment starting "target") the request target as it arrived (path,
               parameters, query) as the body
A segment before the rest of the path adds caching fields to its answer:
  /cacheable/  Date and ETag      /nostore/  Date, ETag and Cache-Control: no-store
  /cookied/    Date, ETag and a Set-Cookie      /undated/  ETag alone
  anything else: 200 with the body "ok"
A request body announced by Content-Length is read before the answer.

With UPSTREAM_CERT and UPSTREAM_KEY in the environment the back end speaks TLS with that
certificate, and every finished handshake writes "<connection number> TLS <server name or ->".
"""
import email.utils
import os
import socket
import ssl
import sys
import threading
import time

PORT = int(sys.argv[1])
LOG = sys.argv[2]
NAME = sys.argv[3] if len(sys.argv) > 3 else None
lock = threading.Lock()
conn_no = [0]


def log(n, line):
    with lock:
        with open(LOG, "a") as f:
            f.write("%d %s\n" % (n, line))


def header_of_size(n):
    head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX: "
    pad = n - len(head) - 4
    return (head + "a" * pad + "\r\n\r\n").encode()


def body(text, extra=""):
    return ("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n%s" % (extra, len(text), text)).encode()


HTML_PAGE = ('<html><a href="http://backend.internal:8080/x">l</a><A HREF="HTTP://BACKEND.INTERNAL:8080/y">L</A>'
             "<img src='http://backend.internal:8080/i.png'><p>http://backend.internal:8080/text</p>"
             '<!-- <a href="http://backend.internal:8080/c"> -->'
             '<meta http-equiv="refresh" content="0; URL=http://backend.internal:8080/r"></html>\n')


def html(page, framing):
    data = page.encode()
    if framing == "cl":
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n" % len(data) + data, False
    if framing == "chunked":
        half = len(data) // 2
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                + b"%x\r\n" % half + data[:half] + b"\r\n" + b"%x\r\n" % (len(data) - half) + data[half:]
                + b"\r\n0\r\n\r\n"), False
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + data, True


def page_of(n):
    return "".join("%08d engine text line of the page\n" % i for i in range(n // 20 + 1))[:n].encode()


CACHE_FIELDS = {
    "/cacheable/": 'ETag: "v1"\r\n',
    "/nostore/": 'ETag: "v1"\r\nCache-Control: no-store\r\n',
    "/cookied/": 'ETag: "v1"\r\nSet-Cookie: s=1\r\n',
}


def with_cache_fields(path, out):
    """The answer with the fields its path's caching segment asks for."""
    fields = None
    if "/undated/" in path:
        fields = 'ETag: "v1"\r\n'
    for seg, f in CACHE_FIELDS.items():
        if seg in path:
            fields = "Date: %s\r\n%s" % (email.utils.formatdate(usegmt=True), f)
    if fields is None or out is None:
        return out
    first, rest = out.split(b"\r\n", 1)
    return first + b"\r\n" + fields.encode() + rest


def answer(path, cookie):
    """The bytes to send and whether to close afterwards; None to stall."""
    out, close = answer_plain(path, cookie)
    return with_cache_fields(path.split("?")[0], out), close


def answer_plain(path, cookie):
    p = path.split("?")[0]
    if p.endswith("/session"):
        return body(NAME or "ok", "Set-Cookie: JSESSIONID=xyz; Path=/\r\n"), False
    if p.endswith("/cookie"):
        return body(cookie or "-"), False
    if p.endswith("/redirect"):
        return (b"HTTP/1.1 302 Found\r\nLocation: http://backend.internal:8080/svc/next?q=1\r\n"
                b"Content-Location: http://backend.internal:8080/svc/c\r\n"
                b"Set-Cookie: a=1; Path=/svc/in; Domain=backend.internal\r\n"
                b"Set-Cookie: b=2; path=/svc; domain=backend.internal.evil; HttpOnly\r\n"
                b"Content-Length: 0\r\n\r\n"), False
    if "/chunked-page/" in p:
        page = page_of(int(p.rsplit("/", 1)[1]))
        chunks = b"".join(b"%x\r\n" % len(page[i:i + 1000]) + page[i:i + 1000] + b"\r\n"
                          for i in range(0, len(page), 1000))
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n", False
    if "/page/" in p:
        n = int(p.rsplit("/", 1)[1])
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % n + page_of(n), False
    if "/target" in p:
        return body(path), False
    if p.endswith("/missing"):
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", False
    if "/html-big-" in p:
        return html("<p>" + "x" * 4989 + "</p>\n", p.rsplit("-", 1)[1])
    if "/html-" in p:
        return html(HTML_PAGE, p.rsplit("-", 1)[1])
    if p.endswith("/elsewhere"):
        return b"HTTP/1.1 302 Found\r\nLocation: http://elsewhere.example/x\r\nContent-Length: 0\r\n\r\n", False
    if p.endswith("/chunked"):
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", False
    if p.endswith("/close"):
        return b"HTTP/1.1 200 OK\r\n\r\nuntil the end", True
    if p.endswith("/100"):
        return b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", False
    if p.endswith("/204"):
        return b"HTTP/1.1 204 No Content\r\n\r\n", False
    if "/hdr/" in p:
        return header_of_size(int(p.rsplit("/", 1)[1])), False
    if p.endswith("/twocl"):
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", False
    if p.endswith("/ext"):
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nok\r\n0\r\n\r\n", False
    if p.endswith("/digits17"):
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000002\r\nok\r\n0\r\n\r\n", False
    if p.endswith("/clchunked"):
        return b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", False
    if p.endswith("/stall"):
        return None, False
    if p.endswith("/slow"):
        time.sleep(1)
        return body(NAME or "ok"), False
    if "/sleep/" in p and p.rsplit("/", 1)[1].isdigit():
        n = min(int(p.rsplit("/", 1)[1]), 10)
        time.sleep(n)
        return body("slept %d" % n), False
    if NAME is not None:
        return body(NAME), False
    return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", False


def content_length(head):
    for h in head.split(b"\r\n")[1:]:
        k, _, v = h.decode("latin-1").partition(":")
        if k.strip().lower() == "content-length":
            return int(v.strip())
    return 0


TLS = None
if os.environ.get("UPSTREAM_CERT"):
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(os.environ["UPSTREAM_CERT"], os.environ["UPSTREAM_KEY"])
    TLS.sni_callback = lambda sock, name, ctx: setattr(sock, "ov_sni", name)


def serve(s, n):
    buf = b""
    if TLS is not None:
        try:
            s = TLS.wrap_socket(s, server_side=True)
        except (ssl.SSLError, OSError):
            s.close()
            return
        log(n, "TLS %s" % (getattr(s, "ov_sni", None) or "-"))
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = s.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            log(n, line)
            want = content_length(head)
            while len(buf) < want:
                data = s.recv(65536)
                if not data:
                    return
                buf += data
            req_body, buf = buf[:want], buf[want:]
            cookie = None
            for h in head.split(b"\r\n")[1:]:
                k, _, v = h.decode("latin-1").partition(":")
                if k.strip().lower() == "cookie":
                    cookie = v.strip()
            if line.split(" ")[1].split("?")[0].endswith("/echo"):
                out, close = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(req_body) + req_body, False
            else:
                out, close = answer(line.split(" ")[1], cookie)
            if out is not None and NAME is not None:
                first, rest = out.split(b"\r\n", 1)
                out = first + b"\r\nX-Upstream: " + NAME.encode() + b"\r\n" + rest
            if out is None:
                s.recv(1)  # hold the connection until the peer goes
                return
            if line.startswith("HEAD "):
                out = out.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
            s.sendall(out)
            if close:
                return
    finally:
        s.close()


def main():
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", PORT))
    ls.listen(64)
    while True:
        s, _ = ls.accept()
        conn_no[0] += 1
        threading.Thread(target=serve, args=(s, conn_no[0]), daemon=True).start()


main()
