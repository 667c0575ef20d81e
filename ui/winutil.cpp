// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/winutil.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextEdit>
#include <QUrl>
#include <QWhatsThis>

#include "engine/alert.h"
#include "foundation/trace.h"
#include "ui/helptext.h"

namespace {
// Name of the dynamic property that SetCtlId writes and CtlId reads; a widget without it has no
// control id.
constexpr const char* kCtlIdProperty = "ctlId";
// When set, WinPopUp hands each menu to this function and returns its result, and no menu is shown
// on screen.
PopupChooser popupChooser = nullptr;
}   // namespace

// ---------------------------------------------------------------------------
// Dialog units

int MulDiv(int a, int b, int c) {
    // A zero divisor gives -1 rather than dividing by zero.
    if (c == 0) return -1;
    // The product is formed in 64 bits, so two large ints cannot overflow before the division.
    long long p = static_cast<long long>(a) * b;
    long long half = std::llabs(static_cast<long long>(c)) / 2;
    // Rounds half away from zero on magnitudes, then applies the sign: MulDiv(7, 6, 4) is (42 + 2)
    // / 4 = 11 for 10.5, and MulDiv(-7, 6, 4) is -11.
    long long r = ((p < 0) != (c < 0)) ? -((std::llabs(p) + half) / std::llabs(c))
                                       : (std::llabs(p) + half) / std::llabs(c);
    return static_cast<int>(r);
}

// A horizontal dialog unit is a quarter of the average character width bx, rounded: with bx 7,
// x(4) is 7 and x(10) is 18.
int DlgUnits::x(int dlu) const { return MulDiv(dlu, bx, 4); }
// A vertical dialog unit is an eighth of the font height by: with by 16, y(8) is 16.
int DlgUnits::y(int dlu) const { return MulDiv(dlu, by, 8); }
QRect DlgUnits::rect(int l, int t, int w, int h) const { return QRect(x(l), y(t), x(w), y(h)); }
// Reference pixels scale by bx / 6 and by / 13, so a layout measured with a font of those metrics
// comes out unchanged, and larger fonts stretch it in proportion.
int DlgUnits::px(int ref) const { return MulDiv(ref, bx, 6); }
// Vertical reference pixels scale by by / 13: with by 26, py(21) is 42.
int DlgUnits::py(int ref) const { return MulDiv(ref, by, 13); }

DlgUnits DlgUnits_fromFont(const QFont& font) {
    QFontMetrics fm(font);
    // The width of all 52 letters divided by 26 is twice the average letter width, and (w / 26 +
    // 1) / 2 halves it with rounding: w 364 gives 14, then 7.
    int w = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DlgUnits u;
    // Both units are kept at least 1, so later scaling never collapses a control to zero size.
    u.bx = std::max(1, (w / 26 + 1) / 2);
    u.by = std::max(1, fm.height());
    return u;
}

// Starts from the application font and lowers it in 0.5 point steps until a dialog of widthDlu by
// heightDlu dialog units, plus extraRef reference pixels of height and the window frame, fits the
// work area of the owner's screen.
QFont Dlg_font(const QWidget* owner, int widthDlu, int heightDlu, int extraRef) {
    // Below this the text would be hard to read even on a screen of scale 2.
    constexpr qreal kSmallest = 6.0;
    QFont f = QApplication::font();
    // Without an owner the screen at the origin is used, or the primary screen when none is found
    // there.
    QRect work = Screen_workArea(owner ? owner->window()->geometry().center() : QPoint());
    QMargins m = Window_frame(owner ? owner->window() : nullptr);
    for (;;) {
        DlgUnits u = DlgUnits_fromFont(f);
        bool fits = u.x(widthDlu) + m.left() + m.right() <= work.width() &&
                    u.y(heightDlu) + u.py(extraRef) + m.top() + m.bottom() <= work.height();
        // Stops before the next step would go below kSmallest, so a 9 pt font that never fits ends
        // at 6 pt and is returned even though it overflows.
        if (fits || f.pointSizeF() - 0.5 < kSmallest) return f;
        f.setPointSizeF(f.pointSizeF() - 0.5);
    }
}

// ---------------------------------------------------------------------------
// Dialog tables

void SetCtlId(QWidget* w, int id) {
    if (!w) return;
    // The object name "ctl<id>" is set as well, so the control can also be found by name.
    w->setProperty(kCtlIdProperty, id);
    w->setObjectName(QStringLiteral("ctl%1").arg(id));
}

// Returns -1 for a null widget or one never given an id.
int CtlId(const QWidget* w) {
    if (!w) return -1;
    QVariant v = w->property(kCtlIdProperty);
    return v.isValid() ? v.toInt() : -1;
}

QWidget* GetDlgItem(const QWidget* form, int id) {
    if (!form) return nullptr;
    // The search is recursive and follows findChildren order, so with duplicate ids the first
    // match wins and controls inside group boxes are found too.
    const auto kids = form->findChildren<QWidget*>();
    for (QWidget* w : kids)
        if (CtlId(w) == id) return w;
    return nullptr;
}

namespace {

// Draws its text ended with "..." where it is too long for the label; the
// text itself stays whole (screen readers read that).
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Only the text is drawn, through the style so that enabled and disabled colours match other
    // labels; no frame or indent is painted.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QRect r = contentsRect();
        QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
        style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
    }
};

// A password field whose stored password is longer than the field: it opens
// at the password's start, and its text area ends where a whole dot does,
// so no dot shows cut at either edge.
class PasswordEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void showEvent(QShowEvent* ev) override {
        // A field opened without focus shows the start of the password rather than wherever the
        // cursor was left.
        if (!hasFocus()) setCursorPosition(0);
        fitDots();
        QLineEdit::showEvent(ev);
    }
    void resizeEvent(QResizeEvent* ev) override {
        fitDots();
        QLineEdit::resizeEvent(ev);
    }
    void changeEvent(QEvent* ev) override {
        // The dot's width depends on font and style, so the margin is worked out again whenever
        // either changes.
        if (ev->type() == QEvent::FontChange || ev->type() == QEvent::StyleChange) fitDots();
        QLineEdit::changeEvent(ev);
    }

private:
    void fitDots() {
        QStyleOptionFrame opt;
        initStyleOption(&opt);
        // The dot is the character the style uses for password echo; a zero width leaves the
        // margins alone.
        QChar dot(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &opt, this));
        qreal w = QFontMetricsF(font()).horizontalAdvance(dot);
        if (w <= 0) return;
        // QLineEdit draws its text 2 pixels inside its contents rectangle.
        constexpr int kInner = 2;
        QMargins m = textMargins();
        int area =
            style()->subElementRect(QStyle::SE_LineEditContents, &opt, this).width() - m.left() - kInner;
        // The right margin takes the leftover width that whole dots cannot fill: area 100 with
        // dots 7.5 wide holds 13 dots (97.5 pixels), so right becomes 100 - 97 = 3.
        int right = area - static_cast<int>(std::floor(area / w) * w);
        // The margins are set only when the value differs, so repeated resize and show events do
        // not reset them needlessly.
        if (right != m.right()) setTextMargins(m.left(), m.top(), right, m.bottom());
    }
};

// Turns one table row into a child widget of parent; a null text pointer is taken as empty text.
QWidget* makeControl(QWidget* parent, const DlgItem& it) {
    QString text = QString::fromUtf8(it.text ? it.text : "");
    switch (it.kind) {
        case CtlKind::Static:
        case CtlKind::StaticRight:
        case CtlKind::StaticCenter: {
            auto* l = new QLabel(text, parent);
            // Plain text keeps table text from being read as rich text markup.
            l->setTextFormat(Qt::PlainText);
            Qt::Alignment h = it.kind == CtlKind::StaticRight    ? Qt::AlignRight
                              : it.kind == CtlKind::StaticCenter ? Qt::AlignHCenter
                                                                 : Qt::AlignLeft;
            l->setAlignment(h | Qt::AlignTop);
            return l;
        }
        case CtlKind::StaticElided: {
            auto* l = new ElidedLabel(text, parent);
            l->setTextFormat(Qt::PlainText);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return l;
        }
        case CtlKind::Edit:
            return new QLineEdit(text, parent);
        case CtlKind::EditPassword: {
            auto* e = new PasswordEdit(text, parent);
            e->setEchoMode(QLineEdit::Password);
            return e;
        }
        case CtlKind::EditMulti: {
            auto* e = new QPlainTextEdit(text, parent);
            e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            e->setTabChangesFocus(true);
            return e;
        }
        case CtlKind::Button:
        case CtlKind::DefButton: {
            auto* b = new QPushButton(text, parent);
            // Every push button is auto-default so it can become the default while it has focus;
            // DefButton also starts as the dialog's default.
            b->setAutoDefault(true);
            if (it.kind == CtlKind::DefButton) b->setDefault(true);
            return b;
        }
        case CtlKind::CheckBox:
            return new QCheckBox(text, parent);
        case CtlKind::GroupBox:
            return new QGroupBox(text, parent);
        case CtlKind::ListBox:
            return new QListWidget(parent);
        case CtlKind::DropList:
            return new QComboBox(parent);
        case CtlKind::Icon:
            return new QLabel(parent);
        case CtlKind::Progress: {
            auto* p = new QProgressBar(parent);
            p->setTextVisible(false);
            // A range of 0 to 1 at value 0 shows an empty bar until a caller sets a real range.
            p->setRange(0, 1);
            p->setValue(0);
            return p;
        }
        case CtlKind::Custom:
            // Custom rows build their widget through the row's make function, or get a blank
            // widget when it has none.
            return it.make ? it.make(parent) : new QWidget(parent);
    }
    // Reached only for a kind the switch does not handle, so every row yields a widget.
    return new QWidget(parent);
}

// Widens or heightens a control whose font needs more room than its table
// row gives; single-line controls grow around their vertical centre.
QRect fitControl(QWidget* w, const DlgItem& it, QRect r) {
    // Widths and heights are measured in the control's own font, which may differ from the one the
    // table was scaled by.
    QFontMetrics fm(w->font());
    switch (it.kind) {
        case CtlKind::Static:
        case CtlKind::StaticRight:
        case CtlKind::StaticCenter: {
            auto* l = static_cast<QLabel*>(w);
            // A label row at least two lines tall wraps its words; a shorter one stays on one line
            // and grows instead.
            bool multi = r.height() >= 2 * fm.height();
            l->setWordWrap(multi);
            if (!multi) {
                // The mnemonic '&' is not drawn, so it is left out of the measured width; 2 pixels
                // are added to the text's advance.
                int need = fm.horizontalAdvance(Mnemonic_strip(l->text())) + 2;
                if (need > r.width()) {
                    // A right-aligned label keeps its right edge and grows to the left: right 59
                    // with need 70 moves left to -10.
                    if (it.kind == CtlKind::StaticRight)
                        r.setLeft(r.right() + 1 - need);
                    else
                        r.setWidth(need);
                }
                if (fm.height() > r.height()) r.setHeight(fm.height());
            }
            return r;
        }
        case CtlKind::CheckBox:
        case CtlKind::Button:
        case CtlKind::DefButton:
        case CtlKind::Edit:
        case CtlKind::EditPassword:
        case CtlKind::DropList: {
            // The style's size hint sets the least height; for a 5 pixel shortfall the top moves
            // up 2 and the height becomes the hint, keeping the row's centre.
            QSize hint = w->sizeHint();
            if (hint.height() > r.height()) {
                int grow = hint.height() - r.height();
                r.setTop(r.top() - grow / 2);
                r.setHeight(hint.height());
            }
            // Only check boxes and buttons widen to their hint; edits and drop lists keep the
            // table's width.
            if ((it.kind == CtlKind::CheckBox || it.kind == CtlKind::Button ||
                 it.kind == CtlKind::DefButton) &&
                hint.width() > r.width())
                r.setWidth(hint.width());
            return r;
        }
        default:
            return r;
    }
}

// The three plain static kinds; an elided label is not one, so it names no field.
bool isLabel(CtlKind k) {
    return k == CtlKind::Static || k == CtlKind::StaticRight || k == CtlKind::StaticCenter;
}

// Kinds a label may name; Custom counts, since a custom widget can take a field's place.
bool isField(CtlKind k) {
    return k == CtlKind::Edit || k == CtlKind::EditMulti || k == CtlKind::EditPassword ||
           k == CtlKind::ListBox || k == CtlKind::DropList || k == CtlKind::Custom;
}

// A label names the fields that follow it in the table, as a dialog
// template's order ties a static text to the control after it: its
// mnemonic focuses the first one, and screen readers read it as the name
// of each (a field may stand in for another in the same place).
void tieLabels(const DlgItem* items, const std::vector<QWidget*>& made) {
    // items must hold at least as many rows as made, since both are read at the same index.
    const int count = static_cast<int>(made.size());
    for (int i = 0; i < count; ++i) {
        // Labels with null or empty text are skipped, so they neither take focus nor name
        // anything.
        if (!isLabel(items[i].kind) || !items[i].text || !*items[i].text) continue;
        auto* label = static_cast<QLabel*>(made[i]);
        QString name = Mnemonic_strip(label->text()).trimmed();
        // The name drops its mnemonic and one trailing colon: "&Name:" becomes "Name".
        if (name.endsWith(QLatin1Char(':'))) name.chop(1);
        // Naming stops at the first row that is not a field, so a label covers only the unbroken
        // run of fields right after it.
        for (int j = i + 1; j < count && isField(items[j].kind); ++j) {
            if (j == i + 1) label->setBuddy(made[j]);
            made[j]->setAccessibleName(name);
        }
    }
}

// ref chooses reference pixels (px and py) for the table's numbers instead of dialog units.
void buildTable(QWidget* parent, const DlgItem* items, int count, const DlgUnits& u, HelpList* help,
                bool ref) {
    std::vector<QWidget*> made;
    for (int i = 0; i < count; ++i) {
        const DlgItem& it = items[i];
        QWidget* w = makeControl(parent, it);
        // made stays in table order so tieLabels can pair each widget with its row.
        made.push_back(w);
        // A row id of -1 leaves the widget without a control id.
        if (it.id != -1) SetCtlId(w, it.id);
        QRect r =
            ref ? QRect(u.px(it.x), u.py(it.y), u.px(it.w), u.py(it.h)) : u.rect(it.x, it.y, it.w, it.h);
        // An icon row of width 0 gets a square 32 reference pixels on a side, in either unit
        // system.
        if (it.kind == CtlKind::Icon && r.width() == 0) {
            int side = u.px(32);
            r.setSize(QSize(side, side));
        }
        w->setGeometry(fitControl(w, it, r));
        // Only rows with a nonzero help id are registered, and only when a help list is given.
        if (help && it.helpId != 0) help->add(w, it.helpId, it.helpFlags);
    }
    // Labels are tied only after every control exists, since a label names controls that come
    // later in the table.
    tieLabels(items, made);
}

}   // namespace

void Dlg_build(QWidget* parent, const DlgItem* items, int count, const DlgUnits& u, HelpList* help) {
    buildTable(parent, items, count, u, help, false);
}

void Dlg_buildRef(QWidget* parent, const DlgItem* items, int count, const DlgUnits& u, HelpList* help) {
    buildTable(parent, items, count, u, help, true);
}

QRect GetCtlRect(const QWidget* form, const QWidget* ctl) {
    if (!form || !ctl) return QRect();
    // Gives the control's rectangle in the form's coordinates, whatever widgets lie between them;
    // a null form or control gives an empty rectangle.
    return QRect(ctl->mapTo(form, QPoint(0, 0)), ctl->size());
}

QString GetItemText(const QWidget* form, int id) {
    QWidget* w = GetDlgItem(form, id);
    // The casts are tried in order and the first match wins; check boxes and push buttons both
    // answer as QAbstractButton, and a missing id gives an empty string.
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->toPlainText();
    if (auto* t = qobject_cast<QTextEdit*>(w)) return t->toPlainText();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return QString();
}

// Returns the size the text takes when word-wrapped to width; a width of zero or less means the
// control's current width.
QSize MeasureText(const QWidget* ctl, const QString& text, int width) {
    if (!ctl) return QSize();
    if (width <= 0) width = ctl->width();
    QFontMetrics fm(ctl->font());
    // The height limit of INT_MAX / 4 leaves wrapping practically unbounded while keeping room for
    // the metrics' arithmetic.
    QRect r = fm.boundingRect(QRect(0, 0, std::max(1, width), INT_MAX / 4), Qt::TextWordWrap, text);
    // An empty text still takes one line, as a label would show it.
    return QSize(r.width(), std::max(r.height(), fm.height()));
}

// ---------------------------------------------------------------------------
// Context help

HelpList::HelpList(QWidget* form, int room) : QObject(form), form_(form), room_(room) {
    // The list is a child of the form, so it is deleted with it, and it filters the form's own
    // events as well as those of each added control.
    if (form_) form_->installEventFilter(this);
}

int HelpList::add(QWidget* w, uint32_t id, uint32_t flags) {
    // Returns -1 for a null widget or once room_ rows are stored, and 0 when the row is added.
    if (!w || static_cast<int>(rows_.size()) >= room_) return -1;
    rows_.push_back(Row{w, id, flags});
    w->installEventFilter(this);
    // Scroll areas take mouse events in their viewport.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) area->viewport()->installEventFilter(this);
    return 0;
}

// Only the first row for w is changed; a widget never added is ignored.
void HelpList::setId(QWidget* w, uint32_t id) {
    for (Row& r : rows_)
        if (r.w == w) {
            r.id = id;
            return;
        }
}

// A context menu or a plain F1 press is swallowed only when HelpClick or HelpKey handles it;
// otherwise the event goes on to the widget as usual.
bool HelpList::eventFilter(QObject* obj, QEvent* ev) {
    (void)obj;
    if (ev->type() == QEvent::ContextMenu) {
        auto* ce = static_cast<QContextMenuEvent*>(ev);
        if (HelpClick(this, ce->globalPos())) {
            ev->accept();
            return true;
        }
    } else if (ev->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(ev);
        // Auto-repeat is ignored, so holding F1 opens one help popup rather than one per repeat.
        if (ke->key() == Qt::Key_F1 && !ke->isAutoRepeat() && ke->modifiers() == Qt::NoModifier) {
            if (HelpKey(this)) {
                ev->accept();
                return true;
            }
        }
    }
    return false;
}

int AddHelpItem(HelpList* list, QWidget* w, uint32_t id, uint32_t flags) {
    // A null list gives -1, as a full list does.
    return list ? list->add(w, id, flags) : -1;
}

void SetHelpId(HelpList* list, QWidget* w, uint32_t id) {
    if (list) list->setId(w, id);
}

int SubclassHelpItem(QWidget* form, int ctlId, uint32_t id, uint32_t flags, HelpList* list) {
    // Looks the control up by id first; an unknown id yields a null widget, which add rejects with
    // -1.
    return AddHelpItem(list, GetDlgItem(form, ctlId), id, flags);
}

int HelpClick(HelpList* list, const QPoint& globalPos) {
    if (!list) return 0;
    for (const HelpList::Row& r : list->rows()) {
        // Rows without the What's This or edit menu flag never take the right click.
        if (!(r.flags & (HelpWhatsThis | HelpEditMenu))) continue;
        if (!r.w || !r.w->isVisible()) continue;
        // Each control's rectangle is compared in screen coordinates with the click; the first
        // visible row in add order that holds the point wins.
        QRect screen(r.w->mapToGlobal(QPoint(0, 0)), r.w->size());
        if (!screen.contains(globalPos)) continue;
        // With both flags set, the What's This menu is shown and the edit menu is not.
        if (r.flags & HelpWhatsThis)
            WhatsThisMenu(r.w, r.id);
        else
            EditPopupMenu(r.w);
        return 1;
    }
    return 0;
}

int HelpKey(HelpList* list) {
    if (!list) return 0;
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return 0;
    for (const HelpList::Row& r : list->rows()) {
        if (!r.w || !r.w->isVisible()) continue;
        // A row matches when it is the focus widget or contains it, so a help row on a container
        // covers all its children.
        if (r.w != focus && !r.w->isAncestorOf(focus)) continue;
        // The first matching row decides: if it lacks the F1 flag no later row is tried, and the
        // key goes on unhandled.
        if (!(r.flags & HelpF1)) return 0;
        ShowHelpPopup(r.w, r.id);
        return 1;
    }
    return 0;
}

QMenu* WhatsThisMenu_build() {
    auto* menu = new QMenu();
    Menu_addItem(menu, CmdWhatsThis, QStringLiteral("&What's This?"));
    return menu;
}

void WhatsThisMenu(QWidget* ctl, uint32_t id) {
    QMenu* menu = WhatsThisMenu_build();
    // The popup may run a nested event loop in which ctl can be destroyed; the guard turns null
    // then, so no help is shown for a deleted widget.
    QPointer<QWidget> guard(ctl);
    int cmd = WinPopUp(ctl, menu, false);
    delete menu;
    if (cmd == CmdWhatsThis && guard) ShowHelpPopup(guard, id);
}

void ShowHelpPopup(QWidget* ctl, uint32_t id) {
    if (!ctl) return;
    QRect r(ctl->mapToGlobal(QPoint(0, 0)), ctl->size());
    DlgUnits u = DlgUnits_fromFont(ctl->font());
    // The popup is anchored at the control's horizontal centre, 21 reference pixels below its top,
    // scaled by the control's font.
    QPoint anchor(r.left() + r.width() / 2, r.top() + u.py(21));
    const char* text = HelpText(id);
    // A help id with no text shows the text of HelpText_missing instead.
    QWhatsThis::showText(anchor, QString::fromUtf8(text ? text : HelpText_missing()), ctl);
}

// ---------------------------------------------------------------------------
// Edit menu

namespace {

// A text field's selection, text length and read-only state, read before the edit menu is shown;
// known is false for any widget that is not one of the three edit kinds.
struct FieldState {
    int selStart = 0, selEnd = 0, length = 0;
    bool readOnly = false;
    bool known = false;
};

FieldState fieldState(QWidget* field) {
    FieldState s;
    if (auto* e = qobject_cast<QLineEdit*>(field)) {
        s.known = true;
        s.length = static_cast<int>(e->text().size());
        if (e->hasSelectedText()) {
            s.selStart = e->selectionStart();
            // The end is the start plus the selected text's length, since QLineEdit reports only
            // where the selection starts.
            s.selEnd = s.selStart + static_cast<int>(e->selectedText().size());
        } else {
            // With no selection, start and end both sit at the cursor, so the selection is empty.
            s.selStart = s.selEnd = e->cursorPosition();
        }
        s.readOnly = e->isReadOnly();
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(field)) {
        s.known = true;
        QTextCursor c = p->textCursor();
        s.selStart = c.selectionStart();
        s.selEnd = c.selectionEnd();
        // characterCount counts the document's closing paragraph separator, so one is taken off;
        // an empty document gives 0.
        s.length = std::max(0, p->document()->characterCount() - 1);
        s.readOnly = p->isReadOnly();
    } else if (auto* t = qobject_cast<QTextEdit*>(field)) {
        s.known = true;
        QTextCursor c = t->textCursor();
        s.selStart = c.selectionStart();
        s.selEnd = c.selectionEnd();
        s.length = std::max(0, t->document()->characterCount() - 1);
        s.readOnly = t->isReadOnly();
    }
    return s;
}

}   // namespace

QAction* Menu_addItem(QMenu* menu, int id, const QString& text) {
    QAction* a = menu->addAction(text);
    // The command id rides in the action's data, which Menu_item and WinPopUp read back.
    a->setData(id);
    return a;
}

// Returns the first non-separator action whose data is id, or null when the menu has none.
QAction* Menu_item(QMenu* menu, int id) {
    if (!menu) return nullptr;
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->data().toInt() == id) return a;
    return nullptr;
}

QMenu* EditMenu_build(QWidget* field) {
    auto* menu = new QMenu();
    Menu_addItem(menu, CmdUndo, QStringLiteral("&Undo"));
    menu->addSeparator();
    Menu_addItem(menu, CmdCut, QStringLiteral("Cu&t"));
    Menu_addItem(menu, CmdCopy, QStringLiteral("&Copy"));
    Menu_addItem(menu, CmdPaste, QStringLiteral("&Paste"));
    Menu_addItem(menu, CmdDelete, QStringLiteral("&Delete"));
    menu->addSeparator();
    Menu_addItem(menu, CmdSelectAll, QStringLiteral("Select &All"));

    // The field gets the focus before its state is read, when it does not have it already.
    if (field && QApplication::focusWidget() != field) field->setFocus(Qt::PopupFocusReason);
    FieldState s = fieldState(field);
    trace("SelStart: %i  SelEnd %i", s.selStart, s.selEnd);
    Menu_item(menu, CmdUndo)->setEnabled(false);   // no undo history is kept for menus
    // For a widget that is not a text field every item is disabled, and the menu is still returned
    // for showing.
    if (!s.known) {
        for (QAction* a : menu->actions()) a->setEnabled(false);
        return menu;
    }
    // Cut, Copy and Delete need a selection to act on.
    if (s.selStart == s.selEnd)
        for (int id : {CmdCut, CmdCopy, CmdDelete}) Menu_item(menu, id)->setEnabled(false);
    // Select All is off when everything is already selected; an empty field has selection 0 to 0
    // of length 0, so it is off there too.
    if (s.selEnd - s.selStart == s.length) Menu_item(menu, CmdSelectAll)->setEnabled(false);
    // A read-only field keeps Copy and Select All but loses every item that would change its text.
    if (s.readOnly)
        for (int id : {CmdCut, CmdPaste, CmdDelete}) Menu_item(menu, id)->setEnabled(false);
    return menu;
}

// Carries out one edit-menu command on field; a widget that is not one of the three edit kinds is
// left untouched.
void EditMenu_act(QWidget* field, int cmd) {
    if (auto* e = qobject_cast<QLineEdit*>(field)) {
        switch (cmd) {
            case CmdCut:
                e->cut();
                break;
            case CmdCopy:
                e->copy();
                break;
            case CmdPaste:
                e->paste();
                break;
            case CmdDelete:
                // Delete acts only on a selection in a writable field, so it never removes the
                // character after the cursor.
                if (e->hasSelectedText() && !e->isReadOnly()) e->del();
                break;
            case CmdSelectAll:
                e->selectAll();
                break;
            default:
                break;
        }
        return;
    }
    // QPlainTextEdit and QTextEdit share these member names, so one generic lambda serves both.
    auto act = [cmd](auto* t) {
        switch (cmd) {
            case CmdCut:
                t->cut();
                break;
            case CmdCopy:
                t->copy();
                break;
            case CmdPaste:
                t->paste();
                break;
            case CmdDelete:
                // removeSelectedText does nothing without a selection, so Delete is harmless with
                // none.
                if (!t->isReadOnly()) {
                    QTextCursor c = t->textCursor();
                    c.removeSelectedText();
                    t->setTextCursor(c);
                }
                break;
            case CmdSelectAll:
                t->selectAll();
                break;
            // Commands other than these five, such as Undo, do nothing.
            default:
                break;
        }
    };
    if (auto* p = qobject_cast<QPlainTextEdit*>(field))
        act(p);
    else if (auto* t = qobject_cast<QTextEdit*>(field))
        act(t);
}

void EditPopupMenu(QWidget* field) {
    // The menu's event loop may destroy the field; the guard keeps the command from reaching a
    // deleted widget.
    QPointer<QWidget> guard(field);
    QMenu* menu = EditMenu_build(field);
    int cmd = WinPopUp(field, menu, false);
    delete menu;
    // The command is acted on only after the menu is deleted, and only while the field still
    // exists.
    if (guard) EditMenu_act(guard, cmd);
}

// ---------------------------------------------------------------------------
// Popup menus

void WinPopUp_setChooser(PopupChooser chooser) { popupChooser = chooser; }

// Returns the chosen action's command id, or 0 for a null menu or a menu closed without a choice.
int WinPopUp(QWidget* owner, QMenu* menu, bool foreground) {
    traceLabel = "MoreWin32.WinPopUp";
    if (!menu) return 0;
    // With foreground set, the owner's window is raised and activated first so the menu opens over
    // the active window.
    if (foreground && owner) {
        QWidget* active = QApplication::activeWindow();
        // The current active window's title is traced, cut to 63 bytes; with none an empty title
        // is traced.
        trace("Foreground window is: %.63s", active ? active->windowTitle().toUtf8().constData() : "");
        owner->window()->raise();
        owner->window()->activateWindow();
    }
    if (popupChooser) return popupChooser(menu);
    // The menu opens at the mouse pointer and blocks until it closes.
    QAction* chosen = menu->exec(QCursor::pos());
    return chosen ? chosen->data().toInt() : 0;
}

// ---------------------------------------------------------------------------
// Links and pictures

Link* NewLink() { return new Link(); }

// Pairs with NewLink; deleting a null link does nothing.
void FreeLink(Link* link) { delete link; }

int OpenLink(const Link* link) {
    // A null link or an empty target returns 0 without any message.
    if (!link || link->target.isEmpty()) return 0;
    QUrl url(link->target);
    // Returns 1 when the desktop accepted the address, else 0 after an alert that names the
    // target.
    bool ok = QDesktopServices::openUrl(url);
    trace("OpenLink %s rc=%i", link->target.toUtf8().constData(), ok ? 1 : 0);
    if (ok) return 1;
    // Nothing took it: name it, so the user can open it by hand.
    QString name, how;
    if (url.isLocalFile()) {
        name = url.toLocalFile();
        how = QStringLiteral("open the file in a web browser.");
    } else if (url.scheme() == QLatin1String("mailto")) {
        // For a mailto address the path is the mail address itself, which is what the user would
        // type.
        name = url.path();
        how = QStringLiteral("write to the address with your mail program.");
    } else {
        name = url.toString();
        how = QStringLiteral("enter the address in a web browser.");
    }
    QByteArray error = QStringLiteral("\"%1\" could not be opened.").arg(name).toUtf8();
    QByteArray expl =
        (QStringLiteral("No program on this desktop is set up to open it. Open it by hand: ") + how).toUtf8();
    ShowAlert("Caution", "-1", error.constData(), expl.constData());
    return 0;
}

QPixmap MakeMaskBitmap(const QPixmap& picture) {
    QPixmap out = picture;
    // Every pure white pixel becomes transparent; other colours stay as they are.
    out.setMask(picture.createMaskFromColor(Qt::white, Qt::MaskInColor));
    return out;
}

// ---------------------------------------------------------------------------
// Placing windows

QRect Screen_workArea(const QPoint& near) {
    // Falls back to the primary screen when no screen holds the point, and to an 800 by 600 area
    // when there is no screen at all.
    QScreen* s = QGuiApplication::screenAt(near);
    if (!s) s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 800, 600);
}

QRect PosWindow_calc(const QRect& work, int left, int top, int width, int height) {
    int right = work.x() + work.width();
    int bottom = work.y() + work.height();
    // The size is first cut to the work area, so the shifts below can bring the whole rectangle
    // inside.
    width = std::min(width, work.width());
    height = std::min(height, work.height());
    // A rectangle past the right or bottom edge is shifted back: work 0,0 1920x1040 with left 1800
    // and width 400 gives left 1520.
    if (left + width > right) left = right - width;
    // Left and top are then kept from going below 0.
    if (left < 0) left = 0;
    if (top + height > bottom) top = bottom - height;
    if (top < 0) top = 0;
    return QRect(left, top, width, height);
}

namespace {

// The frame's thickness on each side, as the difference between frame and client geometry; it is
// null until the window manager has framed the window.
QMargins ownFrame(const QWidget* win) {
    QRect f = win->frameGeometry(), g = win->geometry();
    return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
}

// The window with its frame pulled inside the work area; left and top are
// the frame's corner, as a top-level widget's position is.
void placeFramed(QWidget* win, int left, int top, int width, int height) {
    // The frame is an estimate from Window_frame when this window has none yet, so the framed size
    // is width plus both side margins.
    QMargins m = Window_frame(win);
    int fw = m.left() + m.right(), fh = m.top() + m.bottom();
    QRect r = PosWindow_calc(Screen_workArea(QPoint(left, top)), left, top, width + fw, height + fh);
    trace("Moving window to Left: %i  Top: %i  Width: %i  Height: %i", r.x(), r.y(), r.width(), r.height());
    win->move(r.topLeft());
    // A fixed-size window is only moved; others are also resized, with the frame taken back off,
    // when the work area cut their size.
    if (win->minimumSize() != win->maximumSize()) win->resize(r.width() - fw, r.height() - fh);
}

// Places a window again once the window manager has put its frame on, when
// the framed window is not where it was meant to go: the place asked for
// (want), or for a window placed by others (a dialog) the place it was
// shown at, each pulled inside the work area with the frame it really has.
// Window managers frame a window only after it is mapped and move it then,
// so a move or a showing tells.
class FrameWatch : public QObject {
public:
    // The object name marks a live watch so watchFrame finds it and does not add a second one.
    static constexpr const char* kName = "conveyoFrameWatch";
    FrameWatch(QWidget* win, std::optional<QPoint> want) : QObject(win), win_(win), want_(want) {
        setObjectName(QLatin1String(kName));
        win->installEventFilter(this);
    }
    void setWant(std::optional<QPoint> want) { want_ = want; }

protected:
    // Acts on the first show, move or resize of the watched window once it is visible and has a
    // real frame, then removes itself.
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (obj != win_ ||
            (ev->type() != QEvent::Show && ev->type() != QEvent::Move && ev->type() != QEvent::Resize))
            return false;
        if (!win_->isVisible() || ownFrame(win_).isNull()) return false;
        win_->removeEventFilter(this);
        // The name is cleared at once because deleteLater runs later; a watchFrame call in between
        // then creates a new watch instead of reusing this dying one.
        setObjectName(QString());
        deleteLater();
        QRect framed = win_->frameGeometry();
        // Without a wanted place, the framed position the window has now is the one to keep inside
        // the work area.
        QPoint want = want_.value_or(framed.topLeft());
        QRect target =
            PosWindow_calc(Screen_workArea(want), want.x(), want.y(), framed.width(), framed.height());
        // The window is placed again only when its real frame lies outside where PosWindow_calc
        // would put it, and with its current client size.
        if (target != framed) placeFramed(win_, want.x(), want.y(), win_->width(), win_->height());
        return false;
    }

private:
    QWidget* win_;
    std::optional<QPoint> want_;
};

// One watch per window: a later call only updates the wanted place of the watch already there.
void watchFrame(QWidget* win, std::optional<QPoint> want) {
    auto* watch = static_cast<FrameWatch*>(
        win->findChild<QObject*>(QLatin1String(FrameWatch::kName), Qt::FindDirectChildrenOnly));
    if (watch)
        watch->setWant(want);
    else
        new FrameWatch(win, want);
}

}   // namespace

QMargins Window_frame(const QWidget* win) {
    // A window's own frame is used when the window manager has framed it already.
    QMargins own = win ? ownFrame(win) : QMargins();
    if (!own.isNull()) return own;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Only a window the window manager decorates as it does ours: not
        // the tray icon's window docked in a tray, nor a notice.
        bool decorated = (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog) &&
                         !(w->windowFlags() & (Qt::FramelessWindowHint | Qt::BypassWindowManagerHint));
        // Only visible, unminimised, decorated top-level windows other than win lend their frame.
        if (w != win && decorated && w->isVisible() && !w->isMinimized()) {
            QMargins m = ownFrame(w);
            if (!m.isNull()) return m;
        }
    }
    // Null margins when no framed window exists, so callers then place the client area as if it
    // had no frame.
    return own;
}

void PosWindow(QWidget* win, int left, int top, int width, int height) {
    if (!win) return;
    trace("PosWindow parameters are Left: %i  Top: %i  Width: %i  Height: %i", left, top, width, height);
    placeFramed(win, left, top, width, height);
    // A hidden window is not framed yet, so a watch places it again once its real frame is known.
    if (!win->isVisible()) watchFrame(win, QPoint(left, top));
}

void Dialog_place(QDialog* dlg) {
    // Only a dialog not yet shown is placed, so one the user has moved stays where it is.
    if (!dlg || dlg->isVisible()) return;
    // Centred over its owner's window as shown, else on the screen.
    QWidget* owner = dlg->parentWidget() ? dlg->parentWidget()->window() : nullptr;
    // The owner's whole framed window is the area to centre on; without a visible owner, the work
    // area of the screen under the mouse.
    QRect over = owner && owner->isVisible() ? owner->frameGeometry() : Screen_workArea(QCursor::pos());
    QMargins m = Window_frame(dlg);
    QSize framed = dlg->size().grownBy(m);
    // The framed dialog's centre meets the area's centre: centre 960,540 with a framed size of 400
    // by 300 gives left 760 and top 390.
    PosWindow(dlg, over.center().x() - framed.width() / 2, over.center().y() - framed.height() / 2,
              dlg->width(), dlg->height());
}

int Dialog_exec(QDialog* dlg) {
    if (!dlg) return 0;
    QPointer<QDialog> guard(dlg);
    // A dialog with a parent blocks only its parent's window; one without blocks the whole
    // application.
    dlg->setWindowModality(dlg->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    Dialog_place(dlg);
    QEventLoop loop;
    QObject::connect(dlg, &QDialog::finished, &loop, &QEventLoop::quit);
    // The loop also ends when the dialog is destroyed, so it cannot wait on a dialog that no
    // longer exists.
    QObject::connect(dlg, &QObject::destroyed, &loop, &QEventLoop::quit);
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
    loop.exec();
    // A destroyed dialog gives 0; otherwise the result that done or accept set.
    return guard ? guard->result() : 0;
}

QString StdPathName(const QString& path) {
    // Adds one trailing '/' when the path lacks it, so a file name can be appended directly.
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// ---------------------------------------------------------------------------
// Mnemonics

QString Mnemonic_strip(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // An '&' drops out and the next character is kept whatever it is: "Save && &Quit" becomes
        // "Save & Quit"; a final lone '&' stays.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;   // "&&" is a shown "&"
        out += text[i];
    }
    return out;
}

QString Mnemonic_add(const QString& label, QString* used) {
    // Existing '&' characters are doubled first, so they show as text and cannot be taken as
    // mnemonics.
    QString escaped = label;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // The first letter of a word that is still free, else any free letter.
    for (bool wordStartsOnly : {true, false})
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            QChar c = escaped[i];
            bool wordStart = i == 0 || !escaped[i - 1].isLetterOrNumber();
            // Letters and digits qualify; used is compared without regard to case and must not be
            // null.
            if (!c.isLetterOrNumber() || (wordStartsOnly && !wordStart) ||
                used->contains(c, Qt::CaseInsensitive))
                continue;
            // The chosen letter is stored lowercase: with used "f", "File Format" has no free word
            // start, so the second pass takes 'i', giving "F&ile Format", and used becomes "fi".
            used->append(c.toLower());
            return escaped.left(i) + QLatin1Char('&') + escaped.mid(i);
        }
    // When every letter is taken the label gets no mnemonic, only its escaped '&'s.
    return escaped;
}

// ---------------------------------------------------------------------------
// The program's style

namespace {

// The platform's style, except that a push button with the keyboard focus
// gets a dotted rectangle around its text instead of the frame the default
// button has: the two never look alike, so Space is not pressed on the
// wrong button.
class ProgramStyle : public QProxyStyle {
public:
    // Push buttons are drawn by the base style with the focus state removed, so it draws no focus
    // frame of its own.
    void drawControl(ControlElement element, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(opt);
        if (element != CE_PushButton || !button) {
            QProxyStyle::drawControl(element, opt, p, w);
            return;
        }
        QStyleOptionButton plain = *button;
        // The dotted rectangle shows only while the keyboard moved the focus, not after a mouse
        // click.
        bool focusShown = (plain.state & State_HasFocus) && (plain.state & State_KeyboardFocusChange);
        plain.state &= ~State_HasFocus;
        QProxyStyle::drawControl(element, &plain, p, w);
        if (!focusShown) return;
        QRect r = subElementRect(SE_PushButtonFocusRect, &plain, w);
        p->save();
        p->setRenderHint(QPainter::Antialiasing, false);
        p->setPen(QPen(plain.palette.color(QPalette::ButtonText), 1, Qt::DotLine));
        p->setBrush(Qt::NoBrush);
        // The rectangle is drawn one pixel smaller on the right and bottom so the 1 pixel pen
        // stays inside the focus area, and antialiasing stays off so the dots are crisp.
        p->drawRect(r.adjusted(0, 0, -1, -1));
        p->restore();
    }
};

}   // namespace

void Style_install() {
    // The style is set only when it is not already this one, so repeated calls change nothing.
    if (!dynamic_cast<ProgramStyle*>(QApplication::style())) QApplication::setStyle(new ProgramStyle);
}
