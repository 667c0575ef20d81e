// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP client: the small IMAP4rev1 (RFC 3501) subset the IMAP account module
// needs: STARTTLS, log in (AUTHENTICATE PLAIN when announced, else LOGIN
// unless LOGINDISABLED; an access token with AUTHENTICATE OAUTHBEARER or
// XOAUTH2), select the inbox, list unique identifiers, fetch one message literal in pieces, flag a
// message deleted, CLOSE and LOGOUT; and IDLE (RFC 2177), where a
// connection waits for the server to tell of new mail.
//
// One session is created per forwarding run and reused for every IMAP account
// of the run; tag numbers keep rising across the accounts. Every operation
// returns 0 (or a byte count) on success and -1 on failure. A failing
// operation has filled the socket's errMsg/errText pair, traced the failure
// and closed the connection:
//   - network or TLS failure: the socket layer's own texts;
//   - a greeting or tagged reply that is not OK, an AUTHENTICATE challenge
//     that does not begin with "+": errMsg = label + " host server returned
//     an error.", errText = the line without its CR LF;
//   - a FETCH answer without a literal size: errMsg = "Error found in " +
//     label + " server data:", errText = "Message length not found in message
//     header." CR LF + the line;
//   - a FETCH answer whose message literal is not followed by ")" or by more
//     items and ")" (the message is longer than announced), or that names
//     another UID after the literal: errMsg = "Error found in " + label +
//     " server data:", errText says which;
//   - a port that is not a number from 1 to 65535: session_failPort;
//   - CR or LF in the user name, password or uid: refused before anything is
//     sent;
//   - STARTTLS not announced, or not answered OK: session_failStartTls;
//   - LOGINDISABLED without AUTH=PLAIN: "The <label> server does not accept
//     a password on this connection." (nothing of the login sent);
//   - an access token and neither AUTH=OAUTHBEARER nor AUTH=XOAUTH2:
//     session_failNoMechanism;
//   - the server refused the access token: session_failTokenRefused ("The
//     <label> server refused the access token."), socket->tokenRefused = 1.
// A literal is always read as data: one closing an untagged line that is
// skipped (a notice, a FETCH of another message) is read and dropped whole,
// so text inside it is never taken for a response.
//
// Pipelining (IMAP allows it for UID commands): UID FETCH commands go out
// ahead of their turn (imap_fetchAhead), up to kImapWindow waiting for their
// answer; deletions are flagged over UID sets in batches, without a round
// trip each. Answers are matched by their tag and by the UID they name, in
// whatever order the server sends them (Dovecot runs such commands side by
// side): a FETCH answer for another message asked for ahead is dropped and
// that message asked for again in its turn. A tagged reply other than OK to
// a pipelined command is the server's error when it is read.
// Lines sent are traced "IMAP<-%s" (LOGIN, the SASL responses and an
// AUTHENTICATE carrying one as "****"), lines received "IMAP->%s".
#pragma once

#include <cstdint>

#include "foundation/buffer.h"

struct bSocket;

struct ImapSession {
    bSocket* socket;   // owned
    int32_t tagNo;     // last command number; never reset
    char tag[16];      // "A%04i " of tagNo (capital A, >= 4 digits, one blank)
    int32_t port;      // port of the current connection
    int32_t msgDone;   // 1 once the literal of the message being fetched was read
    int32_t msgLen;    // size of that literal, from its {n}
    int32_t msgRead;   // bytes of the literal read so far
    // After imap_uidList: one uid per line, each followed by CR LF. After
    // imap_readData: the current piece of message text.
    Buffer data;
    int32_t exists;   // message count from the EXISTS of the last SELECT
    // UIDVALIDITY of the inbox from the "* OK [UIDVALIDITY n]" of the last
    // SELECT; 0 when the server sent none (or no number from 1 to 2^32-1).
    // While it stays the same a uid names the same message; a new value means
    // the server numbered the inbox afresh and old uids mean nothing.
    uint32_t uidValidity;
    char* fetchUid;     // uid of the last imap_fetch; owned
    int32_t fetchTag;   // tag number of the command it went with
    int32_t uidPlus;    // UIDPLUS announced (before or at the login): UID EXPUNGE
    int32_t idle;       // IDLE announced (before or at the login)
    int32_t news;       // an EXISTS came in IDLE (or at its start or end), not handed out yet
    Buffer out;         // pipelined commands queued, written before the next read
    Buffer pending;     // ImapPending records: commands sent, tagged reply not read
    Buffer deleted;     // uids to flag \Deleted not sent yet, "5,7,9"
    int32_t deletedCount;
    // A FETCH answer read while the previous message was being finished:
    // its literal is next on the connection (heldSize bytes).
    int32_t held;
    int32_t heldTag;   // tag number of the command it answers
    int64_t heldSize;
};

inline constexpr int32_t kImapWindow = 32;        // UID FETCH commands waiting for their answer
inline constexpr int32_t kImapDeleteBatch = 64;   // uids per UID STORE

struct ImapPending {
    int32_t tagNo;
    char kind;      // 'F' UID FETCH, 'S' UID STORE, 'X' UID EXPUNGE, 'C' CLOSE, 'L' LOGOUT
    char state;     // FETCH: 'w' waiting for its answer, 't' answer taken, 'm' answer missed
    char uid[12];   // FETCH: the uid (IMAP uids have at most 10 digits)
};

// New session with a fresh socket object and zeroed fields; null when out of
// memory. imap_delete frees the socket and the text (null is allowed).
ImapSession* imap_new();
void imap_delete(ImapSession* s);

// Connects, reads the greeting, asks CAPABILITY, logs in and selects INBOX.
// server: host, optionally ":" port (absent, empty or 0: 993 with TLS from
// the first byte, else 143); any other port but 1 to 65535 fails before
// connecting (session_failPort).
// login: user + ":" + password (password = everything after the first ":").
// LOGIN sends both as IMAP quoted strings, so blanks, quotes and backslashes
// in them are fine. label: the account type (socket label). secure: a
// SecureMode. kSecureStartTls requires STARTTLS among the capabilities (the
// greeting's [CAPABILITY ...] counts too), sends STARTTLS, runs the TLS
// handshake on OK and asks CAPABILITY again; only that answer counts then.
// bearer: the password is an OAuth 2.0 access token, sent with AUTHENTICATE
// OAUTHBEARER (else XOAUTH2), in the command itself when SASL-IR is offered.
int32_t imap_open(ImapSession* s, const char* server, const char* login, const char* label, int32_t secure,
                  bool bearer = false);

// Fills data with the uids of the inbox, one per line with CR LF, in server
// order, leaving out messages flagged \Deleted. An empty inbox (exists 0)
// sends nothing and leaves data empty.
int32_t imap_uidList(ImapSession* s);

// Queues UID FETCH uid RFC822 ahead of its turn: 1 when queued, 0 when the
// window is full (imap_fetch sends it then), -1 after a failure. Messages
// are then taken with imap_fetch in the same order.
int32_t imap_fetchAhead(ImapSession* s, const char* uid);

// Sends UID FETCH uid RFC822 (unless imap_fetchAhead queued it) and reads up
// to the literal's announced size; then call imap_readData until it returns
// 0. The answer is the untagged FETCH carrying RFC822 whose line names no
// other UID before the literal (one without any UID is taken); FETCH
// answers for UIDs not asked for are skipped with their literals. The
// command's tagged OK without such an answer: the message is gone ("Message
// length not found in message header.").
int32_t imap_fetch(ImapSession* s, const char* uid);

// Next piece of the literal in data (exactly the announced bytes in total,
// whether or not they end in CR LF); returns its byte count (at least 4096
// except for the last piece). After the last piece the rest of the FETCH
// answer has been read and checked (see the errors above), and its tagged
// OK too unless the next message's answer came first: a -1 there means the
// data handed out is not the message asked for, so it must not count as
// forwarded. Later calls return 0.
int32_t imap_readData(ImapSession* s);

// Flags the message \Deleted: the uid joins a set sent as one UID STORE uids
// +FLAGS.SILENT (\Deleted) (and, with UIDPLUS, UID EXPUNGE uids) once
// kImapDeleteBatch have gathered, or by imap_close. Its reply is checked
// when read. The message goes at UID EXPUNGE or at imap_close.
int32_t imap_storeDeleted(ImapSession* s, const char* uid);

// The deletions not sent yet, CLOSE (expunges the flagged messages) and
// LOGOUT in one write; every reply still owed must be OK. Then closes the
// socket.
int32_t imap_close(ImapSession* s);

// IDLE: sends IDLE and reads up to the server's "+" go-ahead. An untagged
// EXISTS before it is news (imap_idleWait hands it out); a tagged reply
// instead (NO, BAD) is the server's error.
int32_t imap_idle(ImapSession* s);

// While idling: waits up to ms for the server's notices (no stop check
// while nothing arrives; a read that has begun stops as every read does).
// 1 when one told of new mail (EXISTS, or news noted before: returned at
// once), 0 when none did; EXPUNGE, FETCH and the like are read and dropped.
// -1 after a failure: the connection ended, the server said BYE (errMsg
// "The <label> server ended the connection.", errText its line) or ended
// the IDLE with a tagged reply (the server's error).
int32_t imap_idleWait(ImapSession* s, int32_t ms);

// Ends the IDLE: DONE, then up to its tagged reply, which must be OK (an
// EXISTS meanwhile is news). The connection stays selected.
int32_t imap_idleDone(ImapSession* s);

// DONE and LOGOUT in one write, then the connection is closed without
// waiting for the answers: a stop must not wait on the server.
void imap_idleQuit(ImapSession* s);
