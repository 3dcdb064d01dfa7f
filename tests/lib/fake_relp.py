#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A RELP collector for the forwarder's tests that refuses messages on
# purpose: it answers "500" to those that contain MARKER, the first TIMES
# times each is sent (TIMES -1: always; MARKER "": every message), and 200
# to the rest.  It writes its port to PORT_FILE, each message it took to
# STORED (one line each), and one line per connection to CONNECTIONS.
# MODE (optional) makes it a collector the forwarder must not trust:
# "garbage" answers "open" with bytes that are no RELP, "nosyslog" opens
# the session without offering the syslog command; "serverclose" and
# "garbage-later" take three messages of each session, then end it or
# answer the fourth with bytes that are no RELP; "hostile" refuses with
# terminal escape sequences in its answer's text, "abort=N" closes the
# connection in order on a message longer than N bytes (imrelp's oversizeMode
# "abort").  As imrelp, it ends a
# session ("0 serverclose 0") whose frames are not numbered 1, 2, 3, ...
# usage: fake_relp.py PORT_FILE STORED CONNECTIONS MARKER TIMES [MODE]
import os
import socket
import sys
import threading

port_file, stored_path, connections_path, marker, times = sys.argv[1:6]
marker = marker.encode()
times = int(times)
mode = sys.argv[6] if len(sys.argv) > 6 else ""
refused = {}  # message -> how often it was refused
lock = threading.Lock()


def frames(conn):
    """Yields (txnr, command, data) for each frame the client sends."""
    buf = b""
    while True:
        while True:
            # "TXNR SP COMMAND SP DATALEN [SP DATA] LF"
            parts = buf.split(b" ", 3)
            if len(parts) >= 3:
                txnr, command = parts[0], parts[1]
                rest = buf[len(txnr) + len(command) + 2:]
                digits = b""
                for c in rest:
                    if not chr(c).isdigit():
                        break
                    digits += bytes([c])
                if digits and len(rest) > len(digits):
                    length = int(digits)
                    start = len(digits) + (1 if length else 0)
                    if len(rest) >= start + length + 1:
                        yield int(txnr), command.decode(), rest[start:start + length]
                        buf = rest[start + length + 1:]
                        continue
            break
        more = conn.recv(65536)
        if not more:
            return
        buf += more


def answer(conn, txnr, text):
    conn.sendall(b"%d rsp %d %s\n" % (txnr, len(text), text))


def serve(conn):
    try:
        take(conn)
    except OSError:
        pass  # the forwarder gave the session up


def take(conn):
    with conn, open(stored_path, "ab", buffering=0) as stored:
        expected = 1
        taken = 0
        for txnr, command, data in frames(conn):
            if txnr != expected:
                conn.sendall(b"0 serverclose 0\n")
                return
            expected += 1
            if command == "open" and mode == "garbage":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
            elif command == "open" and mode == "nosyslog":
                answer(conn, txnr, b"200 OK\nrelp_version=0\nrelp_software=fake\ncommands=")
            elif command == "open":
                answer(conn, txnr, b"200 OK\nrelp_version=0\nrelp_software=fake\ncommands=syslog")
            elif command == "syslog" and taken == 3 and mode == "serverclose":
                conn.sendall(b"0 serverclose 0\n")
                return
            elif command == "syslog" and taken == 3 and mode == "garbage-later":
                conn.sendall(b"%d bogus\n" % txnr)
                return
            elif command == "syslog" and mode.startswith("abort=") and len(data) > int(mode[6:]):
                # Its end of the connection, in order, whatever else the
                # forwarder had sent meanwhile (closed unread, it would be a
                # reset, which says nothing about a message).
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
                return
            elif command == "syslog":
                taken += 1
                with lock:
                    n = refused.get(data, 0)
                    refuse = marker in data and (times < 0 or n < times)
                    if refuse:
                        refused[data] = n + 1
                if refuse:
                    answer(conn, txnr, b"500 \x1b]0;owned\x07 \x1b[2J \x1b[31m\xc2\x9b" if
                           mode == "hostile" else b"500 refused on purpose")
                else:
                    stored.write(data.replace(b"\n", b"#012") + b"\n")
                    answer(conn, txnr, b"200 OK")
            elif command == "close":
                answer(conn, txnr, b"")
                return


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % listener.getsockname()[1])
os.rename(port_file + ".tmp", port_file)
while True:
    conn, _ = listener.accept()
    with open(connections_path, "a") as f:
        f.write("connection\n")
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
