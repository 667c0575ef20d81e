// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/watching.h"

#include <atomic>
#include <cstdint>

#include <QCoreApplication>
#include <QMetaObject>

#include "engine/watch.h"
#include "engine/worker.h"
#include "foundation/trace.h"
#include "prefs/globals.h"
// A circle with the main window, whose Get Mail, Stop and run ends start,
// end and serve the watch: news starts a run there.
#include "ui/mainform.h"

namespace {

Watch* watch = nullptr;
// The watch ends through watch_end, never through this flag: Stop's
// stopRequest is cleared again by the next run.
const std::atomic<int32_t> noStop{0};

}   // namespace

void Watching_wake() {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { Watching_serve(); }, Qt::QueuedConnection);
}

void Watching_update() {
    traceLabel = "Watching.update";
    if (!globals.prefs_watch) {
        Watching_end();
        return;
    }
    if (watch || globals.appEnding.load()) return;
    trace("Watch started");
    watch = watch_start(&noStop, Watching_wake);
}

void Watching_end() {
    traceLabel = "Watching.end";
    if (!watch) return;
    trace("Watch ended");
    watch_end(watch);
    watch = nullptr;
}

void Watching_restart() {
    Watching_end();
    Watching_update();
}

void Watching_serve() {
    if (!watch || globals.threadRunning.load() == 1 || globals.appEnding.load()) return;
    traceLabel = "Watching.serve";
    // Logins and refusals are reported as in a timer run: in the log window.
    globals.autoRun = 1;
    uint32_t news = watch_next(watch, 0);
    if (news) {
        trace("New mail for the accounts %#x", news);
        GetMail_Main(news);
    }
    if (globals.threadRunning.load() != 1) globals.autoRun = 0;
}
