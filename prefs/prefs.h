// SPDX-License-Identifier: GPL-3.0-or-later
// Set-up, load and save of the settings held in `globals`.
//
// Stored values (all text): "SMTPHost", "SMTPSecure" (a SecureMode: "0",
// "-1", "2"), "SMTPAuth", "SMTPLogin" and "SMTPFrom" (Base64), "SMTPOAuth"
// (provider or ""), "SMTPToken" (Base64), "SMTPVfy" ("-1"/"0"), "dftFwd",
// "autoFwd", "autoTime", "Notify" ("-1"/"0", desktop notifications; "-1"
// when absent), "Account1" .. "Account20", "MainPos", "LogPos",
// "HideApp", "Secrets" ("keyring" or "file": where the passwords and tokens
// are kept; "file" when absent), and some that only the settings file has: "CAFile",
// "ConnectTo", "HotmailHost", "HotmailLoginHost", "YahooHost",
// "YahooLoginHost" and the sign-in endpoints "OAuth<Provider><Item>" (Item:
// AuthorizeUrl, TokenUrl, DeviceUrl, ClientId, ClientSecret, Scopes,
// ClientAuth, AuthorizeExtra) (read here; the user edits them by hand, but
// for the client id and secret, which prefs_saveClient writes).
//
// An account record is nine fields, each followed by a TAB: Base64 of
// address ":" password, server, forward-to, an unused field, Base64 of the
// user name, leave, secure (a SecureMode), enable, type. An account that signs
// in with OAuth 2.0 has two more: the provider and Base64 of its refresh
// token. A free slot is stored as "".
//
// Secrets (account passwords and refresh tokens, the SMTP password and
// token, the client secret of a client id the user gave) are kept in the
// desktop keyring when one is open at save time: the file then holds
// "address:" as an account's login, "user:" as SMTPLogin, empty token fields
// and client secrets, and "Secrets=keyring". Passwords a file still holds
// move to the keyring at the next save. Keyring entries belong to an
// account's address, server and user name, so moving an account in the list
// keeps them; deleting it (or changing one of the three) clears them.
// Without a keyring the file keeps them, as older versions did (mode 0600).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "prefs/globals.h"

// Where the Hotmail module starts when the settings name no other hosts:
// the mail start page (http) and the login post endpoint (https).
inline constexpr const char* kHotmailHost = "mail.live.com";
inline constexpr const char* kHotmailLoginHost = "login.live.com";
// The same for the Yahoo module: the mail start page (http) and the login
// host of the sign-out link (https).
inline constexpr const char* kYahooHost = "mail.yahoo.com";
inline constexpr const char* kYahooLoginHost = "login.yahoo.com";

// Sets every field of `globals` to zero; text fields become null until
// prefs_load fills them. Call once at start-up, before tracing is switched on.
void InitGlobals();

// Frees every owned text of `globals` (all nine fields of all 20 slots too)
// and sets the pointers to null; borrowed fields are only cleared.
void FreeGlobals();

// Loads everything; a missing settings file gives the defaults. With
// "Secrets=keyring" the secrets are looked up in the keyring; one that can't
// be read (keyring locked or gone) is left empty and noted, load goes on, and
// prefs_save never writes over its entry. Afterwards
// every text field is a heap string (never null). Accounts form a dense list:
// slots whose address is empty, or whose record does not decode, are closed
// up so that later accounts are not hidden behind them. Returns the number of
// problems found (malformed lines skipped, values that did not decode); 0
// for a clean file.
int prefs_load();

// The value names ("Account3") of account records that did not decode at the
// last prefs_load: those accounts are not forwarded until they are set up again.
const std::vector<std::string>& prefs_undecodedAccounts();

// Writes the general values and the 20 account records (not the positions,
// not the values only the settings file has). The caller has copied the dialog's fields
// into `globals` and set `reorgIndex` when an account was deleted. Sets
// `prefsChanged` while writing. 0, or -1 when nothing could be written (the
// in-memory settings stay as they are), or when the keyring did not take a
// changed secret (prefs_unstoredSecrets() > 0; the file was written).
int prefs_save();

// Secrets the last prefs_save could not put into the keyring (locked or gone).
int prefs_unstoredSecrets();

// What prefs_readSecrets gives.
enum PrefsSecret : int { kSecretAtHand = 0, kSecretLocked = 1, kSecretUnavailable = 2 };

// Makes sure the secret of slot (0-19; -1: the SMTP server) is in `globals`
// before it is used: one that could not be read at load is looked up again
// (the keyring may have been unlocked since) and put in its field. Returns
// kSecretAtHand, or why it is still missing; then the field stays empty and
// must not be used to sign in.
int prefs_readSecrets(int slot);

// Saves a renewed refresh token of slot (0-19; -1: the SMTP server) where the
// secrets are kept (the keyring entry, or the account record's token field /
// "SMTPToken" in the file) and sets prefs_acctToken[slot] / prefs_smtpToken.
// Nothing else is rewritten, so values the user is editing are not saved
// behind their back. In the file the record is found by the account's
// address, server and user, not by slot. An empty token clears it. 0, or -1
// when it could not be stored (the keyring refused, the file could not be
// written, or the account is not in the file yet); the in-memory token is
// set either way.
int prefs_saveToken(int slot, const char* refreshToken);

// The application (client) id the user registered with provider
// ("Microsoft", "Google") and its client secret ("" for none): set in its
// OAuthProvider and saved at once, the id as "OAuth<Provider>ClientId", the
// secret where the secrets are kept (the keyring entry, or
// "OAuth<Provider>ClientSecret" in the file), as prefs_saveToken does. A
// given id never goes with the build's secret. 0, or -1 when the provider is
// unknown, the id empty, or they could not be stored (in memory they are
// set either way).
int prefs_saveClient(const char* provider, const char* clientId, const char* clientSecret);

// Reads the refresh token of slot (0-19; -1: the SMTP server) again from
// where it is kept now (the keyring or the settings file, as the file's
// "Secrets" says) into prefs_acctToken[slot] / prefs_smtpToken: another
// process may have renewed it since this one loaded the settings, and a
// provider that rotates tokens no longer takes the old one. Called under the
// run lock right before the token is used to renew. 0, or -1 when it could
// not be read (the field keeps the token it had).
//
// For the same reason prefs_save writes a token back only when this process
// changed it (a sign-in, a renewal, a cleared sign-in): one it holds as it
// last found it is replaced by what the store holds now.
int prefs_reloadToken(int slot);

// Where the secrets are (or at the next save will be) kept, as one sentence
// for the Preferences dialog and conveyo-fetch --help.
std::string prefs_secretsWhere();
// The same for the settings as saved, from the settings file alone (no
// keyring is asked): for a help text.
std::string prefs_secretsWhereSaved();

// When `posChanged` is set, writes "MainPos", "LogPos" and "HideApp" and
// clears `posChanged`. The windows put their rectangles into prefs_mainPos
// and prefs_logPos first (prefs_formatPos). 0, or -1 when the write failed.
int prefs_savePositions();

// The SecureMode of a stored value ("0", "-1", "2"; anything else non-zero
// is TLS, as older programs read it), and the stored text of a mode (constant).
SecureMode prefs_secureMode(const char* stored);
const char* prefs_secureText(int mode);

// The provider of that name ("Microsoft", "Google"), null for "" or an
// unknown one.
const OAuthProvider* prefs_oauthProvider(const char* name);

// Account type for a record stored without one, from its server field
// (prefs/accttypes.h: the rows' former servers). Constant text; "POP" for a
// server no row names.
const char* prefs_typeFromServer(const char* server);

// The stored form of slot (0-19); fresh. "" for a free slot.
char* prefs_acctRecord(int slot);

// Window positions: "left,top,width,height" (fresh; no spaces), and the
// reverse, which also takes the stored default "0, 0, 0, 0". prefs_parsePos
// gives 0 when four integers were read, else -1 with pos all 0.
char* prefs_formatPos(int left, int top, int width, int height);
int prefs_parsePos(const char* text, int pos[4]);

// First placement of the main window (stored width 0): centred across the
// work area and a third of the way down its free height, never above or left
// of the work area's origin.
struct WorkArea {
    int left, top, right, bottom;
};
void prefs_firstPosition(const WorkArea& work, int width, int height, int* left, int* top);
