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
