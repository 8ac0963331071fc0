"""Reads one HTTP/1.1 reply with a Content-Length body off a socket, for tests that pace the reader."""
import hashlib
import time


def read_reply(s, chunk=1 << 20, pause=0.0, on_head=None, limit=60):
    """The reply's body length, the bytes read of it and their SHA-256 (hex).

    chunk bounds each read of the body, pause sleeps after each, on_head runs once the head is
    in (before the body is read on), and limit bounds the whole read in seconds.
    """
    buf = b""
    while b"\r\n\r\n" not in buf:
        part = s.recv(4096)
        if not part:
            return -1, 0, ""
        buf += part
    if on_head is not None:
        on_head()
    head, body = buf.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    h = hashlib.sha256(body)
    got = len(body)
    deadline = time.time() + limit
    while got < length and time.time() < deadline:
        part = s.recv(min(chunk, length - got))
        if not part:
            break
        h.update(part)
        got += len(part)
        if pause:
            time.sleep(pause)
    return length, got, h.hexdigest()
