// SPDX-License-Identifier: GPL-3.0-or-later
// A scripted HTTP/1.1 server for the HTTP client's tests and benchmark, in
// process, on a 127.0.0.1 port chosen at run time.
//
// Each request is read whole (head and Content-Length body), recorded, and
// handed with its connection to the test's handler, which writes the exact
// response bytes (or stalls, or closes). Connections stay open for further
// requests unless the handler closes them.
//
//   HttpTestServer srv([](const HttpTestRequest& rq, HttpTestConn& c) {
//       c.send(HttpTestServer::response(200, "OK", {}, "hello"));
//   });
//   ... getUrl(h, srv.url("/x").c_str(), "", "") ...
//   srv.requests()[0].header("Host")
//
// With a certificate and key, a connection that opens with a TLS handshake
// is served over TLS and any other in plain text, on the same port (as the
// web-mail stand-ins do): with a host's ports 80 and 443 both mapped to
// port(), http:// and https:// reach the one handler; rq.secure tells which.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

struct HttpTestRequest {
    std::string head;   // request line and header lines as received, up to the empty line
    std::string method;
    std::string target;
    std::string body;
    int conn = 0;          // 0-based connection number
    bool secure = false;   // came over TLS
    std::vector<std::pair<std::string, std::string>> headers;

    // Value of the first header of that name (case-insensitive); "" when none.
    std::string header(const std::string& name) const {
        for (auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return {};
    }
    bool has(const std::string& name) const {
        for (auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

class HttpTestServer;

class HttpTestConn {
public:
    HttpTestConn(HttpTestServer* srv, int fd, SSL* ssl) : srv_(srv), fd_(fd), ssl_(ssl) {}
    // Writes all bytes; false once the peer is gone.
    bool send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            size_t part = std::min<size_t>(bytes.size() - off, 1 << 20);
            ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + off, int(part))
                             : ::send(fd_, bytes.data() + off, part, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    // Blocks until the test calls release() or the server goes away.
    inline void stall();
    int fd() const { return fd_; }

private:
    HttpTestServer* srv_;
    int fd_;
    SSL* ssl_;
    bool closed_ = false;
};

class HttpTestServer {
public:
    using Handler = std::function<void(const HttpTestRequest&, HttpTestConn&)>;

    explicit HttpTestServer(Handler handler, const std::string& certFile = "",
                            const std::string& keyFile = "")
        : handler_(std::move(handler)) {
        if (!certFile.empty()) {
            // OpenSSL writes to the socket itself: a client gone away must
            // not end the test process.
            signal(SIGPIPE, SIG_IGN);
            tls_ = SSL_CTX_new(TLS_server_method());
            if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        if (pipe(wake_) != 0) return;
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~HttpTestServer() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
        if (acceptThread_.joinable()) acceptThread_.join();
        for (auto& t : connThreads_) t.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        if (tls_) SSL_CTX_free(tls_);
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<HttpTestRequest> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    int connections() const { return connCount_.load(); }

    // Wakes every handler waiting in stall().
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

    void waitReleased() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return released_ || stopping_; });
    }

    // A whole response with Content-Length; extra header lines without CR LF.
    static std::string response(int code, const std::string& reason, const std::vector<std::string>& headers,
                                const std::string& body) {
        std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
        for (auto& h : headers) r += h + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return r;
    }
    // One chunk of a chunked body ("" gives the final chunk).
    static std::string chunk(const std::string& data) {
        char len[32];
        snprintf(len, sizeof len, "%zx\r\n", data.size());
        return std::string(len) + data + "\r\n" + (data.empty() ? "\r\n" : "");
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            openFds_.push_back(fd);
            int n = connCount_++;
            connThreads_.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    // Waits for bytes on fd; false on server stop.
    bool waitReadable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        return poll(p, 2, -1) > 0 && !p[1].revents;
    }

    // Reads more bytes into buf; false on close, error or server stop.
    bool readMore(int fd, SSL* ssl, std::string& buf) {
        if (!(ssl && SSL_pending(ssl) > 0) && !waitReadable(fd)) return false;
        char tmp[65536];
        ssize_t n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, size_t(n));
        return true;
    }

    // A connection that opens with a TLS handshake record, served over TLS.
    SSL* startTls(int fd) {
        unsigned char first = 0;
        if (!tls_ || !waitReadable(fd) || recv(fd, &first, 1, MSG_PEEK) != 1 || first != 0x16) return nullptr;
        SSL* ssl = SSL_new(tls_);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) return ssl;
        SSL_free(ssl);
        return nullptr;
    }

    void serve(int fd, int connNo) {
        SSL* ssl = startTls(fd);
        HttpTestConn conn(this, fd, ssl);
        std::string buf;
        while (!conn.closed()) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!readMore(fd, ssl, buf)) goto done;
            {
                HttpTestRequest rq;
                rq.conn = connNo;
                rq.secure = ssl != nullptr;
                rq.head = buf.substr(0, end + 4);
                buf.erase(0, end + 4);
                size_t lineEnd = rq.head.find("\r\n");
                std::string line = rq.head.substr(0, lineEnd);
                size_t s1 = line.find(' '), s2 = line.rfind(' ');
                rq.method = line.substr(0, s1);
                rq.target = line.substr(s1 + 1, s2 - s1 - 1);
                size_t pos = lineEnd + 2;
                while (pos < rq.head.size() - 2) {
                    size_t e = rq.head.find("\r\n", pos);
                    std::string h = rq.head.substr(pos, e - pos);
                    size_t c = h.find(':');
                    std::string v = c == std::string::npos ? "" : h.substr(c + 1);
                    v.erase(0, v.find_first_not_of(' '));
                    rq.headers.emplace_back(h.substr(0, c), v);
                    pos = e + 2;
                }
                size_t bodyLen = size_t(atol(rq.header("Content-Length").c_str()));
                while (buf.size() < bodyLen)
                    if (!readMore(fd, ssl, buf)) goto done;
                rq.body = buf.substr(0, bodyLen);
                buf.erase(0, bodyLen);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(rq);
                }
                handler_(rq, conn);
            }
        }
    done:
        if (ssl) SSL_free(ssl);
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = openFds_.begin(); it != openFds_.end(); ++it)
            if (*it == fd) {
                openFds_.erase(it);
                break;
            }
        ::close(fd);
    }

    Handler handler_;
    SSL_CTX* tls_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    std::vector<std::thread> connThreads_;
    std::vector<int> openFds_;
    std::atomic<int> connCount_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool released_ = false;
    std::vector<HttpTestRequest> requests_;
};

inline void HttpTestConn::stall() { srv_->waitReleased(); }
