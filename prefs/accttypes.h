// SPDX-License-Identifier: GPL-3.0-or-later
// The account types: one row each, and everything that knows about types
// reads it: the settings loader (records stored without a type), the worker
// (which module visits an account, the server a preset connects to) and the
// Account dialog (its type list, the type an address chooses, the rows it
// shows, the server it fills in or stores, the switch it offers).
//
// A new IMAP preset is one row. A new protocol is a row naming a new module
// kind, plus that module's file in accounts/ and its entry in
// accounts/modules.cpp.
#pragma once

#include <span>

#include "prefs/globals.h"

// The module that visits accounts of a type; accounts/modules.cpp binds each
// kind to its module's operations.
enum class AcctModuleKind : int { Pop, Imap, Hotmail, Yahoo };
inline constexpr int kAcctModuleKinds = 4;

// The port a server setting that names none connects to, by SecureMode
// (none, SSL/TLS, STARTTLS). The mail clients use the same.
inline constexpr int kPopPorts[3] = {110, 995, 110};
inline constexpr int kImapPorts[3] = {143, 993, 143};
inline constexpr int kNoPorts[3] = {0, 0, 0};   // web mail: its pages have their own addresses

// What the Account dialog offers an account whose service has changed.
struct AcctTypeSwitch {
    const char* to;       // the type it switches to
    const char* note;     // shown in place of the server rows
    const char* button;   // the button's text, with its Alt+letter
};

// A row names what differs from these defaults.
struct AcctTypeRow {
    const char* name;   // as stored in the record and listed in the dialog
    AcctModuleKind module;
    const int* ports;   // by SecureMode
    // A preset's server and security. With `fixed` every visit connects
    // there whatever the record holds (the older presets); without, the
    // dialog fills them in (with `signIn`) when the type is chosen, and the
    // user may change them.
    const char* server = nullptr;
    SecureMode secure = kSecureNone;
    bool fixed = false;
    // The server the dialog stores whatever the field says (the older
    // presets; the web-mail types, which never connect to it); null: what
    // the user typed.
    const char* stored = nullptr;
    // The service decides what happens to collected mail: a visit leaves it
    // on the server and the dialog offers no choice.
    bool serviceLeaves = false;
    const char* signIn = "";    // the sign-in the type starts with: an OAuth provider, "" a password
    bool oauth = false;         // the dialog offers the OAuth 2.0 sign-ins
    bool showsServer = false;   // the dialog shows server, security and user name
    // Address domains that choose the type in the dialog: a whole domain, or
    // a service name and a dot ("hotmail.") followed by any country suffix.
    const char* domains[4] = {};
    // What records stored before the type field existed hold as their
    // server for this type (compared whole, without regard to case).
    const char* formerServers[2] = {};
    const AcctTypeSwitch* switchOffer = nullptr;
};

// The rows, in the dialog's order.
extern const std::span<const AcctTypeRow> kAcctTypes;

// The row of a stored type (any case); null for "" and a type no row names,
// which is visited as "POP".
const AcctTypeRow* acctType_find(const char* name);
// The module kind that visits a stored type.
AcctModuleKind acctType_module(const char* name);
// The port of ports for a SecureMode.
int acctType_port(const int* ports, int secure);
