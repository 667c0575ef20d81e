// Base64 of bytes, as the settings file and the SASL exchanges hold them;
// "" for "".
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
