// SPDX-License-Identifier: GPL-3.0-or-later
// The history as the user meets it: a run of the real program and worker
// with a scripted account module (one account forwards through a scripted
// SMTP server, one fails), the history file it leaves, the notice at its end,
// and the History window that reads the file back: its rows, sorting,
// filter and "Copy".
#include "ui/historyform.h"

#include <unistd.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "accounts/acctcommon.h"
#include "engine/errors.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/buffer.h"
#include "foundation/str.h"
#include "prefs/accttypes.h"
#include "prefs/globals.h"
#include "support/scriptserver.h"
#include "ui/alertdialog.h"
#include "ui/mainform.h"
#include "ui/notify.h"
#include "uifixture.h"

namespace {

// Mail on the scripted server, by account address.
std::map<std::string, std::vector<std::string>> mailbox;
// State shared by fetch and read: fetch picks the message and sets readPos back to 0, and each
// read then moves readPos along it.
std::string current;   // the message being read
size_t readPos = 0;

// Both the handle and the uid are copies of the list line. That line is the message's index as
// decimal text, written by open below.
int split(const char* line, size_t n, char** handle, char** uid) {
    *handle = str_copyN(line, n);
    *uid = str_copyN(line, n);
    return 0;
}
// Gives null for every message.
const char* refuseNothing(const char*) { return nullptr; }
// Turns the handle back into an index into the current account's mail. std::stoul works here only
// because open wrote the handles with std::to_string.
int32_t fetch(AccountModule*, const char* handle, const char*) {
    current = mailbox[globals.curAcctAddr][std::stoul(handle)];
    readPos = 0;
    return 0;
}
// Pieces of 5 bytes: the header is seen across many pieces.
int32_t read(AccountModule*, const char** data) {
    // The last piece may be short, and 0 is returned once the message is used up. For example, the
    // 5052-byte "big" message arrives as 1010 pieces of 5 bytes, then one of 2, then 0.
    size_t n = std::min<size_t>(5, current.size() - readPos);
    *data = current.data() + readPos;
    readPos += n;
    return static_cast<int32_t>(n);
}
// Gives 0 for every message.
int32_t keepAll(AccountModule*, const char*, const char*) { return 0; }

// Message operations handed to acct_forwardQueue: the scripted functions above, with nullptr in
// the slots they do not fill.
const AcctMsgOps kOps = {split,        refuseNothing, nullptr,      fetch,        read,         keepAll,
                         nullptr,      "Hist.label",  "Hist.label", "Hist.label", "Hist.label", "Hist.label",
                         "Hist.label", "Hist.label",  false,        nullptr};

// Addresses starting with "down@" fail at once. The two-part error text later shows up in the
// failed account's history row. Any other address lists each of its mailbox messages by index, in
// the mail index, in msgList and in msgCount, then marks the index as changed.
int32_t open(AccountModule* m) {
    std::string addr = globals.curAcctAddr;
    // rfind with a start position of 0 only matches at the start, so this is a prefix test.
    if (addr.rfind("down@", 0) == 0)
        return acctModule_fail(m, acctError("The POP server did not answer.", "Connection refused."));
    for (size_t i = 0; i < mailbox[addr].size(); ++i) {
        std::string uid = std::to_string(i);
        mailIndex_add(threadState.mailIndex, uid.c_str());
        lines_append(&m->msgList, uid.data(), uid.size());
        ++m->msgCount;
    }
    threadState.indexChanged = 1;
    return 0;
}
int32_t process(AccountModule* m) { return acct_forwardQueue(m, &kOps); }
int32_t close(AccountModule*) { return 0; }
void init(AccountModule* m) {
    m->OpenAccount = open;
    m->ProcessMsg = process;
    m->CloseAccount = close;
}
// Every module kind gets the same init, so the "Hist" accounts use this scripted module whatever
// kind that type maps to.
const ModuleInit kTable[kAcctModuleKinds] = {init, init, init, init};

struct HistoryTest : UiFixture {
    // The history window and the notice popup are deleted before the fixture's own teardown runs.
    void TearDown() override {
        delete historyWnd;
        delete noticePopup();
        UiFixture::TearDown();
    }
};

// Reads display text through the proxy, so each row number reflects the current sort and filter.
QString cell(QSortFilterProxyModel* p, int row, int column) {
    return p->index(row, column).data().toString();
}

}   // namespace

TEST_F(HistoryTest, RunWritesItAndTheWindowReadsItBack) {
    // The Subject header is folded over two lines and should read back as "Second folded". The
    // 5000-byte body should never reach the history file.
    const std::string big =
        "Subject: Second\r\n folded\r\nFrom: bob@example.test\r\n\r\n" + std::string(5000, 'x');
    // The first message has an ESC byte in From, a tab in Subject, and a From-like line in its
    // body. The expected sender and subject below show how each is treated.
    mailbox = {
        {"ann@example.test",
         {"From: Ann \x1b[1m<ann@example.test>\r\nSubject: Tab\there\r\n\r\nFrom: not@this\r\n", big}}};
    ScriptServer smtp;
    // Greeting, one client line answered with 250, then RSET. After that there is one
    // MAIL/RCPT/DATA exchange per message: two for ann, none for the failing account. QUIT comes
    // last.
    smtp.send("220 hi\r\n").readLine().send("250 ok\r\n").expectLine("RSET").send("250 ok\r\n");
    for (int i = 0; i < 2; ++i)
        smtp.readLine()
            .send("250 ok\r\n")
            .readLine()
            .send("250 ok\r\n")
            .expectLine("DATA")
            .send("354 go\r\n")
            .readUntil("\r\n.\r\n")
            .send("250 queued\r\n");
    smtp.expectLine("QUIT").send("221 bye\r\n").waitClose();
    smtp.start();
    writeSettings({{"SMTPHost", "127.0.0.1:" + std::to_string(smtp.port())},
                   {"dftFwd", "me@example.test"},
                   {"Account1", accountRecord("ann@example.test", "Hist")},
                   {"Account2", accountRecord("down@example.test", "Hist")}});
    open();
    worker_setModules(kTable);

    // The failing account's alert: "Next Account".
    bool answered = false;
    // The zero-delay timer fires inside the alert's own event loop. It answers 1, which is "Next
    // Account" here.
    QTimer::singleShot(0, [&] {
        AlertDialog* a = waitForAlert();
        ASSERT_NE(a, nullptr);
        answered = true;
        a->done(1);
    });
    DoCommand(CmdGetMail);
    // The worker has to be finished and joined before the script is checked and the history file
    // is read.
    ASSERT_TRUE(waitFor([] { return globals.threadRunning.load() == 0; }));
    MainForm_joinWorker();
    smtp.finish();
    // An empty error string means the client followed the SMTP script line for line.
    EXPECT_EQ(smtp.errors(), "");
    EXPECT_TRUE(answered);

    // The file: private, one line per message and one for the failed account.
    std::string path = HistoryForm_path();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = readFile(path);
    // Three lines: one per forwarded message plus one for the failed account.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << "no password: " << text;
    EXPECT_EQ(text.find("xxxxx"), std::string::npos) << "no message text: " << text;

    // The notice (no tray offscreen: the corner window); a click opens the
    // History window.
    ASSERT_NE(noticePopup(), nullptr);
    bool toldForwarded = false;
    // Only the account that forwarded is counted, so the failed one is not part of "1 account".
    for (QLabel* l : noticePopup()->findChildren<QLabel*>())
        if (l->text() == "2 messages forwarded from 1 account") toldForwarded = true;
    EXPECT_TRUE(toldForwarded);
    QTest::mouseClick(noticePopup(), Qt::LeftButton);
    ASSERT_NE(historyWnd, nullptr);
    EXPECT_TRUE(historyWnd->isVisible());

    QSortFilterProxyModel* rows = historyWnd->shown();
    ASSERT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(historyWnd->note()->text(), "3 entries");
    // Largest first: the account line has no size and comes last.
    historyWnd->table()->sortByColumn(HistoryModel::Size, Qt::DescendingOrder);
    EXPECT_EQ(cell(rows, 0, HistoryModel::Subject), "Second folded");
    EXPECT_EQ(cell(rows, 0, HistoryModel::Sender), "bob@example.test");
    EXPECT_EQ(cell(rows, 0, HistoryModel::Account), "ann@example.test");
    EXPECT_EQ(cell(rows, 0, HistoryModel::Result), "Forwarded");
    EXPECT_EQ(rows->index(0, HistoryModel::Size).data(Qt::UserRole).toLongLong(),
              static_cast<long long>(big.size()));
    EXPECT_EQ(cell(rows, 1, HistoryModel::Subject), "Tab here");
    EXPECT_EQ(cell(rows, 1, HistoryModel::Sender), "Ann [1m<ann@example.test>");
    EXPECT_EQ(cell(rows, 2, HistoryModel::Account), "down@example.test");
    EXPECT_EQ(cell(rows, 2, HistoryModel::Result),
              "Failed: The POP server did not answer. Connection refused.");
    EXPECT_EQ(cell(rows, 2, HistoryModel::Size), "");

    // The filter looks in every column; Copy takes what is shown.
    QTest::keyClicks(historyWnd->filterField(), "REFUSED");
    ASSERT_EQ(rows->rowCount(), 1);
    // The footer counts what is shown.
    EXPECT_EQ(historyWnd->note()->text(), "1 of 3 entries shown");
    // A header row plus the rows that are shown. The failed row's empty Sender, Subject and Size
    // give the run of tabs.
    QString copied = historyWnd->copyText();
    QStringList lines = copied.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << copied.toStdString();
    EXPECT_EQ(lines[0], "Time\tAccount\tSender\tSubject\tSize\tResult");
    EXPECT_TRUE(lines[1].contains("\tdown@example.test\t\t\t\tFailed: The POP server"))
        << copied.toStdString();
    historyWnd->filterField()->clear();
    EXPECT_EQ(historyWnd->note()->text(), "3 entries");
    // With a row selected, Copy takes the header and that row only.
    historyWnd->table()->selectRow(0);
    EXPECT_EQ(historyWnd->copyText().split('\n', Qt::SkipEmptyParts).size(), 2) << "the selected row only";
}

TEST_F(HistoryTest, DamagedOrUnreadableFileIsSaidInTheWindow) {
    open();
    std::string path = HistoryForm_path();
    // One well-formed line followed by one the reader rejects.
    writeFile(path, history_line(HistoryEntry{"2026-01-02 03:04:05", "a@x", "s", "subj", "10", "Forwarded"}) +
                        "broken line\n");
    HistoryForm_show();
    ASSERT_NE(historyWnd, nullptr);
    EXPECT_EQ(historyWnd->shown()->rowCount(), 1);
    EXPECT_EQ(historyWnd->note()->text(), "1 entry; 1 damaged line of the file left out");
    // Mode 0 makes the file unreadable. Root ignores file permissions, so the checks run only for
    // other users.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    historyWnd->reload();
    if (geteuid() != 0) {
        EXPECT_TRUE(historyWnd->note()->text().startsWith("The history file "))
            << historyWnd->note()->text().toStdString();
        EXPECT_EQ(historyWnd->shown()->rowCount(), 0);
    }
    // Restores access so the file can be removed later.
    chmod(path.c_str(), 0600);
}
