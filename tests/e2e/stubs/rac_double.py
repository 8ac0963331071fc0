#!/usr/bin/env python3
# A remote administration daemon double on 127.0.0.1: one node message in, one reply out.
# Usage: rac_double.py DIR REPLY_TYPE REPLY_TEXT [PORT]
# Writes its port to DIR/port once it listens; writes "msgtype=%d rcode=%d len=%d" and the
# request body to DIR/got; answers with REPLY_TYPE and REPLY_TEXT and its NUL ("" for a bare
# header). Listens on PORT when given (a configuration names it), else on a free port. Gives up
# after 30 seconds without a connection.
import os
import socket
import struct
import sys

tmp, rtype, text = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(1)
s.settimeout(30)
with open(tmp + '/port.tmp', 'w') as f:
    f.write(str(s.getsockname()[1]))
os.rename(tmp + '/port.tmp', tmp + '/port')
c, _ = s.accept()
c.settimeout(10)


def readn(n):
    b = b''
    while len(b) < n:
        chunk = c.recv(n - len(b))
        if not chunk:
            break
        b += chunk
    return b


hdr = readn(96)
f = struct.unpack('>10i', hdr[:40])
svci_len = struct.unpack('>i', hdr[84:88])[0]
body = readn(svci_len)
with open(tmp + '/got', 'wb') as out:
    out.write(b'msgtype=%d rcode=%d len=%d\n' % (f[4], f[5], svci_len))
    out.write(body)
reply_len = len(text) + 1 if text else 0
h = bytearray(96)
struct.pack_into('>10i', h, 0, 9999, 0, 0, reply_len, rtype, 0, 0, 0, 0, 0)
struct.pack_into('>3i', h, 84, reply_len, 0, 0)
c.sendall(bytes(h) + (text + b'\0' if text else b''))
c.close()
