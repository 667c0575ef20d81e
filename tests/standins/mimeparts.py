#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What a MIME reader sees in a message file: one line per part, in order.

    mimeparts.py FILE

Each line: depth, content type, charset, disposition, filename, Content-ID,
length and SHA-256 of the decoded payload (texts with their line ends as LF
and without trailing line ends, since a rebuilt text part may end its last
line where the source did not), then the reader's complaints (defects). Two
messages that give the same lines hold the same parts, texts and bytes.
"""

import email
import email.policy
import hashlib
import sys


def describe(part, depth, out):
    defects = ",".join(sorted(type(d).__name__ for d in part.defects))
    head = "%d %s" % (depth, part.get_content_type())
    if part.is_multipart():
        out.append("%s multipart defects=[%s]" % (head, defects))
        for sub in part.get_payload():
            describe(sub, depth + 1, out)
        return
    data = part.get_payload(decode=True) or b""
    if part.get_content_maintype() == "text":
        data = data.replace(b"\r\n", b"\n").rstrip(b"\n")
    out.append("%s charset=%s disp=%s name=%s cid=%s len=%d sha=%s defects=[%s]" % (
        head, part.get_content_charset(), part.get_content_disposition(), part.get_filename(),
        (part.get("Content-ID") or "").strip(), len(data), hashlib.sha256(data).hexdigest()[:16], defects))


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    out = []
    describe(msg, 0, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
