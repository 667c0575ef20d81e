// SPDX-License-Identifier: GPL-3.0-or-later
// The Hotmail module's own rules: the Live service version table, call
// templates, message ids in list answers, the rebuilding of a message from
// its source page, and the reversed queue of the Live lists.
#include "accounts/hotmail.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "accounts/acctcommon.h"
#include "engine/worker.h"
#include "foundation/trace.h"

namespace {

// Copies a string the module allocated into a std::string and frees it with mem_free. A null
// result becomes "(null)", so it cannot be mistaken for an empty string in a failed comparison.
std::string take(char* s) {
    std::string r = s ? s : "(null)";
    if (s) mem_free(s);
    return r;
}

// Each row pins what Hotmail_version picks for one version string: a piece of text that only its
// list and move templates hold, the service name, and the list and item markers.
TEST(HotmailVersion, TemplatesAndMarkersByVersion) {
    struct Case {
        const char* version;
        const char* list;   // what tells the list template apart
        const char* move;   // what tells the move template apart
        const char *svc, *listMark, *itemMark;
        bool mark2, authUser;
    } cases[] = {
        {"_11.08.9999.9999", ",21,", "632966328200200000", "Microsoft.Msn.Hotmail.MailBox", "HM.__0(",
         "HM.__24(", false, false},
        {"_11.09.0000.0120", "cn=Microsoft.Msn.Hotmail.MailBox&mn=GetFolderData", "633058728969230000",
         "Microsoft.Msn.Hotmail.MailBox", "HM.__2(", "HM.__26(", false, true},
        {"_11.09.0000.0126", "cn=%hmSvc%", "633058728969230000", "Microsoft.Msn.Hotmail.MailBox", "HM.__2(",
         "HM.__26(", true, true},
        {"_11.09.0000.0127", "cn=%hmSvc%", "633058728969230000", "Microsoft.Msn.Hotmail.MailBox", "HM.__3(",
         "HM.__28(", true, true},
        {"_12.0.1184.0809", "cn=%hmSvc%", "8C9B0B781AF7A10", "Microsoft.Msn.Hotmail.MailBox", "HM.__3(",
         "HM.__29(", true, true},
        {"_12.4.0077.0221", "cn=%hmSvc%", "8C9B0B781AF7A10", "Microsoft.Msn.Hotmail.MailBox", "HM.__3(",
         "HM.__29(", true, true},
        {"_12.4.0077.0222", "cn=%hmSvc%", "8C9B0B781AF7A10", "Microsoft.Msn.Hotmail.Ui.Fpp.MailBox",
         "HM.__26(", "HM.__24(", true, true},
        {"_13", "cn=%hmSvc%", "8C9B0B781AF7A10", "Microsoft.Msn.Hotmail.Ui.Fpp.MailBox", "HM.__26(",
         "HM.__24(", true, true},
    };
    // For each version string, the templates and markers Hotmail_version returns are checked
    // against that row's expected values.
    for (const auto& c : cases) {
        HotmailVersion v = Hotmail_version(c.version);
        EXPECT_NE(strstr(v.hmListBody, c.list), nullptr) << c.version;
        // Only versions that sort before "_11.09.0000.0120" under strcmp carry ",21," in the list
        // body. "_11.08.9999.9999" differs at its fifth character ('8' < '9'), so it is the only
        // row with it.
        EXPECT_EQ(strstr(v.hmListBody, ",21,") != nullptr, strcmp(c.version, "_11.09.0000.0120") < 0)
            << c.version;
        EXPECT_NE(strstr(v.hmMoveBody, c.move), nullptr) << c.version;
        // The mark template begins with "cn=%hmSvc%" exactly in the rows whose mark2 is true, that
        // is from "_11.09.0000.0126" on.
        EXPECT_EQ(strncmp(v.hmMarkBody, "cn=%hmSvc%", 10) == 0, c.mark2) << c.version;
        EXPECT_STREQ(v.hmSvc, c.svc) << c.version;
        EXPECT_STREQ(v.hmListMark, c.listMark) << c.version;
        EXPECT_STREQ(v.hmItemMark, c.itemMark) << c.version;
        // Every item marker in the table is eight characters long, e.g. "HM.__24(" and "HM.__26(".
        EXPECT_EQ(strlen(v.hmItemMark), 8u);
        EXPECT_EQ(v.needsAuthUser, c.authUser) << c.version;
    }
}

// Placeholders match whatever their case (%msgID% and %MSGID%, %mtval% and %mtVal%), and each
// occurrence is replaced. Already escaped text such as "%22" and "m%25t" passes through unchanged.
TEST(HotmailTemplate, PlaceholdersFilledInAnyCaseEveryTime) {
    EXPECT_EQ(take(Hotmail_fillTemplate("cn=%hmSvc%&d=[%22%msgID%%22,%22%MSGID%%22]&mt=%mtval%", "Svc.Box",
                                        "id-1", "m%25t")),
              "cn=Svc.Box&d=[%22id-1%22,%22id-1%22]&mt=m%25t");
    // Text put in is not searched again.
    EXPECT_EQ(take(Hotmail_fillTemplate("%msgID%/%mtVal%", "x", "%mtVal%", "M")), "%mtVal%/M");
}

// Ids come quoted with " or ', or bare up to the comma. Leading blanks are skipped, and a bare id
// may run to the end of the text. An empty quoted id, a missing id and an unclosed quote all yield
// "".
TEST(HotmailMsgIDs, QuotedUnquotedAndEmpty) {
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"\"a1-b2\",false", "a1-b2"},
        {"a1-b2,false", "a1-b2"},
        {" 'x y',1", "x y"},
        {"\"\",\"next\"", ""},
        {",\"next\"", ""},
        {"\"unclosed,", ""},
        {"last-at-end", "last-at-end"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(take(HotmailMsgID(1, c.text, 1)), c.want) << c.text;
    // An id given as the quoted argument of an item marker call is read the same way.
    EXPECT_EQ(take(HotmailMsgID(9, "HM.__24(\"id\",1)", 1)), "id");
}

// One page and what rebuilding it must give. If error is null, none may be reported; otherwise the
// text rebuilt up to the failure is still compared with want.
struct PageCase {
    const char* what;
    int live;
    std::string page;
    bool repaired;
    std::string want;    // the rebuilt message
    const char* error;   // or the error text
};

// Feeds the page in pieces of `step` bytes.
std::string rebuild(const PageCase& c, size_t step, std::string* error) {
    // The reader is made for the classic or the live page form, chosen by live.
    HotmailPageReader* r = hotmailPage_new(c.live);
    std::string out;
    // The last piece is shorter when the size does not divide the page: a 10-byte page in pieces
    // of 4 goes in as 4, 4 and 2 bytes.
    for (size_t i = 0; i < c.page.size(); i += step)
        hotmailPage_feed(r, c.page.data() + i, std::min(step, c.page.size() - i), &out);
    const char* why = nullptr;
    // why is read only when hotmailPage_end returns a negative value. out keeps whatever was
    // rebuilt before the failure.
    if (hotmailPage_end(r, c.repaired, &out, &why) < 0) *error = why;
    hotmailPage_delete(r);
    return out;
}

TEST(HotmailPage, MessageRebuiltFromItsSourcePage) {
    const std::string msg = "Subject: a &lt;b&gt;\r\n\r\nx &amp; y \"q\"\r\n";
    const PageCase cases[] = {
        {"classic: only the lines inside PRE, entities decoded", 0,
         "<html><pre>not this\n<PRE>\nSubject: &lt;s&gt; &quot;q&quot; &amp;amp;\n\nbody\n</PRE>\nafter\n",
         false, "Subject: <s> \"q\" &amp;\r\n\r\nbody\r\n", nullptr},
        {"classic: CR LF line ends", 0, "<PRE>\r\nline one\r\nline two\r\n</pre>\r\n</html>", false,
         "line one\r\nline two\r\n", nullptr},
        {"classic: the closing line without its line end", 0, "<PRE>\nonly\n</PRE>", false, "only\r\n",
         nullptr},
        {"classic: no PRE line", 0, "<html>not found</html>\n", false, "", "Message data header not found."},
        {"classic: cut before the closing line", 0, "<PRE>\nline\nmore", false, "line\r\n",
         "Message data trailer not found."},
        {"live: CR LF lines", 1, "<html><pre>Subject: a &lt;b&gt;\r\n\r\nx &amp; y &quot;q&quot;\r\n</pre>",
         false, "Subject: a <b>\r\n\r\nx & y \"q\"\r\n", nullptr},
        {"live: lines ended by entities", 1,
         "<div>x</div><PRE>Subject: a&#13;&#10;&#13;&#10;body &amp;lt;&#13;&#10;</PRE></body>", false,
         "Subject: a\r\n\r\nbody &lt;\r\n", nullptr},
        {"live: start and end on one line", 1, "<pre>one line</pre> and after", false, "one line", nullptr},
        {"live: the page ends inside the closing tag", 1, "<pre>text&#13;&#10;last</pr", false,
         "text\r\nlast", nullptr},
        {"live: ... but not when the end was only guessed", 1, "<pre>text&#13;&#10;last</pr", true,
         "text\r\n", "Message data trailer not found."},
        {"live: an earlier </ is not the end", 1, "<pre>a&#13;&#10;b</b> c", false, "a\r\n",
         "Message data trailer not found."},
        {"live: no </ at all", 1, "<pre>a&#13;&#10;b c", false, "a\r\n", "Message data trailer not found."},
        {"live: no <pre>", 1, "<html>Sign in again</html>", false, "", "Message data header not found."},
    };
    // Feeding each page one byte, three bytes and the whole page at a time splits markers and
    // entities across pieces. The result must not depend on where the splits fall.
    for (const auto& c : cases) {
        for (size_t step : {size_t(1), size_t(3), size_t(4096)}) {
            std::string error;
            std::string out = rebuild(c, step, &error);
            // An empty string stands for "no error reported", matching the cases whose error is
            // null.
            EXPECT_EQ(error, c.error ? c.error : "") << c.what << ", pieces of " << step;
            EXPECT_EQ(out, c.want) << c.what << ", pieces of " << step;
        }
    }
    (void)msg;
}

// Ids go in newest first, as the Live lists give them. After the reversal the queue holds them
// oldest first, one per CR LF line.
TEST(HotmailQueue, LiveListsAreTurnedAround) {
    AccountModule m{};
    for (const char* id : {"newest", "middle", "oldest"}) lines_append(&m.msgList, id, strlen(id));
    ASSERT_EQ(acct_reverseQueue(&m), 0);
    EXPECT_EQ(std::string(m.msgList.text, size_t(m.msgList.len)), "oldest\r\nmiddle\r\nnewest\r\n");
    buf_free(&m.msgList);
    // A module whose list was never filled must reverse without failing.
    AccountModule empty{};
    EXPECT_EQ(acct_reverseQueue(&empty), 0);
}

}   // namespace
