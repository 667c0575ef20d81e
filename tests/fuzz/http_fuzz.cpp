// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP responses: parseHeaders on the input's header block as it is (the
// cookie jar then asked for several hops, and the block masked as the trace
// shows it), then the whole input as the server's answer to a GET over
// loopback (status, headers, plain, sized or chunked body, redirects and
// challenges), the body read in pieces or as one page under a small limit.
// Every host is sent to the loopback peer.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "fuzzpeer.h"
#include "net/http.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char* connectTo = nullptr;
    static LoopbackPeer* peer = [] {
        traceOn = 0;
        auto* p = new LoopbackPeer();
        // Redirects may name any host: all of them lead to the peer.
        std::string map = "::127.0.0.1:" + std::to_string(p->port());
        connectTo = str_concat(map.c_str());
        return p;
    }();
    if (size < 1 || size > kFuzzMaxInput) return 0;
    const int endRepair = data[0] & 1;
    const int step = (data[0] & 2) ? 4096 : 0;
    const bool page = (data[0] & 4) != 0;
    constexpr int32_t kPageLimit = 3 * 4096;
    std::string response(reinterpret_cast<const char*>(data + 1), size - 1);

    // The header block as the transport would hand it over, cut at a NUL.
    HttpSocket* h = httpSocket_new();
    check(h != nullptr);
    size_t end = response.find("\r\n\r\n");
    std::string block = response.substr(0, end == std::string::npos ? response.size() : end + 4);
    block.resize(strlen(block.c_str()));
    mem_free(h->hdrBuf);
    h->hdrBuf = str_concat(block.c_str());
    h->hdrCap = int32_t(block.size() + 1);
    str_set(&h->serverHost, "mail.example.com");
    str_set(&h->path, "/dir/page?x=1");
    h->secure = (data[0] & 8) ? 1 : 0;
    parseHeaders(h);
    check(h->status != nullptr);
    // The jar's answer for other hops: hosts inside and outside the domain,
    // paths above and below, either scheme.
    const struct {
        const char* host;
        const char* path;
        int secure;
    } hops[] = {{"mail.example.com", "/dir/x", 0},
                {"example.com", "/", 1},
                {"a.mail.example.com", "/dirx", 1},
                {"other.org", "/dir/", 0}};
    for (const auto& hop : hops) {
        str_set(&h->serverHost, hop.host);
        str_set(&h->path, hop.path);
        h->secure = hop.secure;
        char* cookies = cookieStr(h);
        check(cookies != nullptr && strchr(cookies, '\r') == nullptr && strchr(cookies, '\n') == nullptr);
        mem_free(cookies);
    }
    char* shown = http_masked(h, h->hdrBuf);
    check(shown != nullptr);
    mem_free(shown);
    httpSocket_delete(h);

    // The same bytes from a server.
    peer->serve(fuzz_script(data + 1, size - 1, true));
    h = httpSocket_new();
    h->connectTo = connectTo;
    http_reset(h, "me@example.com", "user:secret", "mail.example.com");
    strcpy(h->method, "GET");
    str_set(&h->serverName, "Fuzz");
    std::string url = "http://mail.example.com:" + std::to_string(peer->port()) + "/inbox";
    if (getUrl(h, url.c_str(), "", "") == 0) {
        h->endRepair = endRepair;
        int n, reads = 0;
        if (page) {
            n = http_getPage(h, kPageLimit);
            check(n < 0 || (n == h->data.len && n <= kPageLimit));
        } else {
            while ((n = http_getData(h, step)) > 0) {
                check(n == h->data.len);
                check(++reads < 100000);
            }
        }
        if (n < 0) check(h->errTitle && h->errTitle[0] && h->errText);
    } else {
        check(h->errTitle && h->errTitle[0] && h->errText);
    }
    httpSocket_delete(h);
    peer->wait();
    return 0;
}
