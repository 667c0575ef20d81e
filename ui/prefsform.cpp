// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/prefsform.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPolygon>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include "engine/alert.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "protocols/smtp.h"
#include "ui/acctform.h"
#include "ui/autotimer.h"
#include "ui/dialogs.h"
#include "ui/mainform.h"
#include "ui/smtpform.h"
#include "ui/systray.h"
#include "ui/watching.h"

// Sign-in callback, null until it is set. While it is null, Dlg_runSignIn does nothing.
SignInFn Dlg_signIn = nullptr;

namespace {

// Short names for the help flags used in the item table: help on F1 and help on What's This.
constexpr uint32_t kF1 = HelpF1;
constexpr uint32_t kWT = HelpWhatsThis;

// Drag of account rows: moves smaller than this are ignored; above or below
// the list it scrolls slowly within this distance of the edge, fast beyond.
constexpr int kDragSlop = 4;
constexpr int kSlowZone = 21;
// At kSlowDelay the list scrolls one row every 300 ms; at kFastDelay, one row every 30 ms.
constexpr int kSlowDelay = 300;
constexpr int kFastDelay = 30;

// Outgoing servers of web-mail services: they send only their own users'
// mail, so forwarded messages from other senders are refused or rewritten.
// Google's two names, Apple's .Mac service and AOL.
constexpr const char* kWebMailSmtp[] = {
    "smtp.gmail.com",
    "smtp.googlemail.com",
    "smtp.mac.com",
    "smtp.aol.com",
};

// The list of accounts: a plain list whose rows the dialog draws, and which
// shows the insertion marker of a drag on top of them. Empty, it shows the
// keyboard focus where its first row would be, as a list box does.
class AcctListFld : public QListWidget {
public:
    // form is set by the dialog after the controls are built. Until then, paint draws only the
    // plain list.
    explicit AcctListFld(QWidget* parent) : QListWidget(parent) {}
    PrefsForm* form = nullptr;

protected:
    // Paints the rows first, then the drag marker on top. For an empty, focused list it then
    // paints a focus rectangle one row high at the top.
    void paintEvent(QPaintEvent* ev) override {
        QListWidget::paintEvent(ev);
        if (!form) return;
        QPainter p(viewport());
        form->drawInsertMarker(&p);
        if (count() == 0 && hasFocus()) {
            QStyleOptionFocusRect fo;
            fo.initFrom(this);
            fo.rect = QRect(0, 0, viewport()->width(), form->rowHeight());
            fo.backgroundColor = palette().color(QPalette::Base);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fo, &p, this);
        }
    }
    // Repaints on focus changes, so the empty-list focus rectangle and the focused or unfocused
    // selection colours follow the focus.
    void focusInEvent(QFocusEvent* ev) override {
        QListWidget::focusInEvent(ev);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* ev) override {
        QListWidget::focusOutEvent(ev);
        viewport()->update();
    }
};

// Factory named in the item table for the Custom control, so Dlg_build creates this subclass. The
// dialog later casts the control back to it.
QWidget* makeAcctList(QWidget* parent) { return new AcctListFld(parent); }

class AcctItemDelegate : public QStyledItemDelegate {
public:
    // Parented to the form, so the form deletes it.
    explicit AcctItemDelegate(PrefsForm* form) : QStyledItemDelegate(form), form_(form) {}
    // All drawing goes to the form, which owns the arrow bitmap and the column positions.
    void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
        form_->acctListFld_Paint(p, opt, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex&) const override {
        // Every row has the form's fixed height, whatever its text.
        return QSize(opt.rect.width(), form_->rowHeight());
    }

private:
    PrefsForm* form_;
};

// Template 1600: 235 x 269 dialog units.
constexpr int kWidth = 235;
// Dialog size in dialog units; DlgUnits converts it to pixels from the font the dialog chooses.
constexpr int kHeight = 292;
// Each entry gives the control id, kind, text, position and size in dialog units, help id and help
// flags, plus a factory for the Custom control. 1609 and 1610 share one place because only one of
// the two forward fields is shown at a time. The entry with id -1 and no help values is a plain
// label.
const DlgItem kPrefsItems[] = {
    {1601, CtlKind::StaticRight, "Outgoing Mail &Server (SMTP):", 9, 10, 94, 12, 2100, kWT},
    {1602, CtlKind::Edit, "", 107, 8, 119, 12, 2100, kF1},
    {1603, CtlKind::Button, "SMTP O&ptions...", 166, 27, 60, 15, 2105, kF1 | kWT},
    {-1, CtlKind::Static, "E-&mail Accounts:", 7, 46, 67, 10},
    {1604, CtlKind::Custom, "", 8, 56, 219, 73, 2110, kF1 | kWT, makeAcctList},
    {1605, CtlKind::Button, "&Add...", 104, 126, 38, 15, 2120, kF1 | kWT},
    {1606, CtlKind::Button, "C&hange...", 147, 126, 38, 15, 2140, kF1 | kWT},
    {1607, CtlKind::Button, "&Delete", 189, 126, 38, 15, 2160, kF1 | kWT},
    {1608, CtlKind::StaticRight, "Default &Forward To:", 19, 150, 67, 10, 2180, kWT},
    {1609, CtlKind::Edit, "", 90, 148, 119, 12, 2180, kF1},
    {1610, CtlKind::EditMulti, "", 90, 148, 119, 36, 2180, kF1},
    {1611, CtlKind::GroupBox, "Automatic Forwarding", 8, 168, 220, 62},
    {1612, CtlKind::CheckBox, "Forward mail a&utomatically", 14, 179, 193, 14, 2190, kF1 | kWT},
    {1613, CtlKind::Static, "Time &Interval (minutes):", 26, 198, 90, 12, 2200, kWT},
    {1614, CtlKind::Edit, "", 118, 196, 34, 12, 2200, kF1},
    {1618, CtlKind::CheckBox, "Forward ne&w mail as it arrives (IMAP accounts)", 14, 212, 206, 14, 2250,
     kF1 | kWT},
    {1616, CtlKind::CheckBox, "Desktop &notifications", 8, 234, 112, 12, 2240, kF1 | kWT},
    {1615, CtlKind::CheckBox, "Start at &login", 8, 247, 112, 12, 2230, kF1 | kWT},
    {1, CtlKind::DefButton, "&OK", 127, 241, 48, 15, 2210, kF1 | kWT},
    {2, CtlKind::Button, "&Cancel", 179, 241, 48, 15, 2220, kF1 | kWT},
    // Three lines: the settings file's path may be long.
    {1617, CtlKind::Static, "", 8, 263, 219, 27},
};
// Entry count, passed together with the table wherever the table is walked.
constexpr int kPrefsCount = static_cast<int>(std::size(kPrefsItems));

// Null strings from globals read as empty.
const char* nz(const char* s) { return s ? s : ""; }
QString fromG(const char* s) { return QString::fromUtf8(nz(s)); }

// A field past the end of a short row reads as empty instead of out of range.
QString rowField(const QStringList& f, int n) { return n < f.size() ? f[n] : QString(); }

// The text goes through str_toBool; any nonzero result counts as true.
bool textBool(const QString& s) { return str_toBool(s.toUtf8().constData()) != 0; }

// Control bytes become spaces one for one, so caret positions still fit.
QString oneLine(QString s) {
    // Tabs, newlines and DEL each become one space, so "a\nb" becomes "a b" with the same length.
    for (QChar& c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    return s;
}

// Selection of a text field as anchor and caret position.
void getSel(QWidget* w, int* anchor, int* pos) {
    *anchor = *pos = 0;
    // For a line edit, the anchor is the selection end opposite the caret. Selecting from 8
    // leftwards to 3 gives a pos of 3 and an anchor of 8.
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        *pos = e->cursorPosition();
        *anchor = *pos;
        if (e->hasSelectedText())
            *anchor = *pos == e->selectionStart() ? e->selectionEnd() : e->selectionStart();
    } else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
        // A plain text edit reports its anchor and position directly.
        QTextCursor c = m->textCursor();
        *anchor = c.anchor();
        *pos = c.position();
    }
}

void setSel(QWidget* w, int anchor, int pos) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        int len = static_cast<int>(e->text().size());
        // Positions are clamped into the current text, which may be shorter than the text they
        // were taken from.
        anchor = std::clamp(anchor, 0, len);
        pos = std::clamp(pos, 0, len);
        if (anchor == pos)
            e->setCursorPosition(pos);
        else
            e->setSelection(anchor, pos - anchor);
    } else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
        QTextCursor c(m->document());
        // characterCount counts the closing paragraph separator, so one less is the last caret
        // position.
        int len = std::max(0, m->document()->characterCount() - 1);
        c.setPosition(std::clamp(anchor, 0, len));
        // KeepAnchor extends from the anchor, so a backward selection stays backward with the
        // caret at pos.
        c.setPosition(std::clamp(pos, 0, len), QTextCursor::KeepAnchor);
        m->setTextCursor(c);
    }
}

QString fieldTextOf(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) return m->toPlainText();
    // Any other widget has no text here.
    return QString();
}

void setFieldText(QWidget* w, const QString& text) {
    // The line edit gets control characters replaced by spaces, since text from the multi-line
    // field may hold newlines.
    if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(oneLine(text));
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        m->setPlainText(text);
}

// Enter in the list field presses the default button, as in a one-line field.
class EnterToDefault : public QObject {
public:
    EnterToDefault(QDialog* dlg, QObject* parent) : QObject(parent), dlg_(dlg) {}

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() != QEvent::KeyPress) return QObject::eventFilter(obj, ev);
        auto* ke = static_cast<QKeyEvent*>(ev);
        // Only a plain Return or Enter passes this test; the keypad modifier is allowed. With
        // Shift, Ctrl or Alt held, the key goes on to the field.
        if ((ke->key() != Qt::Key_Return && ke->key() != Qt::Key_Enter) ||
            (ke->modifiers() & ~Qt::KeypadModifier))
            return QObject::eventFilter(obj, ev);
        for (QPushButton* b : dlg_->findChildren<QPushButton*>())
            if (b->isDefault() && b->isEnabled()) {
                b->click();
                break;
            }
        // The key is consumed even when no enabled default button is found, so Enter never puts a
        // line break in the multi-line field.
        return true;
    }

private:
    QDialog* dlg_;
};

// Traces only whether a secret is set: an empty text or four stars, never the value.
void traceSecret(const char* fmt, const QString& value) { trace(fmt, value.isEmpty() ? "" : "****"); }

}   // namespace

// ---------------------------------------------------------------------------
// Shared pieces of the settings dialogs

QString FieldText(const QString& typed) { return oneLine(typed).trimmed(); }

// The UTF-8 bytes stay alive in b for the whole str_set call.
void Globals_setText(char** field, const QString& value) {
    QByteArray b = value.toUtf8();
    str_set(field, b.constData());
}

// Help entries are registered in the order of the listed ids, not in table order. An id missing
// from the table is skipped.
void Dlg_helpInit(HelpList* help, QWidget* form, const DlgItem* items, int count,
                  std::initializer_list<int> order) {
    for (int id : order)
        for (int i = 0; i < count; ++i)
            if (items[i].id == id) {
                AddHelpItem(help, GetDlgItem(form, id), items[i].helpId, items[i].helpFlags);
                break;
            }
}

// The token is replaced only when sign-in reports success. An unknown provider or an unset
// callback leaves it as it was.
void Dlg_runSignIn(QWidget* dlg, const QString& provider, const QString& loginHint, QString* token) {
    const OAuthProvider* p = prefs_oauthProvider(provider.toUtf8().constData());
    if (!p || !Dlg_signIn) return;
    QString fresh;
    if (Dlg_signIn(dlg, *p, loginHint, &fresh)) *token = fresh;
}

// For a non-OAuth account, the hint is empty.
QString SignIn_hint(bool oauth, bool signedIn) {
    if (!oauth) return QString();
    return signedIn ? QStringLiteral("Signed in") : QStringLiteral("Not signed in");
}

// Fixed order: index 0 is None, 1 is SSL/TLS and 2 is STARTTLS.
void SecureList_fill(QComboBox* list) {
    for (const char* s : {"None", "SSL/TLS", "STARTTLS"}) list->addItem(QString::fromLatin1(s));
}

// Keeps the combo box at least as tall as its own size hint, centred on the row that starts at y
// and is rowHeight high. Its drop list shows every item at once. With y(20)=40, y(12)=24 and a
// hint of 26, the centre is 52 and the top is 39.
void DropList_fit(QWidget* w, const DlgUnits& u, int y, int rowHeight) {
    auto* combo = qobject_cast<QComboBox*>(w);
    if (!combo) return;
    int h = std::max(combo->sizeHint().height(), u.y(rowHeight));
    int centre = u.y(y) + u.y(rowHeight) / 2;
    combo->setGeometry(combo->x(), centre - h / 2, combo->width(), h);
    combo->setMaxVisibleItems(std::max(1, combo->count()));
}

// A label left of the margin, 4 dialog units, is moved right onto it. Empty labels and
// word-wrapped labels are left alone.
void Dlg_fitLabels(QWidget* dlg, const DlgUnits& u) {
    const int margin = u.x(4);
    const auto kids = dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QLabel* l : dlg->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (l->x() >= margin || l->text().isEmpty() || l->wordWrap()) continue;
        int lack = margin - l->x();
        QRect old = l->geometry();
        // The label keeps the dialog's font; the field beside it on its row
        // starts later and gives up the room.
        for (QWidget* w : kids) {
            QRect g = w->geometry();
            // A widget gives up room when it starts right of the label, no more than margin plus
            // lack past the label's end, and overlaps the label vertically. Its left edge moves
            // right by lack and its right edge stays, so it narrows.
            if (w == l || g.left() <= old.right() || g.left() > old.right() + margin + lack ||
                g.bottom() < old.top() || g.top() > old.bottom())
                continue;
            w->setGeometry(g.adjusted(lack, 0, 0, 0));
        }
        l->setGeometry(old.translated(lack, 0));
    }
}

// Lays the widgets out right to left, ending at right, with gap between them. A null entry is
// skipped with no gap. With right 300, gap 8 and widths 60 and 40, the last widget starts at 260
// and the first at 192.
void ButtonRow_place(std::initializer_list<QWidget*> leftToRight, int right, int gap) {
    std::vector<QWidget*> row(leftToRight);
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        if (!*it) continue;
        (*it)->move(right - (*it)->width(), (*it)->y());
        right = (*it)->x() - gap;
    }
}

// Exact, case-insensitive match of the host name alone; OK_Action strips any port first.
bool SmtpHost_isWebMail(const QString& host) {
    for (const char* name : kWebMailSmtp)
        if (host.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Columns in reference pixels: the address runs from 2 to 150 and the forward-to address from 162
// to 310, both scaled to the font.
AcctColumns AcctColumns_for(const DlgUnits& u) { return {u.px(2), u.px(150), u.px(162), u.px(310)}; }

QPixmap AcctArrow_bitmap(const DlgUnits& u) {
    // Drawn in reference pixels (a 167 x 15 picture for rows 13 high), then
    // scaled to the dialog's font.
    QPixmap pm(std::max(1, u.px(167)), std::max(1, u.py(15)));
    pm.fill(Qt::white);
    QPainter p(&pm);
    // Scaling by px(1000)/1000 keeps a fractional factor that rounding px(1) would lose.
    p.scale(u.px(1000) / 1000.0, u.py(1000) / 1000.0);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // The bar and the triangle make an arrow from x 152 to 160, in the gap between the address
    // column, which ends at 150, and the forward column, which starts at 162.
    p.drawRect(QRectF(152, 5.5, 4, 2));
    p.drawPolygon(QPolygonF({QPointF(156, 3), QPointF(160, 6.5), QPointF(156, 10)}));
    // Painting ends before the pixmap is returned.
    p.end();
    return pm;
}

// ---------------------------------------------------------------------------
// The two forward-to fields

void FwdFields_textChange(FwdFields& f, QWidget* changed) {
    // fieldSync breaks the loop: setting the other field's text fires that field's textChanged,
    // which returns here at once.
    if (f.fieldSync || !f.single || !f.multi) return;
    QWidget* other = changed == f.single ? static_cast<QWidget*>(f.multi) : f.single;
    QString text = fieldTextOf(changed);
    // A change in the hidden field is copied, with its selection, to the shown field, so the
    // visible field always holds the current text.
    if (changed->isHidden() && !other->isHidden()) {
        int anchor, pos;
        getSel(changed, &anchor, &pos);
        f.fieldSync = true;
        setFieldText(other, text);
        setSel(other, anchor, pos);
        f.fieldSync = false;
    }
    bool comma = text.contains(QLatin1Char(','));
    if (!f.multiLine && comma) {
        f.multiLine = true;
        FwdFields_set(f);
    } else if (f.multiLine && !comma) {
        f.multiLine = false;
        FwdFields_set(f);
    }
}

void FwdFields_set(FwdFields& f) {
    if (!f.dlg || !f.single || !f.multi) return;
    // The target height is the original height, plus extra while multi-line. delta is signed, so
    // shrinking moves the widgets below back up.
    int target = f.initialHeight + (f.multiLine ? f.extra : 0);
    int delta = target - f.dlg->height();
    if (delta != 0) {
        // The frame is read before the resize, so the check below starts from the old top.
        QRect frame = f.dlg->frameGeometry();
        f.dlg->setFixedSize(f.dlg->width(), target);
        for (QWidget* w : f.below)
            if (w) w->move(w->x(), w->y() + delta);
        if (f.multiLine && f.dlg->isVisible()) {
            // Keep the grown dialog inside the work area: move it up, but
            // not above the work area's top.
            QRect work = Screen_workArea(frame.center());
            // With a frame top of 600, a height of 400, a delta of 60 and a work-area bottom of
            // 1000, the bottom would be 1060. That is 60 over, so the dialog moves up to 540, but
            // never above the work-area top.
            int bottom = frame.top() + frame.height() + delta;
            int over = bottom - (work.y() + work.height());
            if (over > 0) {
                int newTop = std::max(work.y(), frame.top() - over);
                f.dlg->move(f.dlg->x(), f.dlg->y() + newTop - frame.top());
            }
        }
    }

    // Text, selection and focus pass from the field being hidden to the field being shown.
    QWidget* from = f.multiLine ? static_cast<QWidget*>(f.single) : f.multi;
    QWidget* to = f.multiLine ? static_cast<QWidget*>(f.multi) : f.single;
    bool hadFocus = f.dlg->focusWidget() == from;
    int anchor, pos;
    getSel(from, &anchor, &pos);
    QString text = fieldTextOf(from);
    from->hide();
    // fieldSync keeps the text set here from calling back into FwdFields_textChange.
    f.fieldSync = true;
    setFieldText(to, text);
    f.fieldSync = false;
    to->show();
    // The label's mnemonic leads to the field that shows.
    for (QLabel* l : f.dlg->findChildren<QLabel*>())
        if (l->buddy() == from) l->setBuddy(to);
    // The selection is carried over only when the hidden field had the focus.
    if (hadFocus) {
        to->setFocus(Qt::OtherFocusReason);
        setSel(to, anchor, pos);
    }
}

QString FwdFields_text(const FwdFields& f) {
    // multiLine decides which of the two fields holds the current text.
    if (f.multiLine && f.multi) return f.multi->toPlainText();
    return f.single ? f.single->text() : QString();
}

void FwdFields_watchEnter(FwdFields& f) {
    // The filter is parented to the field, so it is deleted with the field.
    if (f.multi && f.dlg) f.multi->installEventFilter(new EnterToDefault(f.dlg, f.multi));
}

namespace {

// Qt's line breaking sees no break after a comma that a letter follows, so
// "a@x.net,b@y.net" would wrap anywhere. A line that ends inside an address
// is laid out again to end after the last comma on it.
class CommaBreakLayout : public QPlainTextDocumentLayout {
public:
    using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

    // When relayout moved a break, the block's line count and height may have changed. The size
    // change is announced before the updated rectangle is returned.
    QRectF blockBoundingRect(const QTextBlock& block) const override {
        QRectF r = QPlainTextDocumentLayout::blockBoundingRect(block);
        if (!block.isValid() || !relayout(block)) return r;
        // const_cast is needed because the signal is emitted from a const override.
        Q_EMIT const_cast<CommaBreakLayout*>(this)->documentSizeChanged(documentSize());
        return QPlainTextDocumentLayout::blockBoundingRect(block);
    }

private:
    // Where a line ending at end should end instead: after the last comma
    // on it when it ends inside a word, else -1.
    static int commaEnd(const QString& text, int start, int end) {
        // The last line of the block and an empty line are left as they are.
        if (end >= text.size() || end <= start) return -1;
        QChar last = text[end - 1];
        if (last == QLatin1Char(',') || last.isSpace() || text[end].isSpace()) return -1;
        int comma = text.lastIndexOf(QLatin1Char(','), end - 1);
        // A line with no comma on it keeps Qt's break.
        return comma >= start ? comma + 1 : -1;
    }

    static bool relayout(QTextBlock block) {
        QTextLayout* tl = block.layout();
        const QString text = block.text();
        bool needed = false;
        // First checks whether any line needs to move; if none does, Qt's layout stands untouched.
        for (int i = 0; i < tl->lineCount() && !needed; ++i) {
            QTextLine line = tl->lineAt(i);
            needed = commaEnd(text, line.textStart(), line.textStart() + line.textLength()) > 0;
        }
        if (!needed) return false;
        // The width and origin of the first line are reused for every new line.
        const qreal width = tl->lineAt(0).width();
        const QPointF origin = tl->lineAt(0).position();
        qreal y = origin.y();
        tl->beginLayout();
        // Each createLine starts where the previous line ended, so ending a line early pushes the
        // rest onto the next line.
        for (QTextLine line = tl->createLine(); line.isValid(); line = tl->createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(width);
            int end = commaEnd(text, line.textStart(), line.textStart() + line.textLength());
            // setNumColumns ends the line just after the comma while keeping its width.
            if (end > 0) line.setNumColumns(end - line.textStart(), width);
            line.setPosition(QPointF(origin.x(), y));
            y += line.height();
        }
        tl->endLayout();
        // The block's line count is updated so that the plain text layout counts the new lines.
        block.setLineCount(tl->lineCount());
        return true;
    }
};

}   // namespace

// Swaps in a document that uses the comma layout, copying the old document's font, text option and
// margin. The new document starts empty, so the constructor calls this before any text is set.
void FwdFields_breakAtCommas(FwdFields& f) {
    if (!f.multi) return;
    QTextDocument* old = f.multi->document();
    // The document is parented to the field, so it is deleted with the field.
    auto* doc = new QTextDocument(f.multi);
    doc->setDocumentLayout(new CommaBreakLayout(doc));
    doc->setDefaultFont(old->defaultFont());
    doc->setDefaultTextOption(old->defaultTextOption());
    doc->setDocumentMargin(old->documentMargin());
    f.multi->setDocument(doc);
}

// ---------------------------------------------------------------------------
// The dialog

PrefsForm::PrefsForm(QWidget* owner) : QDialog(owner) {
    traceLabel = "PrefsForm.Form_Open.Set up form";
    setObjectName(QStringLiteral("PrefsForm"));
    setWindowTitle(QStringLiteral("Preferences"));
    // The font is chosen from the owner and the dialog size, including the extra height the
    // multi-line field can add.
    setFont(Dlg_font(owner, kWidth, kHeight, kFwdListExtra));
    SetDialogIcon(this);
    // Dialog units come from this font, and every table position converts through u_.
    u_ = DlgUnits_fromFont(font());
    setFixedSize(u_.x(kWidth), u_.y(kHeight));
    // The controls must exist before any of the GetDlgItem lookups below.
    Dlg_build(this, kPrefsItems, kPrefsCount, u_);
    help_ = new HelpList(this, 18);
    // Labels are fitted before the buttons are placed; fitting may shift the fields beside them.
    Dlg_fitLabels(this, u_);
    // Add, Change and Delete end where the list ends.
    ButtonRow_place({GetDlgItem(this, IdAdd), GetDlgItem(this, IdChange), GetDlgItem(this, IdDelete)},
                    u_.x(189 + 38), u_.x(4));
    // OK and Cancel end at Cancel's table edge, 179 + 48 = 227 units.
    ButtonRow_place({GetDlgItem(this, 1), GetDlgItem(this, 2)}, u_.x(179 + 48), u_.x(4));

    // The list: rows of one fixed height, drawn here, dragged here.
    list_ = GetDlgItemAs<QListWidget>(this, IdAcctList);
    // The cast holds because the Custom entry for this id is created by makeAcctList.
    static_cast<AcctListFld*>(list_)->form = this;
    // 13 reference pixels, the row height the arrow bitmap is drawn for.
    rowHeight_ = u_.py(13);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setItemDelegate(new AcctItemDelegate(this));
    list_->setSpacing(0);
    // Only whole rows, as a list box of integral height shows them; counted
    // with the sunken edge such a list box has (2 reference pixels a side),
    // so that the list ends above the buttons under it.
    int frame = list_->frameWidth();
    // Example: a list 150 px high with a frame of 1, px(2)=2 and rows 26 high fits (150-4)/26 = 5
    // rows. It is then resized to 5*26+2 = 132.
    int rows = std::max(1, (list_->height() - 2 * std::max(frame, u_.px(2))) / rowHeight_);
    list_->resize(list_->width(), rows * rowHeight_ + 2 * frame);
    // The dialog filters the viewport's mouse events and handles selection, dragging and
    // double-clicks itself.
    list_->viewport()->installEventFilter(this);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { acctListFld_SelChange(); });

    dftFwd.dlg = this;
    dftFwd.single = GetDlgItemAs<QLineEdit>(this, IdDftFwd);
    dftFwd.multi = GetDlgItemAs<QPlainTextEdit>(this, IdDftFwdMulti);
    // The dialog starts single-line.
    dftFwd.multi->hide();
    // These widgets move down or up by the change in height when the multi-line field is switched
    // on or off.
    dftFwd.below = {GetDlgItem(this, 2),          GetDlgItem(this, 1),
                    GetDlgItem(this, IdAutoTime), GetDlgItem(this, IdAutoTimeLbl),
                    GetDlgItem(this, IdAutoFwd),  GetDlgItem(this, IdAutoGroup),
                    GetDlgItem(this, IdWatch),    GetDlgItem(this, IdNotify),
                    GetDlgItem(this, IdAutostart)};
    // Taken after setFixedSize; FwdFields_set measures every height change from it.
    dftFwd.initialHeight = height();
    dftFwd.extra = u_.py(kFwdListExtra);
    FwdFields_watchEnter(dftFwd);
    // Must run before any text reaches the multi-line field, since the swap starts an empty
    // document.
    FwdFields_breakAtCommas(dftFwd);
    connect(dftFwd.single, &QLineEdit::textChanged, this, [this] { dftFwdFld_TextChange(dftFwd.single); });
    connect(dftFwd.multi, &QPlainTextEdit::textChanged, this, [this] { dftFwdFld_TextChange(dftFwd.multi); });

    auto button = [this](int id) { return GetDlgItemAs<QPushButton>(this, id); };
    connect(button(IdSmtpOptions), &QPushButton::clicked, this, [this] { SmtpOptions_Action(); });
    connect(button(IdAdd), &QPushButton::clicked, this, [this] { Add_Action(); });
    connect(button(IdChange), &QPushButton::clicked, this, [this] { Change_Action(); });
    connect(button(IdDelete), &QPushButton::clicked, this, [this] { Delete_Action(); });
    connect(button(1), &QPushButton::clicked, this, [this] { OK_Action(); });
    connect(button(2), &QPushButton::clicked, this, [this] { Cancel_Action(); });
    connect(GetDlgItemAs<QCheckBox>(this, IdAutoFwd), &QCheckBox::clicked, this,
            [this] { autoFwd_Action(); });

    // A single timer drives the auto-scroll during a drag; startScroll changes its interval with
    // the speed.
    scrollTimer_ = new QTimer(this);
    connect(scrollTimer_, &QTimer::timeout, this, [this] { scrollTimer_Tick(); });

    Form_Open();
}

PrefsForm::~PrefsForm() {
    traceLabel = "PrefsForm";
    trace("PrefsForm WM_DESTROY");
}

// Help follows this list; 1610, the multi-line field, comes right after the single-line one.
void PrefsForm::HelpInit() {
    traceLabel = "PrefsForm.HelpInit";
    Dlg_helpInit(help_, this, kPrefsItems, kPrefsCount,
                 {1601, 1602, 1603, 1604, 1605, 1606, 1607, 1608, 1609, 1610, 1612, 1613, 1614, IdWatch,
                  IdNotify, IdAutostart, 1, 2});
}

void PrefsForm::Form_Open() {
    traceLabel = "PrefsForm.Form_Open.Set up form";
    HelpInit();
    // Mask bitmap of the arrow, drawn at the start of each row.
    arrow_ = MakeMaskBitmap(AcctArrow_bitmap(u_));
    trace("hbmpListArrow ptr is %p", static_cast<const void*>(&arrow_));
    // Set by Delete; OK then sets reorgIndex.
    acctDeleted = false;
    dftFwd.multiLine = false;
    // No automatic run may start while the settings are being edited.
    if (globals.timerSet) KillAutoTimer();

    traceLabel = "PrefsForm.Form_Open.Get SMTP info";
    GetDlgItemAs<QLineEdit>(this, IdSmtpHost)->setText(fromG(globals.prefs_SMTPHost));
    smtpOptions.secure = globals.prefs_smtpSecure;
    smtpOptions.auth = fromG(globals.prefs_smtpAuth);
    smtpOptions.login = fromG(globals.prefs_smtpLogin);
    smtpOptions.oauth = fromG(globals.prefs_smtpOAuth);
    smtpOptions.token = fromG(globals.prefs_smtpToken);
    smtpOptions.vfy = globals.prefs_smtpVfy != 0;
    smtpOptions.from = fromG(globals.prefs_smtpFrom);

    traceLabel = "PrefsForm.Form_Open.Set the mail accounts";
    // Accounts fill the slots from 0; the first slot with an empty address ends the list.
    for (int slot = 0; slot < kMaxAccounts; ++slot) {
        if (!*nz(globals.prefs_acctAddr[slot])) break;
        QStringList f;
        // Row fields are kept in this order, and setAcctRow pads the row to AcctFieldCount. The
        // second field is left empty here.
        f << fromG(globals.prefs_acctAddr[slot]) << QString() << fromG(globals.prefs_acctFwd[slot])
          << fromG(globals.prefs_acctPass[slot]) << fromG(globals.prefs_acctPop[slot])
          << fromG(globals.prefs_acctUser[slot]) << fromG(globals.prefs_acctLeave[slot])
          << fromG(globals.prefs_acctSecure[slot]) << fromG(globals.prefs_acctEnable[slot])
          << fromG(globals.prefs_acctType[slot]) << fromG(globals.prefs_acctOAuth[slot])
          << fromG(globals.prefs_acctToken[slot]);
        setAcctRow(appendAcctRow(), f);
    }
    trace("list item height is %i", rowHeight_);
    // No drag is in progress at opening.
    drag_ = Drag();

    traceLabel = "PrefsForm.Form_Open.Set the default forward address";
    dftFwd.fieldSync = false;
    dftFwd.single->setText(fromG(globals.prefs_dftFwd));

    traceLabel = "PrefsForm.Form_Open.Set the auto-forward values";
    GetDlgItemAs<QCheckBox>(this, IdAutoFwd)->setChecked(str_toBool(nz(globals.prefs_autoFwd)));
    // Enables the interval field and its label to match the checkbox.
    SetAutoTime();
    GetDlgItemAs<QLineEdit>(this, IdAutoTime)->setText(fromG(globals.prefs_autoTime));
    GetDlgItemAs<QCheckBox>(this, IdNotify)->setChecked(globals.prefs_notify != 0);
    GetDlgItemAs<QCheckBox>(this, IdWatch)->setChecked(globals.prefs_watch != 0);
    // Remembered so that setAutostart acts only when the box has changed.
    autostartShown_ = autostart_exists();
    GetDlgItemAs<QCheckBox>(this, IdAutostart)->setChecked(autostartShown_);
    setEditButtons();
    // The settings path goes whole on a line of its own (the label would
    // break it anywhere): the home folder as "~", a long path shortened in
    // the middle; the whole path in the tooltip.
    auto* whereLbl = GetDlgItemAs<QLabel>(this, IdSecretsWhere);
    QString where = QString::fromStdString(prefs_secretsWhere());
    QString path = QString::fromStdString(settings_path());
    QString shown = path;
    QString home = QDir::homePath() + QLatin1Char('/');
    // The size test skips a root home: "/" plus "/" is "//", of size 2, and is not shortened.
    if (home.size() > 2 && shown.startsWith(home)) shown = QStringLiteral("~/") + shown.mid(home.size());
    QFontMetrics fm = whereLbl->fontMetrics();
    int room = whereLbl->contentsRect().width() - fm.horizontalAdvance(QLatin1Char(','));
    // Room is the label width less one comma's width; a path longer than that loses its middle.
    shown = fm.elidedText(shown, Qt::ElideMiddle, room);
    // The path with its leading space is replaced by a newline and the shortened path, so the path
    // starts a line. When the text lacks " " plus the path, it stays unchanged.
    whereLbl->setText(where.replace(QLatin1Char(' ') + path, QLatin1Char('\n') + shown));
    // The tooltip is empty when prefs_secretsKeyring is set.
    whereLbl->setToolTip(globals.prefs_secretsKeyring ? QString() : path);
}

void PrefsForm::changeEvent(QEvent* ev) {
    QDialog::changeEvent(ev);
    // Each time the dialog becomes active again, for instance after an account dialog closes, the
    // edit buttons are refreshed.
    if (ev->type() == QEvent::ActivationChange && isActiveWindow()) Form_Activate();
}

void PrefsForm::Form_Activate() {
    traceLabel = "PrefsForm.Form_Activate";
    setEditButtons();
}

// Escape and the window's close button go through Cancel, so Form_Close runs.
void PrefsForm::reject() { Cancel_Action(); }

void PrefsForm::Cancel_Action() {
    traceLabel = "PrefsForm.Cancel_Action";
    Form_Close(QDialog::Rejected);
}

void PrefsForm::Form_Close(int result) {
    traceLabel = "PrefsForm.Form_Close";
    // Runs only once; a second call returns here.
    if (closed_) return;
    closed_ = true;
    // The scroll timer and the drag state are cleared before the dialog ends.
    stopScroll();
    drag_ = Drag();
    done(result);
    // While the application is ending, no timer, status or tray update follows.
    if (globals.appEnding.load() != 0) return;
    if (mainWnd) {
        // The next-check text belongs to the timer as it was; SetAutoTimer
        // appends a fresh one.
        QLabel* status = mainWnd->statusLabel();
        QString text = status->text();
        // "Idle (next check in 5 minutes)" becomes "Idle"; a text without " (" is kept.
        int cut = static_cast<int>(text.indexOf(QStringLiteral(" (")));
        if (cut >= 0) status->setText(text.left(cut));
        MainForm_showIdle();
    }
    // The timer is set again only when automatic forwarding is on, after Cancel too, since
    // Form_Open stopped it.
    if (str_toBool(nz(globals.prefs_autoFwd))) SetAutoTimer();
    Watching_update();
    SetTrayTipFromStatus();
}

// ---------------------------------------------------------------------------
// Account rows

int PrefsForm::rowCount() const { return list_->count(); }

int PrefsForm::selectedRow() const {
    const QList<QListWidgetItem*> sel = list_->selectedItems();
    return sel.isEmpty() ? -1 : list_->row(sel.first());
}

QStringList PrefsForm::acctRow(int row) const {
    QListWidgetItem* it = list_->item(row);
    // A missing row gives an empty list, and the list is padded so that every field constant
    // indexes within range.
    QStringList f = it ? it->data(Qt::UserRole).toStringList() : QStringList();
    while (f.size() < AcctFieldCount) f << QString();
    return f;
}

void PrefsForm::setAcctRow(int row, const QStringList& fields) {
    QListWidgetItem* it = list_->item(row);
    if (!it) return;
    QStringList f = fields;
    while (f.size() < AcctFieldCount) f << QString();
    it->setText(f[AcctAddr]);   // for keyboard search and screen readers; the row is drawn here
    it->setData(Qt::UserRole, f);
}

int PrefsForm::appendAcctRow() {
    auto* it = new QListWidgetItem();
    // Starts with empty data; the caller fills it through setAcctRow.
    it->setData(Qt::UserRole, QStringList());
    list_->addItem(it);
    return list_->count() - 1;
}

void PrefsForm::selectRow(int row) {
    // Any row out of range, -1 included, clears the selection.
    if (row < 0 || row >= list_->count()) {
        list_->clearSelection();
        return;
    }
    list_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

// With ScrollPerItem, the scroll bar's value is the index of the first visible row.
int PrefsForm::topIndex() const { return list_->verticalScrollBar()->value(); }

// At least one row, even in a viewport shorter than a row.
int PrefsForm::visibleRows() const { return std::max(1, list_->viewport()->height() / rowHeight_); }

void PrefsForm::setEditButtons() {
    traceLabel = "PrefsForm.setEditButtons";
    QWidget* focus = focusWidget();
    auto* add = GetDlgItemAs<QPushButton>(this, IdAdd);
    auto* change = GetDlgItemAs<QPushButton>(this, IdChange);
    auto* del = GetDlgItemAs<QPushButton>(this, IdDelete);
    // Add is allowed only below kMaxRows rows.
    bool canAdd = rowCount() < kMaxRows;
    bool selected = selectedRow() >= 0;
    add->setEnabled(canAdd);
    // A disabled button points to a different help topic than an enabled one.
    SetHelpId(help_, add, canAdd ? 2120 : 2130);
    change->setEnabled(selected);
    SetHelpId(help_, change, selected ? 2140 : 2150);
    del->setEnabled(selected);
    SetHelpId(help_, del, selected ? 2160 : 2170);
    // When the focus sits on a button that has just been disabled, the focus moves to the list and
    // OK becomes the default again, so Enter still has a target.
    for (QPushButton* b : {add, change, del})
        if (focus == b && !b->isEnabled()) {
            list_->setFocus(Qt::OtherFocusReason);
            b->setDefault(false);
            GetDlgItemAs<QPushButton>(this, 1)->setDefault(true);
        }
}

void PrefsForm::acctListFld_SelChange() {
    traceLabel = "PrefsForm.acctListFld_SelChange";
    setEditButtons();
}

void PrefsForm::acctListFld_DoubleClick() {
    traceLabel = "PrefsForm.acctListFld_DoubleClick";
    Change_Action();
}

void PrefsForm::Add_Action() {
    traceLabel = "PrefsForm.Add_Action";
    if (rowCount() >= kMaxRows) return;
    // globals.acctFormMode is set before the account dialog is built: 0 here, 1 for Change.
    globals.acctFormMode = 0;
    AcctForm form(this);
    Dialog_exec(&form);
    // The row count or selection may have changed in the account dialog.
    setEditButtons();
}

void PrefsForm::Change_Action() {
    traceLabel = "PrefsForm.Change_Action";
    if (selectedRow() < 0) return;
    globals.acctFormMode = 1;
    AcctForm form(this);
    Dialog_exec(&form);
    setEditButtons();
}

void PrefsForm::Delete_Action() {
    traceLabel = "PrefsForm.Delete_Action";
    int row = selectedRow();
    if (row < 0) return;
    acctDeleted = true;
    // takeItem detaches the row and delete frees it.
    delete list_->takeItem(row);
    list_->clearSelection();
    // The current row is cleared as well, so no row keeps the keyboard focus.
    list_->setCurrentRow(-1);
    setEditButtons();
}

void PrefsForm::SmtpOptions_Action() {
    traceLabel = "PrefsForm.SmtpOptions_Action";
    // The SMTP dialog edits smtpOptions; globals change only in OK_Action.
    SMTPForm form(this, &smtpOptions);
    Dialog_exec(&form);
}

void PrefsForm::autoFwd_Action() {
    traceLabel = "PrefsForm.autoFwd_Action";
    SetAutoTime();
}

void PrefsForm::SetAutoTime() {
    traceLabel = "PrefsForm.SetAutoTime";
    bool on = GetDlgItemAs<QCheckBox>(this, IdAutoFwd)->isChecked();
    GetDlgItem(this, IdAutoTimeLbl)->setEnabled(on);
    GetDlgItem(this, IdAutoTime)->setEnabled(on);
}

void PrefsForm::dftFwdFld_TextChange(QWidget* changed) {
    traceLabel = "PrefsForm.dftFwdFld_TextChange";
    FwdFields_textChange(dftFwd, changed);
}

void PrefsForm::setDftFwdFld() {
    traceLabel = "PrefsForm.setDftFwdFld";
    FwdFields_set(dftFwd);
}

// ---------------------------------------------------------------------------
// Drawing a row

void PrefsForm::acctListFld_Paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) {
    // An invalid index draws an empty row.
    bool exists = index.isValid();
    QStringList f = exists ? index.data(Qt::UserRole).toStringList() : QStringList();
    // Empty rows and rows whose enable field reads true use the normal text colour; disabled
    // accounts use the disabled colour.
    bool enabledAcct = !exists || textBool(rowField(f, AcctEnable));
    bool grayed = !(opt.state & QStyle::State_Enabled) || !list_->isEnabled();
    bool selected = (opt.state & QStyle::State_Selected) != 0;
    const QPalette& pal = list_->palette();

    QColor bg, fg;
    // Selected rows take the active highlight while the list has focus and the inactive one
    // otherwise. A grayed list shows no selection.
    if (selected && !grayed) {
        if (list_->hasFocus()) {
            bg = pal.color(QPalette::Active, QPalette::Highlight);
            fg = pal.color(QPalette::Active, QPalette::HighlightedText);
        } else {
            bg = pal.color(QPalette::Inactive, QPalette::Highlight);
            fg = pal.color(QPalette::Inactive, QPalette::HighlightedText);
        }
    } else if (!enabledAcct || grayed) {
        bg = pal.color(QPalette::Base);
        fg = pal.color(QPalette::Disabled, QPalette::Text);
    } else {
        bg = pal.color(QPalette::Base);
        fg = pal.color(QPalette::Text);
    }

    p->save();
    // Clipped to the row, so neither the arrow nor the text spills into the next row.
    p->setClipRect(opt.rect);
    p->fillRect(opt.rect, bg);
    if (exists) {
        p->drawPixmap(opt.rect.topLeft(), arrow_);
        AcctColumns c = AcctColumns_for(u_);
        QFontMetrics fm(list_->font());
        p->setFont(list_->font());
        p->setPen(fg);
        auto column = [&](int left, int right, const QString& text) {
            // Column positions are relative to the row's left edge; the text is elided at the
            // right to fit.
            QRect r(opt.rect.left() + left, opt.rect.top(), right - left, opt.rect.height());
            p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                        fm.elidedText(oneLine(text), Qt::ElideRight, r.width()));
        };
        column(c.addrLeft, c.addrRight, rowField(f, AcctAddr));
        column(c.fwdLeft, c.fwdRight, rowField(f, AcctFwd));
    }
    // The focus rectangle is drawn only while the list itself has the focus.
    if ((opt.state & QStyle::State_HasFocus) && list_->hasFocus()) {
        QStyleOptionFocusRect fo;
        fo.initFrom(list_);
        fo.rect = opt.rect;
        fo.backgroundColor = bg;
        list_->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fo, p, list_);
    }
    p->restore();
}

void PrefsForm::drawInsertMarker(QPainter* p) {
    if (!drag_.dragging || drag_.insertIndex < 0) return;
    // The marker sits on the border above row insertIndex, in viewport coordinates. With
    // insertIndex 3, top row 1 and rows 26 high, y is 51.
    int y = (drag_.insertIndex - topIndex()) * rowHeight_ - 1;
    int left = 0, right = list_->viewport()->width();
    p->save();
    p->setPen(Qt::NoPen);
    p->setBrush(Qt::black);
    p->fillRect(QRect(left, y, right - left, 2), Qt::black);
    // Triangles at both ends point inward, onto the line.
    p->drawPolygon(
        QPolygon({QPoint(left, y - 3), QPoint(left + 3, y), QPoint(left + 3, y + 1), QPoint(left, y + 4)}));
    p->drawPolygon(QPolygon({QPoint(right - 1, y - 3), QPoint(right - 4, y), QPoint(right - 4, y + 1),
                             QPoint(right - 1, y + 4)}));
    p->restore();
}

// ---------------------------------------------------------------------------
// Dragging rows

bool PrefsForm::eventFilter(QObject* obj, QEvent* ev) {
    if (list_ && obj == list_->viewport()) {
        switch (ev->type()) {
            case QEvent::MouseButtonPress: {
                auto* me = static_cast<QMouseEvent*>(ev);
                // A left press is handled here; the return value tells whether the event was
                // consumed.
                if (me->button() == Qt::LeftButton) return acctListFld_MouseDown(me->position().toPoint());
                // A right click asks for help; it does not select a row.
                if (me->button() == Qt::RightButton) return true;
                break;
            }
            case QEvent::MouseMove: {
                auto* me = static_cast<QMouseEvent*>(ev);
                // Outside a drag, moves are swallowed so that the list does not change the
                // selection while the mouse moves.
                if (drag_.dragging) return acctListFld_MouseMove(me->position().toPoint());
                return true;   // no hover selection of the list's own
            }
            case QEvent::MouseButtonRelease: {
                auto* me = static_cast<QMouseEvent*>(ev);
                if (me->button() == Qt::LeftButton) return acctListFld_MouseUp(me->position().toPoint());
                break;
            }
            case QEvent::MouseButtonDblClick: {
                auto* me = static_cast<QMouseEvent*>(ev);
                if (me->button() != Qt::LeftButton || rowCount() == 0) break;
                // Row from y and the scroll position: y 60, rows 26 high and top row 2 give row 4.
                int row = me->position().toPoint().y() / rowHeight_ + topIndex();
                if (row >= 0 && row < rowCount()) {
                    selectRow(row);
                    acctListFld_DoubleClick();
                }
                // A double-click is consumed even below the last row.
                return true;
            }
            default:
                break;
        }
    }
    return QDialog::eventFilter(obj, ev);
}

bool PrefsForm::acctListFld_MouseDown(const QPoint& p) {
    traceLabel = "PrefsForm.acctListFld_MouseDown";
    // In an empty list, the press goes on to the list itself.
    if (rowCount() == 0) return false;
    list_->setFocus(Qt::MouseFocusReason);
    if (p.y() < 0) return true;
    int row = p.y() / rowHeight_ + topIndex();
    // A click below the last row only takes the focus.
    if (row >= rowCount()) return true;
    selectRow(row);
    // The press arms a drag; insertIndex stays -1 until the pointer moves.
    drag_.dragging = true;
    drag_.last = p;
    drag_.insertIndex = -1;
    return true;
}

bool PrefsForm::acctListFld_MouseMove(const QPoint& p) {
    if (!drag_.dragging) return false;
    // Moves under 4 pixels on both axes since the last handled point are ignored.
    if (std::abs(p.x() - drag_.last.x()) < kDragSlop && std::abs(p.y() - drag_.last.y()) < kDragSlop)
        return true;
    drag_.last = p;
    QRect client = list_->viewport()->rect();
    if (client.contains(p)) {
        int index = p.y() / rowHeight_ + topIndex();
        // The lower half of a row means inserting after it: y 40 with rows 26 high gives 1, and 40
        // % 26 = 14 > 13 makes it 2.
        if (p.y() % rowHeight_ > rowHeight_ / 2) ++index;
        stopScroll();
        // The clamp allows rowCount, which means after the last row.
        setInsertIndex(std::clamp(index, 0, rowCount()));
    } else if (p.x() < 0 || p.x() >= client.width()) {
        stopScroll();
        setInsertIndex(-1);
    } else if (p.y() < 0) {
        // Above the list, scrolling is slow within 21 pixels of the top edge and fast beyond.
        startScroll(-p.y() < kSlowZone ? -1 : -2);
    } else {
        // Distance below the bottom edge, counted from 1 on the first pixel outside.
        int dist = p.y() - client.height() + 1;
        startScroll(dist < kSlowZone ? 1 : 2);
    }
    return true;
}

bool PrefsForm::acctListFld_MouseUp(const QPoint&) {
    traceLabel = "PrefsForm.acctListFld_MouseUp";
    if (!drag_.dragging) return false;
    stopScroll();
    int index = drag_.insertIndex;
    drag_.dragging = false;
    setInsertIndex(-1);
    int from = selectedRow();
    // A drop with no marker, or with no selected row, moves nothing.
    if (index < 0 || from < 0) return true;
    QListWidgetItem* it = list_->takeItem(from);
    // Taking the row out shifts the later positions up by one, so moving row 1 to insert index 4
    // puts it at 3.
    if (index > from) --index;
    list_->insertItem(index, it);
    selectRow(index);
    acctListFld_SelChange();
    return true;
}

void PrefsForm::startScroll(int dir) {
    // The same direction keeps the running timer; a change of direction or speed restarts it.
    if (dir == drag_.scrollDir) return;
    bool starting = drag_.scrollDir == 0;
    drag_.scrollDir = dir;
    drag_.scrollDelay = std::abs(dir) == 1 ? kSlowDelay : kFastDelay;
    scrollTimer_->start(drag_.scrollDelay);
    // On starting, the marker goes to the edge of the visible rows: the top row when scrolling up,
    // or just past the last visible row, at most rowCount, when scrolling down.
    if (starting) setInsertIndex(dir < 0 ? topIndex() : std::min(topIndex() + visibleRows(), rowCount()));
}

void PrefsForm::stopScroll() {
    if (scrollTimer_) scrollTimer_->stop();
    drag_.scrollDir = 0;
    drag_.scrollDelay = 0;
}

void PrefsForm::scrollTimer_Tick() {
    int dir = drag_.scrollDir;
    if (dir == 0 || !drag_.dragging) return;
    int top = topIndex();
    // Scrolling stops at either end of the list.
    if (dir < 0 && top == 0) return;
    if (dir > 0 && top + visibleRows() >= rowCount()) return;
    top += dir < 0 ? -1 : 1;
    list_->verticalScrollBar()->setValue(top);
    setInsertIndex(dir < 0 ? topIndex() : std::min(topIndex() + visibleRows(), rowCount()));
    list_->viewport()->update();
}

void PrefsForm::setInsertIndex(int index) {
    // Repaints only on a change.
    if (index == drag_.insertIndex) return;
    drag_.insertIndex = index;
    list_->viewport()->update();
}

// ---------------------------------------------------------------------------
// OK

void PrefsForm::OK_Action() {
    traceLabel = "PrefsForm.OK_Action";
    // The worker reads these settings without locks and holds pointers into
    // them; they must not change under a run (one may have been started from
    // the tray while the dialog was open).
    if (globals.threadRunning.load() == 1) {
        ShowAlert("Caution", "-1", "The settings can not be changed while mail is being forwarded.",
                  "Press OK again when the current check has ended.");
        return;
    }

    // An empty interval is allowed and is saved as 15.
    QString interval = FieldText(GetItemText(this, IdAutoTime));
    if (!interval.isEmpty()) {
        bool ok = false;
        int minutes = interval.toInt(&ok, 10);
        if (!ok || minutes < 10 || minutes > 9999) {
            ShowAlert("Stop", "-1", "The Time Interval value is invalid.",
                      "Enter a number between 10 and 9999.");
            return;
        }
    }

    QString host = FieldText(GetItemText(this, IdSmtpHost));
    if (!bSocket_serverPortOk(host.toUtf8().constData())) {
        std::string err =
            "The Outgoing Mail Server (SMTP) \"" + host.toStdString() + "\" has an invalid port.";
        ShowAlert("Stop", "-1", err.c_str(),
                  "A port is a number from 1 to 65535. Leave it out to use the usual port.");
        GetDlgItem(this, IdSmtpHost)->setFocus(Qt::OtherFocusReason);
        return;
    }
    QString dftFwdText = FieldText(FwdFields_text(dftFwd));
    QByteArray dftFwdBytes = dftFwdText.toUtf8();
    const char* bad;
    size_t badLen;
    // bad and badLen point into dftFwdBytes, which is still alive when the message is built.
    if (smtp_findBadAddress(dftFwdBytes.constData(), &bad, &badLen)) {
        std::string err = "The forward-to address \"" + std::string(bad, badLen) + "\" cannot be used.";
        ShowAlert("Stop", "-1", err.c_str(), kAddressRule);
        (dftFwd.multiLine ? static_cast<QWidget*>(dftFwd.multi) : dftFwd.single)
            ->setFocus(Qt::OtherFocusReason);
        return;
    }

    // Only the part before any colon is tested, so "smtp.gmail.com:587" still matches.
    QString hostName = host.section(QLatin1Char(':'), 0, 0);
    if (SmtpHost_isWebMail(hostName)) {
        QByteArray err = (QStringLiteral("The SMTP server name you have entered (") + hostName +
                          QStringLiteral(") will not forward mail properly."))
                             .toUtf8();
        int reply = ShowAlert("Stop", "Preferences, Continue", err.constData(),
                              "Normally, you should use the SMTP server provided by your Internet "
                              "Service Provider (ISP) for outgoing mail.");
        // Saving goes on only for reply 2, the second button named; any other reply leaves the
        // dialog open.
        if (reply != 2) return;
    }

    auto& g = globals;
    // prefsChanged stays set while the globals are rewritten and is cleared after the save.
    g.prefsChanged = 1;
    if (acctDeleted) g.reorgIndex = 1;
    Globals_setText(&g.prefs_SMTPHost, host);
    trace("globals->prefs_SMTPHost = %s", nz(g.prefs_SMTPHost));
    g.prefs_smtpSecure = smtpOptions.secure;
    trace("globals->prefs_smtpSecure = %i", g.prefs_smtpSecure);
    Globals_setText(&g.prefs_smtpAuth, smtpOptions.auth);
    trace("globals->prefs_smtpAuth = %s", nz(g.prefs_smtpAuth));
    Globals_setText(&g.prefs_smtpLogin, smtpOptions.login);
    Globals_setText(&g.prefs_smtpOAuth, smtpOptions.oauth);
    Globals_setText(&g.prefs_smtpToken, smtpOptions.token);
    traceSecret("globals->prefs_smtpLogin = %s", smtpOptions.login);
    Globals_setText(&g.prefs_smtpFrom, smtpOptions.from);
    trace("globals->prefs_smtpFrom = %s", nz(g.prefs_smtpFrom));
    g.prefs_smtpVfy = smtpOptions.vfy ? 1 : 0;
    trace("globals->prefs_smtpVfy = %i", g.prefs_smtpVfy);

    // At most kMaxAccounts rows are saved. Slots past the last row get empty strings, so a deleted
    // account leaves nothing behind.
    int rows = std::min(rowCount(), static_cast<int>(kMaxAccounts));
    trace("acctListFld ListCount = %i", rows - 1);
    for (int slot = 0; slot < kMaxAccounts; ++slot) {
        QStringList f = slot < rows ? acctRow(slot) : QStringList();
        while (f.size() < AcctFieldCount) f << QString();
        if (slot < rows) trace("Account %i", slot);
        Globals_setText(&g.prefs_acctAddr[slot], f[AcctAddr]);
        Globals_setText(&g.prefs_acctUser[slot], f[AcctUser]);
        Globals_setText(&g.prefs_acctPass[slot], f[AcctPass]);
        Globals_setText(&g.prefs_acctPop[slot], f[AcctServer]);
        Globals_setText(&g.prefs_acctFwd[slot], f[AcctFwd]);
        Globals_setText(&g.prefs_acctLeave[slot], f[AcctLeave]);
        Globals_setText(&g.prefs_acctSecure[slot], f[AcctSecure]);
        Globals_setText(&g.prefs_acctEnable[slot], f[AcctEnable]);
        Globals_setText(&g.prefs_acctType[slot], f[AcctType]);
        Globals_setText(&g.prefs_acctOAuth[slot], f[AcctOAuth]);
        Globals_setText(&g.prefs_acctToken[slot], f[AcctToken]);
        if (slot < rows) {
            trace("prefs_acctAddr = %s", nz(g.prefs_acctAddr[slot]));
            trace("prefs_acctUser = %s", nz(g.prefs_acctUser[slot]));
            traceSecret("prefs_acctPass = %s", f[AcctPass]);
            trace("prefs_acctPop = %s", nz(g.prefs_acctPop[slot]));
            trace("prefs_acctFwd = %s", nz(g.prefs_acctFwd[slot]));
            trace("prefs_acctLeave = %s", nz(g.prefs_acctLeave[slot]));
            trace("prefs_acctSecure = %s", nz(g.prefs_acctSecure[slot]));
            trace("prefs_acctEnable = %s", nz(g.prefs_acctEnable[slot]));
            trace("prefs_acctType = %s", nz(g.prefs_acctType[slot]));
        }
    }

    Globals_setText(&g.prefs_dftFwd, dftFwdText);
    trace("prefs_dftFwd = %s", nz(g.prefs_dftFwd));
    bool autoFwd = GetDlgItemAs<QCheckBox>(this, IdAutoFwd)->isChecked();
    // Stored as "-1" for on and "0" for off; Form_Open reads it back through str_toBool.
    Globals_setText(&g.prefs_autoFwd, QString::fromLatin1(autoFwd ? "-1" : "0"));
    // An empty interval saves the default of 15 minutes.
    Globals_setText(&g.prefs_autoTime, interval.isEmpty() ? QStringLiteral("15") : interval);
    g.prefs_notify = GetDlgItemAs<QCheckBox>(this, IdNotify)->isChecked() ? 1 : 0;
    g.prefs_watch = GetDlgItemAs<QCheckBox>(this, IdWatch)->isChecked() ? 1 : 0;

    // Any nonzero result is a failure. Unstored secrets get the keyring message instead of the
    // general one.
    int rc = prefs_save();
    g.prefsChanged = 0;
    if (rc != 0 && prefs_unstoredSecrets() > 0) {
        ShowAlert("Stop", "-1", "A password could not be stored in the desktop keyring.",
                  "The keyring is locked or did not answer. Conveyo uses the new password until it ends; "
                  "unlock the keyring, then save the Preferences again.");
    } else if (rc != 0) {
        // The settings stay in effect for this session; say so rather than
        // let the user find them gone at the next start.
        std::string expl =
            "Conveyo uses the new settings until it ends. Check that this file "
            "can be written: " +
            settings_path();
        ShowAlert("Stop", "-1", "The settings could not be saved.", expl.c_str());
    }
    // Applied whether or not the save succeeded.
    setAutostart(GetDlgItemAs<QCheckBox>(this, IdAutostart)->isChecked());
    // The watchers hold the servers they were started with.
    Watching_restart();
    // Form_Close sets the timer again and refreshes the status and the tray tip.
    Form_Close(QDialog::Accepted);
}

// Only a change of the box touches the entry, so one the user edited by
// hand stays as it is.
void PrefsForm::setAutostart(bool on) {
    traceLabel = "PrefsForm.setAutostart";
    // On writes an entry for this program's path; off removes the entry. A failure only warns:
    // autostartShown_ is not changed and the dialog still closes.
    if (on == autostartShown_) return;
    if (on) {
        std::string program = QCoreApplication::applicationFilePath().toStdString();
        if (autostart_write(program) != 0) {
            std::string expl = "Check that this folder can be written: " + folders_autostart();
            ShowAlert("Stop", "-1", "Conveyo could not be set to start at login.", expl.c_str());
        }
    } else if (autostart_remove() != 0) {
        std::string expl = "Remove this file to keep Conveyo from starting at login: " + autostart_path();
        ShowAlert("Stop", "-1", "The start at login could not be turned off.", expl.c_str());
    }
}

// ---------------------------------------------------------------------------

int PrefsForm_Show(QWidget* owner) {
    traceLabel = "Main.Pref_Handler";
    // While a run is in progress, returns 0 without opening, as a cancel would.
    if (globals.threadRunning.load() == 1) return 0;   // the settings are in use by a run
    PrefsForm form(owner);
    // Returns 1 only when the dialog ended through OK.
    return Dialog_exec(&form) == QDialog::Accepted ? 1 : 0;
}
