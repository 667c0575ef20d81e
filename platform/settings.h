// SPDX-License-Identifier: GPL-3.0-or-later
// Settings store: the program's named text values, kept in one file.
//
// The file is $XDG_CONFIG_HOME/Harwick/Conveyo.conf (default ~/.config):
// UTF-8, one "Name=Value" per line, no sections; empty lines and lines whose
// first non-blank byte is "#" are ignored. In values "\\" is a backslash,
// "\t" a TAB, "\r" a CR and "\n" an LF; any other byte stands for itself.
// Names are compared without regard to ASCII letter case; when a name occurs
// twice the later line wins.
//
// A malformed line (no "=", a bad name, a bad escape, a NUL byte) is traced
// with its line number and skipped. Nothing is lost on a rewrite: comments,
// blank lines, malformed lines and values this program never sets ("CAFile",
// "ConnectTo", names it does not know) are written back unchanged and in
// their place; a set value replaces its line, a new name is appended.
//
// The file is written whole on close: a temporary file in the same folder
// (mode 0600), fsync, rename over the old file. The folder is kept at 0700.
// Values never go to the trace log: they may hold credentials.
#pragma once

#include <string>

struct SettingsKey;

// A value in its written form: backslash, TAB, CR and LF escaped as above
// (the same escapes as a desktop entry's values).
std::string settings_escape(const std::string& in);

// Full path of the settings file (creates the folder when missing).
std::string settings_path();

// Opens the settings for reading and loads the file whole. 0 and a key, or
// -1 and a null key when the file is missing or can't be read; every value
// then takes its default (settings_query accepts the null key).
int settings_openIn(SettingsKey** key);

// Opens the settings for writing, creating the folder when missing. The
// current file is loaded so that a rewrite keeps what it holds. Result: 0,
// or an errno value (and a null key) when the folder can't be made or an
// existing file can't be read; then nothing may be written, since a rewrite
// would lose the values of the unreadable file.
int settings_openOut(SettingsKey** key);

// The value of name, trimmed of white space at both ends, as a fresh heap
// string; a copy of dft when the value is absent or blank, or key is null.
// The value is returned whole, whatever its length.
char* settings_query(SettingsKey* key, const char* name, const char* dft);

// Sets a value in a key opened for writing. 0, or -1 for a read-only key or
// a name that can't be stored (empty, starting with "#", holding "=" or a
// control byte).
int settings_set(SettingsKey* key, const char* name, const char* value);

// Number of malformed lines that were skipped when the file was loaded.
int settings_badLines(const SettingsKey* key);

// Closes the key and frees it. A write key with changes writes the file
// first; 0, or -1 when that write failed (the old file is then untouched).
// A null key is accepted.
int settings_close(SettingsKey* key);
