// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixture of the account module tests: a whole run of the worker (in
// process) against a scripted mail server and a scripted SMTP server, with
// a recording window bridge and an index file in a temporary folder.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "accounts/modules.h"
#include "engine/mailindex.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "platform/folders.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "support/recordingbridge.h"
#include "support/scriptserver.h"
#include "support/tempdir.h"

struct ModuleRun : ::testing::Test {
    TempDir dir;
    RecordingBridge b;
    std::string indexFile;

    void SetUp() override {
        setenv("HOME", dir.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        trace_setFolders(folders_desktop(), folders_appData());
        traceOn = 1;   // the traces run too
        InitGlobals();
        worker_setModules(kModules);
        bridge_set(&b);
        indexFile = dir.file("Conveyo Index");
        globals.indexPath = str_concat(indexFile.c_str());
        set(&globals.prefs_smtpAuth, "0");
        set(&globals.prefs_dftFwd, "dft@fwd.example");
        set(&globals.prefs_autoFwd, "0");
        for (char** field : {&globals.prefs_smtpLogin, &globals.prefs_smtpFrom}) set(field, "");
    }
    void TearDown() override {
        bridge_set(nullptr);
        FreeGlobals();
        traceOn = 0;
    }

    static void set(char** field, const std::string& v) {
        if (*field) mem_free(*field);
        *field = str_concat(v.c_str());
    }
    static std::string server(const ScriptServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
    void smtpAt(const ScriptServer& s) { set(&globals.prefs_SMTPHost, server(s)); }
    void account(const std::string& addr, const ScriptServer& srv, const char* type, const char* leave,
                 const char* fwd = "(default)") {
        set(&globals.prefs_acctAddr[0], addr);
        set(&globals.prefs_acctPass[0], "pw");
        set(&globals.prefs_acctPop[0], server(srv));
        set(&globals.prefs_acctFwd[0], fwd);
        set(&globals.prefs_acctUser[0], "joe");
        set(&globals.prefs_acctLeave[0], leave);
        set(&globals.prefs_acctSecure[0], "0");
        set(&globals.prefs_acctEnable[0], "-1");
        set(&globals.prefs_acctType[0], type);
    }

    void run() {
        globals.stopRequest = 0;
        globals.autoRun = 0;
        globals.threadRunning = 1;
        MainThread_Run();
    }

    // One visit of account me@example.net (type, leave) against the mail
    // and SMTP servers, scripted and not started yet; an alert is answered
    // Next Account. Both scripts must run clean.
    void visit(ScriptServer& mail, ScriptServer& smtp, const char* type, const char* leave) {
        mail.start();
        smtp.start();
        smtpAt(smtp);
        account("me@example.net", mail, type, leave);
        b.replies = {1};
        run();
        mail.finish();
        smtp.finish();
        EXPECT_EQ(mail.errors(), "");
        EXPECT_EQ(smtp.errors(), "");
    }

    // "id:L" of the entries the index holds for addr, as stored (F or D).
    std::string stored(const char* addr) {
        MailIndex* idx = MailIndex_new();
        GetAcctIndex(idx, indexFile.c_str(), addr);
        std::string r;
        for (int i = 0; i < idx->count; ++i) {
            char st = idx->stats[i][0];
            r += std::string(r.empty() ? "" : " ") + idx->ids[i] + ":" +
                 (st == 'E'   ? 'F'
                  : st == 'C' ? 'D'
                              : st);
        }
        MailIndex_delete(idx);
        return r;
    }
    // Marks ids in addr's section before a run, as an earlier visit left them.
    void preset(const char* addr, std::initializer_list<std::pair<const char*, char>> marks) {
        MailIndex* idx = MailIndex_new();
        GetAcctIndex(idx, indexFile.c_str(), addr);
        for (auto& [id, st] : marks) {
            mailIndex_add(idx, id);
            mailIndex_setStatus(idx, id, st);
        }
        ASSERT_EQ(PutAcctIndex(idx), 0);
        MailIndex_delete(idx);
    }

    // The SMTP server side: greeting and EHLO/RSET, one message, QUIT.
    static ScriptServer& smtpOpen(ScriptServer& s) {
        return s.send("220 smtp ready\r\n")
            .readLine()
            .send("250 hello\r\n")
            .expectLine("RSET")
            .send("250 ok\r\n");
    }
    static ScriptServer& smtpMessage(ScriptServer& s, const std::string& from,
                                     std::initializer_list<const char*> to) {
        s.expectLine("MAIL FROM:<" + from + ">").send("250 ok\r\n");
        for (const char* t : to) s.expectLine(std::string("RCPT TO:<") + t + ">").send("250 ok\r\n");
        return s.expectLine("DATA").send("354 go\r\n").readUntil("\r\n.\r\n").send("250 queued\r\n");
    }
    static ScriptServer& smtpQuit(ScriptServer& s) {
        return s.expectLine("QUIT").send("221 bye\r\n").waitClose();
    }
};
