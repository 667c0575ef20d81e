// SPDX-License-Identifier: GPL-3.0-or-later
// The Yahoo module's scanners and its message rebuilding, without a server;
// its page reads in a whole run against a scripted web server.
#include "accounts/yahoo.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>

#include "accounts/moduletest.h"
#include "foundation/trace.h"
#include "net/httpserver.h"

namespace {

// Takes ownership of the char* the function under test returns: copies it, then releases it with
// mem_free. A null pointer becomes an empty string and nothing is freed.
std::string take(char* s) {
    std::string r = s ? s : "";
    if (s) mem_free(s);
    return r;
}

// The expected ids follow one rule. Count underscores from the end of the key; with four or more,
// keep what follows the fourth from the end, so "____" keeps "___". With fewer than four, keep the
// whole key, so "plain" and "" come back unchanged.
TEST(Yahoo, MsgIdIsTheTextAfterTheFourthUnderscoreFromTheEnd) {
    const struct {
        const char* key;
        const char* id;
    } cases[] = {
        {"S9_1_1187_AN2f_QvAAF", "1_1187_AN2f_QvAAF"},   // five parts: after the first "_"
        {"7_S9_1_1187_AN2f_QvAAF", "1_1187_AN2f_QvAAF"},
        {"1_1187_AN2f_QvAAF", "1_1187_AN2f_QvAAF"},   // three "_": the whole key
        {"plain", "plain"},
        {"_a_b_c_d", "a_b_c_d"},
        {"____", "___"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(take(YahooMsgID(c.key)), c.id) << c.key;
}

TEST(Yahoo, NextPageLinkNamesTheWholeNumber) {
    const char* page =
        "<a href=\"/ym/ShowFolder?box=Inbox&Npos=10&YY=1\">11</a>"
        "<a href=\"/ym/ShowFolder?box=Sent&Npos=2\">x</a>"
        "<a href=\"/ym/ShowFolder?Npos=3&box=inbox\">4</a>";
    // Npos must match the whole number: the "10" of the Inbox link does not count as page 1
    // through a prefix match.
    EXPECT_FALSE(yahoo_hasNextPage(page, 1)) << "Npos=10 is no link to page 1";
    EXPECT_TRUE(yahoo_hasNextPage(page, 10));
    EXPECT_FALSE(yahoo_hasNextPage(page, 2)) << "another folder";
    // The third link puts box after Npos and writes "inbox" in lower case, yet it still counts as
    // an Inbox link for page 3.
    EXPECT_TRUE(yahoo_hasNextPage(page, 3)) << "attributes in any order, any case";
    // A link whose Npos has no digits names no page, not even 0.
    EXPECT_FALSE(yahoo_hasNextPage("ShowFolder?box=Inbox&Npos=", 0));
}

TEST(Yahoo, CrumbComesFromTheFirstInputThatNamesItWithAValue) {
    // The first input names ".crumb" but has no value, so it is passed over. The second matches
    // even though INPUT and NAME are in upper case.
    EXPECT_EQ(yahoo_crumb("<input name=\".crumb\"><INPUT type=hidden NAME=\".crumb\" value=\"c.1/x\">"),
              "c.1/x");
    // The name must be exactly ".crumb", so "crumb" gives nothing.
    EXPECT_EQ(yahoo_crumb("<input name=\"crumb\" value=\"no\">"), "");
    // A value whose closing quote never comes yields an empty crumb rather than the rest of the
    // page.
    EXPECT_EQ(yahoo_crumb("<input name=\".crumb\" value=\"open"), "");
}

TEST(Yahoo, LoginErrorScannerReadsTheThreeErrorForms) {
    const struct {
        const char* page;
        const char* text;
    } cases[] = {
        {"<div class=\"yregertxt\">\r\n<strong>Bad ID.</strong><br>Try <a "
         "href=\"/x\">again</a>.<p>More</p></div>",
         "Bad ID.\r\nTry again.\r\nMore"},
        {"<h1>x</h1><h2>Error 17: locked</h2>", "Error 17: locked"},
        {"<span class=\"primaryHeading\"> Sorry<br />now&nbsp;not</span>\n</td>", "Sorry\r\nnow not"},
        {"<div class=\"yregertxt\">no end", "default"},
        {"<html>nothing</html>", "default"},
    };
    // In the yregertxt div, <br> and paragraph ends become CR LF and other tags drop out. The
    // primaryHeading span turns &nbsp; into a space and loses its leading blank. An unclosed div
    // or no known form returns the caller's default text.
    for (const auto& c : cases) EXPECT_EQ(yahoo_loginErrorText(c.page, "default"), c.text) << c.page;
}

TEST(Yahoo, SoapFaultTextWithItsDetail) {
    std::string t;
    // Without a faultstring the answer is no fault, and the function returns false.
    EXPECT_FALSE(yahoo_soapFault("<ListMessagesResponse >", &t));
    ASSERT_TRUE(yahoo_soapFault("<faultstring>Bad mid</faultstring><detail>code 4</detail>", &t));
    // The fault text and its detail are joined by CR LF.
    EXPECT_EQ(t, "Bad mid\r\ncode 4");
    ASSERT_TRUE(yahoo_soapFault("<faultstring>cut", &t));
    // A faultstring with no closing tag still counts as a fault, but carries a fixed text instead
    // of the cut-off value.
    EXPECT_EQ(t, "Error value not found.");
}

TEST(Yahoo, PartAttributesStartAfterTheTagName) {
    YahooAttrs a;
    // Values may be in double quotes, in single quotes, or bare with blanks around "=". The &quot;
    // entities inside a value are decoded.
    parsePartInfo(" partId=\"1.2\" type='text'  subType = plain typeParams=\"charset=&quot;utf-8&quot;\"/",
                  &a);
    // Attribute names match without regard to case.
    EXPECT_EQ(partAttr(a, "PARTID"), "1.2");
    EXPECT_EQ(partAttr(a, "type"), "text");
    EXPECT_EQ(partAttr(a, "subtype"), "plain");
    EXPECT_EQ(partAttr(a, "typeParams"), "charset=\"utf-8\"");
    // An attribute that is not there reads as an empty string.
    EXPECT_EQ(partAttr(a, "missing"), "");
}

TEST(Yahoo, QuoteParamsPutsEveryValueInQuotes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"charset=utf-8", "charset=\"utf-8\""},
        {"charset=\"utf-8\";format=flowed", "charset=\"utf-8\"; format=\"flowed\""},
        {"filename=\"a; b.txt\"; size=12", "filename=\"a; b.txt\"; size=\"12\""},
        {"name=a\"b", "name=\"a\\\"b\""},
        {" ; x=1\r\n; ", "x=\"1\""},
        {"", ""},
    };
    // Values that are already quoted keep their quotes, including the ";" inside them. Separators
    // come out as "; ", a bare quote inside a value is escaped with a backslash, and empty
    // segments and CR LF are dropped.
    for (const auto& c : cases) EXPECT_EQ(quoteParams(c.in), c.out) << c.in;
}

// Every step of a walk, with "[download N]" where a part's bytes go.
std::string walkAll(const std::string& answer, const std::string& enc = "") {
    YahooWalk w;
    yahooWalk_start(&w, answer, enc);
    std::string all, piece, part;
    const char* why = nullptr;
    // The 1000-step cap turns a walk that never reaches Done or Error into "NO END" instead of a
    // hang. The piece is appended before the step is checked, so output written before an error is
    // kept.
    for (int i = 0; i < 1000; ++i) {
        YahooStep s = yahooWalk_next(&w, &piece, &part, &why);
        all += piece;
        if (s == YahooStep::Download) all += "[download " + part + "]";
        if (s == YahooStep::Error) return all + "ERROR " + why;
        if (s == YahooStep::Done) return all;
    }
    return all + "NO END";
}

TEST(Yahoo, WalkRebuildsTextAndAttachmentParts) {
    std::string answer =
        "<part partId=\"HEADER\" type=\"x-unknown\"/>"
        "<part partId=\"TEXT\" type=\"multipart\" subtype=\"mixed\" typeParams=\"boundary=&quot;b=1&quot;\">"
        "<part partId=\"1\" type=\"text\" subtype=\"plain\" typeParams=\"charset=utf-8\" "
        "encoding=\"quoted-printable\">"
        "<text>a=b &amp; &lt;c&gt;&#xA;line2</text></part>"
        "<part partId=\"2\" type=\"application\" subtype=\"pdf\" disposition=\"attachment\" "
        "dispParams=\"filename=x.pdf\" encoding=\"7bit\" contentId=\"c1@x\"></part>";
    // The HEADER part writes nothing. The text part comes out decoded (&#xA; becomes CR LF) under
    // 8bit, although it declares quoted-printable. The attachment, declared 7bit, is announced as
    // base64 and its bytes are left to a Download step; then the outer boundary closes.
    EXPECT_EQ(
        walkAll(answer),
        "--b=1\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "a=b & <c>\r\nline2\r\n"
        "--b=1\r\nContent-Id: <c1@x>\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=\"x.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "[download 2]--b=1--\r\n");
}

TEST(Yahoo, WalkClosesNestedBoundariesDeeperThanSixLevels) {
    // TEXT > 1 > 1.1 > ... > 1.1.1.1.1.1.1 (seven multiparts deep), then part 2.
    std::string answer =
        "<part partId=\"TEXT\" type=\"multipart\" subtype=\"mixed\" typeParams=\"boundary=B0\">";
    std::string id = "1";
    // Level d gets boundary Bd, and its id grows by ".1" each time, from "1" to seven components.
    // After the loop the id has eight components, which gives the text part inside B7.
    for (int d = 1; d <= 7; ++d, id += ".1")
        answer += "<part partId=\"" + id + "\" type=\"multipart\" subtype=\"mixed\" typeParams=\"boundary=B" +
                  std::to_string(d) + "\">";
    answer += "<part partId=\"" + id + "\" type=\"text\" subtype=\"plain\"><text>deep</text>";
    answer += "<part partId=\"2\" type=\"text\" subtype=\"plain\"><text>top</text>";
    std::string out = walkAll(answer);
    for (int d = 0; d <= 7; ++d) {
        std::string b = "B" + std::to_string(d);
        // All eight boundaries, B0 through B7, must both open and close.
        EXPECT_NE(out.find("\r\n--" + b + "\r\n"), std::string::npos) << b << out;
        EXPECT_NE(out.find("--" + b + "--\r\n"), std::string::npos) << b << out;
    }
    // Inner ones close before part 2 starts in the outer one; B0 closes last.
    EXPECT_LT(out.find("--B7--"), out.find("--B1--"));
    EXPECT_LT(out.find("--B1--"), out.find("top"));
    // "--B0--\r\n" is eight bytes, so it must be the very end of the output.
    EXPECT_EQ(out.rfind("--B0--\r\n"), out.size() - 8);
}

TEST(Yahoo, WalkRefusesWhatCannotBeRebuilt) {
    const struct {
        const char* answer;
        const char* why;
    } cases[] = {
        {"<partsList>", "No message parts found."},
        {"<part partId=\"1\" type=\"text\"></part><part partId=\"2\" type=\"text\"><text>b</text>",
         "Message part text not found."},
        {"<part partId=\"1\" type=\"text\" name=\"a>b", "Message part data not found."},
        {"<part partId=\"1&x\" type=\"image\">", "Message part data not found."},
    };
    // The cases are: no part at all; a text part without a <text> body; a tag cut off inside a
    // quoted value; and an id holding "&".
    for (const auto& c : cases) {
        std::string out = walkAll(c.answer);
        EXPECT_NE(out.find(std::string("ERROR ") + c.why), std::string::npos) << c.answer << " -> " << out;
    }
    // Seventy dots in a partId claim more nesting than the walk accepts.
    std::string deep = "<part partId=\"" + std::string(70, '.') + "\" type=\"image\">";
    EXPECT_NE(walkAll(deep).find("ERROR Message parts nested too deeply."), std::string::npos);
}

TEST(Yahoo, SinglePartBodyKeepsTheEncodingItsHeaderNames) {
    std::string answer =
        "<part partId=\"TEXT\" type=\"text\" subtype=\"plain\" encoding=\"quoted-printable\">"
        "<text>&lt;a href=\"x?y=1\"&gt; caf\xe9</text>";
    // The header's encoding decides the output. Quoted-printable turns "=" into =3D and the byte
    // E9 into =E9. Base64 encodes the same decoded bytes, and 7bit passes them through; each ends
    // in CR LF.
    EXPECT_EQ(walkAll(answer, "quoted-printable"), "<a href=3D\"x?y=3D1\"> caf=E9\r\n");
    EXPECT_EQ(walkAll(answer, "base64"), "PGEgaHJlZj0ieD95PTEiPiBjYWbpDQo=\r\n");
    EXPECT_EQ(walkAll(answer, "7bit"), "<a href=\"x?y=1\"> caf\xe9\r\n");
}

TEST(Yahoo, RawHeaderLosesItsMailboxLineAndEndsInAnEmptyLine) {
    std::string out;
    ASSERT_EQ(yahoo_rawHeader("<rawheaders>From a@b Sat&#xA;Subject: x &amp; y&#xA;X: 1</rawheaders>", &out),
              0);
    // The leading "From " mailbox line goes, entities are decoded, LF becomes CR LF, and an empty
    // line ends the header.
    EXPECT_EQ(out, "Subject: x & y\r\nX: 1\r\n\r\n");
    ASSERT_EQ(yahoo_rawHeader("<rawheaders>A: b\r\n\r\n</rawheaders>", &out), 0);
    // A header that already ends in an empty line gets no second one.
    EXPECT_EQ(out, "A: b\r\n\r\n");
    EXPECT_EQ(yahoo_rawHeader("<rawheaders>cut", &out), -1);
    // The field name matches in any case, and the value is trimmed and lower-cased.
    EXPECT_EQ(yahoo_headerEncoding("Subject: a\r\ncontent-transfer-encoding:  Base64 \r\n\r\n"), "base64");
}

TEST(Yahoo, Base64LinesOf76Characters) {
    std::string out;
    YahooB64 b;
    std::string bytes(58, '\xff');
    for (char c : bytes) yahooB64_feed(&b, &c, 1, &out);   // byte by byte: the same lines
    yahooB64_end(&b, &out);
    // 57 bytes make exactly 76 characters (57 × 4 / 3), so one full line is written, and the 58th
    // byte forms "/w==". Feeding one byte at a time gives the same result, so partial groups carry
    // across feeds.
    EXPECT_EQ(out, std::string(76, '/') + "\r\n/w==\r\n");
}

TEST(Yahoo, DownloadTakesOffTheMailboxLineAndEndsLinesInCrLf) {
    const struct {
        bool header;
        const char* from;
        const char* in;
        const char* out;
        const char* why;
    } cases[] = {
        {true, "", "From a@b Sat\nSubject: x\n\n", "Subject: x\r\n\r\n", nullptr},
        {true, "", "From a@b Sat\r\nA: b\r\n", "A: b\r\n", nullptr},   // CR LF stays one line end
        {true, "", "Subject: x\n", "", "Message header data not found."},
        {true, "", "", "", "Message header data not found."},
        {false, "From a@b Sat\r\n", "From a@b Sat\nbody\n", "body\r\n", nullptr},
        {false, "From a@b Sat\r\n", "From the desk\nbody", "From the desk\r\nbody", nullptr},
        {false, "From a@b Sat\r\n", "no line end", "no line end", nullptr},
    };
    for (const auto& c : cases) {
        // Feeding in steps of 1, 3 and 4096 bytes checks that chunk edges, including a CR LF split
        // across two feeds, do not change the result.
        for (size_t step : {1, 3, 4096}) {
            YahooDownload d;
            yahooDownload_start(&d, c.header, c.from);
            std::string out, in = c.in;
            const char* why = nullptr;
            int rc = 0;
            for (size_t i = 0; i < in.size() && rc == 0; i += step)
                rc = yahooDownload_feed(&d, in.data() + i, std::min(step, in.size() - i), &out, &why);
            // End runs only if every feed succeeded; a failed feed's -1 and reason stand.
            if (rc == 0) rc = yahooDownload_end(&d, &out, &why);
            if (c.why) {
                EXPECT_EQ(rc, -1) << c.in;
                EXPECT_STREQ(why, c.why);
            } else {
                EXPECT_EQ(rc, 0) << c.in;
                EXPECT_EQ(out, c.out) << c.in << " step " << step;
            }
        }
    }
}

using YahooModule = ModuleRun;

// A start page of 300 MB without a length (the server closes the connection
// at its end) is refused once 256 MB have come, never read whole.
TEST_F(YahooModule, PageWithoutALengthIsCutAtTheLimit) {
    traceOn = 0;   // tens of thousands of reads, each traced otherwise
    // 300 MB is 314,572,800 bytes, which is above the 256 MB limit the client enforces.
    constexpr size_t kPage = 300u << 20;
    std::atomic<size_t> sent{0};
    {
        const std::string piece(64 * 1024, 'x');
        HttpTestServer web([&](const HttpTestRequest&, HttpTestConn& c) {
            if (c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"))
                for (size_t off = 0; off < kPage && c.send(piece); off += piece.size()) sent += piece.size();
            c.close();
        });
        set(&globals.prefs_yStartHost, "mail.yahoo.com");
        set(&globals.prefs_connectTo, "mail.yahoo.com:80:127.0.0.1:" + std::to_string(web.port()));
        set(&globals.prefs_SMTPHost, "127.0.0.1:9");   // never reached
        ScriptServer unused;
        account("joe@yahoo.com", unused, "Yahoo", "-1");
        // The run happens inside the block, so the web server is torn down before the alerts are
        // checked.
        run();
    }
    // Exactly one alert is expected. Its fields are separated by "|": the kind, the button labels,
    // the message and the reason.
    ASSERT_EQ(b.alerts.size(), 1u);
    EXPECT_EQ(b.alerts[0],
              "Caution|Next Account, -1, Retry Account|An error occurred while communicating with the Yahoo "
              "server.|The page is too large to be read.");
    // Fewer bytes than the full page were sent, so the client closed the connection before the
    // server finished.
    EXPECT_LT(sent.load(), kPage) << "the client hung up first";
}

}   // namespace
