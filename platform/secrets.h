// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop keyring: passwords and sign-in tokens kept by the session's
// Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
//
// Every call is synchronous and bounded: without DBUS_SESSION_BUS_ADDRESS it
// answers "unavailable" at once (no bus is ever launched), and a service that
// does not answer within kSecretsTimeoutMs is taken as unavailable. No call
// asks the user to unlock the keyring: a locked one is reported as such, so
// an unattended run never waits for a click nobody will give.
//
// An entry is found by its kind and the account it belongs to (address,
// server, user name), never by the account's place in the list. Values and
// errors never go to the trace log.
#pragma once

#include <string>

inline constexpr int kSecretsTimeoutMs = 15000;

enum class SecretKind { AcctPassword, AcctToken, SmtpPassword, SmtpToken, ClientSecret };

// Whose secret: an account's (address, server, user), the SMTP server's
// (address empty, server, user) or a sign-in provider's client secret
// (address and user empty, server: the provider's name).
struct SecretOwner {
    std::string address, server, user;
};

enum class SecretResult {
    Ok,
    NotFound,      // the keyring answers and holds no such entry
    Locked,        // the entry or the collection is locked
    Unavailable,   // no session bus, no Secret Service, or it failed to answer
};

// A Secret Service answers on the session bus: Ok when its default
// collection is open, Locked when that is locked, Unavailable otherwise.
SecretResult secrets_probe();

// secrets_probe() gives Ok or Locked: the keyring is there, if maybe locked.
bool secrets_available();

// Stores value (replacing an existing entry) in the default collection, with
// a label a keyring manager shows ("Conveyo password for joe@example.com").
SecretResult secrets_store(SecretKind kind, const SecretOwner& owner, const std::string& value);

// The stored value; Ok fills *value, anything else leaves it as it was.
SecretResult secrets_lookup(SecretKind kind, const SecretOwner& owner, std::string* value);

// Removes the entry. NotFound when there was none.
SecretResult secrets_clear(SecretKind kind, const SecretOwner& owner);

// A short name of a result for the trace log ("ok", "not found", ...).
const char* secrets_resultName(SecretResult r);

// Drops the connection to the service, so the next call connects afresh
// (tests that start and stop their own session bus).
void secrets_disconnect();
