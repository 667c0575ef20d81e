// SPDX-License-Identifier: GPL-3.0-or-later
// The log window: entry format, the 21-entry rule, creation, position and
// size rules, and its Edit menu.
#include "ui/logform.h"

#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>

#include "foundation/str.h"
#include "prefs/globals.h"
#include "ui/mainform.h"
#include "ui/winutil.h"
#include "uifixture.h"

namespace {

// Writes the settings and opens the main window. The default LogPos "0, 0, 0, 0" leads to the
// top-right placement checked below.
struct LogTest : UiFixture {
    void openMain(const std::string& hideApp = "0", const std::string& logPos = "0, 0, 0, 0") {
        writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", hideApp}, {"LogPos", logPos}});
        open();
    }
    // Assumes the log window exists.
    static QString text() { return logWnd->textField()->toPlainText(); }
};

// Enabled state of the six Edit commands in a fixed order. A missing item counts as disabled.
std::vector<bool> editStates(QMenu* m) {
    std::vector<bool> r;
    for (int id : {CmdUndo, CmdCut, CmdCopy, CmdPaste, CmdDelete, CmdSelectAll})
        r.push_back(Menu_item(m, id) && Menu_item(m, id)->isEnabled());
    return r;
}

// Set by chooseNothing, which WinPopUp_setChooser installs in place of a shown popup.
std::vector<bool> offeredStates;   // the last popup menu, as it was offered
// Records the menu's states and returns 0, so no command is run.
int chooseNothing(QMenu* m) {
    offeredStates = editStates(m);
    return 0;
}

}   // namespace

TEST_F(LogTest, EntryFormat) {
    QDateTime at(QDate(2026, 12, 13), QTime(10, 15, 30));
    // The CRLF line breaks come out as \n. A "Date:" line with seconds in the locale's short form
    // goes first, and "-----" closes the entry.
    QString e = LogEntry_format(at, QLocale(QLocale::English, QLocale::UnitedStates),
                                "Account: ann@example.test\r\nMessage: Connection refused.\r\n"
                                "The server did not answer.\r\nAction: Retry account");
    EXPECT_EQ(e,
              "Date: 12/13/26 10:15:30 AM\n"
              "Account: ann@example.test\nMessage: Connection refused.\n"
              "The server did not answer.\nAction: Retry account\n-----\n");
    // The C locale gives a day-month-year date instead.
    QString c = LogEntry_format(at, QLocale::c(), "x");
    EXPECT_TRUE(c.startsWith("Date: 13 Dec 2026 10:15:30\n")) << c.toStdString();
}

TEST_F(LogTest, KeepsTheLast21EntriesWhole) {
    openMain();
    // Twenty-five entries, of which 21 are kept: entries 1 to 4 are dropped whole, so the text
    // starts at Message 5.
    for (int i = 1; i <= 25; ++i) LogForm_logMsg(QStringLiteral("Message %1").arg(i).toUtf8().constData());
    EXPECT_EQ(logWnd->entryCount(), 21);
    QString t = text();
    EXPECT_TRUE(t.startsWith("Date: ")) << t.left(40).toStdString();
    EXPECT_FALSE(t.contains("Message 4\n"));
    EXPECT_TRUE(t.contains("\nMessage 5\n-----\n"));
    EXPECT_TRUE(t.endsWith("\nMessage 25\n-----\n"));
    EXPECT_EQ(t.count("-----\n"), 21);
}

// A message that itself holds the separator line must not make the window
// cut an entry in half later.
TEST_F(LogTest, SeparatorInsideAMessageDoesNotSplitEntries) {
    openMain();
    // The first entry holds its own "-----" line. After 21 more entries it must leave all at once,
    // tail included, and the count must stay at 21.
    LogForm_logMsg("first\r\n-----\r\ntail of first");
    for (int i = 2; i <= 22; ++i) LogForm_logMsg(QStringLiteral("Message %1").arg(i).toUtf8().constData());
    QString t = text();
    EXPECT_FALSE(t.contains("tail of first"));
    EXPECT_TRUE(t.startsWith("Date: "));
    EXPECT_EQ(logWnd->entryCount(), 21);
}

TEST_F(LogTest, FirstEntryOpensTopRightAndCloseKeepsThePosition) {
    openMain();
    ASSERT_EQ(logWnd, nullptr);
    LogForm_logMsg("one");
    ASSERT_NE(logWnd, nullptr);
    EXPECT_TRUE(logWnd->isVisible());
    EXPECT_EQ(logWnd->windowTitle(), "Conveyo Log");
    QRect work = Screen_workArea(QPoint(0, 0));
    // The window with its frame: its close box on the screen.
    EXPECT_EQ(logWnd->frameGeometry().right(), work.right());
    EXPECT_EQ(logWnd->frameGeometry().top(), work.y());
    EXPECT_TRUE(text().startsWith("Date: "));

    // Fixed width, minimum height, free to grow taller.
    int w = logWnd->width(), h = logWnd->minimumHeight();
    EXPECT_EQ(logWnd->minimumWidth(), logWnd->maximumWidth());
    logWnd->resize(w + 100, h - 20);
    EXPECT_EQ(logWnd->width(), w);
    EXPECT_EQ(logWnd->height(), h);
    logWnd->resize(w, h + 50);
    EXPECT_EQ(logWnd->height(), h + 50);

    logWnd->move(40, 60);
    logWnd->close();
    // Running the deferred deletes destroys the closed window and clears logWnd. The position is
    // saved as "x,y,w,h".
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(logWnd, nullptr);
    EXPECT_STREQ(globals.prefs_logPos, QStringLiteral("40,60,%1,%2").arg(w).arg(h + 50).toUtf8().constData());

    LogForm_logMsg("two");
    ASSERT_NE(logWnd, nullptr);
    EXPECT_EQ(logWnd->pos(), QPoint(40, 60));
    // The reopened window starts empty: entries do not outlive a close.
    EXPECT_EQ(logWnd->entryCount(), 1);
    EXPECT_FALSE(text().contains("one"));
}

TEST_F(LogTest, HiddenProgramGetsAHiddenLogWindowThatShowAppShows) {
    // "-1" starts the program hidden.
    openMain("-1");
    ASSERT_FALSE(mainWnd->isVisible());
    LogForm_logMsg("while hidden");
    ASSERT_NE(logWnd, nullptr);
    EXPECT_FALSE(logWnd->isVisible());
    ShowApp();
    EXPECT_TRUE(logWnd->isVisible());
    EXPECT_TRUE(mainWnd->isVisible());
    HideApp();
    EXPECT_FALSE(logWnd->isVisible());
}

TEST_F(LogTest, RightClickOffersTheEditMenuGrayedForAReadOnlyField) {
    openMain();
    LogForm_logMsg("some text");
    QPlainTextEdit* field = logWnd->textField();
    WinPopUp_setChooser(chooseNothing);
    // Undo, Cut, Copy, Paste, Delete, Select All
    offeredStates.clear();
    // Before any selection, the read-only field offers only Select All.
    ASSERT_EQ(HelpClick(logWnd->findChild<HelpList*>(), field->mapToGlobal(QPoint(5, 5))), 1);
    EXPECT_EQ(offeredStates, (std::vector<bool>{false, false, false, false, false, true}));

    // Once everything is selected, only Copy is on: Select All has nothing left to add, and the
    // read-only field keeps Cut, Paste and Delete grayed.
    field->selectAll();
    QMenu* m = EditMenu_build(field);
    EXPECT_EQ(editStates(m), (std::vector<bool>{false, false, true, false, false, false}));
    // The caller owns the menu that EditMenu_build returns.
    delete m;
}
