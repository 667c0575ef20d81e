// SPDX-License-Identifier: GPL-3.0-or-later
// A throwaway user for end-to-end runs of conveyo-fetch: its own settings
// folder (XDG_CONFIG_HOME) and data folder (XDG_DATA_HOME, where the index
// lives), the settings written in the program's file format, and the runner
// started as a child process with its output captured.
//
//   FetchHome home;
//   FetchSettings set;  set.smtpHost = SmtpSink::server(sink.port); ...
//   set.accounts.push_back({.addr = "a@x", .pass = "pw", .server = ..., .user = "joe"});
//   home.write(set);
//   FetchHome::Result r = home.run();
//   EXPECT_EQ(r.status, 0) << r.out;
//   home.indexEntries("a@x")   // "id:F id:D ..." as the index file holds them
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/tempdir.h"

struct FetchAccount {
    std::string addr, pass, server;
    std::string fwd = "(default)";
    std::string user;
    std::string leave = "-1";   // "-1" leave on the server, "0" delete
    std::string secure = "0";
    std::string enable = "-1";
    std::string type = "POP";
    std::string oauth{};   // sign-in provider ("Microsoft"), "" for a password
    std::string token{};   // its refresh token
};

struct FetchSettings {
    std::string smtpHost;
    bool smtpSecure = false;
    std::string smtpAuth = "0";
    std::string smtpLogin;   // user ":" password
    std::string smtpFrom;
    std::string smtpOAuth, smtpToken;   // sign-in provider and refresh token
    bool smtpVfy = false;
    std::string dftFwd;
    std::string caFile;
    // Further values written as they are ("ConnectTo", "HotmailHost", ...).
    std::vector<std::pair<std::string, std::string>> extra;
    std::vector<FetchAccount> accounts;   // slot order; an empty addr is a free slot
};

struct FetchHome {
    TempDir tmp;
    std::string config, data;

    // Further environment of the runs ("CONVEYO_TRACE", "HOME", ...).
    std::vector<std::pair<std::string, std::string>> env;
    std::string input;   // standard input of the runs (a file, never a terminal)

    FetchHome();

    // The settings file text for s (Name=Value lines, escapes as the store reads them).
    static std::string settingsText(const FetchSettings& s);
    void write(const FetchSettings& s);
    std::string settingsFile() const;
    std::string indexFile() const;

    struct Result {
        int status = -1;   // exit status; 128 + signal when killed
        std::string out, err;
    };
    // Runs conveyo-fetch with args to its end (bounded: killed after maxMs).
    Result run(int maxMs = 300000, const std::vector<std::string>& args = {}) const;

    // Starts conveyo-fetch; while it runs, watch(outputSoFar, pid) is called
    // every 20 ms until it returns false or the process ends.
    Result runWatching(const std::function<bool(const std::string&, pid_t)>& watch, int maxMs = 300000,
                       const std::vector<std::string>& args = {}) const;

    // "id:L" of every entry the index (file and journal) holds for addr, in
    // order, joined by blanks; L is the letter as stored ("F" or "D").
    std::string indexEntries(const std::string& addr) const;

    // Field n (1-based) of a value's stored text, e.g. field 11 of "Account1"
    // (Base64 fields decoded when decode is set); "" when absent.
    std::string storedField(const std::string& name, int n, bool decode) const;
};

// Path of the conveyo-fetch binary of this build.
std::string fetchBinary();

// A message of about `size` bytes with CR LF lines: headers with the tag in
// the subject and Message-ID, then numbered body lines (under 100 bytes each).
std::string sampleMessage(const std::string& tag, size_t size = 600);
