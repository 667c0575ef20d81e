#include "prefs/accttypes.h"

#include "foundation/str.h"

namespace {

using Kind = AcctModuleKind;

constexpr AcctTypeSwitch kToOutlook = {
    "Outlook",
    "Hotmail's web pages have changed, so this account type may no longer work. Outlook.com mail is now "
    "collected over IMAP.",
    "S&witch to Outlook"};
constexpr AcctTypeSwitch kMsnToOutlook = {
    "Outlook",
    "MSN's web pages have changed, so this account type may no longer work. Its mail is now collected over "
    "IMAP.",
    "S&witch to Outlook"};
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
const AcctTypeRow kRows[] = {
    // name, module, ports, server, secure, fixed, stored, serviceLeaves, signIn, oauth, showsServer,
    // domains, formerServers, switchOffer
    {"AOL",
     Kind::Imap,
     kImapPorts,
     "imap.aol.com",
     kSecureTls,
     true,
     "imap.aol.com",
     false,
     "",
     false,
     false,
     {"aol.com"},
     {"aol.com"},
     nullptr},
    {"Gmail",
     Kind::Pop,
     kPopPorts,
     "pop.gmail.com",
     kSecureTls,
     true,
     "pop.gmail.com",
     true,
     "",
     true,
     false,
     {},
     {},
     nullptr},
    {"Gmail IMAP",
     Kind::Imap,
     kImapPorts,
     "imap.gmail.com",
     kSecureTls,
     false,
     nullptr,
     false,
     "Google",
     true,
     true,
     {"gmail.com", "googlemail.com"},
     {},
     nullptr},
    {"Hotmail",
     Kind::Hotmail,
     kNoPorts,
     nullptr,
     kSecureNone,
     false,
     "hotmail.com",
     false,
     "",
     false,
     false,
     {},
     {"hotmail.com"},
     &kToOutlook},
    {"iCloud",
     Kind::Imap,
     kImapPorts,
     "imap.mail.me.com",
     kSecureTls,
     false,
     nullptr,
     false,
     "",
     true,
     true,
     {"icloud.com", "me.com", "mac.com"},
     {},
     nullptr},
    {"MSN",
     Kind::Hotmail,
     kNoPorts,
     nullptr,
     kSecureNone,
     false,
     "msn.com",
     false,
     "",
     false,
     false,
     {},
     {"msn.com"},
     &kMsnToOutlook},
    {"Netscape",
     Kind::Imap,
     kImapPorts,
     "imap.aim.com",
     kSecureTls,
     true,
     "netscape.net",
     false,
     "",
     false,
     false,
     {"netscape.net"},
     {},
     nullptr},
    {"Outlook",
     Kind::Imap,
     kImapPorts,
     "outlook.office365.com",
     kSecureTls,
     false,
     nullptr,
     false,
     "Microsoft",
     true,
     true,
     {"hotmail.", "live.", "outlook.", "msn.com"},
     {},
     nullptr},
    {"Yahoo",
     Kind::Yahoo,
     kNoPorts,
     nullptr,
     kSecureNone,
     false,
     "yahoo.com",
     false,
     "",
     false,
     false,
     {},
     {"yahoo.com", "mail.yahoo.com"},
     &kToYahooImap},
    {"Yahoo IMAP",
     Kind::Imap,
     kImapPorts,
     "imap.mail.yahoo.com",
     kSecureTls,
     false,
     nullptr,
     false,
     "",
     true,
     true,
     {"yahoo."},
     {},
     nullptr},
    {"POP",
     Kind::Pop,
     kPopPorts,
     nullptr,
     kSecureNone,
     false,
     nullptr,
     false,
     "",
     true,
     true,
     {},
     {},
     nullptr},
    {"IMAP",
     Kind::Imap,
     kImapPorts,
     nullptr,
     kSecureNone,
     false,
     nullptr,
     false,
     "",
     true,
     true,
     {},
     {},
     nullptr},
};
const std::span<const AcctTypeRow> kAcctTypes(kRows);

const AcctTypeRow* acctType_find(const char* name) {
    for (const AcctTypeRow& t : kAcctTypes)
        if (str_cmpi(t.name, orEmpty(name)) == 0) return &t;
    return nullptr;
}

AcctModuleKind acctType_module(const char* name) {
    const AcctTypeRow* t = acctType_find(name);
    return t ? t->module : AcctModuleKind::Pop;
}

int acctType_port(const int* ports, int secure) {
    return ports[secure == kSecureTls ? 1 : secure == kSecureStartTls ? 2 : 0];
}
