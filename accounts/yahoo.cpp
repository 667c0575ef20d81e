// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/yahoo.h"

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
#include "protocols/smtp.h"

namespace {

// The envelope opening is shared: soapCall appends one body element after it and then the closing
// "</SOAP-ENV:Envelope>" tag.
constexpr const char* kEnvelope =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
// The Inbox is asked sorted by date, newest first ("down"), for up to 9999 ids with no bodies.
// That newest-first order is why openBeta reverses the queue.
constexpr const char* kListBody =
    "<SOAP-ENV:Body><m:ListMessages xmlns:m=\"urn:yahoo:ymws\" startInfo=\"0\" numInfo=\"9999\" "
    "numBody=\"0\" "
    "startMid=\"0\" numMid=\"9999\"><sortKey>date</sortKey><sortOrder>down</sortOrder><filterBy></filterBy>"
    "<fid>Inbox</fid><transform-markup>remove-javascript</transform-markup></m:ListMessages></SOAP-ENV:Body>";
// The remaining templates carry the placeholder %mid%, which fillMid replaces. Queued ids have
// already passed web_refuseId, so no "<" or "&" enters the XML.
constexpr const char* kRawHeaderBody =
    "<SOAP-ENV:Body><m:GetMessageRawHeader xmlns:m=\"urn:yahoo:ymws\"><mid>%mid%</mid><fid>Inbox</fid>"
    "</m:GetMessageRawHeader></SOAP-ENV:Body>";
constexpr const char* kGetBody =
    "<SOAP-ENV:Body><m:GetMessage xmlns:m=\"urn:yahoo:ymws\"><mid>%mid%</mid><truncateAt>0</truncateAt>"
    "<fid>Inbox</fid></m:GetMessage></SOAP-ENV:Body>";
constexpr const char* kFlagBody =
    "<SOAP-ENV:Body><m:FlagMessages xmlns:m=\"urn:yahoo:ymws\"><fid>Inbox</fid><mid>%mid%</mid>"
    "<setFlags read=\"1\"></setFlags></m:FlagMessages></SOAP-ENV:Body>";
constexpr const char* kMoveBody =
    "<SOAP-ENV:Body><m:MoveMessages xmlns:m=\"urn:yahoo:ymws\"><sourceFid>Inbox</sourceFid>"
    "<destinationFid>Trash</destinationFid><mid>%mid%</mid></m:MoveMessages></SOAP-ENV:Body>";

// A first line longer than this is no mailbox line.
constexpr size_t kFirstLineMax = 64 * 1024;
// Deeper part trees than this are refused rather than walked.
constexpr int kMaxDepth = 64;

// Deriving from WebSession lets web_of and stateOf reach the same object through m->state.
// Yahoo_Init creates it and freeState destroys it.
struct YahooState : WebSession {
    // 0 selects the classic pages and 1 the SOAP service. OpenAccount sets it, and ProcessMsg,
    // MarkMsg and DelMsg branch on it.
    int32_t yGeneration = 0;
    std::string yCrumb;   // classic: the list's ".crumb"; SOAP: the wssid
    // An empty logoutUrl makes CloseAccount send nothing.
    std::string logoutUrl;
    std::string mailHost;   // the mailbox pages' host, kept across downloads
    // The message being relayed.
    std::string key;
    // classic: 0 HEADER, 1 TEXT, 2 done; SOAP: 0 raw header, 1 part list,
    // 2 part walk, 5 a download due, 3 downloading, 4 done.
    int phase = 0;
    // dl, piece, walk and b64 carry one message's progress between reader calls. piece owns the
    // bytes whose pointer readClassic and readSoap hand out, until their next call clears it.
    YahooDownload dl;
    std::string piece;
    YahooWalk walk;
    std::string partId;   // the part to download once its header is out
    YahooB64 b64;
};

// The cast goes through web_of because m->state holds a WebSession* pointer.
YahooState* stateOf(AccountModule* m) { return static_cast<YahooState*>(web_of(m)); }

void freeState(void* p) {
    // The void* is first taken back as the WebSession* it was stored as, then downcast, matching
    // the cast made in Yahoo_Init.
    auto* st = static_cast<YahooState*>(static_cast<WebSession*>(p));
    if (!st) return;
    // The form's name and value lists are released with webFormFree before the object itself is
    // deleted.
    webFormFree(&st->form);
    delete st;
}

bool startsCi(const std::string& s, const char* p) {
    // This is a prefix test without regard to case. The size check also rejects a string shorter
    // than the prefix.
    return str_ncmpi(s.c_str(), p, strlen(p)) == 0 && s.size() >= strlen(p);
}

// Bare LF -> CR LF; *lastCR carries a CR that ended the previous piece.
void crlf(const char* data, size_t n, bool* lastCR, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        // For the first byte, prevCR comes from *lastCR, so a CR LF split across two pieces gains
        // no extra CR. Example: piece one ends "a\r" and piece two starts "\n"; lastCR is true, so
        // "\n" is copied alone.
        bool prevCR = i > 0 ? data[i - 1] == '\r' : *lastCR;
        if (c == '\n' && !prevCR) *out += '\r';
        *out += c;
    }
    // An empty piece leaves *lastCR as it was.
    if (n > 0) *lastCR = data[n - 1] == '\r';
}

std::string decoded(const std::string& s) {
    char* c = str_concat(s.c_str());
    if (!c) return "";
    // The label is saved and put back around xmlText_decode, so a label set inside it does not
    // outlast the call.
    const char* label = traceLabel;
    xmlText_decode(&c);
    traceLabel = label;
    return web_take(c);
}

std::string fillMid(const char* tmpl, const std::string& mid) {
    char* t = str_concat(tmpl);
    if (!t) return "";
    // Every %mid% in the template is replaced. A failed copy gives "", and so does a failed
    // replacement that leaves t null.
    str_replaceAll(&t, "%mid%", mid.c_str());
    return web_take(t);
}

}   // namespace

// ---- page scanners

char* YahooMsgID(const char* key) {
    const char* k = orEmpty(key);
    int seen = 0;
    // The scan runs backward from the end, counting underscores; the result is the text after the
    // fourth "_" from the end. Example: "a_b_c_d_e" gives "b_c_d_e". A key with fewer than four
    // gives a copy of the whole key.
    for (const char* p = k + strlen(k); p > k; --p) {
        if (p[-1] == '_' && ++seen == 4) return str_concat(p);
    }
    return str_concat(k);
}

bool yahoo_hasNextPage(const char* page, int next) {
    const std::string want = std::to_string(next);
    // Each "ShowFolder?" link is looked at only up to its ">", so an Npos= in text after the tag
    // is not counted. The search resumes 11 bytes on, the marker's length.
    for (const char* at = str_stri(page, "ShowFolder?"); at; at = str_stri(at + 11, "ShowFolder?")) {
        const char* gt = strchr(at, '>');
        std::string link = gt ? std::string(at, gt) : std::string(at);
        // Only links to the Inbox count as a next page.
        if (web_findCi(link, "box=Inbox") == std::string::npos) continue;
        for (size_t n = web_findCi(link, "Npos="); n != std::string::npos;
             n = web_findCi(link, "Npos=", n + 5)) {
            // d is the first digit and e is one past the last one. An Npos= with no digits gives
            // an empty number, which cannot match.
            size_t d = n + 5, e = d;
            while (e < link.size() && link[e] >= '0' && link[e] <= '9') ++e;
            // The whole number: "Npos=1" is not a link to page 10.
            if (link.compare(d, e - d, want) == 0 && e - d == want.size()) return true;
        }
    }
    return false;
}

std::string yahoo_crumb(const char* page) {
    // Each "<input" tag is cut at its ">". Tags not named ".crumb" are skipped, and the search
    // resumes 6 bytes on.
    for (const char* at = str_stri(page, "<input"); at; at = str_stri(at + 6, "<input")) {
        const char* gt = strchr(at, '>');
        std::string tag = gt ? std::string(at, gt) : std::string(at);
        if (web_findCi(tag, "name=\".crumb\"") == std::string::npos) continue;
        size_t v = web_findCi(tag, "value=");
        // q1 and q2 are the value's double quotes. A missing step leaves the value empty, and the
        // search goes on to the next tag.
        size_t q1 = v == std::string::npos ? v : tag.find('"', v + 6);
        size_t q2 = q1 == std::string::npos ? q1 : tag.find('"', q1 + 1);
        std::string value = q2 == std::string::npos ? "" : tag.substr(q1 + 1, q2 - q1 - 1);
        // The crumb is a session value: the trace shows it as "****".
        http_maskSessionValue(value.c_str());
        // The value is masked before this line because the trace prints the whole tag, value
        // included.
        trace("Crumb search %s", tag.c_str());
        if (!value.empty()) return value;
    }
    return "";
}

std::string yahoo_loginErrorText(const char* page, const std::string& dflt) {
    // Three page layouts are tried in turn: an error div, an "<h2>Error" heading, then a
    // primaryHeading span. The first one found gives the text, and none of them gives dflt.
    if (const char* div = str_stri(page, "<div class=\"yregertxt\">")) {
        const char* from = div + strlen("<div class=\"yregertxt\">");
        if (const char* end = str_stri(from, "</div>")) {
            char* t = str_copyN(from, static_cast<size_t>(end - from));
            if (!t) return dflt;
            // Line breaks in the page source are dropped, and only paragraph and break tags become
            // CR LF. The alert's lines therefore follow the markup.
            for (const auto& [find, repl] :
                 std::initializer_list<std::pair<const char*, const char*>>{{"\r", ""},
                                                                            {"\n", ""},
                                                                            {"<strong>", ""},
                                                                            {"</strong>", ""},
                                                                            {"<p>", "\r\n"},
                                                                            {"</p>", ""},
                                                                            {"<br>", "\r\n"},
                                                                            {"</a>", ""}})
                str_replaceAll(&t, find, repl);
            std::string s = web_take(t), r;
            // Opening "<a ...>" tags are dropped up to their ">", keeping the link text ("</a>"
            // was removed above). An "<a " with no ">" ends the text there.
            for (size_t i = 0; i < s.size();) {
                if (str_ncmpi(s.c_str() + i, "<a ", 3) == 0) {
                    size_t gt = s.find('>', i);
                    if (gt == std::string::npos) break;
                    i = gt + 1;
                } else {
                    r += s[i++];
                }
            }
            return web_shown(r);
        }
    }
    if (const char* h2 = str_stri(page, "<h2>Error")) {
        // h2 + 4 skips "<h2>", so the text starts with "Error" and ends before "</h2>".
        if (const char* end = str_stri(h2, "</h2>")) return web_shown(std::string(h2 + 4, end));
    }
    if (const char* span = str_stri(page, "<span class=\"primaryHeading\">")) {
        const char* from = span + strlen("<span class=\"primaryHeading\">");
        // This text ends at "</td>" rather than at the span's own close tag; the "</span>" inside
        // is removed below.
        if (const char* end = str_stri(from, "</td>")) {
            char* t = str_copyN(from, static_cast<size_t>(end - from));
            if (!t) return dflt;
            str_trim(t);
            for (const auto& [find, repl] : std::initializer_list<std::pair<const char*, const char*>>{
                     {"\r", ""}, {"\n", ""}, {"</span>", ""}, {"<br />", "\r\n"}, {"&nbsp;", " "}})
                str_replaceAll(&t, find, repl);
            return web_shown(web_take(t));
        }
    }
    return dflt;
}

bool yahoo_soapFault(const char* answer, std::string* text) {
    // Any <faultstring> makes the answer a fault. If its close tag is missing, the text stays the
    // fixed "Error value not found.".
    const char* f = str_stri(answer, "<faultstring>");
    if (!f) return false;
    *text = "Error value not found.";
    // f + 13 skips the 13 bytes of "<faultstring>".
    const char* from = f + 13;
    const char* end = str_stri(from, "</faultstring>");
    if (end) {
        *text = std::string(from, end);
        // A <detail> found after the fault string is added on its own line; d + 8 skips
        // "<detail>".
        if (const char* d = str_stri(end, "<detail>")) {
            if (const char* de = str_stri(d + 8, "</detail>")) *text += "\r\n" + std::string(d + 8, de);
        }
    }
    *text = web_shown(*text);
    return true;
}

// ---- classic downloads

void yahooDownload_start(YahooDownload* d, bool header, const std::string& fromLine) {
    *d = YahooDownload{};
    // The reset drops all state of the previous part. A HEADER part learns the mailbox line
    // itself, so only a TEXT part keeps the fromLine it is given.
    d->header = header;
    d->fromLine = header ? "" : fromLine;
}

namespace {

// The first line is whole (ending at line, CR LF included): kept or taken off.
int firstLine(YahooDownload* d, size_t lineLen, std::string* out, const char** why) {
    // lineLen includes the CR LF, so line keeps it and can equal a fromLine stored with its own CR
    // LF.
    std::string line = d->first.substr(0, lineLen);
    d->firstDone = true;
    if (d->header) {
        if (!startsCi(line, "From ")) {
            *why = "Message header data not found.";
            return -1;
        }
        // The HEADER part's "From " line is stored, not written to out; this lets the TEXT part's
        // copy of it be recognized and dropped.
        d->fromLine = line;
    } else if (d->fromLine.empty() || line != d->fromLine) {
        // A TEXT part that does not repeat the mailbox line starts with the body itself.
        *out += line;
    }
    *out += d->first.substr(lineLen);
    // first is emptied so its bytes are not written twice; from now on, feed writes straight to
    // out.
    d->first.clear();
    return 0;
}

}   // namespace

int yahooDownload_feed(YahooDownload* d, const char* data, size_t n, std::string* out, const char** why) {
    // Once the first line is settled, bytes only pass through the CR LF conversion.
    if (d->firstDone) {
        crlf(data, n, &d->lastCR, out);
        return 0;
    }
    // Until then bytes gather in first, already converted, so the search for "\r\n" sees every
    // line end, even one split across pieces.
    crlf(data, n, &d->lastCR, &d->first);
    size_t e = d->first.find("\r\n");
    if (e != std::string::npos) return firstLine(d, e + 2, out, why);
    // No CR LF within kFirstLineMax bytes: a HEADER part fails, and a TEXT part is taken as body
    // text with no mailbox line. Example: 70000 bytes with no line end in a TEXT part go out
    // whole.
    if (d->first.size() > kFirstLineMax) {
        if (d->header) {
            *why = "Message header data not found.";
            return -1;
        }
        d->firstDone = true;
        *out += d->first;
        d->first.clear();
    }
    return 0;
}

int yahooDownload_end(YahooDownload* d, std::string* out, const char** why) {
    // This handles a part that ended before its first line got a CR LF. The collected bytes are
    // judged as that line: a HEADER part must start with "From ", and a TEXT part drops them only
    // when they equal fromLine.
    if (d->firstDone) return 0;
    if (d->header && !startsCi(d->first, "From ")) {
        *why = "Message header data not found.";
        return -1;
    }
    if (!d->header && (d->fromLine.empty() || d->first != d->fromLine)) *out += d->first;
    d->first.clear();
    d->firstDone = true;
    return 0;
}

// ---- SOAP part list

void parsePartInfo(const std::string& tag, YahooAttrs* attrs) {
    // The vector is cleared so that a reused one holds only this tag's pairs.
    attrs->clear();
    size_t pos = 0;
    const size_t n = tag.size();
    // Each round reads one name=value pair, the name being the trimmed text before the next "=".
    // No "=" left, or an empty name, ends the scan. Example: ` partId="1.2" type=text` gives
    // partId "1.2" and type "text".
    while (pos < n) {
        size_t eq = tag.find('=', pos);
        if (eq == std::string::npos) break;
        char* name = str_copyN(tag.data() + pos, eq - pos);
        std::string nm = name ? str_trim(name) : "";
        if (name) mem_free(name);
        if (nm.empty()) break;
        pos = eq + 1;
        while (pos < n && tag[pos] == ' ') ++pos;
        std::string value;
        // A quoted value runs to the next quote of the same kind, or to the tag's end if it is
        // unclosed. An unquoted value runs to a space or ">".
        if (pos < n && (tag[pos] == '"' || tag[pos] == '\'')) {
            size_t close = tag.find(tag[pos], pos + 1);
            if (close == std::string::npos) close = n;
            value = tag.substr(pos + 1, close - pos - 1);
            // pos moves past the closing quote, so the next name starts after it.
            pos = close + 1;
        } else {
            size_t e = pos + 1;
            while (e < n && tag[e] != ' ' && tag[e] != '>') ++e;
            value = tag.substr(pos, std::min(e, n) - pos);
            pos = e;
        }
        // Values are XML-decoded, so an entity such as "&quot;" inside an attribute becomes its
        // character before use.
        attrs->emplace_back(nm, decoded(value));
    }
}

std::string partAttr(const YahooAttrs& attrs, const char* name) {
    // The first name that matches wins. A missing name gives "", which callers treat as absent.
    for (const auto& [k, v] : attrs)
        if (str_cmpi(k.c_str(), name) == 0) return v;
    return "";
}

std::string quoteParams(const std::string& params) {
    // Split at ";" outside double quotes: a quoted file name may hold one.
    std::vector<std::string> list;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < params.size(); ++i) {
        char c = params[i];
        // A quote preceded by a backslash does not toggle the quoted state.
        if (c == '"' && (i == 0 || params[i - 1] != '\\')) quoted = !quoted;
        if (c == ';' && !quoted) {
            list.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    list.push_back(cur);
    std::string out;
    for (std::string p : list) {
        char* t = str_concat(p.c_str());
        p = t ? str_trim(t) : "";
        if (t) mem_free(t);
        if (p.empty()) continue;
        size_t eq = p.find('=');
        if (eq != std::string::npos && (eq + 1 >= p.size() || p[eq + 1] != '"')) {
            std::string v;
            for (char c : p.substr(eq + 1)) {
                if (c == '"' || c == '\\') v += '\\';
                v += c;
            }
            p = p.substr(0, eq + 1) + "\"" + v + "\"";
        }
        if (!out.empty()) out += "; ";
        // Each parameter passes web_headerValue, so no control byte from the page reaches the MIME
        // header written.
        out += web_headerValue(p);
    }
    return out;
}

int yahoo_rawHeader(const char* answer, std::string* out) {
    // s + 12 skips the 12 bytes of "<rawheaders>". A missing start or end tag gives -1, and out is
    // left unchanged.
    const char* s = str_stri(answer, "<rawheaders>");
    const char* e = s ? str_stri(s + 12, "</rawheaders>") : nullptr;
    if (!e) return -1;
    std::string text = decoded(std::string(s + 12, e));
    out->clear();
    bool cr = false;
    crlf(text.data(), text.size(), &cr, out);
    // A leading mailbox "From " line is dropped; the header goes out without it.
    if (startsCi(*out, "From ")) {
        size_t nl = out->find("\r\n");
        out->erase(0, nl == std::string::npos ? out->size() : nl + 2);
    }
    // With the next check, the header always ends in CR LF CR LF. Example: "X: y" gains two pairs,
    // and "X: y\r\n" gains one.
    if (out->size() < 2 || out->compare(out->size() - 2, 2, "\r\n") != 0) *out += "\r\n";
    // The header must end in its empty line, or the body would be read as header.
    if (out->size() < 4 || out->compare(out->size() - 4, 4, "\r\n\r\n") != 0) *out += "\r\n";
    return 0;
}

std::string yahoo_headerEncoding(const std::string& header) {
    const char* name = "Content-Transfer-Encoding:";
    // The header is walked line by line, and the first line starting with the name wins. The value
    // is trimmed and lower-cased, because yahooWalk_next compares it exactly with
    // "quoted-printable" and "base64".
    for (size_t at = 0; at < header.size();) {
        size_t eol = header.find("\r\n", at);
        // A last line without CR LF ends at the header's end; at then goes past the size, which
        // ends the loop.
        if (eol == std::string::npos) eol = header.size();
        if (str_ncmpi(header.c_str() + at, name, strlen(name)) == 0) {
            char* v = str_copyN(header.c_str() + at + strlen(name), eol - at - strlen(name));
            std::string r = v ? str_lower(str_trim(v)) : "";
            if (v) mem_free(v);
            return r;
        }
        at = eol + 2;
    }
    return "";
}

void yahooB64_feed(YahooB64* b, const char* data, size_t n, std::string* out) {
    char line[80];
    while (n > 0) {
        // Bytes gather in carry until it is full, then go out as one encoded line with CR LF. held
        // carries a partial group into the next call, so the lines do not depend on how the data
        // was split.
        size_t take = std::min(n, sizeof b->carry - b->held);
        memcpy(b->carry + b->held, data, take);
        b->held += take;
        data += take;
        n -= take;
        if (b->held == sizeof b->carry) {
            base64_encode(reinterpret_cast<const char*>(b->carry), b->held, line);
            *out += line;
            *out += "\r\n";
            b->held = 0;
        }
    }
}

void yahooB64_end(YahooB64* b, std::string* out) {
    // Whatever is left goes out as a last, shorter line. held is zeroed so that a second call adds
    // nothing.
    if (b->held == 0) return;
    char line[80];
    base64_encode(reinterpret_cast<const char*>(b->carry), b->held, line);
    *out += line;
    *out += "\r\n";
    b->held = 0;
}

void yahoo_qpEncode(const std::string& text, std::string* out) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t lineLen = 0;
    // Example of the 75 limit: at lineLen 74, a three-byte "=0A" would reach 77, so "=\r\n" is
    // written first and the piece starts a new line.
    auto put = [&](const std::string& piece) {
        // Soft break: no encoded line is longer than 76 characters.
        if (lineLen + piece.size() > 75) {
            *out += "=\r\n";
            lineLen = 0;
        }
        *out += piece;
        lineLen += piece.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A CR LF pair passes as a line end and resets the count; a lone CR or LF is encoded as
        // =0D or =0A.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            *out += "\r\n";
            lineLen = 0;
            ++i;
            continue;
        }
        bool atEol =
            i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
        // "=" and bytes outside 33..126 become =XX, as do a space or tab that sit before a line
        // end or at the end of the text. Example: "a \r\n" gives "a=20\r\n".
        bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atEol);
        if (plain)
            put(std::string(1, static_cast<char>(c)));
        else
            put(std::string{'=', kHex[c >> 4], kHex[c & 15]});
    }
}

void yahooWalk_start(YahooWalk* w, std::string answer, const std::string& bodyEncoding) {
    *w = YahooWalk{};
    w->answer = std::move(answer);
    w->bodyEncoding = bodyEncoding;
}

namespace {

// The next "<part" tag start at or after from (not "<parts" or the like).
size_t nextPart(const std::string& s, size_t from) {
    for (size_t at = web_findCi(s, "<part", from); at != std::string::npos;
         at = web_findCi(s, "<part", at + 5)) {
        // The byte after "<part" must end the name; a position past the end of s counts as ">".
        // Example: "<parts>" is skipped, and "<part partId=...>" is taken.
        char c = at + 5 < s.size() ? s[at + 5] : '>';
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/') return at;
    }
    return std::string::npos;
}

// This is the final delimiter line of a multipart, CR LF included.
std::string closing(const std::string& boundary) { return "--" + boundary + "--\r\n"; }

bool validPartId(const std::string& id) {
    // Ids are dotted numbers such as "1.2", of at most 200 bytes, since they go into a download
    // URL.
    if (id.empty() || id.size() > 200) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

}   // namespace

// Each call gives one step: Text with bytes in out; Download with partId set and the part's header
// already in out; Error with why; or Done once the end was returned.
YahooStep yahooWalk_next(YahooWalk* w, std::string* out, std::string* partId, const char** why) {
    out->clear();
    if (w->done) return YahooStep::Done;
    for (;;) {
        size_t at = nextPart(w->answer, w->at);
        if (at == std::string::npos) {
            // An answer with no part at all is an error. Otherwise every boundary still open, from
            // the current depth up to slot 0, gets its closing line.
            if (w->parts == 0) {
                *why = "No message parts found.";
                return YahooStep::Error;
            }
            for (int d = w->depth; d >= 0; --d)
                if (d < static_cast<int>(w->slots.size()) && !w->slots[d].empty())
                    *out += closing(w->slots[d]);
            w->done = true;
            return YahooStep::Text;
        }
        // The tag ends at the first ">" outside double quotes.
        size_t end = at + 5;
        bool quoted = false;
        for (; end < w->answer.size(); ++end) {
            if (w->answer[end] == '"')
                quoted = !quoted;
            else if (w->answer[end] == '>' && !quoted)
                break;
        }
        if (end >= w->answer.size()) {
            *why = "Message part data not found.";
            return YahooStep::Error;
        }
        // Attributes start after "<part", or the first name would be "<part partId".
        std::string tag = w->answer.substr(at + 5, end - at - 5);
        trace("YahooMail.processMsgBeta wkPart header: %s", tag.c_str());
        // at moves past the tag, so the next call starts after it; parts counts every tag taken.
        w->at = end + 1;
        ++w->parts;
        YahooAttrs attrs;
        parsePartInfo(tag, &attrs);
        std::string id = partAttr(attrs, "partId");
        trace("partID=\"%s\"", id.c_str());
        // A HEADER part starts the tree afresh, so any boundaries kept so far are dropped.
        if (str_cmpi(id.c_str(), "HEADER") == 0) {
            w->slots.clear();
            continue;
        }
        // TEXT is the top part: its header is the raw header already sent, so no part header is
        // written for it, and its boundary goes to slot 0.
        const bool top = str_cmpi(id.c_str(), "TEXT") == 0;
        if (!top && !validPartId(id)) {
            *why = "Message part data not found.";
            return YahooStep::Error;
        }
        // depth counts dots: "1" is 0 and "1.2.1" is 2. A part is delimited by slots[depth], and a
        // multipart stores its own boundary in slots[depth + 1].
        int depth = 0;
        for (char c : id) depth += c == '.';
        if (depth > kMaxDepth) {
            *why = "Message parts nested too deeply.";
            return YahooStep::Error;
        }
        // The vector grows to depth + 2 so that both of those indexes exist.
        if (w->slots.size() < static_cast<size_t>(depth) + 2) w->slots.resize(depth + 2);
        std::string header;
        // Moving up the tree closes the deeper open multiparts first. Example: after "1.2.1" comes
        // "2"; slots[2] and slots[1] get closing lines, if set, before slots[0]'s "--" line.
        for (int d = w->depth; d > depth; --d) {
            if (d < static_cast<int>(w->slots.size()) && !w->slots[d].empty()) {
                header += closing(w->slots[d]);
                w->slots[d].clear();
            }
        }
        w->depth = depth;
        // Attribute values pass web_headerValue before entering header lines; the two parameter
        // lists are filtered inside quoteParams.
        std::string type = web_headerValue(partAttr(attrs, "type"));
        std::string subType = web_headerValue(partAttr(attrs, "subType"));
        std::string contentId = web_headerValue(partAttr(attrs, "contentId"));
        std::string typeParams = partAttr(attrs, "typeParams");
        std::string disposition = web_headerValue(partAttr(attrs, "disposition"));
        std::string dispParams = partAttr(attrs, "dispParams");
        std::string encoding = web_headerValue(partAttr(attrs, "encoding"));
        const bool multipart = str_cmpi(type.c_str(), "multipart") == 0;
        const bool text = str_cmpi(type.c_str(), "text") == 0;
        if (multipart) {
            // An empty boundary leaves the slot empty, so the children of that multipart get no
            // delimiter line.
            std::string b =
                web_headerValue(web_take(getKwdVal("boundary", "=", " ;\t\r\n", " >;", typeParams.c_str())));
            if (!b.empty()) w->slots[top ? 0 : depth + 1] = b;
        }
        if (!top) {
            // A delimiter line opens the part only when its parent named a boundary.
            if (!w->slots[depth].empty()) header += "--" + w->slots[depth] + "\r\n";
            if (!contentId.empty())
                header += "Content-Id: " + (contentId[0] == '<' ? contentId : "<" + contentId + ">") + "\r\n";
            header += "Content-Type: " + type + "/" + subType;
            std::string tp = quoteParams(typeParams);
            header += (tp.empty() ? "" : "; " + tp) + "\r\n";
            if (!disposition.empty()) {
                std::string dp = quoteParams(dispParams);
                header += "Content-Disposition: " + disposition + (dp.empty() ? "" : "; " + dp) + "\r\n";
            }
            // The service hands out text decoded and other parts as bytes,
            // which go out in Base64: the header says what the body is.
            if (!text && !multipart)
                encoding = "base64";
            else if (text && (str_cmpi(encoding.c_str(), "quoted-printable") == 0 ||
                              str_cmpi(encoding.c_str(), "base64") == 0))
                encoding = "8bit";
            // A part with no encoding attribute, and not forced to base64, gets no
            // Content-Transfer-Encoding line.
            if (!encoding.empty()) header += "Content-Transfer-Encoding: " + encoding + "\r\n";
            // The empty line ends the part header.
            header += "\r\n";
        }
        *out = header;
        if (text) {
            // limit is where the next part starts; this part's <text> must close before it.
            size_t limit = nextPart(w->answer, w->at);
            size_t t = web_findCi(w->answer, "<text>", w->at);
            size_t te = t == std::string::npos ? t : web_findCi(w->answer, "</text>", t + 6);
            // A text part without its own element must not take the next part's.
            if (te == std::string::npos || (limit != std::string::npos && te > limit)) {
                *why = "Message part text not found.";
                return YahooStep::Error;
            }
            // The text is XML-decoded, converted to CR LF line ends, and made to end in CR LF.
            std::string body = decoded(w->answer.substr(t + 6, te - t - 6)), lines;
            bool cr = false;
            crlf(body.data(), body.size(), &cr, &lines);
            if (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0) lines += "\r\n";
            // te + 7 skips "</text>", so the walk resumes after this part's text.
            w->at = te + 7;
            // A single-part body goes out in the encoding its header names.
            if (top && w->bodyEncoding == "quoted-printable") {
                yahoo_qpEncode(lines, out);
            } else if (top && w->bodyEncoding == "base64") {
                // A fresh YahooB64 is fed and ended at once, so the whole body becomes one Base64
                // run with its last short line.
                YahooB64 b;
                yahooB64_feed(&b, lines.data(), lines.size(), out);
                yahooB64_end(&b, out);
            } else {
                *out += lines;
            }
            return YahooStep::Text;
        }
        // A leaf part that is not text is downloaded: its header is returned now and its bytes are
        // fetched by id. For the top part the id is "TEXT".
        if (!multipart) {
            *partId = top ? "TEXT" : id;
            return YahooStep::Download;
        }
        // A multipart part returns only its header and opening delimiter; its children follow in
        // later calls.
        return YahooStep::Text;
    }
}

// ---- module

namespace {

std::string soapUrl(AccountModule* m, const char* method) {
    YahooState* st = stateOf(m);
    // The wssid is URL-encoded before it goes into the query; mailHost is the host learned at
    // login.
    std::string wssid = web_take(url_encode(st->yCrumb.c_str()));
    return "http://" + st->mailHost + "/ws/mail/v1/soap?m=" + method + "&wssid=" + wssid +
           "&appid=YahooMailRC";
}

int32_t soapCall(AccountModule* m, const char* method, const char* element, const std::string& mid,
                 const std::string& referer, bool readBody, std::string* urlOut = nullptr) {
    std::string url = soapUrl(m, method);
    // urlOut receives the URL built here; with an empty referer, that same URL is sent as the
    // Referer.
    if (urlOut) *urlOut = url;
    std::string body = std::string(kEnvelope) + fillMid(element, mid) + "</SOAP-ENV:Envelope>\r\n";
    std::string extra = "Referer: " + web_headerValue(referer.empty() ? url : referer) +
                        "\r\nAccept: */*\r\nConnection: Keep-Alive\r\n";
    // The answer is left unread when readBody is false, as fetchSoap wants it for readSoap's phase
    // 0.
    return web_request(m, "POST", url, extra, body.c_str(), "text/xml", readBody);
}

}   // namespace

int32_t Yahoo_ckServerError(AccountModule* m) {
    traceLabel = "Yahoo.ckServerError.enter";
    std::string text;
    // Only a SOAP <faultstring> counts. Its text becomes the session's error text, and web_check
    // then writes the dump and the alert.
    if (!yahoo_soapFault(web_page(m), &text)) return 0;
    web_setError(m->httpSession, std::string(acct_type()) + " server returned an error.", text);
    trace("Yahoo server error: %s", text.c_str());
    return -1;
}

namespace {

// ---- the queue: classic keys with their index form, SOAP ids as they are

int splitKey(const char* line, size_t n, char** handle, char** uid) {
    // A classic key is queued with YahooMsgID's uid, the same form listClassic gave web_listed. An
    // empty line, or any failed copy, gives -1.
    if (n == 0) return -1;
    *handle = str_copyN(line, n);
    *uid = *handle ? YahooMsgID(*handle) : nullptr;
    return (*handle && *uid) ? 0 : -1;
}

void traceQueued(const char* key, const char* uid) { trace("currMsg: %s   msgID: %s", key, uid); }

// ---- classic generation

std::string letterUrl(const std::string& host, const char* page, const std::string& key, const char* part) {
    // The key goes in unencoded; queued keys have passed web_refuseId, so they cannot end the
    // parameter.
    return "http://" + host + page + "?box=Inbox&PRINT=1&Nhead=f&toc=1&MsgId=" + key + "&bodyPart=" + part;
}

// One part of a message as a download, tried three times.
int32_t download(AccountModule* m, const std::string& host, const char* part) {
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    std::string url = letterUrl(host, "/ya/download", st->key, part);
    std::string extra = "Referer: " + letterUrl(st->mailHost, "/ym/ShowLetter", st->key, part) +
                        "\r\nAccept: */*\r\nConnection: Keep-Alive\r\n";
    // Up to three attempts are made. A transport failure is retried unless a stop was requested.
    // An answer that is not an attachment closes the handles and is retried. The third failure is
    // reported.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        snprintf(h->method, sizeof h->method, "GET");
        str_set(&h->extraHeaders, extra.c_str());
        st->bodyRead = false;
        if (getUrl(h, url.c_str(), "", "text/xml") < 0) {
            if (attempt == 3 || globals.stopRequest.load() == 1) return webError(m);
        } else if (str_stri(orEmpty(h->hdrBuf), "Content-Disposition: attachment")) {
            return 0;
        } else if (attempt == 3) {
            return web_dataError(m, "Message data not returned.");
        } else {
            http_closeHandles(h);
        }
        trace("YahooMail.processMsg get message data server error retry");
        // A redirect may have moved the request to the download host.
        url = letterUrl(orEmpty(h->serverHost), "/ya/download", st->key, part);
    }
    return -1;
}

int32_t fetchClassic(AccountModule* m, const char* key, const char*) {
    YahooState* st = stateOf(m);
    st->key = key;
    st->phase = 0;
    // The HEADER part is asked of mailHost, and the reader is set to expect a "From " line.
    if (download(m, st->mailHost, "HEADER") < 0) return -1;
    yahooDownload_start(&st->dl, true, "");
    return 0;
}

int32_t readClassic(AccountModule* m, const char** data) {
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    st->piece.clear();
    // The loop runs until a piece holds bytes or the message is done, so no empty piece is
    // returned mid-message.
    while (st->piece.empty() && st->phase < 2) {
        const char* why = nullptr;
        // A read of 0 bytes marks the end of the current part's body.
        int got = http_getData(h, 4096);
        if (got < 0) return webError(m);
        if (got > 0) {
            if (yahooDownload_feed(&st->dl, h->data.text, static_cast<size_t>(got), &st->piece, &why) < 0)
                return web_dataError(m, why);
            // A feed may write nothing while the first line is still gathering; the loop then
            // reads on.
            continue;
        }
        if (yahooDownload_end(&st->dl, &st->piece, &why) < 0) return web_dataError(m, why);
        if (st->phase == 0) {
            // The TEXT part is asked of the host the HEADER part came from.
            std::string fromLine = st->dl.fromLine;
            if (download(m, orEmpty(h->serverHost), "TEXT") < 0) return -1;
            // fromLine was copied out before this reset, and it is handed back so the TEXT part's
            // repeat of it can be dropped.
            yahooDownload_start(&st->dl, false, fromLine);
            st->phase = 1;
        } else {
            // A CR LF is added after the TEXT part, and phase 2 ends the message on the next
            // check.
            st->piece += "\r\n";
            st->phase = 2;
        }
    }
    if (st->piece.empty()) return 0;
    replaceNulls(st->piece.data(), st->piece.size());
    *data = st->piece.c_str();
    // The pointer points into st->piece and stays valid until the next readClassic call clears it.
    return static_cast<int32_t>(st->piece.size());
}

int32_t markClassic(AccountModule* m, const char* key) {
    traceLabel = "YahooMail.MarkMsg";
    // The message is marked by requesting its HEADER ShowLetter page, with that page's own URL as
    // the Referer. The answer is not read, and the handles are closed.
    std::string url = letterUrl(stateOf(m)->mailHost, "/ym/ShowLetter", key, "HEADER");
    if (web_get(m, url, url, false) < 0) return -1;
    http_closeHandles(m->httpSession);
    return 0;
}

int32_t delClassic(AccountModule* m, const char* key) {
    traceLabel = "YahooMail.DelMsg";
    YahooState* st = stateOf(m);
    std::string url = "http://" + st->mailHost + "/ym/ShowFolder?box=Inbox&Npos=0";
    std::string crumb = web_take(url_encode(st->yCrumb.c_str()));
    // The crumb kept from the last list page is URL-encoded and posted with the key and DEL=1; the
    // answer is not read.
    std::string body = ".crumb=" + crumb + "&Mid=" + key + "&DEL=1";
    if (web_request(m, "POST", url, "Accept: */*\r\nProxy-Connection: Close\r\n", body.c_str(),
                    "application/x-www-form-urlencoded", false) < 0)
        return -1;
    http_closeHandles(m->httpSession);
    // The index holds YahooMsgID's form of the key, so that form gets the removed status.
    return web_setRemoved(m, web_take(YahooMsgID(key)).c_str());
}

// ---- SOAP generation

int32_t fetchSoap(AccountModule* m, const char* mid, const char*) {
    YahooState* st = stateOf(m);
    traceLabel = "Yahoo.processMsgBetaHdr.enter";
    st->key = mid;
    st->phase = 0;
    // Only the raw-header request is sent here; readSoap's phase 0 reads and checks its answer.
    return soapCall(m, "GetMessageRawHeader", kRawHeaderBody, mid, "", false);
}

// Starts the download of a part that is written in Base64 lines.
int32_t startAttachment(AccountModule* m, const std::string& partId) {
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    std::string mid = web_take(url_encode(st->key.c_str()));
    std::string url = "http://" + st->mailHost + "/ya/download/?fid=Inbox&mid=" + mid + "&pid=" + partId +
                      "&tnef=&YY=1154723798517&newid=1&clean=0&inline=1";
    snprintf(h->method, sizeof h->method, "GET");
    str_set(&h->extraHeaders, web_headersWith(url).c_str());
    st->bodyRead = false;
    if (getUrl(h, url.c_str(), "", "") < 0) return webError(m);
    // Sent elsewhere (a sign-in page): those bytes are not the attachment.
    if (!strstr(orEmpty(h->url), mid.c_str())) {
        http_closeHandles(h);
        buf_clear(&h->data);
        return web_dataError(m, "Message attachment could not be retrieved.");
    }
    // Each attachment starts a fresh Base64 state, so no bytes carry over from an earlier part.
    st->b64 = YahooB64{};
    return 0;
}

int32_t readSoap(AccountModule* m, const char** data) {
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    st->piece.clear();
    // Phases run 0, 1, then 2; each downloaded part passes through 5 and 3 back to 2, until 2
    // reports Done and sets 4. Each call stops as soon as piece holds bytes.
    while (st->piece.empty() && st->phase != 4) {
        if (st->phase == 0) {
            // A limit of 0 is passed when reading the raw-header answer. The answer's NULs are
            // replaced and bodyRead is set, so web_page and web_check see it.
            int got = http_getData(h, 0);
            if (got < 0) return webError(m);
            replaceNulls(h->data.text, static_cast<size_t>(got));
            st->bodyRead = true;
            if (web_check(m, Yahoo_ckServerError) < 0) return -1;
            if (yahoo_rawHeader(web_page(m), &st->piece) < 0)
                return web_pageError(m, std::string("Error found in ") + acct_address() + " server data.",
                                     "Message header data not found.");
            // The top encoding is stored before the walk exists, because phase 1 must carry it
            // across yahooWalk_start's reset.
            st->walk.bodyEncoding = yahoo_headerEncoding(st->piece);
            st->phase = 1;
        } else if (st->phase == 1) {
            traceLabel = "Yahoo.processMsgBetaPart.enter";
            // enc is copied because yahooWalk_start overwrites st->walk, bodyEncoding included.
            std::string enc = st->walk.bodyEncoding;
            if (soapCall(m, "GetMessage", kGetBody, st->key, "", true) < 0 ||
                web_check(m, Yahoo_ckServerError) < 0)
                return -1;
            // The walk keeps its own copy of data.len bytes, so later downloads can reuse the
            // session's buffer.
            yahooWalk_start(&st->walk, std::string(h->data.text, static_cast<size_t>(h->data.len)), enc);
            st->phase = 2;
        } else if (st->phase == 2) {
            std::string partId;
            const char* why = nullptr;
            YahooStep step = yahooWalk_next(&st->walk, &st->piece, &partId, &why);
            if (step == YahooStep::Error) return web_dataError(m, why);
            // Done leaves piece empty, so the loop ends with phase 4 and the call returns 0.
            if (step == YahooStep::Done) st->phase = 4;
            if (step == YahooStep::Download) {
                // The part's header goes first; its bytes follow.
                st->partId = partId;
                // The download starts on a later round, after this header piece has been returned.
                st->phase = 5;
            }
        } else if (st->phase == 5) {
            if (startAttachment(m, st->partId) < 0) return -1;
            st->phase = 3;
        } else {
            // Attachment bytes are read up to 4096 at a time and Base64-encoded; at the end, the
            // last line is written and the walk resumes at phase 2.
            int got = http_getData(h, 4096);
            if (got < 0) return webError(m);
            if (got > 0) {
                yahooB64_feed(&st->b64, h->data.text, static_cast<size_t>(got), &st->piece);
            } else {
                yahooB64_end(&st->b64, &st->piece);
                st->phase = 2;
            }
        }
    }
    if (st->piece.empty()) return 0;
    *data = st->piece.c_str();
    return static_cast<int32_t>(st->piece.size());
}

int32_t markSoap(AccountModule* m, const char* mid) {
    traceLabel = "Yahoo.MarkMsgBeta.enter";
    // The URL is built here only for the trace; soapCall builds it again.
    std::string url = soapUrl(m, "FlagMessages");
    trace("YahooMail.MarkMsgBeta msgURL: %s", url.c_str());
    if (soapCall(m, "FlagMessages", kFlagBody, mid, "", true) < 0) return -1;
    return web_check(m, Yahoo_ckServerError);
}

int32_t delSoap(AccountModule* m, const char* mid) {
    traceLabel = "Yahoo.DelMsgBeta.enter";
    // Only when the move raised no SOAP fault does the id get the removed status in the index.
    if (soapCall(m, "MoveMessages", kMoveBody, mid, "", true) < 0 || web_check(m, Yahoo_ckServerError) < 0)
        return -1;
    return web_setRemoved(m, mid);
}

// These wrappers fit the AcctMsgOps slot signature and dispatch on yGeneration through the public
// entry points.
int32_t removeOp(AccountModule* m, const char* key, const char*) { return YahooMail_DelMsg(m, key); }
int32_t keepOp(AccountModule* m, const char* key, const char*) { return YahooMail_MarkMsg(m, key); }

// The two tables differ in how a queue line splits (classic derives the YahooMsgID uid), in fetch
// and read, and in trace labels.
const AcctMsgOps kClassicOps = {
    splitKey,
    web_refuseId,
    traceQueued,
    fetchClassic,
    readClassic,
    removeOp,
    keepOp,
    "YahooMail.OpenAccount.Parse the directory",
    "YahooMail.OpenAccount.Check for incomplete deletes",
    "YahooMail.ProcessMsg",
    "YahooMail.ProcessMsg.Get the message",
    "YahooMail.ProcessMsg.Send the envelope",
    "YahooMail.ProcessMsg.Relay the message",
    "YahooMail.ProcessMsg.Mark forwarded",
    true,
    nullptr,
};

const AcctMsgOps kSoapOps = {
    web_splitId,
    web_refuseId,
    traceQueued,
    fetchSoap,
    readSoap,
    removeOp,
    keepOp,
    "YahooMail.OpenAccountBeta.Parse the directory",
    "YahooMail.OpenAccountBeta.Check for incomplete deletes",
    "YahooMailBeta.ProcessMsg",
    "YahooMailBeta.ProcessMsg.Get the message",
    "YahooMailBeta.ProcessMsg.Send the envelope",
    "YahooMailBeta.ProcessMsg.Relay the message",
    "YahooMailBeta.ProcessMsg.Mark forwarded",
    true,
    nullptr,
};

int32_t listClassic(AccountModule* m) {
    traceLabel = "YahooMail.OpenAccount.Get the Inbox directory";
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    trace("YahooMail Getting mail list");
    // The host the login ended on serves every later classic request.
    st->mailHost = orEmpty(h->serverHost);
    st->yCrumb.clear();
    AcctListing l;
    acct_startListing(m, threadState.mailIndex, &l);
    std::unordered_set<std::string> seen;
    int bad = 0;
    // Pages are read from Npos=0 upward. Each ShowLetter link gives a key, the text up to the next
    // "&"; no "&", or an empty key, counts as bad.
    for (int p = 0;; ++p) {
        traceLabel = "YahooMail.OpenAccount.Loop to get directory pages";
        std::string url = "http://" + st->mailHost + "/ym/ShowFolder?box=Inbox&Npos=" + std::to_string(p);
        // The session's current extra headers are sent again with each page.
        if (web_request(m, "GET", url, orEmpty(h->extraHeaders), "", "text/xml", true) < 0) {
            acct_freeListing(&l);
            return -1;
        }
        traceLabel = "YahooMail.OpenAccount.Parse the directory";
        const char* text = web_page(m);
        int keys = 0, fresh = 0;
        for (const char* at = str_stri(text, "ShowLetter?MsgId="); at;
             at = str_stri(at + 17, "ShowLetter?MsgId=")) {
            const char* v = at + 17;
            const char* amp = strchr(v, '&');
            char* k = amp ? str_copyN(v, static_cast<size_t>(amp - v)) : nullptr;
            std::string key = k ? str_trim(k) : "";
            if (k) mem_free(k);
            if (key.empty()) {
                ++bad;
                continue;
            }
            std::string uid = web_take(YahooMsgID(key.c_str()));
            trace("currMsg: %s   msgID: %s", key.c_str(), uid.c_str());
            ++keys;
            // fresh counts keys not seen on an earlier page.
            fresh += seen.insert(key).second ? 1 : 0;
            web_listed(m, &l, key, uid);
        }
        // A page with no letter links ends the listing before any crumb is needed.
        if (keys == 0) break;
        traceLabel = "YahooMail.OpenAccount.Get the crumb";
        // The crumb is taken from every page and the last one is kept for delClassic.
        std::string crumb = yahoo_crumb(text);
        if (crumb.empty()) {
            acct_freeListing(&l);
            return web_pageError(m, "Error found in Yahoo server data:", "Crumb value not found.");
        }
        st->yCrumb = crumb;
        trace("Crumb value is: %s", crumb.c_str());
        traceLabel = "YahooMail.OpenAccount.Check if link to next page exists";
        // A page that brings nothing new ends the list, so a service that
        // keeps offering the same page cannot hold the account forever.
        if (fresh == 0 || !yahoo_hasNextPage(text, p + 1)) break;
    }
    // Bad links only bring a notice; the keys that were read are still listed.
    if (bad > 0) acctNotice("Error found in Yahoo message directory.", "Some messages may not be forwarded.");
    // The service lists the newest first: the queue is turned around.
    return web_endList(m, &l, &kClassicOps, true, "YahooMail.OpenAccount.Check for incomplete deletes");
}

int32_t openBeta(AccountModule* m) {
    traceLabel = "YahooMail.OpenAccountBeta";
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    trace("%s Login (3)", acct_type());
    // The link is the quoted text around "/launch?", made absolute against the current page.
    std::string link = web_around(web_page(m), "/launch?", "\"");
    trace("YahooMail.openAccountBeta login part 3 url: %s", link.c_str());
    std::string url = web_pageLink(h, link);
    if (url.empty()) return web_loginError(m, "Login sequence (3) error - login URL not found.");
    if (web_get(m, url, h->url) < 0) return -1;
    // The logout URL is built from the login and start host preferences, not taken from the page.
    st->logoutUrl = std::string("https://") + orEmpty(globals.prefs_yLoginHost) +
                    "/config/login?logout=1&.done=" + "http://" + orEmpty(globals.prefs_yStartHost) +
                    "&.src=ym";
    // The value after the 'wssid' keyword on the page is masked at once, so later traces show
    // "****".
    st->yCrumb = web_take(getKwdVal("'wssid'", ":", "", " ,", web_page(m)));
    http_maskSessionValue(st->yCrumb.c_str());
    trace("YahooMail.openAccountBeta login part 4 wssid: %s", st->yCrumb.c_str());
    if (st->yCrumb.empty())
        return web_loginError(
            m, yahoo_loginErrorText(web_page(m), "Login sequence (4) error - wssid value not found."));
    st->mailHost = orEmpty(h->serverHost);

    AcctListing l;
    acct_startListing(m, threadState.mailIndex, &l);
    // Each early return frees the listing itself, because web_endList, which frees it otherwise,
    // is not reached.
    if (soapCall(m, "ListMessages", kListBody, "", url, true) < 0 || web_check(m, Yahoo_ckServerError) < 0) {
        acct_freeListing(&l);
        return -1;
    }
    const char* text = web_page(m);
    // An answer without the response element is an error, even when it holds no SOAP fault.
    if (!str_stri(text, "<ListMessagesResponse ")) {
        acct_freeListing(&l);
        return web_pageError(m, std::string("Error found in ") + acct_address() + " server data.",
                             "Message directory list data not found.");
    }
    traceLabel = "YahooMail.OpenAccountBeta.Parse the directory";
    bool cut = false;
    // Each <mid> element gives an id used as both key and uid. An unclosed one stops the scan, and
    // a Note alert says the list is incomplete.
    for (const char* at = str_stri(text, "<mid>"); at; at = str_stri(at + 5, "<mid>")) {
        const char* e = str_stri(at + 5, "</mid>");
        if (!e) {
            cut = true;
            break;
        }
        std::string mid(at + 5, e);
        trace("YahooMail.openAccountBeta msgID: %s", mid.c_str());
        web_listed(m, &l, mid, mid);
    }
    if (cut) web_noteList(true);
    return web_endList(m, &l, &kSoapOps, true, "YahooMail.OpenAccountBeta.Check for incomplete deletes");
}

// Sets a form field (name compared without regard to case), adding it when
// the page's input carried no value attribute.
void setField(WebForm* f, const char* name, const char* value) {
    // formNames is a null-ended list, and may itself be null when the form has no fields.
    for (int i = 0; f->formNames && f->formNames[i]; ++i) {
        if (str_cmpi(f->formNames[i], name) == 0) {
            strList_set(&f->formValues, value, i);
            return;
        }
    }
    strList_add(&f->formNames, name);
    strList_add(&f->formValues, value);
}

int32_t postForm(AccountModule* m, const std::string& url, const std::string& referer, const char* step) {
    YahooState* st = stateOf(m);
    std::string body = web_take(webFormParmStr(&st->form));
    trace("YahooMail.openAccount login part %s postData: %s", step, web_maskPassword(body).c_str());
    // An empty body means the form yielded no fields to post.
    if (body.empty())
        return web_loginError(
            m, std::string("Login sequence (") + step + ") error - login POST data not found.");
    int32_t rc = web_request(m, "POST", url, web_headersWith(referer), body.c_str(),
                             "application/x-www-form-urlencoded", true);
    // The body is overwritten with NULs after sending, so this copy does not go on holding the
    // password.
    std::fill(body.begin(), body.end(), '\0');
    return rc;
}

}   // namespace

void Yahoo_Init(AccountModule* m) {
    m->OpenAccount = YahooMail_OpenAccount;
    m->ProcessMsg = YahooMail_ProcessMsg;
    m->CloseAccount = YahooMail_CloseAccount;
    // The state is stored as a WebSession* because web_of casts back from that type; freeState is
    // the matching release.
    m->state = static_cast<WebSession*>(new YahooState);
    m->freeState = freeState;
}

int32_t YahooMail_OpenAccount(AccountModule* m) {
    traceLabel = "YahooMail.OpenAccount";
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    acct_showConnecting(acct_type());
    trace("Connecting to %s server", acct_type());
    trace("%s Login (1)", acct_type());
    traceLabel = "YahooMail.OpenAccount.Login part 1";
    // A reopen starts in the classic flow with no logout URL until a login succeeds.
    st->yGeneration = 0;
    st->logoutUrl.clear();
    // "wssid" names the session value the HTTP trace masks, and the login host preference is the
    // one host the password may go to.
    web_reset(m, "wssid", globals.prefs_yLoginHost);
    std::string start = std::string("http://") + orEmpty(globals.prefs_yStartHost) + "/";
    if (web_get(m, start, "") < 0) return -1;

    traceLabel = "YahooMail.OpenAccount.Login part 2";
    trace("%s Login (2)", acct_type());
    webFormReset(&st->form);
    webFormParse(&st->form, web_page(m));
    // A formPos of 0 means no form was found on the start page.
    if (st->form.formPos == 0) return web_loginError(m, "Login sequence (2) error - login form not found.");
    std::string action = web_pageLink(h, orEmpty(st->form.formAction));
    if (action.empty()) return web_loginError(m, "Login sequence (2) error - login URL not found.");
    // The password goes only to the login host, over a checked TLS connection.
    std::string refused = web_passwordUrlProblem(action, globals.prefs_yLoginHost);
    if (!refused.empty()) return web_loginError(m, "Login sequence (2) error - " + refused);
    // login and passwd are set whether or not the page's form already carried them.
    setField(&st->form, "login", orEmpty(globals.curAcctUser));
    setField(&st->form, "passwd", orEmpty(m->acct.secret));
    int32_t rc = postForm(m, action, start, "2");
    // The password leaves the form's lists as soon as it is sent.
    webFormFree(&st->form);
    if (rc < 0) return -1;

    traceLabel = "YahooMail.OpenAccount.Login part 3";
    trace("%s Login (3)", acct_type());
    const char* text = web_page(m);
    // The page after the password post picks the flow: a /login?.rand or /welcome?.rand link
    // continues classic, and only a /launch?.rand link switches to SOAP.
    const char* marker = str_stri(text, "/login?.rand")     ? "/login?.rand"
                         : str_stri(text, "/welcome?.rand") ? "/welcome?.rand"
                                                            : nullptr;
    if (!marker && str_stri(text, "/launch?.rand")) {
        st->yGeneration = 1;
        return openBeta(m);
    }
    std::string next = marker ? web_around(text, marker, "\"") : "";
    trace("YahooMail.openAccount login part 3 url: %s", next.c_str());
    std::string nextUrl = web_pageLink(h, next);
    // With no next link, the page's own error text, when one is found, becomes the login error.
    if (nextUrl.empty())
        return web_loginError(
            m, yahoo_loginErrorText(text, "Check the account information in the Preferences dialog."));
    std::string prev = orEmpty(h->url);
    if (web_get(m, nextUrl, prev) < 0) return -1;

    // An interstitial page (/beta_welcome or /try_mail) holds a form that is posted back to its
    // own URL, with two fields set to "1".
    if (str_stri(h->url, "/beta_welcome") || str_stri(h->url, "/try_mail")) {
        traceLabel = "YahooMail.OpenAccount.Login part 4";
        trace("%s Login (4)", acct_type());
        yahoo_crumb(web_page(m));   // the form carries the crumb: masked before the form is traced
        webFormReset(&st->form);
        webFormParse(&st->form, web_page(m));
        if (st->form.formPos == 0)
            return web_loginError(m, "Login sequence (4) error - login form not found.");
        if (!st->form.formAction || !*st->form.formAction)
            return web_loginError(m, "Login sequence (4) error - login URL not found.");
        setField(&st->form, "newStatus", "1");
        setField(&st->form, "secondPass", "1");
        if (postForm(m, orEmpty(h->url), prev, "4") < 0) return -1;
    }

    traceLabel = "YahooMail.OpenAccount.Login part 5";
    trace("%s Login (5)", acct_type());
    text = web_page(m);
    // The login is confirmed when any <title> holds the user name with a space before it and "@"
    // after it.
    std::string mark = std::string(" ") + orEmpty(globals.curAcctUser) + "@";
    bool valid = false;
    for (const char* t = str_stri(text, "<title>"); t && !valid; t = str_stri(t + 7, "<title>")) {
        const char* e = str_stri(t + 7, "</title>");
        if (!e) break;
        std::string title(t + 7, e);
        trace("YahooMail Check valid login <title> contents: '%s'", title.c_str());
        valid = web_findCi(title, mark.c_str()) != std::string::npos;
    }
    if (!valid) {
        // A page that mentions fid=Inbox but has no such title is reported with its own message
        // instead of the generic one.
        if (str_stri(text, "fid=Inbox"))
            return web_loginError(
                m,
                "This account is a Yahoo Mail \"New Classic\" account. To use this account with "
                "Conveyo, log into your Yahoo account with a web browser and switch it to an "
                "\"All-New Yahoo Mail\" account.");
        return web_loginError(m, "Login sequence (5) error - account main page not found.");
    }
    // The logout link comes from the page; an empty result leaves CloseAccount nothing to send.
    st->logoutUrl = web_pageLink(h, web_around(text, "/login?logout=1", "\""));
    trace("YahooMail.openAccount login logoutUrl: %s", st->logoutUrl.c_str());
    return listClassic(m);
}

int32_t YahooMail_ProcessMsg(AccountModule* m) {
    YahooState* st = stateOf(m);
    if (st->yGeneration == 1) {
        traceLabel = "YahooMailBeta.ProcessMsg";
        trace("Processing Yahoo Beta messages");
        // Each generation forwards the queue with its own ops table.
        return acct_forwardQueue(m, &kSoapOps);
    }
    traceLabel = "YahooMail.ProcessMsg";
    trace("Processing Yahoo messages");
    return acct_forwardQueue(m, &kClassicOps);
}

int32_t YahooMail_CloseAccount(AccountModule* m) {
    traceLabel = "YahooMail.CloseAccount";
    trace("Closing account");
    YahooState* st = stateOf(m);
    HttpSocket* h = m->httpSession;
    if (st->logoutUrl.empty()) return 0;
    // Signing out is a courtesy: a failure shows nothing.
    snprintf(h->method, sizeof h->method, "GET");
    str_set(&h->extraHeaders, web_headersWith(st->logoutUrl).c_str());
    // The answer body is read only when getUrl returned 0, and its result is not checked.
    if (getUrl(h, st->logoutUrl.c_str(), "", "text/xml") == 0) http_getData(h, 0);
    return 0;
}

int32_t YahooMail_MarkMsg(AccountModule* m, const char* key) {
    // Reached from keepOp and removeOp while the queue is forwarded, each picking the flow by
    // yGeneration.
    return stateOf(m)->yGeneration == 1 ? markSoap(m, key) : markClassic(m, key);
}

int32_t YahooMail_DelMsg(AccountModule* m, const char* key) {
    return stateOf(m)->yGeneration == 1 ? delSoap(m, key) : delClassic(m, key);
}
