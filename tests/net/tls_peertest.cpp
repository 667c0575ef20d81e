// SPDX-License-Identifier: GPL-3.0-or-later
// The TLS channel against real TLS servers on loopback: openssl s_server,
// and the scripted server with OpenSSL, which controls how records are cut
// and bundled. Certificates come from the test CA (tests/peers/testca.sh).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <string>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"
#include "support/sserver.h"

namespace {

std::string str(const char* s) { return s ? s : "<null>"; }

// The CA file the sockets of one test are handed.
const char* testCaFile = nullptr;
struct CaFile {
    std::string path;
    explicit CaFile(const std::string& p) : path(p) { testCaFile = path.c_str(); }
    ~CaFile() { testCaFile = nullptr; }
};

// Short slices: a record the client fails to decrypt without waiting would
// show as a time-out instead of hanging the test.
struct Sock {
    bSocket* s = bSocket_new();
    int savedSlice = bSocket_sliceMs;
    Sock() {
        bSocket_sliceMs = 250;
        s->caFile = testCaFile;
    }
    ~Sock() {
        bSocket_free(s);
        bSocket_sliceMs = savedSlice;
    }
    int open(const char* host, int port) {
        bSocket_init(s, host, port, "IMAP", 1);
        return bSocket_open(s);
    }
    std::string line() {
        return bSocket_readSocket(s) < 0 ? "<fail: " + str(s->errText) + ">" : str(s->lastLine);
    }
};

class Tls : public ::testing::Test {
protected:
    std::string ca = testCaDir();
    void SetUp() override { ASSERT_NE(ca, "") << "tests/peers/testca.sh failed"; }
    std::string cert(const char* name) const { return ca + "/" + name + ".pem"; }
    std::string key(const char* name) const { return ca + "/" + name + ".key"; }
    ScriptServer::Options tlsOptions(const char* name = "server", int maxVersion = 0) const {
        ScriptServer::Options o;
        o.tls = true;
        o.certFile = cert(name);
        o.keyFile = key(name);
        o.tlsMaxVersion = maxVersion;
        return o;
    }
};

TEST_F(Tls, SServerExchangesDataBothWays) {
    CaFile caFile(ca + "/ca.pem");
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SServer srv(cert("server"), key("server"));
        ASSERT_NE(srv.port(), 0) << srv.output();
        srv.toClient("* OK IMAP ready\r\n");
        Sock c;
        ASSERT_EQ(c.open(host, srv.port()), 0) << str(c.s->errText);
        EXPECT_EQ(c.s->sslActive, 1);
        EXPECT_EQ(c.line(), "* OK IMAP ready\r\n");
        ASSERT_EQ(bSocket_write(c.s, "a1 LOGIN joe ****\r\n"), 0);
        EXPECT_TRUE(srv.waitFor("a1 LOGIN joe ****\r\n")) << srv.output();
        bSocket_close(c.s);
        EXPECT_EQ(c.s->sock, -1);
    }
}

// Each failure names what is wrong with the server's certificate.
TEST_F(Tls, SServerCertificateFailures) {
    struct Case {
        const char* certName;
        bool withCa;
        const char* cause;
    } cases[] = {
        {"other", true, "The server's certificate does not match the host name."},
        {"selfsigned", true, "The server's certificate is self-signed and not trusted."},
        {"expired", true, "The server's certificate has expired."},
        {"server", false, "The server's certificate is not trusted."},
    };
    for (auto& k : cases) {
        CaFile caFile(k.withCa ? ca + "/ca.pem" : "");
        SServer srv(cert(k.certName), key(k.certName));
        ASSERT_NE(srv.port(), 0) << srv.output();
        Sock c;
        EXPECT_EQ(c.open("localhost", srv.port()), -1) << k.certName;
        EXPECT_EQ(str(c.s->errMsg), "An SSL error occurred while communicating with the IMAP server.");
        EXPECT_EQ(str(c.s->errText), k.cause) << k.certName;
        EXPECT_EQ(c.s->sock, -1);
        EXPECT_EQ(c.s->sslActive, 0);
    }
}

TEST_F(Tls, UnreadableCaFile) {
    CaFile caFile(ca + "/missing.pem");
    ScriptServer srv(tlsOptions());
    srv.accept().accept();   // one connection per attempt
    srv.start();
    Sock c;
    EXPECT_EQ(c.open("localhost", srv.port()), -1);
    EXPECT_EQ(str(c.s->errText),
              "The trusted certificates file \"" + ca + "/missing.pem\" could not be read.");
}

// Application data sent with the server's last handshake flight (TLS 1.2:
// its Finished; TLS 1.3: the session tickets) is delivered by the first read.
TEST_F(Tls, DataBundledWithHandshake) {
    CaFile caFile(ca + "/ca.pem");
    for (int version : {TLS1_2_VERSION, 0}) {
        ScriptServer srv(tlsOptions("server", version));
        srv.send("+OK bundled\r\n").expectLine("QUIT").send("+OK bye\r\n").waitClose();
        srv.start();
        Sock c;
        ASSERT_EQ(c.open("localhost", srv.port()), 0) << str(c.s->errText);
        EXPECT_EQ(c.line(), "+OK bundled\r\n") << version;
        ASSERT_EQ(bSocket_write(c.s, "QUIT\r\n"), 0);
        EXPECT_EQ(c.line(), "+OK bye\r\n");
        bSocket_close(c.s);
        srv.finish();
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(srv.closeNotifies(), 1) << "a clean close sends close_notify";
        EXPECT_EQ(srv.serverName(), "localhost");
    }
}

// A server reached by its address: no SNI (an address is not a host name),
// and the certificate's IP address entry is what matches.
TEST_F(Tls, ServerByAddress) {
    CaFile caFile(ca + "/ca.pem");
    ScriptServer srv(tlsOptions());
    srv.send("+OK\r\n").waitClose();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("127.0.0.1", srv.port()), 0) << str(c.s->errText);
    EXPECT_EQ(c.line(), "+OK\r\n");
    bSocket_close(c.s);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
    EXPECT_EQ(srv.serverName(), "");
}

TEST_F(Tls, RecordBoundaries) {
    CaFile caFile(ca + "/ca.pem");
    std::string big(20000, 'b');   // more than one record, larger than ioBuf
    for (size_t i = 0; i < big.size(); i += 101) big[i] = char('A' + i % 26);
    std::string upload(10000, 'u');
    ScriptServer srv(tlsOptions());
    srv.send("* OK\r\n")
        .expectLine("a1 NOOP")
        .sendRecords({"* 1 EXISTS\r\n", "a1 OK\r\n"})   // two records, one segment
        .expectLine("a2 NOOP")
        .sendPieces({"a2 OK sp", "lit ", "rec", "ord\r\n"})   // one record over four segments
        .expectLine("a3 NOOP")
        .send(big + "\r\n" + std::string("nul\0byte\r\n", 10))
        .expect(upload)
        .send("a4 OK\r\n")
        .close();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("localhost", srv.port()), 0) << str(c.s->errText);
    EXPECT_EQ(c.line(), "* OK\r\n");
    ASSERT_EQ(bSocket_write(c.s, "a1 NOOP\r\n"), 0);
    EXPECT_EQ(c.line(), "* 1 EXISTS\r\n");
    EXPECT_EQ(c.line(), "a1 OK\r\n");
    ASSERT_EQ(bSocket_write(c.s, "a2 NOOP\r\n"), 0);
    EXPECT_EQ(c.line(), "a2 OK split record\r\n");
    ASSERT_EQ(bSocket_write(c.s, "a3 NOOP\r\n"), 0);
    EXPECT_EQ(c.line(), big + "\r\n");
    EXPECT_EQ(c.line(),
              "nul\x7f"
              "byte\r\n");
    ASSERT_EQ(bSocket_write(c.s, upload.c_str()), 0);
    EXPECT_EQ(c.line(), "a4 OK\r\n");
    // The server ends the session with close_notify.
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(str(c.s->errMsg), "An SSL error occurred while communicating with the IMAP server.");
    EXPECT_EQ(str(c.s->errText), "SSL error: 0x90317.");
    EXPECT_EQ(c.s->sock, -1);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// A reply that arrives together with the start of the next record: the
// client answers while those raw bytes are held, and they must survive the
// write (they are part of the record stream; dropping them breaks it).
TEST_F(Tls, WriteKeepsUndecryptedRecords) {
    CaFile caFile(ca + "/ca.pem");
    ScriptServer srv(tlsOptions());
    srv.sendSplit({"+OK\r\n", "+OK 1 200\r\n"}, 2, 500)   // first write: record 1 and part of record 2
        .expectLine("STAT")
        .expectLine("QUIT")
        .send("+OK bye\r\n")
        .waitClose();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("localhost", srv.port()), 0) << str(c.s->errText);
    EXPECT_EQ(c.line(), "+OK\r\n");
    EXPECT_GT(c.s->ioBufOfs, 0) << "part of the second record is held";
    ASSERT_EQ(bSocket_write(c.s, "STAT\r\n"), 0);
    EXPECT_EQ(c.line(), "+OK 1 200\r\n");
    ASSERT_EQ(bSocket_write(c.s, "QUIT\r\n"), 0);
    EXPECT_EQ(c.line(), "+OK bye\r\n");
    bSocket_close(c.s);
    srv.finish();
    EXPECT_EQ(srv.errors(), "");
}

// Bytes that are no valid record after the handshake end the read with a
// TLS error at once (no wait for a 64 KB record that cannot exist).
TEST_F(Tls, HostileRecords) {
    CaFile caFile(ca + "/ca.pem");
    struct Case {
        std::string raw;
        const char* cause;
    } cases[] = {
        {std::string("\x17\x03\x03\x00\x15", 5) + std::string(21, 'x'),
         "SEC_E_MESSAGE_ALTERED: The message supplied for verification has been altered."},
        {std::string("\x17\x03\x03\xff\xff", 5) + "short",
         "SEC_E_ILLEGAL_MESSAGE: The message received was unexpected or badly formatted."},
        {"+OK plain text\r\n",
         "SEC_E_ILLEGAL_MESSAGE: The message received was unexpected or badly formatted."},
    };
    for (auto& k : cases) {
        ScriptServer srv(tlsOptions());
        srv.send("+OK\r\n").sendRaw(k.raw).waitClose();
        srv.start();
        Sock c;
        ASSERT_EQ(c.open("localhost", srv.port()), 0) << str(c.s->errText);
        EXPECT_EQ(c.line(), "+OK\r\n");
        EXPECT_EQ(bSocket_readSocket(c.s), -1);
        EXPECT_EQ(str(c.s->errMsg), "An SSL error occurred while communicating with the IMAP server.");
        EXPECT_EQ(str(c.s->errText), k.cause) << k.raw;
        EXPECT_EQ(c.s->sock, -1);
    }
}

TEST_F(Tls, ServerClosingWithoutCloseNotify) {
    CaFile caFile(ca + "/ca.pem");
    ScriptServer srv(tlsOptions());
    srv.send("+OK\r\n").closeNoNotify();
    srv.start();
    Sock c;
    ASSERT_EQ(c.open("localhost", srv.port()), 0) << str(c.s->errText);
    EXPECT_EQ(c.line(), "+OK\r\n");
    EXPECT_EQ(bSocket_readSocket(c.s), -1);
    EXPECT_EQ(str(c.s->errText), "Host closed connection.");
}

TEST_F(Tls, ServerWithoutTls12) {
    CaFile caFile(ca + "/ca.pem");
    ScriptServer srv(tlsOptions("server", TLS1_1_VERSION));
    srv.accept().accept();
    srv.start();
    Sock c;
    EXPECT_EQ(c.open("localhost", srv.port()), -1);
    EXPECT_EQ(str(c.s->errText), "The server does not offer TLS 1.2 or later.");
}

}   // namespace
