// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/signin.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "engine/bridge.h"
#include "foundation/trace.h"
#include "net/oauth.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/clientform.h"
#include "ui/mainform.h"
#include "ui/prefsform.h"

namespace {

// The wait for the browser to come back, ten minutes. The same value is the wait dialog's
// countdown and the limit handed to oauth_finishSignIn, so both end together.
constexpr int kWaitMs = 10 * 60 * 1000;

// A function-local static, so the hook exists on first use. An empty hook means openInBrowser
// falls back to the desktop's own opener.
SignInBrowser& browserHook() {
    static SignInBrowser b;
    return b;
}

// Not OpenLink: when no browser comes up, the wait window shows the
// address instead of an alert.
bool openInBrowser(const QString& url) {
    // A hook set through SignIn_setBrowser alone decides, and its result tells whether a browser
    // came up.
    if (browserHook()) return browserHook()(url);
    return QDesktopServices::openUrl(QUrl(url));
}

// 260 x 99 dialog units.
constexpr int kWidth = 260;
constexpr int kHeight = 99;
// Laid out in dialog units; id 2 is the Cancel button, which the constructor connects to reject.
const DlgItem kWaitItems[] = {
    {1951, CtlKind::Static, "", 7, 7, 246, 20},
    {1952, CtlKind::Static, "Sign-in &address, for a browser of your choice:", 7, 31, 246, 10},
    {1953, CtlKind::Edit, "", 7, 43, 190, 12},
    {1954, CtlKind::Button, "C&opy", 201, 42, 52, 14},
    {1955, CtlKind::Static, "", 7, 62, 190, 10},
    {2, CtlKind::Button, "&Cancel", 205, 78, 48, 14},
};

// What the waiting thread hands back.
struct Outcome {
    // cancel is atomic because the waiting thread reads it while the dialog's thread sets it to 1.
    // rc stays -1 until oauth_finishSignIn returns, and 0 there means success.
    std::atomic<int32_t> cancel{0};
    int rc = -1;
    OAuthTokens tokens;
    std::string err;
};

// Straight to the alert dialog: a timer run going on meanwhile would turn
// ShowAlert into a log entry, and this answers the user's own click.
void tell(const char* text, const char* explanation) {
    if (WindowBridge* b = bridge()) b->alert("Caution", "-1", text, explanation);
}

// Holds the text of the last failure for SignIn_lastError; each SignIn_run clears it first.
QString& lastError() {
    static QString e;
    return e;
}

}   // namespace

SignInWait::SignInWait(QWidget* parent, const QString& url, int waitMs, bool browserOpened)
    : QDialog(parent), deadline_(waitMs) {
    setObjectName(QStringLiteral("SignInWait"));
    setWindowTitle(QStringLiteral("Sign In"));
    setModal(true);
    setFont(Dlg_font(parent, kWidth, kHeight));
    SetDialogIcon(this);
    u_ = DlgUnits_fromFont(font());
    // Fixed size from the dialog units of the font chosen for this width and height, so the
    // table's controls fit.
    setFixedSize(u_.x(kWidth), u_.y(kHeight));
    Dlg_build(this, kWaitItems, static_cast<int>(std::size(kWaitItems)), u_);
    Dlg_fitLabels(this, u_);
    GetDlgItemAs<QLabel>(this, IdWaiting)
        ->setText(browserOpened ? QStringLiteral("Waiting for you to sign in in your web browser...")
                                : QStringLiteral("No web browser could be opened. Open the address below in "
                                                 "one and sign in there; Conveyo waits for it."));
    auto* field = GetDlgItemAs<QLineEdit>(this, IdUrl);
    field->setReadOnly(true);
    field->setText(url);
    // Shows the start of a long address rather than its end.
    field->setCursorPosition(0);
    connect(GetDlgItemAs<QPushButton>(this, IdCopy), &QPushButton::clicked, this,
            [url] { QApplication::clipboard()->setText(url); });
    connect(GetDlgItemAs<QPushButton>(this, 2), &QPushButton::clicked, this, [this] { reject(); });
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { showTimeLeft(); });
    // Ticks every second; the direct call below fills the label at once instead of after the first
    // tick.
    timer->start(1000);
    showTimeLeft();
}

void SignInWait::showTimeLeft() {
    // Rounded up, so the last second still shows 0:01.
    qint64 s = (deadline_.remainingTime() + 999) / 1000;
    GetDlgItemAs<QLabel>(this, IdTimeLeft)
        ->setText(QStringLiteral("Time left: %1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0')));
}

void SignIn_setBrowser(SignInBrowser browser) { browserHook() = std::move(browser); }

QString SignIn_lastError() { return lastError(); }

bool SignIn_run(QWidget* parent, const OAuthProvider& provider, const QString& loginHint,
                QString* refreshToken) {
    traceLabel = "SignIn.run";
    // Cleared first, so every false return leaves an empty token.
    refreshToken->clear();
    lastError().clear();
    auto fail = [&](const std::string& why) {
        lastError() = QString::fromStdString(why);
        tell("Signing in did not succeed.", why.c_str());
        return false;
    };
    // Declined here: false with no alert and no error text.
    if (!ClientForm_ask(parent, provider)) return false;
    OAuthSignIn s;
    std::string err;
    if (oauth_beginSignIn(provider, loginHint.toStdString(), &s, &err) < 0) return fail(err);
    QString url = QString::fromStdString(s.url);
    bool opened = openInBrowser(url);
    trace("Sign-in page %s", opened ? "opened in the browser" : "not opened: no browser");
    SignInWait dlg(parent, url, kWaitMs, opened);

    // Shared, so the outcome outlives both threads wherever each ends; the waiter gets its own
    // copy of s.
    auto out = std::make_shared<Outcome>();
    QPointer<QDialog> guard(&dlg);
    std::thread waiter([out, s]() mutable {
        out->rc = oauth_finishSignIn(&s, kWaitMs, &out->cancel, &out->tokens, &out->err);
    });
    // The thread ends the dialog when the browser came back (or it gave up).
    std::thread watcher([out, guard, &waiter]() {
        waiter.join();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard] {
                if (guard) guard->accept();
            },
            Qt::QueuedConnection);
    });
    // exec's event loop is what delivers the queued accept.
    int result = dlg.exec();
    // Cancel or closing sets cancel so the waiter stops early. Joining the watcher also waits for
    // the waiter, since the watcher joins it.
    if (result != QDialog::Accepted) out->cancel = 1;
    watcher.join();
    // Success wins even when the dialog was cancelled after the token arrived.
    if (out->rc == 0) {
        *refreshToken = QString::fromStdString(out->tokens.refreshToken);
        return true;
    }
    // A cancelled sign-in ends quietly; anything else alerts with the waiter's error.
    if (out->cancel.load() == 1) return false;
    return fail(out->err);
}

bool SignIn_slot(QWidget* parent, int slot) {
    // Slot -1 stands for the SMTP server's sign-in, and 0 to kMaxAccounts-1 for accounts. Anything
    // else fails.
    if (slot < -1 || slot >= kMaxAccounts) return false;
    const char* name = slot == -1 ? globals.prefs_smtpOAuth : globals.prefs_acctOAuth[slot];
    const OAuthProvider* p = prefs_oauthProvider(name);
    // An unknown provider name fails with no alert.
    if (!p) return false;
    QString hint;
    if (slot == -1) {
        QString login = QString::fromUtf8(globals.prefs_smtpLogin ? globals.prefs_smtpLogin : "");
        // The login is user ":" password, so "me:pw" gives the hint "me".
        hint = login.section(':', 0, 0);
    } else {
        hint = QString::fromUtf8(globals.prefs_acctAddr[slot] ? globals.prefs_acctAddr[slot] : "");
    }
    QString token;
    if (!SignIn_run(parent, *p, hint, &token)) return false;
    QByteArray t = token.toUtf8();
    // A failed save only alerts; the sign-in still counts and true is returned.
    if (prefs_saveToken(slot, t.constData()) < 0)
        tell("The new sign-in could not be saved.",
             "The settings file could not be written; the sign-in holds until the program ends.");
    return true;
}
