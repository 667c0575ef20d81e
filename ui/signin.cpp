#include "ui/signin.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "engine/bridge.h"
#include "net/oauth.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/winutil.h"

namespace {

constexpr int kWaitMs = 10 * 60 * 1000;

SignInBrowser& browserHook() {
    static SignInBrowser b;
    return b;
}

bool openInBrowser(const QString& url) {
    if (browserHook()) return browserHook()(url);
    Link* link = NewLink();
    link->target = url;
    int ok = OpenLink(link);
    FreeLink(link);
    return ok == 1;
}

// What the waiting thread hands back.
struct Outcome {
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

QString& lastError() {
    static QString e;
    return e;
}

}   // namespace

void SignIn_setBrowser(SignInBrowser browser) { browserHook() = std::move(browser); }

QString SignIn_lastError() { return lastError(); }

bool SignIn_run(QWidget* parent, const OAuthProvider& provider, const QString& loginHint,
                QString* refreshToken) {
    refreshToken->clear();
    lastError().clear();
    auto fail = [&](const std::string& why) {
        lastError() = QString::fromStdString(why);
        tell("Signing in did not succeed.", why.c_str());
        return false;
    };
    OAuthSignIn s;
    std::string err;
    if (oauth_beginSignIn(provider, loginHint.toStdString(), &s, &err) < 0) return fail(err);
    if (!openInBrowser(QString::fromStdString(s.url))) {
        oauth_endSignIn(&s);
        return fail("No web browser could be opened for the sign-in page.");
    }

    QDialog dlg(parent);
    dlg.setWindowTitle(QStringLiteral("Sign In"));
    dlg.setModal(true);
    auto* layout = new QVBoxLayout(&dlg);
    layout->addWidget(new QLabel(QStringLiteral("Waiting for you to sign in in your web browser..."), &dlg));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dlg);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);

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
    int result = dlg.exec();
    if (result != QDialog::Accepted) out->cancel = 1;
    watcher.join();
    if (out->rc == 0) {
        *refreshToken = QString::fromStdString(out->tokens.refreshToken);
        return true;
    }
    if (out->cancel.load() == 1) return false;
    return fail(out->err);
}

bool SignIn_slot(QWidget* parent, int slot) {
    if (slot < -1 || slot >= kMaxAccounts) return false;
    const char* name = slot == -1 ? globals.prefs_smtpOAuth : globals.prefs_acctOAuth[slot];
    const OAuthProvider* p = prefs_oauthProvider(name);
    if (!p) return false;
    QString hint;
    if (slot == -1) {
        QString login = QString::fromUtf8(globals.prefs_smtpLogin ? globals.prefs_smtpLogin : "");
        hint = login.section(':', 0, 0);
    } else {
        hint = QString::fromUtf8(globals.prefs_acctAddr[slot] ? globals.prefs_acctAddr[slot] : "");
    }
    QString token;
    if (!SignIn_run(parent, *p, hint, &token)) return false;
    QByteArray t = token.toUtf8();
    if (prefs_saveToken(slot, t.constData()) < 0)
        tell("The new sign-in could not be saved.",
             "The settings file could not be written; the sign-in holds until the program ends.");
    return true;
}
