#!/usr/bin/env python3
"""A scripted stand-in for the enrolment service, for tests only.

Serves HTTPS on 127.0.0.1 (a free port, printed as the first line of standard
output), answers each path as the script file says and appends every request
(method, path, headers, body) as one JSON line to the log file before it
answers. With --proxy it is instead a plain CONNECT proxy that records each
tunnel and relays it, to loopback targets only (a reset on one end is passed
on as a reset); with --refuse it answers every CONNECT with 403 and a body.
With --plain it serves the script over plain HTTP, without TLS.

It ends when its standard input closes (the test went) or after --lifetime
seconds, whichever comes first.

Script: {"/path": answer or [answer, ...], ...}; the path is matched without
its query, and a list gives one answer per request in turn. An answer may hold:
  status, reason   the status line (default 200 and Python's phrase)
  headers          extra headers
  body             the body, text
  fill             instead of body: this many bytes of "x", sent in chunks
  chunked          send the body chunked (no Content-Length)
  cut              declare this many bytes more than are sent, then close
  stall            send the headers (declaring 100 bytes) and nothing more,
                   then wait this many seconds and close
  location         a Location header (for redirects)
  endless          send the body chunked, 64 KiB a chunk, until the client goes
  trickle          send the body chunked, one byte every this many seconds,
                   until the client goes
  delay            wait this many seconds before answering
  raw              instead of an answer: these bytes as they stand, then close
                   (with reset: then a TCP reset, once the client has them)
  reset            instead of an answer: close with a TCP reset
  issue            {"ca_cert", "ca_key", "chain": [...]}: make a certificate
                   for the request's PKCS10 with the openssl CLI and answer
                   {"Success": true, "Certificate", "Pkcs7"}, the bundle in
                   two Base64 layers with line feeds in both
"""

import argparse
import base64
import fcntl
import http.server
import json
import os
import random
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

LOG_LOCK = threading.Lock()


def record(log_path, entry):
    with LOG_LOCK:
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def abort(sock):
    """Closes with a reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def wait_sent(sock, limit=5.0):
    """Until the peer has acknowledged every byte: a reset discards the unsent."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0] == 0:
            return
        time.sleep(0.005)


def issue_bundle(spec, request_body):
    """The Base64 of the Base64 text of a PKCS#7 bundle for the request's key."""
    csr = json.loads(request_body)["PKCS10"]
    with tempfile.TemporaryDirectory() as tmp:
        csr_path = os.path.join(tmp, "req.pem")
        cert_path = os.path.join(tmp, "ee.pem")
        with open(csr_path, "w", encoding="ascii") as f:
            f.write(csr + "\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr_path, "-CA", spec["ca_cert"],
                        "-CAkey", spec["ca_key"], "-set_serial", str(random.randrange(1, 1 << 62)),
                        "-days", "30", "-out", cert_path], check=True, capture_output=True)
        args = ["openssl", "crl2pkcs7", "-nocrl", "-outform", "DER", "-certfile", cert_path]
        for c in spec.get("chain", []):
            args += ["-certfile", c]
        der = subprocess.run(args, check=True, capture_output=True).stdout
        with open(cert_path, encoding="ascii") as f:
            pem = f.read()
    inner = base64.encodebytes(der)          # line feeds every 76 characters
    outer = base64.encodebytes(inner).decode("ascii")
    return pem, outer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ssl.SSLError, OSError):
            self.close_connection = True

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        record(self.server.log_path, {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        })
        spec = self.server.script.get(path)
        if isinstance(spec, list):
            # A list answers one request each, in order; its last answer stays.
            with LOG_LOCK:
                spec = spec.pop(0) if len(spec) > 1 else spec[0]
        if spec is None:
            spec = {"status": 404, "body": "no script for " + path}
        time.sleep(spec.get("delay", 0))
        if "raw" in spec or spec.get("reset"):
            self.close_connection = True
            if "raw" in spec:
                self.wfile.write(spec["raw"].encode("latin-1"))
                self.wfile.flush()
                if not spec.get("reset"):
                    return
                wait_sent(self.connection)
            self.rfile.close()
            self.wfile.close()
            abort(self.connection)
            return

        headers = dict(spec.get("headers", {}))
        if "location" in spec:
            headers["Location"] = spec["location"]
        if "issue" in spec:
            try:
                pem, pkcs7 = issue_bundle(spec["issue"], body)
                payload = json.dumps({"Success": True, "Certificate": pem, "Pkcs7": pkcs7}).encode()
            except Exception as e:  # the request was not one we can sign
                payload = json.dumps({"Success": False, "Error": "test server: " + str(e)}).encode()
            headers["Content-Type"] = "application/json"
        else:
            payload = spec.get("body", "").encode("utf-8")

        self.send_response(spec.get("status", 200), spec.get("reason"))
        for k, v in headers.items():
            self.send_header(k, v)

        if "stall" in spec:
            self.send_header("Content-Length", "100")
            self.end_headers()
            deadline = time.monotonic() + spec["stall"]
            while time.monotonic() < deadline:
                time.sleep(0.05)
            self.close_connection = True
            return
        if "endless" in spec or "trickle" in spec:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.close_connection = True
            block = b"x" * 65536 if "endless" in spec else b"x"
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                self.wfile.flush()
                if "trickle" in spec:
                    time.sleep(spec["trickle"])
        if "fill" in spec or spec.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if "fill" in spec:
                left = spec["fill"]
                block = b"x" * 65536
                while left > 0:
                    part = block[:min(left, len(block))]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    left -= len(part)
            elif payload:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
            self.wfile.write(b"0\r\n\r\n")
            return
        if "cut" in spec:
            self.send_header("Content-Length", str(len(payload) + spec["cut"]))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = answer
    do_POST = answer


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread: a silent client holds only that one.
        request.settimeout(30)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(conn, client_address, self)

    def handle_error(self, request, client_address):
        pass


class PlainServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        record(self.server.log_path, {"method": line.split(" ")[0], "path": line.split(" ")[1] if " " in line else "",
                                      "headers": [], "body_b64": ""})
        parts = line.split(" ")
        host, _, port = parts[1].rpartition(":") if len(parts) > 1 else ("", "", "")
        if self.server.refuse:
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden")
            return
        if parts[0] != "CONNECT" or host not in ("127.0.0.1", "localhost"):
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        target = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.request, target]
        while True:
            ready, _, _ = select.select(ends, [], [], 30)
            if not ready:
                break
            for s in ready:
                other = target if s is self.request else self.request
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    abort(other)
                    return
                if not data:
                    target.close()
                    return
                other.sendall(data)
        target.close()


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--script")
    p.add_argument("--log", required=True)
    p.add_argument("--lifetime", type=float, default=120)
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--plain", action="store_true")
    a = p.parse_args()

    if a.proxy:
        server = ProxyServer(("127.0.0.1", 0), ProxyHandler)
        server.refuse = a.refuse
    elif a.plain:
        server = PlainServer(("127.0.0.1", 0), Handler)
        with open(a.script, encoding="utf-8") as f:
            server.script = json.load(f)
    else:
        server = TlsServer(("127.0.0.1", 0), Handler)
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(a.cert, a.key)
        with open(a.script, encoding="utf-8") as f:
            server.script = json.load(f)
    server.log_path = a.log
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    # Bounded run: ends with the test's pipe, or at the latest after the lifetime.
    deadline = time.monotonic() + a.lifetime
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if ready and not sys.stdin.buffer.read1(4096):
            break
    os._exit(0)


if __name__ == "__main__":
    main()
