// SPDX-License-Identifier: GPL-3.0-or-later
// Settings file: the input is the file. Every name it holds reads the same
// before and after a rewrite that sets one value, the malformed lines are
// still counted the same, and the value set reads back.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "platform/folders.h"
#include "platform/settings.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string take(char* s) {
    check(s != nullptr);
    std::string r = s;
    mem_free(s);
    return r;
}

const char* const kDefault = "\x01none";

struct Snapshot {
    std::vector<std::string> values;
    int badLines = 0;
    bool loaded = false;
};

Snapshot read(const std::vector<std::string>& names) {
    Snapshot snap;
    SettingsKey* key = nullptr;
    snap.loaded = settings_openIn(&key) == 0;
    for (const std::string& n : names) snap.values.push_back(take(settings_query(key, n.c_str(), kDefault)));
    if (key) snap.badLines = settings_badLines(key);
    check(settings_close(key) == 0);
    return snap;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string conf = [] {
        traceOn = 0;
        std::string home = fuzz_tempDir();
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        folders_make(home + "/config/Harwick");
        return home + "/config/Harwick/Conveyo.conf";
    }();
    if (size > kFuzzMaxInput) return 0;
    check(fuzz_writeFile(conf, data, size));

    // The names the file holds (text before each "="), plus a few fixed ones.
    std::vector<std::string> names = {"SMTPHost", "CAFile", "fuzzvalue", "Acct1Addr"};
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t pos = 0; pos < text.size() && names.size() < 64;) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        size_t eq = text.find('=', pos);
        if (eq != std::string::npos && eq < eol) names.push_back(text.substr(pos, eq - pos));
        pos = eol + 1;
    }

    Snapshot before = read(names);
    // A value with every escape the file knows.
    const char* value = "a\\b\tc\r\nd=#e";
    SettingsKey* key = nullptr;
    if (settings_openOut(&key) != 0) return 0;
    check(settings_set(key, "FuzzValue", value) == 0);
    check(settings_close(key) == 0);
    Snapshot after = read(names);

    check(after.loaded);
    check(after.badLines == before.badLines);
    for (size_t i = 0; i < names.size(); ++i) {
        size_t a = names[i].find_first_not_of(" \t"), b = names[i].find_last_not_of(" \t");
        std::string trimmed = a == std::string::npos ? "" : names[i].substr(a, b - a + 1);
        if (strcasecmp(trimmed.c_str(), "FuzzValue") == 0) continue;
        check(after.values[i] == before.values[i]);
    }
    SettingsKey* in = nullptr;
    check(settings_openIn(&in) == 0);
    check(take(settings_query(in, "FUZZVALUE", kDefault)) == value);
    check(settings_close(in) == 0);
    return 0;
}
