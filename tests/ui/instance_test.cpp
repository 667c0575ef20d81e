// SPDX-License-Identifier: GPL-3.0-or-later
// One instance per user, with two real processes: a second start wakes the
// first (which shows its windows) and ends at once.
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>

#include "support/coreprobe.h"
#include "uifixture.h"

namespace {

struct InstanceTest : UiFixture {
    QString socketPath() {
        return QString::fromStdString(dir.file("run")) + QStringLiteral("/conveyo-801-%1.sock").arg(getuid());
    }
    void start(QProcess& p, const CoreProbe* probe = nullptr) {
        mkdir(dir.file("run").c_str(), 0700);
        QProcessEnvironment env = programEnv();
        if (probe)
            for (const auto& [name, value] : probe->env())
                env.insert(QString::fromStdString(name), QString::fromStdString(value));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(CONVEYO_EXE, {});
        ASSERT_TRUE(p.waitForStarted(10000));
    }
    // Ends the program as the session would (SIGTERM to its pid).
    void stop(QProcess& p) {
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }
    ~InstanceTest() override = default;
};

}   // namespace

TEST_F(InstanceTest, SecondStartWakesTheHiddenFirstAndEnds) {
    struct Case {
        bool second;
        const char* hideAppAfter;
    };
    for (Case c : {Case{true, "HideApp=0"}, Case{false, "HideApp=-1"}}) {
        SCOPED_TRACE(c.second);
        writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "-1"}, {"autoFwd", "0"}});
        QProcess first;
        start(first);
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(socketPath()); }, 30000));
        if (c.second) {
            QProcess second;
            start(second);
            ASSERT_TRUE(second.waitForFinished(30000));
            EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(second.exitCode(), 0);
            EXPECT_EQ(first.state(), QProcess::Running);
        }
        // The second ends only after the first has answered the wake-up, so
        // the windows are shown by now; it shows in what the first saves.
        stop(first);
        std::string saved = settingsText();
        EXPECT_NE(saved.find(c.hideAppAfter), std::string::npos) << saved;
        EXPECT_FALSE(QFileInfo::exists(socketPath()));
    }
}

// The program holds passwords and tokens in memory: it runs non-dumpable and
// without core files, as the kernel sees the process.
TEST_F(InstanceTest, RunsWithoutCoreDumps) {
    writeSettings({{"SMTPHost", "127.0.0.1"}, {"HideApp", "-1"}, {"autoFwd", "0"}});
    CoreProbe probe;
    QProcess p;
    start(p, &probe);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(socketPath()); }, 30000));
    stop(p);
    EXPECT_EQ(probe.result(), "dumpable=0 core=0/0");
}
