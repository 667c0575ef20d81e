// The real program's windows on a real X server (Xvfb): starts `conveyo`,
// waits for its windows and saves them as PNGs in the build folder
// (screenshots/): the main window and the log window after an unattended run
// that met a refused connection, and the alert of a missing SMTP host; each
// at scale 1 and 2.
#include <set>
#include <string>

#include <QTcpServer>

#include "foundation/codec.h"
#include "foundation/trace.h"
#include "platform/settings.h"
#include "xprogram.h"

namespace {

std::string b64(const std::string& s) {
    char* e = base64_encode(s.data(), s.size(), nullptr);
    std::string r = e ? e : "";
    if (e) mem_free(e);
    return r;
}

// A loopback port with nobody listening: connections are refused.
int closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    int port = s.serverPort();
    s.close();
    return port;
}

using ScreenshotTest = XProgramTest;

// Not a blank rectangle: a window with text and controls has many colours.
int colours(const QImage& img) {
    std::set<QRgb> seen;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) seen.insert(img.pixel(x, y));
    return static_cast<int>(seen.size());
}

}   // namespace

TEST_F(ScreenshotTest, MainAlertAndLogWindows) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        QString sfx = QStringLiteral("_%1x.png").arg(scale);

        // The missing-SMTP-host alert, alone on the screen (program hidden in the tray).
        writeSettings({{"SMTPHost", ""}, {"autoFwd", "-1"}, {"HideApp", "-1"}});
        {
            QProcess p;
            startProgram(p, scale);
            Screen s(x.name());
            ASSERT_TRUE(s.ok());
            QImage alert = shoot(s, "Conveyo", true, "alert" + sfx);
            EXPECT_GT(colours(alert), 20);
            stopProgram(p);
        }

        // An unattended run against a refused POP3 port: logged twice, then
        // "Done" with the next check.
        int pop = closedPort();
        writeSettings({{"SMTPHost", "127.0.0.1:" + std::to_string(closedPort())},
                       {"autoFwd", "-1"},
                       {"autoTime", "15"},
                       {"HideApp", "0"},
                       {"MainPos", "40,40,400,150"},
                       {"LogPos", "0, 0, 0, 0"},
                       {"Account1", b64("ann@example.test:secret") + "\t127.0.0.1:" + std::to_string(pop) +
                                        "\t(default)\t\t" + b64("ann") + "\t-1\t0\t-1\tPOP\t"}});
        {
            QProcess p;
            startProgram(p, scale);
            Screen s(x.name());
            ASSERT_TRUE(s.ok());
            QImage log = shoot(s, "Conveyo Log", false, "log" + sfx);
            QImage main = shoot(s, "Conveyo", false, "main" + sfx);
            EXPECT_GT(colours(log), 20);
            EXPECT_GT(colours(main), 20);
            stopProgram(p);
        }
    }
}
