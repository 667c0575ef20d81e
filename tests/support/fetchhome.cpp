// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fetchhome.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "engine/mailindex.h"
#include "foundation/codec.h"
#include "foundation/trace.h"
#include "support/b64.h"

namespace {

// A value as the settings file writes it.
std::string escape(const std::string& v) {
    // Example: the value "a", TAB, "b" is written as the five characters a\tb; storedField undoes
    // only this TAB escape.
    std::string r;
    for (char c : v) {
        switch (c) {
            case '\\':
                r += "\\\\";
                break;
            case '\t':
                r += "\\t";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\n':
                r += "\\n";
                break;
            default:
                r += c;
        }
    }
    return r;
}

std::string record(const FetchAccount& a) {
    // An account without an address becomes an empty record line.
    if (a.addr.empty()) return "";
    std::string t = "\t";
    // Field order, counted from 1 as storedField counts: 1 Base64 of addr:pass, 2 server, 3 fwd, 4
    // always empty, 5 Base64 of user, 6 leave, 7 secure, 8 enable, 9 type; OAuth adds 10 oauth and
    // 11 the Base64 token, followed by a TAB.
    return b64(a.addr + ":" + a.pass) + t + a.server + t + a.fwd + t + t + b64(a.user) + t + a.leave + t +
           a.secure + t + a.enable + t + a.type + t +
           (a.oauth.empty() && a.token.empty() ? "" : a.oauth + t + b64(a.token) + t);
}

}   // namespace

// Built from the CONVEYO_BINARY_DIR compile definition.
std::string fetchBinary() { return std::string(CONVEYO_BINARY_DIR) + "/app/conveyo-fetch"; }

// The child run gets config and data as XDG_CONFIG_HOME and XDG_DATA_HOME, so its settings and
// index land in this temporary tree; Harwick is the settings file's folder.
FetchHome::FetchHome() {
    config = tmp.path + "/config";
    data = tmp.path + "/data";
    mkdir(config.c_str(), 0700);
    mkdir((config + "/Harwick").c_str(), 0700);
    mkdir(data.c_str(), 0700);
}

std::string FetchHome::settingsFile() const { return config + "/Harwick/Conveyo.conf"; }
std::string FetchHome::indexFile() const { return data + "/Conveyo/Conveyo Index"; }

std::string FetchHome::settingsText(const FetchSettings& s) {
    std::string t;
    auto put = [&](const char* name, const std::string& v) {
        t += std::string(name) + "=" + escape(v) + "\n";
    };
    put("SMTPHost", s.smtpHost);
    // Flags are written as "-1" for true and "0" for false.
    put("SMTPSecure", s.smtpSecure ? "-1" : "0");
    put("SMTPAuth", s.smtpAuth);
    put("SMTPLogin", b64(s.smtpLogin));
    put("SMTPFrom", b64(s.smtpFrom));
    put("SMTPVfy", s.smtpVfy ? "-1" : "0");
    if (!s.smtpOAuth.empty()) {
        put("SMTPOAuth", s.smtpOAuth);
        put("SMTPToken", b64(s.smtpToken));
    }
    put("dftFwd", s.dftFwd);
    if (!s.caFile.empty()) put("CAFile", s.caFile);
    // Extra keys come after the fixed ones and before the accounts, which are numbered from
    // Account1.
    for (const auto& [name, value] : s.extra) put(name.c_str(), value);
    for (size_t i = 0; i < s.accounts.size(); ++i)
        put(("Account" + std::to_string(i + 1)).c_str(), record(s.accounts[i]));
    return t;
}

void FetchHome::write(const FetchSettings& s) {
    writeFile(settingsFile(), settingsText(s));
    // Owner-only access, set after writing.
    chmod(settingsFile().c_str(), 0600);
}

FetchHome::Result FetchHome::run(int maxMs, const std::vector<std::string>& args) const {
    // A watcher that always returns true only waits for the end or the limit.
    return runWatching([](const std::string&, pid_t) { return true; }, maxMs, args);
}

FetchHome::Result FetchHome::runWatching(const std::function<bool(const std::string&, pid_t)>& watch,
                                         int maxMs, const std::vector<std::string>& args) const {
    Result r;
    // Each run its own output files, so runs may go side by side.
    static std::atomic<int> runs{0};
    // The counter is shared by every FetchHome in the process, so concurrent runs get distinct
    // file names.
    std::string n = std::to_string(++runs);
    std::string outFile = tmp.path + "/fetch" + n + ".out", errFile = tmp.path + "/fetch" + n + ".err";
    std::string inFile = tmp.path + "/fetch" + n + ".in";
    writeFile(inFile, input);
    // Emptied before the child starts, so the watcher never sees an earlier run's output.
    writeFile(outFile, "");
    writeFile(errFile, "");
    pid_t pid = fork();
    if (pid < 0) return r;
    // Child: stdout and stderr go to the run's files; exec failure exits with 127.
    if (pid == 0) {
        FILE* o = fopen(outFile.c_str(), "w");
        FILE* e = fopen(errFile.c_str(), "w");
        if (o) dup2(fileno(o), 1);
        if (e) dup2(fileno(e), 2);
        // Never the terminal of whoever runs the tests.
        if (FILE* i = fopen(inFile.c_str(), "r")) dup2(fileno(i), 0);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        // Removed so a CONVEYO_TRACE set in the test's environment does not reach the child; env
        // entries set after this can still add it.
        unsetenv("CONVEYO_TRACE");
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::string bin = fetchBinary();
        std::vector<char*> argv{const_cast<char*>("conveyo-fetch")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    auto start = std::chrono::steady_clock::now();
    bool watching = true;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // Called every 20 ms with the output so far until it returns false; after that it is not
        // called again.
        if (watching) watching = watch(readFile(outFile), pid);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Past maxMs the child is killed and reaped; the note in err comes before whatever it
        // wrote to stderr.
        if (ms > maxMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.err = "conveyo-fetch did not end within the limit; killed\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A signal death maps to 128 plus the signal, as shells report it: SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outFile);
    r.err += readFile(errFile);
    return r;
}

// Loads the account's entries from the index file; the result reads like "id1:F id2:D", the states
// as they are stored.
std::string FetchHome::indexEntries(const std::string& addr) const {
    MailIndex* idx = MailIndex_new();
    GetAcctIndex(idx, indexFile().c_str(), addr.c_str());
    std::string r;
    for (int i = 0; i < idx->count; ++i) {
        // Loading turns the stored F and D into E and C.
        char st = idx->stats[i][0];
        char stored = st == 'E' ? 'F' : st == 'C' ? 'D' : st;
        r += std::string(r.empty() ? "" : " ") + idx->ids[i] + ":" + stored;
    }
    MailIndex_delete(idx);
    return r;
}

std::string sampleMessage(const std::string& tag, size_t size) {
    std::string m =
        "From: Sender <sender@example.org>\r\nTo: someone@example.net\r\n"
        "Subject: sample " +
        tag + "\r\nMessage-ID: <" + tag +
        "@example.org>\r\n"
        "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\n";
    // Whole lines are appended until the size is reached, so the message may exceed size by up to
    // one line.
    for (int i = 1; m.size() < size; ++i)
        m += "Line " + std::to_string(i) + " of message " + tag +
             ": the quick brown fox jumps over the lazy dog.\r\n";
    return m;
}

std::string FetchHome::storedField(const std::string& name, int n, bool decode) const {
    // The leading newline lets the first line match "\nname=" like every other line.
    std::string text = "\n" + readFile(settingsFile());
    size_t at = text.find("\n" + name + "=");
    if (at == std::string::npos) return "";
    // Skips the newline, the name and the '='; a last line without a newline runs to the end of
    // the text.
    size_t from = at + name.size() + 2;
    std::string value = text.substr(from, text.find('\n', from) - from);
    // Values the tests read hold no escapes but the TABs of a record.
    for (size_t p; (p = value.find("\\t")) != std::string::npos;) value.replace(p, 2, "\t");
    std::string field;
    size_t start = 0;
    // Fields are counted from 1: for the value a, TAB, b, TAB, c, n = 2 gives "b", and an n beyond
    // the last field gives "".
    for (int i = 1;; ++i) {
        size_t tab = value.find('\t', start);
        if (i == n) {
            field = value.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            break;
        }
        if (tab == std::string::npos) return "";
        start = tab + 1;
    }
    // Decoding is skipped for an empty field, so it returns "" without calling base64_decode.
    if (!decode || field.empty()) return field;
    size_t len = 0;
    char* d = base64_decode(field.c_str(), field.size(), nullptr, &len);
    std::string out = d ? std::string(d, len) : "";
    if (d) mem_free(d);
    return out;
}
