// SPDX-License-Identifier: GPL-3.0-or-later
// What the HTTP client's files share: http.cpp (requests, responses,
// bodies, errors), httpurl.cpp (URLs and redirect targets), httpcookie.cpp
// (the cookie jar), httpauth.cpp (Basic and Digest answers). Callers use
// net/http.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A circle with http, by design: this is the inside of the same client.
#include "net/http.h"

namespace http_impl {

// Fresh copies ("" for null); setCopy/setLen replace *var (s may point into it).
char* dup(const char* s);
void setCopy(char** var, const char* s);
void setLen(char** var, const char* s, size_t n);
// Fresh copy of n bytes with white space cut from both ends.
char* trimmedN(const char* s, size_t n);
inline bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Traces fmt with text as http_masked shows it.
void traceMasked(const HttpSocket* h, const char* fmt, const char* text);

// URLs (httpurl.cpp). Splits h->url into scheme, host (with and without
// port), port and path.
void splitUrl(HttpSocket* h);
// A Location without a scheme resolved against the current hop, keeping its
// scheme and port.
void completeLocation(HttpSocket* h);

// Cookies (httpcookie.cpp): one Set-Cookie value into the jar.
void parseSetCookie(HttpSocket* h, const char* value);
// Fresh "a=1; b=2; " of the cookies for the current hop; with masked,
// "a=****; b=****; " for the record's shown headers.
char* cookiesFor(HttpSocket* h, bool masked);
// A Cookie or Set-Cookie header value with each value (the cookie's, not
// its attributes) written as "****".
std::string maskedCookieHeader(std::string_view value, bool setCookie);

// Authentication (httpauth.cpp).
// The password part of the credentials ("" when none); points into them.
const char* passwordOf(const HttpSocket* h);
// The Authorization line (with CR LF) answering auth host idx's challenge.
char* authLineFor(HttpSocket* h, int idx);
// Fresh value of a challenge parameter ("realm=", "nonce=").
char* challengeParam(const char* v, const char* key);

}   // namespace http_impl
