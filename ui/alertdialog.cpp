// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/alertdialog.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

#include "foundation/trace.h"
#include "ui/mainform.h"
#include "ui/winutil.h"

namespace {

// Only the first button has a name here; button(n) reaches buttons 2 and 3 as IdButton1 + 1 and +
// 2, which the item table numbers 9005 and 9006.
enum : int { IdIcon = 9001, IdError = 9002, IdExpl = 9003, IdButton1 = 9004 };

// Template 9000: 236 x 63 dialog units. Texts and positions are set by Open.
constexpr int kWidth = 236;
constexpr int kHeight = 63;
const DlgItem kAlertItems[] = {
    {9001, CtlKind::Icon, "", 8, 7, 0, 0},
    {9002, CtlKind::Static, "Error", 45, 7, 183, 10},
    {9003, CtlKind::Static, "Explanation", 45, 24, 183, 15},
    {9004, CtlKind::Button, "OK", 92, 43, 48, 14},
    {9005, CtlKind::Button, "Other", 143, 43, 48, 14},
    {9006, CtlKind::Button, "Cancel", 193, 43, 48, 14},
};

// Part n of a split list, trimmed, or an empty string when the list has fewer than n + 1 parts.
QString field(const QStringList& parts, int n) { return n < parts.size() ? parts[n].trimmed() : QString(); }

}   // namespace

// For example, "Yes,,No" shows buttons 1 and 3 with cancel 0, so Escape does nothing; "-1,-1"
// shows OK and Cancel with cancel 2. A null or empty list shows a lone OK.
AlertButtons AlertButtons_parse(const char* list) {
    QStringList parts = QString::fromUtf8(list ? list : "").split(QLatin1Char(','));
    QString f[3] = {field(parts, 0), field(parts, 1), field(parts, 2)};
    static const char* const kMinusOne[3] = {"OK", "Cancel", "Don't Save"};
    AlertButtons b;
    for (int i = 0; i < 3; ++i) {
        if (f[i].isEmpty()) continue;
        b.visible[i] = true;
        b.label[i] = f[i] == QLatin1String("-1") ? QString::fromLatin1(kMinusOne[i]) : f[i];
    }
    // With no field given, button 1 still reads OK, so that there is always a button to answer
    // with.
    if (f[0].isEmpty() && f[1].isEmpty() && f[2].isEmpty()) {
        b.visible[0] = true;
        b.label[0] = QStringLiteral("OK");
    }
    // Escape can answer only through button 2, and only when that button is shown.
    b.cancel = f[1].isEmpty() ? 0 : 2;
    return b;
}

// The comparison ignores case; a null type reads as empty and gives 3.
int AlertType_code(const char* type) {
    QString t = QString::fromUtf8(type ? type : "");
    if (t.compare(QLatin1String("Stop"), Qt::CaseInsensitive) == 0) return 0;
    if (t.compare(QLatin1String("Note"), Qt::CaseInsensitive) == 0) return 1;
    if (t.compare(QLatin1String("Caution"), Qt::CaseInsensitive) == 0) return 2;
    return 3;
}

// The constructor builds the controls from the table, wires the buttons and then lays everything
// out in Open.
AlertDialog::AlertDialog(const char* type, const char* buttons, const char* error, const char* explanation,
                         QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      typeCode_(AlertType_code(type)),
      buttons_(AlertButtons_parse(buttons)),
      error_(QString::fromUtf8(error ? error : "")),
      explanation_(QString::fromUtf8(explanation ? explanation : "")) {
    setWindowTitle(QString::fromUtf8(productName));
    setObjectName(QStringLiteral("AlertDialog"));
    setFont(normalFont());
    SetDialogIcon(this);
    // The controls are created from the item table at dialog units taken from this font, which is
    // why the font is set first.
    Dlg_build(this, kAlertItems, static_cast<int>(std::size(kAlertItems)), DlgUnits_fromFont(font()));
    // Constructor: the error text is bold.
    traceLabel = "AlertDialog.AlertDialog_Constructor";
    GetDlgItem(this, IdError)->setFont(boldFont());
    // Each click ends the dialog with the button's number, which becomes the reply.
    for (int n = 1; n <= 3; ++n) {
        // A focused button must not take Enter for itself: Enter is button 1.
        button(n)->setAutoDefault(false);
        connect(button(n), &QPushButton::clicked, this, [this, n] { done(n); });
    }
    Open();
}

// Button n (1 to 3) is IdButton1 + n - 1; other values give an id outside the table.
QPushButton* AlertDialog::button(int n) const { return GetDlgItemAs<QPushButton>(this, IdButton1 + n - 1); }

// Open starts from the template's layout and only widens the buttons, deepens the texts and grows
// the window; nothing shrinks below the template's sizes.
void AlertDialog::Open() {
    traceLabel = "AlertDialog.AlertDialog_Open.Get control handles";
    DlgUnits u = DlgUnits_fromFont(font());
    auto* icon = GetDlgItemAs<QLabel>(this, IdIcon);
    auto* errLbl = GetDlgItemAs<QLabel>(this, IdError);
    auto* explLbl = GetDlgItemAs<QLabel>(this, IdExpl);
    QPushButton* btn[3] = {button(1), button(2), button(3)};

    traceLabel = "AlertDialog.AlertDialog_Open.Get control positions";
    int clientW = u.x(kWidth);
    int clientH = u.y(kHeight);
    QRect errRect = u.rect(45, 7, 183, 10);
    QRect explRect = u.rect(45, 24, 183, 15);
    QRect bRect[3];
    // The buttons' rectangles come from the geometry that Dlg_build gave them; the texts'
    // rectangles are derived again from the same dialog units.
    for (int i = 0; i < 3; ++i) bRect[i] = btn[i]->geometry();

    traceLabel = "AlertDialog.AlertDialog_Open.Check Alert Type";
    trace("Setting alert dialog icon");
    QStyle::StandardPixmap pix = QStyle::SP_MessageBoxWarning;
    switch (typeCode_) {
        case 0:
            pix = QStyle::SP_MessageBoxCritical;
            sound_ = SoundHand;
            break;
        case 1:
            pix = QStyle::SP_MessageBoxInformation;
            sound_ = SoundAsterisk;
            break;
        case 2:
            pix = QStyle::SP_MessageBoxWarning;
            sound_ = SoundExclamation;
            break;
        default:
            sound_ = SoundDefault;
            break;
    }
    // Type 3 shows no icon, but the texts keep their left offset.
    if (typeCode_ == 3) {
        icon->hide();
    } else {
        // Taken at the screen's pixel density. A style that has only a small
        // bitmap (no icon theme) gives it at its own size: smoothed to the
        // density here, not left to be painted in coarse blocks.
        int side = icon->width();
        qreal dpr = devicePixelRatioF();
        QPixmap pm = style()->standardIcon(pix, nullptr, this).pixmap(QSize(side, side), dpr);
        // For example, a 16-pixel bitmap with ratio 1 at a density of 2 gives want 32 x 32; it is
        // smoothed up to 32 pixels and marked ratio 2, so it still covers 16 logical pixels.
        QSize want = pm.deviceIndependentSize().toSize() * dpr;
        if (pm.width() < want.width()) {
            pm = pm.scaled(want, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            pm.setDevicePixelRatio(dpr);
        }
        icon->setPixmap(pm);
    }

    traceLabel = "AlertDialog.AlertDialog_Open.Set up the buttons";
    int pad = u.px(16);
    // One string is shared by all three labels and handed to Mnemonic_add for each in turn.
    QString mnemonics;
    for (int i = 0; i < 3; ++i) {
        if (!buttons_.visible[i]) {
            btn[i]->hide();
            continue;
        }
        btn[i]->setText(Mnemonic_add(buttons_.label[i], &mnemonics));
        // The width is the larger of the label's text plus padding and the style's own hint; it
        // replaces the template's width only when it is wider.
        int need = std::max(QFontMetrics(btn[i]->font()).horizontalAdvance(buttons_.label[i]) + pad,
                            btn[i]->sizeHint().width());
        if (need > bRect[i].width()) bRect[i].setWidth(need);
    }

    traceLabel = "AlertDialog.AlertDialog_Open.Position visible buttons";
    // Right-aligned, left to right: button 1, button 3, button 2.
    int margin = u.px(12), gap = u.px(6);
    const bool* vis = buttons_.visible;
    int w1 = bRect[0].width(), w2 = bRect[1].width(), w3 = bRect[2].width();
    // For example, with a client width of 354, three buttons 72 wide, a margin of 18 and a gap of
    // 9: button 2 goes to 264, button 3 to 183 and button 1 to 102. A hidden button takes no room,
    // so it shifts the ones to its left.
    int left2 = clientW - w2 - margin;
    int left3 = clientW - w3 - margin - (vis[1] ? w2 + gap : 0);
    int left1 = clientW - w1 - margin - (vis[1] ? w2 + gap : 0) - (vis[2] ? w3 + gap : 0);
    trace("button0 old position is %i  new position is %i", bRect[0].left(), left1);
    trace("button1 old position is %i  new position is %i", bRect[1].left(), left2);
    trace("button2 old position is %i  new position is %i", bRect[2].left(), left3);
    bRect[0].moveLeft(left1);
    bRect[1].moveLeft(left2);
    bRect[2].moveLeft(left3);
    // Tab goes through them as they stand.
    setTabOrder(btn[0], btn[2]);
    setTabOrder(btn[2], btn[1]);

    traceLabel = "AlertDialog.AlertDialog_Open.Set default and cancel buttons";
    // Only button 1 is the default, so it matches the Enter handling in keyPressEvent.
    for (int i = 0; i < 3; ++i) btn[i]->setDefault(i == 0);

    traceLabel = "AlertDialog.AlertDialog_Open.Set up the Error Text";
    errLbl->setWordWrap(true);
    // The text is measured wrapped at the rectangle's fixed width; only the height can grow.
    QSize need = MeasureText(errLbl, error_, errRect.width());
    trace("strSize.width = %i   strSize.height = %i", need.width(), need.height());
    if (need.height() > errRect.height()) errRect.setHeight(need.height());
    errLbl->setText(error_);

    traceLabel = "AlertDialog.AlertDialog_Open.Setup the Explanation text";
    bool hasExpl = !explanation_.isEmpty();
    if (!hasExpl) {
        explLbl->hide();
    } else {
        explLbl->setWordWrap(true);
        need = MeasureText(explLbl, explanation_, explRect.width());
        trace("strSize.width = %i   strSize.height = %i", need.width(), need.height());
        if (need.height() > explRect.height()) explRect.setHeight(need.height());
        // The explanation goes below the error's measured height plus 12 units, so a wrapped error
        // pushes it down.
        explRect.moveTop(errRect.height() + u.py(12));
        explLbl->setText(explanation_);
    }

    traceLabel = "AlertDialog.AlertDialog_Open.Set window height";
    // The height needed is the error, an 18-unit gap and one button, plus the explanation and a
    // 20-unit gap when one is shown.
    int needed = errRect.height() + u.py(18) + bRect[0].height();
    if (hasExpl) needed += explRect.height() + u.py(20);
    if (needed > clientH) {
        int diff = needed - clientH;
        clientH += diff;   // grows only, never shrinks
        // The extra height moves every button rectangle down by the same amount, so the buttons
        // stay at the bottom.
        for (QRect& r : bRect) r.translate(0, diff);
    }
    setFixedSize(clientW, clientH);

    traceLabel = "AlertDialog.AlertDialog_Open.Move all controls to position";
    errLbl->setGeometry(errRect);
    if (hasExpl) explLbl->setGeometry(explRect);
    // Hidden buttons keep their geometry; only visible ones are moved.
    for (int i = 0; i < 3; ++i)
        if (vis[i]) btn[i]->setGeometry(bRect[i]);
    // Focus goes to the first visible button in number order, so button 2 comes before button 3.
    for (int i = 0; i < 3; ++i)
        if (vis[i]) {
            btn[i]->setFocus();
            break;
        }

    traceLabel = "AlertDialog.AlertDialog_Open.Play alert sound";
    // The same beep plays for every type; sound_ is only recorded.
    QApplication::beep();
}

void AlertDialog::keyPressEvent(QKeyEvent* ev) {
    // Any modifier other than the keypad's goes to the default handling; the keypad's Enter
    // arrives with KeypadModifier and is still taken here.
    if (ev->modifiers() & ~(Qt::KeypadModifier)) {
        QDialog::keyPressEvent(ev);
        return;
    }
    switch (ev->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter is always button 1, wherever the focus is; Space presses
            // the focused button.
            done(1);
            return;
        case Qt::Key_Escape:
            // Escape goes through reject, so the cancel rule decides whether it does anything.
            reject();
            return;
        default:
            QDialog::keyPressEvent(ev);
    }
}

// With cancel 0 the dialog stays open, whereas QDialog's own reject would have ended it with 0.
void AlertDialog::reject() {
    if (buttons_.cancel) done(buttons_.cancel);
}

void AlertDialog::closeEvent(QCloseEvent* ev) {
    // No close box: the window manager's close counts as Escape.
    ev->ignore();
    reject();
}

int AlertDialog_run(const char* type, const char* buttons, const char* error, const char* explanation) {
    QWidget* owner = QApplication::activeWindow();
    // The QPointer turns null if the owner deletes the dialog while it runs, so the delete below
    // never touches a destroyed object.
    QPointer<AlertDialog> dlg = new AlertDialog(type, buttons, error, explanation, owner);
    int reply = Dialog_exec(dlg);
    delete dlg.data();   // null when the owner took it down meanwhile
    // A reply other than 1 to 3, such as 0 from a dialog ended some other way, counts as button 1.
    return reply >= 1 && reply <= 3 ? reply : 1;
}

void AlertDialog_show(const char* type, const char* buttons, const char* error, const char* explanation,
                      std::function<void(int)> done) {
    // There is no owner, so the dialog does not stay above a window that the worker's alert has
    // nothing to do with; it deletes itself when closed.
    auto* dlg = new AlertDialog(type, buttons, error, explanation, nullptr);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // The shared flag makes done run once: closing fires finished and then destroyed, and without
    // the flag both would call it.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dlg, &QDialog::finished, dlg, [done, answered](int r) {
        if (!*answered) {
            *answered = true;
            done(r >= 1 && r <= 3 ? r : 1);
        }
    });
    // A dialog destroyed unanswered (the program ending) still releases its
    // caller.
    QObject::connect(dlg, &QObject::destroyed, [done, answered] {
        if (!*answered) {
            *answered = true;
            done(2);
        }
    });
    // Without an owner, the dialog is raised and activated explicitly so that it comes to the
    // front.
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
}
