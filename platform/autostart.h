// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login: a desktop entry in the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) that starts the
// program with --hidden, so it waits in the tray.
#pragma once

#include <string>

// The switch the entry starts the program with.
inline constexpr const char* kAutostartSwitch = "--hidden";

// Path of the entry: <autostart folder>/conveyo.desktop.
std::string autostart_path();

// True when the entry is there (whoever wrote it).
bool autostart_exists();

// One argument of an Exec line: in double quotes, with the quoting and the
// string escapes of the desktop entry format, so any path survives.
std::string autostart_execArg(const std::string& arg);

// The entry's text, starting `program` (an absolute path) with the switch.
std::string autostart_entry(const std::string& program);

// Writes the entry, replacing one that is there; the folder is made when
// missing. 0, or -1 with errno set.
int autostart_write(const std::string& program);

// Removes the entry; 0 also when there was none, else -1 with errno set.
int autostart_remove();
