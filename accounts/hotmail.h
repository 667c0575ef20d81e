// SPDX-License-Identifier: GPL-3.0-or-later
// The Hotmail module, for the account types "Hotmail" and "MSN": it drives
// the service's own web pages with the HTTP client.
//
// Login (all generations): the mail start page (http://<HotmailHost>/)
// gives the login values, the login form is posted to
// https://<HotmailLoginHost>/ppsecure/post.srf, the automatic sign-in form
// is posted on, and the "default.aspx?wa=wsignin" page that follows decides
// the generation:
//   classic (hmGeneration 0): a page with "sbox"; mailbox pages under
//     /cgi-bin/ (HoTMaiL list pages, getmsg message pages);
//   Live "Beta" (2): the full mail application, driven by calls to
//     /mail/mail.fpp (GetFolderData, MarkMessages, MoveMessages) whose
//     form and markers depend on the page's "version";
//   Live "BetaC" (1): the light pages (/mail/InboxLight.aspx,
//     /mail/ReadMessageLight.aspx).
// Every generation fetches a message as a page that shows its source, and
// rebuilds the raw message from it; a message left on the server is opened
// (marked read), one not left is moved to the Trash folder.
//
// Index: a listed id not in the index is queued with "N"; forwarded ->
// "F"; moving to the Trash -> "D", then "X" once the service took it (the
// id drops out of the index); "C" (a move not confirmed) is sent again
// before anything is forwarded; "E" -> "F". Ids compare exactly.
//
// A page that does not look as expected is reported with the web error
// dump (engine/errors.h) and a "Caution" alert; transport failures with the
// alert alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AccountModule;

void Hotmail_Init(AccountModule* m);
int32_t Hotmail_OpenAccount(AccountModule* m);
int32_t Hotmail_ProcessMsg(AccountModule* m);
int32_t Hotmail_CloseAccount(AccountModule* m);

// Opens (marks read) or moves to the Trash the message id, by generation.
// 0, or the result of the error path (-1).
int32_t Hotmail_MarkMsg(AccountModule* m, const char* id);
int32_t Hotmail_DelMsg(AccountModule* m, const char* id);

// 0 when the last response is not one of the service's error pages (too
// busy, fm_shell, LoginError, HM.FppError), else -1 with the HTTP session's
// errTitle/errText set. The body is only looked at when it was read.
int32_t Hotmail_ckServerError(AccountModule* m);

// The message id at position (1-based) of text: a quoted id between its
// quotes, an unquoted one up to the next ",". Fresh; "" for an empty id.
char* HotmailMsgID(int32_t position, const char* text, int flag);
// The same from a pointer into a NUL-terminated text: a list walk does not
// measure the answer again for every id.
char* HotmailMsgIDAt(const char* at);

// The Live service's call templates and markers for a page version.
struct HotmailVersion {
    const char* hmSvc;
    const char* hmListBody;
    const char* hmMarkBody;
    const char* hmMoveBody;
    const char* hmListMark;
    const char* hmItemMark;
    bool needsAuthUser;   // "authuser" is read and sent as "&au="
};
HotmailVersion Hotmail_version(const char* hmVersion);

// A template with "%hmSvc%", "%msgID%" and "%mtVal%" filled in (any case,
// every occurrence). Fresh.
char* Hotmail_fillTemplate(const char* tmpl, const char* svc, const char* msgId, const char* mtVal);

// Message page decoding, one piece of page text at a time, as the module
// reads it: the classic page (the source inside a <PRE> element, one line
// a line) or the Live page (between <pre> and </pre>, lines also ended by
// "&#13;&#10;", entities decoded). Kept for the fuzz and speed tests.
struct HotmailPageReader;
HotmailPageReader* hotmailPage_new(int live);
// Takes the next piece of page text; the rebuilt message text it gives is
// appended to *out.
void hotmailPage_feed(HotmailPageReader* r, const char* data, size_t n, std::string* out);
// The page ended (repaired: the HTTP client took the body as complete
// without its final chunk). 0 when the message is whole, else -1 with
// *why set to the error text ("Message data header not found.", ...).
int hotmailPage_end(HotmailPageReader* r, bool repaired, std::string* out, const char** why);
void hotmailPage_delete(HotmailPageReader* r);
