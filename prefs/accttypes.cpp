// SPDX-License-Identifier: GPL-3.0-or-later
#include "prefs/accttypes.h"

#include "foundation/str.h"

namespace {

using Kind = AcctModuleKind;

// Offer attached to the Hotmail row through switchOffer; its first string is the name of the
// Outlook row in kRows, so renaming that row means changing this too.
constexpr AcctTypeSwitch kToOutlook = {
    "Outlook",
    "Hotmail's web pages have changed, so this account type may no longer work. Outlook.com mail is now "
    "collected over IMAP.",
    "S&witch to Outlook"};
// MSN rows move to the same Outlook row as Hotmail, with a text that names MSN.
constexpr AcctTypeSwitch kMsnToOutlook = {
    "Outlook",
    "MSN's web pages have changed, so this account type may no longer work. Its mail is now collected over "
    "IMAP.",
    "S&witch to Outlook"};
// Offer for the Yahoo web-mail row; it points to the "Yahoo IMAP" row by its name.
constexpr AcctTypeSwitch kToYahooImap = {
    "Yahoo IMAP",
    "Yahoo's web pages have changed, so this account type may no longer work. Yahoo Mail is now collected "
    "over IMAP.",
    "S&witch to Yahoo IMAP"};

}   // namespace

// New accounts of the big services get today's IMAP presets (their domains
// choose them); the web-mail types stay for the accounts that have them.
// AOL and Netscape take IMAP logins over TLS only: a plain connection would
// put the password on the wire in the clear.
// clang-format off
const AcctTypeRow kRows[] = {
    {.name = "AOL", .module = Kind::Imap, .ports = kImapPorts,
     .server = "imap.aol.com", .secure = kSecureTls, .fixed = true, .stored = "imap.aol.com",
     .domains = {"aol.com"}, .formerServers = {"aol.com"}},
    {.name = "Gmail", .module = Kind::Pop, .ports = kPopPorts,
     .server = "pop.gmail.com", .secure = kSecureTls, .fixed = true, .stored = "pop.gmail.com",
     .serviceLeaves = true, .oauth = true},
    {.name = "Gmail IMAP", .module = Kind::Imap, .ports = kImapPorts,
     .server = "imap.gmail.com", .secure = kSecureTls, .signIn = "Google", .oauth = true, .showsServer = true,
     .domains = {"gmail.com", "googlemail.com"}},
    {.name = "Hotmail", .module = Kind::Hotmail, .ports = kNoPorts,
     .stored = "hotmail.com", .formerServers = {"hotmail.com"}, .switchOffer = &kToOutlook},
    {.name = "iCloud", .module = Kind::Imap, .ports = kImapPorts,
     .server = "imap.mail.me.com", .secure = kSecureTls, .oauth = true, .showsServer = true,
     .domains = {"icloud.com", "me.com", "mac.com"}},
    {.name = "MSN", .module = Kind::Hotmail, .ports = kNoPorts,
     .stored = "msn.com", .formerServers = {"msn.com"}, .switchOffer = &kMsnToOutlook},
    {.name = "Netscape", .module = Kind::Imap, .ports = kImapPorts,
     .server = "imap.aim.com", .secure = kSecureTls, .fixed = true, .stored = "netscape.net",
     .domains = {"netscape.net"}},
    {.name = "Outlook", .module = Kind::Imap, .ports = kImapPorts,
     .server = "outlook.office365.com", .secure = kSecureTls, .signIn = "Microsoft", .oauth = true,
     .showsServer = true, .domains = {"hotmail.", "live.", "outlook.", "msn.com"}},
    {.name = "Yahoo", .module = Kind::Yahoo, .ports = kNoPorts,
     .stored = "yahoo.com", .formerServers = {"yahoo.com", "mail.yahoo.com"}, .switchOffer = &kToYahooImap},
    {.name = "Yahoo IMAP", .module = Kind::Imap, .ports = kImapPorts,
     .server = "imap.mail.yahoo.com", .secure = kSecureTls, .oauth = true, .showsServer = true,
     .domains = {"yahoo."}},
    {.name = "POP", .module = Kind::Pop, .ports = kPopPorts, .oauth = true, .showsServer = true},
    {.name = "IMAP", .module = Kind::Imap, .ports = kImapPorts, .oauth = true, .showsServer = true},
};
// clang-format on
const std::span<const AcctTypeRow> kAcctTypes(kRows);

// Walks the rows in table order and returns the first whose name compares equal under str_cmpi, so
// a duplicate name later in kRows would never be found. The pointer points into the static table
// and stays valid for the program's life; a null name goes through orEmpty before the comparison.
const AcctTypeRow* acctType_find(const char* name) {
    for (const AcctTypeRow& t : kAcctTypes)
        if (str_cmpi(t.name, orEmpty(name)) == 0) return &t;
    // No row matched, for example an account type written by another program or a name that was
    // never in the table.
    return nullptr;
}

// Any name that is unknown or null counts as a POP account, so callers always get a module kind
// and never have to handle a missing row.
AcctModuleKind acctType_module(const char* name) {
    const AcctTypeRow* t = acctType_find(name);
    return t ? t->module : AcctModuleKind::Pop;
}

// The ports array is read by security mode: slot 1 for TLS, slot 2 for STARTTLS and slot 0 for any
// other value, so every array passed here needs at least three entries. For example,
// kSecureStartTls with kImapPorts returns kImapPorts[2].
int acctType_port(const int* ports, int secure) {
    return ports[secure == kSecureTls ? 1 : secure == kSecureStartTls ? 2 : 0];
}
