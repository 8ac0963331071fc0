#!/usr/bin/env python3
"""A TLS client whose ClientHello reaches the server in pieces with pauses between them: the first
byte alone, then a few bytes, then the rest. The server's first read events see a record header
that is not complete, then a hello that is not complete; its handshake must wait for the rest
rather than fail or stall.

usage: tls_hello_pieces.py PORT CAFILE SERVERNAME PATH
Prints the certificate's common name on one line and the reply's body after it; exits 1 on any
failure, with the reason on standard error."""

import sys

import tls_flights


def send(sock):
    def flight(number, data):
        if number == 0:
            tls_flights.send_in_pieces(sock, data)
        else:
            sock.sendall(data)
        return True
    return flight


def main():
    port, cafile, name, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    c = tls_flights.connect(port, cafile, name)
    tls_flights.handshake(c, send(c[3]))
    cert = c[0].getpeercert()
    cn = next((v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"), "")
    body = tls_flights.get(c, path, name)
    print(cn)
    sys.stdout.write(body)


if __name__ == "__main__":
    tls_flights.run(main)
