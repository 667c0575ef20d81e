// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/uibridge.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QThread>

#include "engine/bridge.h"
#include "ui/alertdialog.h"
#include "ui/autotimer.h"
#include "ui/historyform.h"
#include "ui/logform.h"
#include "ui/mainform.h"
#include "ui/notify.h"
#include "ui/signin.h"
#include "ui/systray.h"

namespace {

bool onUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// Runs fn on the user-interface thread and returns when it has run. The
// worker waits; the user-interface thread never does.
void runOnUi(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (onUiThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

// The worker's alerts come from the account in progress; a run started
// from the tray shows no main window, so the alert names the account itself,
// as the log window does.
QByteArray withAccount(const QByteArray& explanation) {
    QString acct = mainWnd ? mainWnd->accountLabel()->text() : QString();
    if (acct.isEmpty() || acct == QLatin1String("None")) return explanation;
    QByteArray line = "Account: " + acct.toUtf8();
    return explanation.isEmpty() ? line : line + "\n" + explanation;
}

// An alert asked for by the worker: shown without a nested event loop, so
// the main window stays usable (Stop, Exit) while the worker waits here.
struct AlertWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int reply = 1;
};

class QtBridge final : public WindowBridge {
public:
    void accountLabel(const char* text) override {
        QString t = QString::fromUtf8(text ? text : "");
        runOnUi([t] {
            if (mainWnd) mainWnd->accountLabel()->setText(t);
        });
    }
    void statusLabel(const char* text) override {
        QString t = QString::fromUtf8(text ? text : "");
        runOnUi([t] {
            if (mainWnd) mainWnd->statusLabel()->setText(t);
        });
    }
    void progressRange(int max) override {
        runOnUi([max] {
            if (!mainWnd) return;
            // A range of 0..0 animates as "busy": only while no count is known.
            mainWnd->progress()->setRange(0, max == kProgressUnknown ? 0 : std::max(max, 1));
            mainWnd->progress()->setValue(0);
        });
    }
    void waiting(const char* label, int ms) override {
        QString server = QString::fromUtf8(label ? label : "");
        runOnUi([this, server, ms] {
            if (!mainWnd) return;
            QLabel* status = mainWnd->statusLabel();
            if (ms <= 0) {
                if (waitShown_) status->setText(beforeWait_);
                waitShown_ = false;
                return;
            }
            if (!waitShown_) beforeWait_ = status->text();
            waitShown_ = true;
            status->setText(QStringLiteral("Waiting for the %1 server... %2 s").arg(server).arg(ms / 1000));
        });
    }
    void progressPos(int pos) override {
        runOnUi([pos] {
            if (mainWnd) mainWnd->progress()->setValue(pos);
        });
    }
    void resetButtons() override {
        runOnUi([] { MainForm_resetButtons(); });
    }
    void trayTip(const char* text) override {
        QByteArray t(text ? text : "");
        runOnUi([t] { SetTrayTip(t.constData()); });
    }
    int alert(const char* type, const char* buttons, const char* text, const char* explanation) override {
        if (onUiThread()) return AlertDialog_run(type, buttons, text, explanation);
        QByteArray ty(type ? type : ""), bu(buttons ? buttons : ""), te(text ? text : ""),
            ex(explanation ? explanation : "");
        auto wait = std::make_shared<AlertWait>();
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return 1;
        QMetaObject::invokeMethod(
            app,
            [=] {
                QByteArray shown = withAccount(ex);
                AlertDialog_show(ty.constData(), bu.constData(), te.constData(), shown.constData(),
                                 [wait](int reply) {
                                     std::lock_guard<std::mutex> l(wait->m);
                                     wait->reply = reply;
                                     wait->done = true;
                                     wait->cv.notify_all();
                                 });
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> l(wait->m);
        wait->cv.wait(l, [&] { return wait->done; });
        return wait->reply;
    }
    void logEntry(const char* text) override {
        QByteArray t(text ? text : "");
        runOnUi([t] { LogForm_logMsg(t.constData()); });
    }
    void runEnded(const RunTally& t) override {
        runOnUi([t] {
            HistoryForm_refresh();
            Notify_runEnded(t);
        });
    }
    bool canSignIn() override { return true; }
    bool signIn(int slot) override {
        bool ok = false;
        runOnUi([&ok, slot] { ok = SignIn_slot(mainWnd, slot); });
        return ok;
    }
    void rearmTimer() override {
        runOnUi([] {
            SetAutoTimer();
            SetTrayTipFromStatus();   // the tip shows the next-check time too
        });
    }

private:
    // The status a wait's text stands in for, put back when the wait is
    // over. Touched on the user-interface thread only.
    QString beforeWait_;
    bool waitShown_ = false;
};

}   // namespace

WindowBridge* UiBridge() {
    static QtBridge b;
    return &b;
}

void UiBridge_install() { bridge_set(UiBridge()); }
