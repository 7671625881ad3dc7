#!/usr/bin/env python3
"""Network peers for the HTTP client tests, on 127.0.0.1 (standard library only).

    peers.py proxy PORT_FILE LOG_FILE [USER:PASSWORD]
        A forward proxy: CONNECT tunnels and absolute-form plain HTTP requests.
        Each request head is appended to LOG_FILE as JSON ({method, target,
        proxy_authorization}). With USER:PASSWORD it answers 407 unless the
        request carries that Basic credential.
    peers.py untrusted-tls PORT_FILE DIR
        An HTTPS server with a self-signed certificate for 127.0.0.1 made in DIR
        with openssl, answering every request with 200 {"token": "untrusted"}.

The listening port is written to PORT_FILE once the peer accepts connections.
SIGTERM stops it.
"""

import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import threading


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def relay(a, b):
    def pump(src, dst):
        try:
            while chunk := src.recv(65536):
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    threads = [threading.Thread(target=pump, args=pair, daemon=True) for pair in ((a, b), (b, a))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def serve_proxy(conn, log_file, credential):
    with conn:
        lines, rest = read_head(conn)
        if not lines:
            return
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        auth = headers.get("proxy-authorization")
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "target": target, "proxy_authorization": auth}) + "\n")
        if credential and auth != "Basic " + base64.b64encode(credential.encode()).decode():
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)), timeout=10)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            relay(conn, upstream)
            return
        # Absolute form: http://host[:port]/path
        rest_of_url = target.split("://", 1)[1]
        authority, _, path = rest_of_url.partition("/")
        host, _, port = authority.partition(":")
        upstream = socket.create_connection((host, int(port or 80)), timeout=10)
        kept = [l for l in lines[1:] if not l.lower().startswith(("proxy-", "connection:"))]
        head = [f"{method} /{path} HTTP/1.1"] + kept + ["Connection: close"]
        upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + rest)
        relay(conn, upstream)


def make_certificate(directory):
    cert, key = os.path.join(directory, "untrusted.crt"), os.path.join(directory, "untrusted.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=untrusted test server",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def serve_untrusted(conn, context):
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            read_head(tls)
            body = b'{"token": "untrusted"}'
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    except (ssl.SSLError, OSError):
        pass  # the client refused our certificate, which is the point


def main():
    mode, port_file = sys.argv[1], sys.argv[2]
    listener = socket.create_server(("127.0.0.1", 0))
    if mode == "proxy":
        log_file, credential = sys.argv[3], (sys.argv[4] if len(sys.argv) > 4 else None)
        handle = lambda conn: serve_proxy(conn, log_file, credential)
    elif mode == "untrusted-tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*make_certificate(sys.argv[3]))
        handle = lambda conn: serve_untrusted(conn, context)
    else:
        sys.exit(f"unknown mode {mode}")
    tmp = port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(tmp, port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
