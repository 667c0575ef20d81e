// The real program's windows on a real X server (Xvfb): starts `conveyo`,
// waits for its windows and saves them as PNGs in the build folder
// (screenshots/): the main window and the log window after an unattended run
// that met a refused connection, the notice at the end of that run and the
// History window its click opens, and the alert of a missing SMTP host; each
// at scale 1 and 2.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <xcb/xcb.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include "engine/history.h"
#include "foundation/codec.h"
#include "foundation/trace.h"
#include "platform/settings.h"
#include "support/xvfb.h"
#include "uifixture.h"

namespace {

struct Found {
    xcb_window_t id;
    int x, y, w, h;
};

// Top-level windows (children of the root, without a window manager) with
// the given title; dialogs or not.
class Screen {
public:
    explicit Screen(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        netName_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        type_ = atom("_NET_WM_WINDOW_TYPE");
        dialog_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    }
    ~Screen() { xcb_disconnect(conn_); }
    bool ok() const { return !xcb_connection_has_error(conn_); }

    std::optional<Found> find(const std::string& title, bool dialog) {
        auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
        if (!tree) return std::nullopt;
        std::optional<Found> out;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !out; ++i) {
            xcb_window_t w = kids[i];
            auto* attr = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
            bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attr);
            if (!viewable || text(w, netName_, utf8_) != title || isDialog(w) != dialog) continue;
            auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
            if (!g) continue;
            out = Found{w, g->x, g->y, g->width, g->height};
            free(g);
        }
        free(tree);
        return out;
    }

    // A left click in the middle of the window, as the X server would send it.
    void click(const Found& f) {
        for (uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
            xcb_button_press_event_t ev{};
            ev.response_type = type;
            ev.detail = 1;
            ev.time = XCB_CURRENT_TIME;
            ev.root = root_;
            ev.event = f.id;
            ev.child = XCB_NONE;
            ev.root_x = static_cast<int16_t>(f.x + f.w / 2);
            ev.root_y = static_cast<int16_t>(f.y + f.h / 2);
            ev.event_x = static_cast<int16_t>(f.w / 2);
            ev.event_y = static_cast<int16_t>(f.h / 2);
            ev.same_screen = 1;
            xcb_send_event(
                conn_, 0, f.id,
                type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
                reinterpret_cast<const char*>(&ev));
        }
        xcb_flush(conn_);
    }

    QImage grab(const Found& f) {
        auto* img = xcb_get_image_reply(
            conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, f.x, f.y, f.w, f.h, ~0u), nullptr);
        if (!img) return QImage();
        QImage out(xcb_get_image_data(img), f.w, f.h, f.w * 4, QImage::Format_RGB32);
        QImage copy = out.copy();
        free(img);
        return copy;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 256), nullptr);
        std::string s =
            r ? std::string(static_cast<char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r))
              : std::string();
        free(r);
        return s;
    }
    bool isDialog(xcb_window_t w) {
        auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, type_, XCB_ATOM_ATOM, 0, 16),
                                         nullptr);
        bool d = false;
        if (r) {
            auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) d = d || atoms[i] == dialog_;
        }
        free(r);
        return d;
    }

    xcb_connection_t* conn_;
    xcb_window_t root_;
    xcb_atom_t netName_, utf8_, type_, dialog_;
};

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

struct ScreenshotTest : UiFixture {
    Xvfb x;
    QString shots = QStringLiteral(CONVEYO_SHOT_DIR);

    void SetUp() override {
        UiFixture::SetUp();
        if (!x.start(90 + getpid() % 50, 200, "1600x1200x24")) GTEST_SKIP() << "Xvfb could not be started";
        QDir().mkpath(shots);
    }
    void TearDown() override {
        x.stop();
        UiFixture::TearDown();
    }

    void startProgram(QProcess& p, const char* scale) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", QString::fromStdString(x.name()));
        e.insert("QT_QPA_PLATFORM", "xcb");
        e.insert("QT_SCALE_FACTOR", scale);
        e.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.file("config")));
        e.insert("XDG_DATA_HOME", QString::fromStdString(dir.file("data")));
        e.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.file("run")));
        e.insert("HOME", QString::fromStdString(dir.path));
        e.insert("LANG", "en_US.UTF-8");
        e.insert("LSAN_OPTIONS", "suppressions=" CONVEYO_LSAN_SUPP);
        e.remove("CONVEYO_TRACE");
        e.remove("WAYLAND_DISPLAY");
        mkdir(dir.file("run").c_str(), 0700);
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(CONVEYO_EXE, {});
        ASSERT_TRUE(p.waitForStarted(10000));
    }
    void stopProgram(QProcess& p) {
        p.terminate();   // SIGTERM to its pid: the program ends as Exit does
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
            FAIL() << "the program did not end";
        }
        EXPECT_EQ(p.exitCode(), 0);
    }

    // Waits for a window and for its picture to settle, then saves it.
    QImage shoot(Screen& s, const std::string& title, bool dialog, const QString& file) {
        std::optional<Found> f;
        EXPECT_TRUE(waitFor([&] { return (f = s.find(title, dialog)).has_value(); }, 90000)) << title;
        if (!f) return QImage();
        QImage last;
        int same = 0;
        waitFor(
            [&] {
                f = s.find(title, dialog);
                if (!f) return false;
                QImage now = s.grab(*f);
                same = (now == last) ? same + 1 : 0;
                last = now;
                QThread::msleep(200);
                return same >= 3;
            },
            30000);
        EXPECT_TRUE(last.save(shots + "/" + file)) << file.toStdString();
        return last;
    }
};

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
        // "Done" with the next check. Earlier runs left a history.
        std::string data = dir.file("data") + "/Conveyo";
        QDir().mkpath(QString::fromStdString(data));
        std::string history;
        for (const HistoryEntry& e : {
                 HistoryEntry{"2026-12-12 08:15:02", "ann@example.test", "Bob Example <bob@example.org>",
                              "Minutes of Friday's meeting", "48213", "Forwarded"},
                 HistoryEntry{"2026-12-12 08:15:03", "ann@example.test", "Shop <orders@shop.example>",
                              "Your order has shipped", "9120", "Forwarded"},
                 HistoryEntry{
                     "2026-12-12 09:30:40", "carl@example.net", "", "", "",
                     "Failed: POP host server returned an error. -ERR [AUTH] Authentication failed."},
             })
            history += history_line(e);
        writeFile(data + "/Conveyo History", history);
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
            // The notice first: it closes itself after a while. A click on it
            // opens the History window.
            QImage notice = shoot(s, "Conveyo Notification", false, "notification" + sfx);
            EXPECT_GT(colours(notice), 20);
            if (auto f = s.find("Conveyo Notification", false)) s.click(*f);
            QImage history = shoot(s, "Conveyo History", false, "history" + sfx);
            EXPECT_GT(colours(history), 20);
            QImage log = shoot(s, "Conveyo Log", false, "log" + sfx);
            QImage main = shoot(s, "Conveyo", false, "main" + sfx);
            EXPECT_GT(colours(log), 20);
            EXPECT_GT(colours(main), 20);
            stopProgram(p);
        }
    }
}
