// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/oauthstandin.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

std::string httpExchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    struct timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    }
    close(fd);
    // Headers end at the first blank line; an answer without one, or no answer at all, gives "".
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::string formEncode(const std::string& s) {
    std::string out;
    char hex[4];
    for (unsigned char c : s) {
        // Unreserved characters stay as they are; every other byte becomes %XX in upper-case hex,
        // so a space becomes %20 and "/" becomes %2F.
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}   // namespace

std::string OAuthStandIn::admin(const std::string& what) const {
    return httpExchange(port, "GET /admin/" + what + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

std::string OAuthStandIn::introspect(const std::string& token) const {
    std::string body = "token=" + formEncode(token);
    return httpExchange(port,
                        "POST /introspect HTTP/1.0\r\nHost: localhost\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string OAuthStandIn::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + path;
}

std::vector<std::pair<std::string, std::string>> OAuthStandIn::settings(const std::string& provider) const {
    std::string p = "OAuth" + provider;
    return {{p + "AuthorizeUrl", url("/authorize")},
            {p + "TokenUrl", url("/token")},
            {p + "DeviceUrl", url("/device")},
            {p + "ClientId", "conveyo-test"},
            {p + "ClientSecret", ""},
            {p + "Scopes", "offline_access mail"},
            {p + "AuthorizeExtra", "prompt=consent"}};
}

int OAuthStandIn::count(const std::string& kind) const {
    // The leading newline lets the first line match like the others; the number after kind and its
    // blank is read, so "token refresh_token 3" gives 3, and an absent kind gives 0.
    std::string all = "\n" + admin("count");
    size_t at = all.find("\n" + kind + " ");
    return at == std::string::npos ? 0 : atoi(all.c_str() + at + kind.size() + 2);
}

std::string runSignInBrowser(const std::vector<std::string>& args, int* status) {
    std::string cmd = "python3 '" + std::string(CONVEYO_SOURCE_DIR) + "/tests/standins/signinbrowser.py'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}
