// SPDX-License-Identifier: GPL-3.0-or-later
// OAuth 2.0 sign-in for accounts and the SMTP server.
//
// Three ways to a token, all against a provider's endpoints (prefs/globals.h
// OAuthProvider):
//   - the browser sign-in: authorization code with PKCE (S256) and a
//     redirect to a listener on 127.0.0.1 (oauth_beginSignIn, then
//     oauth_finishSignIn once the browser is open);
//   - the device sign-in for machines without a browser: a code the user
//     enters on another device (oauth_deviceStart, then oauth_devicePoll);
//   - the renewal of an access token with the refresh token (oauth_refresh).
//
// Token and device endpoints must be https; they are reached through the
// HTTP transport with the same certificate checks, "CAFile" and "ConnectTo"
// as every other request. A client with a secret authenticates at both the
// same way (RFC 6749 2.3.1), as OAuth<Provider>ClientAuth says: "post", the
// id and secret in the form, or "basic", the two form-encoded in an
// Authorization: Basic header. Every answer is parsed strictly; whatever a
// server sends gives a result and an error text, never a crash.
//
// Results are 0 on success, kOAuthExpired when the provider no longer takes
// the refresh token (expired or revoked: the user must sign in again), and
// -1 for every other failure; *err then says why in a sentence for the user.
// Error texts and traces never hold a token, code or verifier.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "prefs/globals.h"

inline constexpr int kOAuthExpired = -2;

struct OAuthTokens {
    std::string accessToken;
    std::string refreshToken;   // "" when the provider kept the old one
    long expiresIn = 0;         // seconds; 0 when not told
};

// ---- building blocks (public for the tests)

// A flat JSON object: the top-level members whose values are strings,
// numbers or true/false/null (numbers and literals as written). Nested
// objects and arrays are checked and skipped. Strict: one object, nothing
// after it, no control characters in strings, valid escapes (surrogate pairs
// as UTF-8), no duplicate names, at most 32 levels and 64 KB. 0 or -1 (*err
// names the fault).
int oauth_parseJson(const std::string& text, std::map<std::string, std::string>* out, std::string* err);

// n random bytes, Base64url without padding.
std::string oauth_randomText(size_t n);
// RFC 7636 S256: Base64url(SHA-256(verifier)).
std::string oauth_pkceChallenge(const std::string& verifier);
// application/x-www-form-urlencoded component: unreserved bytes kept.
std::string oauth_formEncode(const std::string& text);

// The provider's authorization URL for the browser, with the parameters of
// OAuth<Provider>AuthorizeExtra after the sign-in's own (a provider that
// passed oauth_checkProvider).
std::string oauth_authorizeUrl(const OAuthProvider& p, const std::string& redirectUri,
                               const std::string& state, const std::string& challenge,
                               const std::string& loginHint);

// 0 when the provider has what a sign-in needs and its settings can be used;
// otherwise -1 and a text that names the settings value to fill in or mend
// ("OAuthGoogleClientId", "OAuthGoogleClientAuth", ...).
int oauth_checkProvider(const OAuthProvider& p, std::string* err);

// A token endpoint's answer (HTTP status and body) read into *t: 0, or
// kOAuthExpired for "invalid_grant", or -1. *code gets the "error" value of
// an error answer ("authorization_pending", ...), "" otherwise.
int oauth_readTokenAnswer(int status, const std::string& body, OAuthTokens* t, std::string* code,
                          std::string* err);

// POSTs a form to an https URL of provider p (through its caFile and
// connectTo) and gives the status and body (at most 64 KB); authorization,
// when given, is the value of an Authorization header. 0 when an answer came
// (whatever its status), -1 on a network or TLS failure, a refused http URL
// or a stop through *stop.
int oauth_post(const OAuthProvider& p, const std::string& url, const std::string& form,
               const std::atomic<int32_t>* stop, int* status, std::string* body, std::string* err,
               const std::string& authorization = "");

// ---- the browser sign-in

struct OAuthSignIn {
    const OAuthProvider* provider = nullptr;
    int listenFd = -1;    // the loopback listener
    int browserFd = -1;   // the browser's redirect, answered once the code is exchanged
    int port = 0;
    std::string redirectUri;   // "http://127.0.0.1:<port>/"
    std::string state;
    std::string verifier;
    std::string url;   // to open in the browser
};

// Opens the listener on a free port and builds the authorization URL.
int oauth_beginSignIn(const OAuthProvider& p, const std::string& loginHint, OAuthSignIn* s, std::string* err);

// Waits for the browser's redirect, exchanges the code, then answers the
// redirect with a short page that tells the outcome. Requests with another
// path or state get a 404 and the wait goes on. Connections are served side
// by side: one that sends no request (a browser's spare connection) holds
// nothing up and is closed after a few seconds. Ends early when *cancel
// becomes 1 ("The sign-in was cancelled.") and after timeoutMs. Closes the
// listener.
int oauth_finishSignIn(OAuthSignIn* s, int timeoutMs, const std::atomic<int32_t>* cancel, OAuthTokens* t,
                       std::string* err);

// The waiting part alone: 0 with the code, the redirect's connection left
// open in s->browserFd for the outcome; or -1 (a provider's error answered
// at once).
int oauth_waitForCode(OAuthSignIn* s, int timeoutMs, const std::atomic<int32_t>* cancel, std::string* code,
                      std::string* err);

// Closes the listener, and answers a redirect still waiting that the sign-in
// was not completed (both done by oauth_finishSignIn).
void oauth_endSignIn(OAuthSignIn* s);

// ---- the device sign-in

struct OAuthDevice {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;   // where the user enters userCode
    std::string completeUri;       // with the code in it, when the provider gives one
    int interval = 5;              // seconds between polls
    long expiresIn = 900;
};

int oauth_deviceStart(const OAuthProvider& p, const std::atomic<int32_t>* cancel, OAuthDevice* d,
                      std::string* err);
// Polls until the user has signed in, refused, or the code expired.
int oauth_devicePoll(const OAuthProvider& p, OAuthDevice* d, const std::atomic<int32_t>* cancel,
                     OAuthTokens* t, std::string* err);

// ---- renewal

// A fresh access token for the refresh token; t->refreshToken is set when
// the provider rotated it (the new one must be saved).
int oauth_refresh(const OAuthProvider& p, const std::string& refreshToken, const std::atomic<int32_t>* stop,
                  OAuthTokens* t, std::string* err);
