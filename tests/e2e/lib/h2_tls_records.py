#!/usr/bin/env python3
"""An HTTP/2 client over TLS (ALPN "h2") that opens many streams on one connection and hands all
its request records to the socket in one write: the server's TLS library may take them in one
read and hold the later ones, which no socket event announces. The first record carries the
preface, SETTINGS and two GETs (the second waits while the first is served); each later record
carries two more GETs. After them the client sends nothing, so only the server itself can
make it read them.

usage: h2_tls_records.py PORT CAFILE WHEN STREAMS PATH
WHEN is "flight" (the records go with the client's last handshake flight) or "after" (they go
alone once the handshake is over). Prints the number of streams answered with status 200 and a
whole body; exits 1 on any failure (streams missing after 15 s included), with the reason on
standard error."""

import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


def tls_client(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    ctx.set_alpn_protocols(["h2"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    return ctx.wrap_bio(inc, out, server_hostname="node.test"), inc, out, socket.create_connection(
        ("127.0.0.1", port), timeout=10)


def handshake(tls, inc, out, sock):
    """Runs the handshake up to the client's last flight, which is returned unsent."""
    while True:
        try:
            tls.do_handshake()
            return out.read()
        except ssl.SSLWantReadError:
            pass
        pending = out.read()
        if pending:
            sock.sendall(pending)
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed during the handshake")
        inc.write(data)


def main():
    port, cafile, when, streams, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    tls, inc, out, sock = tls_client(port, cafile)
    last_flight = handshake(tls, inc, out, sock)
    if tls.selected_alpn_protocol() != "h2":
        raise ValueError(f"ALPN chose {tls.selected_alpn_protocol()!r}")
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    c.initiate_connection()
    # Windows that hold every reply: the client sends nothing after its requests (a WINDOW_UPDATE
    # would be a socket event that makes the server read what its library holds).
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
    c.increment_flow_control_window(1 << 24)
    get = [(":method", "GET"), (":scheme", "https"), (":path", path), (":authority", "127.0.0.1")]
    sids = [1 + 2 * i for i in range(streams)]
    records = b""
    for i in range(0, streams, 2):
        for sid in sids[i:i + 2]:
            c.send_headers(sid, get, end_stream=True)
        tls.write(c.data_to_send())
        records += out.read()  # one record per write
    if when == "flight":
        sock.sendall(last_flight + records)
    else:
        sock.sendall(last_flight)
        time.sleep(0.3)  # the handshake ends on the server before the requests come
        sock.sendall(records)
    status, size, ended = {}, {}, set()
    deadline = time.time() + 15
    while len(ended) < streams:
        try:
            data = tls.read(1 << 20)
        except ssl.SSLWantReadError:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError(f"{len(ended)} of {streams} streams answered after 15 s")
            sock.settimeout(left)
            try:
                got = sock.recv(1 << 20)
            except socket.timeout:
                raise TimeoutError(f"{len(ended)} of {streams} streams answered after 15 s") from None
            if not got:
                raise ConnectionError(f"the server closed after {len(ended)} of {streams} streams")
            inc.write(got)
            continue
        for e in c.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived):
                status[e.stream_id] = dict(e.headers).get(":status")
            elif isinstance(e, h2.events.DataReceived):
                size[e.stream_id] = size.get(e.stream_id, 0) + len(e.data)
            elif isinstance(e, h2.events.StreamEnded):
                ended.add(e.stream_id)
            elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                raise ConnectionError(f"{type(e).__name__} after {len(ended)} of {streams} streams")
        c.data_to_send()  # the acknowledgement of the server's SETTINGS stays unsent, as above
    print(sum(1 for sid in sids if status.get(sid) == "200"), sorted(set(size.values())))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints the reason beside its own message
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        sys.exit(1)
