#!/usr/bin/env python3
# TLS mode of the fake engine: the engine double (tests/zsv/fake_engine) connects in the clear to
# this relay, which carries its one connection over TLS to a handler's engine TLS port, as an
# engine with a TLS stack would.
#
#   fake_engine_tls.py LISTEN_PORT TLS_PORT CAFILE [CONNS]
#
# CONNS (1 by default) engine connections are taken, each carried over a TLS connection of its
# own (an engine with a WebSocket-only link opens two); the relay ends when all of them ended.
#
# Standard output: "listening", then "tls <version>" once the handshake (the handler's
# certificate checked against CAFILE) is done, or "handshake failed: <reason>"; at the end
# "tls closed clean" when the handler ended the session with close_notify, "tls closed abrupt"
# when the connection just ended, or "engine closed" when the engine double closed first (the
# relay then ends the session with close_notify).
import select
import socket
import ssl
import sys
import threading


def say(text):
    print(text, flush=True)


def relay(plain, tls_port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection(("127.0.0.1", tls_port), timeout=20)
    try:
        # Ragged EOFs are reported, so that a close without close_notify shows.
        tls = ctx.wrap_socket(raw, server_hostname="127.0.0.1", suppress_ragged_eofs=False)
    except (ssl.SSLError, OSError) as e:
        say("handshake failed: %s" % e)
        return 1
    say("tls %s" % tls.version())
    tls.settimeout(None)
    plain.settimeout(None)
    while True:
        ready = [tls] if tls.pending() else select.select([plain, tls], [], [], 60)[0]
        if not ready:
            say("idle")
            return 1
        if plain in ready:
            data = plain.recv(65536)
            if not data:
                say("engine closed")
                try:
                    tls.unwrap()
                except (ssl.SSLError, OSError):
                    pass
                return 0
            tls.sendall(data)
        if tls in ready:
            try:
                data = tls.recv(65536)
            except ssl.SSLEOFError:
                say("tls closed abrupt")
                plain.close()
                return 0
            except (ssl.SSLError, OSError) as e:
                say("tls error: %s" % e)
                plain.close()
                return 1
            if not data:
                say("tls closed clean")
                plain.close()
                return 0
            plain.sendall(data)


def main():
    listen_port, tls_port, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    conns = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", listen_port))
    ls.listen(conns)
    ls.settimeout(60)
    say("listening")
    results = []
    threads = []
    for _ in range(conns):
        try:
            plain, _ = ls.accept()
        except socket.timeout:
            break
        t = threading.Thread(target=lambda p=plain: results.append(relay(p, tls_port, cafile)))
        t.start()
        threads.append(t)
    ls.close()
    for t in threads:
        t.join()
    return max(results, default=1)


if __name__ == "__main__":
    sys.exit(main())
