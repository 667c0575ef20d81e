// SPDX-License-Identifier: GPL-3.0-or-later
// The main window through whole runs driven by the real worker with a
// scripted account module, its commands, the missing-SMTP-host alert and the
// end of the program.
#include "ui/mainform.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "accounts/modules.h"
#include "engine/alert.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"
#include "ui/alertdialog.h"
#include "ui/autotimer.h"
#include "ui/logform.h"
#include "ui/systray.h"
#include "ui/uibridge.h"
#include "ui/winutil.h"
#include "uifixture.h"

namespace {

struct MainFormTest : UiFixture {
    MainForm* form = nullptr;

    void openWith(const std::string& smtpHost, const std::string& autoFwd) {
        writeSettings({{"SMTPHost", smtpHost},
                       {"autoFwd", autoFwd},
                       {"autoTime", "15"},
                       {"Account1", accountRecord("ann@example.test", "Script")}});
        form = open();
    }
    QPushButton* button() const { return form->getMailButton(); }
    QString status() const { return form->statusLabel()->text(); }
    QString account() const { return form->accountLabel()->text(); }
    bool runCommandsEnabled() const {
        return form->menuItem(CmdGetMail)->isEnabled() && form->menuItem(CmdPrefs)->isEnabled();
    }
    bool runCommandsGrayed() const {
        return !form->menuItem(CmdGetMail)->isEnabled() && !form->menuItem(CmdPrefs)->isEnabled();
    }
    bool waitRunEnded() {
        return waitFor([] { return globals.threadRunning.load() == 0; }) &&
               waitFor([this] { return button()->text() == "Get Mail"; });
    }
};

int prefsRuns = 0;
void countPrefs(QWidget*) { ++prefsRuns; }

}   // namespace

TEST_F(MainFormTest, RunStoppedByUserGoesThroughEveryState) {
    openWith("127.0.0.1", "0");
    // Started, idle.
    EXPECT_EQ(account(), "None");
    EXPECT_EQ(status(), "Idle");
    EXPECT_EQ(button()->text(), "Get Mail");
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_TRUE(button()->isDefault());
    EXPECT_TRUE(runCommandsEnabled());
    EXPECT_FALSE(form->autoTimer()->isActive());

    // Running: the worker shows the account and its first step.
    button()->click();
    EXPECT_EQ(globals.threadRunning.load(), 1);
    EXPECT_EQ(button()->text(), "Stop");
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_TRUE(button()->isDefault());
    EXPECT_TRUE(runCommandsGrayed());
    // The tray tip is the last of the worker's first calls.
    ASSERT_TRUE(waitFor([] { return trayIcon()->toolTip() == "Forwarding mail for ann@example.test"; }));
    EXPECT_EQ(status(), "Initializing");
    EXPECT_EQ(account(), "ann@example.test");

    // Stop requested: the button is disabled at once and loses its default look.
    button()->click();
    EXPECT_EQ(globals.stopRequest.load(), 1);
    EXPECT_EQ(button()->text(), "Stop");
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_FALSE(button()->isDefault());
    EXPECT_TRUE(runCommandsGrayed());

    // Run ended.
    ASSERT_TRUE(waitRunEnded());
    EXPECT_EQ(account(), "None");
    EXPECT_EQ(status(), "Stopped");
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_TRUE(button()->isDefault());
    EXPECT_TRUE(runCommandsEnabled());
    EXPECT_EQ(form->progress()->maximum(), 1);
    EXPECT_EQ(form->progress()->value(), 0);
    EXPECT_EQ(trayIcon()->toolTip(), "Conveyo - Stopped");
    EXPECT_EQ(script::opened.load(), 1);
}

TEST_F(MainFormTest, AutomaticRunsRearmOnlyWhenNotStopped) {
    openWith("127.0.0.1", "-1");
    // Automatic forwarding before the first run: button disabled and plain,
    // the first check half a second away.
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_FALSE(button()->isDefault());
    EXPECT_TRUE(form->autoTimer()->isActive());
    EXPECT_EQ(form->autoTimer()->interval(), 500);
    EXPECT_TRUE(status().startsWith("Idle (Next check: ")) << status().toStdString();

    // A timer-started run that the user stops does not arm the timer again.
    autoTimer_Action();
    EXPECT_EQ(globals.autoRun.load(), 1);
    EXPECT_FALSE(form->autoTimer()->isActive());
    ASSERT_TRUE(waitFor([this] { return status() == "Initializing"; }));
    button()->click();
    ASSERT_TRUE(waitRunEnded());
    EXPECT_EQ(status(), "Stopped");
    EXPECT_EQ(globals.autoRun.load(), 0);
    EXPECT_FALSE(form->autoTimer()->isActive());
    EXPECT_EQ(globals.timerSet, 0);

    // One that ends by itself re-arms it for a full period from its start.
    script::released = 1;
    autoTimer_Action();
    ASSERT_TRUE(waitRunEnded());
    EXPECT_EQ(globals.autoRun.load(), 0);
    QRegularExpression done(R"(^Done \(Next check: [^()]+\)$)");
    EXPECT_TRUE(done.match(status()).hasMatch()) << status().toStdString();
    QDateTime expected = QDateTime::currentDateTime().addSecs(15 * 60);
    QString atLeast = NextCheck_suffix(expected.addSecs(-60), QLocale::system());
    QString atMost = NextCheck_suffix(expected, QLocale::system());
    EXPECT_TRUE(status().endsWith(atLeast) || status().endsWith(atMost)) << status().toStdString();
    EXPECT_EQ(trayIcon()->toolTip(), TrayTip_cut("Conveyo - " + status()));
    EXPECT_TRUE(form->autoTimer()->isActive());
    EXPECT_EQ(globals.timerSet, 1);
    EXPECT_GT(form->autoTimer()->interval(), 14 * 60000);
    EXPECT_LE(form->autoTimer()->interval(), 15 * 60000);
}

TEST_F(MainFormTest, TimerDueDuringRunRetriesEverySecondWithoutTouchingStatus) {
    openWith("127.0.0.1", "0");
    button()->click();
    ASSERT_TRUE(waitFor([this] { return status() == "Initializing"; }));
    autoTimer_Action();
    EXPECT_EQ(globals.autoRun.load(), 0);
    EXPECT_TRUE(form->autoTimer()->isActive());
    EXPECT_EQ(form->autoTimer()->interval(), 1000);
    EXPECT_EQ(globals.timerSet, 1);
    EXPECT_EQ(status(), "Initializing");
}

TEST_F(MainFormTest, EditItemsAlwaysGrayed) {
    openWith("127.0.0.1", "0");
    auto grayed = [this] {
        for (int id : {CmdUndo, CmdCut, CmdCopy, CmdPaste, CmdDelete})
            if (form->menuItem(id)->isEnabled()) return false;
        return true;
    };
    EXPECT_TRUE(grayed());
    button()->click();
    EXPECT_TRUE(grayed());
    script::released = 1;
    ASSERT_TRUE(waitRunEnded());
    EXPECT_TRUE(grayed());
    EXPECT_EQ(form->menuItem(CmdGetMail)->text(), "&Get Mail\tCtrl+G");
    EXPECT_EQ(form->menuItem(CmdGetMail)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_G));
}

// Every way to ask for mail with no SMTP host, or with no account, gives the
// "Stop" alert that names what is missing; its "Preferences..." reply opens
// the Preferences, Cancel does not, and no run starts.
TEST_F(MainFormTest, MissingSmtpHostOrAccountAlertsAndOffersPreferences) {
    const std::string noHost =
        "SMTP Host not defined.|In order to send mail, an SMTP Host needs to be "
        "specified in the Preferences dialog.";
    const std::string noAccount =
        "No e-mail account defined.|In order to forward mail, an e-mail account "
        "needs to be added in the Preferences dialog.";
    struct Case {
        const char* how;
        const char* host;
        const char* account;
        int reply;
        int prefsExpected;
        const std::string& alert;
    };
    const Case cases[] = {
        {"button", "", "ann@example.test", 1, 1, noHost},
        {"menu", "   ", "ann@example.test", 2, 0, noHost},
        {"return", "", "ann@example.test", 1, 1, noHost},
        {"timer", "", "ann@example.test", 2, 0, noHost},
        {"button", "127.0.0.1", "", 1, 1, noAccount},
        {"menu", "127.0.0.1", "", 2, 0, noAccount},
        {"timer", "127.0.0.1", "", 1, 1, noAccount},
        // Both missing: the SMTP host is asked for first.
        {"button", "", "", 2, 0, noHost},
    };
    openWith("", "0");
    MainForm_setPrefsRunner(countPrefs);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " host \"" + c.host + "\" account \"" + c.account + "\"");
        str_set(&globals.prefs_SMTPHost, c.host);
        str_set(&globals.prefs_acctAddr[0], c.account);
        prefsRuns = 0;
        QString seenError, seenExpl;
        std::vector<QString> seenButtons;
        bool iconShown = false;
        int sound = -1;
        // The alert runs its own loop; answer it from inside.
        QTimer::singleShot(0, [&] {
            AlertDialog* a = waitForAlert();
            ASSERT_NE(a, nullptr);
            seenError = GetItemText(a, 9002);
            seenExpl = GetItemText(a, 9003);
            seenButtons = buttonOrder(a);
            iconShown = !GetDlgItem(a, 9001)->isHidden();
            sound = a->sound();
            a->button(c.reply)->click();
        });
        std::string how = c.how;
        if (how == "button")
            button()->click();
        else if (how == "menu")
            form->menuItem(CmdGetMail)->trigger();
        else if (how == "return")
            QTest::keyClick(form, Qt::Key_Return);
        else {
            // The timer's attempt still shows the alert.
            autoTimer_Action();
        }
        EXPECT_EQ((seenError + "|" + seenExpl).toStdString(), c.alert);
        EXPECT_EQ(seenButtons, (std::vector<QString>{"Preferences...", "Cancel"}));
        EXPECT_TRUE(iconShown);
        EXPECT_EQ(sound, SoundHand);
        EXPECT_EQ(prefsRuns, c.prefsExpected);
        EXPECT_EQ(globals.threadRunning.load(), 0);
        EXPECT_EQ(globals.autoRun.load(), 0);
        EXPECT_EQ(button()->text(), "Get Mail");
        EXPECT_EQ(script::opened.load(), 0);
        EXPECT_FALSE(form->autoTimer()->isActive());
    }
}

// A start without accounts says to add one, also beside the next-check
// time; the hint follows the accounts when the Preferences close, and an
// ended run's status is left as it is.
TEST_F(MainFormTest, IdleStatusAsksForAnAccountUntilOneIsSetUp) {
    const std::string hint = "Add an account in Preferences";
    struct Case {
        const char* autoFwd;
        bool account;
        std::string status;
    } cases[] = {
        {"0", false, hint},
        {"0", true, "Idle"},
        {"-1", false, hint + " (Next check: "},
        {"-1", true, "Idle (Next check: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.autoFwd) + (c.account ? " with an account" : " without accounts"));
        writeSettings({{"SMTPHost", "127.0.0.1"},
                       {"autoFwd", c.autoFwd},
                       {"Account1", c.account ? accountRecord("ann@example.test", "Script") : ""}});
        form = open();
        EXPECT_EQ(status().toStdString().rfind(c.status, 0), 0u) << status().toStdString();
        KillAutoTimer();
        delete form;
    }

    // The Preferences closing: an idle status follows the accounts; "Done" stays.
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"autoFwd", "0"}, {"Account1", ""}});
    form = open();
    ASSERT_EQ(status().toStdString(), hint);
    str_set(&globals.prefs_acctAddr[0], "ann@example.test");
    MainForm_showIdle();
    EXPECT_EQ(status(), "Idle");
    str_set(&globals.prefs_acctAddr[0], "");
    MainForm_showIdle();
    EXPECT_EQ(status().toStdString(), hint);
    form->statusLabel()->setText("Done");
    MainForm_showIdle();
    EXPECT_EQ(status(), "Done");
}

// A long address in the main window ends with "..." inside the label
// instead of being cut mid-letter at its edge; the label keeps it whole.
TEST_F(MainFormTest, LongAccountAddressIsElidedNotCut) {
    openWith("127.0.0.1", "0");
    const QString addr = "a.rather.long.mailbox.name.for.the.main.window@mail.example-provider.co.uk";
    QLabel* label = form->accountLabel();
    label->setText(addr);
    EXPECT_EQ(label->text(), addr);
    QImage img = label->grab().toImage();
    QColor bg = label->palette().color(label->backgroundRole());
    int rightmostInk = -1;
    for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
            if (img.pixelColor(x, y) != bg) rightmostInk = x;
    ASSERT_GT(rightmostInk, 0);
    EXPECT_LT(rightmostInk, img.width() - 1) << "the text runs into the label's edge";
}

TEST_F(MainFormTest, ReturnDoesNothingWhileTheButtonIsDisabled) {
    openWith("127.0.0.1", "0");
    button()->click();
    ASSERT_TRUE(waitFor([this] { return status() == "Initializing"; }));
    button()->click();   // stop requested: disabled
    ASSERT_FALSE(button()->isEnabled());
    globals.stopRequest = 0;   // would start a run again if Return were taken
    QTest::keyClick(form, Qt::Key_Return);
    EXPECT_EQ(globals.stopRequest.load(), 0);
    EXPECT_FALSE(button()->isEnabled());
    globals.stopRequest = 1;
    ASSERT_TRUE(waitRunEnded());
    EXPECT_EQ(script::opened.load(), 1);
}

// A worker alert leaves the main window usable: Stop works while it is open,
// and the worker gets the reply.
TEST_F(MainFormTest, WorkerAlertKeepsMainWindowUsable) {
    openWith("127.0.0.1", "0");
    script::mode = script::RaiseAlert;
    button()->click();
    AlertDialog* a = waitForAlert();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetItemText(a, 9002), "Connection refused.");
    EXPECT_EQ(buttonOrder(a), (std::vector<QString>{"Next Account", "Retry Account", "Cancel"}));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(globals.threadRunning.load(), 1);

    button()->click();   // Stop, while the alert is open
    EXPECT_EQ(globals.stopRequest.load(), 1);
    EXPECT_FALSE(button()->isEnabled());

    QTest::keyClick(a, Qt::Key_Escape);   // Escape answers 2 here
    ASSERT_TRUE(waitRunEnded());
    EXPECT_EQ(script::lastReply.load(), 2);
    EXPECT_EQ(status(), "Stopped");
}

// A server that takes the connection and says nothing: the status line
// tells what the run waits for and for how long, the bar moves while no
// count is known, Stop ends it. The status waited over comes back after.
TEST_F(MainFormTest, SilentServerShowsTheWaitAndTheBarMoves) {
    ScriptServer silent;
    silent.stall(30000);
    silent.start();
    const int savedSlice = bSocket_sliceMs;
    bSocket_sliceMs = 1000;
    worker_setModules(kModules);
    writeSettings({{"SMTPHost", "127.0.0.1"},
                   {"autoFwd", "0"},
                   {"Account1", accountRecord("ann@example.test", "POP", "-1",
                                              "127.0.0.1:" + std::to_string(silent.port()))}});
    form = open();
    button()->click();
    ASSERT_TRUE(waitFor([this] { return status() == "Waiting for the POP server... 2 s"; })) << status().toStdString();
    EXPECT_EQ(form->progress()->maximum(), 0);   // busy
    button()->click();
    ASSERT_TRUE(waitRunEnded());
    EXPECT_EQ(status(), "Stopped");
    EXPECT_EQ(form->progress()->maximum(), 1);
    bSocket_sliceMs = savedSlice;

    UiBridge()->statusLabel("Logging in");
    UiBridge()->waiting("SMTP", 25000);
    EXPECT_EQ(status(), "Waiting for the SMTP server... 25 s");
    UiBridge()->waiting("SMTP", 0);
    EXPECT_EQ(status(), "Logging in");
}

// With the main window hidden, the alert is all the user sees: it names the
// account, as the log window does. Alerts not raised by the run do not.
TEST_F(MainFormTest, AlertOfARunFromTheTrayNamesTheAccount) {
    openWith("127.0.0.1", "0");
    form->close();
    script::mode = script::RaiseAlert;
    TrayMenu_act(TrayGetMail);
    AlertDialog* a = waitForAlert();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetItemText(a, 9003), "Account: ann@example.test\nThe server did not answer.");
    a->button(1)->click();
    ASSERT_TRUE(waitRunEnded());

    // An alert of the windows while the run is at the account.
    script::mode = script::WaitForRelease;
    TrayMenu_act(TrayGetMail);
    ASSERT_TRUE(waitFor([this] { return account() == "ann@example.test"; }));
    QString shown;
    QTimer::singleShot(0, [&shown] {
        AlertDialog* d = waitForAlert();
        shown = GetItemText(d, 9003);
        d->button(1)->click();
    });
    ShowAlert("Caution", "-1", "Input check.", "Of a dialog.");
    EXPECT_EQ(shown, "Of a dialog.");
    script::released = 1;
    ASSERT_TRUE(waitRunEnded());
}

TEST_F(MainFormTest, CloseBoxHidesAndExitSavesHiddenState) {
    openWith("127.0.0.1", "0");
    ASSERT_TRUE(form->isVisible());
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(mainWnd, form);   // still there: only hidden
    EXPECT_EQ(globals.prefs_hideApp, 1);
    EXPECT_EQ(globals.posChanged, 1);

    EndApp();
    EXPECT_EQ(globals.appEnding.load(), 1);
    EXPECT_EQ(trayIcon(), nullptr);
    std::string saved = settingsText();
    EXPECT_NE(saved.find("HideApp=-1"), std::string::npos) << saved;
    EXPECT_NE(saved.find("MainPos="), std::string::npos);
    // Once ending, no run starts any more.
    GetMail_Main();
    EXPECT_EQ(globals.threadRunning.load(), 0);
}

TEST_F(MainFormTest, ExitWaitsForTheWorkerWhileServingIt) {
    openWith("127.0.0.1", "0");
    button()->click();
    ASSERT_TRUE(waitFor([this] { return status() == "Initializing"; }));
    EndApp();   // sets the stop request and waits, dispatching the worker's calls
    EXPECT_EQ(globals.threadRunning.load(), 0);
    EXPECT_EQ(status(), "Stopped");
    EXPECT_EQ(globals.appEnding.load(), 1);
}

TEST_F(MainFormTest, UnknownCommandBeepsAndKnownOnesReachTheirHandlers) {
    openWith("127.0.0.1", "0");
    int abouts = 0;
    static int* counter = nullptr;
    counter = &abouts;
    MainForm_setAboutRunner([](QWidget*) { ++*counter; });
    DoCommand(CmdAbout);
    DoCommand(4242);   // beeps, nothing else
    EXPECT_EQ(abouts, 1);
    EXPECT_EQ(globals.threadRunning.load(), 0);
}

// Help Topics opens the shipped page; without one it shows the "Caution"
// alert, which a timer-started run answers into the log instead.
TEST_F(MainFormTest, HelpPageIsFoundBesideTheProgram) {
    bool exists = false;
    QString path = Help_path(&exists);
    EXPECT_TRUE(path.endsWith("Conveyo.html")) << path.toStdString();
    // The test binary is not beside the page; the program is.
    EXPECT_FALSE(exists);
    openWith("127.0.0.1", "0");
    globals.autoRun = 1;
    globals.alertCount = 0;
    Help_Handler(form);
    ASSERT_NE(logWnd, nullptr);
    QString log = logWnd->textField()->toPlainText();
    EXPECT_TRUE(log.contains("Message: The \"Conveyo.html\" file was not found.")) << log.toStdString();
    EXPECT_TRUE(log.contains("Action: Retry account"));
}
