// SPDX-License-Identifier: GPL-3.0-or-later
// The settings dialogs for screen readers and the keyboard: every field named
// by its label, Alt+letter on every label and button, and Tab reaching
// what the dialog has just enabled or has no row to show yet.
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "foundation/str.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/aboutform.h"
#include "ui/acctform.h"
#include "ui/clientform.h"
#include "ui/prefsform.h"
#include "ui/signin.h"
#include "ui/smtpform.h"
#include "uifixture.h"

namespace {

struct Keyboard : DlgFixture {
    SmtpOptions opts;
    std::unique_ptr<PrefsForm> prefs;

    // Each settings dialog in turn, open and active.
    void eachDialog(const std::function<void(QDialog*)>& check) {
        prefs = std::make_unique<PrefsForm>(nullptr);
        std::vector<std::unique_ptr<QDialog>> dialogs;
        dialogs.emplace_back(new SMTPForm(nullptr, &opts));
        globals.acctFormMode = 0;
        dialogs.emplace_back(new AcctForm(prefs.get()));
        dialogs.emplace_back(new AboutForm(nullptr));
        dialogs.emplace_back(new ClientForm(nullptr, *prefs_oauthProvider("Google")));
        dialogs.emplace_back(new SignInWait(nullptr, "https://example.org/authorize", 60000, true));
        std::vector<QDialog*> all{prefs.get()};
        for (auto& d : dialogs) all.push_back(d.get());
        for (QDialog* d : all) {
            SCOPED_TRACE(d->objectName().toStdString());
            activate(d);
            check(d);
            d->hide();
        }
        dialogs.clear();
        prefs.reset();
    }
};

// The dialog's own controls (not those of a dialog opened over it).
std::vector<QWidget*> controls(QDialog* d) {
    std::vector<QWidget*> out;
    for (QWidget* w : d->findChildren<QWidget*>())
        if (w->window() == d) out.push_back(w);
    return out;
}

// What a screen reader reads for a control: its name, else (a drop-down
// list on Linux names itself by its value) the label it is labelled by.
QString spokenName(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a) return QString();
    if (!a->text(QAccessible::Name).trimmed().isEmpty() && !qobject_cast<QComboBox*>(w))
        return a->text(QAccessible::Name);
    for (const auto& rel : a->relations(QAccessible::Label))
        if (!rel.first->text(QAccessible::Name).isEmpty()) return rel.first->text(QAccessible::Name);
    return QString();
}

// The character after the single "&" of a text, or 0.
QChar mnemonic(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] != QLatin1Char('&')) return text[i + 1].toLower();
        ++i;
    }
    return QChar();
}

}   // namespace

// What a screen reader is told: each control that takes the focus has a
// name, and a field's name is its label's text.
TEST_F(Keyboard, EveryFieldIsNamedByItsLabel) {
    eachDialog([](QDialog* d) {
        for (QWidget* w : controls(d)) {
            if (CtlId(w) < 0 || w->focusPolicy() == Qt::NoFocus || !w->isVisible()) continue;
            EXPECT_FALSE(spokenName(w).trimmed().isEmpty()) << "control " << CtlId(w);
        }
    });
    // Fields take their label's text, also the list field that stands in
    // for a single line; the account list is named too.
    prefs = std::make_unique<PrefsForm>(nullptr);
    struct {
        int id;
        const char* name;
    } fields[] = {
        {PrefsForm::IdSmtpHost, "Outgoing Mail Server (SMTP)"},
        {PrefsForm::IdAcctList, "E-mail Accounts"},
        {PrefsForm::IdDftFwd, "Default Forward To"},
        {PrefsForm::IdDftFwdMulti, "Default Forward To"},
        {PrefsForm::IdAutoTime, "Time Interval (minutes)"},
    };
    for (const auto& f : fields) EXPECT_EQ(spokenName(GetDlgItem(prefs.get(), f.id)), f.name) << f.id;
    // A drop-down list, by the label it is labelled by.
    SMTPForm smtp(nullptr, &opts);
    EXPECT_EQ(spokenName(GetDlgItem(&smtp, SMTPForm::IdAuth)), "Type:");
}

// Every label of a field and every button and check box has an Alt+letter,
// no two alike in a dialog; a label's leads to its field.
TEST_F(Keyboard, MnemonicsOnLabelsAndButtonsUniquePerDialog) {
    eachDialog([](QDialog* d) {
        QString seen;
        for (QWidget* w : controls(d)) {
            QString text;
            auto* label = qobject_cast<QLabel*>(w);
            if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                text = b->text();
            } else if (label && label->buddy()) {
                text = label->text();
            } else if (label) {
                EXPECT_TRUE(mnemonic(label->text()).isNull())
                    << "a label without a field: " << label->text().toStdString();
            }
            if (text.isEmpty()) continue;
            QChar m = mnemonic(text);
            EXPECT_FALSE(m.isNull()) << "no mnemonic: " << text.toStdString();
            if (m.isNull()) continue;
            EXPECT_FALSE(seen.contains(m)) << "twice in the dialog: " << text.toStdString();
            seen += m;
        }
        // Alt+letter of each label puts the focus in its field.
        for (QWidget* w : controls(d)) {
            auto* l = qobject_cast<QLabel*>(w);
            QWidget* field = l ? l->buddy() : nullptr;
            if (!field || !field->isVisible() || !field->isEnabled()) continue;
            d->setFocus();
            QTest::keyClick(d, mnemonic(l->text()).toLatin1(), Qt::AltModifier);
            EXPECT_EQ(QApplication::focusWidget(), field) << l->text().toStdString();
        }
    });
}

// The watch's check box: read out by its text, Alt+W ticks it, and Tab
// reaches it in its place, after automatic forwarding (whose interval is
// off with it) and before the notifications.
TEST_F(Keyboard, WatchCheckBoxByNameAltLetterAndTab) {
    str_set(&globals.prefs_autoFwd, "0");
    prefs = std::make_unique<PrefsForm>(nullptr);
    activate(prefs.get());
    auto* box = GetDlgItemAs<QCheckBox>(prefs.get(), PrefsForm::IdWatch);
    EXPECT_EQ(spokenName(box), "Forward new mail as it arrives (IMAP accounts)");
    ASSERT_FALSE(box->isChecked());
    QTest::keyClick(prefs.get(), 'w', Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), box);
    // The press shows for a moment before the box turns.
    EXPECT_TRUE(QTest::qWaitFor([box] { return box->isChecked(); }, 2000));
    QWidget* autoFwd = GetDlgItem(prefs.get(), PrefsForm::IdAutoFwd);
    autoFwd->setFocus();
    QTest::keyClick(autoFwd, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), box);
    QTest::keyClick(box, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), GetDlgItem(prefs.get(), PrefsForm::IdNotify));
}

// Typing an address and pressing Tab goes on to the row that address's type
// enables (the sign-in), not past it.
TEST_F(Keyboard, TabFromTheAddressReachesTheRowItsTypeEnables) {
    prefs = std::make_unique<PrefsForm>(nullptr);
    for (const char* addr : {"newbie@outlook.com", "newbie@gmail.com", "newbie@example.org"}) {
        SCOPED_TRACE(addr);
        globals.acctFormMode = 0;
        AcctForm form(prefs.get());
        activate(&form);
        auto* field = GetDlgItemAs<QLineEdit>(&form, AcctForm::IdAddr);
        field->setFocus();
        QTest::keyClicks(field, addr);
        ASSERT_FALSE(GetDlgItem(&form, AcctForm::IdSignIn)->isEnabled());
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), GetDlgItem(&form, AcctForm::IdSignIn))
            << (QApplication::focusWidget() ? CtlId(QApplication::focusWidget()) : 0);
    }
}

// The empty account list takes its Tab stop with the focus drawn where its
// first row would be.
TEST_F(Keyboard, EmptyAccountListShowsTheFocusItTakes) {
    prefs = std::make_unique<PrefsForm>(nullptr);
    activate(prefs.get());
    QListWidget* list = prefs->acctListFld();
    ASSERT_EQ(list->count(), 0);
    QWidget* before = GetDlgItem(prefs.get(), PrefsForm::IdSmtpOptions);
    before->setFocus();
    QImage unfocused = list->grab().toImage();
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_NE(list->grab().toImage(), unfocused);
}

// In a small font (a small screen, or scale 2) the style keeps buttons at
// its least width: OK and Cancel still stand side by side, inside the dialog.
TEST_F(Keyboard, OkAndCancelStaySideBySideInASmallFont) {
    QFont original = QApplication::font();
    QFont small = original;
    small.setPointSizeF(6);
    QApplication::setFont(small);
    eachDialog([](QDialog* d) {
        QWidget* ok = GetDlgItem(d, 1);
        QWidget* cancel = GetDlgItem(d, 2);
        if (!ok || !cancel) return;   // the About box has OK only, the sign-in wait Cancel only
        EXPECT_LT(ok->geometry().right(), cancel->x());
        EXPECT_LE(cancel->geometry().right(), d->width());
    });
    QApplication::setFont(original);
}
