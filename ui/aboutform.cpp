// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/aboutform.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "foundation/trace.h"
#include "ui/appicon.h"
#include "ui/dialogs.h"
#include "ui/mainform.h"
#include "ui/prefsform.h"

namespace {

// The help flags the item table combines for each control: the text area takes only What's This,
// the OK button takes both.
constexpr uint32_t kF1 = HelpF1;
constexpr uint32_t kWT = HelpWhatsThis;

// The text area paints itself through the dialog.
class AboutTextFld : public QWidget {
public:
    // Mouse tracking is on so that move events reach the dialog's event filter with no button
    // held, which lets the cursor change as it passes over a link.
    explicit AboutTextFld(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }
    // Set by AboutForm::Form_Open once the dialog is built; until then paintEvent returns without
    // drawing anything.
    AboutForm* form = nullptr;

protected:
    // All layout and drawing is done by the dialog's textFld_Paint, so the text and the link
    // rectangles the mouse handlers test come from the same code.
    void paintEvent(QPaintEvent*) override {
        if (!form) return;
        QPainter p(this);
        form->textFld_Paint(&p);
    }
};

// Named as the factory of the custom entry in the item table, so Dlg_build creates this subclass
// for the text area; Form_Open depends on that when it casts the item back to AboutTextFld.
QWidget* makeTextFld(QWidget* parent) { return new AboutTextFld(parent); }

// Template 2100: 203 x 186 dialog units; the title is set when it opens.
constexpr int kWidth = 203;
constexpr int kHeight = 186;
// Sizes are in dialog units and become pixels through u_ when the dialog is built. The icon label
// has id -1, and the constructor finds it by that id to give it the application icon; OK has id 1
// and is the control the constructor connects.
const DlgItem kAboutItems[] = {
    {2101, CtlKind::Custom, "", 8, 7, 185, 150, 2600, kWT, makeTextFld},
    {-1, CtlKind::Icon, "", 8, 161, 0, 0},
    {1, CtlKind::DefButton, "&OK", 77, 167, 48, 14, 2620, kF1 | kWT},
};
constexpr int kAboutCount = static_cast<int>(std::size(kAboutItems));

// Credit lines drawn one after another, the first in bold and the rest in the normal font.
const char* const kCredits[] = {
    "Written by Harwick Software",
    "Thanks to everyone who reported problems and tried test versions.",
};
// Every "%s" is replaced with the product name by QString::replace when the text is laid out, not
// by a printf-style call.
const char* const kNotice =
    "%s is free software under the GNU General Public License, version 3 or "
    "later. It comes without warranty of any kind; in no event shall the authors "
    "be liable for any damages or loss of mail arising from its use.";
const char* const kAddress[] = {
    "Harwick Software",
    "PO Box 100, Harwick",
};

}   // namespace

// Greedy wrap: words are added to the current line while the joined text fits in width, and a line
// is emitted only when the next word would overflow. For example, if "aa bb" fits but "aa bb cc"
// does not, the result is "aa bb" and then "cc". Runs of spaces collapse because empty parts are
// skipped, and empty text gives an empty list.
QStringList WrapWords(const QString& text, const QFontMetrics& fm, int width) {
    QStringList lines;
    QString line;
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& w : words) {
        QString candidate = line.isEmpty() ? w : line + QLatin1Char(' ') + w;
        // The !line.isEmpty() test stops a first word wider than the line from emitting an empty
        // line first; that word stands alone instead.
        if (!line.isEmpty() && fm.horizontalAdvance(candidate) > width) {
            lines << line;
            line = w;
        } else {
            line = candidate;
        }
    }
    // Flushes the last line, which the loop never emits itself.
    if (!line.isEmpty()) lines << line;
    return lines;
}

AboutForm::AboutForm(QWidget* owner) : QDialog(owner) {
    traceLabel = "AboutForm";
    setObjectName(QStringLiteral("AboutForm"));
    // The font is set first because DlgUnits_fromFont derives the unit sizes from it, and the
    // fixed size and the built controls both depend on those units.
    setFont(Dlg_font(owner, kWidth, kHeight));
    SetDialogIcon(this);
    u_ = DlgUnits_fromFont(font());
    setFixedSize(u_.x(kWidth), u_.y(kHeight));
    Dlg_build(this, kAboutItems, kAboutCount, u_);
    help_ = new HelpList(this, 2);
    // The pixmap is scaled to the size Dlg_build gave the label.
    for (QLabel* l : findChildren<QLabel*>())
        if (CtlId(l) == -1) l->setPixmap(appIcon().pixmap(l->size()));
    // OK only closes the dialog; nothing is read back from it.
    connect(GetDlgItemAs<QPushButton>(this, 1), &QPushButton::clicked, this, [this] { accept(); });
    Form_Open();
}

AboutForm::~AboutForm() {
    traceLabel = "AboutForm";
    trace("AboutForm WM_DESTROY");
    // Releases the two links made in Form_Open.
    FreeLink(webLink_);
    FreeLink(mailLink_);
}

// Only the text area (2101) and OK (1) are registered for help.
void AboutForm::HelpInit() { Dlg_helpInit(help_, this, kAboutItems, kAboutCount, {2101, 1}); }

void AboutForm::Form_Open() {
    traceLabel = "AboutForm.Form_Open";
    HelpInit();
    setWindowTitle(QStringLiteral("About %1").arg(QString::fromUtf8(productName)));
    webLink_ = NewLink();
    mailLink_ = NewLink();
    // The cast is valid only because makeTextFld made item IdText an AboutTextFld; the form
    // pointer must be set before any paint or the text area stays blank.
    text_ = GetDlgItem(this, IdText);
    static_cast<AboutTextFld*>(text_)->form = this;
    // The filter sends the text area's mouse events to this dialog, which tracks hover and clicks
    // on the links.
    text_->installEventFilter(this);
    textFld_Paint(nullptr);   // the links' rectangles are known before the first paint
}

// Works top to bottom, moving y down by one line height per drawn line and by one more between
// sections. With a null painter, draw does nothing, but y still advances and the link rectangles
// are stored.
void AboutForm::textFld_Paint(QPainter* p) {
    if (!text_) return;
    QFont normal = text_->font();
    QFont bold = normal;
    bold.setWeight(QFont::Bold);
    QFont underline = normal;
    underline.setUnderline(true);
    QFontMetrics fm(normal);
    const int lineH = fm.height();
    // Links are drawn at linkCol on the same row as their label, which is drawn at x 0.
    const int linkCol = 8 * u_.bx;
    const int width = text_->width();
    const QColor textColor = text_->palette().color(QPalette::WindowText);
    int y = 0;

    // Each text is clipped to a single line running from x to the right edge of the text area.
    auto draw = [&](int x, const QString& s, const QFont& f, const QColor& c) {
        if (!p) return;
        p->setFont(f);
        p->setPen(c);
        p->drawText(QRect(x, y, width - x, lineH), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, s);
    };
    // A text of one or more lines, broken at spaces to the area's width.
    auto line = [&](const QString& s, const QFont& f) {
        // Each wrapped part moves y down by a line, so the next item starts below the last part.
        for (const QString& part : WrapWords(s, QFontMetrics(f), width)) {
            draw(0, part, f, textColor);
            y += lineH;
        }
    };
    // The stored rectangle is in text-area coordinates, as the mouse handlers expect. Its width
    // comes from MeasureText, so the hit area covers only the shown text and is one line high.
    auto link = [&](const char* label, const QString& shown, Link* l, const QString& target) {
        draw(0, QString::fromLatin1(label), normal, textColor);
        draw(linkCol, shown, underline, QColor(0, 0, 255));
        QSize size = MeasureText(text_, shown, width);
        l->rect = QRect(linkCol, y, size.width(), lineH);
        l->target = target;
        y += lineH;
    };

    QString product = QString::fromUtf8(productName);
    line(QStringLiteral("%1 Version %2").arg(product, QString::fromUtf8(productVersion)), bold);
    y += lineH;
    for (size_t i = 0; i < std::size(kCredits); ++i)
        line(QString::fromUtf8(kCredits[i]), i == 0 ? bold : normal);
    y += lineH;
    line(QString::fromUtf8(kNotice).replace(QStringLiteral("%s"), product), normal);
    y += lineH;
    for (const char* s : kAddress) line(QString::fromUtf8(s), normal);
    y += lineH;
    link("Web:", QString::fromLatin1(kMakerWebText), webLink_, QString::fromLatin1(kMakerWebUrl));
    // The mail target opens a new message whose subject is the product name.
    link("E-mail:", QString::fromLatin1(kMakerMail), mailLink_,
         QStringLiteral("mailto:%1?subject=%2").arg(QString::fromLatin1(kMakerMail), product));
}

// Always ends by passing the event to the base class, so the text area still receives it. Only
// left-button presses and releases act on links.
bool AboutForm::eventFilter(QObject* obj, QEvent* ev) {
    if (obj == text_) {
        switch (ev->type()) {
            case QEvent::MouseMove:
                textFld_MouseMove(static_cast<QMouseEvent*>(ev)->position().toPoint());
                break;
            case QEvent::MouseButtonPress:
                if (static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton)
                    textFld_MouseDown(static_cast<QMouseEvent*>(ev)->position().toPoint());
                break;
            case QEvent::MouseButtonRelease:
                if (static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton)
                    textFld_MouseUp(static_cast<QMouseEvent*>(ev)->position().toPoint());
                break;
            case QEvent::Leave:
                // Leaving reports the point (-1, -1), which no link contains because every
                // rectangle starts at a y of zero or more; this resets the cursor.
                textFld_MouseMove(QPoint(-1, -1));
                break;
            default:
                break;
        }
    }
    return QDialog::eventFilter(obj, ev);
}

void AboutForm::textFld_MouseMove(const QPoint& p) {
    bool over = webLink_->rect.contains(p) || mailLink_->rect.contains(p);
    // The cursor is changed only when the hover state flips, not on every move.
    if (over == overLink_) return;
    overLink_ = over;
    if (over)
        text_->setCursor(Qt::PointingHandCursor);
    else
        text_->unsetCursor();
}

void AboutForm::textFld_MouseDown(const QPoint& p) {
    // Records which link, if any, the press landed on and clears the other.
    for (Link* l : {webLink_, mailLink_}) l->pressed = l->rect.contains(p);
}

void AboutForm::textFld_MouseUp(const QPoint& p) {
    traceLabel = "AboutForm";
    for (Link* l : {webLink_, mailLink_}) {
        // A link opens only when both the press and the release land on it. The pressed flag is
        // cleared either way, so a later release elsewhere opens nothing.
        bool open = l->pressed && l->rect.contains(p);
        l->pressed = false;
        if (open) OpenLink(l);
    }
}

void AboutForm_Show(QWidget* owner) {
    // The dialog lives on the stack, so its destructor frees the links when this function returns.
    AboutForm form(owner);
    Dialog_exec(&form);
}
