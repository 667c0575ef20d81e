// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/alert.h"

#include <gtest/gtest.h>
#include <string>

#include "prefs/globals.h"
#include "support/recordingbridge.h"

namespace {

// Installs a RecordingBridge so that dialogs land in b.alerts and log entries in b.logs instead of
// reaching a window. The current account address set here is the one that appears on each log
// entry's "Account:" line.
struct AlertTest : ::testing::Test {
    RecordingBridge b;
    void SetUp() override {
        bridge_set(&b);
        globals.curAcctAddr = "me@example.com";
    }
    // Drops the bridge and puts autoRun, alertCount and the account address back to their starting
    // values, so no test inherits an unattended run or a raised count.
    void TearDown() override {
        bridge_set(nullptr);
        globals.autoRun = 0;
        globals.alertCount = 0;
        globals.curAcctAddr = nullptr;
    }
};

// Unattended answers: the decision depends on the type and the count so far.
TEST_F(AlertTest, UnattendedAnswersByTypeAndCount) {
    // In each case, before is the alertCount set ahead of the call, reply and after are the
    // expected answer and count, and action is the text expected to end the log entry.
    struct Case {
        const char* type;
        int before;
        int reply;
        int after;
        const char* action;
    } cases[] = {
        {"Caution", -1, 1, 0, "Cancel"},                // before the first account
        {"Caution", 0, 3, 1, "Retry account"},          // first error of an account
        {"Caution", 1, 1, 2, "Skip to next account"},   // second error
        {"Caution", 5, 1, 6, "Skip to next account"},
        {"Stop", 0, 3, 1, "Retry account"},   // every non-Note type counts
        {"whatever", 1, 1, 2, "Skip to next account"},
        {"Note", 0, 1, 0, "Continue"},   // a note never counts
        {"nOtE", 1, 1, 1, "Continue"},
        {"Note", -1, 1, -1, "Continue"},
    };
    // Setting autoRun to 1 makes the run unattended. ShowAlert then chooses the reply itself and
    // writes a log entry instead of opening a dialog.
    globals.autoRun = 1;
    for (const auto& c : cases) {
        // Both recordings are cleared on every pass because each case expects exactly one log
        // entry and no dialog.
        b.logs.clear();
        b.alerts.clear();
        globals.alertCount = c.before;
        // Worked example: a Caution at count 0 answers 3 and logs "Retry account", leaving the
        // count at 1. At count 1 it answers 1 and logs "Skip to next account". At -1 it answers 1
        // with "Cancel" and the count becomes 0. A Note answers 1 with "Continue" and leaves the
        // count unchanged.
        int reply = ShowAlert(c.type, "Next Account, -1, Retry Account", "Bad thing.", "Cause.");
        SCOPED_TRACE(std::string(c.type) + " before " + std::to_string(c.before));
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(globals.alertCount.load(), c.after);
        EXPECT_TRUE(b.alerts.empty()) << "no dialog in an unattended run";
        ASSERT_EQ(b.logs.size(), 1u);
        // The entry's lines are joined by CRLF: the account, the message, then the cause as given,
        // then the chosen action.
        EXPECT_EQ(b.logs[0], std::string("Account: me@example.com\r\nMessage: Bad thing.\r\n"
                                         "Cause.\r\nAction: ") +
                                 c.action);
    }
}

// The count starts at 0, so only the first alert of an account gets a retry. Every alert after it
// answers 1, because each call raises the count further.
TEST_F(AlertTest, AccountRetriedOnceThenSkipped) {
    globals.autoRun = 1;
    globals.alertCount = 0;   // the worker moved to a new account
    EXPECT_EQ(ShowAlert("Caution", "Next Account, -1, Retry Account", "x", "y"), 3);
    EXPECT_EQ(ShowAlert("Caution", "Next Account, -1, Retry Account", "x", "y"), 1);
    EXPECT_EQ(ShowAlert("Caution", "Next Account, -1, Retry Account", "x", "y"), 1);
    ASSERT_EQ(b.logs.size(), 3u);
    EXPECT_NE(b.logs[0].find("Action: Retry account"), std::string::npos);
    EXPECT_NE(b.logs[1].find("Action: Skip to next account"), std::string::npos);
}

// In an interactive run, each dialog takes the next value from b.replies. The bridge records the
// dialog as type, buttons, message and cause joined by '|'.
TEST_F(AlertTest, InteractiveRunAsksTheWindow) {
    globals.autoRun = 0;
    globals.alertCount = 0;
    b.replies = {2, 3};
    EXPECT_EQ(ShowAlert("Caution", "Next Account, -1, Retry Account", "Bad.", "Why."), 2);
    EXPECT_EQ(ShowAlert("Stop", "-1", "Worse.", ""), 3);
    ASSERT_EQ(b.alerts.size(), 2u);
    EXPECT_EQ(b.alerts[0], "Caution|Next Account, -1, Retry Account|Bad.|Why.");
    EXPECT_EQ(b.alerts[1], "Stop|-1|Worse.|");
    EXPECT_TRUE(b.logs.empty());
    EXPECT_EQ(globals.alertCount.load(), 0) << "only unattended alerts count";
}

// A server's reply line reaches the dialog, the log window and (through
// them) the terminal only through the filter of text from outside; the
// alert's own line breaks stay.
TEST_F(AlertTest, ServerWordsReachTheUserFiltered) {
    // The reply carries ESC and BEL sequences, a CR, a two-byte C1 control and a right-to-left
    // override. In the text shown to the user, each of these becomes exactly one blank and runs of
    // blanks are not merged. This is why shown has double blanks where a space sat next to a
    // control character.
    const std::string reply =
        "-ERR \x1b]0;owned\x07\x1b[2J\rok \xc2\x9b"
        "1m \xe2\x80\xae"
        "gnp.exe";
    const std::string shown = "-ERR  ]0;owned  [2J ok  1m  gnp.exe";
    const std::string cause = "POP host server returned an error.\r\n" + reply;
    globals.autoRun = 0;
    ShowAlert("Caution", "-1", reply.c_str(), cause.c_str());
    ASSERT_EQ(b.alerts.size(), 1u);
    // The CRLF inside the cause survives, while the same reply text inside it is filtered exactly
    // like the message.
    EXPECT_EQ(b.alerts[0], "Caution|-1|" + shown + "|POP host server returned an error.\r\n" + shown);
    globals.autoRun = 1;
    // The interactive call above did not raise alertCount, so this unattended alert is still the
    // account's first and logs "Retry account".
    ShowAlert("Caution", "-1", "Failed.", cause.c_str());
    // An empty cause still yields its own line, which is why CRLF appears twice before "Action:".
    alert_logEntry(reply.c_str(), "", "Continue");
    ASSERT_EQ(b.logs.size(), 2u);
    EXPECT_EQ(b.logs[0],
              "Account: me@example.com\r\nMessage: Failed.\r\nPOP host server returned an error.\r\n" +
                  shown + "\r\nAction: Retry account");
    EXPECT_EQ(b.logs[1], "Account: me@example.com\r\nMessage: " + shown + "\r\n\r\nAction: Continue");
}

}   // namespace
