// The SMTP options dialog: TLS, the authentication type (None or Login)
// with user name and password, the mail format check, and an optional
// sender account. It edits the Preferences dialog's working copy; the values
// reach `globals` only when the Preferences dialog's OK commits them.
#pragma once

#include <QDialog>

#include "ui/prefsform.h"
#include "ui/winutil.h"

class HelpList;

class SMTPForm : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IdSecure = 1801,
        IdAuth = 1802,
        IdUserLbl = 1803,
        IdUser = 1804,
        IdPassLbl = 1805,
        IdPass = 1806,
        IdVfy = 1807,
        IdFromLbl = 1808,
        IdFrom = 1809,
    };

    SMTPForm(QWidget* owner, SmtpOptions* options);
    ~SMTPForm() override;
    HelpList* helpList() const { return help_; }

    void Form_Open();
    void smtpAuthFld_SelChange();
    void OK_Action();
    void HelpInit();

private:
    SmtpOptions* options_;
    HelpList* help_ = nullptr;
    DlgUnits u_;
};
