// SPDX-License-Identifier: GPL-3.0-or-later
// openssl s_server as a real TLS peer: started on 127.0.0.1 with a port the
// system picks, stopped by its process id. What the client sends appears on
// the server's standard output (among s_server's own status lines); text
// given to toClient() is sent to the client once a client is connected. A
// chunk written to it must not begin with one of s_server's command letters
// (Q q R r P S k K c): s_server would act on it instead of sending it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SServer {
public:
    // cert/key: PEM files; extra: more s_server options (-tls1_2, -WWW ...).
    SServer(const std::string& cert, const std::string& key, const std::vector<std::string>& extra = {});
    ~SServer();   // SIGTERM to the process, then waits for it
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;

    int port() const { return port_; }   // 0 when it did not start
    void toClient(const std::string& bytes);
    // Waits up to ms for text to appear in the output; true when it did.
    bool waitFor(const std::string& text, int ms = 10000);
    std::string output() const { return out_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int in_ = -1;
    int outFd_ = -1;
    std::string out_;
    void readSome(int ms);
};
