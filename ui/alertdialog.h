// SPDX-License-Identifier: GPL-3.0-or-later
// The alert dialog: an icon for the kind of alert, a bold error text, an
// optional explanation and one to three buttons whose labels the caller
// chooses. The reply is the number (1, 2, 3) of the button chosen.
#pragma once

#include <functional>

#include <QDialog>
#include <QString>

class QPushButton;

// The buttons a button list gives: labels as shown, and which are shown.
// "-1" reads "OK" in field 1, "Cancel" in field 2, "Don't Save" in field 3.
struct AlertButtons {
    QString label[3];
    bool visible[3] = {false, false, false};
    int cancel = 0;   // 2 when Escape answers 2, else 0 (Escape does nothing)
};
AlertButtons AlertButtons_parse(const char* list);

// Alert type code: "Stop" 0, "Note" 1, "Caution" 2, anything else 3.
int AlertType_code(const char* type);

// Sounds in the Windows numbering, kept so the choice is visible to tests.
enum : int { SoundDefault = 0, SoundHand = 0x10, SoundExclamation = 0x30, SoundAsterisk = 0x40 };

class AlertDialog : public QDialog {
    Q_OBJECT
public:
    AlertDialog(const char* type, const char* buttons, const char* error, const char* explanation,
                QWidget* owner);
    int typeCode() const { return typeCode_; }
    int sound() const { return sound_; }
    QPushButton* button(int n) const;   // 1..3

protected:
    void keyPressEvent(QKeyEvent* ev) override;
    void closeEvent(QCloseEvent* ev) override;
    void reject() override;

private:
    void Open();

    int typeCode_;
    int sound_ = SoundDefault;
    AlertButtons buttons_;
    QString error_;
    QString explanation_;
};

// Shows the alert modally on the user-interface thread (owned by the active
// window) and returns the reply.
int AlertDialog_run(const char* type, const char* buttons, const char* error, const char* explanation);

// Shows the alert without blocking; done receives the reply on the
// user-interface thread. Used for the worker's alerts, which wait for their
// reply on the worker while the main window stays usable.
void AlertDialog_show(const char* type, const char* buttons, const char* error, const char* explanation,
                      std::function<void(int)> done);
