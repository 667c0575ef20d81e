// SPDX-License-Identifier: GPL-3.0-or-later
// The Preferences dialog, driven like a user: typing, clicking, dragging.
#include "ui/prefsform.h"

#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "foundation/str.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/acctform.h"
#include "ui/autotimer.h"
#include "ui/mainform.h"
#include "ui/smtpform.h"
#include "uifixture.h"

namespace {

// Each test gets at most one Preferences dialog at a time, held in form; the helpers below all act
// on that current dialog, so they need open() to have been called first.
struct Prefs : DlgFixture {
    std::unique_ptr<PrefsForm> form;

    // Assigning to form destroys any dialog from an earlier open(), so a test can change globals
    // and reopen in a loop. The dialog has no parent and is activated so that keyboard input
    // reaches it.
    PrefsForm* open() {
        form = std::make_unique<PrefsForm>(nullptr);
        activate(form.get());
        return form.get();
    }
    // Looks up a control of the current form by its numeric id, cast to T; QWidget unless asked
    // otherwise.
    template <class T = QWidget>
    T* ctl(int id) {
        return GetDlgItemAs<T>(form.get(), id);
    }
    void click(int id) { QTest::mouseClick(ctl<QPushButton>(id), Qt::LeftButton); }
    // Replaces the whole field text the way a user would: focus, select all, Delete, then key by
    // key. The field's editing handlers therefore run, which setText would bypass.
    void type(int id, const QString& text) {
        auto* e = ctl<QLineEdit>(id);
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    QWidget* viewport() { return form->acctListFld()->viewport(); }
    // The list can be scrolled, so the row is taken relative to topIndex. For example, with top 1
    // and row height 20, row 3 maps to y = 2*20 + 10 = 50. x = 40 lies inside the row.
    QPoint rowCentre(int row) {
        int top = form->topIndex();
        return QPoint(40, (row - top) * form->rowHeight() + form->rowHeight() / 2);
    }
    // Reads the address column of every row in display order, so drag tests can compare the whole
    // order at once.
    std::vector<std::string> rowAddrs() {
        std::vector<std::string> r;
        for (int i = 0; i < form->rowCount(); ++i) r.push_back(form->acctRow(i)[AcctAddr].toStdString());
        return r;
    }
};

// Fills the account dialog as a user would and presses OK.
void fillAccount(AcctForm* d, const QString& addr, const QString& pass, const char* typeKey,
                 const QString& server = QString(), const QString& fwd = QString()) {
    // typeKey is typed into the type combo box, whose keyboard search picks the first item
    // starting with those letters. A null typeKey or an empty server leaves those fields as they
    // are, so the dialog's own choices stay.
    auto* a = GetDlgItemAs<QLineEdit>(d, AcctForm::IdAddr);
    QTest::keyClicks(a, addr);
    QTest::keyClicks(GetDlgItemAs<QLineEdit>(d, AcctForm::IdPass), pass);
    if (typeKey) QTest::keyClicks(GetDlgItemAs<QComboBox>(d, AcctForm::IdType), QString::fromLatin1(typeKey));
    if (!server.isEmpty()) QTest::keyClicks(GetDlgItemAs<QLineEdit>(d, AcctForm::IdServer), server);
    if (!fwd.isEmpty()) {
        // The forward field can open with text already in it, so it is cleared before typing.
        auto* f = GetDlgItemAs<QLineEdit>(d, AcctForm::IdFwd);
        f->selectAll();
        QTest::keyClick(f, Qt::Key_Delete);
        QTest::keyClicks(f, fwd);
    }
    // Id 1 is the OK button in each dialog of these tests.
    QTest::mouseClick(GetDlgItemAs<QPushButton>(d, 1), Qt::LeftButton);
}

}   // namespace

TEST_F(Prefs, ThreeAccountsAddedAndSaved) {
    open();
    // The spaces around the host check that the stored value is trimmed; see the SMTPHost check
    // after reload.
    type(PrefsForm::IdSmtpHost, "  smtp.example.net:587 ");

    // whenOpen is armed before the click that opens the account dialog, so the handler is in place
    // when the dialog appears.
    whenOpen<AcctForm>([](AcctForm* d) {
        EXPECT_EQ(d->windowTitle(), "Add Account");
        fillAccount(d, "ann@example.org", "s3cret", "P", "pop.example.org");
    });
    click(PrefsForm::IdAdd);
    whenOpen<AcctForm>([](AcctForm* d) {
        activate(d);
        // The domain chooses the type when the address field is left.
        auto* a = GetDlgItemAs<QLineEdit>(d, AcctForm::IdAddr);
        a->setFocus();
        // Typing the address and then Tab leaves the field, which sets the type and server from
        // the domain; fillAccount then types no address and passes a null type, so that choice is
        // kept.
        QTest::keyClicks(a, "bob@yahoo.com");
        QTest::keyClick(a, Qt::Key_Tab);
        // The colon in the password checks that it survives the save and reload unchanged.
        fillAccount(d, "", "pa:ss", nullptr);
    });
    click(PrefsForm::IdAdd);
    whenOpen<AcctForm>([](AcctForm* d) {
        // "IM" selects the IMAP type through the combo box's keyboard search; the expected stored
        // type is "IMAP".
        QTest::keyClicks(GetDlgItemAs<QComboBox>(d, AcctForm::IdType), "IM");
        ASSERT_TRUE(choose(GetDlgItem(d, AcctForm::IdSecure), "SSL/TLS"));
        fillAccount(d, "cy@example.com", "pw", nullptr, "imap.example.com:993",
                    "x@example.net,y@example.net");
    });
    click(PrefsForm::IdAdd);
    ASSERT_EQ(form->rowCount(), 3);
    // rec.alerts collects every alert raised while the dialogs run; an empty list means all three
    // accounts were accepted without complaint.
    EXPECT_TRUE(rec.alerts.empty());

    click(1);
    EXPECT_FALSE(form->isVisible());
    // No account was deleted, so the index reorganisation flag stays off; compare DeleteThenOk
    // below.
    EXPECT_EQ(globals.reorgIndex, 0);

    // Read back from the file, not from memory.
    std::string text = settingsText();
    // The file numbers account keys from 1. With three accounts, the unused slots Account4 through
    // Account20 must still be written, as empty keys.
    EXPECT_NE(text.find("\nAccount4=\n"), std::string::npos);
    EXPECT_NE(text.find("\nAccount20=\n"), std::string::npos);
    // reload reads the settings back from disk into globals, so the checks below test what was
    // saved rather than what the dialog holds.
    reload();
    EXPECT_STREQ(globals.prefs_SMTPHost, "smtp.example.net:587");
    // Flags are stored as "-1" for on and "0" for off. The user name is the part before '@' for
    // ann and cy, but the whole address for the Yahoo account. The forward field left alone stores
    // "(default)".
    struct Want {
        const char *addr, *pass, *server, *fwd, *user, *leave, *secure, *type;
    } want[] = {
        {"ann@example.org", "s3cret", "pop.example.org", "(default)", "ann", "0", "0", "POP"},
        {"bob@yahoo.com", "pa:ss", "imap.mail.yahoo.com", "(default)", "bob@yahoo.com", "0", "-1",
         "Yahoo IMAP"},
        {"cy@example.com", "pw", "imap.example.com:993", "x@example.net,y@example.net", "cy", "0", "-1",
         "IMAP"},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto& g = globals;
        EXPECT_STREQ(g.prefs_acctAddr[i], want[i].addr);
        EXPECT_STREQ(g.prefs_acctPass[i], want[i].pass);
        EXPECT_STREQ(g.prefs_acctPop[i], want[i].server);
        EXPECT_STREQ(g.prefs_acctFwd[i], want[i].fwd);
        EXPECT_STREQ(g.prefs_acctUser[i], want[i].user);
        EXPECT_STREQ(g.prefs_acctLeave[i], want[i].leave);
        EXPECT_STREQ(g.prefs_acctSecure[i], want[i].secure);
        EXPECT_STREQ(g.prefs_acctEnable[i], "-1");
        EXPECT_STREQ(g.prefs_acctType[i], want[i].type);
    }
    // Slots are zero-based here, so slot 3 is the first one after the three accounts and must be
    // empty.
    EXPECT_EQ(slotAddr(3), "");
}

TEST_F(Prefs, IntervalIsCheckedOnOk) {
    // An empty field is accepted and stored as 15. The accepted range is 10 to 9999 inclusive;
    // non-digits, signs and zero are refused.
    struct Case {
        const char* typed;
        bool accepted;
        const char* stored;
    } cases[] = {
        {"", true, "15"},          {"10", true, "10"},    {"9999", true, "9999"},  {"9", false, nullptr},
        {"10000", false, nullptr}, {"0", false, nullptr}, {"12x", false, nullptr}, {"-20", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case starts from 33 with automatic forwarding on, so the interval field is enabled
        // and a refused case can be seen to store nothing.
        str_set(&globals.prefs_autoTime, "33");
        str_set(&globals.prefs_autoFwd, "-1");
        rec.alerts.clear();
        open();
        // typed is a C string built from ASCII, so fromLatin1 gives the same text.
        type(PrefsForm::IdAutoTime, QString::fromLatin1(c.typed));
        click(1);
        if (c.accepted) {
            EXPECT_TRUE(rec.alerts.empty());
            EXPECT_FALSE(form->isVisible());
            EXPECT_STREQ(globals.prefs_autoTime, c.stored);
        } else {
            ASSERT_EQ(rec.alerts.size(), 1u);
            EXPECT_EQ(rec.alerts[0],
                      "Stop|-1|The Time Interval value is invalid.|"
                      "Enter a number between 10 and 9999.");
            EXPECT_TRUE(form->isVisible());
            // After a refusal the dialog stays open with the user's text untouched, so it can be
            // corrected.
            EXPECT_EQ(ctl<QLineEdit>(PrefsForm::IdAutoTime)->text(), c.typed);
            EXPECT_STREQ(globals.prefs_autoTime, "33");
        }
    }
}

// The stored 5 is below 10. OK is refused even though the interval field is disabled because
// forwarding is off.
TEST_F(Prefs, IntervalIsCheckedAlsoWithAutomaticForwardingOff) {
    str_set(&globals.prefs_autoFwd, "0");
    str_set(&globals.prefs_autoTime, "5");
    open();
    EXPECT_FALSE(ctl(PrefsForm::IdAutoTime)->isEnabled());
    click(1);
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_TRUE(form->isVisible());
}

TEST_F(Prefs, CommaSwitchesToTheListFieldAndBack) {
    open();
    auto* single = ctl<QLineEdit>(PrefsForm::IdDftFwd);
    auto* multi = ctl<QPlainTextEdit>(PrefsForm::IdDftFwdMulti);
    auto* ok = ctl(1);
    const int h0 = form->height(), ok0 = ok->y(), group0 = ctl(PrefsForm::IdAutoGroup)->y();
    // The list field needs 40 vertical dialog units more than the single line; the dialog and
    // everything below the field move down by exactly that much.
    const int extra = DlgUnits_fromFont(form->font()).py(40);

    single->setFocus();
    QTest::keyClicks(single, "ann@example.org");
    EXPECT_FALSE(single->isHidden());
    QTest::keyClicks(single, ",");
    EXPECT_TRUE(single->isHidden());
    EXPECT_FALSE(multi->isHidden());
    EXPECT_EQ(form->height(), h0 + extra);
    EXPECT_EQ(ok->y(), ok0 + extra);
    EXPECT_EQ(ctl(PrefsForm::IdAutoGroup)->y(), group0 + extra);
    // Typing goes on where it was, in the field now shown.
    EXPECT_EQ(QApplication::focusWidget(), multi);
    EXPECT_EQ(multi->textCursor().position(), 16);
    QTest::keyClicks(multi, "bob@example.org");
    EXPECT_EQ(multi->toPlainText(), "ann@example.org,bob@example.org");

    // Caret to just after the comma; delete it.
    QTextCursor c = multi->textCursor();
    // Position 16 is just after the comma. Backspace removes it, which leaves no comma, and the
    // field returns to the single line.
    c.setPosition(16);
    multi->setTextCursor(c);
    QTest::keyClick(multi, Qt::Key_Backspace);
    EXPECT_FALSE(single->isHidden());
    EXPECT_TRUE(multi->isHidden());
    EXPECT_EQ(form->height(), h0);
    EXPECT_EQ(ok->y(), ok0);
    EXPECT_EQ(QApplication::focusWidget(), single);
    // Removing the comma joins the two addresses, and the caret stays at 15, where the comma was.
    EXPECT_EQ(single->text(), "ann@example.orgbob@example.org");
    EXPECT_EQ(single->cursorPosition(), 15);

    // The list field's text is what OK stores.
    QTest::keyClicks(single, ",");
    click(1);
    EXPECT_STREQ(globals.prefs_dftFwd, "ann@example.org,bob@example.org");
}

// The list field's lines end after commas, never inside an address, also
// while typing; text and caret are the user's own.
TEST_F(Prefs, ListFieldBreaksAfterCommas) {
    str_set(&globals.prefs_dftFwd, "ann@example.net,bob@example.net,carl@example.net");
    open();
    auto* multi = ctl<QPlainTextEdit>(PrefsForm::IdDftFwdMulti);
    ASSERT_FALSE(multi->isHidden());
    // Asking for the block's bounding rect lays the block out for the current width, so lineCount
    // and the line ranges below reflect what is drawn.
    auto lines = [multi] {
        QTextBlock b = multi->document()->firstBlock();
        multi->document()->documentLayout()->blockBoundingRect(b);
        QStringList r;
        for (int i = 0; i < b.layout()->lineCount(); ++i) {
            QTextLine l = b.layout()->lineAt(i);
            r << b.text().mid(l.textStart(), l.textLength());
        }
        return r;
    };
    QStringList shown = lines();
    // With three addresses the text is wider than the field, so it must wrap at least once for the
    // test to mean anything.
    ASSERT_GE(shown.size(), 2) << shown.join('|').toStdString();   // the field is narrower than the list
    // Each line but the last must end in a comma: breaks fall only after commas, never inside an
    // address.
    for (int i = 0; i + 1 < shown.size(); ++i) EXPECT_TRUE(shown[i].endsWith(',')) << shown[i].toStdString();
    // Joining the shown lines gives back the exact text, so wrapping inserts no characters of its
    // own.
    EXPECT_EQ(shown.join(""), multi->toPlainText());

    multi->setFocus();
    multi->moveCursor(QTextCursor::End);
    QTest::keyClicks(multi, ",dora@example.net");
    shown = lines();
    for (int i = 0; i + 1 < shown.size(); ++i) EXPECT_TRUE(shown[i].endsWith(',')) << shown[i].toStdString();
    EXPECT_TRUE(shown.last().endsWith("dora@example.net"));
    EXPECT_EQ(multi->toPlainText(), "ann@example.net,bob@example.net,carl@example.net,dora@example.net");
    // The caret stays at the end after typing, so wrapping does not move it.
    EXPECT_EQ(multi->textCursor().position(), multi->toPlainText().size());
    click(1);
    EXPECT_STREQ(globals.prefs_dftFwd, "ann@example.net,bob@example.net,carl@example.net,dora@example.net");
}

TEST_F(Prefs, EnterInTheListFieldPressesOk) {
    str_set(&globals.prefs_dftFwd, "a@example.org,b@example.org");
    open();
    auto* multi = ctl<QPlainTextEdit>(PrefsForm::IdDftFwdMulti);
    ASSERT_FALSE(multi->isHidden());   // opened with a list
    multi->setFocus();
    // Return in a plain text edit would normally insert a line break; here it accepts the dialog,
    // and the list is stored unchanged.
    QTest::keyClick(multi, Qt::Key_Return);
    EXPECT_FALSE(form->isVisible());
    EXPECT_STREQ(globals.prefs_dftFwd, "a@example.org,b@example.org");
}

TEST_F(Prefs, AddDisabledAtTwentyRows) {
    // Twenty accounts is the most the list takes, so Add is off. Change and Delete are off too,
    // because no row is selected yet.
    for (int i = 0; i < 20; ++i) putAccount(i, "user" + std::to_string(i) + "@example.org");
    open();
    ASSERT_EQ(form->rowCount(), 20);
    EXPECT_FALSE(ctl(PrefsForm::IdAdd)->isEnabled());
    EXPECT_FALSE(ctl(PrefsForm::IdChange)->isEnabled());
    EXPECT_FALSE(ctl(PrefsForm::IdDelete)->isEnabled());

    QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowCentre(0));
    EXPECT_EQ(form->selectedRow(), 0);
    EXPECT_TRUE(ctl(PrefsForm::IdChange)->isEnabled());
    // Focus is put on Delete first, so the test can see where focus goes once the button disables
    // itself.
    ctl(PrefsForm::IdDelete)->setFocus();
    click(PrefsForm::IdDelete);
    EXPECT_EQ(form->rowCount(), 19);
    EXPECT_TRUE(ctl(PrefsForm::IdAdd)->isEnabled());
    // Nothing selected any more: the focus leaves the disabled button.
    EXPECT_FALSE(ctl(PrefsForm::IdDelete)->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), form->acctListFld());
    // OK stays the default button after the focus moves to the list.
    EXPECT_TRUE(ctl<QPushButton>(1)->isDefault());
}

TEST_F(Prefs, DeleteThenOkReorganisesTheIndexAndCancelChangesNothing) {
    // The same steps run twice: once with Cancel, then with OK. The accounts and the flag are
    // reset at the start of each pass.
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        for (int i = 0; i < 3; ++i) putAccount(i, "user" + std::to_string(i) + "@example.org");
        globals.reorgIndex = 0;
        open();
        // Row 1 is deleted. With OK, user2 moves up into slot 1 and slot 2 becomes empty.
        QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowCentre(1));
        click(PrefsForm::IdDelete);
        click(ok ? 1 : 2);
        EXPECT_FALSE(form->isVisible());
        if (ok) {
            EXPECT_EQ(globals.reorgIndex, 1);
            EXPECT_EQ(slotAddr(1), "user2@example.org");
            EXPECT_EQ(slotAddr(2), "");
            reload();
            EXPECT_EQ(slotAddr(1), "user2@example.org");
            EXPECT_EQ(slotAddr(2), "");
        } else {
            EXPECT_EQ(globals.reorgIndex, 0);
            EXPECT_EQ(slotAddr(1), "user1@example.org");
            EXPECT_EQ(slotAddr(2), "user2@example.org");
            // After Cancel the settings file has no text, so nothing was written.
            EXPECT_EQ(settingsText(), "");   // nothing written
        }
    }
}

TEST_F(Prefs, DraggingTheThirdRowAboveTheFirst) {
    for (int i = 0; i < 3; ++i) putAccount(i, "user" + std::to_string(i) + "@example.org");
    open();
    // A press on a row arms the drag at once, but no insertion point is set until the pointer
    // moves far enough.
    QTest::mousePress(viewport(), Qt::LeftButton, {}, rowCentre(2));
    EXPECT_TRUE(form->drag().dragging);
    // Small moves are ignored; the top edge of row 0 is insertion point 0.
    QTest::mouseMove(viewport(), rowCentre(2) + QPoint(1, -2));
    EXPECT_EQ(form->drag().insertIndex, -1);
    // y = 2 lies in the upper half of row 0, so the insertion point is the boundary above it,
    // index 0.
    QTest::mouseMove(viewport(), QPoint(40, 2));
    EXPECT_EQ(form->drag().insertIndex, 0);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, QPoint(40, 2));
    EXPECT_FALSE(form->drag().dragging);
    // The dragged row is taken out and put at index 0; the others keep their order, and the moved
    // row becomes the selected one.
    EXPECT_EQ(rowAddrs(),
              (std::vector<std::string>{"user2@example.org", "user0@example.org", "user1@example.org"}));
    EXPECT_EQ(form->selectedRow(), 0);
    click(1);
    EXPECT_EQ(slotAddr(0), "user2@example.org");
    reload();
    EXPECT_EQ(slotAddr(0), "user2@example.org");
    // The password follows its row to its new slot, through the save and reload.
    EXPECT_STREQ(globals.prefs_acctPass[0], "pw-user2@example.org");
}

TEST_F(Prefs, DropPointsAndDropsOutsideTheList) {
    for (int i = 0; i < 3; ++i) putAccount(i, "user" + std::to_string(i) + "@example.org");
    open();
    const int rh = form->rowHeight();
    // Near the lower half of a row the boundary below it counts.
    QTest::mousePress(viewport(), Qt::LeftButton, {}, rowCentre(0));
    // y = 2*rh - 2 lies in the lower half of row 1, so the boundary below it, index 2, is chosen.
    // For example, rh = 20 gives y = 38, inside row 1 (y 20 to 39).
    QTest::mouseMove(viewport(), QPoint(40, rh + rh - 2));
    EXPECT_EQ(form->drag().insertIndex, 2);
    // Empty space below the last row maps to the end of the list, index 3.
    QTest::mouseMove(viewport(), QPoint(40, 3 * rh + 20));   // empty space below the rows
    EXPECT_EQ(form->drag().insertIndex, 3);
    // Beside the list there is no drop point; releasing there moves nothing.
    QTest::mouseMove(viewport(), QPoint(viewport()->width() + 30, rh));
    EXPECT_EQ(form->drag().insertIndex, -1);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, QPoint(viewport()->width() + 30, rh));
    EXPECT_EQ(rowAddrs()[0], "user0@example.org");
    // A drop on the row's own place leaves the order.
    QTest::mousePress(viewport(), Qt::LeftButton, {}, rowCentre(1));
    // y = 2*rh - 4 is in the lower half of row 1, so the insertion point is 2. That is just after
    // row 1 itself, so the drop leaves the order as it was.
    QTest::mouseMove(viewport(), QPoint(40, 2 * rh - 4));
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, QPoint(40, 2 * rh - 4));
    EXPECT_EQ(rowAddrs(),
              (std::vector<std::string>{"user0@example.org", "user1@example.org", "user2@example.org"}));
}

TEST_F(Prefs, DraggingBelowTheListScrollsSlowlyThenFast) {
    for (int i = 0; i < 20; ++i) putAccount(i, "user" + std::to_string(i) + "@example.org");
    open();
    const int h = viewport()->height();
    // The viewport shows whole rows only, so this division is exact; fewer than 20 must show for
    // scrolling to be possible.
    const int visible = h / form->rowHeight();
    ASSERT_LT(visible, 20);

    QTest::mousePress(viewport(), Qt::LeftButton, {}, rowCentre(0));
    // 10 pixels below the list scrolls slowly: direction 1, one row every 300 ms. The insertion
    // point is just after the last visible row.
    QTest::mouseMove(viewport(), QPoint(40, h + 10));
    EXPECT_EQ(form->drag().scrollDir, 1);
    EXPECT_EQ(form->scrollTimer()->interval(), 300);
    EXPECT_TRUE(form->scrollTimer()->isActive());
    EXPECT_EQ(form->drag().insertIndex, visible);   // after the last visible row

    // The tick is called directly instead of waiting for the timer. One tick scrolls one row and
    // moves the insertion point down with it.
    form->scrollTimer_Tick();
    EXPECT_EQ(form->topIndex(), 1);
    EXPECT_EQ(form->drag().insertIndex, visible + 1);

    // 40 pixels below the list scrolls fast: direction 2, a 30 ms interval.
    QTest::mouseMove(viewport(), QPoint(40, h + 40));
    EXPECT_EQ(form->drag().scrollDir, 2);
    EXPECT_EQ(form->scrollTimer()->interval(), 30);
    // 40 ticks are more than enough. Scrolling stops with the last row at the bottom, at top 20 -
    // visible, with the insertion point at the very end.
    for (int i = 0; i < 40; ++i) form->scrollTimer_Tick();   // stops at the end
    EXPECT_EQ(form->topIndex(), 20 - visible);
    EXPECT_EQ(form->drag().insertIndex, 20);

    // Back inside: scrolling stops.
    QTest::mouseMove(viewport(), QPoint(40, form->rowHeight() / 2));
    EXPECT_EQ(form->drag().scrollDir, 0);
    EXPECT_FALSE(form->scrollTimer()->isActive());

    // Above the list it scrolls up; the drop lands at the top row shown.
    QTest::mouseMove(viewport(), QPoint(40, -30));
    EXPECT_EQ(form->drag().scrollDir, -2);
    form->scrollTimer_Tick();
    EXPECT_EQ(form->topIndex(), 20 - visible - 1);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, QPoint(40, -30));
    EXPECT_FALSE(form->scrollTimer()->isActive());
    // The insertion point was the top row shown, 20 - visible - 1. Taking row 0 out from above
    // shifts every index down by one, so user0 lands at 20 - visible - 2.
    EXPECT_EQ(form->acctRow(20 - visible - 2)[AcctAddr], "user0@example.org");
}

TEST_F(Prefs, DisabledAccountIsDrawnInGray) {
    putAccount(0, "enabled@example.org", "POP", "-1");
    putAccount(1, "disabled@example.org", "POP", "0");
    open();
    // Clearing the selection keeps the highlight colours out of the pixels being measured.
    form->acctListFld()->clearSelection();
    QImage img = viewport()->grab().toImage();
    // Column bounds come from the same dialog-unit layout the list uses, so only address-column
    // pixels are scanned.
    AcctColumns c = AcctColumns_for(DlgUnits_fromFont(form->font()));
    // The darkest pixel of each row's address column.
    auto darkest = [&](int row) {
        int best = 255;
        for (int y = row * form->rowHeight(); y < (row + 1) * form->rowHeight(); ++y)
            for (int x = c.addrLeft; x < c.addrRight; ++x) best = std::min(best, qGray(img.pixel(x, y)));
        return best;
    };
    QColor gray = form->acctListFld()->palette().color(QPalette::Disabled, QPalette::Text);
    // Normal text has dark pixels. A disabled row's darkest pixel is no darker than the palette's
    // disabled text gray minus 30, but still below 230, so it is not blank.
    EXPECT_LT(darkest(0), 60);
    EXPECT_GE(darkest(1), qGray(gray.rgb()) - 30);
    EXPECT_LT(darkest(1), 230);   // but drawn
}

// The selected row stays visible while the list has no focus: drawn in the
// palette's inactive highlight, not in button face on white.
TEST_F(Prefs, SelectionOfTheUnfocusedListIsTheInactiveHighlight) {
    putAccount(0, "first@example.org");
    putAccount(1, "second@example.org");
    open();
    // The row is selected while the list has focus, and then focus moves to the SMTP field, so the
    // list shows its unfocused look.
    form->acctListFld()->setFocus();
    form->acctListFld()->setCurrentRow(0);
    ctl(PrefsForm::IdSmtpHost)->setFocus();
    ASSERT_TRUE(ctl(PrefsForm::IdSmtpHost)->hasFocus());
    ASSERT_FALSE(form->acctListFld()->hasFocus());
    QImage img = viewport()->grab().toImage();
    const QPalette& pal = form->acctListFld()->palette();
    // Past the columns, where only the row's background is drawn.
    int x = img.width() - 3;
    EXPECT_EQ(img.pixelColor(x, form->rowHeight() / 2), pal.color(QPalette::Inactive, QPalette::Highlight));
    EXPECT_EQ(img.pixelColor(x, form->rowHeight() + form->rowHeight() / 2), pal.color(QPalette::Base));
}

// A font too wide for the SMTP server label's row: the label keeps the
// dialog's font and gets the room from the field beside it.
TEST_F(Prefs, SmtpLabelKeepsTheFontAndIsWidened) {
    QFont original = QApplication::font();
    // The dialog is rebuilt at three font sizes, 1.0, 1.3 and 1.6 times the application font, so
    // the label gets wider at each step.
    for (qreal factor : {1.0, 1.3, 1.6}) {
        SCOPED_TRACE(factor);
        QFont f = original;
        f.setPointSizeF(original.pointSizeF() * factor);
        QApplication::setFont(f);
        open();
        auto* label = ctl<QLabel>(1601);
        QWidget* field = ctl(PrefsForm::IdSmtpHost);
        DlgUnits u = DlgUnits_fromFont(form->font());
        EXPECT_EQ(label->font().pointSizeF(), form->font().pointSizeF());
        // Label 1608 is a normal label of the same dialog; matching its font shows 1601 was not
        // shrunk to fit.
        EXPECT_EQ(label->font(), ctl<QLabel>(1608)->font());
        EXPECT_GE(label->width(),
                  QFontMetrics(label->font()).horizontalAdvance(Mnemonic_strip(label->text())));
        EXPECT_GE(label->x(), u.x(4));
        // The widened label must still end before the field starts and begin at least 4 dialog
        // units from the edge.
        EXPECT_LT(label->geometry().right(), field->x());
        // The field still ends where its row says.
        EXPECT_EQ(field->geometry().right(), u.x(107) + u.x(119) - 1);
        // The dialog is destroyed before the next font is set, so each pass builds it fresh; the
        // application font is restored after the loop.
        form.reset();
    }
    QApplication::setFont(original);
}

TEST_F(Prefs, WebMailSmtpServerWarns) {
    struct Case {
        const char* host;
        // rec.replies queues the button the recorded alert answers with. Reply 1 keeps the dialog
        // open, reply 2 goes on and closes it.
        int reply;   // 0: no warning expected
        bool closes;
    } cases[] = {
        {"SMTP.GMAIL.COM:465", 1, false}, {"smtp.googlemail.com", 2, true}, {"smtp.mac.com", 2, true},
        {" smtp.aol.com:587", 1, false},  {"smtp.example.net", 0, true},    {"mail.smtp.gmail.com", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        str_set(&globals.prefs_SMTPHost, "old.example.net");
        rec.alerts.clear();
        if (c.reply) rec.replies = {c.reply};
        open();
        type(PrefsForm::IdSmtpHost, QString::fromLatin1(c.host));
        click(1);
        if (c.reply) {
            ASSERT_EQ(rec.alerts.size(), 1u);
            // The alert names the host trimmed and without its port.
            QString name = QString::fromLatin1(c.host).trimmed().section(':', 0, 0);
            EXPECT_EQ(rec.alerts[0], "Stop|Preferences, Continue|The SMTP server name you have entered (" +
                                         name.toStdString() +
                                         ") will not forward mail properly.|Normally, you should use "
                                         "the SMTP server provided by your Internet Service Provider "
                                         "(ISP) for outgoing mail.");
        } else {
            EXPECT_TRUE(rec.alerts.empty());
        }
        EXPECT_EQ(form->isVisible(), !c.closes);
        // When the dialog closes, the host is stored trimmed; otherwise the old host stays.
        EXPECT_EQ(std::string(globals.prefs_SMTPHost),
                  c.closes ? QString::fromLatin1(c.host).trimmed().toStdString() : "old.example.net");
    }
}

TEST_F(Prefs, SmtpPortAndDefaultForwardToAreCheckedOnOk) {
    const std::string portFix = "|A port is a number from 1 to 65535. Leave it out to use the usual port.";
    const std::string addrRule = "|An address may not contain spaces, \"<\", \">\" or control characters.";
    struct Case {
        const char* host;
        const char* fwd;
        std::string alert;   // empty: accepted
    } cases[] = {
        {"smtp.example.net:70000", "a@example.net",
         "Stop|-1|The Outgoing Mail Server (SMTP) \"smtp.example.net:70000\" has an invalid port." + portFix},
        {"smtp.example.net:abc", "a@example.net",
         "Stop|-1|The Outgoing Mail Server (SMTP) \"smtp.example.net:abc\" has an invalid port." + portFix},
        {"smtp.example.net:587", "a@example.net, x y@example.net",
         "Stop|-1|The forward-to address \"x y@example.net\" cannot be used." + addrRule},
        {"smtp.example.net", "a@example.net>",
         "Stop|-1|The forward-to address \"a@example.net>\" cannot be used." + addrRule},
        {"[::1]:2525", "a@example.net,,b@example.net", ""},
        {"smtp.example.net:0", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.fwd);
        str_set(&globals.prefs_SMTPHost, "old.example.net");
        str_set(&globals.prefs_dftFwd, "old@example.net");
        rec.alerts.clear();
        open();
        type(PrefsForm::IdSmtpHost, QString::fromLatin1(c.host));
        ctl<QLineEdit>(PrefsForm::IdDftFwd)->setText(QString::fromLatin1(c.fwd));
        click(1);
        // A refused case leaves both globals at their old values, so neither host nor forward
        // address is stored on its own.
        if (c.alert.empty()) {
            EXPECT_TRUE(rec.alerts.empty());
            EXPECT_FALSE(form->isVisible());
            // Accepted values are stored exactly as typed.
            EXPECT_STREQ(globals.prefs_SMTPHost, c.host);
            EXPECT_STREQ(globals.prefs_dftFwd, c.fwd);
        } else {
            EXPECT_EQ(rec.alerts, std::vector<std::string>{c.alert});
            EXPECT_TRUE(form->isVisible());
            EXPECT_STREQ(globals.prefs_SMTPHost, "old.example.net");
            EXPECT_STREQ(globals.prefs_dftFwd, "old@example.net");
        }
    }
}

TEST_F(Prefs, SmtpOptionsReachGlobalsOnlyThroughOk) {
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        open();
        whenOpen<SMTPForm>([](SMTPForm* d) {
            // "L" selects an authentication type by keyboard search; the expected stored value is
            // "1".
            QTest::keyClicks(GetDlgItemAs<QComboBox>(d, SMTPForm::IdAuth), "L");
            QTest::keyClicks(GetDlgItemAs<QLineEdit>(d, SMTPForm::IdUser), "me");
            QTest::keyClicks(GetDlgItemAs<QLineEdit>(d, SMTPForm::IdPass), "p:w");
            clickBox(GetDlgItemAs<QCheckBox>(d, SMTPForm::IdVfy));
            QTest::mouseClick(GetDlgItemAs<QPushButton>(d, 1), Qt::LeftButton);
        });
        click(PrefsForm::IdSmtpOptions);
        // The login is user and password joined by ':'; the password's own colon is kept. Until
        // OK, it lives only in the form's smtpOptions.
        EXPECT_EQ(form->smtpOptions.login, "me:p:w");
        EXPECT_STREQ(globals.prefs_smtpLogin, "");
        // The Cancel pass runs first, so globals are still empty when the OK pass begins.
        click(ok ? 1 : 2);
        EXPECT_STREQ(globals.prefs_smtpLogin, ok ? "me:p:w" : "");
        EXPECT_STREQ(globals.prefs_smtpAuth, ok ? "1" : "0");
        EXPECT_EQ(globals.prefs_smtpVfy, ok ? 1 : 0);
    }
    // After both passes, reload shows that the OK pass reached the settings file.
    reload();
    EXPECT_STREQ(globals.prefs_smtpLogin, "me:p:w");
    EXPECT_EQ(globals.prefs_smtpVfy, 1);
}

TEST_F(Prefs, ClosingRearmsTheTimerAndCutsTheStatus) {
    auto* main = new MainForm();               // sets mainWnd
    globals.lastCheckTicks = GetTickCount();   // the next check is a full interval away
    struct Case {
        const char* autoFwd;
        bool ok;
    } cases[] = {{"-1", false}, {"-1", true}, {"0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.autoFwd) + (c.ok ? " OK" : " Cancel"));
        str_set(&globals.prefs_autoFwd, c.autoFwd);
        // The status is reset each pass, so every case starts from the same text.
        main->statusLabel()->setText("Done");
        SetAutoTimer();
        ASSERT_TRUE(main->autoTimer()->isActive());
        open();
        // No automatic run while the dialog is open.
        EXPECT_FALSE(main->autoTimer()->isActive());
        // Opening the dialog stops the automatic timer and clears timerSet, so no automatic run
        // starts while settings are being edited.
        EXPECT_EQ(globals.timerSet, 0);
        click(c.ok ? 1 : 2);
        bool on = std::string(c.autoFwd) == "-1";
        // Closing with either OK or Cancel rearms the timer only when automatic forwarding is on.
        EXPECT_EQ(main->autoTimer()->isActive(), on);
        EXPECT_EQ(globals.timerSet, on ? 1 : 0);
        QString status = main->statusLabel()->text();
        if (on) {
            EXPECT_TRUE(status.startsWith("Done (Next check: ")) << status.toStdString();
            // Exactly one " (" shows that the old next-check text was cut before a new one was
            // added, so suffixes do not pile up across runs.
            EXPECT_EQ(status.count(" ("), 1);
        } else {
            EXPECT_EQ(status, "Done");
        }
    }
    // The timer is stopped before the main window is deleted.
    KillAutoTimer();
    delete main;
}

TEST_F(Prefs, OkRefusedWhileARunIsActive) {
    open();
    // While a run is active, OK is refused with an alert and nothing is stored; the flag is
    // cleared before the second OK.
    globals.threadRunning = 1;
    type(PrefsForm::IdSmtpHost, "smtp.example.net");
    click(1);
    globals.threadRunning = 0;
    ASSERT_EQ(rec.alerts.size(), 1u);
    EXPECT_TRUE(form->isVisible());
    EXPECT_STREQ(globals.prefs_SMTPHost, "");
    // The typed host is still in the field, so the second OK stores it without retyping.
    click(1);
    EXPECT_STREQ(globals.prefs_SMTPHost, "smtp.example.net");
}

TEST_F(Prefs, FailedSaveIsReportedAndTheSettingsStayInEffect) {
    // A file where the settings folder should be: nothing can be written.
    std::filesystem::remove_all(dir.file("config/Harwick"));
    writeFile(dir.file("config/Harwick"), "not a folder");
    open();
    type(PrefsForm::IdSmtpHost, "smtp.example.net");
    click(1);
    ASSERT_EQ(rec.alerts.size(), 1u);
    // rfind with start 0 returning 0 is a starts-with test; the text after this prefix is not
    // checked.
    EXPECT_EQ(rec.alerts[0].rfind("Stop|-1|The settings could not be saved.|", 0), 0u);
    // Even when saving fails, the dialog closes and the new values stay in effect in memory;
    // prefsChanged is left at 0.
    EXPECT_FALSE(form->isVisible());
    EXPECT_STREQ(globals.prefs_SMTPHost, "smtp.example.net");
    EXPECT_EQ(globals.prefsChanged, 0);
}

TEST_F(Prefs, ControlTableAndHelpRows) {
    open();
    DlgUnits u = DlgUnits_fromFont(form->font());
    EXPECT_EQ(form->windowTitle(), "Preferences");
    // The dialog size is fixed in dialog units, 235 by 292, so it scales with the font.
    EXPECT_EQ(form->size(), QSize(u.x(235), u.y(292)));
    struct Row {
        int id;
        const char* text;
    } texts[] = {{1601, "Outgoing Mail Server (SMTP):"},
                 {1603, "SMTP Options..."},
                 {1605, "Add..."},
                 {1606, "Change..."},
                 {1607, "Delete"},
                 {1608, "Default Forward To:"},
                 {1612, "Forward mail automatically"},
                 {1613, "Time Interval (minutes):"},
                 {1618, "Forward new mail as it arrives (IMAP accounts)"},
                 {1616, "Desktop notifications"},
                 {1615, "Start at login"},
                 {1, "OK"},
                 {2, "Cancel"}};
    for (const Row& r : texts) EXPECT_EQ(Mnemonic_strip(GetItemText(form.get(), r.id)), r.text) << r.id;
    EXPECT_EQ(ctl(1604)->x(), u.x(8));
    EXPECT_EQ(ctl(1614)->x(), u.x(118));
    // Whole rows only: the list ends above the buttons below it.
    EXPECT_LE(ctl(1604)->geometry().bottom(), ctl(1605)->y());
    // The viewport height is a whole number of rows, so no row is ever shown cut off.
    EXPECT_EQ((ctl<QListWidget>(1604)->viewport()->height()) % form->rowHeight(), 0);

    std::vector<int> order;
    for (const auto& r : form->helpList()->rows()) order.push_back(CtlId(r.w));
    // Help rows follow this order, which is not numeric: 1618 comes before 1616 and 1615, and OK
    // and Cancel come last.
    EXPECT_EQ(order, (std::vector<int>{1601, 1602, 1603, 1604, 1605, 1606, 1607, 1608, 1609, 1610, 1612, 1613,
                                       1614, 1618, 1616, 1615, 1, 2}));
    // Edit fields answer F1 only: a right click gives their own menu.
    for (const auto& r : form->helpList()->rows())
        if (qobject_cast<QLineEdit*>(r.w.data())) {
            EXPECT_EQ(r.flags, uint32_t(HelpF1)) << CtlId(r.w);
        }
    // Add's help follows its state.
    auto helpOf = [&](int id) {
        // helpOf returns 0 for an id that has no help row, and no expected help id is 0.
        for (const auto& r : form->helpList()->rows())
            if (CtlId(r.w) == id) return r.id;
        return 0u;
    };
    EXPECT_EQ(helpOf(1605), 2120u);
    EXPECT_EQ(helpOf(1606), 2150u);
    EXPECT_EQ(helpOf(1607), 2170u);
}

TEST_F(Prefs, SaysWhereThePasswordsAreKept) {
    // A settings path outside the home folder, longer than a line: shortened
    // in the middle, whole in the tooltip.
    std::string deep = dir.file(std::string(90, 'd') + "/config");
    setenv("XDG_CONFIG_HOME", deep.c_str(), 1);
    struct {
        bool keyring;
        std::string start, end, tip;
    } cases[] = {
        {false, "Passwords are kept in the settings file\n" + dir.path,
         "/Harwick/Conveyo.conf, readable only by you.", settings_path()},
        {true, "Passwords are kept in the desktop keyring.", "", ""},
    };
    for (const auto& c : cases) {
        globals.prefs_secretsKeyring = c.keyring;
        open();
        auto* where = ctl<QLabel>(PrefsForm::IdSecretsWhere);
        std::string text = where->text().toStdString();
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
        EXPECT_TRUE(text.size() >= c.end.size() &&
                    text.compare(text.size() - c.end.size(), c.end.size(), c.end) == 0)
            << text;
        EXPECT_EQ(where->toolTip().toStdString(), c.tip);
        EXPECT_TRUE(where->isVisible());
        // Below everything else, whole, and inside the dialog.
        for (int id : {1, 2, 1615, 1616}) EXPECT_GE(where->y(), ctl(id)->geometry().bottom()) << id;
        EXPECT_LE(where->geometry().bottom(), form->height());
        EXPECT_GE(where->heightForWidth(where->width()), 0);
        // heightForWidth is the height the wrapped text needs at the current width; no more than
        // the label's height means no line is cut off.
        EXPECT_LE(where->heightForWidth(where->width()), where->height()) << "the text is cut";
        // The path has a line of its own that it fits, so it is not broken.
        if (!c.keyring) {
            QStringList lines = where->text().split('\n');
            ASSERT_EQ(lines.size(), 2) << text;
            // The path line runs up to its comma; its width must fit the contents width, so the
            // path is never wrapped.
            QString pathLine = lines[1].section(',', 0, 0) + ',';
            EXPECT_LE(where->fontMetrics().horizontalAdvance(pathLine), where->contentsRect().width());
        }
    }
}

namespace {
// WinPopUp_setChooser sends popup menus to recordMenu, which records each action's text into
// menuSeen and returns 0.
QStringList menuSeen;
int recordMenu(QMenu* menu) {
    for (QAction* a : menu->actions()) menuSeen << a->text();
    return 0;
}
}   // namespace

TEST_F(Prefs, RightClickOnTheListAsksForHelpWithoutSelecting) {
    putAccount(0, "ann@example.org");
    putAccount(1, "bob@example.org");
    open();
    menuSeen.clear();
    WinPopUp_setChooser(recordMenu);
    // The window system follows a right press with a context-menu event.
    QPoint at = rowCentre(1);
    // QTest does not send a context-menu event for a right press, so the test sends one itself
    // between press and release.
    QTest::mousePress(viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, viewport()->mapToGlobal(at));
    QApplication::sendEvent(viewport(), &menuEvent);
    QTest::mouseRelease(viewport(), Qt::RightButton, {}, at);
    // The chooser is reset before the checks, so later tests get normal popup menus even if a
    // check fails.
    WinPopUp_setChooser(nullptr);
    EXPECT_EQ(menuSeen, QStringList{"&What's This?"});
    // The right click leaves the selection alone: no row becomes selected.
    EXPECT_EQ(form->selectedRow(), -1);
}

TEST_F(Prefs, IntervalFieldFollowsTheCheckBox) {
    str_set(&globals.prefs_autoFwd, "0");
    open();
    auto* box = ctl<QCheckBox>(PrefsForm::IdAutoFwd);
    EXPECT_FALSE(ctl(PrefsForm::IdAutoTime)->isEnabled());
    clickBox(box);
    EXPECT_TRUE(ctl(PrefsForm::IdAutoTime)->isEnabled());
    // The interval label is enabled together with its field.
    EXPECT_TRUE(ctl(PrefsForm::IdAutoTimeLbl)->isEnabled());
    click(1);
    EXPECT_STREQ(globals.prefs_autoFwd, "-1");
    EXPECT_STREQ(globals.prefs_autoTime, "15");
}

TEST_F(Prefs, StartAtLoginBoxWritesAndRemovesTheEntry) {
    std::string entry = dir.file("config/autostart/conveyo.desktop");
    open();
    auto* box = ctl<QCheckBox>(PrefsForm::IdAutostart);
    // No autostart entry exists in the test folder, so the box starts unchecked.
    EXPECT_FALSE(box->isChecked());
    // Cancel leaves the desktop alone.
    clickBox(box);
    click(2);
    EXPECT_FALSE(std::filesystem::exists(entry));

    open();
    clickBox(ctl<QCheckBox>(PrefsForm::IdAutostart));
    click(1);
    std::string text = readFile(entry);
    std::string exec =
        "\nExec=" + autostart_execArg(QCoreApplication::applicationFilePath().toStdString()) + " --hidden\n";
    EXPECT_NE(text.find(exec), std::string::npos) << text;

    // The box shows the entry; OK without a change keeps one edited by hand.
    writeFile(entry, text + "X-Edited=true\n");
    open();
    box = ctl<QCheckBox>(PrefsForm::IdAutostart);
    EXPECT_TRUE(box->isChecked());
    click(1);
    EXPECT_NE(readFile(entry).find("X-Edited=true"), std::string::npos);

    open();
    clickBox(ctl<QCheckBox>(PrefsForm::IdAutostart));
    click(1);
    EXPECT_FALSE(std::filesystem::exists(entry));
    // The streamed rec.alerts[0] is only evaluated when the check fails, and that happens only
    // when there is at least one alert.
    EXPECT_TRUE(rec.alerts.empty()) << rec.alerts[0];
}

TEST_F(Prefs, StartAtLoginThatCannotBeWrittenIsReported) {
    // A file where the autostart folder belongs.
    writeFile(dir.file("config/autostart"), "not a folder");
    open();
    clickBox(ctl<QCheckBox>(PrefsForm::IdAutostart));
    click(1);
    ASSERT_EQ(rec.alerts.size(), 1u);
    // The alert names the folder that could not be written, and the dialog still closes.
    EXPECT_EQ(rec.alerts[0],
              "Stop|-1|Conveyo could not be set to start at login.|Check that this folder can "
              "be written: " +
                  dir.file("config/autostart"));
    EXPECT_FALSE(form->isVisible());
}

// Notifications are on for a settings file without the value, the watch of
// IMAP accounts off; each check box turns its value over in the file.
TEST_F(Prefs, NotificationsAndWatchCheckBoxesAreSaved) {
    struct {
        int id;
        const char* value;
        int32_t* field;
        // absent is the value read from a settings file that has no key for the box.
        int32_t absent;
    } boxes[] = {{PrefsForm::IdNotify, "Notify", &globals.prefs_notify, 1},
                 {PrefsForm::IdWatch, "Watch", &globals.prefs_watch, 0}};
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.value);
        // Starting from a fresh reload, each box is turned on and off once: first to the opposite
        // of absent, then back to absent.
        reload();
        EXPECT_EQ(*b.field, b.absent);
        for (int32_t want : {1 - b.absent, b.absent}) {
            open();
            auto* box = ctl<QCheckBox>(b.id);
            // Before the click, the box shows the earlier value, which is the opposite of want; so
            // it is checked exactly when want is 0.
            EXPECT_EQ(box->isChecked(), want == 0);
            clickBox(box);
            click(1);
            // On is written as "-1" and off as "0", with the key on a line of its own.
            std::string line = std::string("\n") + b.value + "=" + (want ? "-1" : "0") + "\n";
            EXPECT_NE(settingsText().find(line), std::string::npos) << settingsText();
            reload();
            EXPECT_EQ(*b.field, want);
        }
    }
}
