// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch end to end with Yahoo accounts: the stand-in service
// (tests/standins/yahoo.py) in its classic and SOAP generations, a real
// Postfix as the SMTP server. Classic messages are compared byte for byte;
// rebuilt SOAP messages part by part with Python's email package
// (tests/standins/mimeparts.py) against the stand-in's source.
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fetchrun.h"
#include "support/hotmailstandin.h"
#include "support/smtpsink.h"

namespace {

using Strings = std::vector<std::string>;
using Config = std::map<std::string, std::string>;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A failed popen comes back as this text instead of output, so a comparison of two mimeParts
    // results still shows the failure as a mismatch.
    if (!p) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// What Python's email package reads in a message: one line per part.
std::string mimeParts(const TempDir& tmp, const std::string& name, const std::string& message) {
    // The names "src" and "got" are reused for every message, so each call overwrites the file
    // written by the previous call with the same name.
    std::string file = tmp.path + "/" + name;
    writeFile(file, message);
    // The path is wrapped in single quotes for the shell, and stderr is merged into the captured
    // text, so a Python traceback makes the two part lists differ instead of both coming back
    // empty.
    return run("python3 '" + std::string(CONVEYO_SOURCE_DIR) + "/tests/standins/mimeparts.py' '" + file +
               "' 2>&1");
}

// Binary bytes of every value, for attachments.
std::string binary(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The bytes depend only on the index and the seed, so the same call rebuilds the same
    // attachment for the check near the end. With seed 1: i=0 gives 7, i=1 gives 138, i=2 gives
    // 269&0xff=13. The i>>8 term shifts each 256-byte block by one, so the blocks differ.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

// Base64 with the standard alphabet, wrapped at 76 characters and ending every line, including the
// last, with CR LF. Example: 58 bytes make 19 full groups and one single-byte group, so 80
// characters come out as a 76-character line and then a 4-character line ending in "==".
std::string b64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes big-endian into 24 bits; bytes past the end stay zero.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        line += k[(v >> 18) & 63];
        line += k[(v >> 12) & 63];
        // When a group has only one or two bytes, its third and fourth output characters become
        // '='.
        line += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        line += i + 2 < bytes.size() ? k[v & 63] : '=';
        // Each group adds exactly 4 characters, and 76 is a multiple of 4, so the equality test
        // catches every full line.
        if (line.size() == 76) {
            out += line + "\r\n";
            line.clear();
        }
    }
    // Writes the leftover partial line; empty input gives an empty string.
    if (!line.empty()) out += line + "\r\n";
    return out;
}

// Entities, quotes, a CDATA end marker, a lone "." line and a line starting "..". These are text
// that XML or HTML unescaping or SMTP dot handling could alter if passed through wrongly.
const std::string kTricky = "<PRE>\r\n&amp; &lt;b&gt; \"quoted\" 'single' &#xA; ]]>\r\n.\r\n..dots\r\n";

// Messages of the SOAP tests: nested multiparts, binary attachments, an
// inline image, quoted-printable and Base64 text, a single-part
// quoted-printable message whose "=3D" must survive.
Strings soapMessages(const std::string& tag) {
    // Every message gets the tag in its Message-ID and Subject, so each account's copies can be
    // told apart after delivery.
    std::string head =
        "From: Sender <sender@example.com>\r\nTo: joe@yahoo.com\r\nDate: Sat, 1 Jan 2005 00:00:00 +0000\r\n"
        "MIME-Version: 1.0\r\nMessage-ID: <" +
        tag + "@example.com>\r\n";
    Strings m;
    // The outer boundary contains "=", so it is quoted. The plain part uses a quoted-printable
    // "=3D" and a soft break "=\r\n". The 58-byte attachment is the one whose line split is
    // checked later.
    m.push_back(
        head + "Subject: nested " + tag +
        "\r\nContent-Type: multipart/mixed; boundary=\"outer=_1\"\r\n\r\n"
        "This is a multipart message.\r\n"
        "--outer=_1\r\nContent-Type: multipart/alternative; boundary=inner_2\r\n\r\n"
        "--inner_2\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n\r\n"
        "Plain text with a link http://example.com/?a=3Db and a long soft=\r\n broken line.\r\n" +
        kTricky +
        "--inner_2\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" +
        b64("<html><body><p>Hello &amp; welcome</p><img src=\"cid:img1@example.com\"></body></html>\r\n") +
        "--inner_2--\r\n"
        "--outer=_1\r\nContent-Type: image/png\r\nContent-ID: <img1@example.com>\r\n"
        "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        b64(binary(3000, 1)) +
        "--outer=_1\r\nContent-Type: application/octet-stream; name=\"data; one.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"data; one.bin\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" +
        b64(binary(58, 2)) +
        "--outer=_1\r\nContent-Type: application/pdf; name=big.pdf\r\n"
        "Content-Disposition: attachment; filename=big.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        b64(binary(200000, 3)) + "--outer=_1--\r\n");
    // The "=3D", "=E9" and soft break must survive; the delivered copy is expected to keep "=3D"
    // as written.
    m.push_back(head + "Subject: single " + tag +
                "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                "Click <a href=3D\"http://example.com/x?y=3D1\">here</a> caf=E9 =\r\nsoft break\r\n");
    m.push_back(head + "Subject: plain " + tag + "\r\nContent-Type: text/plain\r\n\r\nJust text.\r\n" +
                kTricky);
    // The order is nested, single, plain; the SOAP test maps delivery index k%3 back onto this
    // order.
    return m;
}

struct YahooE2E : FetchRunTest<YahooStandIn> {
    YahooStandIn& ys = peer;
    TempDir tmp;

    void SetUp() override {
        FetchRunTest::SetUp();
        if (HasFatalFailure()) return;
        set.extra = {{"ConnectTo", ys.connectTo()}};
    }

    FetchAccount account(const std::string& addr, const char* leave) {
        FetchAccount a;
        a.addr = addr;
        // The password contains "&", quotes and the local part, so each account's password is
        // distinct and awkward to escape. If there is no '@', find returns npos and the whole
        // string is used.
        a.pass = "pw & \"secret\" of " + addr.substr(0, addr.find('@'));
        a.user = addr.substr(0, addr.find('@'));
        a.type = "Yahoo";
        a.leave = leave;
        return a;
    }
    Strings delivered(const std::string& box) {
        Strings r;
        // Keeps the sink's delivery order, which the oldest-first checks rely on.
        for (const auto& m : sink.messages(box)) r.push_back(SmtpSink::body(m));
        return r;
    }
    static Strings sorted(Strings v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string failText(const FetchHome::Result& r) {
        return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err +
               "--- stand-in problems\n" + ys.problems() + sink.logTail();
    }
    std::string errorLog() const { return readFile(home.data + "/Conveyo/Conveyo Error Log.txt"); }
    // Runs with the trace log on, in the throwaway home.
    void traceRuns() { home.env = {{"CONVEYO_TRACE", "1"}, {"HOME", home.tmp.path}}; }
    // Reads from the HOME that traceRuns sets, so it only finds a log after traceRuns was called
    // before the run.
    std::string traceLog() const { return readFile(home.tmp.path + "/Conveyo Log.txt"); }
};

// Short ids with three "_": the list shows them behind a session prefix.
const Strings kIds = {"1_1187_AN2f_QvAAF", "1_1188_AN2f_QvAAG", "1_1189_AN2f_Qvaag", "1_1190_AN2f_QvAAH",
                      "1_1191_AN2f_QvAAI"};

struct ClassicCase {
    const char* name;
    Config config;
    // "-1" keeps mail on the service, where it ends up "read"; "0" deletes it, where it ends up
    // "trash".
    const char* leave;
};

TEST_F(YahooE2E, ClassicForwardsByteForByteOnceAcrossSessions) {
    const ClassicCase cases[] = {
        {"pages", {{"pagesize", "2"}}, "-1"},
        {"welcome", {{"welcome", "1"}, {"textfrom", "1"}}, "0"},
        {"retried", {{"fault", "noattach2"}, {"crlf", "1"}, {"both", "1"}}, "-1"},
    };
    std::vector<Strings> sent;
    // Set before the first run, so both runs below write to the trace log checked at the end.
    traceRuns();
    for (const auto& c : cases) {
        std::string addr = std::string(c.name) + "@yahoo.com";
        FetchAccount a = account(addr, c.leave);
        Config cfg = c.config;
        cfg["generation"] = "classic";
        ys.account(addr, a.pass, cfg);
        Strings msgs;
        for (size_t i = 0; i < kIds.size(); ++i) {
            std::string m = sampleMessage(addr + "-" + kIds[i], 900 + 3000 * i);
            // Only the second message gets the tricky lines and a body line starting "From ".
            if (i == 1) m += kTricky + "From the desk of nobody\r\n";
            ys.message(addr, static_cast<int>(i + 1), kIds[i], m);
            msgs.push_back(m);
        }
        sent.push_back(msgs);
        // All three accounts go into one settings file and are fetched in a single run.
        set.accounts.push_back(a);
    }
    home.write(set);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(ys.problems(), "");
    Strings all;
    for (const auto& s : sent) all.insert(all.end(), s.begin(), s.end());
    // 3 accounts × 5 messages = 15 deliveries expected.
    ASSERT_TRUE(sink.waitFor("alice", all.size())) << sink.logTail();
    Strings want;
    for (const auto& m : all) want.push_back(SmtpSink::asStored(m));
    // Sorting compares the deliveries as a multiset, so any lost or duplicated message fails
    // however the accounts interleave.
    EXPECT_EQ(sorted(delivered("alice")), sorted(want)) << "byte for byte";
    // Oldest first within each account.
    Strings got = delivered("alice");
    // Accounts run in settings order and oldest first, so the first delivery is the first id of
    // "pages".
    EXPECT_TRUE(has(got[0], "pages@yahoo.com-" + kIds[0])) << got[0].substr(0, 300);
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string addr = std::string(cases[i].name) + "@yahoo.com";
        bool leave = std::string(cases[i].leave) == "-1";
        for (const auto& id : kIds) EXPECT_EQ(ys.state(addr, id), leave ? "read" : "trash") << addr << id;
        // The index holds the short form, which outlives the session's key.
        std::string idx = home.indexEntries(addr);
        // Kept accounts have one ":F" entry per message, 5 in all; deleting accounts have none.
        EXPECT_EQ(occurrences(idx, ":F"), leave ? 5 : 0) << idx;
        if (leave) {
            // This id differs from its neighbours by letter case, so the index must keep the exact
            // spelling.
            EXPECT_TRUE(has(idx, kIds[2] + ":F")) << idx;
        }
    }
    // One sign-out per account.
    EXPECT_EQ(occurrences(ys.signouts(), "@yahoo.com"), 3) << ys.signouts();
    EXPECT_TRUE(has(r.out, "YahooMail") == false) << "no trace labels on the console";

    // A new session shows new keys for the same messages: nothing goes twice.
    r = home.run();
    // The second run is a new session, and it must find every message already forwarded.
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
    EXPECT_EQ(ys.problems(), "");
    // Sessions, crumbs and the Secure cookie are in the trace as "****".
    std::string log = traceLog();
    EXPECT_TRUE(has(log, "Set-Cookie: YSEC=****; domain=.yahoo.com; path=/; Secure")) << log.substr(0, 4000);
    EXPECT_TRUE(has(log, ".crumb=****")) << log.substr(0, 4000);
    EXPECT_EQ(ys.secretIn(log), "");
}

struct FaultCase {
    const char* fault;
    const char* generation;
    std::vector<std::string> texts;   // in the output, in this order (a CR LF shows as LF)
};

TEST_F(YahooE2E, ServiceFaultsAreShownAndForwardNothing) {
    const FaultCase cases[] = {
        {"wrongpass",
         "classic",
         {"Message: Login failed for account wrongpass@yahoo.com.\n",
          "Invalid ID or password.\nPlease try again using your full Yahoo! ID.\nForgot your password?"}},
        {"newclassic", "classic", {"This account is a Yahoo Mail \"New Classic\" account."}},
        {"nocrumb", "classic", {"Error found in Yahoo server data:", "Crumb value not found."}},
        {"noattach", "classic", {"Error found in Yahoo server data.", "Message data not returned."}},
        {"nofrom", "classic", {"Error found in Yahoo server data.", "Message header data not found."}},
        {"soapfault",
         "soap",
         {"Yahoo server returned an error.", "Session expired\n<code>EC-4001</code> Sign in again"}},
        {"attachredirect",
         "soap",
         {"Error found in Yahoo server data.", "Message attachment could not be retrieved."}},
        {"nowssid",
         "soap",
         {"Login failed for account", "Login sequence (4) error - wssid value not found."}},
    };
    traceRuns();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.generation);
        std::string addr = std::string(c.fault) + "@yahoo.com";
        FetchAccount a = account(addr, "0");
        ys.account(addr, std::string(c.fault) == "wrongpass" ? "another password" : a.pass,
                   {{"generation", c.generation}, {"fault", c.fault}});
        // The nested message is offered with leave "0": its state staying "unread" and no ":F" in
        // the index show the fault left it untouched.
        ys.message(addr, 1, "1_2_3_4", soapMessages(c.fault)[0]);
        // Replaces the accounts, so each run fetches only the current fault's account.
        set.accounts = {a};
        home.write(set);
        auto r = home.run();
        EXPECT_EQ(r.status, 1) << failText(r);
        EXPECT_EQ(missingInOrder(r.out, c.texts), "") << r.out;
        std::string dump = errorLog();
        // The error log has a section headed by the account address, yet none of the checks below
        // may find the password in it.
        EXPECT_TRUE(has(dump, "---------- " + addr + " ----------")) << dump;
        EXPECT_FALSE(has(dump, a.pass)) << dump;
        EXPECT_FALSE(has(dump, "secret")) << dump;
        EXPECT_EQ(ys.secretIn(dump), "") << dump;
        EXPECT_EQ(home.indexEntries(addr).find(":F"), std::string::npos);
        EXPECT_EQ(ys.state(addr, "1_2_3_4"), "unread");
        EXPECT_EQ(ys.problems(), "");
    }
    // Checked once after all cases: no fault may let any message through.
    EXPECT_TRUE(sink.messages("alice").empty());
    EXPECT_EQ(ys.secretIn(traceLog()), "");
}

TEST_F(YahooE2E, SoapMessagesRebuiltWithTheSamePartsTextsAndBytes) {
    struct Case {
        const char* name;
        Config config;
        const char* leave;
    } cases[] = {
        {"soapkeep", {}, "-1"},
        {"soapdel", {{"fromline", "1"}, {"hdrblank", "1"}}, "0"},
    };
    const Strings ids = {"AKq1xQAAAbc0Rz1", "AKq1xQAAAbc0Rz2", "AKq1xQAAAbc0Rz3"};
    // Keys are the account name plus the index, for example "soapkeep0" for the nested message.
    std::map<std::string, std::string> source;   // subject tag -> message
    for (const auto& c : cases) {
        std::string addr = std::string(c.name) + "@yahoo.com";
        FetchAccount a = account(addr, c.leave);
        Config cfg = c.config;
        cfg["generation"] = "soap";
        ys.account(addr, a.pass, cfg);
        Strings msgs = soapMessages(c.name);
        for (size_t i = 0; i < msgs.size(); ++i) {
            ys.message(addr, static_cast<int>(i + 1), ids[i], msgs[i]);
            source[c.name + std::to_string(i)] = msgs[i];
        }
        set.accounts.push_back(a);
    }
    home.write(set);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(ys.problems(), "");
    // 2 accounts × 3 messages = 6.
    ASSERT_TRUE(sink.waitFor("alice", 6)) << sink.logTail();
    Strings got = delivered("alice");
    ASSERT_EQ(got.size(), 6u);
    // Oldest first: nested, single, plain of each account.
    const char* subjects[] = {"Subject: nested ", "Subject: single ", "Subject: plain "};
    // k/3 picks the account and k%3 picks the message; for example, k=4 is soapdel's single-part
    // message.
    for (size_t k = 0; k < got.size(); ++k) {
        const auto& c = cases[k / 3];
        const std::string& src = source[c.name + std::to_string(k % 3)];
        SCOPED_TRACE(std::string(c.name) + " message " + std::to_string(k % 3));
        EXPECT_TRUE(has(got[k], subjects[k % 3] + std::string(c.name))) << got[k].substr(0, 400);
        // The SOAP copies are rebuilt, so they are compared by the parts Python's email package
        // reads, not by bytes.
        std::string want = mimeParts(tmp, "src", src);
        std::string seen = mimeParts(tmp, "got", got[k]);
        EXPECT_EQ(seen, want) << got[k].substr(0, 3000);
        EXPECT_FALSE(has(seen, "Defect")) << seen;
        EXPECT_FALSE(has(got[k], "From sender@example.com Sat")) << "mailbox line taken off";
    }
    // The rebuilt parts: 76-character Base64 lines, the 58-byte attachment in two.
    EXPECT_TRUE(has(got[0], "Content-Transfer-Encoding: 8bit\n")) << "quoted-printable text goes out decoded";
    EXPECT_TRUE(has(got[0], "Content-Id: <img1@example.com>\n"));
    EXPECT_TRUE(has(got[0], "filename=\"data; one.bin\"\n"));
    EXPECT_TRUE(has(got[0], "Content-Type: application/pdf; name=\"big.pdf\"\n"));
    // Checks the 58-byte attachment as 76 characters on one line, then 4 on the next; 78 skips the
    // first line and its CR LF in b64's output, while the stored copy uses LF line ends.
    EXPECT_TRUE(has(
        got[0], "\n" + b64(binary(58, 2)).substr(0, 76) + "\n" + b64(binary(58, 2)).substr(78, 4) + "\n"));
    // The single-part body keeps its header's encoding: "=3D" stays "=3D".
    EXPECT_TRUE(has(got[1], "href=3D\"http://example.com/x?y=3D1\"")) << got[1];
    for (const auto& c : cases) {
        std::string addr = std::string(c.name) + "@yahoo.com";
        bool leave = std::string(c.leave) == "-1";
        for (const auto& id : ids) EXPECT_EQ(ys.state(addr, id), leave ? "read" : "trash") << addr << id;
        EXPECT_EQ(occurrences(home.indexEntries(addr), ":F"), leave ? 3 : 0);
    }
    // One sign-out for each of the two accounts.
    EXPECT_EQ(occurrences(ys.signouts(), "@yahoo.com"), 2) << ys.signouts();
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    // A second run must forward none of the SOAP messages again.
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
}

}   // namespace
