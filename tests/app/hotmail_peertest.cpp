// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch end to end with Hotmail and MSN accounts: the stand-in
// service (tests/standins/hotmail.py) in each page generation, a real
// Postfix as the SMTP server, every forwarded message compared with its
// source at the sink.
#include <signal.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/codec.h"
#include "foundation/trace.h"
#include "support/fetchrun.h"
#include "support/hotmailstandin.h"
#include "support/smtpsink.h"

namespace {

using Strings = std::vector<std::string>;
using Config = std::map<std::string, std::string>;

// Lines the message pages must carry through: markup, entities, quotes, a
// line that reads like the page's own tags, dots for SMTP.
const std::string kTricky =
    "<PRE>\r\n</pre>\r\n&amp; &lt;b&gt; \"quoted\" 'single' &#13;&#10;\r\n.\r\n..dots\r\n";

struct HotmailE2E : FetchRunTest<HotmailStandIn> {
    HotmailStandIn& hm = peer;

    void SetUp() override {
        FetchRunTest::SetUp();
        if (HasFatalFailure()) return;
        set.extra = {{"ConnectTo", hm.connectTo()}};
    }

    FetchAccount account(const std::string& addr, const char* leave, const char* type = "Hotmail") {
        FetchAccount a;
        a.addr = addr;
        // If addr has no '@', find returns npos and substr takes the whole address.
        a.pass = "pw & \"secret\" of " + addr.substr(0, addr.find('@'));
        a.user = addr;
        a.server = "";
        a.type = type;
        a.leave = leave;
        return a;
    }
    // n messages with the given ids (oldest first), the second one tricky.
    Strings fill(const std::string& addr, const Strings& ids, size_t size = 700) {
        Strings sent;
        for (size_t i = 0; i < ids.size(); ++i) {
            std::string m = sampleMessage(addr + "-" + ids[i], size + 250 * i);
            if (i == 1) m += kTricky;
            hm.message(addr, static_cast<int>(i + 1), ids[i], m);
            sent.push_back(m);
        }
        return sent;
    }
    // Sorting both sides lets vector equality check the same set of messages, whatever order the
    // sink received them in.
    Strings delivered(const std::string& box) {
        Strings r;
        for (const auto& m : sink.messages(box)) r.push_back(SmtpSink::body(m));
        std::sort(r.begin(), r.end());
        return r;
    }
    // Sources go through SmtpSink::asStored first, so they are compared in the form the sink
    // keeps.
    static Strings stored(const Strings& sources) {
        Strings r;
        for (const auto& m : sources) r.push_back(SmtpSink::asStored(m));
        std::sort(r.begin(), r.end());
        return r;
    }
    // The error dump sits in the data folder; ServiceErrorsAreShownWithADumpAndForwardNothing
    // reads it after each failing run.
    std::string errorLog() const { return readFile(home.data + "/Conveyo/Conveyo Error Log.txt"); }
    // Runs with the trace log on, in the throwaway home.
    void traceRuns() { home.env = {{"CONVEYO_TRACE", "1"}, {"HOME", home.tmp.path}}; }
    // Only meaningful after traceRuns, which sets HOME to home.tmp.path so the trace file is
    // written there.
    std::string traceLog() const { return readFile(home.tmp.path + "/Conveyo Log.txt"); }
    std::string failText(const FetchHome::Result& r) {
        return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err +
               "--- stand-in problems\n" + hm.problems() + sink.logTail();
    }
    // Forwarded once with every byte, then a second run finds nothing new.
    void forwardsOnce(const std::string& addr, const Strings& ids, const Strings& sent, const char* box,
                      const char* endState) {
        auto r = home.run();
        ASSERT_EQ(r.status, 0) << failText(r);
        EXPECT_EQ(hm.problems(), "");
        // The sink is waited on for the expected count before comparing, since delivery can
        // complete after the run returns.
        ASSERT_TRUE(sink.waitFor(box, sent.size())) << sink.logTail();
        EXPECT_EQ(delivered(box), stored(sent)) << "byte for byte";
        for (const auto& id : ids) EXPECT_EQ(hm.state(addr, id), endState) << id;
        // In read mode each id should leave one ":F" entry in the index; in trash mode the index
        // should be empty.
        std::string idx = home.indexEntries(addr);
        if (std::string(endState) == "read")
            EXPECT_EQ(occurrences(idx, ":F"), static_cast<int>(ids.size())) << idx;
        else
            EXPECT_EQ(idx, "") << "moved to the Trash: out of the index";

        // The second run must forward nothing: what the first run recorded is what keeps old
        // messages from being sent twice.
        r = home.run();
        ASSERT_EQ(r.status, 0) << failText(r);
        EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
        EXPECT_EQ(hm.problems(), "");
    }
};

// Ids differing only in letter case are different messages.
const Strings kIds = {"MSG1187.01", "MSG1187.0a", "MSG1187.0A", "MSG1188.5", "MSG1189.77"};

// With pagesize 2 the five ids of kIds span three list pages (2, 2, 1), and two of them differ
// only in letter case.
TEST_F(HotmailE2E, ClassicOverSeveralListPagesLeftOnTheServerAndMarkedRead) {
    const std::string addr = "classic@hotmail.com";
    hm.account(addr, account(addr, "-1").pass, {{"generation", "classic"}, {"pagesize", "2"}});
    Strings sent = fill(addr, kIds);
    set.accounts = {account(addr, "-1")};
    home.write(set);
    forwardsOnce(addr, kIds, sent, "alice", "read");

    // A message that arrives later is forwarded alone.
    std::string late = sampleMessage("late", 900);
    // Position 9 and a new id; the output must show exactly one message forwarded, counted as 1 of
    // 1.
    hm.message(addr, 9, "MSG1190.1", late);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(occurrences(r.out, "  Forwarding message 1 of 1 ... forwarded ("), 1) << r.out;
    sent.push_back(late);
    ASSERT_TRUE(sink.waitFor("alice", sent.size()));
    EXPECT_EQ(delivered("alice"), stored(sent));
}

TEST_F(HotmailE2E, ClassicDeleteModeMovesToTheTrash) {
    const std::string addr = "classicdel@hotmail.com";
    hm.account(addr, account(addr, "0").pass, {{"generation", "classic"}});
    Strings ids = {"MSG1.1", "MSG1.2", "MSG1.3"};
    Strings sent = fill(addr, ids);
    set.accounts = {account(addr, "0", "MSN")};
    home.write(set);
    forwardsOnce(addr, ids, sent, "alice", "trash");
}

struct LiveCase {
    const char* name;
    Config config;
    const char* leave;
};

TEST_F(HotmailE2E, LiveGenerationsForwardEachMessageOnce) {
    // Beta at a version below, at and well above the one that brought
    // "authuser"; the light pages, landing on the inbox or the Today page.
    const LiveCase cases[] = {
        {"beta-old", {{"generation", "beta"}, {"version", "_11.08.0000.0100"}}, "-1"},
        {"beta-0120", {{"generation", "beta"}, {"version", "_11.09.0000.0120"}, {"entities", "1"}}, "0"},
        {"beta-12", {{"generation", "beta"}, {"version", "_12.4.0077.0222"}, {"entities", "1"}}, "-1"},
        {"betac", {{"generation", "betac"}, {"pagesize", "2"}}, "-1"},
        {"betac-today", {{"generation", "betac"}, {"today", "1"}, {"pagesize", "2"}, {"entities", "1"}}, "0"},
    };
    const char* boxes[] = {"alice", "bob", "carol", "other", "other"};
    std::vector<Strings> sent;
    // Tracing is turned on before any run so the cookie masking can be checked at the end.
    traceRuns();
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string addr = std::string(cases[i].name) + "@hotmail.com";
        FetchAccount a = account(addr, cases[i].leave);
        a.fwd = std::string(boxes[i]) + "@test.example";
        if (i == 4) a.fwd = "dave@test.example";
        hm.account(addr, a.pass, cases[i].config);
        // Every account gets the same five ids, the third differing from the second only in letter
        // case.
        Strings ids = {"a1b2c3d4-0001-11dc-8d7e-001372f5b3a0", "a1b2c3d4-0002-11dc-8d7e-001372f5b3a0",
                       "A1B2C3D4-0002-11dc-8d7e-001372f5b3a0", "a1b2c3d4-0004-11dc-8d7e-001372f5b3a0",
                       "a1b2c3d4-0005-11dc-8d7e-001372f5b3a0"};
        // Base sizes grow by 5000 per case, so case 0 starts at 5000 and case 4 at 25000, plus 250
        // per message index.
        sent.push_back(fill(addr, ids, 5000 * (i + 1)));
        set.accounts.push_back(a);
    }
    home.write(set);
    auto r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_EQ(hm.problems(), "");
    Strings other = sent[3];
    other.insert(other.end(), sent[4].begin(), sent[4].end());
    const std::vector<Strings> want = {sent[0], sent[1], sent[2], other};
    for (size_t b = 0; b < 4; ++b) {
        ASSERT_TRUE(sink.waitFor(boxes[b], want[b].size())) << boxes[b] << sink.logTail();
        EXPECT_EQ(delivered(boxes[b]), stored(want[b])) << boxes[b];
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string addr = std::string(cases[i].name) + "@hotmail.com";
        // Leave "-1" should give the case-differing message state "read" and five ":F" entries;
        // "0" gives "trash" and none.
        bool leave = std::string(cases[i].leave) == "-1";
        EXPECT_EQ(hm.state(addr, "A1B2C3D4-0002-11dc-8d7e-001372f5b3a0"), leave ? "read" : "trash") << addr;
        EXPECT_EQ(occurrences(home.indexEntries(addr), ":F"), leave ? 5 : 0) << addr;
        // In neither mode may any ":D" entry remain in the index.
        EXPECT_EQ(home.indexEntries(addr).find(":D"), std::string::npos) << addr;
    }
    r = home.run();
    ASSERT_EQ(r.status, 0) << failText(r);
    EXPECT_FALSE(has(r.out, "Forwarding message")) << r.out;
    // The sessions' cookies, crumbs and tokens are in the trace as "****".
    std::string log = traceLog();
    EXPECT_TRUE(has(log, "Set-Cookie: HMSESS=****; path=/")) << log.substr(0, 4000);
    EXPECT_EQ(hm.secretIn(log), "");
}

struct FaultCase {
    const char* fault;
    const char* generation;
    std::vector<std::string> texts;   // in the output, in this order
};

TEST_F(HotmailE2E, ServiceErrorsAreShownWithADumpAndForwardNothing) {
    // "notrailer" appears twice so both the beta and the classic pages are checked.
    const FaultCase cases[] = {
        {"wrongpass",
         "classic",
         {"Message: Login failed for account wrongpass@hotmail.com.\n",
          "Check the account information in the Preferences dialog."}},
        {"locked",
         "beta",
         {"Login failed for account locked@hotmail.com.", "The account is temporarily locked."}},
        {"altemail", "beta", {"Alternate e-mail address request page received."}},
        {"toobusy", "classic", {"Message: Hotmail server returned an error.", "Server too busy."}},
        {"fmshell", "classic", {"Your mailbox is being moved"}},
        {"machinedown",
         "betac",
         {"The server that holds your account information is temporarily unavailable."}},
        {"loginerror", "beta", {"Sign-in is unavailable", "The account is blocked by its owner."}},
        {"fpperror", "beta", {"Hotmail server returned an error.", "The service is down for maintenance."}},
        {"nolistmark",
         "beta",
         {"Error found in nolistmark@hotmail.com server data.", "Message directory list data not found."}},
        {"notrailer", "beta", {"Error found in Hotmail server data.", "Message data trailer not found."}},
        {"notrailer", "classic", {"Error found in Hotmail server data.", "Message data trailer not found."}},
    };
    traceRuns();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.generation);
        std::string addr = std::string(c.fault) + "@hotmail.com";
        FetchAccount a = account(addr, "0");
        hm.account(addr, std::string(c.fault) == "wrongpass" ? "another password" : a.pass,
                   {{"generation", c.generation}, {"fault", c.fault}, {"version", "_12.0.1184.0809"}});
        hm.message(addr, 1, "MSG-1", sampleMessage(addr, 800));
        set.accounts = {a};
        home.write(set);
        auto r = home.run();
        // Each failing account makes the run exit with status 1 and skip to the next account.
        EXPECT_EQ(r.status, 1) << failText(r);
        // missingInOrder returns empty only when all texts appear in r.out in the listed order.
        EXPECT_EQ(missingInOrder(r.out, c.texts), "") << r.out;
        EXPECT_TRUE(has(r.out, "Action: Skip to next account")) << r.out;
        // The dump: the account and the page, never the password.
        std::string dump = errorLog();
        EXPECT_TRUE(has(dump, "---------- " + addr + " ----------")) << dump;
        // The dump must contain the first 20 characters of the last expected text, tying it to the
        // failing page.
        EXPECT_TRUE(has(dump, c.texts.back().substr(0, 20))) << dump;
        // Neither the whole password nor the word "secret", which is part of every password built
        // by account, may reach the dump.
        for (const std::string& secret : {a.pass, std::string("secret")})
            EXPECT_FALSE(has(dump, secret)) << dump;
        EXPECT_EQ(hm.secretIn(dump), "") << dump;
        // The password's base64 form must not be in the dump either; the buffer from base64_encode
        // is released with mem_free.
        char* b64 = base64_encode(a.pass.data(), a.pass.size(), nullptr);
        EXPECT_FALSE(has(dump, b64));
        mem_free(b64);
        // A failed account records nothing in the index and leaves its message unread on the
        // server.
        EXPECT_EQ(home.indexEntries(addr).find(":F"), std::string::npos);
        EXPECT_EQ(hm.state(addr, "MSG-1"), "unread");
        EXPECT_EQ(hm.problems(), "");
    }
    // No account sets fwd, so their messages would land in alice, as in the other tests; it must
    // stay empty after every fault.
    EXPECT_TRUE(sink.messages("alice").empty());
    EXPECT_EQ(hm.secretIn(traceLog()), "");
}

TEST_F(HotmailE2E, RepairedPageEndsAndEmptyIdsStillForward) {
    // A body one byte short of its length and one without its final chunk
    // are whole messages; an empty id in a list is a note, not a failure.
    const FaultCase cases[] = {
        {"shortbody", "beta", {}},
        {"nochunkend", "betac", {}},
        {"emptyid",
         "classic",
         {"Error found in Hotmail message list.", "Some messages may not be forwarded."}},
        {"emptyid", "beta", {"Error found in Hotmail message list.", "Some messages may not be forwarded."}},
    };
    // All cases forward to alice and the sink is not cleared between them, so the expected count
    // and message list grow across cases.
    size_t total = 0;
    Strings all;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.generation);
        // The generation is part of the address because "emptyid" is run in two generations.
        std::string addr = std::string(c.fault) + "-" + c.generation + "@hotmail.com";
        FetchAccount a = account(addr, "-1");
        hm.account(addr, a.pass, {{"generation", c.generation}, {"fault", c.fault}, {"entities", "1"}});
        Strings ids = {"ID-1", "ID-2", "ID-3"};
        Strings sent = fill(addr, ids, 3000);
        set.accounts = {a};
        home.write(set);
        auto r = home.run();
        EXPECT_EQ(r.status, 0) << failText(r);
        for (const auto& t : c.texts) EXPECT_TRUE(has(r.out, t)) << t << "\n" << r.out;
        EXPECT_EQ(hm.problems(), "");
        // The Live list ends at the empty id (newest first: ID-3 is listed
        // before it); the classic walk goes on.
        bool liveEmpty = std::string(c.fault) == "emptyid" && std::string(c.generation) == "beta";
        // For the Live list with the empty id, only sent[2] (ID-3) is expected; every other case
        // expects all three messages.
        Strings want = liveEmpty ? Strings{sent[2]} : sent;
        all.insert(all.end(), want.begin(), want.end());
        total += want.size();
        ASSERT_TRUE(sink.waitFor("alice", total)) << sink.logTail();
        EXPECT_EQ(delivered("alice"), stored(all));
        EXPECT_EQ(hm.state(addr, "ID-3"), "read");
        // ID-1 stays unread only in that Live case, since the list walk stops before reaching it.
        EXPECT_EQ(hm.state(addr, "ID-1"), liveEmpty ? "unread" : "read");
    }
}

TEST_F(HotmailE2E, StopDuringALongMessagePage) {
    const std::string addr = "slow@hotmail.com";
    FetchAccount a = account(addr, "0");
    // A 400000-byte message served with "slowms" set to 300 keeps the message page in flight long
    // enough to stop it midway.
    hm.account(addr, a.pass, {{"generation", "beta"}, {"slowms", "300"}});
    hm.message(addr, 1, "SLOW-1", sampleMessage("slow", 400000));
    set.accounts = {a};
    home.write(set);
    bool signalled = false;
    // Counts callback calls once "Forwarding message 1 of 1" is in the output; the 100th call
    // sends SIGTERM, and the callback returns false only after signalling.
    int polls = 0;
    auto r = home.runWatching(
        [&](const std::string& out, pid_t pid) {
            // Two seconds into the page.
            if (has(out, "Forwarding message 1 of 1") && ++polls == 100) {
                kill(pid, SIGTERM);
                signalled = true;
                return false;
            }
            return true;
        },
        60000);   // the page takes 30 s: ending before that is the stop at work
    // If signalled is false, the run ended or timed out before the stop was sent, and the other
    // checks would mean nothing.
    ASSERT_TRUE(signalled) << failText(r);
    EXPECT_EQ(r.status, 1) << failText(r);
    // The run must print "Stopped" directly after the forwarding line and count zero messages,
    // zero accounts and zero failed accounts.
    EXPECT_TRUE(has(r.out,
                    "  Forwarding message 1 of 1 ...\n  Stopped\nForwarded 0 messages from 0 accounts; "
                    "0 accounts failed\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Message:")) << "a stop is not an error: " << r.out;
    // Although the leave mode is "0", a stopped run records nothing, leaves the message unread and
    // delivers nothing.
    EXPECT_EQ(home.indexEntries(addr).find(":F"), std::string::npos);
    EXPECT_EQ(hm.state(addr, "SLOW-1"), "unread") << r.out;
    EXPECT_TRUE(sink.messages("alice").empty());
}

}   // namespace
