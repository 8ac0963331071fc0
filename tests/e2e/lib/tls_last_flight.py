#!/usr/bin/env python3
"""A TLS 1.3 client that does something odd with its last flight (its Finished), the handshake
step a server may take on its event loop:
  pieces  sends it one byte, a few bytes, then the rest, with pauses; then GETs PATH and prints
          the reply's body
  forged  sends a record of garbage in its place; prints "closed" once the server has closed the
          connection (its alert, if any, is read and dropped)
  stall   sends nothing after the server's flight; prints the whole seconds until the server
          closed the connection
usage: tls_last_flight.py PORT CAFILE MODE [PATH]
Exits 1 on any failure, with the reason on standard error."""

import socket
import sys
import time

import tls_flights


def until_closed(sock, limit):
    """Seconds until the peer closed (EOF or reset), reading and dropping what it sends."""
    start = time.time()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise TimeoutError(f"the server kept the connection open for {limit} s")
    return time.time() - start


def main():
    port, cafile, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    path = sys.argv[4] if len(sys.argv) > 4 else "/"
    c = tls_flights.connect(port, cafile, "localhost", tls13_only=True)
    sock = c[3]
    said = []

    def flight(number, data):
        if number == 0:
            sock.sendall(data)
            return True
        # The last flight: the server's flight has been read.
        if mode == "stall":
            said.append(str(int(until_closed(sock, 60))))
            return False
        if mode == "forged":
            sock.sendall(bytes([0x17, 0x03, 0x03, 0x00, 0x20]) + bytes(range(32)))
            until_closed(sock, 20)
            said.append("closed")
            return False
        tls_flights.send_in_pieces(sock, data)
        return True

    if tls_flights.handshake(c, flight):
        said.append(tls_flights.get(c, path, "localhost"))
    sys.stdout.write("\n".join(said) + ("\n" if mode != "pieces" else ""))


if __name__ == "__main__":
    tls_flights.run(main)
