// SPDX-License-Identifier: GPL-3.0-or-later
// A scripted TCP server for protocol tests, in process, on a loopback port
// chosen at run time (parallel tests never collide).
//
// The test builds a script of steps, starts the server, runs the client code
// against port(), then calls finish() and checks errors() and what the
// client sent:
//
//   ScriptServer srv;
//   srv.send("+OK ready\r\n").expectLine("USER joe").send("+OK\r\n")
//      .expectLine("QUIT").send("+OK bye\r\n").close();
//   srv.start();
//   ... client connects to 127.0.0.1:srv.port() ...
//   srv.finish();
//   EXPECT_EQ(srv.errors(), "");
//   EXPECT_EQ(srv.received(), "USER joe\r\nQUIT\r\n");
//
// The first connection is accepted before the first step; accept() ends the
// current connection and waits for the next (bSocket_open retries a failed
// connection twice: a script for a failing handshake needs three rounds).
// When the script ends the port is closed, so later connects are refused.
// A failed server handshake is listed in errors() and leaves the connection
// closed; the script goes on (an accept() step takes the client's retry). Every read or accept gives up
// after readLimitMs (a step error), so a faulty client never hangs a test.
//
// With Options::tls the server runs TLS on every connection (handshake right
// after accept). Its output is held until the next send or read, so the first
// send() after accept goes out in the same segment as the server's last
// handshake message, and sendRecords() puts several records in one segment.
// For TLS, sendPieces() encrypts the joined pieces as one record and sends
// its bytes in as many equal parts (a record split over several receives).
//
// STARTTLS: with certFile/keyFile but without Options::tls the connection
// starts in plain text; a startTls() step runs the server handshake there
// (after the script's "go ahead" reply), and the steps after it speak TLS.
// A failed handshake there is a step error and ends the script.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptServer {
public:
    struct Options {
        bool ipv6 = false;   // listen on ::1 instead of 127.0.0.1
        bool tls = false;
        std::string certFile;   // PEM certificate (chain) and key for TLS
        std::string keyFile;
        int tlsMaxVersion = 0;   // e.g. TLS1_2_VERSION; 0 = library default
        int readLimitMs = 20000;
        // A server without pipelining: a client that sends anything more
        // before a reply went out (a second command ahead of it) is a step
        // error. Checked before each send step with what has arrived.
        bool lockstep = false;
    };

    ScriptServer();
    explicit ScriptServer(const Options& opt);
    ~ScriptServer();   // stops the thread and closes every socket
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    // Script steps (before start()).
    ScriptServer& send(const std::string& bytes);      // one write (one TLS record)
    ScriptServer& sendRaw(const std::string& bytes);   // bytes as they are, past TLS (hostile peers)
    ScriptServer& sendPieces(const std::vector<std::string>& pieces, int pauseMs = 30);
    ScriptServer& sendRecords(const std::vector<std::string>& records);   // one write of all
    // The records' bytes (TLS: encrypted, one record each) cut into `parts`
    // equal writes with pauses: record boundaries fall inside the writes.
    ScriptServer& sendSplit(const std::vector<std::string>& records, int parts, int pauseMs = 30);
    ScriptServer& expect(const std::string& bytes);       // exactly these bytes next
    ScriptServer& expectLine(const std::string& line);    // next line == line + "\r\n"
    ScriptServer& readLine();                             // any line, up to LF
    ScriptServer& readUntil(const std::string& marker);   // any bytes up to and including marker
    ScriptServer& stall(int ms);
    ScriptServer& waitClose();       // read until the client closes; client bytes are recorded
    ScriptServer& close();           // orderly close (TLS: close_notify first)
    ScriptServer& closeNoNotify();   // TCP close without a TLS close_notify
    ScriptServer& reset();           // abortive close (RST)
    ScriptServer& accept();          // close the current connection, take the next
    ScriptServer& startTls();        // TLS handshake on the open plain connection

    // Binds, listens and runs the script in a thread. Returns the port.
    int start();
    int port() const { return port_; }
    const char* host() const { return opt_.ipv6 ? "::1" : "127.0.0.1"; }

    // Waits for the script to end (each step bounded by readLimitMs).
    void finish();

    // Every step failure, one per line ("" when the script ran clean).
    std::string errors() const;
    // Plain bytes the client sent, over all connections or on connection n (0-based).
    std::string received() const;
    std::string received(size_t conn) const;
    int connections() const;
    // Connections on which the client ended TLS with a close_notify.
    int closeNotifies() const { return closeNotifies_.load(); }
    // Host name the client sent as SNI in the last TLS handshake ("" for none).
    std::string serverName() const;

    struct Step {
        enum Kind {
            Send,
            SendRaw,
            SendPieces,
            SendRecords,
            SendSplit,
            Expect,
            ExpectLine,
            ReadLine,
            ReadUntil,
            Stall,
            WaitClose,
            Close,
            CloseNoNotify,
            Reset,
            Accept,
            StartTls
        } kind;
        std::string bytes;
        std::vector<std::string> pieces;
        int ms = 0;
        int parts = 0;
    };

    struct Impl;

private:
    Options opt_;
    std::vector<Step> steps_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closeNotifies_{0};
    mutable std::mutex mu_;
    std::vector<std::string> received_;
    std::string errors_;
    std::string serverName_;
    void run();
    void runScript();
    void addError(const std::string& e);
    friend struct Impl;
};

// opt for a server without pipelining (lockstep set).
ScriptServer::Options lockstep(ScriptServer::Options opt = {});

// Test CA from tests/peers/testca.sh, made once per build folder (shared by
// parallel test processes). Files: ca.pem, server.pem/.key (localhost,
// 127.0.0.1, ::1), other.pem/.key (other.invalid), selfsigned.pem/.key
// (localhost), expired.pem/.key (localhost, signed by the CA, expired).
// Returns the folder, or "" when the script failed.
std::string testCaDir();

// The same folder with web.pem/.key added: a certificate for the web-mail
// services' host names (tests/standins/webcert.sh). "" when it failed.
std::string webCaDir();

// Options for TLS with the test CA's localhost certificate; ca is the folder
// testCaDir() returned.
ScriptServer::Options testCaTls(const std::string& ca);
