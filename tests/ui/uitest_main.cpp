// SPDX-License-Identifier: GPL-3.0-or-later
// Test main for the desktop program's tests (tests/ui, tests/uidialogs):
// one QApplication for the whole binary, offscreen unless the test says
// otherwise.
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>

#include "prefs/prefs.h"
#include "ui/winutil.h"

// System libraries under Qt keep a few allocations until exit; lsan.supp
// names them.
extern "C" const char* __lsan_default_options() { return "suppressions=" CONVEYO_LSAN_SUPP; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifndef CONVEYO_PEER_TEST
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#else
    qputenv("QT_QPA_PLATFORM", "offscreen");   // the test itself draws nothing
#endif
    // A private runtime folder: the single-instance lock and socket live there.
    QByteArray runtime = QDir::tempPath().toUtf8() + "/conveyo-uitest-" + QByteArray::number(getpid());
    QDir().mkpath(QString::fromUtf8(runtime));
    QFile::setPermissions(QString::fromUtf8(runtime),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime);
    InitGlobals();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    Style_install();
    int rc = RUN_ALL_TESTS();
    QDir(QString::fromUtf8(runtime)).removeRecursively();
    return rc;
}
