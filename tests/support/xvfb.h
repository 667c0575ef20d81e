// Xvfb on a display number nobody uses, stopped by its pid.
#pragma once

#include <string>
#include <sys/types.h>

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
