// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts/webscan.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/codec.h"
#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

// Used by getKwdVal when precede is empty: blank, LF, CR and TAB.
constexpr const char* kDefaultPrecede = " \n\r\t";

// A byte set for the stop and delimiter tests: one lookup per character,
// whatever the size of the set.
struct ByteSet {
    // 256 entries cover every unsigned char. NUL is never set, because the constructor stops at
    // the terminator, so the scans test for the end themselves.
    bool in[256] = {};
    explicit ByteSet(const char* chars) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(chars); *p; ++p) in[*p] = true;
    }
    bool has(char c) const { return in[static_cast<unsigned char>(c)]; }
};

// A NUL-terminated heap copy of n bytes, or null when allocation fails.
char* fresh(const char* p, size_t n) {
    char* r = static_cast<char*>(mem_alloc(n + 1));
    if (!r) return nullptr;
    memcpy(r, p, n);
    r[n] = 0;
    return r;
}

char* empty() { return fresh("", 0); }

// First case-insensitive occurrence of needle in [from, end), or null.
const char* findIn(const char* from, const char* end, const char* needle) {
    // last is the final start where the needle still fits. An empty needle or a shorter range
    // finds nothing.
    size_t n = strlen(needle);
    if (n == 0 || static_cast<size_t>(end - from) < n) return nullptr;
    const char* last = end - n;
    for (const char* p = from; p <= last; ++p)
        if (str_ncmpi(p, needle, n) == 0) return p;
    return nullptr;
}

}   // namespace

// Only spaces are skipped here. A quote opens a quoted value and makes that quote the only stop.
// For example, at 12;x with stop ";" gives "12".
char* getValAt(const char* at, const char* stop) {
    traceLabel = "WebMail.getVal";
    const char* p = at;
    while (*p == ' ') ++p;
    if (!*p) return empty();
    bool quoted = *p == '"' || *p == '\'';
    char quote[2] = {*p, 0};
    ByteSet stops(quoted ? quote : stop);
    const char* start = quoted ? p + 1 : p;
    // An opening quote at the very end has no value after it.
    if (!*start) return empty();
    const char* q = start + 1;
    while (*q && !stops.has(*q)) ++q;
    // An unquoted value may run to the end of text. A quoted one with no closing quote gives "".
    if (!*q) return quoted ? empty() : fresh(start, static_cast<size_t>(q - start));
    return fresh(start, static_cast<size_t>(q - start));
}

// Positions below 1 count as 1. strnlen measures no further than position-1. With text "ab",
// position 3 lands on the NUL and gives "", and position 4 falls short and gives "" too.
char* getVal(int32_t position, const char* stop, const char* text) {
    if (position < 1) position = 1;
    // Measured only up to the position: a position past the end gives "".
    size_t reach = strnlen(text, static_cast<size_t>(position - 1));
    if (reach < static_cast<size_t>(position - 1)) return empty();
    return getValAt(text + position - 1, stop);
}

// An empty keyword or separator gives "". A rejected hit resumes the search after the keyword. For
// example, keyword "g_QS", separator "=" and text ` g_QS="abc";` give "abc".
char* getKwdVal(const char* keyword, const char* separator, const char* precede, const char* stop,
                const char* text) {
    traceLabel = "WebMail.getKwdVal";
    size_t klen = strlen(keyword);
    if (klen == 0 || !separator[0]) return empty();
    ByteSet before(*precede ? precede : kDefaultPrecede);
    const char sep = separator[0];
    const char* from = text;
    while (const char* hit = str_stri(from, keyword)) {
        if (hit == text || before.has(hit[-1])) {
            const char* p = hit + klen;
            while (*p == ' ') ++p;
            if (*p == sep) return getValAt(p + 1, stop);
        }
        from = hit + klen;
    }
    return empty();
}

// Leaves formPos 0, the "none found" state.
void webFormFree(WebForm* f) {
    if (f->formAction) mem_free(f->formAction);
    f->formAction = nullptr;
    strList_free(&f->formNames);
    strList_free(&f->formValues);
    f->formPos = 0;
    f->formLen = 0;
}

// formPos 1 makes the next webFormParse start at the page's first character. The action becomes ""
// rather than null.
void webFormReset(WebForm* f) {
    webFormFree(f);
    f->formPos = 1;
    f->formLen = 0;
    f->formAction = empty();
    strList_clear(&f->formNames);
    strList_clear(&f->formValues);
}

// Searches backward from at itself for an open character, and forward from the character after at
// for a close one. For example, with text `href="a/b"`, at on 'a' and both sets `"`, the result is
// "a/b".
char* webScanAround(const char* text, const char* at, const char* open, const char* close) {
    traceLabel = "WebMail.webFormParseUrl";
    ByteSet opens(open), closes(close);
    if (!*at) return empty();
    ptrdiff_t i = at - text;
    while (i >= 0 && !opens.has(text[i])) --i;
    if (i < 0) return empty();
    const char* b = text + i;
    const char* e = at + 1;
    while (*e && !closes.has(*e)) ++e;
    if (!*e) return empty();
    return fresh(b + 1, static_cast<size_t>(e - b - 1));
}

// position must lie inside text. With text "ab", position 2 is read and position 3 gives "".
char* webFormParseUrl(int32_t position, const char* text, const char* open, const char* close) {
    if (position < 1) return empty();
    size_t reach = strnlen(text, static_cast<size_t>(position));
    if (reach < static_cast<size_t>(position)) return empty();
    return webScanAround(text, text + position - 1, open, close);
}

namespace {

// The text after attr ("name=", "value=") in [from, end) up to the next
// occurrence of the character that follows attr. False when either is
// missing; *after is where the closing delimiter stands.
bool attrValue(const char* from, const char* end, const char* attr, const char** start, size_t* n,
               const char** after) {
    // The character right after attr is the delimiter. For name="n" the delimiter is '"' and the
    // value is n.
    const char* a = findIn(from, end, attr);
    if (!a) return false;
    const char* d = a + strlen(attr);
    if (d >= end) return false;
    const char* s = d + 1;
    const char* c = s < end ? static_cast<const char*>(memchr(s, *d, static_cast<size_t>(end - s))) : nullptr;
    if (!c) return false;
    *start = s;
    *n = static_cast<size_t>(c - s);
    *after = c;
    return true;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each tag ends at its first '>'. value= is looked for only after the name's closing delimiter, so
// a value written before the name is not seen and the field is skipped.
void parseInputs(Fields* fields, const char* form, const char* formEnd) {
    const char* cursor = form;
    for (;;) {
        const char* tag = findIn(cursor, formEnd, "<input");
        if (!tag) return;
        const char* gt = static_cast<const char*>(memchr(tag, '>', static_cast<size_t>(formEnd - tag)));
        if (!gt) return;
        const char* tagEnd = gt + 1;
        cursor = tagEnd;
        const char *name, *nameEnd, *value, *valueEnd;
        size_t nameLen, valueLen;
        // A field without a name ends the walk: the rest of the form is not read.
        if (!attrValue(tag, tagEnd, "name=", &name, &nameLen, &nameEnd)) return;
        // No value after the name: a box the user fills in (user, password).
        if (!findIn(nameEnd + 1, tagEnd, "value=")) continue;
        if (!attrValue(nameEnd + 1, tagEnd, "value=", &value, &valueLen, &valueEnd)) return;
        // A field with an empty name is dropped, but the walk goes on.
        if (nameLen > 0) fields->emplace_back(std::string(name, nameLen), std::string(value, valueLen));
    }
}

// A string list made in one allocation per entry (adding one by one would
// count the list each time).
char** toList(const Fields& fields, bool names) {
    // One extra slot holds the terminating null. If an entry's copy fails, the list ends just
    // before it.
    char** list = static_cast<char**>(mem_alloc(sizeof(char*) * (fields.size() + 1)));
    if (!list) return nullptr;
    size_t n = 0;
    for (const auto& f : fields) {
        const std::string& s = names ? f.first : f.second;
        char* c = fresh(s.data(), s.size());
        if (!c) break;
        list[n++] = c;
    }
    list[n] = nullptr;
    return list;
}

}   // namespace

// Null lists are first made empty lists. A form found is reported at its own "<form", so calling
// again with the same formPos finds the same form; the caller must move formPos past it.
void webFormParse(WebForm* f, const char* page) {
    traceLabel = "WebMail.webFormParse";
    if (!f->formNames) strList_clear(&f->formNames);
    if (!f->formValues) strList_clear(&f->formValues);
    int32_t from = f->formPos > 1 ? f->formPos : 1;
    size_t reach = strnlen(page, static_cast<size_t>(from - 1));
    const char* start = reach < static_cast<size_t>(from - 1) ? nullptr : str_stri(page + from - 1, "<form");
    const char* close = start ? str_stri(start, "</form") : nullptr;
    const char* gt = close ? strchr(close, '>') : nullptr;
    // Missing "<form", "</form" or its ">" sets formPos 0 and leaves the action and fields as they
    // were.
    if (!gt) {
        f->formPos = 0;
        return;
    }
    // 1-based. For example, "<form" at index 2 of the page gives formPos 3.
    f->formPos = static_cast<int32_t>(start - page) + 1;
    f->formLen = static_cast<int32_t>(gt - start) + 1;
    const char* formEnd = gt + 1;
    char* form = fresh(start, static_cast<size_t>(formEnd - start));
    if (!form) {
        f->formPos = 0;
        return;
    }
    trace("WebMail.webFormParse Form: %s", form);
    const char* end = form + (formEnd - start);

    if (f->formAction) mem_free(f->formAction);
    f->formAction = nullptr;
    const char* action = findIn(form, end, "action=");
    // The character after "action=" is taken as the delimiter. The backward scan from delim+1
    // stops on the delimiter itself, so action="/post.srf" gives "/post.srf".
    if (action && action[7]) {
        const char* delim = action + 7;
        char d[2] = {*delim, 0};
        // action="" is no action, not the text up to the next quote.
        f->formAction = delim[1] == *delim ? empty() : webScanAround(form, delim + 1, d, d);
    } else {
        f->formAction = empty();
    }
    trace("WebMail.webFormParse Action URL: %s", f->formAction ? f->formAction : "");

    Fields fields;
    parseInputs(&fields, form, end);
    mem_free(form);
    // The old lists are freed only after the new fields are read. On an allocation failure both
    // lists end up empty.
    strList_free(&f->formNames);
    strList_free(&f->formValues);
    f->formNames = toList(fields, true);
    f->formValues = toList(fields, false);
    if (!f->formNames || !f->formValues) {
        strList_free(&f->formNames);
        strList_free(&f->formValues);
        strList_clear(&f->formNames);
        strList_clear(&f->formValues);
    }
}

// Pairs stop at the first null in either list, so lists of unequal length give the shorter count.
// A value whose encoding fails is sent empty.
char* webFormParmStr(const WebForm* f) {
    traceLabel = "WebMail.webFormParmStr";
    std::string body;
    for (int i = 0; f->formNames && f->formValues && f->formNames[i] && f->formValues[i]; ++i) {
        char* enc = url_encode(f->formValues[i]);
        if (i > 0) body += '&';
        body += f->formNames[i];
        body += '=';
        body += enc ? enc : "";
        if (enc) mem_free(enc);
    }
    return fresh(body.data(), body.size());
}
