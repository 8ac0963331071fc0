#!/usr/bin/env python3
"""A front end of the remote administration daemon for the end-to-end tests: it speaks node
messages (96-byte header, numeric words big-endian, body raw) on a TCP link. Imported by the
tests' inline scripts:

    sys.path.insert(0, STUBS_SOURCE_DIR); from rac_frontend import Peer
    p = Peer(port); p.send(208, b"stenk -v\\0"); m = p.read(10)

Peer.read gives a dict (msgtype, rcode, type, len, body) or None when the link closed or the time
ran out. Everything is bounded by the time-outs given.
"""
import socket
import struct
import time

HDR = struct.Struct(">10i3i16s16s3i")  # magic seqno type asize msgtype rcode clid etc clen txclii xid subtype name len flags cd
MAGIC = 9999


def header(msgtype, node=0, rcode=0, name=b"", body=b"", length=None):
    n = len(body) if length is None else length
    return HDR.pack(MAGIC, 0, node, n, msgtype, rcode, 0, 0, 0, 0, 0, 0, 0, b"", name, n, 0, 0)


class Peer:
    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.s = socket.create_connection((host, port), timeout=timeout)

    def send(self, msgtype, body=b"", node=0, rcode=0, name=b"", length=None):
        self.s.sendall(header(msgtype, node, rcode, name, body, length) + body)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read(self, seconds=10):
        self.s.settimeout(seconds)
        try:
            h = self._exact(HDR.size)
            if h is None:
                return None
            f = HDR.unpack(h)
            body = self._exact(f[15]) if f[15] > 0 else b""
        except (socket.timeout, ConnectionResetError):
            return None
        return {"magic": f[0], "type": f[2], "msgtype": f[4], "rcode": f[5], "len": f[15], "body": body}

    def closed(self, seconds=10):
        """True once the daemon has closed the link (end of file or reset) within seconds."""
        self.s.settimeout(seconds)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if not self.s.recv(4096):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return False

    def silent(self, seconds):
        """True when nothing arrives and the link stays open for seconds."""
        self.s.settimeout(seconds)
        try:
            self.s.recv(1, socket.MSG_PEEK)
            return False
        except socket.timeout:
            return True

    def close(self):
        self.s.close()


def text(m):
    """A reply body as text without its NUL."""
    return m["body"].rstrip(b"\0").decode(errors="replace")
