// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications: the texts for the ends of runs, and the
// Preferences value that turns them off (on for settings files without it).
#include "ui/notify.h"

#include <QLabel>

#include "prefs/globals.h"
#include "ui/mainform.h"
#include "uifixture.h"

namespace {

struct NotifyTest : UiFixture {
    void TearDown() override {
        delete noticePopup();
        UiFixture::TearDown();
    }
};

}   // namespace

// Each case pairs a tally with the expected text and warning flag; judging by the texts, the first
// two fields are the forwarded messages and accounts and the third the failed accounts.
TEST(RunNotice, TextsForTheEndsOfRuns) {
    struct Case {
        RunTally t;
        const char* text;
        bool warning;
    } cases[] = {
        {{3, 2, 0, false, false}, "3 messages forwarded from 2 accounts", false},
        {{1, 1, 0, true, false}, "1 message forwarded from 1 account", false},
        {{0, 0, 0, true, false}, "", false},
        // An interactive run has shown its errors in alerts.
        {{0, 0, 1, false, false}, "", false},
        {{0, 0, 0, false, true}, "", false},
        {{2, 1, 1, false, false}, "2 messages forwarded from 1 account", false},
        {{0, 0, 1, true, false}, "1 account failed; see the Conveyo Log window.", true},
        {{5, 2, 2, true, false},
         "5 messages forwarded from 2 accounts\n2 accounts failed; see the Conveyo Log window.",
         true},
        {{0, 0, 0, true, true}, "The automatic check could not run; see the Conveyo Log window.", true},
    };
    // Every notice must carry the title "Conveyo" whatever the case.
    for (const Case& c : cases) {
        RunNotice n = RunNotice_for(c.t);
        EXPECT_EQ(n.text.toStdString(), c.text);
        // The expected text is streamed so a failing warning check names its case.
        EXPECT_EQ(n.warning, c.warning) << c.text;
        EXPECT_EQ(n.title, "Conveyo");
    }
}

TEST_F(NotifyTest, OnUnlessThePreferencesTurnedThemOff) {
    const RunTally forwarded{2, 1, 0, false, false};
    // The three stored forms are no Notify key, "-1" and "0"; only "0" turns the popup off, so a
    // missing key counts as on.
    for (const char* stored : {"", "-1", "0"}) {
        SCOPED_TRACE(stored);
        // The empty string stands for a settings file written without the Notify key.
        if (*stored)
            writeSettings({{"SMTPHost", "127.0.0.1"}, {"Notify", stored}});
        else
            writeSettings({{"SMTPHost", "127.0.0.1"}});
        open();
        // A run that forwarded two messages with no failures, which by the cases above gives a
        // non-empty text.
        Notify_runEnded(forwarded);
        bool off = std::string(stored) == "0";
        EXPECT_EQ(noticePopup() == nullptr, off);
        if (noticePopup()) {
            EXPECT_TRUE(noticePopup()->isVisible());
            // The popup is deleted here so the next case's null check sees only its own run.
            delete noticePopup();
        }
        // The next case then opens a new main window on its newly written settings.
        delete mainWnd;
    }
}
