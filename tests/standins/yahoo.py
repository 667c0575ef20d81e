#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Stand-in for the Yahoo web-mail service, for the tests.

Serves, on one loopback port, plain HTTP and HTTPS (told apart by the first
byte a client sends) for every host name: the program reaches it through its
"ConnectTo" setting, so URLs keep the service's host names and ports 80/443.

    yahoo.py --store DIR --cert PEM --key KEY --port-file FILE
             [--start-host mail.yahoo.com] [--login-host login.yahoo.com]

Hosts: the start page (login form) on the start host, the login post and the
sign-out on the login host, the classic pages on CLASSIC_HOST, the message
downloads of both generations redirected to DOWNLOAD_HOST, the mail
application and its SOAP service on SOAP_HOST.

The store holds one folder per account, named after its address:
    DIR/<address>/config    key=value lines (see below)
    DIR/<address>/msgs/     one file per message: "<order>_<id>.eml", oldest
                            first by order; the id is the service's message id
                            (classic: the short form, three "_" in it; the
                            list shows "S<session>_" + id, so the key changes
                            at every sign-in and only the short form stays)
The store is read again at every sign-in. What the program did is written to
DIR/admin.txt after every change, one line per message: address TAB id TAB
state ("unread", "read" or "trash"); each sign-out adds the address to
DIR/signouts.txt. Requests the stand-in could not make sense of are appended
to DIR/problems.txt (a test expects it to stay empty). DIR/service and
DIR/secrets.txt are described in webstandin.py; the login answer sets the
Secure cookie YSEC, which must come back with the (HTTPS) sign-out and never
over plain HTTP.

Config keys: password, generation (classic | soap), pagesize (classic list
entries per page), fault (comma-separated, see FAULTS), welcome (1: classic
login passes the "beta_welcome" form first), both (1: the login answer names
both the classic and the new application), textfrom (1: classic TEXT parts
start with the mailbox line too), crlf (1: classic downloads keep CR LF),
fromline (1: SOAP raw headers start with a mailbox line), hdrblank (1: SOAP
raw headers end with their empty line).
"""

import email
import email.policy
import html
import re
import sys
import urllib.parse

from webstandin import StoreAccount, StoreService, WebHandler, serve

FAULTS = {
    "newclassic",     # the main page is a "New Classic" inbox (no title with the user)
    "nocrumb",        # classic list pages without the ".crumb" field
    "noattach",       # classic downloads never carry "Content-Disposition: attachment"
    "noattach2",      # ... the first two HEADER attempts of a message lack it
    "nofrom",         # classic HEADER downloads without their "From " line
    "soapfault",      # ListMessages answers a SOAP fault with a detail
    "attachredirect", # attachment downloads redirect to a sign-in page
    "nowssid",        # the mail application page carries no wssid
}

CLASSIC_HOST = "us.f1.mail.yahoo.com"
DOWNLOAD_HOST = "us.f1.dl.mail.yahoo.com"
SOAP_HOST = "us.mg1.mail.yahoo.com"
FROM_LINE = "From sender@example.com Sat Jan  1 00:00:00 2005"

ENVELOPE = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsi="http://www.w3.org/1999/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/1999/XMLSchema" '
            'SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">')
BODIES = {
    "ListMessages": ('<SOAP-ENV:Body><m:ListMessages xmlns:m="urn:yahoo:ymws" startInfo="0" numInfo="9999" '
                     'numBody="0" startMid="0" numMid="9999"><sortKey>date</sortKey><sortOrder>down</sortOrder>'
                     '<filterBy></filterBy><fid>Inbox</fid><transform-markup>remove-javascript'
                     '</transform-markup></m:ListMessages></SOAP-ENV:Body>'),
    "GetMessageRawHeader": ('<SOAP-ENV:Body><m:GetMessageRawHeader xmlns:m="urn:yahoo:ymws"><mid>%mid%</mid>'
                            '<fid>Inbox</fid></m:GetMessageRawHeader></SOAP-ENV:Body>'),
    "GetMessage": ('<SOAP-ENV:Body><m:GetMessage xmlns:m="urn:yahoo:ymws"><mid>%mid%</mid><truncateAt>0'
                   '</truncateAt><fid>Inbox</fid></m:GetMessage></SOAP-ENV:Body>'),
    "FlagMessages": ('<SOAP-ENV:Body><m:FlagMessages xmlns:m="urn:yahoo:ymws"><fid>Inbox</fid><mid>%mid%</mid>'
                     '<setFlags read="1"></setFlags></m:FlagMessages></SOAP-ENV:Body>'),
    "MoveMessages": ('<SOAP-ENV:Body><m:MoveMessages xmlns:m="urn:yahoo:ymws"><sourceFid>Inbox</sourceFid>'
                     '<destinationFid>Trash</destinationFid><mid>%mid%</mid></m:MoveMessages></SOAP-ENV:Body>'),
}


class Account(StoreAccount):
    def __init__(self, addr, folder):
        self.tries = {}       # id -> HEADER download attempts
        super().__init__(addr, folder)

    def inbox(self):
        """Newest first, as the service lists."""
        return [m for m in reversed(self.msgs) if self.state.get(m[0]) != "trash"]

    def message(self, msg_id):
        for m in self.msgs:
            if m[0] == msg_id and self.state.get(msg_id) != "trash":
                return m[1]
        return None


class Session:
    def __init__(self, acct, number, svc):
        self.acct = acct
        self.number = number
        # With a dot, which the program sends URL-encoded.
        self.crumb = svc.token("Cr") + ".x"
        self.wssid = svc.token("Ws") + ".y"
        svc.secret(self.crumb)
        svc.secret(self.wssid)


class Service(StoreService):
    account_class = Account

    def __init__(self, store, start_host, login_host):
        super().__init__(store, start_host, login_host)
        self.forms = set()     # login form tokens handed out


def xml(text):
    return html.escape(text, quote=True).replace("&#x27;", "'")


def split_message(msg):
    """Header block (with its empty line) and body of a message's bytes."""
    for sep in (b"\r\n\r\n", b"\n\n"):
        at = msg.find(sep)
        if at >= 0:
            return msg[:at + len(sep)], msg[at + len(sep):]
    return msg, b""


def params_text(pairs):
    """Parameters as the service writes them: plain values unquoted."""
    out = []
    for k, v in pairs:
        if re.fullmatch(r"[A-Za-z0-9._-]+", v):
            out.append("%s=%s" % (k, v))
        else:
            out.append('%s="%s"' % (k, v.replace("\\", "\\\\").replace('"', '\\"')))
    return "; ".join(out)


def part_tags(msg):
    """The GetMessage part list of a parsed message: (partId, part) in order."""
    out = [("HEADER", None), ("TEXT", msg)]

    def walk(part, prefix):
        if not part.is_multipart():
            return
        for i, sub in enumerate(part.get_payload(), 1):
            pid = "%s%d" % (prefix, i)
            out.append((pid, sub))
            walk(sub, pid + ".")
    walk(msg, "")
    return out


def part_xml(pid, part):
    if part is None:
        return '<part partId="HEADER" type="x-unknown" subtype="" typeParams="" disposition="" dispParams="" ' \
               'encoding="" size="0"></part>'
    ctype = part.get_content_type()
    maintype, subtype = ctype.split("/", 1)
    tparams = [(k, v) for k, v in (part.get_params() or [])[1:]]
    disp = part.get_content_disposition() or ""
    dparams = []
    if part.get("Content-Disposition"):
        dparams = [(k, v) for k, v in part.get_params(header="content-disposition")[1:]]
    enc = (part.get("Content-Transfer-Encoding") or "").strip().lower()
    cid = (part.get("Content-ID") or "").strip()
    attrs = [("partId", pid), ("type", maintype), ("subtype", subtype), ("typeParams", params_text(tparams)),
             ("disposition", disp), ("dispParams", params_text(dparams)), ("encoding", enc)]
    if cid:
        attrs.append(("contentId", cid))
    tag = "<part " + " ".join('%s="%s"' % (k, xml(v)) for k, v in attrs) + ">"
    if maintype == "text":
        text = (part.get_payload(decode=True) or b"").decode("latin-1").replace("\r\n", "\n")
        tag += "<text>" + xml(text) + "</text>"
    return tag + "</part>"


class Handler(WebHandler):
    session_cookie = "YSESS"
    secure_cookie = "YSEC"

    def dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        host = self.host()
        svc = self.svc
        if host == svc.start_host and path == "/" and self.command == "GET":
            return self.start_page()
        if host == svc.login_host and path == "/config/login":
            if self.q1("logout") == "1":
                return self.sign_out()
            if self.command == "POST":
                return self.login_post()
            return self.send(200, "<html><body>Sign in again</body></html>")
        sess = self.session()
        if sess is None:
            return self.refuse("no session")
        if host == CLASSIC_HOST and path.startswith("/ym/"):
            return self.classic(sess, path)
        if host in (CLASSIC_HOST, DOWNLOAD_HOST) and path == "/ya/download":
            return self.download(sess)
        if host in (SOAP_HOST, DOWNLOAD_HOST) and path == "/ya/download/":
            return self.attachment(sess)
        if host == SOAP_HOST and path == "/dc/launch":
            return self.launch(sess)
        if host == SOAP_HOST and path == "/ws/mail/v1/soap":
            return self.soap(sess)
        return self.refuse("unknown page")

    # ---- login

    def start_page(self):
        self.svc.load()
        faults = self.svc.start_faults()
        if "basicauth" in faults:
            return self.challenge()
        if "escstatus" in faults:
            return self.escaped_status()
        post_host = CLASSIC_HOST if "formelsewhere" in faults else self.svc.login_host
        token = "U%d" % self.svc.next_number()
        with self.svc.lock:
            self.svc.forms.add(token)
        page = ('<html><head><title>Sign in to Yahoo!</title></head><body>\r\n'
                '<form method="post" action="https://%s/config/login?" autocomplete="off" name="login_form">\r\n'
                '<input type="hidden" name=".tries" value="1">\r\n'
                '<input type="hidden" name=".src" value="ym">\r\n'
                '<input type="hidden" name=".md5" value="">\r\n'
                '<input type="hidden" name=".u" value="%s">\r\n'
                '<input type="hidden" name=".done" value="http://%s">\r\n'
                '<input name="LOGIN" id="username" value="" size="17" type="text">\r\n'
                '<input name="passwd" id="passwd" value="" size="17" type="password">\r\n'
                '<input type="submit" value="Sign In" name=".save">\r\n'
                '</form></body></html>') % (post_host, token, self.svc.start_host)
        self.send(200, page, headers=[("Set-Cookie", "B=b%s; domain=.yahoo.com; path=/" % token)])

    def login_post(self):
        f = {k: v[0] for k, v in urllib.parse.parse_qs(self.body(), keep_blank_values=True).items()}
        if not self.secure:
            return self.refuse("login not posted over TLS")
        if self.headers.get("Referer", "") != "http://%s/" % self.svc.start_host:
            return self.refuse("referer of the login post: %r" % self.headers.get("Referer"))
        with self.svc.lock:
            known = f.get(".u", "") in self.svc.forms
        want = {".tries", ".src", ".md5", ".u", ".done", "LOGIN", "passwd"}
        if not known or set(f) != want or f[".done"] != "http://" + self.svc.start_host:
            return self.refuse("login fields %r" % sorted(f))
        acct = None
        with self.svc.lock:
            for a in self.svc.accounts.values():
                if a.addr.split("@")[0].lower() == f["LOGIN"].lower():
                    acct = a
        if acct is None or f["passwd"] != acct.get("password"):
            return self.send(200, '<html><body><div class="yregertxt">\r\n<strong>Invalid ID or password.</strong>'
                                  '<br>Please try again using your full Yahoo! ID.<p><a href="/forgot">Forgot your '
                                  'password?</a></p></div></body></html>')
        sess = Session(acct, self.svc.next_number(), self.svc)
        sid = self.svc.token("Y")
        with self.svc.lock:
            self.svc.sessions[sid] = sess
        classic = "http://%s/ym/login?.rand=r%d" % (CLASSIC_HOST, sess.number)
        launch = "http://%s/dc/launch?.rand=r%d&.intl=us" % (SOAP_HOST, sess.number)
        if acct.get("generation", "classic") == "soap":
            links = '"%s"' % launch
        elif acct.get("both") == "1":
            links = '"%s" or "%s"' % (classic, launch)
        else:
            links = '"%s"' % classic
        page = '<html><script>var next = %s; window.location.replace(next);</script></html>' % links
        self.send(200, page, headers=[("Set-Cookie", "YSESS=%s; domain=.yahoo.com; path=/" % sid),
                                      ("Set-Cookie", "YSEC=%s; domain=.yahoo.com; path=/; Secure"
                                       % self.svc.token("Z"))])

    def sign_out(self):
        sess = self.session()
        if sess is None:
            return self.refuse("sign-out without a session")
        if self.headers.get("Referer") != "%s://%s%s" % ("https" if self.secure else "http", self.host(), self.path):
            return self.refuse("sign-out referer %r" % self.headers.get("Referer"))
        if self.secure and self.secure_cookie not in self.cookies():
            return self.refuse("sign-out over HTTPS without the Secure cookie")
        with self.svc.lock:
            self.svc.sessions.pop(self.cookies().get("YSESS"), None)
        self.svc.append("signouts.txt", sess.acct.addr)
        self.send(200, "<html><body>Signed out</body></html>")

    # ---- classic pages

    def main_page(self, sess):
        acct = sess.acct
        if acct.fault("newclassic"):
            return self.send(200, '<html><head><title>Yahoo! Mail</title></head><body>'
                                  '<a href="/ym/ShowFolder?fid=Inbox">Inbox</a></body></html>')
        page = ('<html><head><title>Yahoo! Mail</title><title>Yahoo! Mail - %s</title></head><body>'
                '<a href="https://%s/config/login?logout=1&.src=ym&.intl=us">Sign Out</a></body></html>'
                % (acct.addr, self.svc.login_host))
        self.send(200, page)

    def classic(self, sess, path):
        acct = sess.acct
        if path == "/ym/login":
            if acct.get("welcome") == "1":
                return self.redirect("/ym/beta_welcome?.rand=w%d" % sess.number)
            return self.main_page(sess)
        if path == "/ym/beta_welcome":
            if self.command == "GET":
                return self.send(200, '<html><body><form method="post" action="try_mail">'
                                      '<input type="hidden" name=".crumb" value="%s">'
                                      '<input type="radio" name="newStatus" value="0">'
                                      '<input type="hidden" name="secondPass" value="0"></form></body></html>'
                                 % sess.crumb)
            f = {k: v[0] for k, v in urllib.parse.parse_qs(self.body(), keep_blank_values=True).items()}
            if f != {".crumb": sess.crumb, "newStatus": "1", "secondPass": "1"}:
                return self.refuse("welcome form %r" % f)
            return self.main_page(sess)
        if path == "/ym/ShowFolder" and self.command == "POST":
            return self.delete(sess)
        if path == "/ym/ShowFolder":
            return self.folder_page(sess)
        if path == "/ym/ShowLetter":
            key = self.q1("MsgId")
            msg_id = self.short(sess, key)
            if msg_id is None or acct.message(msg_id) is None or self.q1("bodyPart") != "HEADER":
                return self.refuse("letter %r" % key)
            acct.state[msg_id] = "read"
            self.svc.write_admin()
            return self.send(200, "<html><body>The letter</body></html>")
        return self.refuse("unknown classic page")

    def short(self, sess, key):
        prefix = "S%d_" % sess.number
        return key[len(prefix):] if key.startswith(prefix) else None

    def folder_page(self, sess):
        acct = sess.acct
        if self.q1("box") != "Inbox":
            return self.refuse("folder %r" % self.q1("box"))
        npos = int(self.q1("Npos") or "0")
        size = int(acct.get("pagesize", "20"))
        inbox = acct.inbox()
        pages = max(1, (len(inbox) + size - 1) // size)
        rows = []
        for msg_id, _ in inbox[npos * size:(npos + 1) * size]:
            key = "S%d_%s" % (sess.number, msg_id)
            rows.append('<tr><td><a href="/ym/ShowLetter?MsgId=%s&box=Inbox&Search=&Nhead=f&YY=31454&order=down'
                        '&sort=date&pos=0&view=a&head=b">Subject</a></td></tr>' % key)
        links = []
        for k in range(pages):
            if k != npos:
                links.append('<a href="/ym/ShowFolder?box=Inbox&Npos=%d&YY=8&order=down&sort=date&pos=0">%d</a>'
                             % (k, k + 1))
        crumb = "" if acct.fault("nocrumb") else '<input type="hidden" name=".crumb" value="%s">' % sess.crumb
        page = ('<html><head><title>Yahoo! Mail - %s</title></head><body>'
                '<input type="text" name="search" value="">'
                '<form name="messageList" method="post" action="/ym/ShowFolder?rb=Inbox&reset=1">%s'
                '<table>%s</table></form>%s</body></html>' % (acct.addr, crumb, "".join(rows), " ".join(links)))
        self.send(200, page)

    def delete(self, sess):
        f = {k: v[0] for k, v in urllib.parse.parse_qs(self.body(), keep_blank_values=True).items()}
        if self.q1("Npos") != "0" or self.headers.get("Proxy-Connection") != "Close" or self.headers.get("Referer"):
            return self.refuse("delete request headers")
        msg_id = self.short(sess, f.get("Mid", ""))
        if f.get(".crumb") != sess.crumb or f.get("DEL") != "1" or msg_id is None \
                or sess.acct.message(msg_id) is None:
            return self.refuse("delete form %r" % f)
        sess.acct.state[msg_id] = "trash"
        self.svc.write_admin()
        self.send(200, "<html><body>Moved</body></html>")

    def download(self, sess):
        acct = sess.acct
        part = self.q1("bodyPart")
        key = self.q1("MsgId")
        msg_id = self.short(sess, key)
        msg = acct.message(msg_id) if msg_id is not None else None
        if msg is None or part not in ("HEADER", "TEXT") or self.q1("box") != "Inbox":
            return self.refuse("download %r %r" % (key, part))
        ref = self.headers.get("Referer") or ""
        want = "http://%s/ym/ShowLetter?box=Inbox&PRINT=1&Nhead=f&toc=1&MsgId=%s&bodyPart=%s" % (
            CLASSIC_HOST, key, part)
        if ref != want:
            return self.refuse("download referer %r" % ref)
        if self.host() == CLASSIC_HOST:
            return self.redirect("http://%s%s" % (DOWNLOAD_HOST, self.path))
        if part == "HEADER":
            acct.tries[msg_id] = acct.tries.get(msg_id, 0) + 1
        if acct.fault("noattach") or (acct.fault("noattach2") and part == "HEADER" and acct.tries[msg_id] <= 2):
            return self.send(200, "<html><body>Try again later</body></html>")
        head, body = split_message(msg)
        sep = (FROM_LINE + "\n").encode()
        if part == "HEADER":
            data = (b"" if acct.fault("nofrom") else sep) + head
        else:
            # The service trims the body's last line end; the program ends the message itself.
            data = body[:-2] if body.endswith(b"\r\n") else body
            if acct.get("textfrom") == "1":
                data = sep + data
        if acct.get("crlf") != "1":
            data = data.replace(b"\r\n", b"\n")
        self.send(200, data, ctype="application/octet-stream",
                  headers=[("Content-Disposition", 'attachment; filename="%s-%s.txt"' % (msg_id, part))])

    # ---- the mail application and its SOAP service

    def launch(self, sess):
        wssid = "" if sess.acct.fault("nowssid") else "'wssid' : '%s'," % sess.wssid
        page = ('<html><head><title>Yahoo! Mail</title><script>\r\nvar kConfig = { %s \'appid\' : '
                '\'YahooMailRC\' };\r\n</script></head><body>Loading</body></html>' % wssid)
        self.send(200, page)

    def soap(self, sess):
        acct = sess.acct
        method = self.q1("m")
        req = self.body()
        own = "http://%s%s" % (self.host(), self.path)
        ref = self.headers.get("Referer") or ""
        if self.command != "POST" or method not in BODIES or self.q1("wssid") != sess.wssid \
                or self.q1("appid") != "YahooMailRC":
            return self.refuse("soap call %r" % method)
        if (self.headers.get("Content-Type") or "") != "text/xml":
            return self.refuse("soap content type %r" % self.headers.get("Content-Type"))
        if method == "ListMessages":
            if "/dc/launch?" not in ref:
                return self.refuse("list referer %r" % ref)
        elif ref != own:
            return self.refuse("soap referer %r" % ref)
        m = re.search(r"<mid>(.*?)</mid>", req)
        mid = m.group(1) if m else ""
        want = ENVELOPE + BODIES[method].replace("%mid%", mid) + "</SOAP-ENV:Envelope>\r\n"
        if req != want:
            return self.refuse("soap body %r" % req)
        if method == "ListMessages":
            if acct.fault("soapfault"):
                return self.answer("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client.ExpiredCredentials</faultcode>"
                                   "<faultstring>Session expired</faultstring><detail><code>EC-4001</code> "
                                   "Sign in again</detail></SOAP-ENV:Fault>")
            items = "".join('<messageInfo><mid>%s</mid><flags isRead="%d"/></messageInfo>'
                            % (xml(i), acct.state.get(i) == "read") for i, _ in acct.inbox())
            return self.answer('<ListMessagesResponse xmlns="urn:yahoo:ymws"><folder><fid>Inbox</fid></folder>'
                               '%s</ListMessagesResponse>' % items)
        msg = acct.message(mid)
        if msg is None:
            return self.refuse("no message %r" % mid)
        if method == "GetMessageRawHeader":
            head, _ = split_message(msg)
            text = head.decode("latin-1").replace("\r\n", "\n")
            if acct.get("hdrblank") != "1":
                text = text.rstrip("\n") + "\n"
            if acct.get("fromline") == "1":
                text = FROM_LINE + "\n" + text
            text = xml(text).replace("\n", "&#xA;")
            return self.answer('<GetMessageRawHeaderResponse xmlns="urn:yahoo:ymws"><mid>%s</mid>'
                               '<rawheaders>%s</rawheaders></GetMessageRawHeaderResponse>' % (xml(mid), text))
        if method == "GetMessage":
            parsed = email.message_from_bytes(msg, policy=email.policy.compat32)
            parts = "".join(part_xml(pid, p) for pid, p in part_tags(parsed))
            return self.answer('<GetMessageResponse xmlns="urn:yahoo:ymws"><message><mid>%s</mid>%s</message>'
                               '</GetMessageResponse>' % (xml(mid), parts))
        acct.state[mid] = "read" if method == "FlagMessages" else "trash"
        self.svc.write_admin()
        return self.answer("<%sResponse xmlns=\"urn:yahoo:ymws\"/>" % method)

    def answer(self, inner):
        text = ('<?xml version="1.0" encoding="UTF-8"?>' + ENVELOPE.replace("SOAP-ENV:encodingStyle", "x") +
                "<SOAP-ENV:Body>" + inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>")
        self.send(200, text, ctype="text/xml")

    def attachment(self, sess):
        acct = sess.acct
        mid, pid = self.q1("mid"), self.q1("pid")
        ref = self.headers.get("Referer") or ""
        if self.host() == SOAP_HOST:
            if ref != "http://%s%s" % (SOAP_HOST, self.path) or self.q1("fid") != "Inbox":
                return self.refuse("attachment request %r" % ref)
            if acct.fault("attachredirect"):
                return self.redirect("http://%s/config/login?.src=ym&.done=expired" % self.svc.login_host)
            return self.redirect("http://%s%s" % (DOWNLOAD_HOST, self.path))
        msg = acct.message(mid)
        if msg is None:
            return self.refuse("attachment of %r" % mid)
        parsed = email.message_from_bytes(msg, policy=email.policy.compat32)
        for p_id, part in part_tags(parsed):
            if p_id == pid and part is not None and not part.is_multipart():
                return self.send(200, part.get_payload(decode=True) or b"", ctype="application/octet-stream")
        return self.refuse("no part %r of %r" % (pid, mid))


def main():
    serve(Service, Handler, "mail.yahoo.com", "login.yahoo.com")


if __name__ == "__main__":
    sys.exit(main())
