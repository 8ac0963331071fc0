"""A client socket to a loopback port of the node under test, in clear text or over TLS (the test
certificate is not checked), for tests that pace the reader themselves."""
import socket
import ssl


def connect(port, tls=False, alpn=None, rcvbuf=None, timeout=10):
    """The socket (wrapped for TLS, offering alpn when given) and its local port; rcvbuf, when
    given, bounds the receive buffer before the connection is made, so the window stays small."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    local = s.getsockname()[1]
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols([alpn])
        s = ctx.wrap_socket(s)
    return s, local
