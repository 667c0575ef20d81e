// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/scriptserver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace {

// Escapes CR and LF as \r and \n and every other byte outside 32..126 as \xNN; it stops once the
// result reaches max characters and then appends "...".
std::string printable(const std::string& s, size_t max = 200) {
    std::string r;
    for (size_t i = 0; i < s.size() && r.size() < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            r += "\\r";
        else if (c == '\n')
            r += "\\n";
        else if (c < 32 || c >= 127) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else
            r += char(c);
    }
    if (r.size() >= max) r += "...";
    return r;
}

}   // namespace

// One connection's state; lives on the server thread only.
struct ScriptServer::Impl {
    ScriptServer& srv;
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Memory BIOs handed to ssl by SSL_set_bio; only SSL_free releases them, so dropConnection
    // just nulls the pointers.
    BIO* rbio = nullptr;
    BIO* wbio = nullptr;
    std::string pending;   // plain bytes read but not yet used by a step
    bool eof = false;
    // Index into srv.received_ for this connection's transcript, set by acceptNext.
    size_t conn = 0;

    explicit Impl(ScriptServer& s) : srv(s) {}
    // Abortive drop (no close_notify or shutdown), then the context shared by all connections.
    ~Impl() {
        dropConnection(false);
        if (ctx) SSL_CTX_free(ctx);
    }

    bool stopped() const { return srv.stop_.load(); }

    // Appends under srv.mu_ because the test thread reads received() while the script runs.
    void record(const char* data, size_t len) {
        std::lock_guard<std::mutex> lock(srv.mu_);
        srv.received_[conn].append(data, len);
    }

    // Waits up to readLimitMs for fd to get ready; false on time-out or stop.
    bool waitFd(int which, short events) {
        // Polls in 50 ms slices so a set stop_ is seen within about 50 ms; the deadline counts
        // from this call, so each wait gets its own readLimitMs. Any poll event, including an
        // error or hangup, counts as ready and is left for recv or send to report.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(srv.opt_.readLimitMs);
        while (!stopped()) {
            pollfd p{which, events, 0};
            int rc = poll(&p, 1, 50);
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= until) return false;
        }
        return false;
    }

    // The socket is non-blocking, so partial sends loop and EAGAIN waits for POLLOUT; MSG_NOSIGNAL
    // turns a closed peer into a failed send instead of SIGPIPE.
    bool sendRaw(const char* data, size_t len) {
        while (len > 0) {
            ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                len -= size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFd(fd, POLLOUT)) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // Everything OpenSSL has queued in wbio (records, alerts, handshake flights); empty on a plain
    // connection.
    std::string takeOutput() {
        std::string out;
        if (!wbio) return out;
        size_t n = BIO_ctrl_pending(wbio);
        out.resize(n);
        if (n) BIO_read(wbio, out.data(), int(n));
        return out;
    }

    bool flush() {
        std::string out = takeOutput();
        return out.empty() || sendRaw(out.data(), out.size());
    }

    // One raw receive: >0 bytes, 0 peer closed, -1 failure or time-out.
    long readRaw(char* buf, size_t size) {
        for (;;) {
            if (!waitFd(fd, POLLIN)) return -1;
            ssize_t n = recv(fd, buf, size, 0);
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EINTR) continue;
            return n == 0 ? 0 : (errno == ECONNRESET ? 0 : -1);
        }
    }

    // More plain bytes into pending: true when some arrived, false at end of
    // stream (eof set) or failure.
    bool fill() {
        // Once eof is set every call returns false until dropConnection clears it, so read loops
        // end at once.
        if (eof) return false;
        char buf[16384];
        if (!ssl) {
            long n = readRaw(buf, sizeof buf);
            if (n <= 0) {
                eof = true;
                return false;
            }
            record(buf, size_t(n));
            pending.append(buf, size_t(n));
            return true;
        }
        // Held TLS output, such as the server's last handshake flight, goes out first, since the
        // client may wait for it before sending anything.
        if (!flush()) return false;
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                record(buf, size_t(n));
                pending.append(buf, size_t(n));
                return true;
            }
            // WANT_READ only means rbio is empty: more ciphertext is fetched and SSL_read retried.
            // ZERO_RETURN is the client's close_notify and is counted; any other error ends the
            // stream.
            int err = SSL_get_error(ssl, n);
            if (err != SSL_ERROR_WANT_READ) {
                if (err == SSL_ERROR_ZERO_RETURN) srv.closeNotifies_++;
                eof = true;
                return false;
            }
            flush();   // key update answers and the like
            char raw[16384];
            long r = readRaw(raw, sizeof raw);
            if (r <= 0) {
                eof = true;
                return false;
            }
            BIO_write(rbio, raw, int(r));
        }
    }

    // early: bytes of the client's first handshake message already read.
    bool handshake(const std::string& early = "") {
        // Memory BIOs keep OpenSSL off the non-blocking socket: this code moves bytes both ways.
        // The eof return of -1 makes an empty BIO report WANT_READ instead of end of file.
        ssl = SSL_new(ctx);
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio, -1);
        BIO_set_mem_eof_return(wbio, -1);
        SSL_set_bio(ssl, rbio, wbio);
        // For STARTTLS the client's ClientHello may already sit in pending; it is fed in before
        // the first handshake step.
        if (!early.empty()) BIO_write(rbio, early.data(), int(early.size()));
        SSL_set_accept_state(ssl);
        for (;;) {
            int rc = SSL_do_handshake(ssl);
            if (rc == 1) {   // the last flight is held for the next send
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                std::lock_guard<std::mutex> lock(srv.mu_);
                srv.serverName_ = name ? name : "";
                return true;
            }
            int err = SSL_get_error(ssl, rc);
            // Sends the server's flight on WANT_READ, or any alert OpenSSL wrote before failing.
            flush();
            if (err != SSL_ERROR_WANT_READ) {
                // Only the first queued OpenSSL error goes into the message; the rest are cleared.
                unsigned long e = ERR_get_error();
                char text[256] = "";
                if (e) ERR_error_string_n(e, text, sizeof text);
                srv.addError(std::string("TLS handshake failed: ") + text);
                ERR_clear_error();
                return false;
            }
            char raw[16384];
            long r = readRaw(raw, sizeof raw);
            if (r <= 0) {
                srv.addError("TLS handshake: client closed or did not answer");
                return false;
            }
            BIO_write(rbio, raw, int(r));
        }
    }

    // Reads whatever is already there without waiting, so close() does not
    // turn unread client bytes into a reset.
    void drainAvailable() {
        if (fd < 0) return;
        char buf[16384];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            if (ssl) {
                // TLS bytes are decrypted and recorded but not added to pending, since the
                // connection is being closed.
                BIO_write(rbio, buf, int(n));
                char plain[16384];
                int p;
                while ((p = SSL_read(ssl, plain, sizeof plain)) > 0) record(plain, size_t(p));
                if (SSL_get_error(ssl, p) == SSL_ERROR_ZERO_RETURN) srv.closeNotifies_++;
            } else {
                record(buf, size_t(n));
            }
        }
    }

    // Orderly: close_notify unless notify is false, then flush, drain and half-close the write
    // side before close. Not orderly: just close. pending and eof are reset for the next
    // connection.
    void dropConnection(bool orderly, bool notify = true) {
        if (fd < 0) return;
        if (orderly) {
            if (ssl && notify) {
                SSL_shutdown(ssl);
            }
            flush();
            drainAvailable();
            shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        fd = -1;
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        rbio = wbio = nullptr;
        pending.clear();
        eof = false;
    }

    bool acceptNext(bool first) {
        // Every later accept ends the current connection in an orderly way first.
        if (!first) dropConnection(true);
        if (!waitFd(srv.listenFd_, POLLIN)) {
            srv.addError(stopped() ? "stopped before the client connected" : "no client connected");
            return false;
        }
        fd = ::accept4(srv.listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            srv.addError(std::string("accept failed: ") + strerror(errno));
            return false;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> lock(srv.mu_);
            // Each accepted connection gets a transcript slot even if its handshake then fails, so
            // connections() counts client attempts.
            srv.received_.emplace_back();
            conn = srv.received_.size() - 1;
        }
        // A failed handshake is noted but does not end the script: tests of
        // rejected certificates script one accept() per client attempt.
        if (srv.opt_.tls && !handshake()) dropConnection(false);
        return true;
    }

    bool sendPlain(const std::string& bytes) {
        if (!ssl) return sendRaw(bytes.data(), bytes.size());
        // Only non-empty bytes are written; flush sends the record together with any handshake
        // output still held.
        if (!bytes.empty() && SSL_write(ssl, bytes.data(), int(bytes.size())) <= 0) return false;
        return flush();
    }

    // step = ceil(size / parts): 100 bytes in 3 parts are written as 34, 34 and 32, with a pause
    // only between writes. There can be fewer writes than parts (9 bytes in 4 parts gives 3, 3,
    // 3), and nothing is sent for empty bytes.
    bool sendInParts(const std::string& raw, size_t parts, int pauseMs) {
        if (parts == 0) parts = 1;
        size_t step = (raw.size() + parts - 1) / parts;
        for (size_t at = 0, i = 0; at < raw.size(); at += step, ++i) {
            if (i) pause(pauseMs);
            if (!sendRaw(raw.data() + at, std::min(step, raw.size() - at))) return false;
        }
        return true;
    }

    // Sleeps in 5 ms slices so stopping the server cuts the pause short.
    void pause(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Takes what the client has sent so far without waiting.
    void takeAvailable() {
        // Unlike drainAvailable, the decrypted bytes also go into pending, so clientWaited and
        // later read steps see them.
        char buf[16384];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            if (!ssl) {
                record(buf, size_t(n));
                pending.append(buf, size_t(n));
                continue;
            }
            BIO_write(rbio, buf, int(n));
            char plain[16384];
            int p;
            while ((p = SSL_read(ssl, plain, sizeof plain)) > 0) {
                record(plain, size_t(p));
                pending.append(plain, size_t(p));
            }
        }
    }

    // Lockstep: the client must not have sent anything the script did not read.
    bool clientWaited() {
        if (!srv.opt_.lockstep) return true;
        takeAvailable();
        if (pending.empty()) return true;
        return fail("the client sent \"" + printable(pending) + "\" before the reply (no pipelining)");
    }

    // Every failure goes through fail(), which records the reason; runScript then drops the
    // connection abortively.
    bool runStep(const Step& st) {
        bool sends = st.kind == Step::Send || st.kind == Step::SendRaw || st.kind == Step::SendPieces ||
                     st.kind == Step::SendRecords || st.kind == Step::SendSplit;
        // Lockstep is checked only before sending steps, against what has already arrived.
        if (sends && !clientWaited()) return false;
        switch (st.kind) {
            case Step::Send:
                if (!sendPlain(st.bytes)) return fail("send failed");
                return true;
            case Step::SendRaw:
                // Held TLS output is flushed first so the raw bytes cannot overtake the server's
                // handshake flight.
                if (!flush() || !sendRaw(st.bytes.data(), st.bytes.size())) return fail("send failed");
                return true;
            case Step::SendPieces: {
                if (!ssl) {
                    for (size_t i = 0; i < st.pieces.size(); ++i) {
                        if (i) pause(st.ms);
                        if (!sendRaw(st.pieces[i].data(), st.pieces[i].size())) return fail("send failed");
                    }
                    return true;
                }
                std::string all;
                for (auto& p : st.pieces) all += p;
                if (SSL_write(ssl, all.data(), int(all.size())) <= 0) return fail("TLS write failed");
                // One record split into as many writes as there are pieces; takeOutput also
                // carries any handshake bytes still held, so they go out in the first part.
                return sendInParts(takeOutput(), st.pieces.size(), st.ms) || fail("send failed");
            }
            case Step::SendSplit: {
                std::string raw;
                if (ssl) {
                    // Flushing first leaves only the records' own bytes to be split.
                    flush();
                    for (auto& p : st.pieces)
                        if (SSL_write(ssl, p.data(), int(p.size())) <= 0) return fail("TLS write failed");
                    raw = takeOutput();
                } else {
                    for (auto& p : st.pieces) raw += p;
                }
                return sendInParts(raw, size_t(st.parts), st.ms) || fail("send failed");
            }
            case Step::SendRecords: {
                if (!ssl) {
                    std::string all;
                    for (auto& p : st.pieces) all += p;
                    return sendRaw(all.data(), all.size()) || fail("send failed");
                }
                // One SSL_write per piece builds separate records, all sent by a single flush.
                for (auto& p : st.pieces)
                    if (SSL_write(ssl, p.data(), int(p.size())) <= 0) return fail("TLS write failed");
                return flush() || fail("send failed");
            }
            case Step::Expect: {
                // Reads until enough bytes arrive or the stream ends; a short stream gives a
                // shorter got and a mismatch. The compared bytes are consumed even when they
                // differ.
                while (pending.size() < st.bytes.size() && fill()) {
                }
                std::string got = pending.substr(0, st.bytes.size());
                pending.erase(0, got.size());
                if (got != st.bytes)
                    return fail("expected \"" + printable(st.bytes) + "\", got \"" + printable(got) + "\"");
                return true;
            }
            case Step::ExpectLine:
            case Step::ReadLine: {
                size_t lf;
                // The line includes its LF. ExpectLine needs CRLF exactly, so "USER joe\n" fails
                // expectLine("USER joe"); ReadLine accepts any line.
                while ((lf = pending.find('\n')) == std::string::npos && fill()) {
                }
                if (lf == std::string::npos) {
                    std::string got = pending;
                    pending.clear();
                    return fail("expected a line, client closed after \"" + printable(got) + "\"");
                }
                std::string line = pending.substr(0, lf + 1);
                pending.erase(0, lf + 1);
                if (st.kind == Step::ExpectLine && line != st.bytes + "\r\n")
                    return fail("expected line \"" + printable(st.bytes) + "\\r\\n\", got \"" +
                                printable(line) + "\"");
                return true;
            }
            case Step::ReadUntil: {
                size_t at;
                // Everything up to and including the marker is dropped; an empty marker is found
                // at 0 and consumes nothing.
                while ((at = pending.find(st.bytes)) == std::string::npos && fill()) {
                }
                if (at == std::string::npos)
                    return fail("expected \"" + printable(st.bytes) + "\" before the client closed");
                pending.erase(0, at + st.bytes.size());
                return true;
            }
            case Step::Stall:
                // Flushes so the client holds every reply byte during the pause.
                if (!flush()) return fail("send failed");
                pause(st.ms);
                return true;
            case Step::WaitClose:
                if (!flush()) return fail("send failed");
                // fill() also sets eof on a read time-out, so this step ends without an error
                // either way; the socket stays open until a later close step or the script's end.
                while (fill()) {
                }
                pending.clear();
                return true;
            case Step::Close:
                dropConnection(true);
                return true;
            case Step::CloseNoNotify:
                dropConnection(true, false);
                return true;
            case Step::Reset: {
                // SO_LINGER with a zero timeout makes close() send RST; the non-orderly drop skips
                // shutdown and draining.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                dropConnection(false);
                return true;
            }
            case Step::Accept:
                return acceptNext(false);
            case Step::StartTls: {
                // Needs a context (certFile set) and a connection still in plain text.
                if (!ctx || ssl) return fail("startTls needs a certificate and a plain connection");
                std::string early;
                // Bytes the client sent after the plain "go ahead" reply belong to the handshake,
                // so they move from pending into it.
                early.swap(pending);
                return handshake(early);
            }
        }
        return true;
    }

    bool fail(const std::string& why) {
        srv.addError(why);
        return false;
    }
};

ScriptServer::ScriptServer() : ScriptServer(Options{}) {}
ScriptServer::ScriptServer(const Options& opt) : opt_(opt) {}

// stop_ makes waitFd and pause return within their slices, so join does not wait out readLimitMs.
ScriptServer::~ScriptServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

ScriptServer& ScriptServer::send(const std::string& bytes) {
    // Builders only append; the script thread reads steps_ after start(), so steps must all be
    // added before it.
    steps_.push_back({Step::Send, bytes, {}, 0});
    return *this;
}
ScriptServer& ScriptServer::sendRaw(const std::string& bytes) {
    steps_.push_back({Step::SendRaw, bytes, {}, 0});
    return *this;
}
ScriptServer& ScriptServer::sendPieces(const std::vector<std::string>& pieces, int pauseMs) {
    steps_.push_back({Step::SendPieces, "", pieces, pauseMs});
    return *this;
}
ScriptServer& ScriptServer::sendRecords(const std::vector<std::string>& records) {
    steps_.push_back({Step::SendRecords, "", records, 0});
    return *this;
}
ScriptServer& ScriptServer::sendSplit(const std::vector<std::string>& records, int parts, int pauseMs) {
    // The only builder that sets parts; every other step leaves it at 0.
    steps_.push_back({Step::SendSplit, "", records, pauseMs, parts});
    return *this;
}
ScriptServer& ScriptServer::expect(const std::string& bytes) {
    steps_.push_back({Step::Expect, bytes, {}, 0});
    return *this;
}
ScriptServer& ScriptServer::expectLine(const std::string& line) {
    steps_.push_back({Step::ExpectLine, line, {}, 0});
    return *this;
}
ScriptServer& ScriptServer::readLine() {
    steps_.push_back({Step::ReadLine, "", {}, 0});
    return *this;
}
ScriptServer& ScriptServer::readUntil(const std::string& marker) {
    steps_.push_back({Step::ReadUntil, marker, {}, 0});
    return *this;
}
ScriptServer& ScriptServer::stall(int ms) {
    steps_.push_back({Step::Stall, "", {}, ms});
    return *this;
}
ScriptServer& ScriptServer::waitClose() {
    steps_.push_back({Step::WaitClose, "", {}, 0});
    return *this;
}
ScriptServer& ScriptServer::close() {
    steps_.push_back({Step::Close, "", {}, 0});
    return *this;
}
ScriptServer& ScriptServer::closeNoNotify() {
    steps_.push_back({Step::CloseNoNotify, "", {}, 0});
    return *this;
}
ScriptServer& ScriptServer::reset() {
    steps_.push_back({Step::Reset, "", {}, 0});
    return *this;
}
ScriptServer& ScriptServer::accept() {
    steps_.push_back({Step::Accept, "", {}, 0});
    return *this;
}
ScriptServer& ScriptServer::startTls() {
    steps_.push_back({Step::StartTls, "", {}, 0});
    return *this;
}

// The zeroed address leaves port 0, so the kernel picks a free loopback port, read back with
// getsockname. On failure it returns 0 with the error recorded and starts no thread.
int ScriptServer::start() {
    int family = opt_.ipv6 ? AF_INET6 : AF_INET;
    listenFd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        addError(std::string("socket: ") + strerror(errno));
        return 0;
    }
    int rc;
    if (opt_.ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        int one = 1;
        // With V6ONLY the socket takes only IPv6 connections.
        setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        rc = bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc < 0 || listen(listenFd_, 8) < 0) {
        addError(std::string("bind/listen: ") + strerror(errno));
        return 0;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(opt_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // port_ is set before the thread starts, so port() is valid as soon as start() returns.
    thread_ = std::thread([this] { run(); });
    return port_;
}

void ScriptServer::run() {
    runScript();
    // Later connects are refused instead of waiting in the backlog.
    ::close(listenFd_);
    listenFd_ = -1;
}

void ScriptServer::runScript() {
    Impl c(*this);
    // A context is made for Options::tls or for a certificate alone (STARTTLS). If loading fails,
    // the script ends before any accept.
    if (opt_.tls || !opt_.certFile.empty()) {
        c.ctx = SSL_CTX_new(TLS_server_method());
        if (!c.ctx || SSL_CTX_use_certificate_chain_file(c.ctx, opt_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c.ctx, opt_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            addError("cannot load the TLS certificate or key");
            return;
        }
        if (opt_.tlsMaxVersion) SSL_CTX_set_max_proto_version(c.ctx, opt_.tlsMaxVersion);
        // Without the session cache, every connection runs a full handshake.
        SSL_CTX_set_session_cache_mode(c.ctx, SSL_SESS_CACHE_OFF);
    }
    if (!c.acceptNext(true)) return;
    for (const Step& st : steps_) {
        if (stop_.load()) break;
        // After close, reset or a failed handshake fd is -1, and only an accept step can follow.
        if (c.fd < 0 && st.kind != Step::Accept) {
            addError("step after the connection was closed");
            break;
        }
        if (!c.runStep(st)) {
            // A failed script ends the connection so the client is not left waiting.
            c.dropConnection(false);
            return;
        }
    }
    // A script that runs to its end closes in an orderly way (close_notify under TLS).
    c.dropConnection(true);
}

// Only joins, without setting stop_, so it waits for the script to end on its own.
void ScriptServer::finish() {
    if (thread_.joinable()) thread_.join();
}

void ScriptServer::addError(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    // Each error ends with a newline, so a clean run leaves errors() as "".
    errors_ += e + "\n";
}

std::string ScriptServer::errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

std::string ScriptServer::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    // Connections are joined in accept order, with no separator.
    for (auto& r : received_) all += r;
    return all;
}

std::string ScriptServer::received(size_t conn) const {
    std::lock_guard<std::mutex> lock(mu_);
    // An index past the last connection gives "".
    return conn < received_.size() ? received_[conn] : std::string();
}

std::string ScriptServer::serverName() const {
    std::lock_guard<std::mutex> lock(mu_);
    return serverName_;
}

int ScriptServer::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return int(received_.size());
}

namespace {

// The build's test CA folder once script (under the source tree) has made
// its files there; "" when it failed.
std::string caFolderMadeBy(const char* script) {
    // Both CA helpers make their files in the same "testca" folder; the paths are single-quoted
    // for the shell, and output is discarded.
    std::string out = std::string(CONVEYO_BINARY_DIR) + "/testca";
    std::string cmd =
        "bash '" + std::string(CONVEYO_SOURCE_DIR) + "/" + script + "' '" + out + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? out : std::string();
}

}   // namespace

ScriptServer::Options lockstep(ScriptServer::Options opt) {
    opt.lockstep = true;
    return opt;
}

std::string testCaDir() {
    // A function-local static, so the script runs at most once per process and the result, even
    // "", is reused.
    static const std::string dir = caFolderMadeBy("tests/peers/testca.sh");
    return dir;
}

std::string webCaDir() {
    // The same folder as testCaDir(), made by a different script.
    static const std::string dir = caFolderMadeBy("tests/standins/webcert.sh");
    return dir;
}

// No check that ca is non-empty.
ScriptServer::Options testCaTls(const std::string& ca) {
    ScriptServer::Options opt;
    opt.tls = true;
    opt.certFile = ca + "/server.pem";
    opt.keyFile = ca + "/server.key";
    return opt;
}
