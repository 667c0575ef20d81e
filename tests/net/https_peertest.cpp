// SPDX-License-Identifier: GPL-3.0-or-later
// HttpSocket over HTTPS against a real TLS server (openssl s_server -WWW,
// serving files from a temporary folder) with the test CA.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

#include "foundation/str.h"
#include "net/http.h"
#include "prefs/globals.h"
#include "support/tempdir.h"

// Runs HttpSocket requests over HTTPS against an openssl s_server child that serves files from a
// temporary folder, using a test CA that is built once per process. Each test starts its own
// TlsWebServer and reads the listening port from the child's output. It then points a fresh
// session at the wanted CA file and checks either the status and body or the error title and text.
// The server is stopped and reaped when the TlsWebServer goes out of scope.
extern char** environ;

namespace {

// The test CA folder of this build (tests/peers/testca.sh makes it once).
std::string caDir() {
    // The script runs at most once per process through this static initializer. An empty result
    // marks failure, which SetUp turns into a failed assertion.
    static std::string dir = [] {
        std::string d = std::string(CONVEYO_BINARY_DIR) + "/testca";
        std::string cmd = "bash '" CONVEYO_SOURCE_DIR "/tests/peers/testca.sh' '" + d + "' >/dev/null 2>&1";
        return system(cmd.c_str()) == 0 ? d : std::string();
    }();
    return dir;
}

// openssl s_server on 127.0.0.1, port chosen by the system; stopped by pid.
class TlsWebServer {
public:
    TlsWebServer(const std::string& cert, const std::string& key, const std::string& root) {
        int out[2];
        // If pipe fails, the object keeps pid_ -1 and port_ 0, so the test's port check fails.
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's stdout goes to the pipe so the ACCEPT line can be read, and stderr is
        // discarded. Changing into root lets -WWW serve paths relative to that folder.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
        const char* argv[] = {"openssl",    "s_server", "-accept",   "127.0.0.1:0", "-cert",
                              cert.c_str(), "-key",     key.c_str(), "-WWW",        nullptr};
        // A failed spawn sets pid_ to -1, which skips the read loop and the kill in the
        // destructor.
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Closing the parent's write end lets fgets see end-of-file if the child exits before
        // printing ACCEPT, which leaves port_ 0.
        close(out[1]);
        // "ACCEPT 127.0.0.1:PORT" once it listens.
        FILE* f = fdopen(out[0], "r");
        char line[256];
        while (pid_ > 0 && fgets(line, sizeof line, f)) {
            if (strncmp(line, "ACCEPT ", 7) == 0) {
                const char* colon = strrchr(line, ':');
                port_ = colon ? atoi(colon + 1) : 0;
                break;
            }
        }
        // The read end stays open for the server's lifetime, so later output from the child does
        // not hit a closed pipe.
        out_ = f;
    }
    ~TlsWebServer() {
        if (pid_ > 0) {
            // SIGTERM followed by waitpid leaves no zombie behind between tests or loop cases.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* out_ = nullptr;
};

class Https : public ::testing::Test {
protected:
    HttpSocket* h = nullptr;
    TempDir root;
    std::string caFile;

    void SetUp() override {
        ASSERT_FALSE(caDir().empty()) << "tests/peers/testca.sh failed";
        globals.stopRequest = 0;
        reopen();
        writeFile(root.file("hello.txt"), "hello over TLS\n");
    }
    // A session takes the CA file and the connect-to mapping when it opens,
    // as a run does: a changed setting needs a new one.
    void reopen(const char* connectTo = nullptr) {
        if (h) httpSocket_delete(h);
        h = httpSocket_new();
        // An empty caFile gives null rather than an empty path. data() points into the fixture's
        // string, which outlives the session.
        h->caFile = caFile.empty() ? nullptr : caFile.data();
        // The pointer is stored as given, so the caller's string must outlive the session, like
        // map in TrustedServerAnswers.
        h->connectTo = connectTo;
        str_set(&h->serverName, "TestMail");
        strcpy(h->method, "GET");
    }
    void TearDown() override { httpSocket_delete(h); }
    void trustCa(const std::string& file) {
        caFile = file;
        reopen();
    }
    // Joining title and text with '|' lets a test check the title and the cause as one prefix.
    std::string error() const { return std::string(h->errTitle) + "|" + h->errText; }
};

TEST_F(Https, TrustedServerAnswers) {
    TlsWebServer srv(caDir() + "/server.pem", caDir() + "/server.key", root.path);
    ASSERT_GT(srv.port(), 0);
    trustCa(caDir() + "/ca.pem");
    std::string url = "https://localhost:" + std::to_string(srv.port()) + "/hello.txt";
    ASSERT_EQ(getUrl(h, url.c_str(), "", ""), 0) << error();
    EXPECT_EQ(h->secure, 1);
    EXPECT_STREQ(h->status, "200");
    int n = http_getData(h, 0);
    ASSERT_GE(n, 0) << error();
    EXPECT_EQ(std::string(h->data.text, size_t(n)), "hello over TLS\n");

    // No port in an https URL means 443; the connect-to setting sends it to
    // the test server, and the name checked is still the URL's.
    std::string map = "localhost:443:127.0.0.1:" + std::to_string(srv.port());
    reopen(map.data());
    ASSERT_EQ(getUrl(h, "https://localhost/hello.txt", "", ""), 0) << error();
    // The reported port is the URL's default, not the mapped test port.
    EXPECT_EQ(h->port, 443);
    n = http_getData(h, 0);
    ASSERT_GE(n, 0) << error();
    EXPECT_EQ(std::string(h->data.text, size_t(n)), "hello over TLS\n");
}

TEST_F(Https, UntrustedCertificatesFailWithTheirCause) {
    const std::string title = "An error occurred while communicating with the TestMail server.|";
    struct {
        const char* cert;
        bool withCa;
        std::string cause;
        const char* detail;
    } cases[] = {
        {"selfsigned", true, "The server's certificate is not trusted.", "self-signed"},
        {"server", false, "The server's certificate is not trusted.", "local issuer"},
        {"other", true, "The server's certificate does not match the host name.", "localhost"},
        {"expired", true, "The server's certificate has expired or is not yet valid.", "expired"},
    };
    // With withCa false no CA file is trusted, so even the CA-signed server certificate fails as
    // an unknown local issuer.
    for (auto& tc : cases) {
        TlsWebServer srv(caDir() + "/" + tc.cert + ".pem", caDir() + "/" + tc.cert + ".key", root.path);
        ASSERT_GT(srv.port(), 0);
        trustCa(tc.withCa ? caDir() + "/ca.pem" : "");
        std::string url = "https://localhost:" + std::to_string(srv.port()) + "/hello.txt";
        EXPECT_EQ(getUrl(h, url.c_str(), "", ""), -1) << tc.cert;
        std::string err = error();
        // rfind at position 0 checks that err starts with the title followed by the cause.
        EXPECT_EQ(err.rfind(title + tc.cause, 0), 0u) << tc.cert << ": " << err;
        EXPECT_NE(err.find(tc.detail), std::string::npos) << tc.cert << ": " << err;
        // A failed handshake leaves no request handle.
        EXPECT_EQ(h->hRequest, nullptr);
    }
}

TEST_F(Https, UnreadableCaFileIsReported) {
    TlsWebServer srv(caDir() + "/server.pem", caDir() + "/server.key", root.path);
    ASSERT_GT(srv.port(), 0);
    // This path inside the temporary folder is never written, so loading it fails and its name
    // should show up in the error text.
    trustCa(root.file("missing.pem"));
    std::string url = "https://localhost:" + std::to_string(srv.port()) + "/hello.txt";
    EXPECT_EQ(getUrl(h, url.c_str(), "", ""), -1);
    EXPECT_EQ(
        std::string(h->errText).rfind("The secure connection to the server could not be established.", 0), 0u)
        << h->errText;
    EXPECT_NE(std::string(h->errText).find("missing.pem"), std::string::npos) << h->errText;
}

}   // namespace
