// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon: its menu as it reads in each state, its commands, its tip.
#include "ui/systray.h"

#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "prefs/globals.h"
#include "ui/mainform.h"
#include "ui/winutil.h"
#include "uifixture.h"

namespace {

struct TrayTest : UiFixture {
    std::vector<QString> menuTexts() {
        QMenu m;
        TrayMenu_fill(&m);
        std::vector<QString> r;
        for (QAction* a : m.actions()) r.push_back(a->text());
        return r;
    }
};

bool noTray() { return false; }
bool trayShown = true;
bool trayComesAndGoes() { return trayShown; }

}   // namespace

TEST_F(TrayTest, MenuReadsTheCurrentState) {
    writeSettings({{"SMTPHost", "127.0.0.1"},
                   {"HideApp", "-1"},
                   {"Account1", accountRecord("ann@example.test", "Script")}});
    MainForm* form = open();
    EXPECT_EQ(menuTexts(), (std::vector<QString>{"Get Mail", "Show Conveyo", "Exit Conveyo"}));

    TrayMenu_act(TrayShowHide);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(menuTexts()[1], "Hide Conveyo");

    TrayMenu_act(TrayGetMail);   // as a click on the button: starts a run
    EXPECT_EQ(globals.threadRunning.load(), 1);
    EXPECT_EQ(menuTexts(), (std::vector<QString>{"Stop", "Hide Conveyo", "Exit Conveyo"}));

    TrayMenu_act(TrayGetMail);   // stop request
    EXPECT_EQ(globals.stopRequest.load(), 1);
    EXPECT_FALSE(form->getMailButton()->isEnabled());
    TrayMenu_act(TrayGetMail);   // again, on the disabled button: nothing changes
    EXPECT_EQ(globals.stopRequest.load(), 1);
    EXPECT_EQ(form->getMailButton()->text(), "Stop");

    ASSERT_TRUE(waitFor([] { return globals.threadRunning.load() == 0; }));
    TrayMenu_act(TrayShowHide);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(globals.prefs_hideApp, 1);

    // A left click on the icon (or a second instance) shows the windows.
    TaskbarEvent(MouseLeftDown);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(globals.prefs_hideApp, 0);
}

// Without a tray nothing may leave the program without a window: it starts
// shown whatever was stored, "Hide" is not offered and the close box
// minimizes.
TEST_F(TrayTest, WithoutATrayNothingIsEverHidden) {
    Tray_setProbe(noTray);
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "-1"}});
    MainForm* form = open();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(globals.prefs_hideApp, 0);
    EXPECT_EQ(menuTexts(), (std::vector<QString>{"Get Mail", "Show Conveyo", "Exit Conveyo"}));
    TrayMenu_act(TrayShowHide);
    EXPECT_TRUE(form->isVisible());

    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    EXPECT_EQ(mainWnd, form);
    EXPECT_EQ(globals.prefs_hideApp, 0);
    // Show brings it back from the taskbar.
    TrayMenu_act(TrayShowHide);
    EXPECT_FALSE(form->isMinimized());
}

// A tray that goes away: the close box minimizes from then on, and windows
// hidden in it come back by themselves.
TEST_F(TrayTest, TrayGoingAwayBringsHiddenWindowsBack) {
    trayShown = true;
    Tray_setProbe(trayComesAndGoes);
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "0"}});
    MainForm* form = open();
    form->close();
    ASSERT_FALSE(form->isVisible());
    // The tray still there: they stay hidden.
    Tray_check();
    EXPECT_FALSE(form->isVisible());

    trayShown = false;
    ASSERT_TRUE(waitFor([form] { return form->isVisible(); }, 15000));   // the icon's own timer
    EXPECT_EQ(globals.prefs_hideApp, 0);
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
}

TEST(TrayTip, CutTo63Characters) {
    QString addr = QString(60, QChar('a')) + "@example.test";
    QString tip = TrayTip_cut("Forwarding mail for " + addr);
    EXPECT_EQ(tip.size(), 63);
    EXPECT_EQ(tip, ("Forwarding mail for " + addr).left(63));
    EXPECT_EQ(TrayTip_cut("Conveyo - Done"), "Conveyo - Done");
    // Characters outside the basic plane are never split.
    QString wide;
    for (int i = 0; i < 70; ++i) wide += QString::fromUcs4(U"\U0001F4E7");
    QString cut = TrayTip_cut(wide);
    EXPECT_EQ(cut.toUcs4().size(), 63);
    EXPECT_FALSE(cut.back().isHighSurrogate());
}
