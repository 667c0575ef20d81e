// SPDX-License-Identifier: GPL-3.0-or-later
#include "prefs/prefs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/secrets.h"
#include "platform/settings.h"
#include "prefs/accttypes.h"
#include "prefs/globals.h"

namespace {

constexpr const char* kDefaultPos = "0, 0, 0, 0";

// Sign-in defaults of the providers. The client ids (and Google's installed-app
// secret) belong to whoever registered the application: a packager sets them
// at build time, a user in the settings file.
#ifndef CONVEYO_MICROSOFT_CLIENT_ID
#define CONVEYO_MICROSOFT_CLIENT_ID ""
#endif
#ifndef CONVEYO_GOOGLE_CLIENT_ID
#define CONVEYO_GOOGLE_CLIENT_ID ""
#endif
#ifndef CONVEYO_GOOGLE_CLIENT_SECRET
#define CONVEYO_GOOGLE_CLIENT_SECRET ""
#endif

struct ProviderDefaults {
    const char* name;
    const char* authorizeUrl;
    const char* tokenUrl;
    const char* deviceUrl;
    const char* clientId;
    const char* clientSecret;
    const char* scopes;
    const char* clientAuth;
    const char* authorizeExtra;
    const char* registerUrl;
    bool wantsSecret;
};
// Both give a refresh token with these: Microsoft for the offline_access
// scope; Google only when asked for offline access, and on a repeated
// sign-in only with the consent page shown again. (prompt=consent is not
// Microsoft's default: it would send work accounts whose organisation allows
// no user consent to an administrator, though the administrator consented.)
constexpr ProviderDefaults kProviders[kOAuthProviders] = {
    {"Microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode", CONVEYO_MICROSOFT_CLIENT_ID, "",
     "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
     "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send",
     "post", "", "https://portal.azure.com/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade", false},
    {"Google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://oauth2.googleapis.com/device/code", CONVEYO_GOOGLE_CLIENT_ID, CONVEYO_GOOGLE_CLIENT_SECRET,
     "https://mail.google.com/", "post", "access_type=offline&prompt=consent",
     "https://console.cloud.google.com/apis/credentials", true},
};

// Replaces an owned field by a fresh string.
void setField(char** field, char* fresh) {
    if (*field) mem_free(*field);
    *field = fresh;
}

char* fresh(const char* s) {
    char* r = nullptr;
    return str_set(&r, s ? s : "");
}

// Base64-decoded text, or "" when the text does not decode; fresh.
char* decodeOrEmpty(const char* text, bool* failed) {
    *failed = false;
    if (!*text) return fresh("");
    char* out = base64_decode(text, strlen(text), nullptr);
    if (!out) {
        *failed = true;
        return fresh("");
    }
    return out;
}

char* encode(const char* text) {
    if (!*text) return fresh("");
    return base64_encode(text, strlen(text), nullptr);
}

// The providers whose application (client) id the settings file gives
// rather than the build: their client secret is the user's, kept where the
// other secrets are. Set at load and by prefs_saveClient.
bool clientGiven[kOAuthProviders] = {};

std::string providerValue(const char* provider, const char* item) {
    return std::string("OAuth") + provider + item;
}

// "OAuth<Provider><Item>" values, e.g. "OAuthGoogleClientId"; the user edits
// them by hand, but for the client id and secret (prefs_saveClient).
void loadProviders(SettingsKey* key) {
    for (int i = 0; i < kOAuthProviders; ++i) {
        const ProviderDefaults& d = kProviders[i];
        OAuthProvider& p = globals.prefs_oauth[i];
        p.name = d.name;
        p.registerUrl = d.registerUrl;
        p.builtInClient = *d.clientId != 0;
        p.wantsSecret = d.wantsSecret;
        struct {
            const char* item;
            char** field;
            const char* dflt;
        } items[] = {
            {"AuthorizeUrl", &p.authorizeUrl, d.authorizeUrl},
            {"TokenUrl", &p.tokenUrl, d.tokenUrl},
            {"DeviceUrl", &p.deviceUrl, d.deviceUrl},
            {"ClientId", &p.clientId, d.clientId},
            {"ClientSecret", &p.clientSecret, d.clientSecret},
            {"Scopes", &p.scopes, d.scopes},
            {"ClientAuth", &p.clientAuth, d.clientAuth},
            {"AuthorizeExtra", &p.authorizeExtra, d.authorizeExtra},
        };
        for (auto& it : items) {
            std::string name = providerValue(d.name, it.item);
            setField(it.field, settings_query(key, name.c_str(), it.dflt));
        }
        char* given = settings_query(key, providerValue(d.name, "ClientId").c_str(), "");
        clientGiven[i] = *given != 0;
        mem_free(given);
        // The build's secret belongs to the build's id; a given id comes
        // with the secret given with it, or none.
        if (clientGiven[i])
            setField(&p.clientSecret, settings_query(key, providerValue(d.name, "ClientSecret").c_str(), ""));
    }
}

void loadGeneral(SettingsKey* key, int* problems) {
    traceLabel = "Main.Form_Open.Get User Prefs";
    auto& g = globals;
    setField(&g.prefs_SMTPHost, settings_query(key, "SMTPHost", ""));

    char* text = settings_query(key, "SMTPSecure", "0");
    g.prefs_smtpSecure = prefs_secureMode(text);
    trace("smtpSecure: %s %i", text, g.prefs_smtpSecure);
    mem_free(text);

    setField(&g.prefs_smtpAuth, settings_query(key, "SMTPAuth", "0"));
    trace("smtpAuth: %s", g.prefs_smtpAuth);
    setField(&g.prefs_smtpOAuth, settings_query(key, "SMTPOAuth", ""));

    struct {
        const char* name;
        char** field;
    } coded[] = {
        {"SMTPLogin", &g.prefs_smtpLogin},
        {"SMTPFrom", &g.prefs_smtpFrom},
        {"SMTPToken", &g.prefs_smtpToken},
    };
    for (auto& c : coded) {
        text = settings_query(key, c.name, "");
        bool failed;
        setField(c.field, decodeOrEmpty(text, &failed));
        mem_free(text);
        if (failed) {
            trace("%s does not decode; taken as empty", c.name);
            ++*problems;
        }
    }

    text = settings_query(key, "SMTPVfy", "0");
    g.prefs_smtpVfy = str_toBool(text);
    trace("smtpVfy: %s %i", text, g.prefs_smtpVfy);
    mem_free(text);

    // Files written before notifications existed: on.
    text = settings_query(key, "Notify", "-1");
    g.prefs_notify = str_toBool(text);
    mem_free(text);
    text = settings_query(key, "Watch", "0");
    g.prefs_watch = str_toBool(text);
    mem_free(text);

    setField(&g.prefs_dftFwd, settings_query(key, "dftFwd", ""));
    setField(&g.prefs_autoFwd, settings_query(key, "autoFwd", "0"));
    setField(&g.prefs_autoTime, settings_query(key, "autoTime", "15"));
    setField(&g.prefs_caFile, settings_query(key, "CAFile", ""));
    setField(&g.prefs_connectTo, settings_query(key, "ConnectTo", ""));
    // The sign-in calls reach their endpoints the way the runs' connections do.
    for (OAuthProvider& p : g.prefs_oauth) {
        p.caFile = g.prefs_caFile;
        p.connectTo = g.prefs_connectTo;
    }
    setField(&g.prefs_hmStartHost, settings_query(key, "HotmailHost", kHotmailHost));
    setField(&g.prefs_hmLoginHost, settings_query(key, "HotmailLoginHost", kHotmailLoginHost));
    setField(&g.prefs_yStartHost, settings_query(key, "YahooHost", kYahooHost));
    setField(&g.prefs_yLoginHost, settings_query(key, "YahooLoginHost", kYahooLoginHost));
    loadProviders(key);
}

std::vector<std::string> undecoded;   // see prefs_undecodedAccounts

// Fills slot from its stored record; an empty or undecodable record leaves
// a free slot (every field "").
void loadAccount(SettingsKey* key, int slot, int* problems) {
    auto& g = globals;
    char name[24];
    snprintf(name, sizeof name, "Account%d", slot + 1);
    char* rec = settings_query(key, name, "");

    char* f[12] = {};   // fields 1-11
    for (int i = 1; i <= 11; ++i) f[i] = str_field(rec, "\t", i);

    bool failed;
    char* login = decodeOrEmpty(f[1], &failed);
    if (failed) {
        trace("%s does not decode; the slot is free", name);
        ++*problems;
        undecoded.push_back(name);
    }
    // The password is everything after the first ":", so it may hold ":" itself.
    int colon = str_instr(1, login, ":");
    char* addr = colon ? str_left(login, colon - 1) : fresh(login);
    char* pass = colon ? str_mid(login, colon + 1, -1) : fresh("");
    mem_free(login);

    char* token = decodeOrEmpty(f[11], &failed);
    if (failed) {
        trace("%s sign-in token does not decode; the account must sign in again", name);
        ++*problems;
    }

    char* user = decodeOrEmpty(f[5], &failed);
    if (failed) {
        trace("%s user name does not decode; taken from the address", name);
        ++*problems;
    }
    if (!*user) {
        int at = str_instr(1, addr, "@");
        setField(&user, at ? str_left(addr, at - 1) : fresh(addr));
    }

    if (*addr) {
        if (!*f[8]) setField(&f[8], fresh("-1"));
        if (!*f[9]) setField(&f[9], fresh(prefs_typeFromServer(f[2])));
    }

    setField(&g.prefs_acctAddr[slot], addr);
    setField(&g.prefs_acctPass[slot], pass);
    setField(&g.prefs_acctPop[slot], f[2]);
    setField(&g.prefs_acctFwd[slot], f[3]);
    setField(&g.prefs_acctUser[slot], user);
    setField(&g.prefs_acctLeave[slot], f[6]);
    setField(&g.prefs_acctSecure[slot], f[7]);
    setField(&g.prefs_acctEnable[slot], f[8]);
    setField(&g.prefs_acctType[slot], f[9]);
    setField(&g.prefs_acctOAuth[slot], f[10]);
    setField(&g.prefs_acctToken[slot], token);
    mem_free(f[1]);
    mem_free(f[4]);
    mem_free(f[5]);
    mem_free(f[11]);
    mem_free(rec);
}

// The worker and the Preferences list stop at the first free slot, so a gap
// (a record that did not decode, or a hand-edited file) would hide every
// account after it and the next save would drop them. Close the gaps.
void compactSlots() {
    auto& g = globals;
    char** arrays[] = {g.prefs_acctAddr, g.prefs_acctPass,  g.prefs_acctPop,    g.prefs_acctFwd,
                       g.prefs_acctUser, g.prefs_acctLeave, g.prefs_acctSecure, g.prefs_acctEnable,
                       g.prefs_acctType, g.prefs_acctOAuth, g.prefs_acctToken};
    int next = 0;
    for (int slot = 0; slot < kMaxAccounts; ++slot) {
        if (!*g.prefs_acctAddr[slot]) continue;
        if (slot != next) {
            trace("Account%d moved to slot %d", slot + 1, next);
            for (char** arr : arrays) {
                char* t = arr[next];
                arr[next] = arr[slot];
                arr[slot] = t;
            }
        }
        ++next;
    }
    // The free slots are all empty, not just their address.
    for (int slot = next; slot < kMaxAccounts; ++slot)
        for (char** arr : arrays)
            if (*arr[slot]) setField(&arr[slot], fresh(""));
}

void loadPositions(SettingsKey* key) {
    traceLabel = "Main.Form_Open.Get window positions";
    auto& g = globals;
    setField(&g.prefs_mainPos, settings_query(key, "MainPos", kDefaultPos));
    setField(&g.prefs_logPos, settings_query(key, "LogPos", kDefaultPos));
    char* text = settings_query(key, "HideApp", "0");
    g.prefs_hideApp = str_toBool(text);
    mem_free(text);
}

// Sets a value built from a fresh string and frees it.
int setFresh(SettingsKey* key, const char* name, char* value) {
    int rc = value ? settings_set(key, name, value) : -1;
    if (value) mem_free(value);
    return rc;
}

int openOut(SettingsKey** key) {
    int rc = settings_openOut(key);
    trace("RegKey_openKeyOut key: %s rc: %i", settings_path().c_str(), rc);
    return rc;
}

// The stored form of slot; with withSecrets unset, the login holds "address:"
// and the token field is empty (the keyring has them).
char* acctRecord(int slot, bool withSecrets) {
    auto& g = globals;
    const char* addr = orEmpty(g.prefs_acctAddr[slot]);
    if (!*addr) return fresh("");
    char* login = str_concat(addr, ":", withSecrets ? orEmpty(g.prefs_acctPass[slot]) : "");
    char* loginB64 = encode(login);
    char* userB64 = encode(orEmpty(g.prefs_acctUser[slot]));
    char* tokenB64 = encode(withSecrets ? orEmpty(g.prefs_acctToken[slot]) : "");
    // Fields 10 and 11 only for an OAuth account, so password accounts keep
    // the record older programs wrote.
    const char* oauth = orEmpty(g.prefs_acctOAuth[slot]);
    char* rec = str_concat(loginB64, "\t", orEmpty(g.prefs_acctPop[slot]), "\t",
                           orEmpty(g.prefs_acctFwd[slot]), "\t", "\t", userB64, "\t",
                           orEmpty(g.prefs_acctLeave[slot]), "\t", orEmpty(g.prefs_acctSecure[slot]), "\t",
                           orEmpty(g.prefs_acctEnable[slot]), "\t", orEmpty(g.prefs_acctType[slot]), "\t");
    if (rec && (*oauth || *tokenB64))
        for (const char* part : {oauth, "\t", static_cast<const char*>(tokenB64), "\t"})
            str_append(&rec, part);
    mem_free(login);
    mem_free(loginB64);
    mem_free(userB64);
    mem_free(tokenB64);
    return rec;
}

// ---- secrets in the desktop keyring

struct SecretRef {
    SecretKind kind;
    SecretOwner owner;
};

// What this process knows of the keyring's entries, by entry and never by
// slot (the dialog moves accounts around): the value last read or stored, or
// why it could not be read. An unread entry's account holds an empty secret
// that must never be written over the entry.
struct SecretEntry {
    SecretRef ref;
    std::string value;
    SecretResult state;   // Ok, Locked or Unavailable
};
std::map<std::string, SecretEntry> secretEntries;
int unstoredSecrets = 0;        // see prefs_unstoredSecrets
bool fileSaysKeyring = false;   // "Secrets=keyring" when the file was last read or written

std::string entryKey(const SecretRef& r) {
    return std::to_string(static_cast<int>(r.kind)) + '\x1f' + r.owner.address + '\x1f' + r.owner.server +
           '\x1f' + r.owner.user;
}

SecretOwner acctOwner(int slot) {
    auto& g = globals;
    return {orEmpty(g.prefs_acctAddr[slot]), orEmpty(g.prefs_acctPop[slot]), orEmpty(g.prefs_acctUser[slot])};
}

// SMTPLogin is user ":" password; the password may hold ":" itself.
std::string smtpUser() {
    std::string login = orEmpty(globals.prefs_smtpLogin);
    return login.substr(0, login.find(':'));
}
std::string smtpPassword() {
    std::string login = orEmpty(globals.prefs_smtpLogin);
    size_t colon = login.find(':');
    return colon == std::string::npos ? "" : login.substr(colon + 1);
}
SecretOwner smtpOwner() { return {"", orEmpty(globals.prefs_SMTPHost), smtpUser()}; }

void setSmtpPassword(const std::string& password) {
    std::string login = smtpUser() + ":" + password;
    setField(&globals.prefs_smtpLogin, fresh(login.c_str()));
}

// The secret an account or the SMTP server signs in with: the refresh token
// with OAuth, else the password.
SecretRef acctRef(int slot) {
    bool oauth = *orEmpty(globals.prefs_acctOAuth[slot]);
    return {oauth ? SecretKind::AcctToken : SecretKind::AcctPassword, acctOwner(slot)};
}
SecretRef smtpRef() {
    bool oauth = *orEmpty(globals.prefs_smtpOAuth);
    return {oauth ? SecretKind::SmtpToken : SecretKind::SmtpPassword, smtpOwner()};
}
SecretRef clientSecretRef(int provider) {
    return {SecretKind::ClientSecret, {"", globals.prefs_oauth[provider].name, ""}};
}

// Who a secret belongs to, for the trace log.
const char* ownerName(const SecretRef& r) {
    return r.owner.address.empty() ? r.owner.server.c_str() : r.owner.address.c_str();
}

// Looks a secret up and notes the outcome. NotFound leaves *value empty.
SecretResult readSecret(const SecretRef& ref, bool reachable, std::string* value) {
    value->clear();
    SecretResult r = reachable ? secrets_lookup(ref.kind, ref.owner, value) : SecretResult::Unavailable;
    trace("Keyring look-up for %s: %s", ownerName(ref), secrets_resultName(r));
    std::string key = entryKey(ref);
    if (r == SecretResult::NotFound)
        secretEntries.erase(key);
    else
        secretEntries[key] = SecretEntry{ref, *value, r};
    return r;
}

void loadSecrets() {
    auto& g = globals;
    secretEntries.clear();
    if (!fileSaysKeyring) return;
    bool reachable = secrets_available();
    std::string value;
    for (int slot = 0; slot < kMaxAccounts && *orEmpty(g.prefs_acctAddr[slot]); ++slot) {
        SecretRef ref = acctRef(slot);
        char** field = ref.kind == SecretKind::AcctToken ? &g.prefs_acctToken[slot] : &g.prefs_acctPass[slot];
        // One put in the file by hand (or by an older version) moves to the
        // keyring at the next save.
        if (**field) continue;
        if (readSecret(ref, reachable, &value) == SecretResult::Ok) setField(field, fresh(value.c_str()));
    }
    SecretRef ref = smtpRef();
    // A login kept while sign-in is off keeps its password too, as the file did.
    bool wanted = str_cmpi(orEmpty(g.prefs_smtpAuth), "0") != 0 || !smtpUser().empty();
    if (ref.kind == SecretKind::SmtpToken && !*orEmpty(g.prefs_smtpToken)) {
        if (readSecret(ref, reachable, &value) == SecretResult::Ok)
            setField(&g.prefs_smtpToken, fresh(value.c_str()));
    } else if (wanted && ref.kind == SecretKind::SmtpPassword && smtpPassword().empty()) {
        if (readSecret(ref, reachable, &value) == SecretResult::Ok) setSmtpPassword(value);
    }
    for (int i = 0; i < kOAuthProviders; ++i) {
        char** field = &g.prefs_oauth[i].clientSecret;
        if (!clientGiven[i] || **field) continue;
        if (readSecret(clientSecretRef(i), reachable, &value) == SecretResult::Ok)
            setField(field, fresh(value.c_str()));
    }
}

// Stores one changed secret in the keyring (an empty one clears its entry)
// and notes it; false when the keyring did not take it.
bool keepInKeyring(const SecretRef& ref, const char* value) {
    SecretResult r = *value ? secrets_store(ref.kind, ref.owner, value) : secrets_clear(ref.kind, ref.owner);
    trace("Keyring entry of %s saved: %s", ownerName(ref), secrets_resultName(r));
    if (r != SecretResult::Ok && !(!*value && r == SecretResult::NotFound)) return false;
    if (*value)
        secretEntries[entryKey(ref)] = SecretEntry{ref, value, r};
    else
        secretEntries.erase(entryKey(ref));
    return true;
}

// Brings the keyring in line with the secrets in memory: changed ones
// stored, emptied ones and those of accounts gone cleared. An entry that
// could not be read is left as it is while its account's secret is empty.
// The number of secrets that could not be stored.
int saveSecrets() {
    auto& g = globals;
    int failed = 0;
    std::set<std::string> seen;
    auto put = [&](const SecretRef& ref, const std::string& value) {
        std::string key = entryKey(ref);
        seen.insert(key);
        auto it = secretEntries.find(key);
        if (value.empty()) {
            if (it == secretEntries.end() || it->second.state != SecretResult::Ok) return;
            SecretResult r = secrets_clear(ref.kind, ref.owner);
            trace("Keyring entry of %s cleared: %s", ownerName(ref), secrets_resultName(r));
            if (r == SecretResult::Ok || r == SecretResult::NotFound) secretEntries.erase(it);
            return;
        }
        if (it != secretEntries.end() && it->second.state == SecretResult::Ok && it->second.value == value)
            return;
        SecretResult r = secrets_store(ref.kind, ref.owner, value);
        trace("Keyring entry of %s stored: %s", ownerName(ref), secrets_resultName(r));
        if (r == SecretResult::Ok)
            secretEntries[key] = SecretEntry{ref, value, r};
        else
            ++failed;
    };
    for (int slot = 0; slot < kMaxAccounts; ++slot) {
        if (!*orEmpty(g.prefs_acctAddr[slot])) continue;
        SecretOwner owner = acctOwner(slot);
        put({SecretKind::AcctPassword, owner}, orEmpty(g.prefs_acctPass[slot]));
        put({SecretKind::AcctToken, owner}, orEmpty(g.prefs_acctToken[slot]));
    }
    SecretOwner smtp = smtpOwner();
    put({SecretKind::SmtpPassword, smtp}, smtpPassword());
    put({SecretKind::SmtpToken, smtp}, orEmpty(g.prefs_smtpToken));
    for (int i = 0; i < kOAuthProviders; ++i)
        if (clientGiven[i]) put(clientSecretRef(i), orEmpty(g.prefs_oauth[i].clientSecret));

    // Deleted accounts, and entries whose address, server or user changed.
    for (auto it = secretEntries.begin(); it != secretEntries.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        SecretResult r = secrets_clear(it->second.ref.kind, it->second.ref.owner);
        trace("Keyring entry of %s no longer used; cleared: %s", ownerName(it->second.ref),
              secrets_resultName(r));
        it = (r == SecretResult::Ok || r == SecretResult::NotFound) ? secretEntries.erase(it) : std::next(it);
    }
    return failed;
}

// The record belongs to the account of owner (address, server and user as
// loadAccount reads them).
bool recordOwnedBy(const char* rec, const SecretOwner& owner) {
    if (!*rec) return false;
    bool failed;
    char* f1 = str_field(rec, "\t", 1);
    char* login = decodeOrEmpty(f1, &failed);
    mem_free(f1);
    std::string text = login;
    mem_free(login);
    std::string addr = text.substr(0, text.find(':'));
    char* server = str_field(rec, "\t", 2);
    char* f5 = str_field(rec, "\t", 5);
    char* userText = decodeOrEmpty(f5, &failed);
    std::string user = userText;
    mem_free(f5);
    mem_free(userText);
    if (user.empty()) user = addr.substr(0, addr.find('@'));
    bool same = addr == owner.address && server == owner.server && user == owner.user;
    mem_free(server);
    return same;
}

// rec with fields 10 and 11 set to the provider and Base64 of token.
std::string withToken(const char* rec, const char* provider, const char* token) {
    std::string out;
    for (int i = 1; i <= 9; ++i) {
        char* f = str_field(rec, "\t", i);
        out += std::string(f) + "\t";
        mem_free(f);
    }
    char* coded = encode(token);
    out += std::string(provider) + "\t" + coded + "\t";
    mem_free(coded);
    return out;
}

// The value name ("Account3") and record of owner's account in the file as
// key holds it (the dialog may have moved the account, unsaved); false when
// the file has none.
bool findRecord(SettingsKey* key, const SecretOwner& owner, std::string* name, std::string* rec) {
    for (int n = 1; n <= kMaxAccounts; ++n) {
        std::string value = "Account" + std::to_string(n);
        char* text = settings_query(key, value.c_str(), "");
        bool owned = recordOwnedBy(text, owner);
        if (owned) {
            *name = value;
            *rec = text;
        }
        mem_free(text);
        if (owned) return true;
    }
    return false;
}

// ---- refresh tokens shared with other processes
//
// The desktop program and conveyo-fetch renew the same refresh tokens, and a
// provider that rotates them stops taking the old one. So a token is read
// from its store again right before it is renewed (prefs_reloadToken), and a
// save writes a token back only when this process changed it.

SecretRef tokenRef(int slot) {
    return slot < 0 ? SecretRef{SecretKind::SmtpToken, smtpOwner()}
                    : SecretRef{SecretKind::AcctToken, acctOwner(slot)};
}
char** tokenField(int slot) { return slot < 0 ? &globals.prefs_smtpToken : &globals.prefs_acctToken[slot]; }

// The tokens as this process last found them in their store or put them
// there, and whose they were: one still held unchanged is not this
// process's to write back.
std::map<std::string, SecretRef> storedTokens;

void noteStored(const SecretRef& ref, const std::string& token) {
    std::string key = entryKey(ref);
    std::erase_if(storedTokens, [&](const auto& kv) { return entryKey(kv.second) == key; });
    if (!token.empty()) storedTokens.emplace(token, ref);
}

void noteAllStored() {
    for (int slot = 0; slot < kMaxAccounts; ++slot)
        if (*orEmpty(globals.prefs_acctAddr[slot])) noteStored(tokenRef(slot), orEmpty(*tokenField(slot)));
    noteStored(tokenRef(-1), orEmpty(*tokenField(-1)));
}

// The refresh token the store holds now for ref: the keyring entry, or the
// field of the file as key holds it. 0 ("" when there is none), or -1 when
// it cannot be read (a locked keyring, no record of the account).
int readStoredToken(SettingsKey* key, bool keyring, const SecretRef& ref, std::string* token) {
    token->clear();
    if (keyring) {
        SecretResult r = readSecret(ref, true, token);
        return r == SecretResult::Ok || r == SecretResult::NotFound ? 0 : -1;
    }
    std::string coded;
    if (ref.kind == SecretKind::SmtpToken) {
        char* text = settings_query(key, "SMTPToken", "");
        coded = text;
        mem_free(text);
    } else {
        std::string name, rec;
        if (!findRecord(key, ref.owner, &name, &rec)) return -1;
        char* f = str_field(rec.c_str(), "\t", 11);
        coded = f;
        mem_free(f);
    }
    bool failed;
    char* plain = decodeOrEmpty(coded.c_str(), &failed);
    *token = plain;
    mem_free(plain);
    return failed ? -1 : 0;
}

// Before a save: a token this process holds as it found it is replaced by
// what the store holds now, which another process may have renewed.
void takeCurrentTokens(SettingsKey* key) {
    auto take = [&](char** field) {
        auto it = storedTokens.find(orEmpty(*field));
        std::string now;
        if (it == storedTokens.end() || readStoredToken(key, fileSaysKeyring, it->second, &now) < 0) return;
        if (now == *field) return;
        trace("Sign-in of %s renewed by another process; its token is kept", ownerName(it->second));
        setField(field, fresh(now.c_str()));
    };
    for (int slot = 0; slot < kMaxAccounts; ++slot)
        if (*orEmpty(globals.prefs_acctAddr[slot])) take(tokenField(slot));
    take(tokenField(-1));
}

}   // namespace

SecureMode prefs_secureMode(const char* stored) {
    long v = strtol(orEmpty(stored), nullptr, 10);
    if (v == kSecureStartTls) return kSecureStartTls;
    return v != 0 ? kSecureTls : kSecureNone;
}

const char* prefs_secureText(int mode) {
    if (mode == kSecureStartTls) return "2";
    return mode != 0 ? "-1" : "0";
}

const OAuthProvider* prefs_oauthProvider(const char* name) {
    if (!name || !*name) return nullptr;
    for (const auto& p : globals.prefs_oauth)
        if (p.name && strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

const char* prefs_typeFromServer(const char* server) {
    for (const AcctTypeRow& t : kAcctTypes)
        for (const char* former : t.formerServers)
            if (former && str_cmpi(orEmpty(server), former) == 0) return t.name;
    return "POP";
}

char* prefs_acctRecord(int slot) { return acctRecord(slot, true); }

const std::vector<std::string>& prefs_undecodedAccounts() { return undecoded; }

int prefs_load() {
    int problems = 0;
    undecoded.clear();
    SettingsKey* key = nullptr;
    settings_openIn(&key);
    problems += settings_badLines(key);
    loadGeneral(key, &problems);

    traceLabel = "Main.Form_Open.Get e-mail accounts";
    for (int slot = 0; slot < kMaxAccounts; ++slot) loadAccount(key, slot, &problems);
    compactSlots();

    char* where = settings_query(key, "Secrets", "file");
    fileSaysKeyring = str_cmpi(where, "keyring") == 0;
    mem_free(where);
    loadSecrets();
    globals.prefs_secretsKeyring = fileSaysKeyring || secrets_available();
    storedTokens.clear();
    noteAllStored();

    loadPositions(key);
    settings_close(key);
    return problems;
}

int prefs_save() {
    auto& g = globals;
    g.prefsChanged = 1;
    unstoredSecrets = 0;
    SettingsKey* key = nullptr;
    if (openOut(&key) != 0) {
        g.prefsChanged = 0;
        return -1;
    }
    takeCurrentTokens(key);

    // Once the secrets are in the keyring they stay there, locked or not;
    // they move there only when it is open, so that all of them can.
    bool keyring = fileSaysKeyring || secrets_probe() == SecretResult::Ok;
    if (keyring) unstoredSecrets = saveSecrets();
    if (!fileSaysKeyring && unstoredSecrets) {
        trace("Keyring refused %i secrets; they stay in the settings file", unstoredSecrets);
        keyring = false;
        unstoredSecrets = 0;
    }

    int rc = 0;
    rc |= settings_set(key, "SMTPHost", orEmpty(g.prefs_SMTPHost));
    rc |= settings_set(key, "SMTPSecure", prefs_secureText(g.prefs_smtpSecure));
    rc |= settings_set(key, "SMTPAuth", orEmpty(g.prefs_smtpAuth));
    std::string login =
        keyring && *orEmpty(g.prefs_smtpLogin) ? smtpUser() + ":" : orEmpty(g.prefs_smtpLogin);
    rc |= setFresh(key, "SMTPLogin", encode(login.c_str()));
    rc |= settings_set(key, "SMTPOAuth", orEmpty(g.prefs_smtpOAuth));
    rc |= setFresh(key, "SMTPToken", encode(keyring ? "" : orEmpty(g.prefs_smtpToken)));
    rc |= settings_set(key, "Secrets", keyring ? "keyring" : "file");
    rc |= setFresh(key, "SMTPFrom", encode(orEmpty(g.prefs_smtpFrom)));
    rc |= setFresh(key, "SMTPVfy", str_fromBool(g.prefs_smtpVfy));
    rc |= settings_set(key, "dftFwd", orEmpty(g.prefs_dftFwd));
    rc |= settings_set(key, "autoFwd", orEmpty(g.prefs_autoFwd));
    rc |= settings_set(key, "autoTime", orEmpty(g.prefs_autoTime));
    rc |= setFresh(key, "Notify", str_fromBool(g.prefs_notify));
    rc |= setFresh(key, "Watch", str_fromBool(g.prefs_watch));
    for (int i = 0; i < kOAuthProviders; ++i)
        if (clientGiven[i])
            rc |= settings_set(key, providerValue(g.prefs_oauth[i].name, "ClientSecret").c_str(),
                               keyring ? "" : orEmpty(g.prefs_oauth[i].clientSecret));

    for (int slot = 0; slot < kMaxAccounts; ++slot) {
        trace("Saving account %i", slot);
        char name[24];
        snprintf(name, sizeof name, "Account%d", slot + 1);
        char* rec = acctRecord(slot, !keyring);
        // The record holds the address and password: never traced in full.
        trace("Writing key: %s wkAcctRec: %s", name, (rec && *rec) ? "****" : "");
        rc |= setFresh(key, name, rec);
    }

    if (settings_close(key) != 0) rc = -1;
    if (rc == 0) {
        fileSaysKeyring = keyring;
        g.prefs_secretsKeyring = keyring;
        if (unstoredSecrets == 0) noteAllStored();
    }
    g.prefsChanged = 0;
    return rc == 0 && unstoredSecrets == 0 ? 0 : -1;
}

int prefs_unstoredSecrets() { return unstoredSecrets; }

namespace {
std::string secretsWhere(bool keyring) {
    if (keyring) return "Passwords are kept in the desktop keyring.";
    return "Passwords are kept in the settings file " + settings_path() + ", readable only by you.";
}
}   // namespace

std::string prefs_secretsWhere() { return secretsWhere(globals.prefs_secretsKeyring != 0); }

std::string prefs_secretsWhereSaved() {
    SettingsKey* key = nullptr;
    settings_openIn(&key);
    char* where = settings_query(key, "Secrets", "file");
    bool keyring = str_cmpi(where, "keyring") == 0;
    mem_free(where);
    settings_close(key);
    return secretsWhere(keyring);
}

int prefs_readSecrets(int slot) {
    if (slot >= kMaxAccounts) return kSecretAtHand;
    SecretRef ref = slot < 0 ? smtpRef() : acctRef(slot);
    auto it = secretEntries.find(entryKey(ref));
    if (it == secretEntries.end() || it->second.state == SecretResult::Ok) return kSecretAtHand;
    // The keyring may have been unlocked since the settings were loaded.
    std::string value;
    SecretResult r = readSecret(ref, true, &value);
    if (r == SecretResult::Locked) return kSecretLocked;
    if (r == SecretResult::Unavailable) return kSecretUnavailable;
    auto& g = globals;
    if (slot < 0 && ref.kind == SecretKind::SmtpPassword)
        setSmtpPassword(value);
    else if (slot < 0)
        setField(&g.prefs_smtpToken, fresh(value.c_str()));
    else if (ref.kind == SecretKind::AcctPassword)
        setField(&g.prefs_acctPass[slot], fresh(value.c_str()));
    else
        setField(&g.prefs_acctToken[slot], fresh(value.c_str()));
    return kSecretAtHand;
}

int prefs_saveToken(int slot, const char* refreshToken) {
    auto& g = globals;
    if (slot >= kMaxAccounts || (slot >= 0 && !*orEmpty(g.prefs_acctAddr[slot]))) return -1;
    const char* token = orEmpty(refreshToken);
    setField(tokenField(slot), fresh(token));
    SecretRef ref = tokenRef(slot);

    if (fileSaysKeyring) {
        if (!keepInKeyring(ref, token)) return -1;
        noteStored(ref, token);
        return 0;
    }

    SettingsKey* key = nullptr;
    if (openOut(&key) != 0) return -1;
    int rc = 0;
    std::string name, rec;
    if (slot < 0) {
        rc = setFresh(key, "SMTPToken", encode(token));
    } else if (findRecord(key, ref.owner, &name, &rec)) {
        // Only the token field of the record changes.
        rc = settings_set(key, name.c_str(),
                          withToken(rec.c_str(), orEmpty(g.prefs_acctOAuth[slot]), token).c_str());
    } else {
        trace("Token not saved: the account is not in the settings file yet");
        rc = -1;
    }
    if (settings_close(key) != 0) rc = -1;
    if (rc != 0) return -1;
    noteStored(ref, token);
    return 0;
}

int prefs_saveClient(const char* provider, const char* clientId, const char* clientSecret) {
    int i = 0;
    while (i < kOAuthProviders && str_cmpi(orEmpty(provider), kProviders[i].name) != 0) ++i;
    if (i == kOAuthProviders || !*orEmpty(clientId)) return -1;
    OAuthProvider& p = globals.prefs_oauth[i];
    setField(&p.clientId, fresh(clientId));
    setField(&p.clientSecret, fresh(clientSecret));
    clientGiven[i] = true;

    // A secret the keyring refused leaves the file's line as it was.
    bool secretKept = !fileSaysKeyring || keepInKeyring(clientSecretRef(i), p.clientSecret);
    SettingsKey* key = nullptr;
    if (openOut(&key) != 0) return -1;
    int rc = settings_set(key, providerValue(p.name, "ClientId").c_str(), p.clientId);
    if (secretKept)
        rc |= settings_set(key, providerValue(p.name, "ClientSecret").c_str(),
                           fileSaysKeyring ? "" : p.clientSecret);
    if (settings_close(key) != 0) rc = -1;
    return rc == 0 && secretKept ? 0 : -1;
}

int prefs_reloadToken(int slot) {
    if (slot >= kMaxAccounts || (slot >= 0 && !*orEmpty(globals.prefs_acctAddr[slot]))) return -1;
    SettingsKey* key = nullptr;
    if (settings_openIn(&key) != 0) return -1;
    // The desktop program may have moved the secrets to the keyring since.
    char* where = settings_query(key, "Secrets", "file");
    fileSaysKeyring = str_cmpi(where, "keyring") == 0;
    mem_free(where);
    SecretRef ref = tokenRef(slot);
    std::string token;
    int rc = readStoredToken(key, fileSaysKeyring, ref, &token);
    settings_close(key);
    if (rc < 0) {
        trace("Sign-in of %s not read again; the one read before is used", ownerName(ref));
        return -1;
    }
    setField(tokenField(slot), fresh(token.c_str()));
    noteStored(ref, token);
    return 0;
}

int prefs_savePositions() {
    auto& g = globals;
    if (g.posChanged != 1) return 0;
    SettingsKey* key = nullptr;
    if (openOut(&key) != 0) return -1;
    int rc = 0;
    rc |= settings_set(key, "MainPos", g.prefs_mainPos ? g.prefs_mainPos : kDefaultPos);
    rc |= settings_set(key, "LogPos", g.prefs_logPos ? g.prefs_logPos : kDefaultPos);
    rc |= settings_set(key, "HideApp", g.prefs_hideApp ? "-1" : "0");
    if (settings_close(key) != 0) rc = -1;
    if (rc != 0) return -1;
    g.posChanged = 0;
    return 0;
}

char* prefs_formatPos(int left, int top, int width, int height) {
    char buf[64];
    snprintf(buf, sizeof buf, "%d,%d,%d,%d", left, top, width, height);
    return fresh(buf);
}

int prefs_parsePos(const char* text, int pos[4]) {
    for (int i = 0; i < 4; ++i) pos[i] = 0;
    int v[4];
    const char* p = orEmpty(text);
    for (int i = 0; i < 4; ++i) {
        char* end;
        long n = strtol(p, &end, 10);
        if (end == p || n < -1000000 || n > 1000000) return -1;
        v[i] = static_cast<int>(n);
        p = end;
        while (*p == ' ' || *p == '\t') ++p;
        if (i < 3) {
            if (*p != ',') return -1;
            ++p;
        }
    }
    if (*p) return -1;
    for (int i = 0; i < 4; ++i) pos[i] = v[i];
    return 0;
}

void prefs_firstPosition(const WorkArea& work, int width, int height, int* left, int* top) {
    int l = work.left + (work.right - work.left - width) / 2;
    int t = work.top + (work.bottom - work.top - height) / 3;
    *left = l < work.left ? work.left : l;
    *top = t < work.top ? work.top : t;
}
