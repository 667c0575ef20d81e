// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/smtpsink.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "support/peerscript.h"
#include "support/scriptserver.h"

namespace fs = std::filesystem;

namespace {

// Starts and stops a private mail server for one test by running a shell script on a temporary
// instance folder. start() reads the ports, login, Maildir base and CA file from the script's
// output file. Mail is read by listing files in each box's new and cur folders. start() must have
// succeeded before messages(), waitFor() or clear() use maildirBase. stop() acts once per start
// and also runs from the destructor. body() and asStored() are plain string helpers that tests use
// to compare sent and stored text.
const std::string kScript = std::string(CONVEYO_SOURCE_DIR) + "/tests/peers/smtpd.sh";

// Postfix names Maildir files "<seconds>.V<dev>I<inode>M<microseconds>.<host>";
// the time orders them by delivery.
std::tuple<long long, long long, std::string> deliveryKey(const std::string& name) {
    // atoll reads only the leading digits, the seconds. The M is searched from the first dot on,
    // so for "12.V8I3M450.h" it gives seconds 12 and microseconds 450. The full name breaks ties,
    // which keeps the sort order deterministic.
    long long sec = atoll(name.c_str()), usec = 0;
    size_t m = name.find('M', name.find('.'));
    if (m != std::string::npos) usec = atoll(name.c_str() + m + 1);
    return {sec, usec, name};
}

}   // namespace

// tmp_ is built before this body runs, so its path already exists here.
SmtpSink::SmtpSink() { dir = tmp_.path; }

// Members are destroyed after this body, so the script still finds the instance folder when it
// stops the servers.
SmtpSink::~SmtpSink() { stop(); }

bool SmtpSink::start() {
    if (geteuid() != 0) {
        error = "the SMTP peer (Postfix) needs root";
        return false;
    }
    // An empty result counts as failure.
    std::string ca = testCaDir();
    if (ca.empty()) {
        error = "tests/peers/testca.sh failed";
        return false;
    }
    std::string out = dir + "/start.out";
    std::vector<std::string> args = {"start", dir, ca};
    // The introspection address goes in as a fourth argument only when it is set.
    if (!oauthUrl.empty()) args.push_back(oauthUrl);
    int rc = runPeerScript(kScript, args, out);
    running_ = true;   // a half-started instance is still stopped by stop()
    std::map<std::string, std::string> values = readKeyValues(out);
    // A key the script did not write reads as an empty string, so atoi gives 0, and the check
    // below rejects it.
    port = atoi(values["SMTP_PORT"].c_str());
    authPort = atoi(values["SMTP_AUTH_PORT"].c_str());
    tlsPort = atoi(values["SMTPS_PORT"].c_str());
    submissionPort = atoi(values["SUBMISSION_PORT"].c_str());
    user = values["SMTP_USER"];
    pass = values["SMTP_PASS"];
    maildirBase = values["MAILDIR_BASE"];
    caFile = values["CA_FILE"];
    // On failure running_ stays true, so stop() still tears down whatever did start.
    if (rc != 0 || !port || !authPort || !tlsPort || !submissionPort || maildirBase.empty()) {
        error = "smtpd.sh start failed (" + std::to_string(rc) + "):\n" + readFile(out) + logTail();
        return false;
    }
    return true;
}

void SmtpSink::stop() {
    if (!running_) return;
    // The script's result is ignored. Clearing running_ makes a second stop() do nothing.
    runPeerScript(kScript, {"stop", dir}, dir + "/stop.out");
    running_ = false;
}

std::vector<std::string> SmtpSink::messages(const std::string& box) const {
    // Each entry pairs a delivery key with the full path, so sorting the pairs orders the files by
    // seconds, then microseconds, then name.
    std::vector<std::pair<std::tuple<long long, long long, std::string>, std::string>> files;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        // With the error_code overload, a missing box or subfolder yields no entries instead of
        // throwing.
        for (auto& e : fs::directory_iterator(maildirBase + "/" + box + sub, ec))
            if (e.is_regular_file())
                files.emplace_back(deliveryKey(e.path().filename().string()), e.path().string());
    }
    // Files from new and cur are merged into one delivery order before they are read.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(readFile(f.second));
    return out;
}

bool SmtpSink::waitFor(const std::string& box, size_t n, int maxMs) const {
    // Polls every 20 ms. waited counts only sleep time, so with maxMs 60000 there are up to 3001
    // checks, and maxMs 0 checks once.
    for (int waited = 0;; waited += 20) {
        size_t count = 0;
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(maildirBase + "/" + box + sub, ec))
                if (e.is_regular_file()) ++count;
        }
        // Counts new and cur together, the same files that messages() returns.
        if (count >= n) return true;
        if (waited >= maxMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SmtpSink::clear() {
    std::error_code ec;
    // Every entry under maildirBase is treated as a box. Only files in new and cur are removed,
    // and errors are ignored.
    for (auto& box : fs::directory_iterator(maildirBase, ec))
        for (const char* sub : {"/new", "/cur"})
            for (auto& e : fs::directory_iterator(box.path().string() + sub, ec)) fs::remove(e.path(), ec);
}

std::string SmtpSink::body(const std::string& stored) {
    // pos moves past each trace header that begins exactly at pos, in fixed order. A missing
    // header is skipped, and the next name is tried at the same pos. For "Return-Path:
    // a\nReceived: x\n y\nSubject: s" this leaves "Subject: s".
    size_t pos = 0;
    for (const char* name : {"Return-Path:", "Delivered-To:", "Received:"}) {
        if (stored.compare(pos, strlen(name), name) != 0) continue;
        // The header with its continuation lines.
        do {
            size_t lf = stored.find('\n', pos);
            // A header with no final LF takes the rest of the text, which leaves an empty body.
            pos = lf == std::string::npos ? stored.size() : lf + 1;
        } while (pos < stored.size() && (stored[pos] == ' ' || stored[pos] == '\t'));
    }
    return stored.substr(pos);
}

std::string SmtpSink::asStored(const std::string& sent) {
    std::string r;
    r.reserve(sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR is kept. So "a\r\nb" becomes
        // "a\nb\n".
        if (sent[i] == '\r' && i + 1 < sent.size() && sent[i + 1] == '\n') continue;
        r += sent[i];
    }
    // Empty input becomes a single "\n".
    if (r.empty() || r.back() != '\n') r += '\n';
    return r;
}

std::string SmtpSink::logTail() const {
    // Gives the last 20 lines of the mail log and the last 10 of the Dovecot log, both from the
    // instance folder.
    return "\n--- maillog\n" + fileTail(dir + "/maillog", 20) + "\n--- dovecot\n" +
           fileTail(dir + "/dovecot/dovecot.log", 10);
}
