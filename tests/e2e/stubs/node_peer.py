#!/usr/bin/env python3
"""A stand-in for another node's manager in the manager's end-to-end tests. It speaks the node
framing itself (96-byte header, numeric fields big-endian) on loopback.

node_peer.py tiebreak-low  MYNO LISTEN_PORT MOX_PORT DOMAIN   peer is node MYNO below the manager
node_peer.py tiebreak-high MYNO LISTEN_PORT MOX_PORT DOMAIN   peer is node MYNO above the manager
node_peer.py register MYNO MOX_PORT DOMAIN [SOURCE_ADDR]      one NODE_REGISTER, report the outcome
node_peer.py cfgadd MOXD_PATH NAME                            CFGADD of one service as an administration
                                                              client on the manager's local socket

Every outcome is printed as one line; the exit status is 0 when the script ran to its end.
"""
import socket
import struct
import sys
import time

HDR = struct.Struct(">10i3i16s16s3i")  # magic seqno type asize msgtype rcode clid etc clen txclii xid subtype name len flags cd


def header(msgtype, node, rcode=0, flags=0, cd=0, body=b""):
    return HDR.pack(9999, 0, node, len(body), msgtype, rcode, 0, 0, 0, 0, 0, 0, 0, b"", b"", len(body), flags, cd) + body


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_msg(s):
    h = recv_exact(s, HDR.size)
    if h is None:
        return None
    f = HDR.unpack(h)
    body = recv_exact(s, f[15]) if f[15] > 0 else b""
    return {"magic": f[0], "type": f[2], "msgtype": f[4], "rcode": f[5], "flags": f[16], "cd": f[17], "body": body}


def read_until(s, msgtype, seconds):
    """Messages until one of msgtype arrives; None at end of file or time-out."""
    s.settimeout(seconds)
    try:
        while True:
            m = read_msg(s)
            if m is None or m["msgtype"] == msgtype:
                return m
    except socket.timeout:
        return "timeout"


def closed_within(s, seconds):
    s.settimeout(seconds)
    try:
        while True:
            m = read_msg(s)
            if m is None:
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def listen(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(4)
    srv.settimeout(30)
    return srv


def connect(port):
    for _ in range(100):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.1)
    raise SystemExit("cannot connect to port %d" % port)


def main():
    mode = sys.argv[1]
    out = sys.stdout
    if mode == "cfgadd":
        local = struct.Struct("<10i3i16s16s3i")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(sys.argv[2])
        import os
        s.sendall(local.pack(9999, 0, 5, 0, 101, 2, 0, 0, 0, 0, 0, 0, 0, b"", b"", 0, 0, os.getpid()))
        r = local.unpack(recv_exact(s, 96))
        if r[4] != 1101:
            print("cfgadd register refused %d" % r[4], file=out)
            return
        rec = struct.pack("<iii16s32siiii", 0, 0, 0, sys.argv[3].encode(), b"", 5, 30, 0, 0)
        s.sendall(local.pack(9999, 0, 5, len(rec), 137, 0, 0, 1, 0, 0, 0, 0, 0, b"", b"", len(rec), 0, 0) + rec)
        r = local.unpack(recv_exact(s, 96))
        print("cfgadd reply %d rcode %d" % (r[4], r[5]), file=out)
        return
    if mode == "register":
        myno, mox_port, domain = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
        if len(sys.argv) > 5:
            s = socket.socket()
            s.bind((sys.argv[5], 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", mox_port))
        else:
            s = connect(mox_port)
        s.sendall(header(201, myno, flags=domain))
        m = read_until(s, 1201, 5)
        if m is None:
            print("register closed", file=out)
        elif m == "timeout":
            print("register timeout", file=out)
        else:
            print("register reply %d" % m["msgtype"], file=out)
        return
    myno, lport, mox_port, domain = (int(x) for x in sys.argv[2:6])
    srv = listen(lport)
    print("listening", file=out, flush=True)
    own, _ = srv.accept()  # the manager's link to this node
    srv.close()
    reg = read_until(own, 201, 10)
    if not isinstance(reg, dict):
        print("no NODE_REGISTER from the manager", file=out)
        return
    print("manager registers node=%d domain=%d" % (reg["type"], reg["flags"]), file=out, flush=True)
    # This node opens its own link at the same moment, before answering the manager's.
    mine = connect(mox_port)
    mine.sendall(header(201, myno, flags=domain))
    if mode == "tiebreak-low":
        # The manager's number is higher: it keeps its own link and closes this one unanswered.
        print("incoming closed %s" % closed_within(mine, 5), file=out, flush=True)
        own.sendall(header(1201, myno))
        own.sendall(header(203, myno))
        m = read_until(own, 1203, 5)
        print("own link answers ping %s" % (isinstance(m, dict)), file=out, flush=True)
    else:
        # The manager's number is lower: it closes its own link and answers on this one.
        m = read_until(mine, 1201, 5)
        print("incoming answered %s" % (isinstance(m, dict) and m["type"] == reg["type"]), file=out, flush=True)
        print("manager link closed %s" % closed_within(own, 5), file=out, flush=True)
        mine.sendall(header(203, myno))
        m = read_until(mine, 1203, 5)
        print("incoming link answers ping %s" % (isinstance(m, dict)), file=out, flush=True)
    print("done", file=out, flush=True)
    # The surviving link stays open until the test ends this stand-in.
    time.sleep(60)


if __name__ == "__main__":
    main()
