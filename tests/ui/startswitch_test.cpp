// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's one command-line switch, --hidden, which the start
// at login gives: the windows wait in the tray, but only where there is one.
#include <QProcess>

#include "prefs/globals.h"
#include "ui/mainform.h"
#include "ui/systray.h"
#include "uifixture.h"

namespace {
struct StartSwitch : UiFixture, ::testing::WithParamInterface<bool> {};
struct StartSwitchArgs : UiFixture {};
bool trayThere = true;
bool trayProbe() { return trayThere; }
}   // namespace

TEST_P(StartSwitch, HiddenStartHidesOnlyWhereATrayIs) {
    trayThere = GetParam();
    Tray_setProbe(trayProbe);
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "0"}});
    MainForm* form = MainForm_create(true);
    EXPECT_EQ(form->isVisible(), !trayThere);
    EXPECT_EQ(globals.prefs_hideApp, trayThere ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(Tray, StartSwitch, ::testing::Bool());

TEST_F(StartSwitchArgs, UnknownArgumentIsRefused) {
    QProcess p;
    p.setProcessEnvironment(programEnv());
    p.start(CONVEYO_EXE, {"--hiden"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 2);
    QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_TRUE(err.contains("conveyo: unknown argument \"--hiden\"")) << err.toStdString();
    EXPECT_TRUE(err.contains("--hidden")) << err.toStdString();
}
