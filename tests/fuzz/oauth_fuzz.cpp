// SPDX-License-Identifier: GPL-3.0-or-later
// Token endpoint answers: the input is the body (after a first byte that
// picks the HTTP status). Whatever it holds, the reader ends with a result;
// a success gives tokens that can go into a protocol line, and a failure
// leaves no token behind and an error text without control characters.
#include <cstdint>
#include <map>
#include <string>

#include "net/oauth.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
bool lineSafe(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int statuses[] = {200, 400, 401, 500};
    int status = statuses[data[0] % 4];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    std::map<std::string, std::string> m;
    std::string err;
    int rc = oauth_parseJson(body, &m, &err);
    check(rc == 0 || (rc == -1 && m.empty() && !err.empty()));

    OAuthTokens t;
    std::string code;
    err.clear();
    rc = oauth_readTokenAnswer(status, body, &t, &code, &err);
    check(rc == 0 || rc == -1 || rc == kOAuthExpired);
    if (rc == 0) {
        check(!t.accessToken.empty() && lineSafe(t.accessToken) && lineSafe(t.refreshToken));
        check(t.expiresIn >= 0);
    } else {
        check(t.accessToken.empty() && t.refreshToken.empty());
        check(!err.empty() && lineSafe(err));
    }
    return 0;
}
