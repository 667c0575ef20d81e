// SPDX-License-Identifier: GPL-3.0-or-later
// The web session of the web-mail modules (Hotmail, Yahoo) over the HTTP
// client: one request at a time and the page it read, the errors a page or
// a login step reports, the links and message ids taken from pages (checked
// before they go into a request), and the listing of the ids a service
// shows. What is one service's own (its pages, calls and markers) stays in
// its module.
//
// A module's state derives from WebSession and is stored in m->state as a
// WebSession*, so that these steps find the session of the account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/webscan.h"

struct AccountModule;
struct AcctListing;
struct AcctMsgOps;
struct HttpSocket;

struct WebSession {
    bool bodyRead = false;   // the last response's body was read into the HTTP session's data
    WebForm form;            // the form found last on a page
};

WebSession* web_of(AccountModule* m);

// A fresh heap text as a string (the text is freed; null gives "").
std::string web_take(char* s);
// A text from a page shown in an alert: cut at 400 bytes, so a hostile page
// cannot fill the screen (the alert filters what it shows).
std::string web_shown(const std::string& s);
// s found without regard to case at or after from; npos when not (or when
// needle is empty). Bytes after a NUL in s are searched too.
size_t web_findCi(const std::string& s, const char* needle, size_t from = 0);

// ---- requests

// A new session for the account: the HTTP client reset with the account's
// login for loginHost (the one host its password goes to) and the names of
// the session values (sessionParams, as the HTTP client takes them) its
// trace masks.
void web_reset(AccountModule* m, const char* sessionParams, const char* loginHost);
// One request: method and extra headers set, body sent with contentType
// (GET: an empty body). readBody: the whole answer into the session's data
// (NUL bytes made 0x7F, a page over 256 MB refused) and bodyRead set. 0, or
// the web error alert.
int32_t web_request(AccountModule* m, const char* method, const std::string& url, const std::string& extra,
                    const char* body, const char* contentType, bool readBody);
// A GET with web_headersWith(referer).
int32_t web_get(AccountModule* m, const std::string& url, const std::string& referer, bool readBody = true);
// The page the last request read; "" when its body was not read.
const char* web_page(AccountModule* m);
// scheme://host[:port] of the page the client is on.
std::string web_siteOf(HttpSocket* h);
// A link from page text made absolute against the page's own URL, keeping
// its scheme and port. A bare name goes under dir ("/mail/") when given,
// else under the page's folder. "" for a link that cannot be used (empty,
// or a control byte in it that could add a request header).
std::string web_pageLink(HttpSocket* h, const std::string& link, const char* dir = nullptr);
// The quoted text around the first occurrence of marker in text ("" when
// there is none).
std::string web_around(const char* text, const char* marker, const char* quotes);
// A URL as a header value: control bytes dropped.
std::string web_headerValue(const std::string& s);
// "Referer: " (when not empty), "Accept: */*", "Connection: Keep-Alive".
std::string web_headersWith(const std::string& referer);

// ---- the password: the one place it may go

// Why the account's password may not be posted to url: "" when it is
// https://<loginHost>/... (the one place it goes), else the reason, which
// names the host the page pointed at.
std::string web_passwordUrlProblem(const std::string& url, const char* loginHost);
// A login form body as the trace may show it: the URL-encoded password
// written as "****".
std::string web_maskPassword(const std::string& body);

// ---- errors

void web_setError(HttpSocket* h, const std::string& title, const std::string& text);
// A page that is not what the step needs: the texts set, the web error dump
// written, then the alert. Returns its result (-1).
int32_t web_pageError(AccountModule* m, const std::string& title, const std::string& text);
// The same titled "Login failed for account <address>.".
int32_t web_loginError(AccountModule* m, const std::string& text);
// The same titled "Error found in <type> server data.".
int32_t web_dataError(AccountModule* m, const std::string& text);
// checkServer (a module's ckServerError) on the last answer: 0, or the web
// error dump and alert for the error page it found.
int32_t web_check(AccountModule* m, int32_t (*checkServer)(AccountModule*));
// "Error found in <type> message list.": some listed ids could not be read.
// alert: a "Note" alert; otherwise the account's one notice.
void web_noteList(bool alert);

// ---- message ids and the listing

// Why a message id would change the request it is put in (URL, form body,
// SOAP body), or null: ids are left on the server rather than sent.
const char* web_refuseId(const char* id);
// Queue line -> handle and uid, both the line itself.
int web_splitId(const char* line, size_t n, char** handle, char** uid);
// One listed message: key (as the service names it) queued, uid (its form
// in the index) compared with the index; a key web_refuseId refuses is left
// out.
void web_listed(AccountModule* m, AcctListing* l, const std::string& key, const std::string& uid);
// Ends a listing: reverse turns the queue around (the service lists the
// newest first), the index is checked, the cleanup run under cleanupLabel
// with ops; l is freed. 0 or -1.
int32_t web_endList(AccountModule* m, AcctListing* l, const AcctMsgOps* ops, bool reverse,
                    const char* cleanupLabel);
// The message is in the Trash: its id leaves the index ("X"). 0, or -1
// after indexError.
int32_t web_setRemoved(AccountModule* m, const char* id);
