// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/notify.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/worker.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
#include "ui/historyform.h"
#include "ui/mainform.h"
#include "ui/systray.h"
#include "ui/winutil.h"

namespace {

// How long both the tray message and the corner window stay up, in milliseconds: ten seconds.
constexpr int kShowMs = 10000;
// Guarded pointer to the current corner window. The window deletes itself on close, and this
// pointer then reads null by itself, so noticePopup() and the close before a new notice never
// touch a window that is gone.
QPointer<NoticePopup> popup;

}   // namespace

// Builds the title and up to two lines. The first line is the forwarded count, present when any
// message went out. The second is a warning, added only for an unattended run. notRun is tested
// before failed, so at most one warning line appears. With no messages and no warning the text
// stays empty, which callers read as nothing to tell.
RunNotice RunNotice_for(const RunTally& t) {
    RunNotice n;
    n.title = QString::fromUtf8(productName);
    QStringList lines;
    if (t.messages > 0) lines << QString::fromStdString(run_forwardedText(t.messages, t.accounts));
    // An interactive run showed its errors in alerts already.
    if (t.unattended && t.notRun) {
        lines << QStringLiteral("The automatic check could not run; see the %1 Log window.").arg(n.title);
        n.warning = true;
    } else if (t.unattended && t.failed > 0) {
        lines << QString::fromStdString(run_count(t.failed, "account")) +
                     QStringLiteral(" failed; see the %1 Log window.").arg(n.title);
        n.warning = true;
    }
    // Lines are joined with newlines; an empty list gives an empty text.
    n.text = lines.join(QLatin1Char('\n'));
    return n;
}

void Notify_runEnded(const RunTally& t) {
    traceLabel = "Notify.runEnded";
    RunNotice n = RunNotice_for(t);
    // Both an empty notice and notifications turned off end here, before anything is traced or
    // shown.
    if (n.text.isEmpty() || !globals.prefs_notify) return;
    trace("Notice: %s", n.text.toUtf8().constData());
    QSystemTrayIcon* tray = trayIcon();
    // The tray is used only when its icon is shown and the platform has a tray that supports
    // messages. Otherwise control falls through to the corner window.
    if (tray && tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable() &&
        QSystemTrayIcon::supportsMessages()) {
        tray->showMessage(n.title, n.text,
                          n.warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, kShowMs);
        return;
    }
    // Only one corner window at a time: an earlier one closes, and so deletes itself, before the
    // new one takes its place.
    if (popup) popup->close();
    popup = new NoticePopup(n);
    popup->show();
}

NoticePopup* noticePopup() { return popup.data(); }

NoticePopup::NoticePopup(const RunNotice& n)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // Closing by timer or by click deletes the window, which clears the guarded pointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("NoticePopup"));
    setWindowTitle(n.title + QStringLiteral(" Notification"));
    setFont(normalFont());
    setToolTip(QStringLiteral("Click to see the history"));

    auto* icon = new QLabel;
    // The icon takes the style's message-box icon size and is rendered at the window's device
    // pixel ratio.
    int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    icon->setPixmap(
        style()
            ->standardIcon(n.warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation)
            .pixmap(QSize(side, side), devicePixelRatioF()));
    auto* title = new QLabel(n.title);
    title->setFont(boldFont());
    auto* text = new QLabel(n.text);
    // Plain text, so nothing in an account name or count is ever read as markup.
    text->setTextFormat(Qt::PlainText);
    auto* texts = new QVBoxLayout;
    texts->addWidget(title);
    texts->addWidget(text);
    // A plain box in tooltip colours: nothing around it draws a frame.
    auto* box = new QFrame(this);
    box->setFrameStyle(QFrame::Box | QFrame::Plain);
    box->setAutoFillBackground(true);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::ToolTipBase));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::ToolTipText));
    box->setPalette(pal);
    auto* inner = new QHBoxLayout(box);
    inner->addWidget(icon, 0, Qt::AlignTop);
    inner->addLayout(texts);
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(box);
    // The window is sized to its layout first, because its position is computed from width() and
    // height().
    adjustSize();

    // Bottom right of the work area, where trays put their messages.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect work = screen->availableGeometry();
        // The window sits 12 pixels in from the right and bottom edges of the available area. With
        // no primary screen, it stays where Qt places it.
        move(work.right() - width() - 12, work.bottom() - height() - 12);
    }
    // The window is the timer's context, so a notice closed earlier by a click drops its pending
    // timer.
    QTimer::singleShot(kShowMs, this, &QWidget::close);
}

void NoticePopup::mousePressEvent(QMouseEvent* ev) {
    (void)ev;
    // Any mouse button closes the notice, then opens the History window.
    close();
    HistoryForm_show();
}
