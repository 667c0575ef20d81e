// SPDX-License-Identifier: GPL-3.0-or-later
// Page scanning for the web-mail modules: they read their services' pages
// as plain text and never build a document tree.
//
// Keyword scanner: getKwdVal finds the value that follows a keyword in a
// page, a script or a service answer ("version": "_11.09", g_QS="...";),
// getVal reads one value at a position. Form scanner: webFormParse finds an
// HTML form, its action and its prefilled input fields, webFormParmStr turns
// them back into a request body.
//
// Keywords and tags are found without regard to case; positions are 1-based
// character positions; results called "fresh" are heap strings the caller
// frees. Every scan walks the text forward once, so a page costs time
// linear in its size.
#pragma once

#include <cstddef>
#include <cstdint>

// The form found last on a page (part of a web module's state).
struct WebForm {
    int32_t formPos = 0;          // position of "<form"; where the next search starts; 0 = none found
    int32_t formLen = 0;          // from "<form" to the ">" that closes "</form"
    char* formAction = nullptr;   // the action URL as written in the page (not completed, not decoded)
    char** formNames = nullptr;   // input fields that carry a name and a later value, in page order
    char** formValues = nullptr;
};

// The value after the first acceptable occurrence of keyword: one at the
// start of text or right after a character of precede (empty precede: blank,
// LF, CR, TAB), followed by optional blanks and the separator (its first
// character). Read with getVal from just after the separator. Fresh; "" when
// there is none.
char* getKwdVal(const char* keyword, const char* separator, const char* precede, const char* stop,
                const char* text);

// The value at position (blanks skipped first): a quoted value ("..." or
// '...') up to its closing quote, "" when that is missing; otherwise up to
// the first character of stop, or to the end of text. The value's first
// character is never tested, so a value found is at least one character
// long. Fresh.
char* getVal(int32_t position, const char* stop, const char* text);

// The same from a pointer into a NUL-terminated text, for walks over large
// pages (no measuring of the text per call). Fresh.
char* getValAt(const char* at, const char* stop);

// formPos 1, formLen 0, no action, no fields. Call before the first
// webFormParse of a new page.
void webFormReset(WebForm* f);
// Frees the form's texts and lists (webFormReset needs no free before it).
void webFormFree(WebForm* f);

// Finds the first complete form ("<form" ... "</form" ... ">") at or after
// formPos and fills f; formPos 0 when there is none.
void webFormParse(WebForm* f, const char* page);

// The text between the nearest character of open at or before position and
// the nearest character of close after it. Fresh; "" when either is missing.
char* webFormParseUrl(int32_t position, const char* text, const char* open, const char* close);

// The same around a pointer into a NUL-terminated text (at may be text's
// end). Fresh.
char* webScanAround(const char* text, const char* at, const char* open, const char* close);

// The fields as a form body: name=value pairs joined by "&", values
// URL-encoded, names as they are. Fresh; "" for no fields.
char* webFormParmStr(const WebForm* f);
