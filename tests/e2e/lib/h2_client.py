"""HTTP/2 client helpers of the end-to-end tests (python3-h2, prior knowledge or TLS, loopback only).

The scripts put this folder on sys.path and take: GET, connect, pump, body, ended, frame."""
import socket
import ssl
import struct
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


def GET(path, scheme="http"):
    return [(":method", "GET"), (":scheme", scheme), (":path", path), (":authority", "127.0.0.1")]


def connect(port, window=None, source=None, tls=False, rcvbuf=None):
    """A socket and an h2 connection after the preface (and our INITIAL_WINDOW_SIZE), from the
    loopback address source when one is given; with tls, over TLS with ALPN h2 (the test's own
    certificate, not verified); rcvbuf sets the socket's receive buffer before it connects."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        s = ctx.wrap_socket(s)
        if s.selected_alpn_protocol() != "h2":
            raise OSError("the server did not choose h2 (ALPN %r)" % s.selected_alpn_protocol())
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    c.initiate_connection()
    if window is not None:
        c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    s.sendall(c.data_to_send())
    return s, c


def pump(s, c, until, limit=5.0, ack=False):
    """Events until until(events) holds or limit seconds pass; ack gives the window back."""
    got, end = [], time.time() + limit
    while time.time() < end and not until(got):
        s.settimeout(max(0.05, end - time.time()))
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data:
            got.append("closed")
            break
        events = c.receive_data(data)
        got.extend(events)
        if ack:
            for e in events:
                if isinstance(e, h2.events.DataReceived):
                    c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        out = c.data_to_send()
        if out:
            s.sendall(out)
    return got


def body(events, sid):
    return b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived) and e.stream_id == sid)


def ended(sid):
    return lambda ev: any(isinstance(e, h2.events.StreamEnded) and e.stream_id == sid for e in ev)


def frame(ftype, flags, sid, payload):
    """One frame by hand."""
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload
