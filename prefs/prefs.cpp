#include "prefs/prefs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/settings.h"
#include "prefs/globals.h"

namespace {

// Records written before the type field existed hold the service's domain as
// their server, as the account dialog stored it for the web-mail and preset
// types. Compared whole, without regard to case. Yahoo records held either
// the bare domain or its web-mail host.
struct DomainType {
    const char* domain;
    const char* type;
};
constexpr DomainType kDomainTypes[] = {
    {"aol.com", "AOL"},     {"hotmail.com", "Hotmail"},  {"msn.com", "MSN"},
    {"yahoo.com", "Yahoo"}, {"mail.yahoo.com", "Yahoo"},
};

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
};
constexpr ProviderDefaults kProviders[kOAuthProviders] = {
    {"Microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode", CONVEYO_MICROSOFT_CLIENT_ID, "",
     "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
     "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send"},
    {"Google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://oauth2.googleapis.com/device/code", CONVEYO_GOOGLE_CLIENT_ID, CONVEYO_GOOGLE_CLIENT_SECRET,
     "https://mail.google.com/"},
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

// "OAuth<Provider><Item>" values, e.g. "OAuthGoogleClientId"; read only, like
// the other values only the settings file has.
void loadProviders(SettingsKey* key) {
    for (int i = 0; i < kOAuthProviders; ++i) {
        const ProviderDefaults& d = kProviders[i];
        OAuthProvider& p = globals.prefs_oauth[i];
        p.name = d.name;
        struct {
            const char* item;
            char** field;
            const char* dflt;
        } items[] = {
            {"AuthorizeUrl", &p.authorizeUrl, d.authorizeUrl}, {"TokenUrl", &p.tokenUrl, d.tokenUrl},
            {"DeviceUrl", &p.deviceUrl, d.deviceUrl},          {"ClientId", &p.clientId, d.clientId},
            {"ClientSecret", &p.clientSecret, d.clientSecret}, {"Scopes", &p.scopes, d.scopes},
        };
        for (auto& it : items) {
            std::string name = std::string("OAuth") + d.name + it.item;
            setField(it.field, settings_query(key, name.c_str(), it.dflt));
        }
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

    setField(&g.prefs_dftFwd, settings_query(key, "dftFwd", ""));
    setField(&g.prefs_autoFwd, settings_query(key, "autoFwd", "0"));
    setField(&g.prefs_autoTime, settings_query(key, "autoTime", "15"));
    setField(&g.prefs_caFile, settings_query(key, "CAFile", ""));
    setField(&g.prefs_connectTo, settings_query(key, "ConnectTo", ""));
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
    for (const auto& d : kDomainTypes)
        if (str_cmpi(orEmpty(server), d.domain) == 0) return d.type;
    return "POP";
}

char* prefs_acctRecord(int slot) {
    auto& g = globals;
    const char* addr = orEmpty(g.prefs_acctAddr[slot]);
    if (!*addr) return fresh("");
    char* login = str_concat(addr, ":", orEmpty(g.prefs_acctPass[slot]));
    char* loginB64 = encode(login);
    char* userB64 = encode(orEmpty(g.prefs_acctUser[slot]));
    char* tokenB64 = encode(orEmpty(g.prefs_acctToken[slot]));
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

    loadPositions(key);
    settings_close(key);
    return problems;
}

int prefs_save() {
    auto& g = globals;
    g.prefsChanged = 1;
    SettingsKey* key = nullptr;
    if (openOut(&key) != 0) {
        g.prefsChanged = 0;
        return -1;
    }

    int rc = 0;
    rc |= settings_set(key, "SMTPHost", orEmpty(g.prefs_SMTPHost));
    rc |= settings_set(key, "SMTPSecure", prefs_secureText(g.prefs_smtpSecure));
    rc |= settings_set(key, "SMTPAuth", orEmpty(g.prefs_smtpAuth));
    rc |= setFresh(key, "SMTPLogin", encode(orEmpty(g.prefs_smtpLogin)));
    rc |= settings_set(key, "SMTPOAuth", orEmpty(g.prefs_smtpOAuth));
    rc |= setFresh(key, "SMTPToken", encode(orEmpty(g.prefs_smtpToken)));
    rc |= setFresh(key, "SMTPFrom", encode(orEmpty(g.prefs_smtpFrom)));
    rc |= setFresh(key, "SMTPVfy", str_fromBool(g.prefs_smtpVfy));
    rc |= settings_set(key, "dftFwd", orEmpty(g.prefs_dftFwd));
    rc |= settings_set(key, "autoFwd", orEmpty(g.prefs_autoFwd));
    rc |= settings_set(key, "autoTime", orEmpty(g.prefs_autoTime));
    rc |= setFresh(key, "Notify", str_fromBool(g.prefs_notify));

    for (int slot = 0; slot < kMaxAccounts; ++slot) {
        trace("Saving account %i", slot);
        char name[24];
        snprintf(name, sizeof name, "Account%d", slot + 1);
        char* rec = prefs_acctRecord(slot);
        // The record holds the address and password: never traced in full.
        trace("Writing key: %s wkAcctRec: %s", name, (rec && *rec) ? "****" : "");
        rc |= setFresh(key, name, rec);
    }

    if (settings_close(key) != 0) rc = -1;
    g.prefsChanged = 0;
    return rc == 0 ? 0 : -1;
}

int prefs_saveToken(int slot, const char* refreshToken) {
    auto& g = globals;
    if (slot < -1 || slot >= kMaxAccounts) return -1;
    char* token = fresh(orEmpty(refreshToken));
    if (slot == -1) {
        setField(&g.prefs_smtpToken, token);
    } else {
        // The worker may be borrowing the slot's old text for the account in progress.
        bool current = g.curAcctToken && g.curAcctToken == g.prefs_acctToken[slot];
        setField(&g.prefs_acctToken[slot], token);
        if (current) g.curAcctToken = g.prefs_acctToken[slot];
    }
    SettingsKey* key = nullptr;
    if (openOut(&key) != 0) return -1;
    int rc;
    if (slot == -1) {
        rc = setFresh(key, "SMTPToken", encode(orEmpty(g.prefs_smtpToken)));
    } else {
        char name[24];
        snprintf(name, sizeof name, "Account%d", slot + 1);
        rc = setFresh(key, name, prefs_acctRecord(slot));
    }
    if (settings_close(key) != 0) rc = -1;
    trace("Sign-in token of %s saved: %s", slot == -1 ? "the SMTP server" : "an account",
          rc == 0 ? "yes" : "no");
    return rc == 0 ? 0 : -1;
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
