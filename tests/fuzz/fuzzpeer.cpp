// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzzpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "net/bsocket.h"

std::vector<std::string> fuzz_script(const uint8_t* data, size_t len, bool oneShot) {
    std::vector<std::string> out;
    const char* p = reinterpret_cast<const char*>(data);
    if (oneShot) {
        out.emplace_back(p, len);
        return out;
    }
    size_t start = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || p[i] == 0) {
            out.emplace_back(p + start, i - start);
            start = i + 1;
        }
    }
    return out;
}

size_t fuzz_splitAt(const uint8_t* data, size_t len) {
    if (len == 0) return 0;
    return (len - 1) * data[0] / 255;
}

namespace {

// A client that has read everything and sent nothing for this long is taken
// to wait for more. Sending a part early changes nothing for a client that is
// only busy: it finds the part when it next reads.
constexpr timespec kIdle = {0, 200 * 1000};

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}   // namespace

void fuzz_servePeer(int fd, const std::vector<std::string>& script, std::string* received, bool greeting,
                    bool idleRelease) {
    // Reply i goes out once the client has sent need(i) lines.
    auto need = [greeting](size_t i) { return greeting ? i : i + 1; };
    size_t next = 0;
    size_t lines = 0;
    bool open = true;
    char buf[16384];
    for (;;) {
        while (open && next < script.size() && lines >= need(next)) open = sendAll(fd, script[next++]);
        if (open && next >= script.size()) {
            shutdown(fd, SHUT_WR);
            open = false;
        }
        if (open && idleRelease) {
            // A client that has taken everything and sends nothing is
            // waiting for more of its reply: the next part is that.
            pollfd p{fd, POLLIN, 0};
            int rc = ppoll(&p, 1, &kIdle, nullptr);
            if (rc == 0) {
                int unread = 0;
                // One part early; the client's own lines still count from
                // where they are, so later parts do not move forward too.
                if ((ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) && next < script.size())
                    open = sendAll(fd, script[next++]);
                continue;
            }
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (received) received->append(buf, size_t(n));
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
}

PeerPair::PeerPair(bSocket* so, const char* label, std::vector<std::string> script, bool idleRelease)
    : so_(so) {
    bSocket_init(so, "127.0.0.1", 0, label, 0);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // The client's end is non-blocking, as a connected bSocket's is.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    so->sock = fds[0];
    so->connected = 1;
    bSocket_growIoBuf(so, 4096);
    int peer = fds[1];
    thread_ = std::thread([this, peer, idleRelease, script = std::move(script)] {
        fuzz_servePeer(peer, script, &received_, false, idleRelease);
        close(peer);
    });
    ok_ = true;
}

PeerPair::~PeerPair() {
    if (so_->sock != -1) bSocket_close(so_);
    if (thread_.joinable()) thread_.join();
}

const std::string& PeerPair::received() {
    if (so_->sock != -1) bSocket_close(so_);
    if (thread_.joinable()) thread_.join();
    return received_;
}

LoopbackPeer::LoopbackPeer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0) {
        perror("LoopbackPeer");
        abort();
    }
    socklen_t alen = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &alen);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

LoopbackPeer::~LoopbackPeer() {
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    thread_.join();
}

void LoopbackPeer::serve(std::vector<std::string> script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
}

void LoopbackPeer::wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return active_ == 0; });
}

void LoopbackPeer::run() {
    for (;;) {
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        std::vector<std::string> script;
        {
            std::lock_guard<std::mutex> lock(mu_);
            script = script_;
            ++active_;
        }
        // One thread per connection: a client may open a second one (a
        // redirect, a retry) while the first is still open.
        std::thread([this, fd, script = std::move(script)] {
            fuzz_servePeer(fd, script, nullptr, true);
            close(fd);
            std::lock_guard<std::mutex> lock(mu_);
            --active_;
            cv_.notify_all();
        }).detach();
    }
}

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/conveyo-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            perror("mkdtemp");
            abort();
        }
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}   // namespace

const std::string& fuzz_tempDir() {
    static TempDir dir;
    return dir.path;
}

bool fuzz_writeFile(const std::string& path, const void* data, size_t len) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}
