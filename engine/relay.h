// SPDX-License-Identifier: GPL-3.0-or-later
// Message relay filter: passes a fetched message, piece by piece, into the
// DATA phase of the SMTP session.
//
// With "Verify mail format" (prefs_smtpVfy) off the pieces go straight to
// smtp_sendData, uncopied. With it on the text is cut into lines: each header
// is judged as a unit (a From, To, Cc or Reply-To header whose address list is
// malformed goes out as "X-Original-" + the header) and every line longer than
// 998 bytes of text is broken.
//
// Calling order for one message:
//   SendMsgReset(rs);
//   smtp_startMsg(rs->smtpSession, ...);
//   for each piece: rs->msgBytes += len; SendMsgText(rs, piece, 0);
//                   sendProgress(statusText, rs->msgBytes);
//   SendMsgFlush(rs);            // the final flush (does nothing with the filter off)
//   smtp_endMsg(rs->smtpSession);
// A negative result of SendMsgText or SendMsgFlush is an SMTP failure: the
// session's socket holds the error texts (MainThread.SmtpError).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/buffer.h"

struct SmtpSession;

// The sender and subject of a message, taken from its header as it passes
// (for the history and the runner's output): fixed-size, so a header of any
// length costs no memory; folded lines are joined.
inline constexpr int kPeekMax = 320;
struct HeaderPeek {
    int32_t mode;      // where the scan is: see relay.cpp
    int32_t seen;      // header bytes scanned
    int32_t nameLen;   // bytes of the header name gathered so far
    char name[12];     // "From", "Subject" and shorter names fit
    char* field;       // the field being captured (from or subject), or null
    int32_t* fieldLen;
    char from[kPeekMax];
    int32_t fromLen;
    char subject[kPeekMax];
    int32_t subjectLen;
};
// Takes n more bytes of the message; does nothing once the header ended.
void headerPeek_add(HeaderPeek* hp, const char* data, size_t n);

struct RelayState {
    int32_t msgBytes;   // bytes of the current message passed so far (the caller adds)
    Buffer pendBuf;     // received text not yet split into complete lines; 4096 bytes at first
    int32_t inBody;     // 1 once the empty line after the header has been relayed
    // The header held until the next header line shows it complete; a header
    // folded over very many lines grows by doubling.
    Buffer heldHdr;
    SmtpSession* smtpSession;   // borrowed: where the text goes
    int32_t pendScan;           // the CR LF search in pendBuf resumes here
    HeaderPeek peek;            // fed by the caller with each piece
};

// Starts a new message: msgBytes 0, fresh 4096-byte pendBuf, inBody 0, fresh
// empty heldHdr (old buffers freed), peek emptied.
void SendMsgReset(RelayState* rs);

// Relays one piece of message text; flush 1 sends what is pending unchanged
// (the held header first). 0, or the negative result of smtp_sendData.
int SendMsgText(RelayState* rs, const char* text, int flush);

// The final flush of a message: with the filter on, sends the held header and
// the text after the last CR LF, if any; with it off, nothing. Call it before
// smtp_endMsg so that a message without a final CR LF, or one that is all
// header with no empty line, loses nothing.
int SendMsgFlush(RelayState* rs);

// Header handling for one complete line while inBody is 0: replaces *line (a
// heap string) with what is to be sent now, possibly empty; null when out of
// memory (the line is freed and the message must fail).
void vfyMailHdr(RelayState* rs, char** line);

// 1 when the address list of the header is well formed, else 0.
int vfyHdrAddr(const char* header);

// Breaks the lines of *line (a heap string) that exceed 1000 bytes with their
// CR LF, at the last space in reach or else after 998 bytes.
void vfyLineLen(char** line);

// Status label: "<status>  (<bytes/1024>K sent)".
void sendProgress(const char* status, int32_t bytes);

// Frees the buffers of rs (at the end of the account).
void SendMsgFree(RelayState* rs);
