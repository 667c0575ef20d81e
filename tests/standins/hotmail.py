#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Stand-in for the Hotmail web-mail service, for the tests.

Serves, on one loopback port, plain HTTP and HTTPS (told apart by the first
byte a client sends) for every host name: the program reaches it through its
"ConnectTo" setting, so URLs keep the service's host names and ports 80/443.

    hotmail.py --store DIR --cert PEM --key KEY --port-file FILE
               [--start-host mail.live.com] [--login-host login.live.com]

The store holds one folder per account, named after its address:
    DIR/<address>/config    key=value lines (see Account below)
    DIR/<address>/msgs/     one file per message: "<order>_<id>.eml", oldest
                            first by order; the id is the service's message id
The store is read again at every sign-in, so a test may add messages between
runs. What the program did is written to DIR/admin.txt after every change,
one line per message: address TAB id TAB state, state being "unread",
"read" or "trash". Requests the stand-in could not make sense of are
appended to DIR/problems.txt (a test expects it to stay empty). DIR/service
and DIR/secrets.txt are described in webstandin.py; the login answer sets
the Secure cookie MSPSec, which must never come over plain HTTP. With the
start fault "formelsewhere" the page's own post address names another host,
which the program does not use.

Config keys: password, generation (classic | beta | betac), version (Beta's
"version" value), pagesize (list entries per page), fault (see FAULTS),
entities (1: Live message pages end lines in "&#13;&#10;"), today (1: BetaC
lands on TodayLight.aspx first), slowms (delay per 4 KB of a message page).
"""

import html
import sys
import time
import urllib.parse

from webstandin import StoreAccount, StoreService, WebHandler, serve

FAULTS = {
    "locked",        # the login answer names lockedout.srf
    "altemail",      # the login answer names uiAddAltEmail.srf
    "toobusy",       # the wsignin page redirects to /toobusy.html
    "fmshell",       # ... to /cgi-bin/fm_shell.asp?err=...
    "machinedown",   # ... to /cgi-bin/fm_shell.asp?content=machinedown
    "loginerror",    # ... to LoginError.aspx with an error page
    "fpperror",      # the Live list call answers HM.FppError(
    "notrailer",     # message pages end without "</pre>" and without "</"
    "shortbody",     # message pages one byte short of their Content-Length
    "nochunkend",    # message pages without the final chunk
    "emptyid",       # the list holds an entry with an empty id
    "nolistmark",    # the Live list answer lacks its marker
}

INBOX = "00000000-0000-0000-0000-000000000001"
TRASH = "00000000-0000-0000-0000-000000000002"
PWDPAD = "PcBsrXgaPmlxvtkEdrtWqbJtiwFfbIigdTpkuUdsp"

LIST1 = ("cn=Microsoft.Msn.Hotmail.MailBox&mn=GetFolderData&d=%2200000000-0000-0000-0000-000000000001%22,Date,9999,"
         "false,0,9999,21,%22%22,%22%22,true,false&v=1&mt=%mtVal%")
LIST2 = ("cn=Microsoft.Msn.Hotmail.MailBox&mn=GetFolderData&d=%2200000000-0000-0000-0000-000000000001%22,Date,9999,"
         "false,0,9999,0,%22%22,%22%22,true,false&v=1&mt=%mtVal%")
LIST3 = ("cn=%hmSvc%&mn=GetFolderData&d=%2200000000-0000-0000-0000-000000000001%22,Date,9999,false,0,9999,0,%22%22,"
         "%22%22,true,false&v=1&mt=%mtVal%")
MARK1 = "cn=Microsoft.Msn.Hotmail.MailBox&mn=MarkMessages&d=true,[%22%msgID%%22]&v=1&mt=%mtVal%"
MARK2 = "cn=%hmSvc%&mn=MarkMessages&d=true,[%22%msgID%%22]&v=1&mt=%mtVal%"
MOVE1 = ("cn=Microsoft.Msn.Hotmail.MailBox&mn=MoveMessages&d=%2200000000-0000-0000-0000-000000000001%22,%2200000000-"
         "0000-0000-0000-000000000002%22,[%22%msgID%%22],[{%22%5C%7C%5C%7C1%5C%7C0%5C%7C%5C%7C%5C%7C%5C%7C00000000-"
         "0000-0000-0000-000000000001%5C%7C632966328200200000%22,null}],null,null,0,false,Date,false,true&v=1&mt=%"
         "mtVal%")
MOVE2 = ("cn=Microsoft.Msn.Hotmail.MailBox&mn=MoveMessages&d=%2200000000-0000-0000-0000-000000000001%22,%2200000000-"
         "0000-0000-0000-000000000002%22,[%22%msgID%%22],[{%22%5C%7C%5C%7C1%5C%7C0%5C%7C%5C%7C%5C%7C%5C%7C00000000-"
         "0000-0000-0000-000000000001%5C%7C633058728969230000%22,null}],null,null,0,false,Date,false,true&v=1&mt=%"
         "mtVal%")
MOVE3 = ("cn=%hmSvc%&mn=MoveMessages&d=%2200000000-0000-0000-0000-000000000001%22,%2200000000-0000-0000-0000-"
         "000000000002%22,[%22%msgID%%22],[{%224%5C%7C0%5C%7C8C9B0B781AF7A10%5C%7C00000000-0000-0000-0000-"
         "000000000001%22,null}],null,null,0,false,Date,false,true&v=1&mt=%mtVal%")


def version_table(v):
    """(service class, list, mark, move, list marker, item marker, authuser) for a page version."""
    svc = "Microsoft.Msn.Hotmail.MailBox"
    if v < "_11.09.0000.0120":
        return svc, LIST1, MARK1, MOVE1, "HM.__0(", "HM.__24(", False
    if v == "_11.09.0000.0120":
        return svc, LIST2, MARK1, MOVE2, "HM.__2(", "HM.__26(", True
    if v <= "_11.09.0000.0126":
        return svc, LIST3, MARK2, MOVE2, "HM.__2(", "HM.__26(", True
    if v < "_12.0.1184.0809":
        return svc, LIST3, MARK2, MOVE2, "HM.__3(", "HM.__28(", True
    if v < "_12.4.0077.0222":
        return svc, LIST3, MARK2, MOVE3, "HM.__3(", "HM.__29(", True
    return "Microsoft.Msn.Hotmail.Ui.Fpp.MailBox", LIST3, MARK2, MOVE3, "HM.__26(", "HM.__24(", True


def fill(tmpl, svc, msg_id, mt):
    return tmpl.replace("%hmSvc%", svc).replace("%msgID%", msg_id).replace("%mtVal%", mt)


class Account(StoreAccount):
    def inbox(self):
        return [m for m in self.msgs if self.state.get(m[0]) != "trash"]

    def message(self, msg_id):
        for m in self.msgs:
            if m[0] == msg_id:
                return m[1]
        return None


class Service(StoreService):
    account_class = Account

    def __init__(self, store, start_host, login_host):
        super().__init__(store, start_host, login_host)
        self.pending = {}      # sign-in token -> Account
        self.ppft = set()


def escape_classic(msg):
    """A message as the classic page shows it: escaped, one line a line."""
    text = msg.decode("latin-1")
    return html.escape(text, quote=True).replace("&#x27;", "'")


class Handler(WebHandler):
    session_cookie = "HMSESS"
    secure_cookie = "MSPSec"

    def dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        host = self.host()
        svc = self.svc
        if host == svc.start_host and path == "/" and self.command == "GET":
            return self.start_page()
        if host == svc.login_host and path == "/ppsecure/post.srf":
            return self.login_post()
        if host == svc.login_host and path == "/LoginError.aspx":
            return self.send(200, '<html><body><div id="errorTitle">Sign-in is unavailable</div>'
                                  '<div id="errorText">The account is blocked by its owner.</div></body></html>')
        if path == "/mail/wsignin.srf":
            return self.wsignin()
        if path == "/toobusy.html":
            return self.send(200, "<html><body>Too busy</body></html>")
        if path == "/cgi-bin/fm_shell.asp":
            return self.send(200, "<html><body>Error</body></html>")
        acct = self.session()
        if acct is None:
            return self.refuse("no session")
        if path == "/default.aspx":
            return self.landing(acct)
        if path == "/ppsecure/loginmsn.srf":
            return self.send(200, "<html></html>", headers=[("Set-Cookie", "MSPProf=p1; path=/")])
        if path.startswith("/cgi-bin/"):
            return self.classic(acct, path)
        if path.startswith("/mail/"):
            return self.live(acct, path)
        return self.refuse("unknown page")

    # ---- login, all generations

    def start_page(self):
        self.svc.load()
        faults = self.svc.start_faults()
        if "basicauth" in faults:
            return self.challenge()
        if "escstatus" in faults:
            return self.escaped_status()
        post_host = self.svc.start_host if "formelsewhere" in faults else self.svc.login_host
        ppft = "PPFT%d" % self.svc.next_number()   # a form's token, no session value
        with self.svc.lock:
            self.svc.ppft.add(ppft)
        qs = "wa=wsignin1.0&rpsnv=11&ct=1&rver=5&wp=MBI&wreply=http:%2F%2F" + self.svc.start_host
        page = ("<html><head><script type=\"text/javascript\">\r\n"
                "var srf_uPost='https://%s/ppsecure/post.srf?%s';\r\n"
                "var xg_QS=\"decoy\"; var g_QS=\"%s\";\r\n"
                "var srf_sFT='<input type=\"hidden\" name=\"PPFT\" id=\"i0327\" value=\"%s\"/>';\r\n"
                "</script></head><body>Sign in</body></html>") % (post_host, qs, qs, ppft)
        self.send(200, page, headers=[("Set-Cookie", "MSPRequ=lt=1; path=/")])

    def login_post(self):
        form = urllib.parse.parse_qs(self.body(), keep_blank_values=True)
        f = {k: v[0] for k, v in form.items()}
        if self.command != "POST" or not self.secure:
            return self.refuse("login not posted over TLS")
        if self.q1("wa") != "wsignin1.0":
            return self.refuse("g_QS not passed on")
        if self.headers.get("Referer", "") != "http://%s/" % self.svc.start_host:
            return self.refuse("referer of the login post: %r" % self.headers.get("Referer"))
        with self.svc.lock:
            known = f.get("PPFT", "") in self.svc.ppft
            acct = self.svc.accounts.get(f.get("login", "").lower())
        if not known:
            return self.refuse("PPFT %r unknown" % f.get("PPFT"))
        passwd = f.get("passwd", "")
        want_pad = PWDPAD[:max(0, 41 - len(passwd))]
        if (f.get("PwdPad") != want_pad or f.get("PPSX") != "Pas" or f.get("LoginOptions") != "3"
                or "sec" not in f or "mspp_shared" not in f):
            return self.refuse("login fields %r" % sorted(f))
        if acct is None or passwd != acct.get("password"):
            return self.send(200, '<html><body>The e-mail address or password is incorrect. '
                                  '<a href="https://%s/login.srf?wa=wsignin1.0">Try again</a></body></html>'
                             % self.svc.login_host)
        if acct.fault("locked"):
            return self.send(200, '<html><body><a href="https://%s/lockedout.srf?id=2">Locked</a></body></html>'
                             % self.svc.login_host)
        if acct.fault("altemail"):
            return self.send(200, '<html><body><a href="https://%s/uiAddAltEmail.srf">Add</a></body></html>'
                             % self.svc.login_host)
        token = self.svc.token("T")
        with self.svc.lock:
            self.svc.pending[token] = acct
        # The automatic sign-in form: an absolute action, hidden fields (one
        # with characters that must be encoded), a box without a value.
        page = ('<html><body onload="document.fmHF.submit()">'
                '<form name="fmHF" id="fmHF" action="http://%s/mail/wsignin.srf?wa=wsignin1.0" method="post" '
                'target="_top"><input type="hidden" name="t" id="t" value="%s">'
                '<input type="hidden" name="pimstate" value="a b&amp;c">'
                '<input type="text" name="visible"></form></body></html>') % (self.svc.start_host, token)
        self.send(200, page, headers=[("Set-Cookie", "MSPAuth=%s; domain=.%s; path=/" % (token, "live.com")),
                                      ("Set-Cookie", "MSPSec=%s; domain=.live.com; path=/; Secure"
                                       % self.svc.token("Z"))])

    def wsignin(self):
        f = {k: v[0] for k, v in urllib.parse.parse_qs(self.body(), keep_blank_values=True).items()}
        with self.svc.lock:
            acct = self.svc.pending.pop(f.get("t", ""), None)
        if acct is None or f.get("pimstate") != "a b&amp;c" or "visible" in f:
            return self.refuse("sign-in form %r" % f)
        sid = self.svc.token("S")
        self.svc.secret(self.crumb(sid))
        with self.svc.lock:
            self.svc.sessions[sid] = acct
        gen = acct.get("generation", "classic")
        # Classic gets a relative link, the Live generations an absolute one.
        link = "/default.aspx?wa=wsignin1.0" if gen == "classic" else self.base() + "/default.aspx?wa=wsignin1.0"
        page = '<html><script>window.location.replace("%s");</script></html>' % link
        self.send(200, page, headers=[("Set-Cookie", "HMSESS=%s; path=/" % sid),
                                      ("Set-Cookie", "mt=MT%s; path=/" % sid)])

    def landing(self, acct):
        for fault, where in (("toobusy", "/toobusy.html"),
                             ("fmshell", "/cgi-bin/fm_shell.asp?err=Your%20mailbox%20is%20being%20moved&lc=1"),
                             ("machinedown", "/cgi-bin/fm_shell.asp?content=machinedown&err=x"),
                             ("loginerror", "https://%s/LoginError.aspx?error=80048821" % self.svc.login_host)):
            if acct.fault(fault):
                return self.redirect(where)
        gen = acct.get("generation", "classic")
        sid = self.cookies().get("HMSESS")
        if gen == "classic":
            page = ('<html><frameset><frame name="main" src="javascript:parent.go(&#39;http:\\x2f\\x2f%s'
                    '\\x2fcgi-bin\\x2fsbox?t=%s&amp;lc=1033&#39;)"></frameset>'
                    '<img src="/ppsecure/loginmsn.srf?id=2&amp;ru=x" width="1"></html>') % (self.host(), sid)
            return self.send(200, page)
        if gen == "betac":
            target = "TodayLight.aspx" if acct.get("today") == "1" else "InboxLight.aspx"
            return self.redirect("/mail/%s?n=%s&FolderID=%s" % (target, self.crumb(sid), INBOX))
        return self.send(200, '<html><script>var u = "/mail/mail.aspx?rru=inbox&n=1";</script></html>')

    def crumb(self, sid):
        return "9" + "".join(c for c in sid if c.isdigit())

    # ---- classic

    def classic(self, acct, path):
        sid = self.cookies().get("HMSESS")
        q = self.query()
        token = "A" + sid
        if path == "/cgi-bin/sbox":
            if self.q1("t") != sid or self.cookies().get("MSPProf") != "p1":
                return self.refuse("sbox without its token or cookie")
            return self.send(200, '<html><a href="/cgi-bin/hmhome?fti=yes&curmbox=%s&a=%s">Go</a></html>'
                             % ("F000000001", token))
        if path == "/cgi-bin/hmhome":
            return self.send(200, '<html><a href="/cgi-bin/HoTMaiL?curmbox=F000000004&a=%s">Trash</a> '
                             '<a href="/cgi-bin/HoTMaiL?curmbox=%s&a=">Odd</a> '
                             '<a href="/cgi-bin/HoTMaiL?curmbox=F000000001&a=%s&x=1">Inbox</a></html>'
                             % (token, "F000000001", token))
        if q.get("a", [""])[0] != token:
            return self.refuse("classic page without its token")
        if "/cgi-bin/hmhome?" not in (self.headers.get("Referer") or ""):
            return self.refuse("classic page without the inbox as referer")
        if path == "/cgi-bin/HoTMaiL":
            return self.classic_list(acct, token)
        if path == "/cgi-bin/getmsg":
            msg_id = self.q1("msg")
            msg = acct.message(msg_id)
            if msg is None or acct.state.get(msg_id) == "trash":
                return self.refuse("no message %r" % msg_id)
            if self.q1("_HMaction") == "move":
                if self.q1("tobox") != "F000000004":
                    return self.refuse("move to %r" % self.q1("tobox"))
                acct.state[msg_id] = "trash"
                self.svc.write_admin()
                return self.send(200, "<html>moved</html>")
            if self.q1("raw") != "0":
                acct.state[msg_id] = "read"
                self.svc.write_admin()
                return self.send(200, "<html>message</html>")
            page = ("<html><body><h1>Message</h1>\n<PRE>\n" + escape_classic(msg) + ("" if msg.endswith(b"\n") else "\n")
                    + "</PRE>\n</body></html>\n")
            if acct.fault("notrailer"):
                page = page[:page.index("</PRE>")]
            return self.send(200, page)
        return self.refuse("unknown classic page")

    def classic_list(self, acct, token):
        if self.q1("curmbox") != "F000000001" or self.q1("sort") != "date" or "wo" not in self.query():
            return self.refuse("list query")
        p = int(self.q1("page") or "0")
        size = int(acct.get("pagesize", "25"))
        inbox = list(reversed(acct.inbox()))
        rows = inbox[(p - 1) * size:p * size]
        out = ['<html><body><a href="javascript:HMFO(\'F000000001\')">Inbox</a> '
               '<a href="javascript:HMFO(\'F000000004\')">Trash</a>\n<table>']
        for i, (msg_id, _) in enumerate(rows):
            # Links ended by "&" and script calls ended by "'", as the pages mix them.
            if i % 2 == 0:
                out.append('<tr><td><a href="/cgi-bin/getmsg?msg=%s&start=0&curmbox=F000000001&a=%s">x</a></td></tr>'
                           % (msg_id, token))
            else:
                out.append("<tr><td onclick=\"G('getmsg?msg=%s')\">y</td></tr>" % msg_id)
        if acct.fault("emptyid") and p == 1:
            out.append('<tr><td><a href="/cgi-bin/getmsg?msg=&start=0">z</a></td></tr>')
        out.append("</table>")
        if p * size < len(inbox):
            out.append('<a href="/cgi-bin/HoTMaiL?page=%d&wo=&curmbox=F000000001&a=%s">Next</a>' % (p + 1, token))
        out.append("</body></html>")
        self.send(200, "\n".join(out))

    # ---- Live

    def live(self, acct, path):
        sid = self.cookies().get("HMSESS")
        gen = acct.get("generation")
        if path == "/mail/GetMessageSource.aspx":
            return self.message_source(acct)
        if gen == "beta":
            return self.beta(acct, path, sid)
        if gen == "betac":
            return self.betac(acct, path, sid)
        return self.refuse("live page for a classic account")

    def beta(self, acct, path, sid):
        version = acct.get("version", "_11.09.0000.0120")
        svc, lst, mark, move, list_mark, item_mark, needs_au = version_table(version)
        if path == "/mail/mail.aspx":
            return self.send(200, '<html><script src="ApplicationMain_%s.aspx?n=2"></script></html>' % version)
        if path.startswith("/mail/ApplicationMain_"):
            if not self.headers.get("Referer", "").startswith(self.base() + "/mail/mail.aspx?"):
                return self.refuse("application page referer")
            page = ('<html><script>var cfg = {"sessionidhash" : "H%s","version": "%s",'
                    '"authuser":"%s", "n":1};</script></html>') % (sid, version, acct.addr)
            return self.send(200, page)
        if path != "/mail/mail.fpp":
            return self.refuse("unknown beta page")
        cnmn = self.q1("cnmn")
        url = self.base() + self.path
        want_au = acct.addr if needs_au else ""
        if self.q1("a") != "H" + sid or self.q1("au") != want_au or self.q1("ptid") != "0":
            return self.refuse("fpp call query")
        if self.headers.get("Referer") != url:
            return self.refuse("fpp referer %r" % self.headers.get("Referer"))
        body = self.body()
        mt = self.cookies().get("mt", "")
        if cnmn == svc + ".GetFolderData":
            if body != fill(lst, svc, "", mt):
                return self.refuse("list body %r" % body)
            if acct.fault("fpperror"):
                return self.send(200, 'HM.FppError("Fpp", "The service is down for maintenance.", 3)')
            entries = []
            inbox = list(reversed(acct.inbox()))
            for i, (msg_id, _) in enumerate(inbox):
                # Quoted and unquoted ids, as the answers mix them.
                shown_id = ('"%s"' % msg_id) if i % 2 == 0 else msg_id
                entries.append('new %s%s,false,"subject %d",null)' % (item_mark, shown_id, i))
            if acct.fault("emptyid"):
                entries.insert(min(1, len(entries)), 'new %s"",false,"x",null)' % item_mark)
            marker = "" if acct.fault("nolistmark") else list_mark
            return self.send(200, 'new %s"%s",[%s])' % (marker, INBOX, ",".join(entries)), ctype="text/plain")
        for method, tmpl, state in (("MarkMessages", mark, "read"), ("MoveMessages", move, "trash")):
            if cnmn != svc + "." + method:
                continue
            msg_id = urllib.parse.unquote(body).split('["', 1)[-1].split('"]', 1)[0]
            if body != fill(tmpl, svc, msg_id, mt) or acct.message(msg_id) is None:
                return self.refuse("%s body %r" % (method, body))
            acct.state[msg_id] = state
            self.svc.write_admin()
            return self.send(200, "new HM.__0(true)", ctype="text/plain")
        return self.refuse("fpp method %r" % cnmn)

    def betac(self, acct, path, sid):
        crumb = self.crumb(sid)
        if self.q1("n") != crumb:
            return self.refuse("light page without its crumb")
        if path == "/mail/TodayLight.aspx":
            return self.send(200, '<html><a href="InboxLight.aspx?n=%s&FolderID=%s">Inbox</a></html>' % (crumb, INBOX))
        # Pages the program asks for itself carry the inbox page as referer
        # (the first one may be reached by a redirect from the sign-in).
        referer = self.headers.get("Referer", "")
        if "Light.aspx?" not in referer and (path != "/mail/InboxLight.aspx" or self.q1("Page")):
            return self.refuse("light page referer %r" % referer)
        if path == "/mail/InboxLight.aspx":
            p = int(self.q1("Page") or "1")
            size = int(acct.get("pagesize", "25"))
            inbox = list(reversed(acct.inbox()))
            rows = inbox[(p - 1) * size:p * size]
            out = ["<html><body><form><table>"]
            for msg_id, _ in rows:
                out.append('<tr><td><input type="checkbox" name="SelectedMessages" value="%s"></td></tr>' % msg_id)
            if acct.fault("emptyid") and p == 1:
                out.insert(2, '<tr><td><input type="checkbox" name="SelectedMessages" value=""></td></tr>')
            out.append("</table></form>")
            if p * size < len(inbox):
                link = "InboxLight.aspx?n=%s&FolderID=%s&Page=%d&SortBy=Date" % (crumb, INBOX, p + 1)
                if p % 2 == 0:
                    link = "/mail/" + link
                out.append('<a href="%s">Next</a>' % link)
            out.append("</body></html>")
            return self.send(200, "\n".join(out))
        if path == "/mail/ReadMessageLight.aspx":
            msg_id = self.q1("ReadMessageId")
            if acct.message(msg_id) is None or self.q1("FolderID") != INBOX:
                return self.refuse("light message %r" % msg_id)
            if self.q1("Action") == "DeleteMessage" and self.command == "GET":
                acct.state[msg_id] = "trash"
            elif self.command == "HEAD" and self.q1("Aux"):
                acct.state[msg_id] = "read"
            else:
                return self.refuse("light message request")
            self.svc.write_admin()
            return self.send(200, "<html>ok</html>")
        return self.refuse("unknown light page")

    def message_source(self, acct):
        msg_id = self.q1("msgid")
        msg = acct.message(msg_id)
        if msg is None or acct.state.get(msg_id) == "trash":
            return self.refuse("no message source %r" % msg_id)
        if self.headers.get("Referer") is not None:
            return self.refuse("message source with a referer")
        text = html.escape(msg.decode("latin-1"), quote=True)
        if acct.get("entities") == "1":
            text = text.replace("\r\n", "&#13;&#10;")
        page = ("<html><head><title>Source</title></head><body><div>Message source</div><pre>" + text
                + "</pre>").encode("latin-1")
        if acct.fault("notrailer"):
            page = page[:page.rfind(b"</pre>")].replace(b"</", b"<x/")
        slow = int(acct.get("slowms", "0"))
        if acct.fault("shortbody"):
            return self.send(200, page, length=len(page) + 1) or self.hang_up()
        # Chunked, in pieces of 4 KB.
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(0, len(page), 4096):
            piece = page[i:i + 4096]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            if slow:
                time.sleep(slow / 1000.0)
        if acct.fault("nochunkend"):
            # Keeps the connection open without the final chunk until the client goes.
            self.request.settimeout(20)
            try:
                self.request.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        self.wfile.write(b"0\r\n\r\n")

    def hang_up(self):
        self.wfile.flush()
        self.close_connection = True


def main():
    serve(Service, Handler, "mail.live.com", "login.live.com")


if __name__ == "__main__":
    sys.exit(main())
