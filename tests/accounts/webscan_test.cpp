// SPDX-License-Identifier: GPL-3.0-or-later
// The page scanners of the web-mail modules: values after keywords, values
// at a position, forms and their fields, delimited text around a position.
#include "accounts/webscan.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/trace.h"

namespace {

// Copies a string returned by the scanners into a std::string and frees it with mem_free, so no
// case leaks. A null result becomes "(null)", which lets a case that wants "" tell a null return
// apart from an empty string.
std::string take(char* s) {
    std::string r = s ? s : "(null)";
    if (s) mem_free(s);
    return r;
}

// One getKwdVal case. what labels a failure; keyword, sep, precede and stop go to getKwdVal as
// they stand; want is the expected value, "" where nothing should be found.
struct KwdCase {
    const char* what;
    const char* keyword;
    const char* sep;
    const char* precede;
    const char* stop;
    const char* text;
    const char* want;
};

TEST(GetKwdVal, ValuesAsTheModulesReadThem) {
    const KwdCase cases[] = {
        {"script object value in quotes", "\"version\"", ":", " ,{\n\r\t", " ,",
         "var cfg = {\"sessionidhash\":\"s1\",\"version\": \"_11.09.0000.0120\", \"x\":1}",
         "_11.09.0000.0120"},
        {"keyword inside a longer word is passed over", "g_QS", "=", "", ";",
         "var xg_QS=\"no\"; var g_QS=\"wa=wsignin1.0&id=2\";", "wa=wsignin1.0&id=2"},
        {"keyword at the start of the text", "g_QS", "=", "", ";", "g_QS=abc;def", "abc"},
        {"blanks before the separator", "srf_sFT", "=", "", ";", " srf_sFT   = 'v1';", "v1"},
        {"occurrence without the separator is passed over", "value", "=", "", "",
         "<i value-x=\"a\" value=\"PPFT1\"/>", "PPFT1"},
        {"keyword matched without regard to case", "BOUNDARY", "=", "", " >",
         "multipart/mixed; boundary=\"b-1\"", "b-1"},
        {"unquoted value up to a stop character", "boundary", "=", "", " >",
         "multipart/mixed; boundary=b-2 x", "b-2"},
        {"precede set of its own", "error", "=", "?", "&",
         "http://login.example/LoginError.aspx?error=80048821&lc=1033", "80048821"},
        {"element text after >", "\"errorTitle\"", ">", "=", "<",
         "<div id=\"errorTitle\">Sign-in failed</div>", "Sign-in failed"},
        {"keyword not in the text", "authuser", ":", "", " ,", "{\"version\":\"1\"}", ""},
        {"keyword at the very end", "g_QS", "=", "", ";", "var g_QS", ""},
        {"separator at the very end", "g_QS", "=", "", ";", "var g_QS =", ""},
        {"empty keyword finds nothing", "", "=", "", ";", "a=b", ""},
        {"a precede character that is not in the set", "n", "=", "&?", "&",
         "http://m.example/mail/InboxLight.aspx?fid=1&n=987&x=n=2", "987"},
    };
    // Each case runs against its own text. The result goes through take, so a null return fails as
    // "(null)" rather than passing as an empty value.
    for (const auto& c : cases)
        EXPECT_EQ(take(getKwdVal(c.keyword, c.sep, c.precede, c.stop, c.text)), c.want) << c.what;
}

// One getVal case. pos counts from 1: in "a=rest-of-text", position 3 is the 'r' at index 2, which
// gives "rest-of-text".
struct ValCase {
    const char* what;
    int pos;
    const char* stop;
    const char* text;
    const char* want;
};

// The character at the position is taken even when it is in the stop set. With ",x,y" at position
// 1, the leading comma is kept and the value ends at the next comma, giving ",x". A position past
// the end gives "".
TEST(GetVal, QuotedUnquotedAndCutValues) {
    const ValCase cases[] = {
        {"unquoted value at the end runs to the end", 3, ",", "a=rest-of-text", "rest-of-text"},
        {"unquoted value up to the stop set", 1, ",", "id1,id2", "id1"},
        {"quoted value", 1, ",", "\"a,b\",c", "a,b"},
        {"single-quoted value", 1, ",", "'x y',z", "x y"},
        {"quoted value without its closing quote", 1, ",", "\"open,value", ""},
        {"blanks before the value are skipped", 1, ",", "   v,w", "v"},
        {"only blanks to the end", 2, ",", "x   ", ""},
        {"the first character is never tested", 1, ",", ",x,y", ",x"},
        {"position past the end", 40, ",", "short", ""},
        {"quote as the last character", 1, ",", "\"", ""},
        {"empty stop set: the rest of the text", 1, "", "abc def", "abc def"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(getVal(c.pos, c.stop, c.text)), c.want) << c.what;
}

// One webFormParseUrl case. open and close are sets of delimiter characters, and pos counts from
// 1, as in getVal.
struct UrlCase {
    const char* what;
    int pos;
    const char* text;
    const char* open;
    const char* close;
    const char* want;
};

// In "<a href=\"/in\">", position 9 is the quote at index 8. The scan treats it as the opening
// delimiter and returns "/in". With "'\"" as both sets, a value opened by ' is closed by ".
TEST(WebFormParseUrl, TextBetweenDelimitersAroundAPosition) {
    const UrlCase cases[] = {
        {"double quotes around the position", 12, "<a href=\"/x/default.aspx?wa=wsignin1.0\">", "\"", "\"",
         "/x/default.aspx?wa=wsignin1.0"},
        {"the position itself may be the opening delimiter", 9, "<a href=\"/in\">", "\"", "\"", "/in"},
        {"either quote opens and closes", 10, "f('http://h/sbox?a=1\")", "'\"", "'\"", "http://h/sbox?a=1"},
        {"no opening delimiter before it", 3, "abc\"def\"", "\"", "\"", ""},
        {"no closing delimiter after it", 5, "\"abcdef", "\"", "\"", ""},
        {"position past the end", 99, "\"abc\"", "\"", "\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(webFormParseUrl(c.pos, c.text, c.open, c.close)), c.want) << c.what;
}

// Turns a null-terminated char* array into a vector. A null array gives an empty vector, so a form
// without fields compares equal to V{}.
std::vector<std::string> list(char** l) {
    std::vector<std::string> r;
    for (int i = 0; l && l[i]; ++i) r.push_back(l[i]);
    return r;
}

// One webFormParse case: the page, the expected action, and the names and values expected in page
// order, with values matched to names by index.
struct FormCase {
    const char* what;
    const char* page;
    const char* action;
    std::vector<std::string> names, values;
};

TEST(WebFormParse, ActionAndPrefilledFieldsInPageOrder) {
    using V = std::vector<std::string>;
    const FormCase cases[] = {
        {"hidden fields, the boxes without a value left out",
         "<html><FORM name=f Action=\"https://login.example/post.srf?a=1&amp;b=2\" method=post>"
         "<input type=\"hidden\" name=\"PPFT\" value=\"tok en\">"
         "<input type=\"text\" name=\"login\">"
         "<INPUT TYPE='hidden' NAME='t' VALUE='x&y'></form ><p>after</p>",
         "https://login.example/post.srf?a=1&amp;b=2", V{"PPFT", "t"}, V{"tok en", "x&y"}},
        {"a first input without a name ends the walk",
         "<form action=\"/a\"><input type=submit><input name=\"n\" value=\"v\"></form>", "/a", V{}, V{}},
        {"a value written before the name is not taken",
         "<form action='/b'><input value=\"v1\" name=\"n1\"><input name=\"n2\" value=\"v2\"></form>", "/b",
         V{"n2"}, V{"v2"}},
        {"an empty name is left out",
         "<form action=\"/c\"><input name=\"\" value=\"v\"><input name=\"k\" value=\"\">"
         "</form>",
         "/c", V{"k"}, V{""}},
        {"action=\"\" is no action",
         "<form action=\"\" method=\"post\"><input name=\"a\" value=\"1\"></form>", "", V{"a"}, V{"1"}},
        {"no action attribute", "<form><input name=\"a\" value=\"1\"></form>", "", V{"a"}, V{"1"}},
        {"an unclosed value ends the walk",
         "<form action=\"/d\"><input name=\"a\" value=\"1\">"
         "<input name=\"b\" value=\"2></form>",
         "/d", V{"a"}, V{"1"}},
    };
    // Each case starts from webFormReset and ends with webFormFree. A formPos above 0 means a form
    // was found.
    for (const auto& c : cases) {
        WebForm f;
        webFormReset(&f);
        webFormParse(&f, c.page);
        EXPECT_GT(f.formPos, 0) << c.what;
        EXPECT_EQ(std::string(f.formAction), c.action) << c.what;
        EXPECT_EQ(list(f.formNames), c.names) << c.what;
        EXPECT_EQ(list(f.formValues), c.values) << c.what;
        webFormFree(&f);
    }
}

// formPos counts from 1: 3 points at the '<' at index 2, which is why substr(2, formLen) yields
// exactly the first form. The first form's unquoted name=a gives no fields.
TEST(WebFormParse, PositionLengthAndTheNextForm) {
    const std::string page =
        "xx<form action=\"/one\"><input name=a value=1></form>yy"
        "<form action=\"/two\"><input name=\"b\" value=\"2\"></FORM>";
    WebForm f;
    webFormReset(&f);
    webFormParse(&f, page.c_str());
    ASSERT_EQ(f.formPos, 3);
    EXPECT_EQ(page.substr(2, size_t(f.formLen)), "<form action=\"/one\"><input name=a value=1></form>");
    EXPECT_EQ(std::string(f.formAction), "/one");
    // Unquoted attributes: the first character after "=" is the delimiter.
    EXPECT_EQ(list(f.formNames), std::vector<std::string>{});
    // Moving formPos past the end of the first form makes the next webFormParse search only the
    // rest of the page. It then finds "/two" with field b.
    f.formPos += f.formLen;
    webFormParse(&f, page.c_str());
    EXPECT_EQ(std::string(f.formAction), "/two");
    EXPECT_EQ(list(f.formNames), std::vector<std::string>{"b"});
    f.formPos += f.formLen;
    webFormParse(&f, page.c_str());
    // With no further complete form, webFormParse sets formPos back to 0. That is how callers stop
    // walking the page.
    EXPECT_EQ(f.formPos, 0) << "no third form";
    webFormFree(&f);
}

// A form counts as found only with both its opening tag and a complete "</form>". Empty text, a
// missing or cut close tag, and a close tag before the opening tag all leave formPos at 0.
TEST(WebFormParse, IncompleteFormsAreNotFound) {
    for (const char* page : {"", "<form action=\"/x\"><input name=a value=b>", "<form action=\"/x\"></form",
                             "no form at all", "</form><form"}) {
        WebForm f;
        webFormReset(&f);
        webFormParse(&f, page);
        EXPECT_EQ(f.formPos, 0) << page;
        // Even with no form, webFormParmStr returns an allocated empty string, which must still be
        // freed.
        char* body = webFormParmStr(&f);
        EXPECT_STREQ(body, "") << page;
        mem_free(body);
        webFormFree(&f);
    }
}

// In the body webFormParmStr builds, values are percent-encoded and names are not. "a b" becomes
// "a%20b" and "x&y" becomes "x%26y", while "sec.nd" stays as written. An empty value still gives
// "t=", and the pairs are joined with & in page order.
TEST(WebFormParmStr, ValuesEncodedNamesAsTheyAre) {
    WebForm f;
    webFormReset(&f);
    webFormParse(&f,
                 "<form action=/p><input name=\"first\" value=\"a b\"><input name=\"sec.nd\" value=\"x&y\">"
                 "<input name=\"t\" value=\"\"></form>");
    EXPECT_EQ(take(webFormParmStr(&f)), "first=a%20b&sec.nd=x%26y&t=");
    webFormFree(&f);
}

}   // namespace
