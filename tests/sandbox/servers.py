#!/usr/bin/env python3
"""The sandbox's local web servers, in one threaded process.

HTTPS on port 443 of every address in tests/sandbox/hosts (one certificate
names them all), plus plain HTTP on 127.0.0.2:80 and HTTPS on 127.0.0.2:8443
so that tests have same-host origins with another scheme or port.

Every request is appended to $SANDBOX_STATE/requests.jsonl. Answers come from
$SANDBOX_STATE/responses.json when a test scripted the request, otherwise from
the defaults in `default_response`. Entry points in call order: `main` binds
the listeners and writes servers.ready; `Handler.handle_any` serves each
request. SIGTERM stops the process.
"""

import base64
import hashlib
import json
import mimetypes
import os
import re
import secrets
import select
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = os.environ["SANDBOX_STATE"]
WWW = os.path.realpath(os.environ["SANDBOX_WWW"])
HERE = os.path.dirname(os.path.abspath(__file__))

REQUESTS = os.path.join(STATE, "requests.jsonl")
REPORTS = os.path.join(STATE, "reports.jsonl")
RESPONSES = os.path.join(STATE, "responses.json")
# How far each scripted list has been consumed; deleting it restarts every list.
RESPONSES_USED = os.path.join(STATE, "responses.used.json")

APP_HOST = "app.ledgerkit.example"
API_HOST = "api.ledgerkit.example"
ERRORS_HOST = "errors.ledgerkit.example"
NOT_STATIC = {API_HOST, "releases.ledgerkit.example", ERRORS_HOST}
REFRESH_PATH = "/ledgerkit/api/v1/auth/refresh-token"
RELEASES_HOST = "releases.ledgerkit.example"
FEED_PATH = "/desktop/stable/latest.json"
# The error-tracking ingest: envelopes are recorded like every request and acknowledged.
ENVELOPE_PATH = re.compile(r"/api/[0-9]+/envelope/")

STOP = threading.Event()
FILE_LOCK = threading.Lock()  # one append or one read-modify-write at a time


def read_hosts():
    """Address -> names, from the same file the launcher mounts as /etc/hosts."""
    table = {}
    with open(os.path.join(HERE, "hosts"), encoding="utf-8") as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields:
                table.setdefault(fields[0], []).extend(fields[1:])
    return table


def site_dir(host):
    """Pages of a login or outside host live in their own folder of the web app."""
    if host == "other.example":
        return "other"
    for domain in ("idporten.no", "altinn.no"):
        if host == domain or host.endswith("." + domain):
            return domain.split(".")[0]
    if host in ("evilidporten.no", "xaltinn.no") or host.endswith(".evil.example"):
        return "lookalike"
    return None


def append_line(path, record):
    line = json.dumps(record, ensure_ascii=False) + "\n"
    with FILE_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(line)


def write_json_atomically(path, value):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def next_scripted(key, responses):
    """The next response of a scripted list; the last one repeats."""
    digest = hashlib.sha256(json.dumps(responses, sort_keys=True).encode()).hexdigest()
    with FILE_LOCK:
        try:
            with open(RESPONSES_USED, encoding="utf-8") as f:
                used = json.load(f)
        except (FileNotFoundError, ValueError):
            used = {}
        entry = used.get(key)
        index = entry["next"] if entry and entry["digest"] == digest else 0
        used[key] = {"digest": digest, "next": index + 1}
        write_json_atomically(RESPONSES_USED, used)
    return responses[min(index, len(responses) - 1)]


def envelope_id(body):
    """The event id from an envelope's header line, as the ingest answers it."""
    try:
        return json.loads(body.split(b"\n", 1)[0]).get("event_id")
    except (ValueError, AttributeError):
        return None


def under(root, relative):
    """`relative` inside `root`, or None when it escapes or does not exist."""
    path = os.path.realpath(os.path.join(root, relative.lstrip("/")))
    if os.path.commonpath([path, root]) != root:
        return None
    if os.path.isdir(path):
        path = os.path.join(path, "index.html")
    return path if os.path.isfile(path) else None


def content_type(path):
    kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
    return kind + "; charset=utf-8" if kind.startswith("text/") else kind


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LedgerkitSandbox/1"
    timeout = 60  # idle keep-alive connections

    def do_ANY(self):
        try:
            self.handle_any()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        except Exception as error:  # a fault here must show up in the test, not as a reset
            traceback.print_exc()
            self.close_connection = True
            self.send(500, {}, f"sandbox: {error!r}\n")

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_ANY

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s:%s %s\n" % (time.strftime("%H:%M:%S"), self.server.scheme,
                                            self.server.server_port, fmt % args))

    # Header values are sent as UTF-8 so that scripted download names reach the
    # client byte for byte, whatever they contain.
    def send_header(self, keyword, value):
        if not hasattr(self, "_headers_buffer"):
            self._headers_buffer = []
        self._headers_buffer.append(f"{keyword}: {value}\r\n".encode("utf-8", "surrogateescape"))
        if keyword.lower() == "connection":
            if value.lower() == "close":
                self.close_connection = True
            elif value.lower() == "keep-alive":
                self.close_connection = False

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        self.url_path = url.path or "/"
        host_header = self.headers.get("Host") or self.server.server_address[0]
        self.host = urllib.parse.urlsplit("//" + host_header).hostname or ""
        self.body = self.read_body()
        record = {
            "time": time.time(),
            "scheme": self.server.scheme,
            "host": self.host,
            "port": self.server.server_port,
            "method": self.command,
            "path": self.url_path,
            "query": url.query,
            "headers": [[name, value] for name, value in self.headers.items()],
        }
        try:
            record["body"] = self.body.decode("utf-8")
            record["body_base64"] = False
        except UnicodeDecodeError:
            record["body"] = base64.b64encode(self.body).decode("ascii")
            record["body_base64"] = True
        append_line(REQUESTS, record)

        scripted = self.lookup_script()
        if scripted is not None:
            self.send_scripted(scripted)
        else:
            self.default_response()

    def lookup_script(self):
        try:
            with open(RESPONSES, encoding="utf-8") as f:
                table = json.load(f)
        except FileNotFoundError:
            return None
        except ValueError as error:
            return {"status": 500, "body": f"sandbox: responses.json is not JSON: {error}\n"}
        for key in (f"{self.host}:{self.server.server_port} {self.command} {self.url_path}",
                    f"{self.host} {self.command} {self.url_path}"):
            responses = table.get(key)
            if isinstance(responses, dict):
                responses = [responses]
            if responses:
                return next_scripted(key, responses)
        return None

    def send_scripted(self, scripted):
        if scripted.get("delay"):
            STOP.wait(float(scripted["delay"]))
        if scripted.get("hang"):
            self.hang()
            return
        headers = {}
        body = scripted.get("body", "")
        if "json" in scripted:
            body = json.dumps(scripted["json"])
            headers["Content-Type"] = "application/json"
        if "file" in scripted:
            path = under(WWW, scripted["file"])
            if path is None:
                self.send(500, {}, f"sandbox: no file {scripted['file']!r} under the web app\n")
                return
            with open(path, "rb") as f:
                body = f.read()
            headers["Content-Type"] = content_type(path)
            headers["Cache-Control"] = "no-store"
        if "state_file" in scripted:
            path = under(os.path.realpath(STATE), scripted["state_file"])
            if path is None:
                self.send(500, {}, f"sandbox: no file {scripted['state_file']!r} in the state\n")
                return
            with open(path, "rb") as f:
                body = f.read()
            headers["Content-Type"] = "application/octet-stream"
        if "download" in scripted:
            body = scripted.get("body", f"sandbox download {scripted['download']}\n")
            headers["Content-Type"] = "application/octet-stream"
            headers["Content-Disposition"] = f'attachment; filename="{scripted["download"]}"'
        extra = scripted.get("headers", {})
        for name, value in (extra.items() if isinstance(extra, dict) else extra):
            for known in [k for k in headers if k.lower() == name.lower()]:
                del headers[known]
        self.send(int(scripted.get("status", 200)), headers, body,
                  list(extra.items()) if isinstance(extra, dict) else extra,
                  with_length=not scripted.get("no_length"),
                  pieces=scripted.get("pieces"), pause=float(scripted.get("piece_delay", 0)))

    def hang(self):
        """Answer nothing; return once the client goes away or the server stops."""
        self.close_connection = True
        while not STOP.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if not readable:
                continue
            try:
                if not self.connection.recv(4096):
                    return
            except ssl.SSLWantReadError:
                continue
            except OSError:
                return

    def default_response(self):
        host, path, method = self.host, self.url_path, self.command
        if host == API_HOST and path == REFRESH_PATH:
            if method == "POST":
                token = "sandbox-access." + secrets.token_urlsafe(24)
                self.send(200, {"Content-Type": "application/json"}, json.dumps({"token": token}))
                return
            if method == "DELETE":
                self.send(204, {}, "")
                return
        if host == ERRORS_HOST and method == "POST" and ENVELOPE_PATH.fullmatch(path):
            self.send(200, {"Content-Type": "application/json"}, json.dumps({"id": envelope_id(self.body)}))
            return
        if host == RELEASES_HOST and path == FEED_PATH and method == "GET":
            self.send(204, {}, "")  # no update, unless a test scripts one
            return
        if host in NOT_STATIC:
            self.send(404, {"Content-Type": "application/json"}, '{"error": "not found"}')
            return
        if path == "/__report":
            self.report()
        elif path.startswith("/download/") and method in ("GET", "HEAD"):
            name = urllib.parse.unquote(path[len("/download/"):])
            self.send(200, {"Content-Type": content_type(name),
                            "Content-Disposition": f'attachment; filename="{name}"'},
                      f"sandbox download {name}\n")
        elif method in ("GET", "HEAD"):
            self.static_file(urllib.parse.unquote(path))
        else:
            self.send(405, {"Allow": "GET, HEAD"}, "")

    def report(self):
        cors = {"Access-Control-Allow-Origin": "*"}
        if self.command == "OPTIONS":
            cors.update({"Access-Control-Allow-Methods": "POST",
                         "Access-Control-Allow-Headers": "Content-Type"})
            self.send(204, cors, "")
            return
        if self.command != "POST":
            self.send(405, {"Allow": "POST, OPTIONS"}, "")
            return
        text = self.body.decode("utf-8", "replace")
        try:
            body = json.loads(text)
        except ValueError:
            body = text
        append_line(REPORTS, {"time": time.time(), "host": self.host,
                              "scheme": self.server.scheme, "port": self.server.server_port,
                              "body": body})
        self.send(204, cors, "")

    def static_file(self, path):
        site = site_dir(self.host)
        roots = ([os.path.join(WWW, "sites", site)] if site else []) + [WWW]
        for root in roots:
            found = under(root, path)
            if found:
                with open(found, "rb") as f:
                    self.send(200, {"Content-Type": content_type(found),
                                    "Cache-Control": "no-store"}, f.read())
                return
        self.send(404, {"Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store"},
                  "not found\n")

    def send(self, status, headers, body, extra=(), with_length=True, pieces=None, pause=0.0):
        if isinstance(body, str):
            body = body.encode("utf-8")
        if status in (204, 304) or status < 200:
            body = b""
        self.send_response(status)
        named = {k.lower() for k in headers} | {k.lower() for k, _ in extra}
        if "content-type" not in named and body:
            headers["Content-Type"] = "text/plain; charset=utf-8"
        for name, value in list(headers.items()) + list(extra):
            self.send_header(name, value)
        if not with_length:
            self.close_connection = True  # the end of the body is the end of the connection
        elif "content-length" not in named and "transfer-encoding" not in named:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        # "pieces": byte counts sent one after another with "piece_delay" seconds between.
        for size in pieces or []:
            self.wfile.write(body[:size])
            self.wfile.flush()
            body = body[size:]
            STOP.wait(pause)
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, port, tls):
        self.scheme = "https" if tls else "http"
        self.tls = tls
        super().__init__((address, port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # client that never completes it holds up no one else.
        conn = request
        try:
            # As a hosted web server does: without it a response's body waits behind its
            # headers for the client's delayed ACK (~40 ms a response).
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls:
                request.settimeout(10)
                conn = self.tls.wrap_socket(request, server_side=True)
                conn.settimeout(None)
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            if conn is not request:
                conn.close()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, socket.timeout)):
            super().handle_error(request, client_address)


def main():
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(STATE, "tls", "server.crt"),
                        os.path.join(STATE, "tls", "server.key"))
    tls.set_alpn_protocols(["http/1.1"])

    listeners = [(address, 443, tls) for address in read_hosts()]
    listeners += [("127.0.0.2", 80, None), ("127.0.0.2", 8443, tls)]
    servers = [Server(address, port, context) for address, port, context in listeners]
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    with open(os.path.join(STATE, "servers.ready"), "w", encoding="utf-8") as f:
        f.write("".join(f"{s.scheme} {a}:{p}\n" for s, (a, p, _) in zip(servers, listeners)))
    sys.stderr.write(f"serving {len(servers)} listeners\n")
    sys.stderr.flush()
    while not STOP.wait(1):
        pass
    # Handler threads are daemons; a hanging request must not delay the exit.
    os._exit(0)


if __name__ == "__main__":
    main()
