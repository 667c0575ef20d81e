// Shared set-up of the settings dialogs' tests: a private settings folder,
// fresh globals loaded from it, and a window bridge that records alerts and
// answers them from a script instead of showing them.
#pragma once

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "engine/bridge.h"
#include "support/tempdir.h"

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

struct DlgFixture : ::testing::Test {
    TempDir dir;
    AlertRecorder rec;

    void SetUp() override;
    void TearDown() override;

    // Puts an account into slot (0-19) of globals.
    static void putAccount(int slot, const std::string& addr, const std::string& type = "POP",
                           const std::string& enable = "-1", const std::string& fwd = "(default)");
    static std::string slotAddr(int slot);
    // Reads the settings back from the file into fresh globals.
    static void reload();
    std::string settingsText() const;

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
