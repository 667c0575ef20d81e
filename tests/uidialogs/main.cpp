// One QApplication for the whole binary, offscreen unless told otherwise.
#include <gtest/gtest.h>

#include <QApplication>

#include "prefs/prefs.h"
#include "ui/winutil.h"

// LeakSanitizer reads this hook at start-up; CONVEYO_LSAN_SUPP must expand to a string literal,
// since it is joined to the prefix at compile time.
extern "C" const char* __lsan_default_options() { return "suppressions=" CONVEYO_LSAN_SUPP; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before QApplication is built, because the platform plugin is chosen when it is
    // constructed; a platform already named in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    InitGlobals();
    QApplication app(argc, argv);
    // Tests open and close dialogs one after another, and closing the last one must not end the
    // event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    Style_install();
    return RUN_ALL_TESTS();
}
