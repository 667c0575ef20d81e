// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/httptransport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Caps each curl_multi_poll, so the stop flag is looked at least once a second.
constexpr int kSliceMs = 1000;   // longest wait between two looks at the stop flag
constexpr uint32_t kDefaultTimeoutMs = 90000;

// curl_global_init runs once per process; its outcome is kept so every later httptransport_open
// sees it.
std::once_flag curlInitOnce;
int curlInitResult = 0;

void initCurl() {
    std::call_once(curlInitOnce,
                   [] { curlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -1; });
}

// A steady clock, so changes of the wall clock do not shorten or stretch time-outs.
int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Letters, digits, '.', '-' and '_' only: ':', '/', '@' and blanks are refused, so the host cannot
// change the URL sendRequest builds from it.
bool isHostByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Visible ASCII without the HTTP separators; checks method and header names.
bool isTokenByte(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return !strchr("()<>@,;:\\\"/[]?={}", c);
}

}   // namespace

// The multi handle keeps idle connections between requests; config is a copy taken at open.
struct HttpSession {
    CURLM* multi = nullptr;
    std::string agent;
    HttpTransportConfig config;
};

// Holds no socket: only what sendRequest needs to build the URL.
struct HttpConnection {
    HttpSession* session = nullptr;
    std::string host;
    int port = 0;
    int secure = 0;
};

struct HttpRequest {
    HttpConnection* conn = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    std::string method;
    std::string target;   // request target as it goes on the request line
    std::string caFile;
    std::string caError;   // set when the CA file failed to load

    // Connect goes to libcurl; send and receive bound the waits in drive.
    uint32_t connectMs = kDefaultTimeoutMs;
    uint32_t sendMs = kDefaultTimeoutMs;
    uint32_t receiveMs = kDefaultTimeoutMs;

    // True while the easy handle is attached to the multi handle; closeRequest detaches it first.
    bool inMulti = false;
    bool finished = false;   // libcurl reported the transfer done
    CURLcode result = CURLE_OK;

    // Header block being received; a 1xx block is replaced by the next one.
    std::string block;
    // The blank line of the current block came; the next header line starts a new block.
    bool blockEnded = false;
    // The final (non-1xx) block is complete; later header lines are trailers.
    bool headersDone = false;

    // Body bytes received and not yet read: [pendingOfs, pending.size()).
    std::string pending;
    // Bytes before pendingOfs are read already and are dropped lazily by onBody and read.
    size_t pendingOfs = 0;
    // onBody refused a chunk; httptransport_read resumes the transfer.
    bool paused = false;

    // Last received byte or upload progress; drive measures idle time from it.
    Clock::time_point lastProgress;
    curl_off_t lastUl = 0;

    char errbuf[CURL_ERROR_SIZE] = {};
    std::string detail;

    size_t pendingLen() const { return pending.size() - pendingOfs; }
};

namespace {

// libcurl calls this once per header line, status line and blank line included; each line is
// stored without its line end and ended with CR LF.
size_t onHeader(char* buf, size_t size, size_t n, void* user) {
    auto* r = static_cast<HttpRequest*>(user);
    size_t len = size * n;
    r->lastProgress = Clock::now();
    if (r->headersDone) return len;   // trailers of a chunked body: not part of the block
    // A line after an ended block is a new response after a 1xx answer, so the old block is
    // dropped.
    if (r->blockEnded) {
        r->block.clear();
        r->blockEnded = false;
    }
    size_t end = len;
    while (end > 0 && (buf[end - 1] == '\r' || buf[end - 1] == '\n')) --end;
    if (end == 0) {
        r->block += "\r\n";
        r->blockEnded = true;
        // The status of this block decides whether it is an interim answer.
        int code = 0;
        size_t sp = r->block.find(' ');
        // "HTTP/1.1 100 Continue" gives 100 and the block stays interim; "HTTP/1.1 200 OK" gives
        // 200 and ends the headers. Without a space the code stays 0 and counts as final.
        if (sp != std::string::npos) code = atoi(r->block.c_str() + sp + 1);
        if (code < 100 || code > 199) r->headersDone = true;
        return len;
    }
    size_t at = r->block.size();
    r->block.append(buf, end);
    // The block is handed out as a C string.
    for (size_t i = at; i < r->block.size(); ++i)
        if (r->block[i] == 0) r->block[i] = 0x7f;
    r->block += "\r\n";
    return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* user) {
    auto* r = static_cast<HttpRequest*>(user);
    size_t len = size * n;
    // The check comes before appending, so pending may pass the limit by one chunk: 60 KiB held
    // plus a 16 KiB chunk makes 76 KiB, and the next chunk is paused. libcurl delivers a paused
    // chunk again once resumed.
    if (r->pendingLen() >= kHttpBufferLimit) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Compacts only when at least half is read (e.g. 25 KiB read of 40 KiB), so reads do not shift
    // the buffer each time.
    if (r->pendingOfs > 0 && r->pendingOfs >= r->pending.size() / 2) {
        r->pending.erase(0, r->pendingOfs);
        r->pendingOfs = 0;
    }
    r->pending.append(buf, len);
    r->lastProgress = Clock::now();
    return len;
}

// Upload progress counts as activity, so sending a large body is not taken for a silent server; 0
// lets the transfer go on.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* r = static_cast<HttpRequest*>(user);
    if (ulnow != r->lastUl) {
        r->lastUl = ulnow;
        r->lastProgress = Clock::now();
    }
    return 0;
}

// Adds the certificates of the settings' CA file to the ones libcurl loaded
// from the system store.
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
    // The failure text is kept in caError, which setDetail prefers to libcurl's own words.
    auto* r = static_cast<HttpRequest*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!store || X509_STORE_load_file(store, r->caFile.c_str()) != 1) {
        r->caError = "The CA file " + r->caFile + " could not be read.";
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

int mapResult(HttpRequest* r, CURLcode rc) {
    switch (rc) {
        case CURLE_OK:
        // A body cut short is no error here; httptransport_endComplete reports it, as the result
        // is not CURLE_OK.
        case CURLE_PARTIAL_FILE:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HTTPT_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return HTTPT_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return HTTPT_TIMEOUT;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: {
            long osErr = 0;
            curl_easy_getinfo(r->easy, CURLINFO_OS_ERRNO, &osErr);
            // Only a reset connection is told apart; any other send or receive failure is an
            // abort.
            return osErr == ECONNRESET ? HTTPT_CONNECTION_RESET : HTTPT_CONNECTION_ABORTED;
        }
        case CURLE_GOT_NOTHING:
            return HTTPT_CONNECTION_ABORTED;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:   // HTTP/0.9 and other non-HTTP answers
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return HTTPT_INVALID_SERVER_RESPONSE;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long v = 0;
            curl_easy_getinfo(r->easy, CURLINFO_SSL_VERIFYRESULT, &v);
            // The X509_V_ERR codes are OpenSSL's verify results for the chain.
            if (v == X509_V_ERR_CERT_HAS_EXPIRED || v == X509_V_ERR_CERT_NOT_YET_VALID)
                return HTTPT_SEC_CERT_DATE_INVALID;
            // libcurl checks the name itself once the chain verified, and then
            // leaves the result at its start value (1) or at OK.
            if (v == X509_V_OK || v == X509_V_ERR_UNSPECIFIED || v == X509_V_ERR_HOSTNAME_MISMATCH)
                return HTTPT_SEC_CERT_CN_INVALID;
            return HTTPT_INVALID_CA;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HTTPT_SECURITY_CHANNEL_ERROR;
        case CURLE_OUT_OF_MEMORY:
            // libcurl gives this code (and no text) for a header line over its
            // size limit; before the headers are in, that is the likely cause.
            return r->headersDone ? HTTPT_NOT_ENOUGH_MEMORY : HTTPT_INVALID_SERVER_RESPONSE;
        case CURLE_URL_MALFORMAT:
            return HTTPT_INVALID_URL;
        // Any code not listed maps to HTTPT_INTERNAL_ERROR.
        default:
            return HTTPT_INTERNAL_ERROR;
    }
}

// caError first, then libcurl's error buffer, then the generic text for the code.
void setDetail(HttpRequest* r, CURLcode rc) {
    if (!r->caError.empty())
        r->detail = r->caError;
    else
        r->detail = r->errbuf[0] ? r->errbuf : curl_easy_strerror(rc);
}

// Takes libcurl's completion notices; only this request runs on the session.
void collectDone(HttpRequest* r) {
    int left = 0;
    // Drains every queued message; only the one for this easy handle is kept.
    while (CURLMsg* m = curl_multi_info_read(r->conn->session->multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == r->easy) {
            r->finished = true;
            r->result = m->data.result;
        }
    }
}

enum class Until { Headers, Data };

// One wait as the program sees it (the session's waitReport): each whole
// slice without a byte from the server is told, and the end of a told wait.
class WaitTeller {
public:
    // config_ refers to the session's config, so the session must outlive the teller; it lives
    // only inside drive.
    explicit WaitTeller(const HttpRequest* r) : r_(r), config_(r->conn->session->config) {}
    // Leaving drive after told slices reports 0 (0 is below told_), so each told wait gets its
    // end.
    ~WaitTeller() { quietFor(0); }
    WaitTeller(const WaitTeller&) = delete;
    WaitTeller& operator=(const WaitTeller&) = delete;
    void quietFor(int64_t ms) {
        if (!config_.waitReport || config_.waitSliceMs <= 0) return;
        // With slices of 5000: idle 12000 gives 2 and reports 10000; 14000 still gives 2 and
        // reports nothing; a new byte (idle 300) gives 0 and reports 0.
        int64_t slices = ms / config_.waitSliceMs;
        if (slices > told_) {
            told_ = slices;
            config_.waitReport(r_->conn->host.c_str(), static_cast<int>(slices * config_.waitSliceMs));
        } else if (slices < told_) {   // bytes came: that wait is over
            told_ = 0;
            config_.waitReport(r_->conn->host.c_str(), 0);
        }
    }
    // How long a wait may last before the next slice is due to be told.
    int64_t untilNextSlice(int64_t ms) const {
        if (!config_.waitReport || config_.waitSliceMs <= 0) return INT64_MAX;
        // With slices of 5000 and 12000 idle: (2 + 1) * 5000 - 12000 = 3000.
        return (ms / config_.waitSliceMs + 1) * config_.waitSliceMs - ms;
    }

private:
    const HttpRequest* r_;
    const HttpTransportConfig& config_;
    int64_t told_ = 0;
};

// Drives the transfer until the headers (or body bytes) are in or it ended.
// With quietMs >= 0 it also returns, setting *quiet, once that long passed
// without them.
int drive(HttpRequest* r, Until until, int quietMs = -1, bool* quiet = nullptr) {
    CURLM* multi = r->conn->session->multi;
    // Headers mode waits for the final block; data mode for any unread body byte.
    auto ready = [&] { return until == Until::Headers ? r->headersDone : r->pendingLen() > 0; };
    Clock::time_point start = Clock::now();
    // Idle time counts from this call, not from progress before it.
    r->lastProgress = start;
    WaitTeller teller(r);
    // The header wait allows the connect time plus the longer of send and receive: 90000 + 90000 =
    // 180000 ms by default.
    int64_t idleLimit = until == Until::Headers ? int64_t(r->connectMs) + std::max(r->sendMs, r->receiveMs)
                                                : int64_t(r->receiveMs);
    for (;;) {
        if (ready() || r->finished) return 0;
        // Checked before each round, so a stop takes effect at most about one slice late.
        if (r->conn->session->config.stop && r->conn->session->config.stop->load()) {
            r->detail = "Stopped.";
            return HTTPT_CANCELLED;
        }
        int running = 0;
        // Runs the callbacks, which move headersDone, pending and lastProgress.
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            r->detail = curl_multi_strerror(mc);
            return HTTPT_INTERNAL_ERROR;
        }
        collectDone(r);
        if (ready() || r->finished) return 0;
        int64_t idle = msSince(r->lastProgress);
        teller.quietFor(idle);
        // E.g. 179500 ms idle of 180000 gives a wait of 500.
        int64_t wait = std::min({int64_t(kSliceMs), idleLimit - idle, teller.untilNextSlice(idle)});
        // quietMs counts from the start of this call, not from the last byte.
        if (quietMs >= 0) {
            int64_t left = quietMs - msSince(start);
            if (left <= 0) {
                *quiet = true;
                return 0;
            }
            wait = std::min(wait, left);
        }
        // The idle budget is used up; 180000 ms reads "180 seconds".
        if (wait <= 0) {
            r->detail = "No data from the server for " + std::to_string(idleLimit / 1000) + " seconds.";
            return HTTPT_TIMEOUT;
        }
        // No extra descriptors; returns early on socket activity.
        mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        if (mc != CURLM_OK) {
            r->detail = curl_multi_strerror(mc);
            return HTTPT_INTERNAL_ERROR;
        }
    }
}

// The path with its fragment dropped and the bytes a request line cannot
// carry (controls, blank, non-ASCII) percent-encoded.
std::string requestTarget(const char* path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // "x?y" becomes "/x?y".
    if (*path != '/') out += '/';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p && *p != '#'; ++p) {
        // "/a b#f" gives "/a%20b"; '%' passes unchanged, so escapes already in the path are kept.
        if (*p <= 32 || *p >= 127) {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// "host:port:host2:port2" entries separated by ",".
curl_slist* connectToList(const std::string& all) {
    curl_slist* list = nullptr;
    size_t start = 0;
    // "<=" lets a last entry after a trailing comma be seen; comma + 1 then passes the end.
    // "a:443:b:443, ,c:80::" gives two entries: blank ones are skipped.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string entry = all.substr(start, comma - start);
        size_t a = entry.find_first_not_of(" \t");
        size_t b = entry.find_last_not_of(" \t");
        if (a != std::string::npos) {
            curl_slist* grown = curl_slist_append(list, entry.substr(a, b - a + 1).c_str());
            // When an append fails, that entry is left out and the list so far is kept.
            if (grown) list = grown;
        }
        start = comma + 1;
    }
    return list;
}

// Header names compare without regard to case.
bool nameIs(const std::string& name, const char* want) { return strcasecmp(name.c_str(), want) == 0; }

// The client's header block as libcurl's list. libcurl would add Accept,
// Expect and a form content type of its own: each is switched off unless the
// client sent it. A header with an empty value is written "Name;", libcurl's
// way of sending it rather than dropping it.
int buildHeaderList(HttpRequest* r, const char* headers, size_t len) {
    bool hasAccept = false, hasExpect = false, hasType = false;
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && headers[j] != '\r' && headers[j] != '\n') ++j;
        std::string line(headers + i, j - i);
        i = j + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = line.substr(0, colon);
        bool token = true;
        for (unsigned char c : name) token = token && isTokenByte(c);
        // A name that is not a token, or a line holding NUL, is dropped without an error.
        if (!token || line.find('\0') != std::string::npos) continue;
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        // "X-Empty:" becomes "X-Empty;"; "Accept:  text/html" becomes "Accept: text/html", leading
        // blanks dropped.
        std::string entry = value.empty() ? name + ";" : name + ": " + value;
        hasAccept = hasAccept || nameIs(name, "Accept");
        hasExpect = hasExpect || nameIs(name, "Expect");
        hasType = hasType || nameIs(name, "Content-Type");
        curl_slist* grown = curl_slist_append(r->headerList, entry.c_str());
        if (!grown) return HTTPT_NOT_ENOUGH_MEMORY;
        r->headerList = grown;
    }
    // A name with a colon and nothing after tells libcurl to drop its own header of that name.
    for (auto [has, off] : {std::pair{hasAccept, "Accept:"}, std::pair{hasExpect, "Expect:"},
                            std::pair{hasType, "Content-Type:"}}) {
        if (has) continue;
        curl_slist* grown = curl_slist_append(r->headerList, off);
        if (!grown) return HTTPT_NOT_ENOUGH_MEMORY;
        r->headerList = grown;
    }
    return 0;
}

}   // namespace

HttpSession* httptransport_open(const char* agent, const HttpTransportConfig& config, int* err) {
    initCurl();
    int code = 0;
    HttpSession* s = nullptr;
    // A failed global init fails every session of the process.
    if (curlInitResult != 0) {
        code = HTTPT_INTERNAL_ERROR;
    } else {
        s = new HttpSession;
        s->agent = agent ? agent : "";
        s->config = config;
        s->multi = curl_multi_init();
        if (!s->multi) {
            delete s;
            s = nullptr;
            code = HTTPT_NOT_ENOUGH_MEMORY;
        }
    }
    if (err) *err = code;
    return s;
}

void httptransport_closeSession(HttpSession* session) {
    if (!session) return;
    curl_multi_cleanup(session->multi);
    delete session;
}

int httptransport_connect(HttpSession* session, const char* host, int port, int secure,
                          HttpConnection** out) {
    *out = nullptr;
    if (!session) return HTTPT_INCORRECT_HANDLE_STATE;
    // The port must lie in 1..65535.
    if (!host || !*host || port < 1 || port > 65535) return HTTPT_INVALID_URL;
    for (const char* p = host; *p; ++p)
        if (!isHostByte(static_cast<unsigned char>(*p))) return HTTPT_INVALID_URL;
    auto* c = new HttpConnection;
    c->session = session;
    c->host = host;
    c->port = port;
    c->secure = secure ? 1 : 0;
    *out = c;
    return 0;
}

void httptransport_closeConnection(HttpConnection* conn) { delete conn; }

int httptransport_openRequest(HttpConnection* conn, const char* method, const char* path, HttpRequest** out) {
    *out = nullptr;
    if (!conn) return HTTPT_INCORRECT_HANDLE_STATE;
    // A null or empty method means GET; a method that is not a token gives HTTPT_INVALID_URL.
    std::string m = (method && *method) ? method : "GET";
    for (unsigned char c : m)
        if (!isTokenByte(c)) return HTTPT_INVALID_URL;
    auto* r = new HttpRequest;
    r->conn = conn;
    r->method = m;
    r->target = requestTarget(path ? path : "/");
    r->easy = curl_easy_init();
    if (!r->easy) {
        delete r;
        return HTTPT_NOT_ENOUGH_MEMORY;
    }
    *out = r;
    return 0;
}

void httptransport_closeRequest(HttpRequest* req) {
    if (!req) return;
    // The easy handle must leave the multi handle before it is cleaned up.
    if (req->inMulti) curl_multi_remove_handle(req->conn->session->multi, req->easy);
    curl_easy_cleanup(req->easy);
    curl_slist_free_all(req->headerList);
    curl_slist_free_all(req->connectTo);
    delete req;
}

void httptransport_setTimeouts(HttpRequest* req, uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs) {
    req->connectMs = connectMs;
    req->sendMs = sendMs;
    req->receiveMs = receiveMs;
}

void httptransport_getTimeouts(HttpRequest* req, uint32_t* connectMs, uint32_t* sendMs, uint32_t* receiveMs) {
    *connectMs = req->connectMs;
    *sendMs = req->sendMs;
    *receiveMs = req->receiveMs;
}

int httptransport_sendRequest(HttpRequest* req, const char* headers, size_t headersLen, const char* body,
                              size_t bodyLen) {
    // The request is sent once: a handle already attached is refused.
    if (!req || req->inMulti) return HTTPT_INCORRECT_HANDLE_STATE;
    HttpConnection* c = req->conn;
    CURL* e = req->easy;
    int rc = buildHeaderList(req, headers ? headers : "", headers ? headersLen : 0);
    if (rc) return rc;
    req->connectTo = connectToList(c->session->config.connectTo);

    std::string url = std::string(c->secure ? "https://" : "http://") + c->host + ":" +
                      std::to_string(c->port) + req->target;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Dot segments go as the client wrote them.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");   // direct: no proxy from the environment
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Content encodings reach the client as sent; chunked framing is removed.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    // Only the connect time-out goes to libcurl; drive enforces the send and receive limits.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req->connectMs));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, req->headerList);
    if (req->connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, req->connectTo);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, req->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, req);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, req);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, req);

    if (c->secure) {
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string& ca = c->session->config.caFile;
        if (!ca.empty()) {
            req->caFile = ca;
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, req);
            // A cached store would be shared with other requests; this one is changed.
            curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        }
    }

    const std::string& m = req->method;
    // Any body, or a POST even when empty, goes as post fields with its size; COPYPOSTFIELDS
    // copies it, so body need not outlive the call. Another method with a body, e.g. PUT, keeps
    // the post set-up under its own verb.
    if (bodyLen > 0 || m == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLen));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, bodyLen ? body : "");
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        // NOBODY makes libcurl expect no body after the headers.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (int attempt = 0;; ++attempt) {
        if (curl_multi_add_handle(c->session->multi, e) != CURLM_OK) return HTTPT_INTERNAL_ERROR;
        req->inMulti = true;
        rc = drive(req, Until::Headers);
        if (rc) return rc;
        // A kept-alive connection the server closed meanwhile can fail in
        // ways libcurl does not retry; with nothing received, the request
        // goes again once on a new connection.
        long connects = 1;
        curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
        // Retried only on the first attempt, when the transfer failed before any header byte on a
        // reused connection (CURLINFO_NUM_CONNECTS is 0 when no new connection was made).
        bool retry = attempt == 0 && req->finished && !req->headersDone && req->block.empty() &&
                     connects == 0 && req->result != CURLE_OK;
        if (!retry) break;
        curl_multi_remove_handle(c->session->multi, e);
        req->inMulti = false;
        req->finished = false;
        req->result = CURLE_OK;
        req->errbuf[0] = 0;
        // Forces a new connection for the second attempt.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    // Ended without final headers: a failure maps through mapResult, a clean end to
    // HTTPT_INVALID_SERVER_RESPONSE.
    if (!req->headersDone) {
        setDetail(req, req->result);
        rc = mapResult(req, req->result);
        return rc ? rc : HTTPT_INVALID_SERVER_RESPONSE;
    }
    return 0;
}

int httptransport_queryRawHeaders(HttpRequest* req, char* buf, uint32_t* len) {
    if (!req || !req->headersDone) return HTTPT_HEADER_NOT_FOUND;
    // The NUL counts: a 120-byte block needs 121.
    size_t need = req->block.size() + 1;
    if (*len < need) {
        *len = static_cast<uint32_t>(need);
        return HTTPT_INSUFFICIENT_BUFFER;
    }
    memcpy(buf, req->block.c_str(), need);
    *len = static_cast<uint32_t>(req->block.size());
    return 0;
}

int httptransport_read(HttpRequest* req, char* buf, uint32_t size, uint32_t* got) {
    *got = 0;
    if (!req || !req->headersDone) return HTTPT_INCORRECT_HANDLE_STATE;
    // drive runs only when nothing waits and more can come.
    if (req->pendingLen() == 0 && !req->finished) {
        int rc = drive(req, Until::Data);
        if (rc) return rc;
    }
    size_t n = std::min<size_t>(size, req->pendingLen());
    if (n > 0) {
        memcpy(buf, req->pending.data() + req->pendingOfs, n);
        req->pendingOfs += n;
        // Once all is read the buffer starts over.
        if (req->pendingOfs == req->pending.size()) {
            req->pending.clear();
            req->pendingOfs = 0;
        }
        *got = static_cast<uint32_t>(n);
        // Resumes once below the limit; libcurl may call onBody at once and refill pending.
        if (req->paused && req->pendingLen() < kHttpBufferLimit) {
            req->paused = false;
            curl_easy_pause(req->easy, CURLPAUSE_CONT);   // may hand over held bytes at once
        }
        return 0;
    }
    // Nothing left and the transfer ended: CURLE_OK or CURLE_PARTIAL_FILE gives 0 with *got 0, the
    // body's end.
    int rc = mapResult(req, req->result);
    if (rc) setDetail(req, req->result);
    return rc;
}

int httptransport_endComplete(HttpRequest* req) {
    // A body cut short (CURLE_PARTIAL_FILE) gives 0 here.
    return req && req->finished && req->result == CURLE_OK ? 1 : 0;
}

int httptransport_waitData(HttpRequest* req, int ms) {
    if (!req || !req->headersDone) return -1;
    if (req->pendingLen() > 0 || req->finished) return 1;
    bool quiet = false;
    // Any drive failure, the stop included, gives -1 with the detail set.
    if (drive(req, Until::Data, ms, &quiet)) return -1;
    return quiet ? 0 : 1;
}

// The text belongs to the request and lasts until its next failure or httptransport_closeRequest.
const char* httptransport_errorDetail(HttpRequest* req) { return req ? req->detail.c_str() : ""; }
