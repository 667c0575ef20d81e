// SPDX-License-Identifier: GPL-3.0-or-later
// Relay filter: what reaches the SMTP DATA phase for each message, with
// "Verify mail format" on and off, whatever the piece sizes.
#include "engine/relay.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "protocols/smtp.h"
#include "support/fixture.h"
#include "support/recordingbridge.h"
#include "support/scriptserver.h"

namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

// The DATA bytes of every message in a session's dialogue, without the
// terminating ".\r\n".
std::vector<std::string> dataOf(const std::string& dialogue) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = dialogue.find("DATA\r\n", pos)) != std::string::npos) {
        pos += 6;
        size_t end = dialogue.find("\r\n.\r\n", pos);
        if (end == std::string::npos) break;
        out.push_back(dialogue.substr(pos, end + 2 - pos));
        pos = end + 5;
    }
    return out;
}

class Relay : public ::testing::Test {
protected:
    // Per-test home directory. Its trace set-up is not shown here, so nothing is assumed about
    // what it records.
    TracedHome home;
    SmtpSession* smtp = nullptr;
    // Value-initialized so the relay state starts zeroed before SetUp links it to the session.
    RelayState rs{};
    ScriptServer srv;

    // The relay state only carries a pointer to the session created here; the session itself stays
    // owned by the fixture.
    void SetUp() override {
        smtp = smtp_new();
        rs.smtpSession = smtp;
    }
    void TearDown() override {
        // The relay state still points at the session, so it is released before smtp_free.
        SendMsgFree(&rs);
        smtp_free(smtp);
        // The filter switch is a process-wide global that most tests here set to 1, so it is put
        // back to 0 for whatever test runs next.
        globals.prefs_smtpVfy = 0;
    }

    // A server that takes `messages` messages, then QUIT.
    void serve(int messages) {
        // The script is strictly ordered: greeting, EHLO, RSET, then one MAIL/RCPT/DATA round per
        // message, then QUIT. `messages` must equal the number of relay() calls the test makes, or
        // the server sees MAIL where it expects QUIT (or the reverse) and finish() reports a
        // script error.
        srv.send("220 ready\r\n")
            .expectLine("EHLO [127.0.0.1]")
            .send("250 hi\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n");
        for (int i = 0; i < messages; ++i) {
            srv.expectLine("MAIL FROM:<s@x>")
                .send("250 ok\r\n")
                .expectLine("RCPT TO:<a@y>")
                .send("250 ok\r\n")
                .expectLine("DATA")
                .send("354 go\r\n")
                .readUntil("\r\n.\r\n")
                .send("250 ok\r\n");
        }
        srv.expectLine("QUIT").send("221 bye\r\n").waitClose();
        srv.start();
        ASSERT_EQ(smtp_open(smtp, loopbackServer(srv.port()).c_str(), "0", "", 0), 0) << errors();
    }
    // The socket's error text, used only as extra output when an assertion fails.
    std::string errors() { return socketErrors(smtp->socket); }

    // Relays one message the way an account module does, in pieces of
    // `piece` bytes (0 = whole).
    int relay(const std::string& msg, size_t piece) {
        // The same relay state is reused for every message of a session, so its per-message fields
        // (pending text, header/body position, byte count) are cleared first.
        SendMsgReset(&rs);
        if (smtp_startMsg(smtp, "s@x", "a@y") < 0) return -1;
        // piece 0 turns into a step longer than the message, so the loop hands over the whole text
        // in one call. For example, a 10-byte message gives step 11 and one 10-byte piece, while
        // piece 7 gives pieces of 7 and 3 bytes. An empty message makes no SendMsgText call at
        // all.
        size_t step = piece ? piece : msg.size() + 1;
        for (size_t i = 0; i < msg.size(); i += step) {
            std::string p = msg.substr(i, step);
            // The byte count is raised before each piece is passed on, matching how the account
            // modules feed it.
            rs.msgBytes += static_cast<int32_t>(p.size());
            if (SendMsgText(&rs, p.c_str(), 0) < 0) return -1;
        }
        // SendMsgFlush pushes out any text still held after the last CR LF. Because of the
        // short-circuit, smtp_endMsg is skipped when the flush already failed.
        if (SendMsgFlush(&rs) < 0 || smtp_endMsg(smtp) < 0) return -1;
        return smtp_endReply(smtp);
    }

    // Ends the session and waits for the scripted server. The server must report an empty error
    // string, meaning every expected line arrived in order. Returns the DATA payload of each
    // message in the order sent.
    std::vector<std::string> finish() {
        EXPECT_EQ(smtp_quit(smtp), 0) << errors();
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        return dataOf(srv.received());
    }
};

struct Case {
    const char* name;
    std::string in;
    std::string out;   // DATA as sent, before the terminating dot
};

// With the filter on. Inputs hold no line that starts with a dot, so the
// expected DATA is the filtered text (plus the CR LF the client adds when the
// text does not end with one).
// "u000@d.e, u001@d.e, ..." for i in [from, to): 10 bytes per address.
std::string addrs(int from, int to) {
    std::string r;
    char a[32];
    for (int i = from; i < to; ++i) {
        snprintf(a, sizeof a, "u%03d@d.e", i);
        r += (i > from ? ", " : "") + std::string(a);
    }
    return r;
}

// A To header folded over `lines` continuation lines, one address each;
// the last one is malformed when bad.
std::string foldedTo(int lines, bool bad) {
    std::string h = "To: first@d.e";
    char a[32];
    for (int i = 0; i < lines; ++i) {
        snprintf(a, sizeof a, ",\r\n u%05d@d.e", i);
        h += a;
    }
    // The bad variant adds a tab-folded element with no at sign, which makes the whole folded
    // header fail, so the expected output renames it to X-Original-To.
    return h + (bad ? ",\r\n\tno address\r\n" : "\r\n");
}

std::vector<Case> filterCases() {
    // `body` starts with CR LF, so the blank line ends the header section in every case that uses
    // it.
    const std::string body = "\r\nbody\r\n";
    // 500 + 1 + 400 + 1 + 300 = 1202 bytes. The last space within 998 bytes is the one after the b
    // run, so the break goes in front of it and that space starts the continuation line.
    const std::string words = rep('a', 500) + " " + rep('b', 400) + " " + rep('c', 300) + "\r\n";
    // Worked numbers from these cases: addrs(0,99) is 988 bytes, so "To: " plus those addresses
    // plus the comma is 993 bytes and the following space is the last in reach. "x\ry\n" counts 4
    // bytes toward the line, leaving 994 r's before the first break. A line starting with a space
    // breaks after 998 bytes (the space plus 997 d's).
    return {
        {"unquoted comma in From", "From: Smith, John <j@x.com>\r\nTo: a@b.c\r\n" + body,
         "X-Original-From: Smith, John <j@x.com>\r\nTo: a@b.c\r\n" + body},
        {"quoted display name", "From: \"Smith, John\" <j@x.com>\r\n" + body,
         "From: \"Smith, John\" <j@x.com>\r\n" + body},
        {"folded To, malformed", "Subject: s\r\nTo: a@b.c,\r\n\tnot an address\r\nX-A: 1\r\n" + body,
         "Subject: s\r\nX-Original-To: a@b.c,\r\n\tnot an address\r\nX-A: 1\r\n" + body},
        {"folded To, well formed", "To: a@b.c,\r\n\tJoe <d@e.f>\r\n" + body,
         "To: a@b.c,\r\n\tJoe <d@e.f>\r\n" + body},
        // The held header grows far past its first block, one line at a time.
        {"To folded over 3000 lines", foldedTo(3000, false) + "X-A: 1\r\n" + body,
         foldedTo(3000, false) + "X-A: 1\r\n" + body},
        {"To folded over 3000 lines, last malformed", foldedTo(3000, true) + body,
         "X-Original-" + foldedTo(3000, true) + body},
        {"Subject never prefixed", "Subject: Smith, John <a@@b>\r\n" + body,
         "Subject: Smith, John <a@@b>\r\n" + body},
        {"group address", "To: undisclosed-recipients:;\r\n" + body,
         "X-Original-To: undisclosed-recipients:;\r\n" + body},
        {"two at signs, names in any case", "cc: a@b@c.d\r\nREPLY-TO: x..y@z\r\nFrom : a,b\r\n" + body,
         "X-Original-cc: a@b@c.d\r\nX-Original-REPLY-TO: x..y@z\r\nFrom : a,b\r\n" + body},
        {"long header line broken at its last space in reach", "To: " + addrs(0, 120) + "\r\n" + body,
         "To: " + addrs(0, 99) + ",\r\n " + addrs(99, 120) + "\r\n" + body},
        {"2500 bytes without spaces", "S: s" + body + rep('q', 2500) + "\r\nend\r\n",
         "S: s" + body + rep('q', 998) + "\r\n" + rep('q', 998) + "\r\n" + rep('q', 504) + "\r\nend\r\n"},
        {"998 bytes stay", "S: s" + body + rep('q', 998) + "\r\n", "S: s" + body + rep('q', 998) + "\r\n"},
        {"999 bytes break", "S: s" + body + rep('q', 999) + "\r\n",
         "S: s" + body + rep('q', 998) + "\r\nq\r\n"},
        {"break at the last space in reach", "S: s" + body + words,
         "S: s" + body + rep('a', 500) + " " + rep('b', 400) + "\r\n " + rep('c', 300) + "\r\n"},
        {"a space in column 1 is no candidate", "S: s" + body + " " + rep('d', 1200) + "\r\n",
         "S: s" + body + " " + rep('d', 997) + "\r\n" + rep('d', 203) + "\r\n"},
        {"text after the last CR LF goes out by the final flush",
         "S: s" + body + "tail without line end " + rep('t', 1500),
         "S: s" + body + "tail without line end " + rep('t', 1500) + "\r\n"},
        {"a message that is all header", "Subject: only\r\nFrom: bad address\r\n",
         "Subject: only\r\nX-Original-From: bad address\r\n"},
        {"all header, last line cut", "Subject: only\r\nX-B: 2", "Subject: only\r\nX-B: 2\r\n"},
        {"bare LF and CR do not end lines", "S: s\nT: t\r\n\r\nx\ry\n" + rep('r', 1200) + "\r\n",
         "S: s\nT: t\r\n\r\nx\ry\n" + rep('r', 994) + "\r\n" + rep('r', 206) + "\r\n"},
    };
}

TEST_F(Relay, FilterOnRepairsHeadersAndLongLinesWhateverThePieces) {
    globals.prefs_smtpVfy = 1;
    auto cases = filterCases();
    // Pieces of 1 and 2 bytes split CR from LF and cut header names and the header/body blank
    // line. 4096 equals the pending buffer's starting capacity.
    const size_t pieces[] = {0, 1, 2, 7, 4096};
    // All cases for all piece sizes go through one SMTP session, so the server script must expect
    // every one of them.
    serve(static_cast<int>(cases.size() * std::size(pieces)));
    for (size_t piece : pieces)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // ASSERT stops at the first failed relay, since every later message would be out of
            // step with the server script.
            ASSERT_EQ(relay(c.in, piece), 0) << errors();
        }
    auto got = finish();
    ASSERT_EQ(got.size(), cases.size() * std::size(pieces));
    size_t k = 0;
    // The loops repeat the exact order used when sending, so the running index k lines up each
    // received payload with its case.
    for (size_t piece : pieces)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            std::string want = c.out.ends_with("\r\n") ? c.out : c.out + "\r\n";
            EXPECT_EQ(got[k++], want);
        }
}

TEST_F(Relay, FilterOffPassesEveryByte) {
    globals.prefs_smtpVfy = 0;
    auto cases = filterCases();
    serve(static_cast<int>(cases.size() * 2));
    // Sent in two passes: every case whole, then every case in 3-byte pieces.
    for (size_t piece : {size_t(0), size_t(3)})
        for (const Case& c : cases) ASSERT_EQ(relay(c.in, piece), 0) << c.name << " " << errors();
    auto got = finish();
    ASSERT_EQ(got.size(), cases.size() * 2);
    for (size_t i = 0; i < got.size(); ++i) {
        // The payloads arrive as two back-to-back runs of the case list, so i modulo the case
        // count finds the case.
        const Case& c = cases[i % cases.size()];
        SCOPED_TRACE(c.name);
        // With the filter off, only a missing final CR LF is added. This applies to the two inputs
        // that end without one.
        std::string want = c.in.ends_with("\r\n") ? c.in : c.in + "\r\n";
        EXPECT_EQ(got[i], want);
    }
}

TEST_F(Relay, PendingTextStaysAtTheStartOfTheBuffer) {
    // Account modules decide on the final flush by looking at pendBuf.
    globals.prefs_smtpVfy = 1;
    serve(1);
    SendMsgReset(&rs);
    // The pending buffer starts at 4096 bytes.
    EXPECT_EQ(rs.pendBuf.cap, 4096);
    ASSERT_EQ(smtp_startMsg(smtp, "s@x", "a@y"), 0) << errors();
    // The blank line switches the state into the body. The complete line is sent, and only "half",
    // which has no line end yet, stays pending from offset 0.
    ASSERT_EQ(SendMsgText(&rs, "Subject: a\r\n\r\nline one\r\nhalf", 0), 0);
    EXPECT_STREQ(rs.pendBuf.text, "half");
    EXPECT_EQ(rs.inBody, 1);
    std::string big = " line" + rep('z', 9000);
    ASSERT_EQ(SendMsgText(&rs, big.c_str(), 0), 0);
    EXPECT_EQ(std::string(rs.pendBuf.text), "half" + big);
    // The buffer must have grown to hold "half" plus 9005 bytes plus a terminating NUL, which is
    // 9010 = big.size() + 5.
    EXPECT_GE(rs.pendBuf.cap, static_cast<int32_t>(big.size() + 5));
    ASSERT_EQ(SendMsgText(&rs, "\r\nlast", 0), 0);
    EXPECT_STREQ(rs.pendBuf.text, "last");
    // The final flag with empty text sends the held "last" and adds its CR LF, leaving the buffer
    // empty.
    ASSERT_EQ(SendMsgText(&rs, "", 1), 0);
    EXPECT_STREQ(rs.pendBuf.text, "");
    ASSERT_EQ(smtp_endMsg(smtp), 0) << errors();
    ASSERT_EQ(smtp_endReply(smtp), 0) << errors();
    auto got = finish();
    ASSERT_EQ(got.size(), 1u);
    // The long line breaks first at its only space (column 5), then every
    // 998 bytes.
    std::string want = "Subject: a\r\n\r\nline one\r\nhalf\r\n line" + rep('z', 993) + "\r\n";
    for (int i = 0; i < 8; ++i) want += rep('z', 998) + "\r\n";
    want += rep('z', 23) + "\r\nlast\r\n";
    EXPECT_EQ(got[0], want);
}

TEST_F(Relay, SmtpFailureIsReturned) {
    globals.prefs_smtpVfy = 1;
    srv.send("220 ready\r\n")
        .expectLine("EHLO [127.0.0.1]")
        .send("250 hi\r\n")
        .expectLine("RSET")
        .send("250 ok\r\n")
        .expectLine("MAIL FROM:<s@x>")
        .send("250 ok\r\n")
        .expectLine("RCPT TO:<a@y>")
        .send("250 ok\r\n")
        .expectLine("DATA")
        .send("354 go\r\n")
        .reset();
    srv.start();
    std::string where = loopbackServer(srv.port());
    ASSERT_EQ(smtp_open(smtp, where.c_str(), "0", "", 0), 0) << errors();
    SendMsgReset(&rs);
    ASSERT_EQ(smtp_startMsg(smtp, "s@x", "a@y"), 0) << errors();
    // Waits until the server has run its script, so the reset has happened before the client
    // writes.
    srv.finish();
    // Keep relaying until the writes notice the reset connection.
    std::string piece = rep('m', 4000) + "\r\n";
    int rc = 0;
    for (int i = 0; i < 10000 && rc == 0; ++i) rc = SendMsgText(&rs, piece.c_str(), 0);
    EXPECT_LT(rc, 0);
    // errMsg may be null, which would make std::string construction undefined, so it is replaced
    // by an empty string first.
    EXPECT_EQ(std::string(smtp->socket->errMsg ? smtp->socket->errMsg : ""),
              "An error occurred while communicating with the SMTP server.");
}

TEST(RelayHeader, AddressListsJudged) {
    struct C {
        const char* header;
        int ok;
    };
    const C cases[] = {
        {"From: a@b.c\r\n", 1},
        {"From: Joe Bloggs <joe@b.c>\r\n", 1},
        {"To: a@b.c, d@e.f\r\n", 1},
        {"To: \"Bloggs, Joe\" <joe@b.c>\r\n", 1},
        {"To: a@b.c,,d@e.f\r\n", 1},        // empty element
        {"To:\r\n", 1},                     // empty list
        {"To: a@b.c,\r\n\td@e.f\r\n", 1},   // folded
        {"Cc: <a@b.c>\r\n", 1},
        {"From: Bloggs, Joe <joe@b.c>\r\n", 0},
        {"From: joe\r\n", 0},
        {"From: @b.c\r\n", 0},
        {"From: joe@\r\n", 0},
        {"From: a@b@c\r\n", 0},
        {"From: a..b@c\r\n", 0},
        {"From: a@b.c <d@e.f>\r\n", 0},   // "<" after an at sign
        {"To: undisclosed-recipients:;\r\n", 0},
        {"a@b.c", 1},                          // no colon: the whole text
        {"From: \"unclosed <a@b.c>\r\n", 1},   // the rest is quoted
    };
    // vfyHdrAddr returns 1 when the text after the first colon is accepted as an address list and
    // 0 otherwise, as the table pins case by case.
    for (const C& c : cases) EXPECT_EQ(vfyHdrAddr(c.header), c.ok) << c.header;
}

TEST(RelayLines, LongLinesBrokenInPlace) {
    struct C {
        std::string in, out;
    };
    // The first and third cases pin the bounds: an unterminated 1000-byte text is left alone,
    // while 1001 bytes is broken after 998. In the space cases, a space at column 999 becomes the
    // start of the next line, while one at column 1000 is passed over.
    const C cases[] = {
        {rep('a', 1000), rep('a', 1000)},
        {rep('a', 998) + "\r\n", rep('a', 998) + "\r\n"},
        {rep('a', 1001), rep('a', 998) + "\r\n" + rep('a', 3)},
        // Only the long line of a multi-line text is broken.
        {"short\r\n" + rep('b', 1000) + "\r\nx\r\n", "short\r\n" + rep('b', 998) + "\r\nbb\r\nx\r\n"},
        // A space in column 999 is still a candidate, one in column 1000 is not.
        {rep('c', 998) + " " + rep('c', 5), rep('c', 998) + "\r\n " + rep('c', 5)},
        {rep('c', 999) + " " + rep('c', 5), rep('c', 998) + "\r\nc " + rep('c', 5)},
        // 3000 bytes: three breaks.
        {rep('e', 3000),
         rep('e', 998) + "\r\n" + rep('e', 998) + "\r\n" + rep('e', 998) + "\r\n" + rep('e', 6)},
    };
    for (const C& c : cases) {
        // vfyLineLen takes the pointer's address because inserting CR LFs can replace the buffer.
        // The pointer freed afterwards is the one it leaves behind.
        char* line = str_concat(c.in.c_str());
        vfyLineLen(&line);
        EXPECT_EQ(std::string(line), c.out) << c.in.size();
        mem_free(line);
    }
}

// The sender places the spaces: a break at a space can come after a few
// bytes, so a line may need about two breaks per 998 bytes, not one.
TEST(RelayLines, SpacesPlacedForEarlyBreaks) {
    // Builds n bytes of 'q' with a space at `offset` and then every `period` bytes after it.
    auto spaced = [](size_t n, size_t period, size_t offset) {
        std::string s(n, 'q');
        for (size_t k = offset; k < n; k += period) s[k] = ' ';
        return s;
    };
    struct C {
        const char* name;
        std::string in;
        size_t minBreaks;
    };
    const C cases[] = {
        {"space every 999 bytes", spaced(10000, 999, 1), 20},
        {"space every 500 bytes", spaced(10000, 500, 1), 18},
        {"space every 999 bytes, long", spaced(200000, 999, 3), 400},
        {"spaces only", std::string(5000, ' '), 5},
        {"after a short line", "To: x\r\n" + spaced(10000, 999, 1), 20},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        char* line = str_concat(c.in.c_str());
        ASSERT_NE(line, nullptr);
        vfyLineLen(&line);
        std::string out = line;
        mem_free(line);
        size_t breaks = 0, start = 0;
        std::string joined;
        for (;;) {
            size_t crlf = out.find("\r\n", start);
            size_t end = crlf == std::string::npos ? out.size() : crlf + 2;
            // The measured length includes the CR LF, so 1000 is a 998-byte line plus its line
            // end.
            EXPECT_LE(end - start, 1000u) << "line at " << start;
            joined += out.substr(start, end - start - (crlf == std::string::npos ? 0 : 2));
            if (crlf == std::string::npos) break;
            breaks += 1;
            start = end;
        }
        std::string plain = c.in;
        // CR LFs already present in the input are removed as well, so the check covers only what
        // was added. This matters for the case that begins with "To: x\r\n".
        for (size_t p; (p = plain.find("\r\n")) != std::string::npos;) plain.erase(p, 2);
        EXPECT_EQ(joined, plain);   // only CR LFs were added
        EXPECT_GE(breaks, c.minBreaks);
    }
}

TEST(RelayProgress, StatusLabelShowsKilobytesSent) {
    RecordingBridge rb;
    // The bridge is a process-wide hook. The previous one is saved and put back so later tests are
    // not left recording into this local object.
    WindowBridge* old = bridge();
    bridge_set(&rb);
    sendProgress("Forwarding message 1 of 3", 1023);
    // The figure is rounded down to whole kilobytes: 1023 bytes shows 0K, and 5 × 1024 + 1000 =
    // 6120 bytes shows 5K.
    sendProgress("Forwarding message 1 of 3", 5 * 1024 + 1000);
    bridge_set(old);
    EXPECT_EQ(rb.statuses(), (std::vector<std::string>{"Forwarding message 1 of 3  (0K sent)",
                                                       "Forwarding message 1 of 3  (5K sent)"}));
}

}   // namespace
