// SPDX-License-Identifier: GPL-3.0-or-later
// Time of the web-mail page scanning: a message source page rebuilt from
// 4 KB pieces (as the Hotmail module reads it), the id walks of a 5,000
// message list in each page generation, and the keyword and form scanners
// over a large page. Sizes double from row to row: linear scanning shows as
// a constant rate.
//
//   webscan_bench [megabytes]   # the largest message page; default 40
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts/hotmail.h"
#include "accounts/webscan.h"
#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds as a double, so scans well under a millisecond still show a value.
double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Grows line by line until it reaches `size`, so the text can overshoot by up to one line; each
// line carries <, >, & and " so the page below has every escape to undo.
std::string messageText(size_t size) {
    std::string m = "From: a@example.org\r\nSubject: big & <bold>\r\n\r\n";
    for (int i = 1; m.size() < size; ++i)
        m += "Line " + std::to_string(i) + " with \"quotes\" & <markup> of a long message text.\r\n";
    return m;
}

// The page as the service shows the source: escaped, lines ended by CR LF
// (classic) or by "&#13;&#10;" (Live).
std::string page(const std::string& msg, bool live) {
    // Twice the size is only a first guess: "&quot;" turns one byte into six, so the string may
    // still grow.
    std::string esc;
    esc.reserve(msg.size() * 2);
    for (char c : msg) {
        switch (c) {
            case '<':
                esc += "&lt;";
                break;
            case '>':
                esc += "&gt;";
                break;
            case '&':
                esc += "&amp;";
                break;
            case '"':
                esc += "&quot;";
                break;
            // Classic pages drop the CR and keep a bare LF; Live encodes both characters.
            case '\r':
                if (live) esc += "&#13;";
                break;
            case '\n':
                esc += live ? "&#10;" : "\n";
                break;
            default:
                esc += c;
        }
    }
    return live ? "<html><body><pre>" + esc + "</pre>"
                : "<html><body>\n<PRE>\n" + esc + "</PRE>\n</body></html>\n";
}

void messagePage(size_t mb, bool live) {
    // For example, mb 5 asks for at least 5 << 20 = 5,242,880 bytes of message.
    std::string msg = messageText(mb << 20);
    std::string p = page(msg, live);
    auto t = Clock::now();
    HotmailPageReader* r = hotmailPage_new(live);
    // Each piece is handed on and dropped, as the relay does.
    std::string piece, tail;
    size_t rebuilt = 0;
    // The page goes in 4096-byte pieces with a shorter last one: a 10,000-byte page feeds 4096,
    // 4096 and 1808 bytes.
    for (size_t i = 0; i < p.size(); i += 4096) {
        piece.clear();
        hotmailPage_feed(r, p.data() + i, std::min<size_t>(4096, p.size() - i), &piece);
        rebuilt += piece.size();
        // Only the last 200 rebuilt bytes are kept: a 200-byte tail plus a 150-byte piece is 350,
        // and substr(150) keeps the last 200, so the end check needs no copy of the whole output.
        tail = (tail + piece).substr(tail.size() + piece.size() > 200 ? tail.size() + piece.size() - 200 : 0);
    }
    piece.clear();
    const char* why = nullptr;
    // Whatever the reader still holds comes out here into `piece` and counts toward the rebuilt
    // size and tail.
    int rc = hotmailPage_end(r, false, &piece, &why);
    rebuilt += piece.size();
    tail += piece;
    hotmailPage_delete(r);
    double ms = msSince(t);
    // The result is called whole only when the end call returned 0, the byte count equals the
    // message size and the last bytes (up to 200) match the message's end; the middle is not
    // compared.
    bool whole = rc == 0 && rebuilt == msg.size() &&
                 msg.compare(msg.size() - std::min(tail.size(), msg.size()), std::string::npos,
                             tail.substr(tail.size() - std::min(tail.size(), msg.size()))) == 0;
    printf("%-8s message page %5.1f MB: %8.1f ms  %6.1f MB/s  %s\n", live ? "Live" : "classic",
           double(p.size()) / (1 << 20), ms, double(p.size()) / (1 << 20) / (ms / 1000),
           whole ? "whole" : "WRONG");
}

// The id walks the module makes over a list page: count of ids and time.
void listWalks(int count) {
    // Three forms of the same list: a script answer of HM.__26 calls, a light page of checkboxes
    // and a classic page of getmsg links, each with `count` ids.
    std::string beta = "new HM.__2(\"00000000-0000-0000-0000-000000000001\",[";
    std::string light = "<html><form><table>";
    std::string classic = "<html><a href=\"javascript:HMFO('F000000004')\">Trash</a><table>";
    for (int i = 0; i < count; ++i) {
        char id[64];
        // %04x fits every i used here: the largest count, 20000, gives ids up to 0x4e1f.
        snprintf(id, sizeof id, "a1b2c3d4-%04x-11dc-8d7e-001372f5b3a0", i);
        beta +=
            std::string(i ? "," : "") + "new HM.__26(\"" + id + "\",false,\"Subject of the message\",null,0)";
        light += std::string("<tr><td><input type=\"checkbox\" name=\"SelectedMessages\" value=\"") + id +
                 "\"></td><td>Sender</td><td>Subject of the message</td></tr>\n";
        classic += std::string("<tr><td><a href=\"/cgi-bin/getmsg?msg=") + id +
                   "&start=0&curmbox=F000000001&a=tok\">Subject of the message</a></td></tr>\n";
    }
    beta += "])";
    size_t found[3] = {};
    auto t = Clock::now();
    // Each search restarts just past the mark it found, so every entry is visited once; found
    // counts the ids that come back non-empty.
    for (const char* at = str_stri(beta.c_str(), "HM.__26("); at; at = str_stri(at + 8, "HM.__26(")) {
        char* id = HotmailMsgIDAt(at + 8);
        found[0] += *id != 0;
        mem_free(id);
    }
    double msBeta = msSince(t);
    t = Clock::now();
    const char* mark = "name=\"SelectedMessages\" value=\"";
    for (const char* at = str_stri(light.c_str(), mark); at; at = str_stri(at + strlen(mark), mark)) {
        const char* v = at + strlen(mark);
        // An id counts only when its value is not empty, that is when the closing quote does not
        // follow at once.
        found[1] += strchr(v, '"') != v;
    }
    double msLight = msSince(t);
    t = Clock::now();
    for (const char* at = str_stri(classic.c_str(), "getmsg?msg="); at; at = str_stri(at + 11, "getmsg?msg="))
        found[2] += strcspn(at + 11, "&'") > 0;
    double msClassic = msSince(t);
    printf(
        "list of %5d: Beta answer %6.2f MB %7.2f ms (%zu ids), light page %6.2f MB %7.2f ms (%zu), classic "
        "page %6.2f MB %7.2f ms (%zu)\n",
        count, double(beta.size()) / (1 << 20), msBeta, found[0], double(light.size()) / (1 << 20), msLight,
        found[1], double(classic.size()) / (1 << 20), msClassic, found[2]);
}

void scanners(size_t mb) {
    std::string big;
    while (big.size() < (mb << 20)) big += "<p class=\"x\">version value srf_sFT text and more text</p>\n";
    std::string kw = big + "var g_QS=\"wa=wsignin1.0\";";
    auto t = Clock::now();
    char* v = getKwdVal("g_QS", "=", "", ";", kw.c_str());
    double msKwd = msSince(t);
    mem_free(v);
    std::string form = "<form action=\"/post\">";
    while (form.size() < (mb << 20)) form += "<input type=\"hidden\" name=\"n\" value=\"v v\">";
    form += "</form>";
    t = Clock::now();
    WebForm f;
    webFormReset(&f);
    webFormParse(&f, form.c_str());
    char* body = webFormParmStr(&f);
    double msForm = msSince(t);
    // The field count is taken as the list's last index plus one.
    int fields = strList_last(f.formNames) + 1;
    mem_free(body);
    webFormFree(&f);
    printf(
        "%3zu MB page: getKwdVal (keyword at the end) %7.1f ms; form of %7d fields parsed and encoded %7.1f "
        "ms\n",
        mb, msKwd, fields, msForm);
}

}   // namespace

int main(int argc, char** argv) {
    size_t maxMb = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 40;
    // Sizes go 5, 10, 20, 40 by default; a limit of 30 stops after 20, and one below 5 gives no
    // message or scanner rows.
    for (size_t mb = 5; mb <= maxMb; mb *= 2) {
        messagePage(mb, true);
        messagePage(mb, false);
    }
    // Lists of 2500, 5000, 10000 and 20000 messages, whatever the megabyte argument.
    for (int n = 2500; n <= 20000; n *= 2) listWalks(n);
    for (size_t mb = 5; mb <= maxMb; mb *= 2) scanners(mb);
    return 0;
}
