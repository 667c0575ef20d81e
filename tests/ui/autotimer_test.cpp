// SPDX-License-Identifier: GPL-3.0-or-later
// The automatic timer: the wait with 32-bit wrapping ticks, the next-check
// text, arming from a fake clock.
#include "ui/autotimer.h"

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QTimer>

#include "foundation/str.h"
#include "prefs/globals.h"
#include "ui/mainform.h"
#include "uifixture.h"

namespace {
// Fixture with nothing of its own. It is used only by the arming test, which needs the main window
// and its status label.
struct TimerTest : UiFixture {};
// Tick value that fakeClock hands back. Once AutoTimer_setClock installs fakeClock, SetAutoTimer
// reads its "now" from here, so the test sets it before each arming.
uint32_t fakeNow = 0;
uint32_t fakeClock() { return fakeNow; }
}   // namespace

TEST(AutoTimerWait, RemainderOfThePeriodModulo32Bits) {
    struct Case {
        uint32_t now, last;
        const char* minutes;
        uint32_t wait;
    };
    // Worked case: now 0x100 minus last 0xFFFFFF00 in 32-bit unsigned arithmetic is 0x200, which
    // is 512 ms gone. That gives 900000 - 512. When the period is used up, exactly due, or read as
    // 0 from bad text, the wait is 500 ms rather than zero. A value over 9999 minutes is cut to
    // 9999 before the subtraction.
    const Case cases[] = {
        {123456, 0, "15", 500},                                    // no run yet
        {10 * 60000, 6 * 60000, "15", 11 * 60000},                 // 4 min gone of 15
        {40 * 60000, 6 * 60000, "15", 500},                        // run outlasted the period
        {21 * 60000, 6 * 60000, "15", 500},                        // exactly due
        {0x00000100, 0xFFFFFF00, "15", 15 * 60000 - 0x200},        // ticks wrapped in between
        {0x00000100, 0xFFFFFF00, "9999", 9999u * 60000 - 0x200},   // the longest interval
        {1000, 500, "abc", 500},                                   // unreadable counts as 0
        {1000, 500, "", 500},
        {1000, 500, "-5", 500},
        {1000, 500, "99999", 9999u * 60000 - 500},   // held to the dialog's top
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(AutoTimer_wait(c.now, c.last, c.minutes), c.wait);
    }
}

TEST(AutoTimerText, TimeWithoutSecondsInTheLocalesForm) {
    struct Case {
        QLocale locale;
        const char* format;
        const char* shown;
    };
    const Case cases[] = {
        {QLocale::c(), "HH:mm", " (Next check: 10:15)"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "h:mm AP", " (Next check: 10:15 AM)"},
        {QLocale(QLocale::German, QLocale::Germany), "HH:mm", " (Next check: 10:15)"},
    };
    QDateTime at(QDate(2026, 12, 13), QTime(10, 15, 42));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The locale's short time format with its seconds field taken out: "h:mm AP" for the US
        // form, "HH:mm" for the C and German forms.
        EXPECT_EQ(TimeFormat_noSeconds(c.locale), c.format);
        EXPECT_EQ(NextCheck_suffix(at, c.locale), c.shown);
    }
    // The letters s and t go away with the separator before them, while the quoted 'ss' literal is
    // kept as it stands.
    EXPECT_EQ(TimeFormat_without("HH:mm:ss 'ss' t", "st"), "HH:mm 'ss'");
}

TEST_F(TimerTest, ArmingAcrossATickWrapAndRearmingReplacesTheText) {
    writeSettings({{"SMTPHost", "127.0.0.1"},
                   {"autoFwd", "0"},
                   {"autoTime", "15"},
                   {"Account1", accountRecord("ann@example.test", "Script")}});
    MainForm* form = open();
    AutoTimer_setClock(fakeClock);
    // Last check just below the wrap. Elapsed is 0x1000 - 0xFFFFF000 = 0x2000 = 8192 ms, so the
    // expected interval is 900000 - 8192 = 891808.
    globals.lastCheckTicks = 0xFFFFF000;
    fakeNow = 0x00001000;   // 8192 ms later, across the wrap
    SetAutoTimer();
    EXPECT_TRUE(form->autoTimer()->isActive());
    EXPECT_EQ(form->autoTimer()->interval(), 15 * 60000 - 8192);
    EXPECT_EQ(globals.timerSet, 1);
    QString status = form->statusLabel()->text();
    EXPECT_TRUE(status.startsWith("Idle (Next check: ")) << status.toStdString();

    // Arming again first disarms: one timer, the new wait.
    fakeNow = 0x00002000;
    // Replacing the whole text drops the earlier suffix. The check below then shows that arming
    // appends a new suffix to whatever the status currently says.
    form->statusLabel()->setText("Done");
    SetAutoTimer();
    EXPECT_EQ(form->autoTimer()->interval(), 15 * 60000 - 12288);
    EXPECT_TRUE(form->statusLabel()->text().startsWith("Done (Next check: "));

    // Disarming both stops the Qt timer and clears globals.timerSet.
    KillAutoTimer();
    EXPECT_FALSE(form->autoTimer()->isActive());
    EXPECT_EQ(globals.timerSet, 0);
}
