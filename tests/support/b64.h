// SPDX-License-Identifier: GPL-3.0-or-later
// Base64 of bytes, as the settings file and the SASL exchanges hold them
// ("" for ""), and the token responses a client must send, written out from
// RFC 7628 and the XOAUTH2 description rather than from the client's code.
#pragma once

#include <string>

#include "foundation/codec.h"
#include "foundation/trace.h"

inline std::string b64(const std::string& bytes) {
    if (bytes.empty()) return "";
    char* e = base64_encode(bytes.data(), bytes.size(), nullptr);
    std::string r = e ? e : "";
    if (e) mem_free(e);
    return r;
}

// XOAUTH2: "user=" user ^A "auth=Bearer " token ^A ^A, in Base64.
inline std::string xoauth2Response(const std::string& user, const std::string& token) {
    return b64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

// OAUTHBEARER for a server on 127.0.0.1: authzid is the user with "," and
// "=" written "=2C" and "=3D" (give it escaped), then host, port and token.
inline std::string oauthBearerResponse(const std::string& escapedUser, int port, const std::string& token) {
    return b64("n,a=" + escapedUser + ",\x01host=127.0.0.1\x01port=" + std::to_string(port) + "\x01" +
               "auth=Bearer " + token + "\x01\x01");
}
