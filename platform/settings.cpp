// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <vector>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/folders.h"

namespace {

constexpr const char* kFileName = "Conveyo.conf";

struct SettingsLine {
    std::string raw;     // the line as read, without its line end; written back when untouched
    std::string name;    // empty for blank, comment and malformed lines
    std::string value;   // unescaped
    bool changed = false;
};

}   // namespace

struct SettingsKey {
    std::string path;
    bool writable = false;
    bool dirty = false;
    int badLines = 0;
    std::vector<SettingsLine> lines;
    std::map<std::string, size_t> byName;   // lower-case name -> line that holds its value
};

namespace {

std::string lowerName(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Printable ASCII with inner blanks; no "=", not starting with "#".
bool validName(const std::string& name) {
    if (name.empty() || name[0] == '#' || isBlank(name.front()) || isBlank(name.back())) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e || c == '=' || c == '\t') return false;
    return true;
}

// Undoes the value escapes; false on a backslash not followed by \ t r n.
bool unescape(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            default:
                return false;
        }
    }
    return true;
}

// Classifies one line. The trace names the line and the reason, never the
// value: a malformed account line still holds credentials.
void parseLine(SettingsKey* key, std::string raw, int lineNo) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();   // file saved with CR LF line ends
    SettingsLine line;
    line.raw = raw;
    size_t first = raw.find_first_not_of(" \t");
    const char* reason = nullptr;
    if (first == std::string::npos || raw[first] == '#') {
        // blank line or comment
    } else if (raw.find('\0') != std::string::npos) {
        reason = "NUL byte";
    } else {
        size_t eq = raw.find('=');
        if (eq == std::string::npos) {
            reason = "no \"=\"";
        } else {
            std::string name = raw.substr(0, eq);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            std::string value;
            if (!validName(name)) {
                reason = "bad name";
            } else if (!unescape(raw.substr(eq + 1), value)) {
                trace("Settings line %i skipped: bad escape in the value of %s", lineNo, name.c_str());
                ++key->badLines;
            } else {
                line.name = name;
                line.value = std::move(value);
                key->byName[lowerName(name)] = key->lines.size();
            }
        }
    }
    if (reason) {
        trace("Settings line %i skipped: %s", lineNo, reason);
        ++key->badLines;
    }
    key->lines.push_back(std::move(line));
}

// Reads the whole file. 0, or an errno value (ENOENT for a missing file).
int readWhole(const std::string& path, std::string& data) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    data.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// 0 and a loaded key, or an errno value.
int load(const std::string& path, bool writable, SettingsKey** out) {
    *out = nullptr;
    std::string data;
    int rc = readWhole(path, data);
    if (rc != 0 && !(writable && rc == ENOENT)) return rc;
    auto* key = new SettingsKey;
    key->path = path;
    key->writable = writable;
    size_t pos = 0;
    int lineNo = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        parseLine(key, data.substr(pos, end - pos), ++lineNo);
        pos = end + 1;
    }
    *out = key;
    return 0;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The folder holds credentials: no access for group and others, even when
// it was made before with a looser mode.
void tightenFolder(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 &&
        st.st_uid == geteuid())
        chmod(dir.c_str(), st.st_mode & 0700);
}

// Writes the file whole (folders_replaceFile), so a crash or a full disk
// leaves the old file in place.
int writeFile(SettingsKey* key) {
    std::string data;
    for (const SettingsLine& line : key->lines) {
        data += line.changed ? line.name + "=" + settings_escape(line.value) : line.raw;
        // A line that still ends in a CR of its own would lose it to the
        // CR LF rule when read back: it gets a CR LF line end.
        if (!line.changed && !line.raw.empty() && line.raw.back() == '\r') data += '\r';
        data += '\n';
    }
    tightenFolder(folderOf(key->path));
    const char* step = nullptr;
    if (folders_replaceFile(key->path, data, &step) != 0) {
        trace("Settings file write failed (%s): %s: %s", step, key->path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

char* freshText(const char* s) {
    char* r = nullptr;
    return str_set(&r, s ? s : "");
}

}   // namespace

std::string settings_escape(const std::string& in) {
    std::string out;
    out.reserve(in.size() + 8);
    for (char c : in) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string settings_path() { return folders_config() + "/" + kFileName; }

int settings_openIn(SettingsKey** key) {
    std::string path = settings_path();
    int rc = load(path, false, key);
    if (rc == ENOENT)
        trace("Settings file not found: %s", path.c_str());
    else if (rc != 0)
        trace("Settings file can't be read: %s: %s", path.c_str(), strerror(rc));
    return rc == 0 ? 0 : -1;
}

int settings_openOut(SettingsKey** key) {
    *key = nullptr;
    std::string path = settings_path();
    std::string dir = folderOf(path);
    struct stat st;
    int rc = stat(dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (rc != 0) {
        trace("Settings folder can't be made: %s", dir.c_str());
        return rc;
    }
    rc = load(path, true, key);
    if (rc != 0) trace("Settings file can't be read: %s: %s", path.c_str(), strerror(rc));
    return rc;
}

char* settings_query(SettingsKey* key, const char* name, const char* dft) {
    char* result = nullptr;
    if (key) {
        auto it = key->byName.find(lowerName(name));
        if (it != key->byName.end()) {
            result = freshText(key->lines[it->second].value.c_str());
            if (result) str_trim(result);
        }
    }
    if (!result || !*result) {
        if (result) mem_free(result);
        result = freshText(dft);
    }
    return result;
}

int settings_set(SettingsKey* key, const char* name, const char* value) {
    if (!key || !key->writable || !name || !validName(name)) return -1;
    std::string lower = lowerName(name);
    auto it = key->byName.find(lower);
    size_t at;
    if (it == key->byName.end()) {
        at = key->lines.size();
        key->lines.emplace_back();
        key->byName[lower] = at;
    } else {
        at = it->second;
    }
    SettingsLine& line = key->lines[at];
    line.name = name;
    line.value = value ? value : "";
    line.changed = true;
    key->dirty = true;
    return 0;
}

int settings_badLines(const SettingsKey* key) { return key ? key->badLines : 0; }

int settings_close(SettingsKey* key) {
    if (!key) return 0;
    int rc = 0;
    if (key->writable && key->dirty) rc = writeFile(key);
    delete key;
    return rc;
}
