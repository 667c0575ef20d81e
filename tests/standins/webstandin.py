# SPDX-License-Identifier: GPL-3.0-or-later
"""What the web-mail stand-ins (hotmail.py, yahoo.py) share: the message store
of an account, the service's account table with its admin and problem files,
and an HTTP handler that serves plain HTTP and HTTPS on one loopback port.

Store layout (both services):
    DIR/<address>/config    key=value lines
    DIR/<address>/msgs/     one file per message: "<order>_<id>.eml", oldest
                            first by order; the id is the service's message id
    DIR/service             key=value lines for the whole service, read at
                            every start page: fault (comma-separated, see
                            START_FAULTS), faults of pages shown before a login
    DIR/admin.txt           address TAB id TAB state ("unread", "read" or
                            "trash"), rewritten after every change
    DIR/problems.txt        requests the stand-in could not make sense of, and
                            what a client must never send: an Authorization
                            header (no page asks for one but a hostile one), a
                            Secure cookie over plain HTTP
    DIR/secrets.txt         the session values handed out (cookies, tokens),
                            one a line, for tests that look for them in logs
"""

import argparse
import os
import secrets as random_tokens
import socket
import ssl
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StoreAccount:
    """One account's config and messages, read again by reload()."""

    def __init__(self, addr, folder):
        self.addr = addr
        self.folder = folder
        self.cfg = {}
        self.msgs = []        # [id, bytes] oldest first
        self.state = {}       # id -> unread | read | trash
        self.reload()

    def reload(self):
        cfg = {}
        with open(os.path.join(self.folder, "config"), encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if "=" in line:
                    k, v = line.split("=", 1)
                    cfg[k] = v
        self.cfg = cfg
        msgs = []
        mdir = os.path.join(self.folder, "msgs")
        if os.path.isdir(mdir):
            for name in sorted(os.listdir(mdir)):
                if not name.endswith(".eml") or "_" not in name:
                    continue
                msg_id = name[name.index("_") + 1:-4]
                with open(os.path.join(mdir, name), "rb") as f:
                    msgs.append([msg_id, f.read()])
                self.state.setdefault(msg_id, "unread")
        self.msgs = msgs

    def get(self, key, default=""):
        return self.cfg.get(key, default)

    def fault(self, name):
        return name in self.get("fault").split(",")


START_FAULTS = {
    "basicauth",      # the start page asks for a login with a Basic challenge
    "formelsewhere",  # the login form posts to another HTTPS host of the service
    "escstatus",      # the start page answers 503 with terminal escapes in its reason
}


class StoreService:
    """The accounts of the store (account_class each), keyed by lower-cased address."""

    account_class = StoreAccount

    def __init__(self, store, start_host, login_host):
        self.store = store
        self.start_host = start_host
        self.login_host = login_host
        self.lock = threading.RLock()
        self.accounts = {}
        self.sessions = {}     # session cookie -> the service's session state
        self.counter = 0

    def load(self):
        with self.lock:
            for name in os.listdir(self.store):
                folder = os.path.join(self.store, name)
                if not os.path.isfile(os.path.join(folder, "config")):
                    continue
                key = name.lower()
                if key in self.accounts:
                    self.accounts[key].reload()
                else:
                    self.accounts[key] = self.account_class(name, folder)
            self.write_admin()

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def token(self, prefix):
        """A session value, unguessable as a real one, recorded in secrets.txt."""
        value = "%s%d%04d%s" % (prefix, os.getpid() % 1000, self.next_number(), random_tokens.token_hex(6))
        self.secret(value)
        return value

    def secret(self, value):
        self.append("secrets.txt", value)

    def start_faults(self):
        """The faults of DIR/service, read again at every start page."""
        try:
            with open(os.path.join(self.store, "service"), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("fault="):
                        return set(line.strip()[6:].split(","))
        except FileNotFoundError:
            pass
        return set()

    def write_admin(self):
        with self.lock:
            lines = []
            for acct in self.accounts.values():
                for msg_id, _ in acct.msgs:
                    lines.append("%s\t%s\t%s\n" % (acct.addr, msg_id, acct.state.get(msg_id, "unread")))
            tmp = os.path.join(self.store, "admin.txt.tmp")
            with open(tmp, "w", encoding="utf-8") as f:
                f.writelines(lines)
            os.replace(tmp, os.path.join(self.store, "admin.txt"))

    def append(self, name, text):
        with self.lock:
            with open(os.path.join(self.store, name), "a", encoding="utf-8") as f:
                f.write(text + "\n")


class WebHandler(BaseHTTPRequestHandler):
    """Request helpers; a service's handler adds dispatch() and its pages."""

    protocol_version = "HTTP/1.1"
    server_version = "StandIn/1.0"
    svc = None              # the StoreService
    tls = None              # ssl.SSLContext
    session_cookie = ""     # the cookie that names a session
    secure_cookie = ""      # a cookie set with Secure: never to come over plain HTTP
    takes_authorization = False   # no web-mail page asks for a login header

    def setup(self):
        # HTTP and HTTPS on one port: a TLS client starts with a handshake record.
        try:
            self.request.settimeout(30)
            first = self.request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                self.request = self.tls.wrap_socket(self.request, server_side=True)
                self.secure = True
            else:
                self.secure = False
        except (OSError, ssl.SSLError):
            self.secure = False
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def base(self):
        return ("https://" if self.secure else "http://") + self.host()

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)

    def q1(self, name):
        return self.query().get(name, [""])[0]

    def cookies(self):
        jar = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                jar[k] = v
        return jar

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("latin-1") if n else ""

    def send(self, status, body=b"", ctype="text/html", headers=(), length=None):
        if isinstance(body, str):
            body = body.encode("latin-1")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def redirect(self, where, headers=()):
        self.send(302, "", headers=[("Location", where)] + list(headers))

    def session(self):
        with self.svc.lock:
            return self.svc.sessions.get(self.cookies().get(self.session_cookie))

    def problem(self, text):
        self.svc.append("problems.txt", "%s %s%s: %s" % (self.command, self.host(), self.path, text))

    def refuse(self, text):
        self.problem(text)
        self.send(400, "<html><body>Bad request</body></html>")

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def challenge(self):
        """A hostile page: asks for a login nobody should give it."""
        self.send(401, "<html><body>Log in</body></html>",
                  headers=[("WWW-Authenticate", 'Basic realm="%s"' % self.host())])

    def escaped_status(self):
        """A hostile status line: terminal escapes (title, clear screen, an 8-bit CSI) in its reason."""
        self.send_response(503, "\x1b]0;owned\x07\x1b[2J\x9b31mBusy")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def route(self):
        if self.headers.get("Authorization") and not self.takes_authorization:
            self.problem("Authorization header sent: %r" % self.headers.get("Authorization"))
        if not self.secure and self.secure_cookie and self.secure_cookie in self.cookies():
            self.problem("Secure cookie %s sent over plain HTTP" % self.secure_cookie)
        try:
            self.dispatch()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def serve(service_class, handler_class, start_host, login_host):
    """The command line both stand-ins take; serves until killed.

    --store DIR --cert PEM --key KEY --port-file FILE [--start-host H] [--login-host H]
    The port, chosen by the system, is written to FILE once the service listens.
    """
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--start-host", default=start_host)
    ap.add_argument("--login-host", default=login_host)
    a = ap.parse_args()
    svc = service_class(a.store, a.start_host, a.login_host)
    svc.load()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    handler_class.svc = svc
    handler_class.tls = ctx
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    httpd.daemon_threads = True
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(httpd.server_address[1]))
    os.replace(tmp, a.port_file)
    httpd.serve_forever()
