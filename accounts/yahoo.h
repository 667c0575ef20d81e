// SPDX-License-Identifier: GPL-3.0-or-later
// The Yahoo module, for the account type "Yahoo": it drives the service's
// web pages (classic generation) or its mail application's SOAP service.
//
// Login: the mail start page (http://<YahooHost>/) gives the login form,
// posted (over https only) with the account's user and password; the
// answer names the next page:
//   classic (yGeneration 0): "/login?.rand" (or "/welcome?.rand"): a
//     "beta_welcome"/"try_mail" form may come first; the main page's title
//     holds " <user>@". The Inbox is listed from /ym/ShowFolder pages
//     (Npos=0, 1, ...); a message is downloaded in two parts (HEADER, then
//     TEXT, each tried three times) and relayed without its mailbox line;
//     read marks open the letter, deletions are posted with the crumb.
//   SOAP (yGeneration 1): only "/launch?.rand": the application page gives
//     the wssid; ListMessages lists the Inbox, GetMessageRawHeader and
//     GetMessage give the header and the part tree the message is rebuilt
//     from (text parts as text, other leaf parts downloaded and written in
//     Base64 lines), FlagMessages marks read, MoveMessages moves to Trash.
// Both generations list the newest first; the queue is turned around so
// the oldest is forwarded first.
//
// Index: classic keys change between sessions, so the index holds their
// short form (YahooMsgID); SOAP message ids are stored as they are.
// "X" new -> "N"; forwarded -> "F"; deletion -> "D", then "X" once the
// service took it; "C" is deleted again before anything is forwarded;
// "E" -> "F".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AccountModule;

void Yahoo_Init(AccountModule* m);
int32_t YahooMail_OpenAccount(AccountModule* m);
int32_t YahooMail_ProcessMsg(AccountModule* m);
int32_t YahooMail_CloseAccount(AccountModule* m);
int32_t YahooMail_MarkMsg(AccountModule* m, const char* key);
int32_t YahooMail_DelMsg(AccountModule* m, const char* key);
// 0 when the last answer holds no SOAP fault, else -1 with the HTTP
// session's errTitle/errText set ("<type> server returned an error.").
int32_t Yahoo_ckServerError(AccountModule* m);

// The index form of a classic message key: the text after the fourth "_"
// counted from the end (the whole key with fewer). Fresh.
char* YahooMsgID(const char* key);

// True when page links to list page `next`: a "ShowFolder?" link (up to its
// ">") with "box=Inbox" and "Npos=" followed by exactly that number.
bool yahoo_hasNextPage(const char* page, int next);
// The ".crumb" value of the first input tag that names it; "" when none.
// Every crumb it meets is a session value from then on (http_maskSessionValue).
std::string yahoo_crumb(const char* page);
// The login error scanner's text for page, or dflt when it finds none.
std::string yahoo_loginErrorText(const char* page, const std::string& dflt);
// A SOAP fault's text ("faultstring", CR LF and "detail" when present);
// false when answer holds no fault.
bool yahoo_soapFault(const char* answer, std::string* text);

// ---- classic downloads: one part's bytes as they come, rebuilt as
// message text (bare LF -> CR LF, the mailbox line taken off).
struct YahooDownload {
    bool header = true;     // the HEADER part: its "From " line is required
    std::string fromLine;   // HEADER: the mailbox line taken off; TEXT: the one to drop when repeated
    std::string first;      // the first line, gathered until it ends
    bool firstDone = false;
    bool lastCR = false;   // the previous piece ended in CR
};
// Starts a part (header: the HEADER part; fromLine: for TEXT, the HEADER's).
void yahooDownload_start(YahooDownload* d, bool header, const std::string& fromLine);
// Adds text to relay to *out. -1 when the HEADER part does not begin with
// "From " (why = "Message header data not found.").
int yahooDownload_feed(YahooDownload* d, const char* data, size_t n, std::string* out, const char** why);
// The part ended: what is still gathered goes to *out. -1 as feed.
int yahooDownload_end(YahooDownload* d, std::string* out, const char** why);

// ---- SOAP: the message rebuilt from GetMessage's part list

// parsePartInfo: name="value" attributes of a part tag (text after "<part"
// up to its end); values decoded from their XML entities.
using YahooAttrs = std::vector<std::pair<std::string, std::string>>;
void parsePartInfo(const std::string& tag, YahooAttrs* attrs);
// The value of name (any case), "" when absent.
std::string partAttr(const YahooAttrs& attrs, const char* name);
// "a=b; c=\"d\"" -> every value in double quotes, parameters joined by "; ".
std::string quoteParams(const std::string& params);

// The raw header of a GetMessageRawHeader answer as message text (entities
// decoded, CR LF lines, no mailbox line, ending in an empty line). -1 when
// there is none.
int yahoo_rawHeader(const char* answer, std::string* out);
// The Content-Transfer-Encoding named in a header block, lower case ("" when none).
std::string yahoo_headerEncoding(const std::string& header);

// One walk over a GetMessage answer. Each step gives the text to relay and,
// for a leaf part that is not text, the part to download and write in
// Base64 lines before the next step.
struct YahooWalk {
    std::string answer;
    size_t at = 0;                    // where the next "<part" is searched
    std::vector<std::string> slots;   // boundaries by depth (slot 0: the message's)
    int depth = -1;
    int parts = 0;
    std::string bodyEncoding;   // the raw header's: the single-part body is written in it
    bool done = false;
};
enum class YahooStep { Text, Download, Done, Error };
void yahooWalk_start(YahooWalk* w, std::string answer, const std::string& bodyEncoding);
// out: text to relay (for Download: the part's header, its Base64 lines
// follow); *partId: the part to download; *why: the error text (Error).
YahooStep yahooWalk_next(YahooWalk* w, std::string* out, std::string* partId, const char** why);

// Base64 lines of 76 characters over a byte stream.
struct YahooB64 {
    unsigned char carry[57];
    size_t held = 0;
};
void yahooB64_feed(YahooB64* b, const char* data, size_t n, std::string* out);
void yahooB64_end(YahooB64* b, std::string* out);
// Quoted-printable lines (for a single-part body whose header says so).
void yahoo_qpEncode(const std::string& text, std::string* out);
