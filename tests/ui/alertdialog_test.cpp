// SPDX-License-Identifier: GPL-3.0-or-later
// The alert dialog: which buttons a list gives and where they go, the
// replies to clicks, Enter and Escape, icons and sounds, and growing for
// long texts.
#include "ui/alertdialog.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "engine/bridge.h"
#include "ui/uibridge.h"
#include "ui/winutil.h"
#include "uifixture.h"

namespace {

struct AlertTest : UiFixture {};

// Shows the dialog without blocking and returns the reply a key or click gave
// (0 while it is still open).
struct Shown {
    AlertDialog* dlg;
    int reply = 0;
    explicit Shown(const char* type, const char* buttons, const char* error = "Error text.",
                   const char* expl = "") {
        dlg = new AlertDialog(type, buttons, error, expl, nullptr);
        QObject::connect(dlg, &QDialog::finished, [this](int r) { reply = r; });
        dlg->show();
    }
    ~Shown() { delete dlg; }
};

}   // namespace

TEST_F(AlertTest, ButtonListsGiveLabelsOrderAndRightAlignment) {
    struct Case {
        const char* list;
        std::vector<QString> leftToRight;
    };
    const Case cases[] = {
        {"-1", {"OK"}},
        {"", {"OK"}},
        {"Next Account, -1, Retry Account", {"Next Account", "Retry Account", "Cancel"}},
        {"Preferences...,-1", {"Preferences...", "Cancel"}},
        {"Preferences, Continue", {"Preferences", "Continue"}},
        {"Save,-1,-1", {"Save", "Don't Save", "Cancel"}},
        {" , Yes ", {"Yes"}},
        {",,-1", {"Don't Save"}},
        {"A,,B", {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        Shown s("Caution", c.list);
        EXPECT_EQ(buttonOrder(s.dlg), c.leftToRight);
        // Right margin 12 and gaps of 6 (reference pixels), none overlapping.
        DlgUnits u = DlgUnits_fromFont(s.dlg->font());
        std::vector<QPushButton*> shown;
        for (int n = 1; n <= 3; ++n)
            if (!s.dlg->button(n)->isHidden()) shown.push_back(s.dlg->button(n));
        std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
        EXPECT_EQ(shown.back()->geometry().right() + 1, s.dlg->width() - u.px(12));
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_EQ(shown[i]->x() - (shown[i - 1]->geometry().right() + 1), u.px(6));
        for (QPushButton* b : shown) EXPECT_GE(b->width(), b->sizeHint().width());
    }
}

TEST_F(AlertTest, RepliesToClicksEnterAndEscape) {
    struct Case {
        const char* list;
        const char* action;   // "enter", "escape", "click1".."click3"
        int reply;            // 0: the dialog stays open
    };
    const Case cases[] = {
        {"-1", "enter", 1},
        {"-1", "escape", 0},
        {"Next Account, -1, Retry Account", "escape", 2},
        {"Next Account, -1, Retry Account", "enter", 1},
        {"Next Account, -1, Retry Account", "click3", 3},
        {"Next Account, -1, Retry Account", "click2", 2},
        {"Preferences...,-1", "click1", 1},
        {"A,,B", "escape", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.action);
        Shown s("Note", c.list);
        std::string a = c.action;
        if (a == "enter")
            QTest::keyClick(s.dlg, Qt::Key_Return);
        else if (a == "escape")
            QTest::keyClick(s.dlg, Qt::Key_Escape);
        else
            s.dlg->button(a.back() - '0')->click();
        EXPECT_EQ(s.reply, c.reply);
        EXPECT_EQ(s.dlg->isVisible(), c.reply == 0);
    }
}

// Enter is button 1 wherever the focus is; Space presses the focused button.
TEST_F(AlertTest, EnterAnswersOneWhicheverButtonHasTheFocus) {
    struct Case {
        int focused;
        Qt::Key key;
        int reply;
    };
    const Case cases[] = {
        {1, Qt::Key_Return, 1}, {2, Qt::Key_Return, 1}, {3, Qt::Key_Return, 1},
        {3, Qt::Key_Enter, 1},  {2, Qt::Key_Space, 2},  {3, Qt::Key_Space, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.focused) + " / " + std::to_string(c.key));
        Shown s("Caution", "Next Account, -1, Retry Account");
        QApplication::setActiveWindow(s.dlg);
        QPushButton* b = s.dlg->button(c.focused);
        b->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([b] { return b->hasFocus(); }));
        // As a keyboard delivers it: to the focused widget.
        QTest::keyClick(QApplication::focusWidget(), c.key);
        EXPECT_EQ(s.reply, c.reply);
    }
}

// Tab goes through the buttons as they stand, left to right, and round.
TEST_F(AlertTest, TabFollowsTheButtonsAsLaidOut) {
    Shown s("Caution", "Next Account, -1, Retry Account");
    QApplication::setActiveWindow(s.dlg);
    ASSERT_TRUE(waitFor([&] { return s.dlg->button(1)->hasFocus(); }));
    std::vector<QString> visited;
    for (int i = 0; i < 4; ++i) {
        auto* b = qobject_cast<QPushButton*>(QApplication::focusWidget());
        ASSERT_NE(b, nullptr);
        visited.push_back(Mnemonic_strip(b->text()));
        QTest::keyClick(b, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, (std::vector<QString>{"Next Account", "Retry Account", "Cancel", "Next Account"}));
    EXPECT_EQ(s.reply, 0);
}

// Each button has its own Alt+letter, also where labels begin alike, and
// it answers with that button.
TEST_F(AlertTest, EachButtonHasItsOwnMnemonic) {
    for (const char* list : {"Next Account, -1, Retry Account", "Preferences, Continue",
                             "Copy, Cancel, Close", "Save & Quit,-1"}) {
        for (int n = 1; n <= 3; ++n) {
            Shown s("Caution", list);
            QPushButton* b = s.dlg->button(n);
            if (b->isHidden()) continue;
            SCOPED_TRACE(std::string(list) + " / " + b->text().toStdString());
            QString text = b->text();
            qsizetype at = text.indexOf(QRegularExpression("&[^&]"));
            ASSERT_GE(at, 0);
            QApplication::setActiveWindow(s.dlg);
            ASSERT_TRUE(waitFor([&] { return s.dlg->isActiveWindow(); }));
            QTest::keyClick(s.dlg, text[at + 1].toLower().toLatin1(), Qt::AltModifier);
            // A mnemonic presses the button as a short animated click.
            EXPECT_TRUE(waitFor([&] { return s.reply != 0; }, 2000));
            EXPECT_EQ(s.reply, n);
        }
    }
    // A label's own "&" is shown as it is.
    Shown s("Caution", "Save & Quit,-1");
    EXPECT_EQ(Mnemonic_strip(s.dlg->button(1)->text()), "Save & Quit");
}

// The button that has the focus after Tab is drawn otherwise than the
// default one, and otherwise than before it had the focus: Space presses
// the button that looks focused.
TEST_F(AlertTest, FocusedButtonDoesNotLookLikeTheDefaultOne) {
    Shown s("Caution", "Same, -1, Same");
    QApplication::setActiveWindow(s.dlg);
    ASSERT_TRUE(waitFor([&] { return s.dlg->button(1)->hasFocus(); }));
    QPushButton* def = s.dlg->button(1);
    QPushButton* other = s.dlg->button(3);
    QImage before = other->grab().toImage();
    QTest::keyClick(def, Qt::Key_Tab);
    ASSERT_TRUE(other->hasFocus());
    QImage focused = other->grab().toImage();
    EXPECT_NE(focused, before);
    // The frame, where the first pixel from the left edge at half height
    // differs from the dialog's background.
    auto frame = [bg = s.dlg->palette().color(QPalette::Window)](const QImage& img) {
        int y = img.height() / 2;
        for (int x = 0; x < img.width() / 2; ++x)
            if (img.pixelColor(x, y) != bg) return img.pixelColor(x, y);
        return bg;
    };
    EXPECT_NE(frame(focused), frame(def->grab().toImage()));
}

TEST_F(AlertTest, WindowCloseCountsAsEscape) {
    Shown none("Stop", "-1");
    none.dlg->close();
    EXPECT_TRUE(none.dlg->isVisible());
    Shown withCancel("Stop", "Preferences...,-1");
    withCancel.dlg->close();
    EXPECT_EQ(withCancel.reply, 2);
}

TEST_F(AlertTest, TypeChoosesIconAndSound) {
    struct Case {
        const char* type;
        bool icon;
        int sound;
    };
    const Case cases[] = {
        {"Stop", true, SoundHand},      {"note", true, SoundAsterisk}, {"CAUTION", true, SoundExclamation},
        {"Plain", false, SoundDefault}, {"", false, SoundDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Shown s(c.type, "-1");
        EXPECT_EQ(!GetDlgItem(s.dlg, 9001)->isHidden(), c.icon);
        EXPECT_EQ(s.dlg->sound(), c.sound);
        EXPECT_EQ(s.dlg->windowTitle(), "Conveyo");
        EXPECT_TRUE(GetDlgItem(s.dlg, 9002)->font().bold());
    }
}

TEST_F(AlertTest, LongTextsGrowTheDialogAndMoveTheButtonsByTheSameAmount) {
    Shown plain("Caution", "-1", "The User Name and Password can not be blank.", "");
    EXPECT_TRUE(GetDlgItem(plain.dlg, 9003)->isHidden());
    int baseHeight = plain.dlg->height();
    int baseButtonTop = plain.dlg->button(1)->y();

    QString many;
    for (int i = 0; i < 12; ++i) many += QStringLiteral("Line %1 of a long explanation.\n").arg(i);
    QByteArray expl = many.toUtf8();
    Shown tall("Caution", "-1", "The User Name and Password can not be blank.", expl.constData());
    auto* explLbl = GetDlgItemAs<QLabel>(tall.dlg, 9003);
    EXPECT_FALSE(explLbl->isHidden());
    EXPECT_GT(tall.dlg->height(), baseHeight);
    EXPECT_EQ(tall.dlg->button(1)->y() - baseButtonTop, tall.dlg->height() - baseHeight);
    // Nothing overlaps: explanation below the error, buttons below both.
    EXPECT_GE(explLbl->height(), MeasureText(explLbl, many, explLbl->width()).height());
    EXPECT_LE(explLbl->geometry().bottom(), tall.dlg->button(1)->y());

    // A long button label widens its button and stays right-aligned.
    Shown wide("Caution", "A rather long button label for this dialog,-1");
    QPushButton* b1 = wide.dlg->button(1);
    EXPECT_GE(b1->width(), QFontMetrics(b1->font()).horizontalAdvance(b1->text()));
    EXPECT_LT(b1->x() + b1->width(), wide.dlg->button(2)->x());
}

// The worker's alert: the worker waits for the reply while the user-interface
// thread keeps running its events.
TEST_F(AlertTest, WorkerAlertWaitsForTheReplyOnItsThread) {
    std::atomic<int> reply{0};
    std::thread worker(
        [&] { reply = UiBridge()->alert("Caution", "Next Account, -1, Retry Account", "x", "y"); });
    AlertDialog* a = waitForAlert();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reply.load(), 0);
    a->button(3)->click();
    ASSERT_TRUE(waitFor([&] { return reply.load() != 0; }));
    worker.join();
    EXPECT_EQ(reply.load(), 3);
}
