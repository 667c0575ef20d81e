// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

// HOME when set and non-empty, else "/tmp", so every path built from it stays absolute.
std::string home() {
    const char* h = getenv("HOME");
    return (h && *h) ? h : "/tmp";
}

// $NAME when set to an absolute path, else the fallback under $HOME.
std::string xdgDir(const char* name, const char* fallback) {
    const char* v = getenv(name);
    // Only an absolute value counts: an unset, empty or relative one falls back, e.g.
    // XDG_CONFIG_HOME=cfg with HOME=/home/u gives /home/u/.config.
    if (v && v[0] == '/') return v;
    return home() + "/" + fallback;
}

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_DESKTOP_DIR="$HOME/Desktop" from user-dirs.dirs, with $HOME expanded.
std::string userDirsDesktop() {
    // When the file is missing the stream fails, no line is read, and the empty result sends
    // folders_desktop to its fallbacks.
    std::ifstream in(xdgDir("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string v = line.substr(key.size());
        // One pair of surrounding double quotes is stripped, so "$HOME/Work" in quotes becomes
        // $HOME/Work.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Only a leading $HOME is expanded: with HOME=/home/u, $HOME/Work gives /home/u/Work.
        if (v.compare(0, 5, "$HOME") == 0) v = home() + v.substr(5);
        return v;
    }
    return {};
}

// write may store fewer bytes than asked, so it loops on the rest; EINTR retries, and any other
// error returns -1 with write's errno.
int writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}   // namespace

int folders_make(const std::string& path) {
    // Parents are made first by recursion: for /a/b/c where only /a exists, /a/b is made, then
    // /a/b/c; slash > 0 stops at the root.
    if (path.empty() || isDir(path)) return 0;
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && folders_make(path.substr(0, slash)) != 0) return -1;
    // A failed mkdir still counts as success when the folder exists by then, e.g. made meanwhile
    // by another process.
    if (mkdir(path.c_str(), 0700) != 0 && !isDir(path)) return -1;
    return 0;
}

int folders_replaceFile(const std::string& path, const std::string& data, const char** failedStep) {
    // mkostemp fills the six X's, and the file sits beside the target so the final rename stays
    // within one filesystem.
    std::string tmp = path + ".XXXXXX";
    const char* step = nullptr;
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *failedStep = "mkostemp";
        return -1;
    }
    if (fchmod(fd, 0600) != 0)
        step = "fchmod";
    else if (writeAll(fd, data) != 0)
        step = "write";
    else if (fsync(fd) != 0)
        step = "fsync";
    // errno is taken now because close below may overwrite it.
    int err = step ? errno : 0;
    // A close failure counts only when no earlier step failed, so the first failure is the one
    // reported.
    if (close(fd) != 0 && !step) {
        step = "close";
        err = errno;
    }
    if (!step && rename(tmp.c_str(), path.c_str()) != 0) {
        step = "rename";
        err = errno;
    }
    if (step) {
        unlink(tmp.c_str());
        *failedStep = step;
        errno = err;
        return -1;
    }
    // The rename itself must reach the disk too.
    auto slash = path.find_last_of('/');
    // "a.txt" syncs ".", "/a.txt" syncs "/", "/x/a.txt" syncs "/x".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a folder that cannot be opened or synced does not change the result.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

std::string folders_appData() {
    std::string dir = xdgDir("XDG_DATA_HOME", ".local/share") + "/Conveyo";
    // The path is returned even when making it failed.
    folders_make(dir);
    return dir;
}

std::string folders_config() {
    std::string dir = xdgDir("XDG_CONFIG_HOME", ".config") + "/Harwick";
    folders_make(dir);
    return dir;
}

std::string folders_autostart() { return xdgDir("XDG_CONFIG_HOME", ".config") + "/autostart"; }

std::string folders_desktop() {
    std::string d = userDirsDesktop();
    if (!d.empty() && isDir(d)) return d;
    if (isDir(home() + "/Desktop")) return home() + "/Desktop";
    return home();
}

std::string folders_programDir() {
    char buf[4096];
    // readlink adds no NUL, so its length n builds the string; a failed or empty read gives ".".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.find_last_of('/');
    // /usr/bin/app gives /usr/bin.
    return slash == std::string::npos ? "." : p.substr(0, slash);
}
