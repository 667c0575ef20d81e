// SPDX-License-Identifier: GPL-3.0-or-later
// Xvfb on a display number nobody uses, and programs on it (a window
// manager), each stopped by its pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct Xvfb {
    pid_t pid = -1;
    int display = -1;

    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() { stop(); }

    // Tries the free display numbers from first up to (not including) last,
    // with one screen of the given geometry ("1280x1024x24"). True once the
    // server's socket is there.
    bool start(int first, int last, const char* screen);
    void stop();
    std::string name() const { return ":" + std::to_string(display); }
};

// A program started with DISPLAY and the given variables added to the
// environment, its output discarded.
struct XClient {
    pid_t pid = -1;

    XClient() = default;
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    ~XClient() { stop(); }

    bool start(const std::string& display, const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env = {});
    void stop();
};
