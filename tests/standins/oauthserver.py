# SPDX-License-Identifier: GPL-3.0-or-later
"""Stand-in OAuth 2.0 sign-in service for the tests: HTTP and HTTPS on one
loopback port (the test CA's certificate for "localhost").

    oauthserver.py --store DIR --cert PEM --key KEY --port-file FILE

Endpoints (paths, any host):
    GET  /authorize       sign-in form (user, password, Allow / Deny) for the
                          code flow with PKCE; POST /authorize redirects to
                          the redirect_uri (http://127.0.0.1:<port>/ only)
                          with code and state, or error=access_denied
    POST /token           grant_type authorization_code (PKCE S256 checked),
                          refresh_token, and the device code grant
    POST /device          device authorization: device_code, user_code, ...
    GET  /device/verify   where the user enters the code (form); POST approves
    POST /introspect      RFC 7662 for Dovecot: token=... -> {"active": ...}

Strict as a real OpenID Connect server is:
    - /token and /device authenticate the client the one way it is
      registered with (client?...&method=): its secret in the form (post) or
      in an Authorization: Basic header of the form-encoded id and secret
      (basic, RFC 6749 2.3.1); a request that uses both ways is refused
    - the code flow gives a refresh token only for the scope offline_access
      asked for with prompt=consent (OpenID Connect Core 1.0, section 11)
    - with rotation on, a refresh token used a second time revokes every
      token of its user (reuse detection)

Test switches, plain GET on /admin/... answering text:
    user?name=N&password=P   adds a user
    issue?user=N             a refresh token for N, as after a sign-in
    access?user=N            an access token for N
    revoke?user=N            every token of N stops working
    expire                   every access token issued so far expires
    rotate?on=1|0            renew the refresh token on each refresh
    interval?n=S             device polling interval told to clients
    slowdown?n=K             the next K device polls answer slow_down
    lifetime?n=S             expires_in of new access tokens
    next?status=N&body=B     the next /token answer is exactly this
    count                    "endpoint grant N" lines of requests so far, and
                             "client <method> N" for each way a client
                             authenticated (post, basic, public)
    issued                   every live access and refresh token, one a line
    client?id=C&secret=S&method=post|basic
                             the client id (and secret) the service expects,
                             and how the secret comes (default post)
Problems (requests it could not make sense of) go to DIR/problems.txt.
"""

import base64
import hashlib
import html
import json
import os
import secrets
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstandin  # noqa: E402


class OAuthService:
    def __init__(self, store):
        self.store = store
        self.lock = threading.RLock()
        self.users = {}           # name -> password
        self.codes = {}           # code -> dict(user, client, redirect, challenge, scope)
        self.refresh = {}         # refresh token -> user
        self.access = {}          # access token -> user
        self.devices = {}         # device_code -> dict(user_code, state, user)
        self.client_id = "conveyo-test"
        self.client_secret = ""
        self.client_method = "post"
        self.rotated = {}         # refresh token renewed away -> user
        self.rotate = False
        self.interval = 0
        self.slowdown = 0
        self.lifetime = 3600
        self.next_answer = None
        self.counts = {}

    def append(self, name, text):
        with self.lock:
            with open(os.path.join(self.store, name), "a", encoding="utf-8") as f:
                f.write(text + "\n")

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def issue(self, user, with_refresh=True):
        with self.lock:
            out = {"access_token": "at-" + secrets.token_urlsafe(18), "token_type": "Bearer",
                   "expires_in": self.lifetime}
            self.access[out["access_token"]] = user
            if with_refresh:
                rt = "rt-" + secrets.token_urlsafe(18)
                self.refresh[rt] = user
                out["refresh_token"] = rt
            return out


class Handler(webstandin.WebHandler):
    takes_authorization = True   # client_secret_basic comes as a Basic login

    def form(self):
        return {k: v[0] for k, v in urllib.parse.parse_qs(self.body(), keep_blank_values=True).items()}

    def json_answer(self, status, obj):
        self.send(status, json.dumps(obj), ctype="application/json", headers=[("Cache-Control", "no-store")])

    def oauth_error(self, code, status=400):
        self.json_answer(status, {"error": code, "error_description": "stand-in: " + code})

    def text(self, body):
        self.send(200, body, ctype="text/plain")

    def dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        svc = self.svc
        if path.startswith("/admin/"):
            return self.admin(path[7:])
        if path == "/authorize":
            return self.authorize()
        if path == "/token" and self.command == "POST":
            return self.token()
        if path == "/device" and self.command == "POST":
            return self.device()
        if path == "/device/verify":
            return self.verify()
        if path == "/introspect" and self.command == "POST":
            svc.count("introspect")
            token = self.form().get("token", "")
            with svc.lock:
                user = svc.access.get(token)
            if user is None:
                return self.json_answer(200, {"active": False})
            return self.json_answer(200, {"active": True, "username": user, "scope": "mail"})
        self.problem("unknown path")
        self.send(404, "<html><body>Not found</body></html>")

    # ---- the code flow

    def authorize(self):
        svc = self.svc
        svc.count("authorize " + self.command)
        p = self.form() if self.command == "POST" else {k: v for k, v in
                                                        ((k, self.q1(k)) for k in self.query().keys())}
        redirect = p.get("redirect_uri", "")
        if (p.get("client_id") != svc.client_id or p.get("response_type") != "code"
                or not redirect.startswith("http://127.0.0.1:") or not p.get("state")
                or not p.get("code_challenge") or p.get("code_challenge_method") != "S256"):
            return self.refuse("bad authorization request")
        if self.command == "GET":
            hidden = "".join('<input type="hidden" name="%s" value="%s">' % (k, html.escape(v, quote=True))
                             for k, v in p.items())
            page = ('<html><body><h1>Sign in</h1><form method="post" action="/authorize">%s'
                    '<input name="user" value="%s"><input name="password" type="password">'
                    '<button name="action" value="allow">Allow</button>'
                    '<button name="action" value="deny">Deny</button></form></body></html>'
                    % (hidden, html.escape(p.get("login_hint", ""), quote=True)))
            return self.send(200, page)
        back = redirect + ("&" if "?" in redirect else "?")
        state = urllib.parse.quote(p["state"], safe="")
        if p.get("action") == "deny":
            return self.redirect(back + "error=access_denied&state=" + state)
        with svc.lock:
            if svc.users.get(p.get("user")) != p.get("password"):
                return self.send(200, "<html><body>Wrong user name or password.</body></html>")
            code = "c-" + secrets.token_urlsafe(12)
            # OpenID Connect Core 11: offline access only with the consent asked for.
            offline = ("offline_access" in p.get("scope", "").split()
                       and "consent" in p.get("prompt", "").split())
            svc.codes[code] = {"user": p["user"], "redirect": redirect, "challenge": p["code_challenge"],
                               "offline": offline}
        self.redirect(back + "code=" + code + "&state=" + state)

    def client_error(self, f):
        """None when the request authenticates the client as registered, else the OAuth error."""
        svc = self.svc
        basic = None
        auth = self.headers.get("Authorization", "")
        if auth[:6].lower() == "basic ":
            try:
                pair = base64.b64decode(auth[6:].strip(), validate=True).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                return "invalid_request"
            if ":" not in pair:
                return "invalid_request"
            basic = [urllib.parse.unquote_plus(x) for x in pair.split(":", 1)]
        if basic is not None and "client_secret" in f:
            return "invalid_request"      # two ways at once
        if basic is not None:
            method, (cid, secret) = "basic", basic
            if f.get("client_id", cid) != cid:
                return "invalid_request"
        else:
            cid, secret = f.get("client_id"), f.get("client_secret")
            method = "public" if secret is None else "post"
        if cid != svc.client_id:
            return "invalid_client"
        if svc.client_secret:
            if method != svc.client_method or secret != svc.client_secret:
                return "invalid_client"
        elif method != "public":
            return "invalid_client"
        svc.count("client " + method)
        return None

    def token(self):
        svc = self.svc
        f = self.form()
        grant = f.get("grant_type", "")
        svc.count("token " + grant)
        with svc.lock:
            canned, svc.next_answer = svc.next_answer, None
        if canned:
            return self.send(canned[0], canned[1], ctype="application/json")
        if not self.secure:
            return self.refuse("token request over plain http")
        bad = self.client_error(f)
        if bad:
            return self.oauth_error(bad, 401 if bad == "invalid_client" else 400)
        with svc.lock:
            if grant == "authorization_code":
                c = svc.codes.pop(f.get("code", ""), None)
                if c is None or c["redirect"] != f.get("redirect_uri"):
                    return self.oauth_error("invalid_grant")
                digest = hashlib.sha256(f.get("code_verifier", "").encode("ascii", "replace")).digest()
                if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != c["challenge"]:
                    return self.oauth_error("invalid_grant")
                return self.json_answer(200, svc.issue(c["user"], with_refresh=c["offline"]))
            if grant == "refresh_token":
                rt = f.get("refresh_token", "")
                user = svc.refresh.get(rt)
                if user is None:
                    thief = svc.rotated.get(rt)
                    if thief is not None:
                        self.revoke(thief)
                    return self.oauth_error("invalid_grant")
                out = svc.issue(user, with_refresh=svc.rotate)
                if svc.rotate:
                    del svc.refresh[rt]
                    svc.rotated[rt] = user
                return self.json_answer(200, out)
            if grant == "urn:ietf:params:oauth:grant-type:device_code":
                d = svc.devices.get(f.get("device_code", ""))
                if d is None:
                    return self.oauth_error("invalid_grant")
                if svc.slowdown > 0:
                    svc.slowdown -= 1
                    return self.oauth_error("slow_down")
                if d["state"] == "pending":
                    return self.oauth_error("authorization_pending")
                if d["state"] == "denied":
                    return self.oauth_error("access_denied")
                if d["state"] == "done":
                    return self.oauth_error("expired_token")
                d["state"] = "done"
                return self.json_answer(200, svc.issue(d["user"]))
        self.oauth_error("unsupported_grant_type")

    # ---- the device flow

    def device(self):
        svc = self.svc
        svc.count("device")
        f = self.form()
        bad = self.client_error(f)
        if bad:
            return self.oauth_error(bad, 401 if bad == "invalid_client" else 400)
        with svc.lock:
            dc = "d-" + secrets.token_urlsafe(12)
            uc = "%04d-%04d" % (secrets.randbelow(10000), secrets.randbelow(10000))
            svc.devices[dc] = {"user_code": uc, "state": "pending", "user": None}
        verify = self.base() + ":%d/device/verify" % self.server.server_address[1]
        self.json_answer(200, {"device_code": dc, "user_code": uc, "verification_uri": verify,
                               "expires_in": 600, "interval": svc.interval})

    def verify(self):
        svc = self.svc
        if self.command == "GET":
            return self.send(200, '<html><body><form method="post" action="/device/verify">'
                                  '<input name="code"><input name="user"><input name="password" type="password">'
                                  '<button name="action" value="allow">Allow</button>'
                                  '<button name="action" value="deny">Deny</button></form></body></html>')
        f = self.form()
        with svc.lock:
            for d in svc.devices.values():
                if d["user_code"] == f.get("code") and d["state"] == "pending":
                    if f.get("action") == "deny":
                        d["state"] = "denied"
                        return self.send(200, "<html><body>Refused.</body></html>")
                    if svc.users.get(f.get("user")) != f.get("password"):
                        return self.send(200, "<html><body>Wrong user name or password.</body></html>")
                    d["state"] = "approved"
                    d["user"] = f["user"]
                    return self.send(200, "<html><body>Signed in. Return to your device.</body></html>")
        self.send(200, "<html><body>Unknown code.</body></html>")

    def revoke(self, user):
        svc = self.svc
        with svc.lock:
            for table in (svc.refresh, svc.access):
                for tok in [t for t, u in table.items() if u == user]:
                    del table[tok]

    # ---- test switches

    def admin(self, what):
        svc = self.svc
        q = lambda k: self.q1(k)  # noqa: E731
        with svc.lock:
            if what == "user":
                svc.users[q("name")] = q("password")
            elif what == "issue":
                return self.text(svc.issue(q("user"))["refresh_token"])
            elif what == "access":
                return self.text(svc.issue(q("user"), with_refresh=False)["access_token"])
            elif what == "revoke":
                self.revoke(q("user"))
            elif what == "expire":
                svc.access.clear()
            elif what == "rotate":
                svc.rotate = q("on") == "1"
            elif what == "interval":
                svc.interval = int(q("n"))
            elif what == "slowdown":
                svc.slowdown = int(q("n"))
            elif what == "lifetime":
                svc.lifetime = int(q("n"))
            elif what == "next":
                svc.next_answer = (int(q("status")), q("body"))
            elif what == "client":
                svc.client_id, svc.client_secret = q("id"), q("secret")
                svc.client_method = q("method") or "post"
            elif what == "issued":
                return self.text("".join(t + "\n" for t in list(svc.access) + list(svc.refresh)))
            elif what == "count":
                return self.text("".join("%s %d\n" % kv for kv in sorted(svc.counts.items())))
            else:
                return self.refuse("unknown switch")
        self.text("ok\n")


class Service(OAuthService):
    def __init__(self, store, start_host, login_host):
        super().__init__(store)

    def load(self):
        pass


if __name__ == "__main__":
    webstandin.serve(Service, Handler, "localhost", "localhost")
