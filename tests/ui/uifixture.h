// SPDX-License-Identifier: GPL-3.0-or-later
// Shared set-up of the desktop program's tests (tests/ui: the windows;
// tests/uidialogs: the settings dialogs): a private settings and data
// folder and fresh globals (SettingsFixture), and on it the windows'
// fixture (UiFixture: the program's bridge, helpers that wait for the
// user-interface thread to get somewhere, processing events with a
// generous deadline that only a broken program reaches) and the dialogs'
// fixture (DlgFixture: settings loaded, a bridge that records alerts and
// answers them from a script instead of showing them).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "engine/bridge.h"
#include "support/tempdir.h"

class AlertDialog;
class MainForm;

struct SettingsFixture : ::testing::Test {
    TempDir dir;

    void SetUp() override;
    void TearDown() override;
    std::string settingsText() const;
};

struct UiFixture : SettingsFixture {
    void SetUp() override;
    void TearDown() override;

    // Writes the settings file; values as stored ("SMTPHost", "autoFwd", ...).
    void writeSettings(const std::vector<std::pair<std::string, std::string>>& values);
    // An account record for slot n (1-20).
    static std::string accountRecord(const std::string& addr, const std::string& type,
                                     const std::string& enable = "-1",
                                     const std::string& server = "127.0.0.1");

    MainForm* open();

    // The environment for starting the real program on this test's folders
    // (settings, data, runtime, home), on the offscreen platform.
    QProcessEnvironment programEnv() const;

    static bool waitFor(const std::function<bool()>& cond, int ms = 20000);
    // The alert dialog that is open, after waiting for one to appear.
    static AlertDialog* waitForAlert();
    static std::vector<AlertDialog*> openAlerts();
    // Texts of the visible buttons of an alert as shown, left to right.
    static std::vector<QString> buttonOrder(AlertDialog* dlg);
};

// A scripted account module: its OpenAccount waits until released (or a
// stop), or raises an account alert, as the test asks.
namespace script {
enum Mode { WaitForRelease, RaiseAlert };
extern std::atomic<int> mode;
extern std::atomic<int> released;
extern std::atomic<int> opened;
extern std::atomic<int> lastReply;
void install();   // puts the module table in place (type "Script")
}   // namespace script

struct AlertRecorder : WindowBridge {
    std::vector<std::string> alerts;   // "type|buttons|error|explanation"
    std::deque<int> replies;           // answers in order; then 1
    void accountLabel(const char*) override {}
    void statusLabel(const char*) override {}
    void progressRange(int) override {}
    void progressPos(int) override {}
    void resetButtons() override {}
    void trayTip(const char*) override {}
    int alert(const char* type, const char* buttons, const char* text, const char* expl) override {
        alerts.push_back(std::string(type) + "|" + buttons + "|" + text + "|" + expl);
        if (replies.empty()) return 1;
        int r = replies.front();
        replies.pop_front();
        return r;
    }
    void logEntry(const char*) override {}
    void rearmTimer() override {}
};

struct DlgFixture : SettingsFixture {
    AlertRecorder rec;

    void SetUp() override;

    // Puts an account into slot (0-19) of globals.
    static void putAccount(int slot, const std::string& addr, const std::string& type = "POP",
                           const std::string& enable = "-1", const std::string& fwd = "(default)");
    static std::string slotAddr(int slot);
    // Reads the settings back from the file into fresh globals.
    static void reload();

    // Clicks a check box on its box (its text may not reach its middle).
    static void clickBox(QWidget* box);

    // Chooses an entry of a drop-down list with the arrow keys; false when
    // the list has no such entry.
    static bool choose(QWidget* combo, const char* text);

    // Shows a window and waits until it is the active one.
    static void activate(QWidget* w);

    // Runs fn on the dialog of class T as soon as it is open (a modal one is
    // open once its event loop runs). The dialog is closed afterwards when fn
    // left it open, so a failing test never hangs in a modal loop.
    template <class T>
    static void whenOpen(std::function<void(T*)> fn) {
        QTimer::singleShot(0, [fn] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) {
                    fn(d);
                    if (d->isVisible()) d->reject();
                    return;
                }
            ADD_FAILURE() << "the dialog did not open";
        });
    }
};
