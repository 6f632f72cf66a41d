"""A loopback https proxy for the download tests: it answers CONNECT as a real proxy does
("200 Connection established", then a tunnel), and plays the far end's TLS itself with the
certificate it is given, in front of a plain http server on 127.0.0.1. So a client that asks
for https://any.name/ through it reaches the loopback server, and nothing is ever resolved
or reached beyond loopback.

    python connect_proxy.py --cert C --key K --upstream PORT --port-file F --log L

It listens on a free loopback port and writes the port to F once it listens. Each CONNECT is
one line of L: the target as the client named it.
"""
import argparse
import os
import selectors
import socket
import ssl
import threading


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def pump(a, b):
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    try:
        while True:
            for key, _ in sel.select():
                src, dst = key.fileobj, key.data
                # TLS may hold decrypted bytes beyond what select sees: drain them all
                while True:
                    try:
                        piece = src.recv(65536)
                    except ssl.SSLWantReadError:
                        break
                    if not piece:
                        return
                    dst.sendall(piece)
                    if not (isinstance(src, ssl.SSLSocket) and src.pending()):
                        break
    except OSError:
        return
    finally:
        sel.close()


def serve(conn, ctx, upstream, log):
    try:
        head = read_head(conn)
        if head is None:
            return
        parts = head.split("\r\n", 1)[0].split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with open(log, "a") as f:
            f.write(parts[1] + "\n")
        conn.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n")
        tls = ctx.wrap_socket(conn, server_side=True)
        far = socket.create_connection(("127.0.0.1", upstream))
        try:
            pump(tls, far)
        finally:
            far.close()
            tls.close()
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--upstream", "--port-file", "--log"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.replace(tmp, a.port_file)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, ctx, int(a.upstream), a.log), daemon=True).start()


if __name__ == "__main__":
    main()
