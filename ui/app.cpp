// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>

#include "accounts/modules.h"
#include "engine/bridge.h"
#include "foundation/trace.h"
#include "net/ssl.h"
#include "platform/autostart.h"
#include "platform/coredump.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "ui/appicon.h"
#include "ui/instance.h"
#include "ui/mainform.h"
#include "ui/prefsform.h"
#include "ui/signin.h"
#include "ui/uibridge.h"
#include "ui/winutil.h"

namespace {

// Termination signals end the program as Exit does (the session ending,
// systemd, Ctrl+C in a terminal): the worker is stopped and waited for and
// the positions are saved. The handler only writes a byte; the loop reacts.
int signalPipe[2] = {-1, -1};
bool endRequested = false;

void onSignal(int) {
    char b = 1;
    ssize_t n = write(signalPipe[1], &b, 1);
    (void)n;
}

void watchSignals(QObject* parent) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char buf[16];
        ssize_t n = read(signalPipe[0], buf, sizeof buf);
        (void)n;
        // Before the main window exists (the trace notice's own loop) the
        // request waits for it.
        if (mainWnd)
            EndApp();
        else
            endRequested = true;
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool traceRequested() {
    if (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) return true;
    const char* env = std::getenv("CONVEYO_TRACE");
    return env && std::strcmp(env, "1") == 0;
}

void wakeUp() { TaskbarEvent(MouseLeftDown); }

}   // namespace

int WinMain(int argc, char** argv) {
    if (coreDumps_off() < 0)
        fprintf(stderr, "conveyo: core dumps could not be turned off: %s\n", strerror(errno));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("conveyo"));
    QApplication::setDesktopFileName(QStringLiteral("conveyo"));
    QApplication::setWindowIcon(appIcon());
    Style_install();
    // The program lives on in the tray when its windows are closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // The one switch, given by the start at login.
    bool startHidden = false;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] != QLatin1String(kAutostartSwitch)) {
            fprintf(stderr,
                    "conveyo: unknown argument \"%s\" (the only one is %s: start hidden in the tray)\n",
                    args[i].toLocal8Bit().constData(), kAutostartSwitch);
            return 2;
        }
        startHidden = true;
    }
    watchSignals(&app);

    InitGlobals();
    worker_setModules(kModules);
    trace_setFolders(folders_desktop(), folders_appData());
    traceLabel = "Main.WinMain";
    if (traceRequested()) {
        traceOn = 1;
        QMessageBox::information(nullptr, QString::fromUtf8(productName),
                                 QStringLiteral("Application trace log enabled."));
    }
    trace("%s %s", productName, productVersion);
    trace("System version is %s %s (%s)", QSysInfo::kernelType().toUtf8().constData(),
          QSysInfo::kernelVersion().toUtf8().constData(), QSysInfo::prettyProductName().toUtf8().constData());

    if (CkAppRunning(wakeUp) == 1) {
        FreeGlobals();
        return 0;
    }
    ssl_probe();
    UiBridge_install();
    Dlg_signIn = SignIn_run;
    // Logging off: stop the run early; the signal that follows ends us.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [] {
        traceLabel = "Main.MainForm";
        trace("MainForm WM_QUERYENDSESSION");
        globals.stopRequest = 1;
        trace("Set stop request");
    });

    MainForm* form = MainForm_create(startHidden);
    traceLabel = "Main.WinMain";
    trace("Window client size  width: %i  height: %i", form->centralWidget()->width(),
          form->centralWidget()->height());
    trace("border: %i  title: %i  menu: %i", form->frameGeometry().width() - form->width(),
          form->frameGeometry().height() - form->height(), form->menuBar()->height());
    if (endRequested) QTimer::singleShot(0, [] { EndApp(); });
    int rc = app.exec();

    // EndApp waited for the worker; take the thread back and let the
    // windows and the tray go before the application object does.
    MainForm_joinWorker();
    delete form;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Instance_release();
    bridge_set(nullptr);
    FreeGlobals();
    if (traceOn == 1) mem_report();
    return rc;
}
