// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures of the settings dialogs as a real X server (Xvfb) draws them at
// the scale given (1 or 2), saved as PNGs in the build folder (NAME_1x.png,
// NAME_2x.png): Preferences (a row selected, and during a drag with its
// insertion marker), the account dialog changing an account (a POP account,
// one signed in with a Microsoft account, a web-mail account offered the
// switch), SMTP options, the About box, the client id form (Google's and
// Microsoft's) and the sign-in wait window. Exits 0 when every picture was
// taken and shows more than a blank rectangle.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include "foundation/str.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/xvfb.h"
#include "ui/aboutform.h"
#include "ui/acctform.h"
#include "ui/clientform.h"
#include "ui/prefsform.h"
#include "ui/signin.h"
#include "ui/smtpform.h"

extern "C" const char* __lsan_default_options() { return "suppressions=" CONVEYO_LSAN_SUPP; }

namespace {

// Lets the X server and the window settle.
void settle(int ms = 400) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

int colours(const QImage& img) {
    std::set<QRgb> seen;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) seen.insert(img.pixel(x, y));
    return static_cast<int>(seen.size());
}

int failures = 0;
QString scaleSuffix;   // "_1x" or "_2x"

void shoot(QWidget* w, QString name) {
    name.replace(QStringLiteral(".png"), scaleSuffix + QStringLiteral(".png"));
    w->show();
    w->raise();
    w->activateWindow();
    settle();
    QImage img = w->screen()->grabWindow(w->winId()).toImage();
    QString path = QStringLiteral(CONVEYO_SHOT_DIR "/") + name;
    bool saved = img.save(path);
    int n = colours(img);
    std::printf("%s: %dx%d, %d colours%s\n", path.toUtf8().constData(), img.width(), img.height(), n,
                saved ? "" : " (not saved)");
    if (!saved || n < 20) ++failures;
}

void put(char** field, const char* v) { str_set(field, v); }

void sampleSettings() {
    auto& g = globals;
    put(&g.prefs_SMTPHost, "smtp.example.net");
    put(&g.prefs_smtpAuth, "1");
    put(&g.prefs_smtpLogin, "ann:secret");
    put(&g.prefs_smtpFrom, "ann@example.org");
    g.prefs_smtpSecure = 1;
    put(&g.prefs_dftFwd, "ann.home@example.net");
    put(&g.prefs_autoFwd, "-1");
    put(&g.prefs_autoTime, "30");
    struct Acct {
        const char *addr, *fwd, *enable, *type;
    } accts[] = {
        {"ann@example.org", "(default)", "-1", "POP"},
        {"ann.smith@gmail.com", "ann.office@example.com", "-1", "Gmail"},
        {"old.address@aol.com", "(default)", "0", "AOL"},
        {"a.rather.long.mailbox.name.for.the.list@mail.example-provider.co.uk",
         "first@example.net,second@example.net,third@example.net", "-1", "IMAP"},
        {"ann@outlook.com", "(default)", "-1", "Outlook"},
        {"ann.old@hotmail.com", "(default)", "-1", "Hotmail"},
    };
    int slot = 0;
    for (const Acct& a : accts) {
        put(&g.prefs_acctAddr[slot], a.addr);
        put(&g.prefs_acctPass[slot], "secret");
        put(&g.prefs_acctPop[slot], "mail.example.org");
        put(&g.prefs_acctFwd[slot], a.fwd);
        put(&g.prefs_acctUser[slot], "ann");
        put(&g.prefs_acctLeave[slot], "-1");
        put(&g.prefs_acctSecure[slot], "-1");
        put(&g.prefs_acctEnable[slot], a.enable);
        put(&g.prefs_acctType[slot], a.type);
        ++slot;
    }
    // The Outlook account signs in with a Microsoft account.
    put(&g.prefs_acctPass[4], "");
    put(&g.prefs_acctOAuth[4], "Microsoft");
    put(&g.prefs_acctToken[4], "refresh-token");
}

void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, p, w->mapToGlobal(p), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                   buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

void shootAll() {
    InitGlobals();
    prefs_load();
    globals.tlsOk = 1;
    sampleSettings();
    {
        PrefsForm prefs(nullptr);
        prefs.selectRow(1);
        prefs.acctListFld()->setFocus();
        shoot(&prefs, QStringLiteral("prefsform.png"));

        // Mid-drag: the last row held over the boundary above the second.
        QWidget* vp = prefs.acctListFld()->viewport();
        int rh = prefs.rowHeight();
        mouse(vp, QEvent::MouseButtonPress, QPoint(40, 3 * rh + rh / 2), Qt::LeftButton);
        mouse(vp, QEvent::MouseMove, QPoint(40, rh + 2), Qt::LeftButton);
        shoot(&prefs, QStringLiteral("prefsform_drag.png"));
        mouse(vp, QEvent::MouseButtonRelease, QPoint(40, rh + 2), Qt::NoButton);

        // A list of default forward-to addresses: the taller form.
        GetDlgItemAs<QLineEdit>(&prefs, PrefsForm::IdDftFwd)->setText("ann@example.net,bob@example.net");
        shoot(&prefs, QStringLiteral("prefsform_list.png"));

        globals.acctFormMode = 1;
        prefs.selectRow(0);
        AcctForm acct(&prefs);
        shoot(&acct, QStringLiteral("acctform.png"));
        acct.hide();
        prefs.selectRow(4);
        AcctForm outlook(&prefs);
        shoot(&outlook, QStringLiteral("acctform_outlook.png"));
        outlook.hide();
        prefs.selectRow(5);
        AcctForm hotmail(&prefs);
        shoot(&hotmail, QStringLiteral("acctform_switch.png"));
        hotmail.hide();

        SMTPForm smtp(&prefs, &prefs.smtpOptions);
        shoot(&smtp, QStringLiteral("smtpform.png"));
        smtp.hide();
    }
    {
        AboutForm about(nullptr);
        shoot(&about, QStringLiteral("aboutform.png"));
    }
    {
        // The sign-in of a build without a client id: the form, then the wait.
        ClientForm client(nullptr, *prefs_oauthProvider("Google"));
        shoot(&client, QStringLiteral("clientform.png"));
        client.hide();
        ClientForm microsoft(nullptr, *prefs_oauthProvider("Microsoft"));
        shoot(&microsoft, QStringLiteral("clientform_microsoft.png"));
        microsoft.hide();
        SignInWait wait(nullptr,
                        "https://login.microsoftonline.com/common/oauth2/v2.0/"
                        "authorize?client_id=00000000-0000-0000-0000-000000000000&response_type=code",
                        600000, false);
        shoot(&wait, QStringLiteral("signinwait.png"));
    }
    FreeGlobals();
}

}   // namespace

int main(int argc, char** argv) {
    // The scale factor to draw at: 1 or 2.
    const char* scale = argc > 1 ? argv[1] : "1";
    scaleSuffix = QStringLiteral("_%1x").arg(QString::fromLatin1(scale));
    Xvfb x;
    if (!x.start(150 + getpid() % 50, 260, "1280x1024x24")) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    char tmpl[] = "/tmp/conveyo-shots-XXXXXX";
    char* home = mkdtemp(tmpl);
    if (!home) return 1;
    std::string h = home;
    setenv("DISPLAY", (":" + std::to_string(x.display)).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_SCALE_FACTOR", scale, 1);
    setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    QDir().mkpath(QStringLiteral(CONVEYO_SHOT_DIR));
    {
        QApplication app(argc, argv);
        Style_install();
        shootAll();
    }
    x.stop();
    QDir(QString::fromStdString(h)).removeRecursively();
    return failures == 0 ? 0 : 1;
}
