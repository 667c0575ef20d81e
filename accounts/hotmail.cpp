// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/hotmail.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "accounts/acctcommon.h"
#include "accounts/websession.h"
#include "engine/alert.h"
#include "engine/bridge.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/http.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "protocols/smtp.h"

namespace {

// ---- templates and markers of the Live service calls

constexpr const char* kList1 =
    "cn=Microsoft.Msn.Hotmail.MailBox&mn=GetFolderData&d=%2200000000-0000-0000-0000-000000000001%22,Date,"
    "9999,"
    "false,0,9999,21,%22%22,%22%22,true,false&v=1&mt=%mtVal%";
// Same directory call as kList1 but for one field of its argument list; Hotmail_version gives it
// only to the version string equal to kAuthUserFrom. Each %name% placeholder is filled by
// Hotmail_fillTemplate; every other byte, including the already URL-encoded "%22" quotes, goes out
// as written.
constexpr const char* kList2 =
    "cn=Microsoft.Msn.Hotmail.MailBox&mn=GetFolderData&d=%2200000000-0000-0000-0000-000000000001%22,Date,"
    "9999,"
    "false,0,9999,0,%22%22,%22%22,true,false&v=1&mt=%mtVal%";
// The service class is the %hmSvc% placeholder here, so the same body serves kSvc and kSvcFpp. The
// literal is split inside "%22" only as adjacent string literals, which the compiler joins, so the
// escape reaches the server whole.
constexpr const char* kList3 =
    "cn=%hmSvc%&mn=GetFolderData&d=%2200000000-0000-0000-0000-000000000001%22,Date,9999,false,0,9999,0,%22%"
    "22,"
    "%22%22,true,false&v=1&mt=%mtVal%";
// The mark body with the service name written in; Hotmail_version gives it to the versions up to
// and including kAuthUserFrom, and kMark2 to all later ones.
constexpr const char* kMark1 =
    "cn=Microsoft.Msn.Hotmail.MailBox&mn=MarkMessages&d=true,[%22%msgID%%22]&v=1&mt=%mtVal%";
// The later mark body: the service name comes from the version through %hmSvc%, and %msgID% stands
// between two encoded quotes, so the id is sent as a quoted string.
constexpr const char* kMark2 = "cn=%hmSvc%&mn=MarkMessages&d=true,[%22%msgID%%22]&v=1&mt=%mtVal%";
// The move body for versions before kAuthUserFrom: it names the folder ending in 1, the folder
// ending in 2 (the same id as kTrashGuid) and the message id in brackets.
constexpr const char* kMove1 =
    "cn=Microsoft.Msn.Hotmail.MailBox&mn=MoveMessages&d=%2200000000-0000-0000-0000-000000000001%22,%"
    "2200000000-"
    "0000-0000-0000-000000000002%22,[%22%msgID%%22],[{%22%5C%7C%5C%7C1%5C%7C0%5C%7C%5C%7C%5C%7C%5C%"
    "7C00000000-"
    "0000-0000-0000-000000000001%5C%7C632966328200200000%22,null}],null,null,0,false,Date,false,true&v=1&mt=%"
    "mtVal%";
// Identical to kMove1 but for the long number inside its bracketed argument; Hotmail_version gives
// it from kAuthUserFrom up to, but not including, "_12.0.1184.0809".
constexpr const char* kMove2 =
    "cn=Microsoft.Msn.Hotmail.MailBox&mn=MoveMessages&d=%2200000000-0000-0000-0000-000000000001%22,%"
    "2200000000-"
    "0000-0000-0000-000000000002%22,[%22%msgID%%22],[{%22%5C%7C%5C%7C1%5C%7C0%5C%7C%5C%7C%5C%7C%5C%"
    "7C00000000-"
    "0000-0000-0000-000000000001%5C%7C633058728969230000%22,null}],null,null,0,false,Date,false,true&v=1&mt=%"
    "mtVal%";
// The move body from "_12.0.1184.0809" on, with its service name filled from the version like
// kList3 and kMark2.
constexpr const char* kMove3 =
    "cn=%hmSvc%&mn=MoveMessages&d=%2200000000-0000-0000-0000-000000000001%22,%2200000000-0000-0000-0000-"
    "000000000002%22,[%22%msgID%%22],[{%224%5C%7C0%5C%7C8C9B0B781AF7A10%5C%7C00000000-0000-0000-0000-"
    "000000000001%22,null}],null,null,0,false,Date,false,true&v=1&mt=%mtVal%";

// The service class filled into %hmSvc% and into fppUrl's cnmn parameter for every version before
// "_12.4.0077.0222".
constexpr const char* kSvc = "Microsoft.Msn.Hotmail.MailBox";
// The class used from "_12.4.0077.0222" on; fppUrl then asks for methods under this name.
constexpr const char* kSvcFpp = "Microsoft.Msn.Hotmail.Ui.Fpp.MailBox";
// The first version that needs the authuser value. Versions are compared with strcmp, so order is
// byte order: "_11.09.0000.0126" sorts after it because "0126" > "0120", and a version without the
// leading '_' sorts before every bound because the digits lie below '_' in ASCII, so it gets the
// oldest set.
constexpr const char* kAuthUserFrom = "_11.09.0000.0120";

// One of the two folder ids trashFolder accepts as the Trash; it is compared exactly, with case.
constexpr const char* kTrashGuid = "00000000-0000-0000-0000-000000000002";
// The login post's PwdPad field is the start of this text, as long as the text's length minus the
// password's: a password 10 bytes shorter than it sends its first 10 bytes, and a password as long
// or longer sends an empty pad.
constexpr const char* kPwdPad = "PcBsrXgaPmlxvtkEdrtWqbJtiwFfbIigdTpkuUdsp";
// In a light inbox page each message id follows this marker and runs up to the next double quote.
constexpr const char* kLightMarker = "name=\"SelectedMessages\" value=\"";

// ---- module state

struct HotmailState : WebSession {
    // hmCurMbox is the inbox's curmbox value and hmTrash the Trash id of the classic pages;
    // hmToken is sent as "a=" on classic and fpp calls and as "n=" on light pages; inboxUrl is the
    // referer of most later requests.
    std::string hmCurMbox, hmToken, hmTrash, inboxUrl;
    // 0 for the classic pages, 1 for the light pages, 2 for the mail.fpp calls; it picks the mark
    // and delete functions and, through Hotmail_ProcessMsg, kClassicOps for 0 and kLiveOps
    // otherwise.
    int32_t hmGeneration = 0;
    // Read by openBeta from the login page; hmAu stays empty unless ver.needsAuthUser.
    std::string hmVersion, hmAu;
    // Chosen by Hotmail_version from hmVersion; fppUrl, fppCall and listBeta take the service
    // name, templates and markers from it.
    HotmailVersion ver{};
    // Owned here: fetchPage deletes the previous reader before making the next, and freeState
    // deletes the last one.
    HotmailPageReader* reader = nullptr;
    // Cleared at the start of each readPiece, so the pointer handed to the relay holds only until
    // the next call.
    std::string piece;   // rebuilt message text handed to the relay
    // Once set, readPiece returns 0 without asking the HTTP client for more.
    bool pageEnded = false;
};

}   // namespace

// ---- message page decoding

struct HotmailPageReader {
    // Chooses how hotmailPage_feed splits lines and how hotmailPage_end treats the unfinished
    // tail.
    bool live = false;
    int phase = 0;        // 0 before the source, 1 in it, 2 after it
    std::string carry;    // the partial line carried to the next piece
    size_t scanned = 0;   // bytes of carry already searched for a line end
};

namespace {

// Valid only for a module set up by Hotmail_Init, whose state is a HotmailState stored as its
// WebSession base; the cast undoes that.
HotmailState* stateOf(AccountModule* m) { return static_cast<HotmailState*>(web_of(m)); }

// p is the WebSession pointer Hotmail_Init stored, so the two casts reverse that upcast before
// delete; the form and the page reader are released before the state that holds them.
void freeState(void* p) {
    auto* st = static_cast<HotmailState*>(static_cast<WebSession*>(p));
    if (!st) return;
    webFormFree(&st->form);
    hotmailPage_delete(st->reader);
    delete st;
}

// The length test comes first, so str_ncmpi over s.size() bytes never reads past the end of t;
// e.g. "<pre>\r\n" matches "<PRE>\r\n" but "<PRE> \r\n" does not.
bool equalCi(const std::string& s, const char* t) {
    return s.size() == strlen(t) && str_ncmpi(s.data(), t, s.size()) == 0;
}

// When the copy cannot be made the text is returned undecoded instead of failing.
std::string htmlDecoded(const std::string& s) {
    char* c = str_concat(s.c_str());
    if (!c) return s;
    HTMLText_decode(&c);
    return web_take(c);
}

// "&lt;", "&gt;", "&quot;" and "&amp;" of the classic page, in one walk
// (entities never overlap, so it equals replacing them one after another).
void decodeClassic(const std::string& line, std::string* out) {
    // Matched without case, so "&AMP;" decodes too.
    static const struct {
        const char* ent;
        char c;
    } kEnts[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    // The output is never scanned again, so "a&amp;lt;b" becomes "a&lt;b", not "a<b", the same as
    // replacing "&amp;" last.
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '&') {
            bool done = false;
            for (const auto& e : kEnts) {
                size_t n = strlen(e.ent);
                // The remaining-length test keeps the comparison inside the line; a lone '&' or an
                // unknown entity such as "&nbsp;" is copied as it is.
                if (line.size() - i >= n && str_ncmpi(line.data() + i, e.ent, n) == 0) {
                    *out += e.c;
                    i += n;
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        *out += line[i++];
    }
}

// The classic page holds the message between a "<PRE>" line and a "</PRE>" line, each alone on its
// line (feed adds the CR LF); only the lines between them are decoded into out, and a tag with
// other text on its line is taken as message text.
void classicLine(HotmailPageReader* r, const std::string& line, std::string* out) {
    if (r->phase == 0) {
        if (equalCi(line, "<PRE>\r\n")) r->phase = 1;
    } else if (r->phase == 1) {
        if (equalCi(line, "</PRE>\r\n"))
            r->phase = 2;
        else
            decodeClassic(line, out);
    }
}

// The light source may have "<pre>" and "</pre>" anywhere in a line; only the text after the first
// and before the second is kept, HTML-decoded.
void liveLine(HotmailPageReader* r, const std::string& line, std::string* out) {
    size_t from = 0;
    if (r->phase == 0) {
        size_t p = web_findCi(line, "<pre>");
        if (p == std::string::npos) return;
        r->phase = 1;
        // 5 is the length of "<pre>", so from points just past the tag.
        from = p + 5;
    }
    // Phase 2 means the source ended: later lines, including the rest of the page, are ignored.
    if (r->phase != 1) return;
    // The end may stand on the line that started the source.
    size_t q = web_findCi(line, "</pre>", from);
    if (q != std::string::npos) r->phase = 2;
    // q - from keeps the text before "</pre>"; with no closing tag the rest of the line is kept.
    std::string kept = line.substr(from, q == std::string::npos ? std::string::npos : q - from);
    if (!kept.empty()) *out += htmlDecoded(kept);
}

}   // namespace

// A new reader starts before the source (phase 0) with nothing carried.
HotmailPageReader* hotmailPage_new(int live) {
    auto* r = new HotmailPageReader;
    r->live = live != 0;
    return r;
}

void hotmailPage_delete(HotmailPageReader* r) { delete r; }

// Appends a piece to the carry, passes each complete line to classicLine or liveLine, and keeps
// the unfinished tail for the next call; scanned is where the line-end search resumes, so bytes
// already searched are not searched again.
void hotmailPage_feed(HotmailPageReader* r, const char* data, size_t n, std::string* out) {
    r->carry.append(data, n);
    std::string& c = r->carry;
    size_t start = 0;
    size_t i = r->scanned;
    if (!r->live) {
        // Lines end at LF; a CR before it goes, and every line gets CR LF.
        for (;;) {
            const void* lf = i < c.size() ? memchr(c.data() + i, '\n', c.size() - i) : nullptr;
            if (!lf) break;
            size_t at = static_cast<const char*>(lf) - c.data();
            // The CR is dropped only when it lies inside the current line (at > start);
            // "ab\r\ncd\n" gives the lines "ab\r\n" and "cd\r\n".
            size_t end = (at > start && c[at - 1] == '\r') ? at - 1 : at;
            classicLine(r, c.substr(start, end - start) + "\r\n", out);
            start = i = at + 1;
        }
        // Lines passed on are erased; the tail has no LF, so scanned skips it at the next call.
        c.erase(0, start);
        r->scanned = c.size();
        return;
    }
    // Lines end after CR LF or after "&#13;&#10;", whichever comes first:
    // either way an entity is never cut, and the tags are found whole.
    static const char kEntityEnd[] = "&#13;&#10;";
    const size_t kEntLen = sizeof kEntityEnd - 1;
    while (i < c.size()) {
        char ch = c[i];
        size_t lineEnd = 0;
        // A CR as the last byte is not a line end yet; scanned below leaves it to be searched
        // again once its LF may have come.
        if (ch == '\r' && i + 1 < c.size() && c[i + 1] == '\n')
            lineEnd = i + 2;
        else if (ch == '&' && c.size() - i >= kEntLen && c.compare(i, kEntLen, kEntityEnd) == 0)
            lineEnd = i + kEntLen;
        if (lineEnd) {
            // The line passed on includes its terminator, so liveLine keeps CR LF or the entities
            // for the decoder.
            liveLine(r, c.substr(start, lineEnd - start), out);
            start = i = lineEnd;
        } else {
            ++i;
        }
    }
    // Only the passed lines are erased; start stays 0 when no terminator was found and the whole
    // carry waits.
    c.erase(0, start);
    // A terminator may be split over two pieces: its first bytes are searched again.
    r->scanned = c.size() > kEntLen ? c.size() - kEntLen : 0;
}

// Flushes what is left in the carry at the end of the page and reports whether the source came
// whole: 0, or -1 with *why set when no start or no end of the source was seen. The reader is left
// empty either way.
int hotmailPage_end(HotmailPageReader* r, bool repaired, std::string* out, const char** why) {
    std::string& c = r->carry;
    if (!r->live) {
        // The classic page's last line may lack its LF; a lone trailing CR is dropped so "</PRE>"
        // can match.
        if (!c.empty() && c.back() == '\r') c.pop_back();
        if (r->phase == 1 && equalCi(c, "</PRE>")) r->phase = 2;
    } else if (!c.empty() && r->phase < 2) {
        // A whole closing tag in the tail: liveLine keeps the text before it and ends the source.
        if (web_findCi(c, "</pre>") != std::string::npos) {
            liveLine(r, c, out);
        } else {
            // The page ended inside its closing tag ("...</pr"): the source is
            // whole. Not so when the HTTP client only guessed the end from a
            // "</" it saw last: that may stand anywhere in the page.
            size_t lt = c.rfind("</");
            // The tail is at most 5 bytes of "</pre>" after its last "</" (a full tag would have
            // been found above). E.g. "abc</pr": lt is 3, 4 bytes remain and match "</pr", so
            // "abc</pre>\r\n" goes to liveLine and the source ends.
            bool inCloseTag = lt != std::string::npos && !repaired && c.size() - lt < 6 &&
                              str_ncmpi(c.data() + lt, "</pre>", c.size() - lt) == 0;
            if (inCloseTag)
                liveLine(r, c.substr(0, lt) + "</pre>\r\n", out);
            else if (r->phase == 0)
                liveLine(r, c, out);
        }
    }
    // Cleared before the result is decided, so a reader is never fed again with old bytes.
    c.clear();
    r->scanned = 0;
    if (r->phase == 0) {
        *why = "Message data header not found.";
        return -1;
    }
    if (r->phase == 1) {
        *why = "Message data trailer not found.";
        return -1;
    }
    return 0;
}

// ---- service versions and templates

HotmailVersion Hotmail_version(const char* v) {
    // Each test is tried in order and the first bound the version is under wins. E.g.
    // "_11.09.0000.0126" is neither under nor equal to kAuthUserFrom but is at most
    // "_11.09.0000.0126", so it gets kSvc, kList3, kMark2, kMove2 and needs the authuser value.
    if (strcmp(v, kAuthUserFrom) < 0) return {kSvc, kList1, kMark1, kMove1, "HM.__0(", "HM.__24(", false};
    if (strcmp(v, kAuthUserFrom) == 0) return {kSvc, kList2, kMark1, kMove2, "HM.__2(", "HM.__26(", true};
    if (strcmp(v, "_11.09.0000.0126") <= 0)
        return {kSvc, kList3, kMark2, kMove2, "HM.__2(", "HM.__26(", true};
    if (strcmp(v, "_12.0.1184.0809") < 0) return {kSvc, kList3, kMark2, kMove2, "HM.__3(", "HM.__28(", true};
    if (strcmp(v, "_12.4.0077.0222") < 0) return {kSvc, kList3, kMark2, kMove3, "HM.__3(", "HM.__29(", true};
    return {kSvcFpp, kList3, kMark2, kMove3, "HM.__26(", "HM.__24(", true};
}

// Fills the %hmSvc%, %msgID% and %mtVal% placeholders, matched without case, and returns a fresh
// copy. E.g. "[%22%msgID%%22]" with "abc": the first '%' starts no field name and is copied with
// "22", "%msgID%" becomes "abc", and the last "%22" is copied, giving "[%22abc%22]".
char* Hotmail_fillTemplate(const char* tmpl, const char* svc, const char* msgId, const char* mtVal) {
    // One walk: a value put in is never taken for a placeholder itself.
    const struct {
        const char* name;
        const char* value;
    } kFields[] = {{"%hmSvc%", svc}, {"%msgID%", msgId}, {"%mtVal%", mtVal}};
    std::string out;
    for (const char* p = tmpl; *p;) {
        bool filled = false;
        if (*p == '%') {
            for (const auto& f : kFields) {
                size_t n = strlen(f.name);
                // str_ncmpi stops at the end of p, so a template ending in "%hm" is not read past
                // its terminator.
                if (str_ncmpi(p, f.name, n) == 0) {
                    out += f.value;
                    p += n;
                    filled = true;
                    break;
                }
            }
        }
        if (!filled) out += *p++;
    }
    // The result is a new text the caller must free; an empty template gives an empty one.
    return str_concat(out.c_str());
}

// position is 1-based and clamped to 1. strnlen never reads further than position-1 bytes, so a
// text shorter than that gives an empty id: "abc" at position 5 is empty, while position 4 points
// at the terminator and HotmailMsgIDAt reads nothing there.
char* HotmailMsgID(int32_t position, const char* text, int) {
    if (position < 1) position = 1;
    if (strnlen(text, static_cast<size_t>(position - 1)) < static_cast<size_t>(position - 1))
        return str_concat("");
    return HotmailMsgIDAt(text + position - 1);
}

// Leading blanks are skipped, and the value up to the comma is taken with getValAt.
char* HotmailMsgIDAt(const char* at) {
    const char* p = at;
    while (*p == ' ') ++p;
    // An empty id ("" or nothing before the comma) is empty, not the text
    // up to the next quote or comma.
    if (*p == ',' || ((*p == '"' || *p == '\'') && p[1] == *p)) return str_concat("");
    return getValAt(p, ",");
}

namespace {

// A form post; an empty form goes out as the GETs do.
int32_t postForm(AccountModule* m, const std::string& url, const char* body) {
    // A form post with no fields is sent with the same content type as the GETs.
    const char* type = *body ? "application/x-www-form-urlencoded" : "text/xml";
    // The current page's URL becomes the referer; the answer's body is read.
    return web_request(m, "POST", url, web_headersWith(m->httpSession->url), body, type, true);
}

// E.g. ("page=", 3, "&wo=") gives "page=3&wo=", the link listClassic looks for.
std::string numbered(const char* prefix, int n, const char* suffix) {
    return prefix + std::to_string(n) + suffix;
}

}   // namespace

// 0 when the current page is none of the known error pages; otherwise sets the module's error text
// with web_setError and returns -1. The URL tests come first, so an error URL wins over an
// "HM.FppError(" call in the body.
int32_t Hotmail_ckServerError(AccountModule* m) {
    traceLabel = "Hotmail.ckServerError.enter";
    HttpSocket* h = m->httpSession;
    const char* url = h->url;
    const char* body = web_page(m);
    std::string text;
    if (str_stri(url, "/toobusy.html")) {
        text =
            "Server too busy.\r\nWe are experiencing higher than normal volume and are therefore unable to "
            "service your request at this time.  Wait a few minutes and try again.";
    } else if (str_stri(url, "/fm_shell.asp")) {
        text = "Error value not found.";
        // The err= value up to the next '&' is URL-decoded into the shown text.
        if (const char* e = str_stri(url, "err=")) {
            std::string v(e + 4, strcspn(e + 4, "&"));
            text = web_shown(web_take(url_decode(v.c_str())));
        }
        // A machinedown page replaces any err= text.
        if (str_stri(url, "content=machinedown"))
            text = "The server that holds your account information is temporarily unavailable.";
    } else if (str_stri(url, "/LoginError.aspx")) {
        std::string title = web_take(getKwdVal("\"errorTitle\"", ">", "=", "<", body));
        std::string detail = web_take(getKwdVal("\"errorText\"", ">", "=", "<", body));
        if (!title.empty()) text = web_shown(title) + "\r\n";
        text += web_shown(detail);
        // With neither title nor detail the error= value from the URL is shown after "Login
        // error".
        if (title.empty() && detail.empty()) {
            text = "Login error";
            std::string code = web_take(getKwdVal("error", "=", "?", "&", url));
            if (!code.empty()) text += " " + web_shown(code);
        }
    } else if (const char* f = str_stri(body, "HM.FppError(")) {
        text = "Error value not found.";
        const char* comma = strchr(f, ',');
        const char* q1 = comma ? strchr(comma, '"') : nullptr;
        const char* q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
        if (q2) text = web_shown(std::string(q1 + 1, q2));
    } else {
        return 0;
    }
    web_setError(h, std::string(acct_type()) + " server returned an error.", text);
    trace("Hotmail server error: %s", text.c_str());
    return -1;
}

namespace {

// ---- the queue: one id a line

void traceQueued(const char*, const char* uid) { trace("msgID: %s", uid); }

// ---- classic generation

int32_t markClassic(AccountModule* m, const char* id) {
    // The keep operation of the classic pages: a GET of the message page with the token and the
    // inbox as referer; its body is not read and the handles are closed at once.
    traceLabel = "Hotmail.MarkMsg";
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    std::string url = web_siteOf(h) + "/cgi-bin/getmsg?msg=" + id + "&imgsafe=n&a=" + st->hmToken;
    trace("HotmailMail.MarkMsg msgURL: %s", url.c_str());
    if (web_get(m, url, st->inboxUrl, false) < 0) return -1;
    http_closeHandles(h);
    return 0;
}

// The remove operation of the classic pages: the message page is asked to move the message to the
// folder hmTrash that listClassic found, the answer is checked for a server error, and
// web_setRemoved records the removal in the index.
int32_t delClassic(AccountModule* m, const char* id) {
    traceLabel = "Hotmail.DelMsg.enter";
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    // The index holds "D" already (set before the move is sent).
    traceLabel = "Hotmail.DelMsg.Update the index";
    traceLabel = "Hotmail.DelMsg.Delete Hotmail message";
    std::string url = web_siteOf(h) + "/cgi-bin/getmsg?msg=" + id + "&_HMaction=move&tobox=" + st->hmTrash +
                      "&a=" + st->hmToken;
    trace("HotmailMail.delMsg msgURL: %s", url.c_str());
    if (web_get(m, url, st->inboxUrl, false) < 0) return -1;
    traceLabel = "Hotmail.DelMsg.Close the http socket";
    http_closeHandles(h);
    if (web_check(m, Hotmail_ckServerError) < 0) return -1;
    traceLabel = "Hotmail.DelMsg.exit";
    // It changes the index status itself, which is why both operation sets declare marksIndex.
    return web_setRemoved(m, id);
}

// Starts reading a message page (its body is read piece by piece).
int32_t fetchPage(AccountModule* m, const std::string& url, const std::string& extra, bool live) {
    // Starts a message page without reading its body; on a server error page the handles are
    // closed and the page is dumped before the module's error result. On success a new reader,
    // fitted to the page kind, replaces the last one.
    HotmailState* st = stateOf(m);
    if (web_request(m, "GET", url, extra, "", "text/xml", false) < 0) return -1;
    if (Hotmail_ckServerError(m) < 0) {
        http_closeHandles(m->httpSession);
        webErrorDump(m);
        return webError(m);
    }
    // A fresh reader for each message, so no phase or carried bytes pass from one page to the
    // next.
    hotmailPage_delete(st->reader);
    st->reader = hotmailPage_new(live ? 1 : 0);
    st->pageEnded = false;
    return 0;
}

// The handle is the message id; the second identifier is not used.
int32_t fetchClassic(AccountModule* m, const char* id, const char*) {
    HotmailState* st = stateOf(m);
    std::string url =
        web_siteOf(m->httpSession) + "/cgi-bin/getmsg?msg=" + id + "&imgsafe=n&raw=0&a=" + st->hmToken;
    return fetchPage(m, url, web_headersWith(st->inboxUrl), false);
}

// The light and fpp generations both read the message source page, with no extra headers.
int32_t fetchLive(AccountModule* m, const char* id, const char*) {
    return fetchPage(m, web_siteOf(m->httpSession) + "/mail/GetMessageSource.aspx?msgid=" + id, "", true);
}

// The next piece of the rebuilt message (0 at its end).
int32_t readPiece(AccountModule* m, const char** data) {
    // Hands the relay the next piece of the rebuilt message, or 0 once the page ended and nothing
    // is left.
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    st->piece.clear();
    // A piece of the page may yield no message text (before the source or inside a line), so
    // reading goes on until some text came or the page ended.
    while (st->piece.empty() && !st->pageEnded) {
        if (st->reader->live) h->endRepair = 1;
        // At most 4096 bytes a read; the data is in h->data.
        int got = http_getData(h, 4096);
        if (got < 0) return webError(m);
        if (got == 0) {
            st->pageEnded = true;
            // The HTTP client repaired the end of a chunked page: hotmailPage_end then does not
            // trust a trailing "</".
            bool repaired = h->chunked && (!h->eof || h->eofCut);
            const char* why = nullptr;
            // A source without its start or end fails the message with the reader's reason.
            if (hotmailPage_end(st->reader, repaired, &st->piece, &why) < 0) return web_dataError(m, why);
            break;
        }
        hotmailPage_feed(st->reader, h->data.text, static_cast<size_t>(got), &st->piece);
    }
    // The last call after the final text returns 0, which ends the relay loop.
    if (st->piece.empty()) return 0;
    // The relay takes text: a NUL would cut the piece short.
    replaceNulls(st->piece.data(), st->piece.size());
    *data = st->piece.c_str();
    return static_cast<int32_t>(st->piece.size());
}

// ---- Live generations

std::string fppUrl(AccountModule* m, const char* method) {
    // E.g. for "MarkMessages":
    // "<site>/mail/mail.fpp?cnmn=<service>.MarkMessages&ptid=0&a=<token>&au=<authuser>", with au
    // empty for versions that need no authuser.
    HotmailState* st = stateOf(m);
    return web_siteOf(m->httpSession) + "/mail/mail.fpp?cnmn=" + st->ver.hmSvc + "." + method +
           "&ptid=0&a=" + st->hmToken + "&au=" + st->hmAu;
}

// A mail.fpp call: its own URL as the referer, the template as the body.
int32_t fppCall(AccountModule* m, const std::string& url, const char* tmpl, const char* id, bool readBody) {
    // The body is the template filled with the version's service name, id, and the mt cookie's
    // value; the request's own URL is sent as its referer. readBody says whether the answer's body
    // is read.
    HotmailState* st = stateOf(m);
    std::string mt = web_take(getCookie(m->httpSession, "mt"));
    std::string body = web_take(Hotmail_fillTemplate(tmpl, st->ver.hmSvc, id, mt.c_str()));
    std::string extra = "Accept: */*\r\nReferer: " + web_headerValue(url) + "\r\nConnection: Keep-Alive\r\n";
    return web_request(m, "POST", url, extra, body.c_str(), "application/x-www-form-urlencoded", readBody);
}

// id is appended straight after query, which ends in "ReadMessageId=", and the token follows as
// "n=".
std::string lightUrl(AccountModule* m, const char* query, const char* id) {
    return web_siteOf(m->httpSession) + "/mail/ReadMessageLight.aspx?" + query + id +
           "&n=" + stateOf(m)->hmToken;
}

// The keep operation of generation 2: a MarkMessages call with the version's mark body, whose
// answer is not read.
int32_t markBeta(AccountModule* m, const char* id) {
    traceLabel = "Hotmail.MarkMsgBeta";
    std::string url = fppUrl(m, "MarkMessages");
    trace("HotmailMail.MarkMsgBeta msgURL: %s", url.c_str());
    if (fppCall(m, url, stateOf(m)->ver.hmMarkBody, id, false) < 0) return -1;
    http_closeHandles(m->httpSession);
    return 0;
}

// The keep operation of generation 1: a HEAD request for the message's light page, so no body
// comes back.
int32_t markBetaC(AccountModule* m, const char* id) {
    traceLabel = "Hotmail.MarkMsgBetaC";
    std::string url = lightUrl(m,
                               "Aux=0%2c0%2c633063144769170000&FolderID=00000000-0000-0000-0000-000000000001&"
                               "InboxSortAscending=False&InboxSortBy=Date&ReadMessageId=",
                               id);
    if (web_request(m, "HEAD", url, web_headersWith(stateOf(m)->inboxUrl), "", "text/xml", false) < 0)
        return -1;
    http_closeHandles(m->httpSession);
    return 0;
}

// The remove operation of generation 2: a MoveMessages call with the version's move body; its
// answer is read so the server-error check can see it.
int32_t delBeta(AccountModule* m, const char* id) {
    traceLabel = "Hotmail.DelMsgBeta.enter";
    traceLabel = "Hotmail.DelMsgBeta.Update the index";
    traceLabel = "Hotmail.DelMsgBeta.Delete Hotmail message";
    std::string url = fppUrl(m, "MoveMessages");
    trace("HotmailMail.delMsgBeta msgURL: %s", url.c_str());
    if (fppCall(m, url, stateOf(m)->ver.hmMoveBody, id, true) < 0) return -1;
    if (web_check(m, Hotmail_ckServerError) < 0) return -1;
    traceLabel = "Hotmail.DelMsgBeta.exit";
    return web_setRemoved(m, id);
}

// The remove operation of generation 1: the light page's DeleteMessage action for the id, then the
// error check and the index update.
int32_t delBetaC(AccountModule* m, const char* id) {
    traceLabel = "Hotmail.DelMsgBetaC.enter";
    traceLabel = "Hotmail.DelMsgBetaC.Update the index";
    traceLabel = "Hotmail.DelMsgBetaC.Delete Hotmail message";
    std::string url = lightUrl(m,
                               "Action=DeleteMessage&FolderID=00000000-0000-0000-0000-000000000001&"
                               "InboxSortAscending=False&InboxSortBy=Date&ReadMessageId=",
                               id);
    if (web_get(m, url, stateOf(m)->inboxUrl, false) < 0) return -1;
    traceLabel = "Hotmail.DelMsgBetaC.Close the http socket";
    http_closeHandles(m->httpSession);
    if (web_check(m, Hotmail_ckServerError) < 0) return -1;
    traceLabel = "Hotmail.DelMsgBetaC.exit";
    return web_setRemoved(m, id);
}

// These adapt the AcctMsgOps signatures: the handle is the message id and the index identifier is
// ignored.
int32_t removeOp(AccountModule* m, const char* id, const char*) { return Hotmail_DelMsg(m, id); }
int32_t keepOp(AccountModule* m, const char* id, const char*) { return Hotmail_MarkMsg(m, id); }

// Each message is fetched, relayed, answered, marked and removed before the next, since ahead is
// null; marksIndex makes the forwarding loop wait for the mark before removeOp, whose index update
// would otherwise race it.
const AcctMsgOps kClassicOps = {
    web_splitId,
    web_refuseId,
    traceQueued,
    fetchClassic,
    readPiece,
    removeOp,
    keepOp,
    "Hotmail.OpenAccount.Get the mail list",
    "Hotmail.OpenAccount.Check for incomplete deletes",
    "Hotmail.ProcessMsg",
    "Hotmail.ProcessMsg.Get the message",
    "Hotmail.ProcessMsg.Send the envelope",
    "Hotmail.ProcessMsg.Relay the message",
    "Hotmail.ProcessMsg.Mark forwarded",
    true,
    nullptr,
};

// The same steps as kClassicOps but for fetchLive and its labels; used for generations 1 and 2.
const AcctMsgOps kLiveOps = {
    web_splitId,
    web_refuseId,
    traceQueued,
    fetchLive,
    readPiece,
    removeOp,
    keepOp,
    "Hotmail.OpenAccountBeta.Parse the directory",
    "Hotmail.OpenAccountBeta.Check for incomplete deletes",
    "Hotmail.ProcessMsgBeta",
    "Hotmail.ProcessMsgBeta.Get the message",
    "Hotmail.ProcessMsgBeta.Send the envelope",
    "Hotmail.ProcessMsgBeta.Relay the message",
    "Hotmail.ProcessMsgBeta.Mark forwarded",
    true,
    nullptr,
};

// Ends a listing (the Live services list the newest first), with the note
// on ids that could not be read.
int32_t endList(AccountModule* m, AcctListing* l, int emptyIds, bool live, const char* cleanupLabel,
                const char* exitLabel) {
    // One note for the listing when any id could not be read.
    if (emptyIds > 0) web_noteList(live);
    // The ops set follows live, which also tells web_endList the order of the listing.
    int32_t rc = web_endList(m, l, live ? &kLiveOps : &kClassicOps, live, cleanupLabel);
    if (rc == 0) traceLabel = exitLabel;
    return rc;
}

// Posts the version's directory body to GetFolderData, fails when the answer lacks the list
// marker, then lists the id after each item marker.
int32_t listBeta(AccountModule* m) {
    traceLabel = "Hotmail.OpenAccountBeta.Get the mail list";
    HotmailState* st = stateOf(m);
    AcctListing l;
    acct_startListing(m, threadState.mailIndex, &l);
    std::string url = fppUrl(m, "GetFolderData");
    // The list call has no message, so %msgID% is filled with "".
    int32_t rc = fppCall(m, url, st->ver.hmListBody, "", true);
    if (rc == 0) rc = web_check(m, Hotmail_ckServerError);
    if (rc < 0) {
        acct_freeListing(&l);
        return rc;
    }
    const char* text = web_page(m);
    trace("Hotmail.openAccountBeta Directory list:\r\n%s", text);
    if (!str_stri(text, st->ver.hmListMark)) {
        acct_freeListing(&l);
        return web_pageError(m, std::string("Error found in ") + acct_address() + " server data.",
                             "Message directory list data not found.");
    }
    traceLabel = "Hotmail.OpenAccountBeta.Parse the directory";
    int emptyIds = 0;
    // The first empty id stops the walk; the ids before it stay listed and the note is shown.
    size_t markLen = strlen(st->ver.hmItemMark);
    for (const char* at = str_stri(text, st->ver.hmItemMark); at;
         at = str_stri(at + markLen, st->ver.hmItemMark)) {
        std::string id = web_take(HotmailMsgIDAt(at + markLen));
        if (id.empty()) {
            emptyIds = 1;
            break;
        }
        trace("HotMail.openAccountBeta msgID: %s", id.c_str());
        // The id serves as both the server handle and the index identifier.
        web_listed(m, &l, id, id);
    }
    return endList(m, &l, emptyIds, true, "Hotmail.OpenAccountBeta.Check for incomplete deletes",
                   "Hotmail.OpenAccountBeta.exit");
}

// Lists the light inbox page by page: the first page from the link on the current page unless the
// current page is the inbox already, each next one from its "&Page=" link. Ids are gathered across
// pages in one listing.
int32_t openBetaC(AccountModule* m) {
    traceLabel = "Hotmail.OpenAccountBetaC";
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    // The current page becomes the referer of every later request of this module.
    st->inboxUrl = h->url;
    std::string pageUrl;
    bool fetch = false;
    if (!str_stri(h->url, "/InboxLight.aspx")) {
        traceLabel = "HotmailMail.OpenAccountBetaC.Login part 6";
        trace("%s Login (6)", acct_type());
        pageUrl = web_around(web_page(m), "InboxLight.aspx?", "\"");
        trace("HotmailMail.OpenAccountBetaC login part 6 url: %s", pageUrl.c_str());
        fetch = true;
    } else {
        pageUrl = h->url;
    }
    if (pageUrl.empty()) return web_loginError(m, "Login sequence (6) error - Inbox URL not found.");
    // The token is read from the current URL's n= value, before any inbox page is fetched.
    st->hmToken = web_take(getKwdVal("n", "=", "&?", "&", h->url));
    http_maskSessionValue(st->hmToken.c_str());
    if (st->hmToken.empty()) return web_loginError(m, "Login sequence (6) error - crumb value not found.");

    AcctListing l;
    acct_startListing(m, threadState.mailIndex, &l);
    std::unordered_set<std::string> seen;
    int emptyIds = 0;
    for (int p = 1;; ++p) {
        if (fetch) {
            // The link is resolved against "/mail/"; an empty result stops the login with an
            // error.
            std::string url = web_pageLink(h, pageUrl, "/mail/");
            if (url.empty()) {
                acct_freeListing(&l);
                return web_loginError(m, "Login sequence (6) error - Inbox URL not found.");
            }
            if (web_get(m, url, st->inboxUrl) < 0) {
                acct_freeListing(&l);
                return -1;
            }
            trace("HotmailMail.openAccountBetaC Dir Page %i", p);
        }
        const char* text = web_page(m);
        int ids = 0, fresh = 0;
        const size_t markLen = strlen(kLightMarker);
        for (const char* at = str_stri(text, kLightMarker); at; at = str_stri(at + markLen, kLightMarker)) {
            const char* v = at + markLen;
            const char* q = strchr(v, '"');
            // A marker with no closing quote after it counts as an empty id and stops the walk.
            std::string id = q ? std::string(v, q) : "";
            if (id.empty()) {
                emptyIds = 1;
                break;
            }
            trace("HotmailMail.openAccountBetaC msgID: %s", id.c_str());
            ++ids;
            fresh += seen.insert(id).second ? 1 : 0;
            web_listed(m, &l, id, id);
        }
        // A page that brings nothing new ends the list, so a service that
        // keeps offering the same page cannot hold the account forever.
        if (emptyIds || ids == 0 || fresh == 0) break;
        // E.g. on page 1 the link that contains "&Page=2&" is taken up to its closing quote; none
        // ends the list.
        std::string next = web_around(text, numbered("&Page=", p + 1, "&").c_str(), "\"");
        if (next.empty()) break;
        pageUrl = next;
        fetch = true;
    }
    return endList(m, &l, emptyIds, true, "Hotmail.OpenAccountBetaC.Check for incomplete deletes",
                   "Hotmail.OpenAccountBetaC.exit");
}

// Light URLs switch to generation 1; otherwise the login goes on through steps 6 and 7 to the
// application page, whose version, session hash and, when needed, authuser value set up the
// generation 2 calls.
int32_t openBeta(AccountModule* m) {
    traceLabel = "Hotmail.OpenAccountBeta";
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    if (str_stri(h->url, "/TodayLight.aspx") || str_stri(h->url, "/InboxLight.aspx")) {
        st->hmGeneration = 1;
        return openBetaC(m);
    }
    // Step 6 runs only when the current page is not the application page already.
    if (!str_stri(web_page(m), "ApplicationMain_")) {
        traceLabel = "HotmailMail.OpenAccountBeta.Login part 6";
        trace("%s Login (6)", acct_type());
        std::string link = web_around(web_page(m), "/mail/mail.aspx?", "\"");
        trace("HotmailMail.OpenAccountBeta login part 6 url: %s", link.c_str());
        std::string url = web_pageLink(h, link);
        if (url.empty()) return web_loginError(m, "Login sequence (6) error - login URL not found.");
        if (web_get(m, url, h->url) < 0) return -1;
    }
    traceLabel = "HotmailMail.OpenAccountBeta.Login part 7";
    trace("%s Login (7)", acct_type());
    std::string link = web_around(web_page(m), "ApplicationMain_", "\"");
    trace("HotmailMail.OpenAccountBeta login part 7 url: %s", link.c_str());
    std::string url = web_pageLink(h, link, "/mail/");
    if (url.empty()) return web_loginError(m, "Login sequence (7) error - login URL not found.");
    if (web_get(m, url, h->url) < 0 || web_check(m, Hotmail_ckServerError) < 0) return -1;

    const char* text = web_page(m);
    // The characters that may stand before a value in the page's script text.
    const char* prec = " ,{\n\r\t";
    st->hmVersion = web_take(getKwdVal("\"version\"", ":", prec, " ,", text));
    trace("Hotmail.openAccountBeta login part 7 version: %s", st->hmVersion.c_str());
    if (st->hmVersion.empty())
        return web_loginError(m, "Login sequence (7) error - version value not found.");
    st->hmToken = web_take(getKwdVal("\"sessionidhash\"", ":", prec, " ,", text));
    http_maskSessionValue(st->hmToken.c_str());
    trace("Hotmail.openAccountBeta login part 7 sessionidhash: %s", st->hmToken.c_str());
    if (st->hmToken.empty())
        return web_loginError(m, "Login sequence (7) error - sessionidhash value not found.");
    // The version must be read before authuser: it decides whether authuser is needed.
    st->ver = Hotmail_version(st->hmVersion.c_str());
    st->hmAu.clear();
    if (st->ver.needsAuthUser) {
        st->hmAu = web_take(getKwdVal("\"authuser\"", ":", prec, " ,", text));
        trace("Hotmail.openAccountBeta login part 7 authuser: %s", st->hmAu.c_str());
        if (st->hmAu.empty())
            return web_loginError(m, "Login sequence (7) error - authuser value not found.");
    }
    return listBeta(m);
}

// Classic steps 5 to 7: the sbox and cookie links, the inbox link.
int32_t loginClassic(AccountModule* m) {
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    trace("HotmailMail.openAccount original Hotmail account");
    std::string loginUrl;
    const char* text = web_page(m);
    // The quoted value around "sbox" is HTML-decoded; the single-quoted URL inside it starting at
    // "http" is escape-decoded.
    if (const char* sbox = str_stri(text, "sbox")) {
        std::string outer = htmlDecoded(web_take(webScanAround(text, sbox, "'\"", "'\"")));
        if (const char* http = str_stri(outer.c_str(), "http")) {
            char* inner = webScanAround(outer.c_str(), http, "'", "'");
            if (inner) EscapeText_decode(&inner);
            loginUrl = web_take(inner);
        }
    }
    trace("HotmailMail.openAccount login part 5 url: %s", loginUrl.c_str());
    loginUrl = web_pageLink(h, loginUrl);
    if (loginUrl.empty()) return web_loginError(m, "Login sequence (5) error - login URL not found.");
    std::string cookieUrl = htmlDecoded(web_around(text, "loginmsn.srf", "'\""));
    trace("HotmailMail.openAccount login part 5 cookie url: %s", cookieUrl.c_str());
    cookieUrl = web_pageLink(h, cookieUrl);
    if (cookieUrl.empty()) return web_loginError(m, "Login sequence (5) error - cookie URL not found.");
    if (web_get(m, cookieUrl, h->url) < 0 || web_check(m, Hotmail_ckServerError) < 0) return -1;
    if (web_get(m, loginUrl, h->url) < 0 || web_check(m, Hotmail_ckServerError) < 0) return -1;

    traceLabel = "HotmailMail.OpenAccount.Login part 6";
    if (!str_stri(web_page(m), "\"/cgi-bin/HoTMaiL?")) {
        std::string link = web_around(web_page(m), "/cgi-bin/hmhome?", "\"");
        trace("HotmailMail.openAccount login part 6 url: %s", link.c_str());
        std::string url = web_pageLink(h, link);
        if (url.empty()) return web_loginError(m, "Login sequence (6) error - Inbox URL not found.");
        if (web_get(m, url, h->url) < 0 || web_check(m, Hotmail_ckServerError) < 0) return -1;
    }

    traceLabel = "HotmailMail.OpenAccount.Login part 7";
    text = web_page(m);
    const char* kLink = "\"/cgi-bin/HoTMaiL?";
    // Walks every inbox-style link and stops at the first whose curmbox ends in "000000001" and
    // that has a token; any other link's token is cleared.
    for (const char* at = str_stri(text, kLink); at; at = str_stri(at + 1, kLink)) {
        std::string link = web_take(webScanAround(text, at, "\"", "\""));
        if (link.empty()) break;
        st->hmCurMbox.clear();
        st->hmToken.clear();
        if (size_t c = web_findCi(link, "curmbox="); c != std::string::npos)
            st->hmCurMbox = link.substr(c + 8, link.find('&', c + 8) - (c + 8));
        if (size_t a = web_findCi(link, "&a="); a != std::string::npos)
            st->hmToken = link.substr(a + 3, link.find('&', a + 3) - (a + 3));
        http_maskSessionValue(st->hmToken.c_str());
        trace("HotmailMail.openAccount login part 7 URL: %s", link.c_str());
        const std::string& box = st->hmCurMbox;
        if (box.size() >= 9 && box.compare(box.size() - 9, 9, "000000001") == 0 && !st->hmToken.empty())
            break;
        // Only the inbox link counts.
        st->hmToken.clear();
    }
    if (st->hmToken.empty()) return web_loginError(m, "Login sequence (7) error - Inbox URL not found.");
    // The page holding the inbox link becomes the referer of the classic list and message
    // requests.
    st->inboxUrl = h->url;
    return 0;
}

// Page 1 of the classic list: the Trash folder's id from the folder links.
std::string trashFolder(const char* text) {
    // Looks in each "<a " tag, up to its '>', for the first HMFO('...') value and returns the
    // first that is a Trash id, or "".
    for (const char* a = str_stri(text, "<a "); a; a = str_stri(a + 3, "<a ")) {
        const char* gt = strchr(a, '>');
        std::string tag = gt ? std::string(a, gt) : std::string(a);
        size_t f = web_findCi(tag, "HMFO('");
        if (f == std::string::npos) continue;
        size_t q = tag.find('\'', f + 6);
        if (q == std::string::npos) continue;
        std::string id = tag.substr(f + 6, q - f - 6);
        // kTrashGuid is compared with case, "F000000004" without.
        if (id == kTrashGuid || str_cmpi(id.c_str(), "F000000004") == 0) return id;
    }
    return "";
}

// Lists the classic inbox page by page, sorted by date; page 1 must also carry the Trash folder
// link, used by delClassic.
int32_t listClassic(AccountModule* m) {
    traceLabel = "Hotmail.OpenAccount.Get the mail list";
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    AcctListing l;
    acct_startListing(m, threadState.mailIndex, &l);
    std::unordered_set<std::string> seen;
    int emptyIds = 0;
    for (int p = 1;; ++p) {
        std::string url = web_siteOf(h) + "/cgi-bin/HoTMaiL?page=" + std::to_string(p) +
                          "&wo=&msg=&curmbox=" + st->hmCurMbox + "&a=" + st->hmToken + "&sort=date";
        if (web_get(m, url, st->inboxUrl) < 0) {
            acct_freeListing(&l);
            return -1;
        }
        const char* text = web_page(m);
        trace("HotmailMail.openAccount Dir Page %i:\n%s", p, text);
        int ids = 0, fresh = 0;
        // The id runs to the next '&' or quote; an empty one is counted and skipped, unlike the
        // light listings, which stop at it.
        for (const char* at = str_stri(text, "getmsg?msg="); at; at = str_stri(at + 11, "getmsg?msg=")) {
            std::string id(at + 11, strcspn(at + 11, "&'"));
            if (id.empty()) {
                ++emptyIds;
                continue;
            }
            trace("HotmailMail.openAccount msgID: %s", id.c_str());
            ++ids;
            fresh += seen.insert(id).second ? 1 : 0;
            web_listed(m, &l, id, id);
        }
        // A page with no ids ends the list, before the Trash test, so an empty inbox needs no
        // Trash link.
        if (ids == 0) break;
        if (p == 1) {
            st->hmTrash = trashFolder(text);
            trace("HotmailMail.openAccount Trash mailbox: %s", st->hmTrash.c_str());
            if (st->hmTrash.empty()) {
                acct_freeListing(&l);
                return web_pageError(m, std::string("Error found in ") + acct_type() + " message list.",
                                     "Trash folder link not found.");
            }
        }
        // A page that brings nothing new ends the list (see openBetaC).
        if (fresh == 0 || !str_stri(text, numbered("page=", p + 1, "&wo=").c_str())) break;
    }
    return endList(m, &l, emptyIds, false, "Hotmail.OpenAccount.Check for incomplete deletes",
                   "Hotmail.OpenAccount.exit");
}

}   // namespace

// The state is stored as its WebSession base, which freeState and stateOf cast back.
void Hotmail_Init(AccountModule* m) {
    m->OpenAccount = Hotmail_OpenAccount;
    m->ProcessMsg = Hotmail_ProcessMsg;
    m->CloseAccount = Hotmail_CloseAccount;
    m->state = static_cast<WebSession*>(new HotmailState);
    m->freeState = freeState;
}

// Logs in and lists the inbox: the start page gives the login form's values, the credentials are
// posted, an intermediate form is posted when one comes, and the sign-in link leads to the page
// that tells the generation. A page with "sbox" goes on as classic; otherwise openBeta takes over.
int32_t Hotmail_OpenAccount(AccountModule* m) {
    traceLabel = "Hotmail.OpenAccount";
    HotmailState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    acct_showConnecting(acct_type());
    trace("%s Login (1)", acct_type());
    // Each visit starts as classic; openBeta or openBetaC sets the generation the pages show.
    st->hmGeneration = 0;
    web_reset(m, "n a", globals.prefs_hmLoginHost);   // the Live crumb, the classic pages' token

    traceLabel = "Hotmail.OpenAccount.Login part 1";
    std::string start = std::string("http://") + orEmpty(globals.prefs_hmStartHost) + "/";
    if (web_get(m, start, "") < 0) return -1;

    traceLabel = "HotmailMail.OpenAccount.Login part 2";
    trace("%s Login (2)", acct_type());
    const char* text = web_page(m);
    // g_QS becomes the login post's query, and PPFT is the value= part inside srf_sFT.
    std::string qs = web_take(getKwdVal("g_QS", "=", "", ";", text));
    std::string sft = web_take(getKwdVal("srf_sFT", "=", "", ";", text));
    std::string ppft = web_take(getKwdVal("value", "=", "", "", sft.c_str()));
    const char* pass = orEmpty(m->acct.secret);
    size_t passLen = strlen(pass);
    std::string pad = passLen >= strlen(kPwdPad) ? "" : std::string(kPwdPad, strlen(kPwdPad) - passLen);
    char* encAddr = url_encode(acct_address());
    char* encPass = url_encode(pass);
    char* encPad = url_encode(pad.c_str());
    char* encPpft = url_encode(ppft.c_str());
    std::string body = std::string("login=") + orEmpty(encAddr) + "&passwd=" + orEmpty(encPass) +
                       "&sec=&mspp_shared=&PwdPad=" + orEmpty(encPad) + "&PPSX=Pas&LoginOptions=3" +
                       "&PPFT=" + orEmpty(encPpft);
    // The encoded password is wiped before it is freed; the other encoded texts are only freed.
    acct_freeSecret(encPass);
    for (char* s : {encAddr, encPad, encPpft})
        if (s) mem_free(s);
    // The HTTP client's trace writes the password as "****"; so does this one.
    trace("HotmailMail.openAccount login part 2 postData: %s", web_maskPassword(body).c_str());
    std::string post =
        std::string("https://") + orEmpty(globals.prefs_hmLoginHost) + "/ppsecure/post.srf?" + qs;
    int32_t rc = postForm(m, post, body.c_str());
    // The post body held the password, so it is zeroed once the post is done, whatever its result.
    std::fill(body.begin(), body.end(), '\0');
    if (rc < 0) return -1;

    traceLabel = "HotmailMail.OpenAccount.Login part 3";
    webFormReset(&st->form);
    webFormParse(&st->form, web_page(m));
    // An intermediate page with a form is posted to its action with its own fields; with no form,
    // step 4 reads the same page.
    if (st->form.formPos > 0 && st->form.formAction && *st->form.formAction) {
        std::string action = web_pageLink(h, st->form.formAction);
        std::string fields = web_take(webFormParmStr(&st->form));
        if (!action.empty() && postForm(m, action, fields.c_str()) < 0) return -1;
    }

    traceLabel = "HotmailMail.OpenAccount.Login part 4";
    text = web_page(m);
    std::string next = web_around(text, "default.aspx?wa=wsignin", "\"");
    trace("HotmailMail.openAccount login part 4 url: %s", next.c_str());
    std::string nextUrl = web_pageLink(h, next);
    if (nextUrl.empty()) {
        // Without the sign-in link the page's kind picks the reason shown; an unknown page gives
        // the step 3 error.
        const char* why =
            str_stri(text, "login.srf")           ? "Check the account information in the Preferences dialog."
            : str_stri(text, "lockedout.srf")     ? "The account is temporarily locked."
            : str_stri(text, "uiAddAltEmail.srf") ? "Alternate e-mail address request page received."
                                                  : "Login sequence (3) error - login URL not found.";
        return web_loginError(m, why);
    }
    if (web_get(m, nextUrl, h->url) < 0 || web_check(m, Hotmail_ckServerError) < 0) return -1;

    traceLabel = "HotmailMail.OpenAccount.Login part 5";
    if (!str_stri(web_page(m), "sbox")) {
        trace("HotmailMail.openAccount trying beta account");
        st->hmGeneration = 2;
        return openBeta(m);
    }
    if (loginClassic(m) < 0) return -1;
    return listClassic(m);
}

int32_t Hotmail_ProcessMsg(AccountModule* m) {
    traceLabel = "Hotmail.ProcessMsg";
    trace("Processing %s messages", acct_type());
    // Generation 0 uses the classic pages' fetch, generations 1 and 2 the message source page.
    return acct_forwardQueue(m, stateOf(m)->hmGeneration == 0 ? &kClassicOps : &kLiveOps);
}

int32_t Hotmail_CloseAccount(AccountModule* m) {
    (void)m;
    traceLabel = "Hotmail.CloseAccount";
    trace("Closing %s account", acct_type());
    return 0;
}

// The keep operation of the current generation; any value other than 1 or 2 is treated as classic.
int32_t Hotmail_MarkMsg(AccountModule* m, const char* id) {
    switch (stateOf(m)->hmGeneration) {
        case 1:
            return markBetaC(m, id);
        case 2:
            return markBeta(m, id);
        default:
            return markClassic(m, id);
    }
}

// The remove operation of the current generation, with the same fallback to the classic pages.
int32_t Hotmail_DelMsg(AccountModule* m, const char* id) {
    switch (stateOf(m)->hmGeneration) {
        case 1:
            return delBetaC(m, id);
        case 2:
            return delBeta(m, id);
        default:
            return delClassic(m, id);
    }
}
