// SPDX-License-Identifier: GPL-3.0-or-later
// Per-user folders in place of the Windows shell folders.
#pragma once

#include <string>

// $XDG_DATA_HOME/Conveyo (default ~/.local/share/Conveyo), created mode 0700
// when missing. Holds the mail index and the error log.
std::string folders_appData();

// The XDG desktop folder (from ~/.config/user-dirs.dirs), else ~/Desktop when
// it exists, else $HOME. Holds the trace log.
std::string folders_desktop();

// $XDG_CONFIG_HOME/Harwick (default ~/.config/Harwick), created mode 0700.
std::string folders_config();

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart): the desktop's
// programs to start at login. Not created here.
std::string folders_autostart();

// Folder of the running executable.
std::string folders_programDir();

// Creates a folder and its parents, each new one with mode 0700. 0 or -1.
int folders_make(const std::string& path);

// Replaces the file at path by data, written to a temporary file beside it
// (mode 0600), synced and renamed over it, so a crash or a full disk leaves
// the old file whole. 0, or -1 with errno set and *failedStep naming the
// step that failed ("mkostemp", "write", "rename", ...).
int folders_replaceFile(const std::string& path, const std::string& data, const char** failedStep);
