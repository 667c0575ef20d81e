// The desktop program's one command-line switch, --hidden, which the start
// at login gives: the windows wait in the tray, but only where there is one.
#include <QProcess>
#include <QSystemTrayIcon>

#include "prefs/globals.h"
#include "ui/mainform.h"
#include "uifixture.h"

namespace {
struct StartSwitch : UiFixture {};
}   // namespace

TEST_F(StartSwitch, HiddenStartHidesOnlyWhereATrayIs) {
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "0"}});
    MainForm* form = MainForm_create(true);
    bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    EXPECT_EQ(form->isVisible(), !tray);
    EXPECT_EQ(globals.prefs_hideApp, tray ? 1 : 0);
}

TEST_F(StartSwitch, UnknownArgumentIsRefused) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.file("config")));
    env.insert("XDG_DATA_HOME", QString::fromStdString(dir.file("data")));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LSAN_OPTIONS", "suppressions=" CONVEYO_LSAN_SUPP);
    p.setProcessEnvironment(env);
    p.start(CONVEYO_EXE, {"--hiden"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 2);
    QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_TRUE(err.contains("conveyo: unknown argument \"--hiden\"")) << err.toStdString();
    EXPECT_TRUE(err.contains("--hidden")) << err.toStdString();
}
