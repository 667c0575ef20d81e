// SPDX-License-Identifier: GPL-3.0-or-later
// Window utilities: placing windows, dialog tables at any font size, context
// help, the Edit menu's graying rules.
#include "ui/winutil.h"

#include <algorithm>
#include <set>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QWhatsThis>

#include "ui/alertdialog.h"
#include "ui/helptext.h"
#include "ui/mainform.h"
#include "uifixture.h"

namespace {

// Built on UiFixture, so the chooser and the other hooks set here are removed again in its
// TearDown.
struct UtilTest : UiFixture {};

// Filled by recordAndChoose, which the tests install as the popup chooser. It records the command
// id of each action except separators and returns chosen, so no menu ever waits for a user.
std::vector<int> offered;   // command ids of the last popup menu
int chosen = 0;
int recordAndChoose(QMenu* m) {
    offered.clear();
    for (QAction* a : m->actions())
        if (!a->isSeparator()) offered.push_back(a->data().toInt());
    return chosen;
}

// Found by class name: the What's This popup's class is not a public Qt type.
QWidget* whatsThisPopup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QWhatsThat") && w->isVisible()) return w;
    return nullptr;
}

std::vector<bool> states(QMenu* m) {
    std::vector<bool> r;
    // Same order as the states column of EditMenuGraying's cases.
    for (int id : {CmdUndo, CmdCut, CmdCopy, CmdPaste, CmdDelete, CmdSelectAll})
        r.push_back(Menu_item(m, id)->isEnabled());
    return r;
}

// Each item has a mix of help flags: the What's This-only label, the F1-only field and the
// disabled button are the cases RightClickAndF1FollowTheHelpFlags checks, and item 104 is hidden
// there.
const DlgItem kSample[] = {
    {100, CtlKind::StaticRight, "Outgoing Mail Server (SMTP):", 9, 10, 94, 12, 2100, HelpWhatsThis},
    {101, CtlKind::Edit, "", 107, 8, 119, 12, 2100, HelpF1},
    {102, CtlKind::CheckBox, "Forward mail automatically", 14, 30, 193, 10, 2190, HelpF1 | HelpWhatsThis},
    {103, CtlKind::Button, "SMTP Options...", 166, 45, 60, 14, 2105, HelpF1 | HelpWhatsThis},
    {104, CtlKind::Static, "hidden", 9, 65, 60, 10, 2200, HelpWhatsThis},
};

}   // namespace

// Each case traced: 900+300 passes 1024, so left becomes 1024-300=724; 700+200 passes 768, so top
// becomes 568. A window bigger than the area takes the area's size. With the work area starting at
// 30, a top of 5 stays 5, because the lower clamp is 0. On the second screen, 1700+300 passes
// 1824, giving 1524.
TEST(PosWindowCalc, PulledInsideTheWorkAreaNegativeClampedToZero) {
    struct Case {
        QRect work;
        int l, t, w, h;
        QRect out;
    };
    const Case cases[] = {
        {{0, 0, 1024, 768}, 100, 100, 300, 200, {100, 100, 300, 200}},   // fits
        {{0, 0, 1024, 768}, 900, 700, 300, 200, {724, 568, 300, 200}},   // off right and bottom
        {{0, 0, 1024, 768}, -50, -20, 300, 200, {0, 0, 300, 200}},       // negative
        {{0, 0, 200, 100}, 10, 10, 300, 200, {0, 0, 200, 100}},          // bigger than the area
        {{0, 30, 1024, 738}, 100, 5, 300, 200, {100, 5, 300, 200}},      // lower clamp is 0
        {{0, 30, 1024, 738}, 100, 700, 300, 200, {100, 568, 300, 200}},
        {{1024, 0, 800, 600}, 1700, 10, 300, 200, {1524, 10, 300, 200}},   // second screen
    };
    for (const Case& c : cases) {
        // Labelled by the requested left, which cases 1, 5 and 6 share (100).
        SCOPED_TRACE(c.l);
        EXPECT_EQ(PosWindow_calc(c.work, c.l, c.t, c.w, c.h), c.out);
    }
}

TEST(DialogUnits, WindowsArithmetic) {
    EXPECT_EQ(MulDiv(48, 6, 4), 72);
    EXPECT_EQ(MulDiv(14, 13, 8), 23);   // 22.75 rounds up
    EXPECT_EQ(MulDiv(-7, 3, 2), -11);   // halves round away from zero
    DlgUnits u{6, 13};
    // Horizontal values are scaled by 6/4 and vertical ones by 13/8: 92 gives 138, 43 gives
    // 69.875, rounded to 70, 48 gives 72, and 14 gives 23.
    EXPECT_EQ(u.rect(92, 43, 48, 14), QRect(138, 70, 72, 23));
    EXPECT_EQ(u.px(307), 307);
}

// Controls are reachable by id, and at the desktop font and at twice its
// size no text is cut off.
TEST_F(UtilTest, TablesFitTheirTextsAtAnyFontSize) {
    // Kept so the application font can be set back after the loop. Without that, the doubled font
    // would carry into later tests.
    QFont original = QApplication::font();
    for (qreal factor : {1.0, 2.0}) {
        SCOPED_TRACE(factor);
        QFont f = original;
        f.setPointSizeF(original.pointSizeF() * factor);
        QApplication::setFont(f);
        QDialog dlg;
        dlg.setFont(f);
        // The count 5 covers all of kSample, including the hidden item.
        Dlg_build(&dlg, kSample, 5, DlgUnits_fromFont(f));
        auto* label = GetDlgItemAs<QLabel>(&dlg, 100);
        ASSERT_NE(label, nullptr);
        EXPECT_GE(label->width(), QFontMetrics(f).horizontalAdvance(label->text()));
        EXPECT_GE(label->height(), QFontMetrics(f).height());
        for (int id : {101, 102, 103}) {
            QWidget* w = GetDlgItem(&dlg, id);
            ASSERT_NE(w, nullptr) << id;
            EXPECT_GE(w->height(), w->sizeHint().height()) << id;
        }
        // Only the check box and the button must be as wide as their hint; the edit field's width
        // is not checked.
        for (int id : {102, 103})
            EXPECT_GE(GetDlgItem(&dlg, id)->width(), GetDlgItem(&dlg, id)->sizeHint().width());

        MainForm form;
        for (QLabel* l : form.findChildren<QLabel*>()) {
            EXPECT_GE(l->width(), QFontMetrics(l->font()).horizontalAdvance(l->text()))
                << l->text().toStdString();
            EXPECT_GE(l->height(), QFontMetrics(l->font()).height());
        }
        QPushButton* b = form.getMailButton();
        EXPECT_GE(b->width(), b->sizeHint().width());
        EXPECT_GE(b->height(), b->sizeHint().height());
        // The button must also hold "Stop", the text it shows during a run.
        form.getMailButton()->setText("Stop");
        EXPECT_GE(b->width(), b->sizeHint().width());
    }
    QApplication::setFont(original);
}

TEST_F(UtilTest, RightClickAndF1FollowTheHelpFlags) {
    QDialog dlg;
    HelpList* help = new HelpList(&dlg, 5);
    Dlg_build(&dlg, kSample, 5, DlgUnits_fromFont(dlg.font()), help);
    // All five sample items have help flags and took the list's five places, so one more is
    // refused with -1.
    EXPECT_EQ(AddHelpItem(help, &dlg, 1, HelpF1), -1);   // full
    GetDlgItem(&dlg, 104)->hide();
    dlg.show();
    // Installed after the dialog is built, so the right clicks below record the menu instead of
    // opening one.
    WinPopUp_setChooser(recordAndChoose);
    auto centre = [&](int id) {
        QWidget* w = GetDlgItem(&dlg, id);
        return w->mapToGlobal(w->rect().center());
    };

    // What's This? row: the menu offers the one command; choosing it shows help.
    chosen = CmdWhatsThis;
    // Returns 1 when the click was handled. The label has only What's This, so it offers that
    // single command.
    EXPECT_EQ(HelpClick(help, centre(100)), 1);
    EXPECT_EQ(offered, std::vector<int>{CmdWhatsThis});
    EXPECT_NE(whatsThisPopup(), nullptr);
    QWhatsThis::hideText();

    // A disabled button still gets its help from a right click.
    GetDlgItem(&dlg, 103)->setEnabled(false);
    offered.clear();
    // Reset so this check depends only on this click; 0 chooses no command.
    chosen = 0;
    EXPECT_EQ(HelpClick(help, centre(103)), 1);
    EXPECT_EQ(offered, std::vector<int>{CmdWhatsThis});

    // F1-only edit field: a right click is left to the field itself.
    EXPECT_EQ(HelpClick(help, centre(101)), 0);
    // Hidden control: nothing.
    EXPECT_EQ(HelpClick(help, centre(104)), 0);

    // F1 needs the F1 flag on the focused control.
    GetDlgItem(&dlg, 101)->setFocus();
    // Made active so the focus set above becomes the application's focus widget.
    QApplication::setActiveWindow(&dlg);
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == GetDlgItem(&dlg, 101); }));
    EXPECT_EQ(HelpKey(help), 1);
    EXPECT_NE(whatsThisPopup(), nullptr);
    QWhatsThis::hideText();
    auto* label = GetDlgItem(&dlg, 100);
    // The label normally takes no focus. Given focus, it shows that F1 is refused for a control
    // that has only What's This.
    label->setFocusPolicy(Qt::StrongFocus);
    label->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == label; }));
    EXPECT_EQ(HelpKey(help), 0);
}

TEST(HelpTexts, EveryHelpIdOfTheWindowsHasItsOwnText) {
    const uint32_t ids[] = {2000, 2010, 2020, 2800, 2100, 2105, 2110, 2120, 2130, 2140,
                            2150, 2160, 2170, 2180, 2190, 2200, 2210, 2220, 2300, 2310,
                            2320, 2330, 2340, 2345, 2350, 2360, 2362, 2365, 2370, 2380,
                            2600, 2620, 2700, 2705, 2710, 2720, 2730, 2740, 2750, 2760};
    std::set<std::string> seen;
    for (uint32_t id : ids) {
        const char* t = HelpText(id);
        ASSERT_NE(t, nullptr) << id;
        // Texts are compared as strings, so two ids with identical wording fail even when they
        // point to different storage.
        EXPECT_TRUE(seen.insert(t).second) << "same text as another id: " << id;
    }
    // An id outside the table has no text.
    EXPECT_EQ(HelpText(9999), nullptr);
}

TEST_F(UtilTest, EditMenuGraying) {
    struct Case {
        const char* text;
        bool readOnly;
        int selStart, selLen;       // selLen -1: all
        std::vector<bool> states;   // Undo Cut Copy Paste Delete SelectAll
    };
    // Undo is expected off in every case, since each field is new. Paste is expected on for each
    // editable field and off for each read-only one. Select All is off when the text is empty or
    // already all selected.
    const Case cases[] = {
        {"", true, 0, 0, {false, false, false, false, false, false}},
        {"abc", true, 0, 0, {false, false, false, false, false, true}},
        {"abc", true, 0, -1, {false, false, true, false, false, false}},
        {"abcdef", false, 1, 2, {false, true, true, true, true, true}},
        {"abcdef", false, 0, 0, {false, false, false, true, false, true}},
        {"abcdef", false, 0, -1, {false, true, true, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QLineEdit e(c.text);
        e.setReadOnly(c.readOnly);
        e.show();
        // A length of -1 selects all, a positive length selects a range, and 0 only places the
        // cursor.
        if (c.selLen == -1)
            e.selectAll();
        else if (c.selLen > 0)
            e.setSelection(c.selStart, c.selLen);
        else
            e.setCursorPosition(c.selStart);
        QMenu* m = EditMenu_build(&e);
        EXPECT_EQ(states(m), c.states);
        // The menu from EditMenu_build is deleted by the caller here.
        delete m;
    }
    // The commands act on the field.
    QLineEdit e("abcdef");
    // Selects "bc" (from 1, length 2), so Delete leaves "adef".
    e.setSelection(1, 2);
    EditMenu_act(&e, CmdDelete);
    EXPECT_EQ(e.text(), "adef");
    EditMenu_act(&e, CmdSelectAll);
    EXPECT_EQ(e.selectedText(), "adef");
}

// A stored password longer than its field shows whole dots: the field opens
// at its start and its text area ends on a whole dot, at any field width.
TEST_F(UtilTest, LongPasswordShowsNoCutDot) {
    // Widths one, three, six and eleven units past 60, so the field's pixel width does not fall on
    // a dot boundary in a single fixed way.
    for (int width : {60, 61, 63, 66, 71}) {
        SCOPED_TRACE(width);
        QDialog dlg;
        const DlgItem items[] = {{7, CtlKind::EditPassword, "", 4, 4, width, 12}};
        DlgUnits u = DlgUnits_fromFont(dlg.font());
        Dlg_build(&dlg, items, 1, u);
        auto* field = GetDlgItemAs<QLineEdit>(&dlg, 7);
        // Eighty characters, longer than any of these fields can show.
        field->setText(QString(80, QLatin1Char('p')));
        dlg.resize(u.x(width + 8), u.y(20));
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        // Cursor at 0 means the field opened at its start, not scrolled to the end.
        EXPECT_EQ(field->cursorPosition(), 0);
        // The runs of ink along the middle row, between the frame's sides.
        QImage img = field->grab().toImage();
        int y = img.height() / 2;
        std::vector<int> runs;
        int run = 0;
        // Starts and ends 3 pixels in to skip the frame. A pixel counts as ink when its gray value
        // is under 160.
        for (int x = 3; x < img.width() - 3; ++x) {
            if (qGray(img.pixel(x, y)) < 160) {
                ++run;
            } else if (run) {
                runs.push_back(run);
                run = 0;
            }
        }
        // A run that reaches the right edge is counted too; that is where a cut dot would show.
        if (run) runs.push_back(run);
        // Fewer than three runs would leave too little to compare.
        ASSERT_GE(runs.size(), 3u);
        // The widest run is taken as a whole dot. If it is 5 pixels, a run of 4 passes and a cut
        // run of 3 fails.
        int whole = *std::max_element(runs.begin(), runs.end());
        for (size_t i = 0; i < runs.size(); ++i)
            EXPECT_GE(runs[i], whole - 1) << "dot " << i << " of " << runs.size();
    }
}
