// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/hotmailstandin.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

#include "support/scriptserver.h"

HotmailStandIn::HotmailStandIn(std::string script, std::vector<std::string> hosts)
    : script_(std::move(script)), hosts_(std::move(hosts)) {
    store = tmp_.path + "/store";
    mkdir(store.c_str(), 0700);
}

HotmailStandIn::~HotmailStandIn() { stop(); }

bool HotmailStandIn::start() {
    std::string caDir = webCaDir();
    if (caDir.empty()) {
        error = "tests/standins/webcert.sh failed";
        return false;
    }
    caFile = caDir + "/ca.pem";
    std::string portFile = tmp_.path + "/port";
    std::string script = std::string(CONVEYO_SOURCE_DIR) + "/tests/standins/" + script_;
    std::string cert = caDir + "/web.pem", key = caDir + "/web.key";
    std::string log = tmp_.path + "/standin.log";
    pid_ = fork();
    if (pid_ < 0) {
        error = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // The child sends its output and errors to standin.log, which start() quotes in error when
        // the service fails; a failed exec ends the child with status 127.
        FILE* f = fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        execlp("python3", "python3", script.c_str(), "--store", store.c_str(), "--cert", cert.c_str(),
               "--key", key.c_str(), "--port-file", portFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Polls up to 500 times at 20 ms, about ten seconds, until the port file yields text.
    for (int i = 0; i < 500; ++i) {
        std::string p = readFile(portFile);
        if (!p.empty()) {
            // atoi gives 0 for text with no leading number, so such a port file makes start()
            // return false.
            port = atoi(p.c_str());
            return port > 0;
        }
        int status;
        // WNOHANG only checks whether the child has already ended, without blocking; pid_ is
        // cleared so stop() will not signal a process already reaped.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error = "the stand-in ended: " + readFile(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "the stand-in did not start: " + readFile(log);
    // The child is still running here, so stop() terminates and reaps it.
    stop();
    return false;
}

void HotmailStandIn::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    // The blocking wait reaps the child so no zombie is left behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void HotmailStandIn::account(const std::string& addr, const std::string& password,
                             const std::map<std::string, std::string>& config) {
    std::string dir = store + "/" + addr;
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/msgs").c_str(), 0700);
    // The password line comes first, then one key=value line per entry in the map's key order; a
    // second call rewrites the file.
    std::string text = "password=" + password + "\n";
    for (const auto& [k, v] : config) text += k + "=" + v + "\n";
    writeFile(dir + "/config", text);
}

void HotmailStandIn::message(const std::string& addr, int order, const std::string& id,
                             const std::string& text) {
    char prefix[16];
    // Zero-padding to five digits makes file names sort by order as text: order 7 gives
    // 00007_id.eml and order 12 gives 00012_id.eml.
    snprintf(prefix, sizeof prefix, "%05d_", order);
    writeFile(store + "/" + addr + "/msgs/" + prefix + id + ".eml", text);
}

std::string HotmailStandIn::state(const std::string& addr, const std::string& id) const {
    std::string admin = readFile(store + "/admin.txt");
    std::string key = addr + "\t" + id + "\t";
    size_t at = admin.find(key);
    // admin.txt lines are addr TAB id TAB state, and a match must start a line, so "joe@x" is not
    // read out of a line for "xjoe@x".
    if (at == std::string::npos || (at > 0 && admin[at - 1] != '\n')) return "";
    size_t from = at + key.size();
    // The state runs to the next newline; on a last line without one, find gives npos and substr
    // takes the rest.
    return admin.substr(from, admin.find('\n', from) - from);
}

std::string HotmailStandIn::problems() const { return readFile(store + "/problems.txt"); }

void HotmailStandIn::startFaults(const std::string& faults) {
    writeFile(store + "/service", "fault=" + faults + "\n");
}

std::vector<std::string> HotmailStandIn::secrets() const {
    std::vector<std::string> r;
    std::string text = readFile(store + "/secrets.txt");
    // Only lines ended by a newline are taken; a last line without one is left out.
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
        r.push_back(text.substr(at, lf - at));
    return r;
}

std::string HotmailStandIn::secretIn(const std::string& text) const {
    for (const std::string& v : secrets())
        if (text.find(v) != std::string::npos) return v;
    return "";
}

std::string HotmailStandIn::connectTo() const {
    std::string r;
    for (const std::string& host : hosts_)
        for (const char* p : {"80", "443"})
            r += std::string(r.empty() ? "" : ",") + host + ":" + p + ":127.0.0.1:" + std::to_string(port);
    return r;
}

std::string YahooStandIn::signouts() const { return readFile(store + "/signouts.txt"); }
