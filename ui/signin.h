// The browser sign-in (OAuth 2.0) of an account or the SMTP server.
//
// SignIn_run opens the provider's sign-in page in the web browser and shows
// a small modal "Waiting for you to sign in in your web browser..." with
// Cancel, while a listener on 127.0.0.1 waits for the browser to come back
// (on a thread of its own, so the window stays alive); then it exchanges the
// code for the tokens. True with *refreshToken set when the user signed in;
// false when it failed (an alert said why; SignIn_lastError() holds the
// text) or was cancelled (SignIn_lastError() empty). The dialogs' Sign In...
// buttons reach it through Dlg_signIn.
#pragma once

#include <functional>

#include <QString>

class QWidget;
struct OAuthProvider;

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
