// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/alert.h"
#include "engine/errors.h"
#include "engine/tokens.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/bsocket.h"
#include "platform/runlock.h"
#include "prefs/accttypes.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"
#include "protocols/imap.h"
#include "protocols/session.h"

int watch_sliceMs = 1000;
int watch_renewMs = 25 * 60 * 1000;
int watch_backoffMs[2] = {2000, 240000};

namespace {

using Clock = std::chrono::steady_clock;

// What a watcher waits for or tells; guarded by Watch::mu.
enum class WState {
    NeedLogin,   // asks the coordinator for its login
    HasLogin,    // the login is in `login`
    Running,     // connecting or idling
    Refused,     // the server refused the login: errMsg/errText, tokenRefused
    Ended,       // gone for good (refused and reported, no IDLE, no secret, stop)
};

struct Watcher {
    int slot = -1;
    std::string server, label, caFile;
    int32_t secure = 0;
    bool bearer = false;
    // The login text "user:secret" for the next connect; wiped once used.
    char* login = nullptr;
    WState state = WState::NeedLogin;
    bool news = false;
    std::string errMsg, errText;
    bool tokenRefused = false;
    std::thread thread;
};

}   // namespace

struct Watch {
    std::mutex mu;
    std::condition_variable coordinator;   // news or a watcher waiting for it
    std::condition_variable watchers;      // a login handed out, or the end
    const std::atomic<int32_t>* stop = nullptr;
    void (*wake)() = nullptr;
    std::atomic<bool> ending{false};
    std::vector<Watcher*> list;
};

namespace {

bool stopped(Watch* w) { return w->ending || w->stop->load() == 1; }

// Waits up to ms on the watchers' signal in stop slices; false once the
// watch ends. Called with lock held.
bool pause(Watch* w, std::unique_lock<std::mutex>& lock, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopped(w) && Clock::now() < until)
        w->watchers.wait_for(lock, std::chrono::milliseconds(watch_sliceMs));
    return !stopped(w);
}

// The login for the next connect, from the coordinator; null once the watch ends.
char* askLogin(Watch* w, Watcher* me) {
    std::unique_lock<std::mutex> lock(w->mu);
    if (me->state == WState::Ended) return nullptr;
    // A watcher starts out asking: the login may be here already.
    if (me->state != WState::HasLogin) me->state = WState::NeedLogin;
    w->coordinator.notify_all();
    if (w->wake) w->wake();
    while (!stopped(w) && me->state == WState::NeedLogin)
        w->watchers.wait_for(lock, std::chrono::milliseconds(watch_sliceMs));
    if (stopped(w) || me->state != WState::HasLogin) return nullptr;
    char* login = me->login;
    me->login = nullptr;
    me->state = WState::Running;
    return login;
}

// New mail, or a connect after which there may be some.
void tellNews(Watch* w, Watcher* me) {
    std::lock_guard<std::mutex> lock(w->mu);
    me->news = true;
    w->coordinator.notify_all();
    if (w->wake) w->wake();
}

// No IDLE on this server: the timer's runs serve the account.
void tellNoIdle(Watch* w, Watcher* me) {
    trace("Watch of slot %i: the server does not offer IDLE; the timer serves it", me->slot);
    std::lock_guard<std::mutex> lock(w->mu);
    me->state = WState::Ended;
}

// The server refused what we sent: no retry loop against it.
void refused(Watch* w, Watcher* me, bSocket* so) {
    std::lock_guard<std::mutex> lock(w->mu);
    me->errMsg = so->errMsg ? so->errMsg : "";
    me->errText = so->errText ? so->errText : "";
    me->tokenRefused = so->tokenRefused != 0;
    me->state = WState::Refused;
    w->coordinator.notify_all();
    if (w->wake) w->wake();
}

// A failed imap_open worth trying again: the network failed, or the
// server was not ready (its greeting, read before any command, not OK).
// Anything else is a refusal of the login or of its settings.
bool brokenConnect(const ImapSession* s) {
    return s->socket->errFlag || (s->tagNo == 0 && s->socket->lastLine);
}

// Idles on an open connection until it breaks or the watch ends. Every
// EXISTS is news for the coordinator.
void idleOn(Watch* w, Watcher* me, ImapSession* s) {
    auto renewAt = Clock::now() + std::chrono::milliseconds(watch_renewMs);
    for (;;) {
        if (stopped(w)) {
            imap_idleQuit(s);
            return;
        }
        int32_t r = imap_idleWait(s, watch_sliceMs);
        if (r < 0) return;
        if (r == 1) tellNews(w, me);
        if (Clock::now() >= renewAt) {
            trace("Watch of slot %i: IDLE renewed", me->slot);
            if (imap_idleDone(s) < 0 || imap_idle(s) < 0) return;
            renewAt = Clock::now() + std::chrono::milliseconds(watch_renewMs);
        }
    }
}

void watcherMain(Watch* w, Watcher* me) {
    int backoff = watch_backoffMs[0];
    bool retry = false;   // the last connect broke
    while (char* login = askLogin(w, me)) {
        ImapSession* s = imap_new();
        if (!s) {
            session_freeSecret(login);
            break;
        }
        s->socket->caFile = me->caFile.empty() ? nullptr : me->caFile.c_str();
        s->socket->cancel = &w->ending;   // an ending watch cuts even a connect short
        int32_t rc = imap_open(s, me->server.c_str(), login, me->label.c_str(), me->secure, me->bearer);
        session_freeSecret(login);
        bool broken = false;
        if (rc < 0 && !stopped(w) && !brokenConnect(s)) {
            refused(w, me, s->socket);
        } else if (rc < 0) {
            broken = true;
        } else if (!s->idle) {
            imap_close(s);
            tellNoIdle(w, me);
        } else if (imap_idle(s) < 0) {
            broken = s->socket->errFlag != 0;
            if (!broken) tellNoIdle(w, me);   // announced, then refused
        } else {
            if (retry) trace("Watch of slot %i: connected again", me->slot);
            backoff = watch_backoffMs[0];
            retry = false;
            tellNews(w, me);   // what came meanwhile
            idleOn(w, me, s);
            broken = !stopped(w);
        }
        imap_delete(s);
        if (!broken) {
            // Refused or ended: the coordinator decides (a renewed token may come).
            std::unique_lock<std::mutex> lock(w->mu);
            while (!stopped(w) && me->state == WState::Refused)
                w->watchers.wait_for(lock, std::chrono::milliseconds(watch_sliceMs));
            if (me->state == WState::Ended || stopped(w)) break;
            continue;
        }
        trace("Watch of slot %i: connection lost; again in %i ms", me->slot, backoff);
        retry = true;
        std::unique_lock<std::mutex> lock(w->mu);
        if (!pause(w, lock, backoff)) break;
        backoff = backoff * 2 > watch_backoffMs[1] ? watch_backoffMs[1] : backoff * 2;
    }
    std::lock_guard<std::mutex> lock(w->mu);
    me->state = WState::Ended;
}

// Fills in the login of a watcher that asked (with lock held; the secret
// look-ups may show an alert, so the coordinator's thread runs this). False
// when it must wait: a sign-in is renewed only under the run lock, as in a
// run, since the provider may rotate the refresh token another run holds.
bool handLogin(Watcher* me) {
    const char* oauth = globals.prefs_acctOAuth[me->slot];
    int lock = oauth && *oauth ? worker_tryRunLock() : -2;
    if (lock == -1) return false;
    int secret = prefs_readSecrets(me->slot);
    worker_borrowAccount(me->slot);
    const char* pass = globals.curAcctPass;
    globals.alertCount = 1;   // reported, never retried
    if (secret != kSecretAtHand) {
        secretError(secret, false);
        pass = nullptr;
    } else if (*globals.curAcctOAuth) {
        RunNext next;
        pass = tokens_forAccount(me->slot, &next);
    }
    runLock_release(lock);
    me->login = pass ? str_concat(globals.curAcctUser, ":", pass) : nullptr;
    me->state = me->login ? WState::HasLogin : WState::Ended;
    return true;
}

// A refused login, told once; a refused access token is renewed once first.
void reportRefusal(Watcher* me) {
    worker_borrowAccount(me->slot);
    std::string why = me->errMsg + "\r\n" + me->errText;
    if (me->tokenRefused) {
        globals.alertCount = 1;
        me->state =
            tokens_refused(me->slot, why.c_str()) == RunNext::Retry ? WState::NeedLogin : WState::Ended;
        if (me->state == WState::NeedLogin) return;
    } else {
        std::string text = me->errText +
                           "\r\nNew mail of this account is no longer forwarded as it arrives; the timer's "
                           "runs still forward it. Correct the account's settings, then start again.";
        alert_logEntry(me->errMsg.c_str(), text.c_str(), "Watch ended");
    }
    me->state = WState::Ended;
}

}   // namespace

Watch* watch_start(const std::atomic<int32_t>* stop, void (*wake)()) {
    traceLabel = "Watch.watch_start";
    auto* w = new (std::nothrow) Watch;
    if (!w) return nullptr;
    w->stop = stop;
    w->wake = wake;
    for (int n = 0; n < kMaxAccounts && globals.prefs_acctAddr[n] && *globals.prefs_acctAddr[n]; ++n) {
        if (!worker_slotEnabled(n)) continue;
        worker_borrowAccount(n);
        if (acctType_module(globals.curAcctType) != AcctModuleKind::Imap) continue;
        auto* me = new (std::nothrow) Watcher;
        if (!me) continue;
        me->slot = n;
        me->server = globals.curAcctServer;
        // The account's type names the server in texts; one saved without is IMAP.
        me->label = *globals.curAcctType ? globals.curAcctType : "IMAP";
        me->caFile = globals.prefs_caFile ? globals.prefs_caFile : "";
        me->secure = prefs_secureMode(globals.curAcctSecure);
        me->bearer = *globals.curAcctOAuth != 0;
        trace("Watching slot %i: %s", n, globals.curAcctAddr);
        w->list.push_back(me);
    }
    for (Watcher* me : w->list) me->thread = std::thread(watcherMain, w, me);
    return w;
}

uint32_t watch_next(Watch* w, int ms) {
    traceLabel = "Watch.watch_next";
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(w->mu);
    uint32_t news = 0;
    for (;;) {
        bool served = false;
        for (Watcher* me : w->list) {
            if (me->news) news |= 1u << me->slot;
            me->news = false;
            if (me->state == WState::NeedLogin) {
                if (!handLogin(me)) continue;   // the run lock is busy: again after a slice
            } else if (me->state == WState::Refused) {
                reportRefusal(me);
            } else {
                continue;
            }
            served = true;
        }
        if (served) w->watchers.notify_all();
        if (news || stopped(w) || Clock::now() >= until) return news;
        auto slice = std::chrono::milliseconds(watch_sliceMs);
        w->coordinator.wait_for(lock,
                                until - Clock::now() < slice ? until - Clock::now() : Clock::duration(slice));
    }
}

uint32_t watch_watching(Watch* w) {
    std::lock_guard<std::mutex> lock(w->mu);
    uint32_t slots = 0;
    for (Watcher* me : w->list)
        if (me->state != WState::Ended) slots |= 1u << me->slot;
    return slots;
}

void watch_end(Watch* w) {
    if (!w) return;
    traceLabel = "Watch.watch_end";
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->ending = true;
        w->watchers.notify_all();
    }
    for (Watcher* me : w->list) {
        if (me->thread.joinable()) me->thread.join();
        session_freeSecret(me->login);
        delete me;
    }
    delete w;
}
