// SPDX-License-Identifier: GPL-3.0-or-later
// Running the peer servers' control scripts (tests/peers/*.sh) and reading
// what they leave behind.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// In a child about to exec: closes every descriptor above stderr but keep
// (-1: none), so a server started from it holds none of the test's sockets.
void closeInheritedFds(int keep);

// Runs `bash script args...` with no shell in between, so arguments (user
// passwords) need no quoting; its output and errors are appended to outFile.
// Exit status, or -1.
int runPeerScript(const std::string& script, const std::vector<std::string>& args,
                  const std::string& outFile);

// A child that waits for this process to end (its pipe closes), then runs
// `bash script stop dir` (output appended to logFile, unless ""), so a
// crashed test leaves no server behind. Its pid, or -1.
pid_t startPeerWatchdog(const std::string& script, const std::string& dir, const std::string& logFile = "");

// The last lines of a file, for failure messages.
std::string fileTail(const std::string& path, size_t lines);

// The KEY=VALUE lines of a file (other lines are skipped; a later line wins).
std::map<std::string, std::string> readKeyValues(const std::string& path);
