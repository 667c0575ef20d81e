// SPDX-License-Identifier: GPL-3.0-or-later
// Windows on a 1280x1024 screen, run at scale 1 and at scale 2 (see
// CMakeLists.txt): placed with their frames inside the work area, alert
// icons drawn for the screen's pixel density.
#include <algorithm>
#include <cstdlib>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>

#include "engine/history.h"
#include "prefs/globals.h"
#include "ui/acctform.h"
#include "ui/alertdialog.h"
#include "ui/historyform.h"
#include "ui/logform.h"
#include "ui/mainform.h"
#include "ui/prefsform.h"
#include "ui/smtpform.h"
#include "ui/systray.h"
#include "ui/winutil.h"
#include "uifixture.h"

namespace {

struct ScreenTest : UiFixture {
    void closeAll() {
        delete logWnd;
        delete mainWnd;
        DeleteTrayIcon();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

bool framedInside(const QWidget* w) {
    QRect f = w->frameGeometry();
    return Screen_workArea(f.center()).contains(f);
}

}   // namespace

TEST_F(ScreenTest, TheScreenIsTheOneAskedFor) {
    QScreen* s = QGuiApplication::primaryScreen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->availableGeometry().size() * s->devicePixelRatio(), QSize(1280, 1024));
}

// Stored places off the work area, at its far edges and none at all: both
// windows end up with their frames inside it, at their own client size.
TEST_F(ScreenTest, WindowsLandInsideTheWorkAreaWithTheirFrames) {
    QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    const std::string right = std::to_string(work.right()), bottom = std::to_string(work.bottom());
    struct Case {
        std::string mainPos, logPos;
    };
    const Case cases[] = {
        {"0,0,0,0", "0,0,0,0"},
        {right + "," + bottom + ",307,76", right + ",-40,307,87"},
        {"5000,5000,307,76", "5000,5000,400,5000"},
        {"-30,-30,307,76", right + "," + bottom + ",307,300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mainPos + " / " + c.logPos);
        writeSettings(
            {{"SMTPHost", "127.0.0.1"}, {"HideApp", "0"}, {"MainPos", c.mainPos}, {"LogPos", c.logPos}});
        MainForm* form = open();
        ASSERT_TRUE(form->isVisible());
        QSize client = form->size();
        LogForm_logMsg("an entry");
        ASSERT_NE(logWnd, nullptr);
        ASSERT_TRUE(logWnd->isVisible());
        ASSERT_TRUE(waitFor([form] { return framedInside(form) && framedInside(logWnd); }, 2000))
            << "main " << form->frameGeometry().x() << "," << form->frameGeometry().y() << " "
            << form->frameGeometry().width() << "x" << form->frameGeometry().height() << "; log "
            << logWnd->frameGeometry().x() << "," << logWnd->frameGeometry().y() << " "
            << logWnd->frameGeometry().width() << "x" << logWnd->frameGeometry().height();
        // The windows have frames here, so the test tells frame from client.
        EXPECT_NE(form->frameGeometry(), form->geometry());
        EXPECT_EQ(form->size(), client);
        EXPECT_EQ(logWnd->width(), logWnd->minimumWidth());
        EXPECT_GE(logWnd->height(), logWnd->minimumHeight());
        if (c.logPos == "0,0,0,0") {
            // The first place of the log window: the top right corner.
            EXPECT_EQ(logWnd->frameGeometry().right(), work.right());
            EXPECT_EQ(logWnd->frameGeometry().top(), work.top());
        }
        closeAll();
    }
}

// The settings dialogs, also the Preferences grown by a list of default
// forward-to addresses, open with their frames inside the work area.
TEST_F(ScreenTest, DialogsFitTheWorkAreaWithTheirFrames) {
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "0"}, {"MainPos", "0,0,0,0"}});
    MainForm* form = open();
    ASSERT_TRUE(waitFor([form] { return !Window_frame(form).isNull(); }, 2000));
    auto shownInside = [](QDialog* d) {
        Dialog_place(d);
        d->show();
        return waitFor([d] { return d->isVisible() && framedInside(d); }, 2000);
    };
    {
        PrefsForm prefs(form);
        EXPECT_TRUE(shownInside(&prefs)) << "Preferences " << prefs.frameGeometry().height();
        // Over the middle of the main window.
        EXPECT_LE(std::abs(prefs.frameGeometry().center().x() - form->frameGeometry().center().x()), 1);
        GetDlgItemAs<QLineEdit>(&prefs, PrefsForm::IdDftFwd)->setText("ann@example.net,bob@example.net");
        ASSERT_TRUE(prefs.dftFwd.multiLine);
        EXPECT_TRUE(waitFor([&] { return framedInside(&prefs); }, 2000))
            << "with the list " << prefs.frameGeometry().y() << " " << prefs.frameGeometry().height();
        globals.acctFormMode = 0;
        AcctForm acct(&prefs);
        EXPECT_TRUE(shownInside(&acct)) << "Add Account " << acct.frameGeometry().height();
        acct.hide();
        SMTPForm smtp(&prefs, &prefs.smtpOptions);
        EXPECT_TRUE(shownInside(&smtp)) << "SMTP Options " << smtp.frameGeometry().height();
        smtp.hide();
        prefs.hide();
    }
    closeAll();
}

// The History window opens with every column in sight: at scale 1 the
// long sender and result whole, at scale 2 (no room for that) cut alike
// rather than pushed out of the window.
TEST_F(ScreenTest, HistoryOpensWithEveryColumnInSight) {
    std::string history;
    for (const HistoryEntry& e : {
             HistoryEntry{"2026-12-12 08:15:02", "ann@example.test",
                          "Annabelle Example-Smith <annabelle.example-smith@example.org>", "Minutes", "48213",
                          "Forwarded"},
             HistoryEntry{"2026-12-12 09:30:40", "carl@example.net", "", "", "",
                          "Failed: POP host server returned an error. -ERR [AUTH] Refused."},
         })
        history += history_line(e);
    std::string data = dir.file("data") + "/Conveyo";
    QDir().mkpath(QString::fromStdString(data));
    writeFile(data + "/Conveyo History", history);
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "0"}});
    open();   // the data folder is the index's
    HistoryForm_show();
    ASSERT_NE(historyWnd, nullptr);
    QTableView* t = historyWnd->table();
    ASSERT_TRUE(waitFor([t] { return t->isVisible() && t->viewport()->width() > 0; }, 2000));
    // What a column's contents need (public on the item view).
    auto need = [view = static_cast<QAbstractItemView*>(t)](int c) { return view->sizeHintForColumn(c); };
    int sum = 0, natural = 0;
    for (int c = 0; c < HistoryModel::ColumnCount; ++c) {
        sum += t->columnWidth(c);
        natural += need(c);
    }
    EXPECT_LE(sum, t->viewport()->width()) << "a column out of sight";
    EXPECT_GE(t->columnWidth(HistoryModel::Time), need(HistoryModel::Time)) << "the time is cut";
    int room = Screen_workArea(historyWnd->geometry().center()).width() * 9 / 10;
    if (natural + t->verticalScrollBar()->sizeHint().width() + 40 < room) {
        for (int c : {HistoryModel::Sender, HistoryModel::Result})
            EXPECT_GE(t->columnWidth(c), need(c)) << "column " << c << " cut";
    } else {
        // Cut, but no narrower than an equal share of the width.
        int share = t->viewport()->width() / HistoryModel::ColumnCount;
        for (int c : {HistoryModel::Sender, HistoryModel::Result})
            EXPECT_GE(t->columnWidth(c), std::min(need(c), share)) << "column " << c;
    }
    delete historyWnd;
    closeAll();
}

// At scale 2 the icon has twice the pixels, not a bitmap of scale 1 painted
// large; at both it keeps its size and stays within its place.
TEST_F(ScreenTest, AlertIconsAreDrawnForThePixelDensity) {
    qreal dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
    for (const char* type : {"Stop", "Note", "Caution"}) {
        SCOPED_TRACE(type);
        AlertDialog dlg(type, "-1", "Error text.", "", nullptr);
        auto* icon = GetDlgItemAs<QLabel>(&dlg, 9001);
        QPixmap pm = icon->pixmap();
        ASSERT_FALSE(pm.isNull());
        EXPECT_EQ(pm.devicePixelRatio(), dpr);
        QSize shown = pm.deviceIndependentSize().toSize();
        EXPECT_EQ(pm.size(), shown * dpr);
        EXPECT_GE(shown.width(), 32);
        EXPECT_LE(shown.width(), icon->width());
    }
}
