// Shared set-up of the windows' tests: a private settings and data folder,
// fresh globals, the program's bridge, and helpers that wait for the
// user-interface thread to get somewhere (processing events, with a
// generous deadline that only a broken program reaches).
#pragma once

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include <QProcessEnvironment>
#include <QString>

#include "support/tempdir.h"

class AlertDialog;
class MainForm;

struct UiFixture : ::testing::Test {
    TempDir dir;

    void SetUp() override;
    void TearDown() override;

    // Writes the settings file; values as stored ("SMTPHost", "autoFwd", ...).
    void writeSettings(const std::vector<std::pair<std::string, std::string>>& values);
    // An account record for slot n (1-20).
    static std::string accountRecord(const std::string& addr, const std::string& type,
                                     const std::string& enable = "-1",
                                     const std::string& server = "127.0.0.1");
    std::string settingsText() const;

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
