// SPDX-License-Identifier: GPL-3.0-or-later
// What the fuzz targets share: a peer that answers the client under test
// with the fuzz input, then ends its stream, so every read ends at once.
//
// The input is a script of replies separated by NUL bytes, each sent after
// one more line (LF) from the client, the way a server answers commands; a
// server with a greeting sends the first at once. A client that has read
// everything and stays quiet for 0.2 ms is waiting for more of its reply and
// gets the next part, so a short reply never leaves both sides waiting.
// After the last part the peer ends its stream; what the client sends is
// read (and recorded) until it closes.
//
// Two ways in: PeerPair sets up a bSocket by hand on a socketpair (for
// readers called on a session that is already logged in); LoopbackPeer
// listens on 127.0.0.1 for clients that connect themselves (smtp_open, the
// HTTP transport).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct bSocket;

// Inputs are capped so the buffers take any script without a stall.
inline constexpr size_t kFuzzMaxInput = 64 * 1024;

// The replies of a script (NUL-separated); with oneShot the whole input is
// one reply.
std::vector<std::string> fuzz_script(const uint8_t* data, size_t len, bool oneShot = false);

// Runs a script on fd (until the client closes); what the client sent is
// appended to *received when given.
// With idleRelease off, parts go out only for the client's lines (a client
// that never waits for more than one reply line per command).
void fuzz_servePeer(int fd, const std::vector<std::string>& script, std::string* received, bool greeting,
                    bool idleRelease = true);

// A bSocket "connected" to a peer thread over a socketpair.
class PeerPair {
public:
    // Opens so (after bSocket_init with label) on the pair and starts the
    // peer running script. ok() is false when the pair could not be made.
    PeerPair(bSocket* so, const char* label, std::vector<std::string> script, bool idleRelease = true);
    ~PeerPair();   // closes the client end when still open, waits for the peer
    bool ok() const { return ok_; }
    // Waits for the peer to finish (the client must have closed its end):
    // everything the client sent.
    const std::string& received();

private:
    bSocket* so_;
    bool ok_ = false;
    bool joined_ = false;
    std::string received_;
    std::thread thread_;
};

// A loopback server running the current script on every connection.
class LoopbackPeer {
public:
    LoopbackPeer();
    ~LoopbackPeer();
    int port() const { return port_; }
    void serve(std::vector<std::string> script);
    // Waits until every connection accepted so far has ended.
    void wait();

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    int active_ = 0;
    std::vector<std::string> script_;
    std::thread thread_;
    void run();
};

// Where to split the rest of an input: its first byte picks the share.
// The length of the first part of data[1..len).
size_t fuzz_splitAt(const uint8_t* data, size_t len);

// A temporary folder for the process (removed at exit), made once.
const std::string& fuzz_tempDir();

// Writes bytes to path; false on failure.
bool fuzz_writeFile(const std::string& path, const void* data, size_t len);
