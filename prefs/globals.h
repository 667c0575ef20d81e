// SPDX-License-Identifier: GPL-3.0-or-later
// The program-wide settings and run state.
//
// Settings are written only on the user-interface thread while no run is
// active; the worker reads them without locks. The run-state flags are each
// written by one thread and polled by the other, hence atomic.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int kMaxAccounts = 20;

// How a connection is secured. Stored as "0", "-1" (TLS from the first byte,
// as older files hold it) and "2" (plain connection upgraded by STARTTLS).
// Older programs read any non-zero value as TLS from the first byte, so a
// "2" they meet fails to connect rather than going out in plain text.
enum SecureMode : int32_t { kSecureNone = 0, kSecureTls = 1, kSecureStartTls = 2 };

// Sign-in endpoints of one OAuth 2.0 provider; the texts are owned, the
// constant facts about the provider are not.
struct OAuthProvider {
    const char* name;   // "Microsoft", "Google": what accounts store
    char* authorizeUrl;
    char* tokenUrl;
    char* deviceUrl;
    char* clientId;
    char* clientSecret;        // kept where the passwords are when the user gave it
    char* scopes;              // blank-separated
    char* clientAuth;          // how the secret goes to the endpoints: "post" (in the form) or "basic"
    char* authorizeExtra;      // further parameters of the authorization URL: "name=value&..."
    const char* registerUrl;   // where a user registers an application (client) of their own
    bool builtInClient;        // this build brings a client id for it
    bool wantsSecret;          // its applications for a desktop come with a client secret
    // The settings' "CAFile" and "ConnectTo" its endpoints are reached
    // through (set by prefs_load); borrowed, null for none.
    const char* caFile = nullptr;
    const char* connectTo = nullptr;
};
inline constexpr int kOAuthProviders = 2;

struct Globals {
    std::atomic<int32_t> appEnding;
    std::atomic<int32_t> stopRequest;     // Stop button or shutdown asked the worker to stop
    int32_t acctFormMode;                 // account dialog opened to add (0) or change (1)
    std::atomic<int32_t> threadRunning;   // a run is in progress
    std::atomic<int32_t> autoRun;         // the current run was started by the timer
    std::atomic<int32_t> alertCount;      // alerts for the current account; -1 at run start
    char* indexPath;
    int32_t timerSet;
    uint32_t lastCheckTicks;
    int32_t tlsOk;   // the TLS library is usable (start-up probe)

    // The account being processed: borrowed from the slot (or constant preset text).
    const char* curAcctAddr;
    const char* curAcctUser;
    const char* curAcctPass;
    const char* curAcctServer;
    const char* curAcctFwd;
    const char* curAcctLeave;
    const char* curAcctSecure;
    const char* curAcctType;
    const char* curAcctOAuth;   // provider name, or "" for a password
    const char* curAcctToken;   // refresh token of an OAuth account

    char* prefs_SMTPHost;
    int32_t prefs_smtpSecure;   // a SecureMode
    char* prefs_smtpAuth;       // "0" none, "1" login
    char* prefs_smtpLogin;      // user ":" password (or ":" nothing with OAuth)
    char* prefs_smtpOAuth;      // provider name, or "" for a password
    char* prefs_smtpToken;      // refresh token when signed in with OAuth
    int32_t prefs_smtpVfy;
    char* prefs_smtpFrom;
    char* prefs_dftFwd;
    char* prefs_autoFwd;    // "-1" / "0"
    char* prefs_autoTime;   // minutes, decimal
    char* prefs_mainPos;    // "left,top,width,height"
    char* prefs_logPos;
    char* prefs_caFile;        // extra trusted CA certificates (PEM), may be empty
    char* prefs_connectTo;     // HTTP connect-to mapping, empty by default
    char* prefs_hmStartHost;   // Hotmail: host of the mail start page
    char* prefs_hmLoginHost;   // Hotmail: host of the login post endpoint
    char* prefs_yStartHost;    // Yahoo: host of the mail start page
    char* prefs_yLoginHost;    // Yahoo: login host of the sign-out link

    char* prefs_acctAddr[kMaxAccounts];   // empty = free slot
    char* prefs_acctPass[kMaxAccounts];
    char* prefs_acctPop[kMaxAccounts];
    char* prefs_acctFwd[kMaxAccounts];   // or "(default)"
    char* prefs_acctUser[kMaxAccounts];
    char* prefs_acctLeave[kMaxAccounts];
    char* prefs_acctSecure[kMaxAccounts];
    char* prefs_acctEnable[kMaxAccounts];
    char* prefs_acctType[kMaxAccounts];
    char* prefs_acctOAuth[kMaxAccounts];   // provider name, or "" for a password
    char* prefs_acctToken[kMaxAccounts];   // refresh token of an OAuth account

    OAuthProvider prefs_oauth[kOAuthProviders];

    int32_t prefs_hideApp;
    int32_t prefs_notify;           // desktop notifications at the end of a run
    int32_t prefs_watch;            // IMAP accounts watched: new mail forwarded as it arrives
    int32_t prefs_secretsKeyring;   // passwords and tokens are kept in the desktop keyring
    int32_t posChanged;
    int32_t prefsChanged;
    int32_t reorgIndex;
};

extern Globals globals;
