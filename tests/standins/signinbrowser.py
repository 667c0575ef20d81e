# SPDX-License-Identifier: GPL-3.0-or-later
"""A test "browser" for the sign-in stand-in (oauthserver.py).

    signinbrowser.py code URL USER PASSWORD CAFILE [allow|deny]
        opens the authorization URL, submits the sign-in form and follows the
        redirect to the program's loopback listener; prints that page
    signinbrowser.py device VERIFY_URL CODE USER PASSWORD CAFILE [allow|deny]
        enters a device code at the verification page; prints the answer

Exit status 0 when every page answered 200.
"""

import html.parser
import ssl
import sys
import urllib.parse
import urllib.request


class FormReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action = ""
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.action = a.get("action", "")
        elif tag == "input" and a.get("type") == "hidden":
            self.fields[a.get("name", "")] = a.get("value", "")


def opener(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    return urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx))


def main(argv):
    if len(argv) >= 6 and argv[1] == "code":
        url, user, password, cafile = argv[2:6]
        action = argv[6] if len(argv) > 6 else "allow"
        web = opener(cafile)
        page = web.open(url, timeout=30).read().decode("utf-8", "replace")
        form = FormReader()
        form.feed(page)
        fields = dict(form.fields, user=user, password=password, action=action)
        target = urllib.parse.urljoin(url, form.action)
        # The redirect to http://127.0.0.1:<port>/ is followed as a browser would.
        answer = web.open(target, data=urllib.parse.urlencode(fields).encode(), timeout=30)
        sys.stdout.write(answer.read().decode("utf-8", "replace"))
        return 0
    if len(argv) >= 7 and argv[1] == "device":
        url, code, user, password, cafile = argv[2:7]
        action = argv[7] if len(argv) > 7 else "allow"
        fields = {"code": code, "user": user, "password": password, "action": action}
        answer = opener(cafile).open(url, data=urllib.parse.urlencode(fields).encode(), timeout=30)
        sys.stdout.write(answer.read().decode("utf-8", "replace"))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except urllib.error.HTTPError as e:
        sys.stdout.write(e.read().decode("utf-8", "replace"))
        sys.exit(1)
