#include "support/smtpsink.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "support/scriptserver.h"

namespace fs = std::filesystem;

namespace {

const std::string kScript = std::string(CONVEYO_SOURCE_DIR) + "/tests/peers/smtpd.sh";

// Runs the script (no shell in between); its output goes to outFile.
int runScript(const std::vector<std::string>& args, const std::string& outFile) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        FILE* out = fopen(outFile.c_str(), "w");
        if (out) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("bash"));
        argv.push_back(const_cast<char*>(kScript.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("bash", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail(const std::string& path, size_t lines) {
    std::string text = readFile(path);
    size_t pos = text.size();
    for (size_t n = 0; n <= lines && pos > 0;) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
        ++n;
    }
    return text.substr(pos);
}

// Postfix names Maildir files "<seconds>.V<dev>I<inode>M<microseconds>.<host>";
// the time orders them by delivery.
std::tuple<long long, long long, std::string> deliveryKey(const std::string& name) {
    long long sec = atoll(name.c_str()), usec = 0;
    size_t m = name.find('M', name.find('.'));
    if (m != std::string::npos) usec = atoll(name.c_str() + m + 1);
    return {sec, usec, name};
}

}  // namespace

SmtpSink::SmtpSink() { dir = tmp_.path; }

SmtpSink::~SmtpSink() { stop(); }

bool SmtpSink::start() {
    if (geteuid() != 0) {
        error = "the SMTP peer (Postfix) needs root";
        return false;
    }
    std::string ca = testCaDir();
    if (ca.empty()) {
        error = "tests/peers/testca.sh failed";
        return false;
    }
    std::string out = dir + "/start.out";
    int rc = runScript({"start", dir, ca}, out);
    running_ = true;  // a half-started instance is still stopped by stop()
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "SMTP_PORT") port = atoi(v.c_str());
        else if (k == "SMTP_AUTH_PORT") authPort = atoi(v.c_str());
        else if (k == "SMTPS_PORT") tlsPort = atoi(v.c_str());
        else if (k == "SMTP_USER") user = v;
        else if (k == "SMTP_PASS") pass = v;
        else if (k == "MAILDIR_BASE") maildirBase = v;
        else if (k == "CA_FILE") caFile = v;
    }
    if (rc != 0 || !port || !authPort || !tlsPort || maildirBase.empty()) {
        error = "smtpd.sh start failed (" + std::to_string(rc) + "):\n" + readFile(out) + logTail();
        return false;
    }
    return true;
}

void SmtpSink::stop() {
    if (!running_) return;
    runScript({"stop", dir}, dir + "/stop.out");
    running_ = false;
}

std::vector<std::string> SmtpSink::messages(const std::string& box) const {
    std::vector<std::pair<std::tuple<long long, long long, std::string>, std::string>> files;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(maildirBase + "/" + box + sub, ec))
            if (e.is_regular_file()) files.emplace_back(deliveryKey(e.path().filename().string()), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(readFile(f.second));
    return out;
}

bool SmtpSink::waitFor(const std::string& box, size_t n, int maxMs) const {
    for (int waited = 0;; waited += 20) {
        size_t count = 0;
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(maildirBase + "/" + box + sub, ec))
                if (e.is_regular_file()) ++count;
        }
        if (count >= n) return true;
        if (waited >= maxMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SmtpSink::clear() {
    std::error_code ec;
    for (auto& box : fs::directory_iterator(maildirBase, ec))
        for (const char* sub : {"/new", "/cur"})
            for (auto& e : fs::directory_iterator(box.path().string() + sub, ec))
                fs::remove(e.path(), ec);
}

std::string SmtpSink::body(const std::string& stored) {
    size_t pos = 0;
    for (const char* name : {"Return-Path:", "Delivered-To:", "Received:"}) {
        if (stored.compare(pos, strlen(name), name) != 0) continue;
        // The header with its continuation lines.
        do {
            size_t lf = stored.find('\n', pos);
            pos = lf == std::string::npos ? stored.size() : lf + 1;
        } while (pos < stored.size() && (stored[pos] == ' ' || stored[pos] == '\t'));
    }
    return stored.substr(pos);
}

std::string SmtpSink::asStored(const std::string& sent) {
    std::string r;
    r.reserve(sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\r' && i + 1 < sent.size() && sent[i + 1] == '\n') continue;
        r += sent[i];
    }
    if (r.empty() || r.back() != '\n') r += '\n';
    return r;
}

std::string SmtpSink::logTail() const {
    return "\n--- maillog\n" + tail(dir + "/maillog", 20) + "\n--- dovecot\n" + tail(dir + "/dovecot/dovecot.log", 10);
}
