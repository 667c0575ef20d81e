// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/errors.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "engine/worker.h"
#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/http.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "support/recordingbridge.h"
#include "support/tempdir.h"

namespace {

// XDG_DATA_HOME points into a fresh temporary folder, so the trace folders and the error log
// written by webErrorDump stay inside it. The thread state and the stop and unattended flags are
// reset before every test.
struct ErrorsTest : ::testing::Test {
    TempDir dir;
    RecordingBridge b;
    void SetUp() override {
        // This must run before trace_setFolders, because the application-data folder passed there
        // is computed from this variable.
        setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
        trace_setFolders(folders_desktop(), folders_appData());
        bridge_set(&b);
        threadState = ThreadState{};
        globals.stopRequest = 0;
        globals.autoRun = 0;
    }
    void TearDown() override {
        bridge_set(nullptr);
        globals.stopRequest = 0;
    }
};

// With a stop requested, acctError returns Stop without asking the user: no dialog is recorded.
TEST_F(ErrorsTest, StopRequestShowsNothing) {
    globals.stopRequest = 1;
    EXPECT_EQ(acctError("Connection timed out.", "x"), RunNext::Stop);
    EXPECT_TRUE(b.alerts.empty());
}

// The alert's reply is the handler's answer; a module keeps the weightiest
// one of its visit, so a later Next Account does not undo a Cancel.
TEST_F(ErrorsTest, RepliesBecomeDecisionsAndTheWeightiestStays) {
    // The replies are used in this order. The first alert's 1 maps to NextAccount. The second
    // alert's 3 maps to Retry, which acctModule_fail stores in m.next. Its return value is -1.
    // Next, 2 (Cancel) replaces Retry. Last, 1 (NextAccount) leaves Cancel in place.
    b.replies = {1, 3, 2, 1};
    AccountModule m{};
    EXPECT_EQ(acctError("a", "x"), RunNext::NextAccount);
    EXPECT_EQ(acctModule_fail(&m, acctError("b", "x")), -1);
    EXPECT_EQ(m.next, RunNext::Retry);
    acctModule_fail(&m, acctError("c", "x"));
    acctModule_fail(&m, acctError("d", "x"));
    EXPECT_EQ(m.next, RunNext::Cancel);
    EXPECT_EQ(b.alerts.size(), 4u);
}

TEST_F(ErrorsTest, WebErrorReportKeepsSecretsOut) {
    globals.curAcctAddr = "me@hotmail.example";
    globals.curAcctUser = "me";
    globals.curAcctPass = "account-secret";
    globals.curAcctServer = "hotmail.example";
    globals.curAcctFwd = "(default)";
    globals.curAcctLeave = "-1";
    globals.curAcctSecure = "0";
    globals.curAcctType = "Hotmail";
    // Each str_concat call here yields a heap string that the test releases with mem_free at the
    // end.
    char* host = str_concat("smtp.example:25");
    char* auth = str_concat("1");
    char* login = str_concat("relay:smtp-secret");
    char* from = str_concat("");
    char* dft = str_concat("fwd@example.org");
    char* autoFwd = str_concat("-1");
    char* autoTime = str_concat("15");
    globals.prefs_SMTPHost = host;
    globals.prefs_smtpAuth = auth;
    globals.prefs_smtpLogin = login;
    globals.prefs_smtpFrom = from;
    globals.prefs_dftFwd = dft;
    globals.prefs_autoFwd = autoFwd;
    globals.prefs_autoTime = autoTime;
    globals.prefs_smtpSecure = 1;
    globals.prefs_smtpVfy = 0;

    AccountModule m{};
    m.httpSession = httpSocket_new();
    HttpSocket* h = m.httpSession;
    str_set(&h->errTitle, "Error found in Hotmail data:");
    str_set(&h->errText, "Login form not found.");
    // The Authorization value is masked already, so the report is expected to show it exactly as
    // it is written here.
    str_set(&h->reqHeaders, "GET / HTTP/1.1\r\nAuthorization: ****\r\n");
    // The session's cookie, seen in its header, in the URL and in the page.
    str_set(&h->serverHost, "hotmail.example");
    str_set(&h->url, "https://hotmail.example/inbox?sid=Sess-0123456789&n=2");
    str_set(&h->hdrBuf, "HTTP/1.1 200 OK\r\nSet-Cookie: sid=Sess-0123456789; path=/\r\n\r\n");
    // After the headers are parsed, the cookie value sid is hidden in every part of the report. It
    // is masked in the URL, in the response headers and in the page body, as the expected report
    // below shows.
    parseHeaders(h);
    const char* page = "<html><a href=\"/m?sid=Sess-0123456789\">page</a></html>";
    buf_append(&h->data, page, strlen(page));

    webErrorDump(&m);
    std::string report = readFile(errorLog_path());
    char* summary = webErrorSummary();
    // The summary puts each group of fields in braces, joined by colons. The account password and
    // the SMTP login are replaced by ****, while the other settings appear unchanged.
    std::string want =
        "{me@hotmail.example:me:****:hotmail.example:(default):-1:0:Hotmail} "
        "{smtp.example:25:-1:1:****:0:} {fwd@example.org} {-1:15}";
    EXPECT_EQ(summary, want);
    // The report embeds this summary base64-encoded after the error title and text, followed by
    // the request and the received data.
    char* enc = base64_encode(summary, 0, nullptr);
    EXPECT_EQ(report,
              "---------- me@hotmail.example ----------\r\nError found in Hotmail data:\r\n"
              "Login form not found.\r\n" +
                  std::string(enc) +
                  "\r\n------------------------\r\nReq:\r\nGET / HTTP/1.1\r\n"
                  "Authorization: ****\r\n\r\nRcv:\r\nhttps://hotmail.example/inbox?sid=****&n=2\r\n"
                  "HTTP/1.1 200 OK\r\nSet-Cookie: sid=****; path=/\r\n\r\n"
                  "<html><a href=\"/m?sid=****\">page</a></html>\r\n");
    EXPECT_EQ(report.find("secret"), std::string::npos);
    EXPECT_EQ(report.find("Sess-0123456789"), std::string::npos);
    // Clears the registered masks so that the cookie value set up by this test does not stay
    // masked in the traces of later tests.
    trace_unmaskAll();
    mem_free(enc);
    mem_free(summary);

    // webError returns -1 and shows one Caution dialog. The session's error title is its message
    // and the error text is its cause, with the Next Account and Retry buttons.
    EXPECT_EQ(webError(&m), -1);
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0],
              "Caution|Next Account, -1, Retry Account|Error found in Hotmail data:|"
              "Login form not found.");
    httpSocket_delete(m.httpSession);
    for (char* p : {host, auth, login, from, dft, autoFwd, autoTime}) mem_free(p);
    // The globals are set back to null because the strings they pointed to were just freed.
    globals.prefs_SMTPHost = globals.prefs_smtpAuth = globals.prefs_smtpLogin = nullptr;
    globals.prefs_smtpFrom = globals.prefs_dftFwd = globals.prefs_autoFwd = nullptr;
    globals.prefs_autoTime = nullptr;
}

}   // namespace
