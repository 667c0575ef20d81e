// SPDX-License-Identifier: GPL-3.0-or-later
// The application (client) id form: a provider this build brings no client
// id for signs in with an application the user registered. Sign In... shows
// it first, with a few lines on registering a public client, a button to
// the provider's registration page, the id (and, for Google, the client
// secret) as given before; OK saves them with prefs_saveClient.
#pragma once

#include <QDialog>

#include "prefs/globals.h"
#include "ui/winutil.h"

class ClientForm : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IdIntro = 1901,
        IdRegister = 1902,
        IdClientIdLbl = 1903,
        IdClientId = 1904,
        IdSecretLbl = 1905,
        IdSecret = 1906,
    };

    ClientForm(QWidget* owner, const OAuthProvider& provider);
    void OK_Action();

private:
    const OAuthProvider& provider_;
    DlgUnits u_;
};

// True when a sign-in with provider may go on: at once when the build brings
// its client id, else once the form was confirmed (its values are then in
// provider); false when it was cancelled.
bool ClientForm_ask(QWidget* owner, const OAuthProvider& provider);
