// SPDX-License-Identifier: GPL-3.0-or-later
// The browser sign-in (OAuth 2.0) of an account or the SMTP server.
//
// SignIn_run first asks for the application (client) id where the build
// brings none (ClientForm_ask), opens the provider's sign-in page in the web
// browser and shows the wait window (SignInWait) while a listener on
// 127.0.0.1 waits for the browser to come back (on a thread of its own, so
// the window stays alive); then it exchanges the code for the tokens. True with *refreshToken set when the
// user signed in; false when it failed (an alert said why; SignIn_lastError() holds the text) or was
// cancelled (SignIn_lastError() empty). The dialogs' Sign In... buttons reach it through Dlg_signIn.
#pragma once

#include <functional>

#include <QDeadlineTimer>
#include <QDialog>
#include <QString>

#include "ui/winutil.h"

struct OAuthProvider;

// The modal window of a sign-in under way: "Waiting for you to sign in in
// your web browser..." (or, when no browser could be opened, that the
// address must be opened by hand), the sign-in address in a read-only field
// with Copy, the time left of the wait, and Cancel.
class SignInWait : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IdWaiting = 1951,
        IdUrlLbl = 1952,
        IdUrl = 1953,
        IdCopy = 1954,
        IdTimeLeft = 1955,
    };
    SignInWait(QWidget* parent, const QString& url, int waitMs, bool browserOpened);
    // Shows the time left now.
    void showTimeLeft();

private:
    QDeadlineTimer deadline_;
    DlgUnits u_;
};

bool SignIn_run(QWidget* parent, const OAuthProvider& provider, const QString& loginHint,
                QString* refreshToken);
QString SignIn_lastError();

// How the sign-in page is opened: the desktop's browser by default; tests
// put a test browser here. Returns false when nothing took the address.
using SignInBrowser = std::function<bool(const QString& url)>;
void SignIn_setBrowser(SignInBrowser browser);   // an empty one restores the default

// The slot's (0-19; -1 the SMTP server) sign-in, the new refresh token
// stored with prefs_saveToken. What the expired-sign-in alert's Sign In...
// runs.
bool SignIn_slot(QWidget* parent, int slot);
