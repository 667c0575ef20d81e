// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in stand-in (tests/standins/oauthserver.py) for one test, on a
// free loopback port; its endpoints are https://localhost:<port>/... with
// the test CA (caFile), its switches plain http GETs (admin()).
//
//   OAuthStandIn idp;
//   ASSERT_TRUE(idp.start()) << idp.error;
//   idp.admin("user?name=joe@x&password=pw");
//   std::string rt = idp.admin("issue?user=joe@x");   // a refresh token
//   set.extra = idp.settings("Microsoft");            // the OAuthMicrosoft... values
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/hotmailstandin.h"

struct OAuthStandIn : HotmailStandIn {
    OAuthStandIn() : HotmailStandIn("oauthserver.py", {}) {}

    // GET /admin/<what> over plain http; the answer's body ("" on failure).
    std::string admin(const std::string& what) const;
    // POST /introspect with the token: the answer's body.
    std::string introspect(const std::string& token) const;
    std::string url(const std::string& path) const;   // "https://localhost:<port><path>"
    // The settings values that point provider at the stand-in (client id
    // "conveyo-test", a public client; the consent prompt its refresh tokens
    // need).
    std::vector<std::pair<std::string, std::string>> settings(const std::string& provider) const;
    // How often a request kind came ("token refresh_token"): from admin("count").
    int count(const std::string& kind) const;
};

// Runs tests/standins/signinbrowser.py with args; its output (and *status).
std::string runSignInBrowser(const std::vector<std::string>& args, int* status);
