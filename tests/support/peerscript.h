// Running the peer servers' control scripts (tests/peers/*.sh) and reading
// what they leave behind.
#pragma once

#include <map>
#include <string>
#include <vector>

// In a child about to exec: closes every descriptor above stderr but keep
// (-1: none), so a server started from it holds none of the test's sockets.
void closeInheritedFds(int keep);

// Runs `bash script args...` with no shell in between, so arguments (user
// passwords) need no quoting; its output and errors are appended to outFile.
// Exit status, or -1.
int runPeerScript(const std::string& script, const std::vector<std::string>& args,
                  const std::string& outFile);

// The last lines of a file, for failure messages.
std::string fileTail(const std::string& path, size_t lines);

// The KEY=VALUE lines of a file (other lines are skipped; a later line wins).
std::map<std::string, std::string> readKeyValues(const std::string& path);
