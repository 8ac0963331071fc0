#!/usr/bin/env python3
"""A FastCGI responder that records what reaches it, for the FastCGI client's tests.

It listens on descriptor 0 as FastCGI applications do, serves one request per connection and
answers with its pid, its request count, the request id and what it saw. Like a real responder
it answers only once its input has ended with the empty STDIN record, body or not; a request
whose STDIN never ends is dropped after STDIN_WAIT seconds (10) without an answer. With
FCGI_RECORDS set (FcgiInitEnv) it appends one line per received record, "type id length", to
that file. The query selects a misbehaviour: "noend" leaves without END_REQUEST, "stderr"
writes to STDERR, "version7" answers in records of version 7, "afterend" writes a second reply
in STDOUT records after the empty STDOUT record, "to=TARGET" answers with the local redirect
"Location: TARGET" and no Status, as a script that hands the request on does.
"""
import os
import socket
import struct
import sys

HDR = struct.Struct('>BBHHBB')


def recv_exact(c, n):
    b = b''
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x:
            raise EOFError
        b += x
    return b


def lengths(data, i):
    if data[i] & 0x80:
        return struct.unpack('>I', data[i:i + 4])[0] & 0x7fffffff, i + 4, True
    return data[i], i + 1, False


def pairs(data):
    env, short, i = {}, False, 0
    while i < len(data):
        nl, i, long_n = lengths(data, i)
        vl, i, long_v = lengths(data, i)
        short = short or not (long_n and long_v)
        env[data[i:i + nl].decode()] = data[i + nl:i + nl + vl].decode(errors='replace')
        i += nl + vl
    return env, short


def record(c, t, rid, data=b'', version=1):
    c.sendall(HDR.pack(version, t, rid, len(data), 0, 0) + data)


def main():
    ls = socket.socket(fileno=0)
    log = os.environ.get('FCGI_RECORDS')
    count = 0
    while True:
        c, _ = ls.accept()
        c.settimeout(float(os.environ.get('STDIN_WAIT', '10')))
        params, body, rid, lines = b'', b'', 0, []
        try:
            while True:
                _, t, rid, ln, pad, _ = HDR.unpack(recv_exact(c, 8))
                content = recv_exact(c, ln + pad)[:ln]
                lines.append('%d %d %d' % (t, rid, ln))
                if t == 4 and ln:
                    params += content
                elif t == 4:
                    env, short = pairs(params)
                elif t == 5 and ln:
                    body += content
                elif t == 5:
                    break
        except (EOFError, socket.timeout):
            c.close()
            continue
        c.settimeout(None)
        if log:
            with open(log, 'a') as f:
                f.write('\n'.join(lines) + '\n')
        count += 1
        query = env.get('QUERY_STRING', '')
        if query == 'noend':
            c.close()
            os._exit(0)
        if query == 'stderr':
            record(c, 7, rid, b'secret-stderr-text\n')
        out = ('Content-Type: text/plain\r\n\r\npid=%d count=%d id=%d body=%d short=%d fd1=%s script=%s query=%s\n' % (
            os.getpid(), count, rid, len(body), short, os.readlink('/proc/self/fd/1'),
            env.get('SCRIPT_NAME', ''), query)).encode()
        if query.startswith('to='):
            out = ('Location: %s\r\n\r\n' % query[3:]).encode()
        version = 7 if query == 'version7' else 1
        record(c, 6, rid, out, version)
        record(c, 6, rid, b'', version)
        if query == 'afterend':
            record(c, 6, rid, b'smuggled-after-end\n')
            record(c, 6, rid, b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nforge')
        record(c, 3, rid, struct.pack('>IB3x', 0, 0), version)
        c.close()


if __name__ == '__main__':
    sys.exit(main())
