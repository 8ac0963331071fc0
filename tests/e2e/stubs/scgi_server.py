#!/usr/bin/env python3
"""An SCGI server for the SCGI client's tests: scgi_server.py PORTFILE RECORD [stall].

Listens on a free loopback port (written to PORTFILE), appends each request's netstring and body
length to RECORD (the netstring's NULs shown as '|') and answers CGI-style with the variables it
got; a query "to=TARGET" is answered with the local redirect "Location: TARGET" and no Status.
With "stall" it accepts and never reads, so a client's large body cannot be written.
"""
import socket
import sys
import time

port_file, record = sys.argv[1], sys.argv[2]
stall = len(sys.argv) > 3 and sys.argv[3] == 'stall'
ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(('127.0.0.1', 0))
ls.listen(8)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(ls.getsockname()[1]))
import os
os.rename(port_file + '.tmp', port_file)
held = []
while True:
    c, _ = ls.accept()
    if stall:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        held.append(c)
        continue
    data = b''
    while b':' not in data:
        data += c.recv(65536)
    length, rest = data.split(b':', 1)
    while len(rest) < int(length) + 1:
        rest += c.recv(65536)
    block, body = rest[:int(length)], rest[int(length) + 1:]
    items = block.split(b'\0')[:-1]
    env = dict(zip(items[0::2], items[1::2]))
    want = int(env.get(b'CONTENT_LENGTH', b'0'))
    while len(body) < want:
        more = c.recv(65536)
        if not more:
            break
        body += more
    with open(record, 'ab') as f:
        f.write(length + b':' + block.replace(b'\0', b'|') + rest[int(length):int(length) + 1] +
                b' body=%d\n' % len(body))
    query = env.get(b'QUERY_STRING', b'')
    if query.startswith(b'to='):
        c.sendall(b'Location: ' + query[3:] + b'\r\n\r\n')
        c.close()
        continue
    c.sendall(b'Content-Type: text/plain\r\n\r\nscgi uri=' + env.get(b'REQUEST_URI', b'') + b' body=%d\n' % len(body))
    c.close()
