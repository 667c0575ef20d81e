/*
 * Prepares each settings-dialog test and tears it down. The settings folders are pointed into the
 * test's temporary directory before globals are built and the settings loaded, so only that
 * directory is read and written. Alerts go to the recorder for the length of the test. The helpers
 * fill account slots in globals and work widgets with real mouse and key events.
 */
#include "dlgfixture.h"

#include <cstdlib>

#include <QComboBox>
#include <QTest>

#include "foundation/str.h"
#include "platform/settings.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"

namespace {
void put(char** field, const std::string& v) { str_set(field, v.c_str()); }
}   // namespace

void DlgFixture::SetUp() {
    // Never the desktop keyring of whoever runs the tests: the file keeps the secrets.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Set before prefs_load, so the settings file is looked for inside the temporary directory.
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    InitGlobals();
    prefs_load();
    // Set after loading, so every test starts with TLS available whatever the settings say.
    globals.tlsOk = 1;
    bridge_set(&rec);
}

void DlgFixture::TearDown() {
    bridge_set(nullptr);
    FreeGlobals();
}

void DlgFixture::putAccount(int slot, const std::string& addr, const std::string& type,
                            const std::string& enable, const std::string& fwd) {
    auto& g = globals;
    put(&g.prefs_acctAddr[slot], addr);
    // The password is "pw-" plus the address. The user is the part before "@", or the whole
    // address when it has none, since find then gives npos.
    put(&g.prefs_acctPass[slot], "pw-" + addr);
    put(&g.prefs_acctPop[slot], "mail.example.net");
    put(&g.prefs_acctFwd[slot], fwd);
    put(&g.prefs_acctUser[slot], addr.substr(0, addr.find('@')));
    put(&g.prefs_acctLeave[slot], "-1");
    put(&g.prefs_acctSecure[slot], "0");
    put(&g.prefs_acctEnable[slot], enable);
    put(&g.prefs_acctType[slot], type);
}

std::string DlgFixture::slotAddr(int slot) {
    const char* a = globals.prefs_acctAddr[slot];
    // An empty slot holds null and reads as "".
    return a ? a : "";
}

void DlgFixture::reload() {
    FreeGlobals();
    InitGlobals();
    prefs_load();
}

std::string DlgFixture::settingsText() const { return readFile(settings_path()); }

void DlgFixture::activate(QWidget* w) {
    w->show();
    w->activateWindow();
    QApplication::setActiveWindow(w);
    EXPECT_TRUE(QTest::qWaitForWindowActive(w));
}

void DlgFixture::clickBox(QWidget* box) {
    // Clicks half the box's height in from its left and top edges, where the box itself is drawn.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->height() / 2, box->height() / 2));
}

bool DlgFixture::choose(QWidget* w, const char* text) {
    auto* combo = qobject_cast<QComboBox*>(w);
    if (!combo) return false;
    int target = combo->findText(QString::fromUtf8(text));
    if (target < 0) return false;
    // Each loop is bounded by the entry count, and the result reports whether the target was
    // reached.
    for (int i = 0; i < combo->count() && combo->currentIndex() < target; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    for (int i = 0; i < combo->count() && combo->currentIndex() > target; ++i)
        QTest::keyClick(combo, Qt::Key_Up);
    return combo->currentIndex() == target;
}
