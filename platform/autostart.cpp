// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "foundation/trace.h"
#include "platform/folders.h"
#include "platform/settings.h"

// The entry is a fixed file name in the folder that folders_autostart gives.
std::string autostart_path() { return folders_autostart() + "/conveyo.desktop"; }

bool autostart_exists() {
    struct stat st;
    // Only a regular file counts; a folder or a missing path gives false.
    return stat(autostart_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string autostart_execArg(const std::string& arg) {
    // Inside the quotes " ` $ \ take a backslash; % is doubled, as field
    // codes start with it. Then the string escapes of every value: a
    // backslash is written \\ and a line break \n, so a quoted backslash
    // ends up as four.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // Example: "50%" becomes "50%%" inside the quotes, so the launcher does not read it as a
        // field code.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // settings_escape is applied to the quoted text as a whole, not to the raw argument.
    return settings_escape(quoted);
}

std::string autostart_entry(const std::string& program) {
    // The quoted program path is followed by kAutostartSwitch as a separate, unquoted argument.
    return std::string(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=") +
           productName +
           "\n"
           "Comment=Collect mail from your accounts and forward it to another address\n"
           "Exec=" +
           autostart_execArg(program) + " " + kAutostartSwitch +
           "\n"
           "Icon=conveyo\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

int autostart_write(const std::string& program) {
    traceLabel = "Autostart.Write";
    std::string path = autostart_path();
    if (folders_make(folders_autostart()) != 0) {
        // errno is saved before trace, which may change it, and restored afterwards so the caller
        // can read the cause.
        int err = errno;
        trace("Autostart folder can't be made: %s: %s", folders_autostart().c_str(), strerror(err));
        errno = err;
        return -1;
    }
    const char* step = nullptr;
    // step names the stage of the file replacement that failed, for the trace.
    if (folders_replaceFile(path, autostart_entry(program), &step) != 0) {
        int err = errno;
        trace("Autostart entry write failed (%s): %s: %s", step, path.c_str(), strerror(err));
        errno = err;
        return -1;
    }
    trace("Autostart entry written: %s", path.c_str());
    return 0;
}

int autostart_remove() {
    traceLabel = "Autostart.Remove";
    std::string path = autostart_path();
    // A missing entry counts as removed, so removing it twice still succeeds.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        trace("Autostart entry can't be removed: %s: %s", path.c_str(), strerror(err));
        errno = err;
        return -1;
    }
    trace("Autostart entry removed: %s", path.c_str());
    return 0;
}
