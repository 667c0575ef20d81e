// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch: one forwarding pass without windows, for cron, systemd
// timers, servers and tests.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>

#include "accounts/modules.h"
#include "app/consolebridge.h"
#include "engine/bridge.h"
#include "engine/mailindex.h"
#include "engine/watch.h"
#include "engine/worker.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "net/oauth.h"
#include "platform/coredump.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "prefs/globals.h"
#include "prefs/prefs.h"

namespace {

const char* kUsage =
    "Usage: conveyo-fetch [--watch] [--quiet] [--lock-wait SECONDS] [--help] [--version]\n"
    "       conveyo-fetch --sign-in ADDRESS|SMTP [--client-id ID]\n"
    "\n"
    "Runs one forwarding pass of Conveyo without windows: every enabled account\n"
    "is read and each new message is forwarded through the SMTP server, as a\n"
    "run of the automatic timer does. An account that fails is tried once more,\n"
    "then skipped (at once when its POP3 server allows a login only every so\n"
    "often: the log entry says when the next check may log in); nothing waits\n"
    "for an answer.\n"
    "\n"
    "--watch forwards what is new, then stays running and forwards new mail as it\n"
    "arrives, until SIGTERM or SIGINT: each enabled IMAP account whose server\n"
    "offers IDLE keeps one connection open that the server tells of new mail.\n"
    "Every account (POP3, web mail, IMAP without IDLE) is also read every\n"
    "autoTime minutes of the settings (the desktop program's check interval,\n"
    "default 15). A broken connection is opened again after a few seconds, then\n"
    "after longer waits, up to 4 minutes. A server that refuses the login is\n"
    "reported once and that account is no longer watched (the runs every\n"
    "autoTime minutes still read it) until conveyo-fetch --watch starts again.\n"
    "The summary line follows the first pass and each later pass that forwarded\n"
    "a message or had a failed account. SIGTERM or SIGINT ends it within about\n"
    "2 seconds while no message is being forwarded, with exit status 0.\n"
    "\n"
    "Settings: the desktop program's settings file,\n"
    "  $XDG_CONFIG_HOME/Harwick/Conveyo.conf (default ~/.config/Harwick/Conveyo.conf).\n"
    "Index of forwarded messages: $XDG_DATA_HOME/Conveyo (default\n"
    "  ~/.local/share/Conveyo), shared with the desktop program.\n"
    "\n"
    "One run at a time: while the desktop program or another conveyo-fetch is\n"
    "forwarding from the same data folder, a run waits for it to finish, at most\n"
    "SECONDS (--lock-wait, default 60), then gives up with \"Another forwarding\n"
    "run is in progress.\" and exit status 3.\n"
    "\n"
    "Output: the status texts, one line per message (size, sender, subject),\n"
    "the log entries of problems (account, message, cause, action taken) and a\n"
    "closing summary: \"Forwarded N messages from M accounts; K accounts failed\".\n"
    "With --quiet only the problems are printed, and the summary when an account\n"
    "failed. Each message and each failed account is also recorded in the history,\n"
    "\"Conveyo History\" in the data folder (the desktop program's File menu,\n"
    "History...).\n"
    "CONVEYO_TRACE=1 in the environment writes the trace log \"Conveyo Log.txt\"\n"
    "to the desktop folder.\n"
    "\n"
    "Passwords and sign-in tokens: where a desktop keyring (a Secret Service on\n"
    "the session D-Bus, such as GNOME Keyring) is open when the desktop program\n"
    "saves the settings, they are kept in it, and the settings file holds none\n"
    "(\"Secrets=keyring\"). Otherwise the settings file holds them, readable only\n"
    "by you. A run needs that keyring unlocked: from cron or a systemd timer set\n"
    "DBUS_SESSION_BUS_ADDRESS to the desktop session's bus. An account whose\n"
    "password the keyring does not give (locked, or no session bus) fails with\n"
    "that cause and the run goes on with the next one; without the SMTP\n"
    "server's password the run stops.\n"
    "\n"
    "SIGINT or SIGTERM asks the run to stop; it ends within about 5 seconds with\n"
    "\"Stopped\" (2 more when the SMTP server is still to answer a message sent).\n"
    "A message is marked forwarded only after the SMTP server took it.\n"
    "\n"
    "Exit status: 0 when every enabled account was finished, 1 when an account\n"
    "failed (its record in the settings could not be read, the index of\n"
    "forwarded messages could not be written, ...), the run was stopped or the\n"
    "run lock in the data folder could not be taken, 2 when the settings are\n"
    "missing or unusable (no settings file, no SMTP host), 3 when another\n"
    "forwarding run kept the data folder busy.\n"
    "\n"
    "--sign-in ADDRESS signs the account with that e-mail address in again (SMTP:\n"
    "the SMTP server) when it signs in with Microsoft or Google instead of a\n"
    "password: it prints an address and a code to enter there, in a web browser\n"
    "on any device, waits until that is done and stores the new sign-in. Needed\n"
    "once after setting up such an account, and again when a run reports that\n"
    "the sign-in has expired or was revoked. Exit status 0 when it is stored.\n"
    "A sign-in needs an application (client) id registered with the provider.\n"
    "Where this build brings none and the settings hold none, --sign-in asks for\n"
    "it on the terminal (and for Google the client secret, which is not shown as\n"
    "it is typed); --client-id ID gives it instead, and replaces one stored\n"
    "before, the client secret then read from a terminal prompt or, without a\n"
    "terminal, from the first line of standard input. The id is stored as\n"
    "OAuth<Provider>ClientId, the secret where the passwords are kept.\n"
    "\n"
    "--version prints the program's name and version. See also conveyo-fetch(1).\n";

// Waits for the worker to end while taking SIGINT/SIGTERM as a stop request.
// Both signals stay blocked in every thread, so no network wait of the
// worker is cut short by one; they arrive here through a signalfd, the end
// of the worker through an eventfd (no polling delay at the end of a run).
void waitForWorker(std::thread& worker, int sigFd, int doneFd) {
    bool stopAsked = false;
    for (;;) {
        struct pollfd fds[2] = {{sigFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
        // Waits without a timeout; EINTR is retried, while any other poll error leaves the loop
        // and only joins the worker.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The worker's end is checked before the signal descriptor, so a signal that arrives
        // together with the end is not reported.
        if (fds[1].revents) break;
        if (fds[0].revents) {
            struct signalfd_siginfo si;
            // Only the first signal sets the stop request and prints the notice; later ones are
            // read off the descriptor and dropped. A short read is ignored.
            if (read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) && !stopAsked) {
                stopAsked = true;
                globals.stopRequest = 1;
                fprintf(stderr, "conveyo-fetch: %s received, stopping\n",
                        si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
            }
        }
    }
    worker.join();
}

// The summary of a pass (quiet: only when an account failed); after the
// first one of a watch, only of passes that did something.
void printSummary(ConsoleBridge& out, bool quiet, bool always) {
    // Ends an open message line first so the summary starts a new line.
    out.flush();
    RunTally tally = run_tally();
    // With always false (later watch passes), a pass that forwarded nothing and had no failed
    // account prints nothing.
    if (!always && tally.messages == 0 && tally.failed == 0) return;
    // In quiet mode the summary appears only when an account failed.
    if (!quiet || tally.failed > 0) printf("%s\n", run_summaryText(tally).c_str());
}

// A pass as the timer starts one, over the given slots.
void runPass(uint32_t slots) {
    // Sets the same flags main sets before the first run, each time, so every watch pass starts as
    // a timer run.
    globals.autoRun = 1;
    globals.threadRunning = 1;
    MainThread_RunSlots(slots);
}

// --watch on the worker thread: the first pass, then the watchers' news and
// a pass of every account each autoTime minutes, until a stop request.
void watchLoop(ConsoleBridge& out, bool quiet) {
    // The first watch pass always covers every slot, and its summary is printed even when it did
    // nothing.
    runPass(kAllSlots);
    printSummary(out, quiet, true);
    // A failed start or a stop during the first pass ends the watch before any watcher is opened.
    if (threadState.startFailed || globals.stopRequest.load() == 1) return;
    // A missing, non-numeric or non-positive autoTime falls back to 15 minutes; "30" gives 30.
    int minutes = atoi(globals.prefs_autoTime ? globals.prefs_autoTime : "");
    auto every = std::chrono::minutes(minutes > 0 ? minutes : 15);
    auto fullAt = std::chrono::steady_clock::now() + every;
    // When this yields no watch, only the full passes every autoTime minutes run.
    Watch* w = watch_start(&globals.stopRequest);
    uint32_t due = 0;
    while (globals.stopRequest.load() != 1) {
        // Alerts of the watch answer themselves, as in a timer run.
        globals.autoRun = 1;
        // ORs in the slots the watchers report, so news from several waits accumulates until a
        // pass takes it.
        if (w) due |= watch_next(w, 60000);
        bool full = std::chrono::steady_clock::now() >= fullAt;
        // Rechecks the stop request after the wait, so a stop that came during it starts no pass.
        if ((!due && !full) || globals.stopRequest.load() == 1) continue;
        // A full pass covers every slot, including those in due, so due is cleared with it below.
        runPass(full ? kAllSlots : due);
        // The next full pass is timed from the end of this one, not from its planned start.
        if (full) fullAt = std::chrono::steady_clock::now() + every;
        // A pass that found the data folder busy forwarded nothing: try again.
        if (!threadState.lockBusy) due = 0;
        printSummary(out, quiet, false);
    }
    watch_end(w);
}

// Seconds for --lock-wait: 0 to 86400.
bool parseSeconds(const char* text, int* ms) {
    char* end = nullptr;
    // errno is cleared first, so an out-of-range value from strtol is told apart from an earlier
    // error.
    errno = 0;
    long v = strtol(text, &end, 10);
    // end == text rejects an empty argument, *end != 0 rejects trailing text such as "5s", and the
    // range check rejects negatives; "90" gives 90000, and 86400 s gives 86,400,000 ms, which fits
    // an int.
    if (errno != 0 || end == text || *end != 0 || v < 0 || v > 86400) return false;
    *ms = static_cast<int>(v * 1000);
    return true;
}

// Set by the signal handler during --sign-in and handed to the OAuth calls as their cancel flag;
// readLine also checks it.
std::atomic<int32_t> signInCancel{0};

// Only stores into the atomic flag, so the handler does nothing beyond that.
void cancelSignIn(int) { signInCancel = 1; }

// One line from standard input, without its line end; with echo off (a
// secret) when it is a terminal. False at its end or on an interrupt.
bool readLine(bool secret, std::string* line) {
    line->clear();
    bool tty = isatty(STDIN_FILENO);
    struct termios old {};
    // Echo is turned off only for a secret read from a terminal whose settings could be fetched;
    // piped input is read as it is.
    bool quiet = secret && tty && tcgetattr(STDIN_FILENO, &old) == 0;
    if (quiet) {
        struct termios t = old;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
    char buf[1024];
    // A line longer than the buffer is cut at 1023 characters and the rest stays in standard
    // input.
    bool got = fgets(buf, sizeof buf, stdin) != nullptr;
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // With echo off, the user's Enter was not shown, so the newline is written here.
        fputc('\n', stdout);
    }
    if (got) *line = buf;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    // A line that was read still counts as failure once a signal has set the cancel flag.
    return got && signInCancel.load() == 0;
}

// The application (client) id to sign in with where the build brings none:
// the one given with --client-id, else the stored one, else asked for on the
// terminal; saved with its secret. The exit status on failure, else 0.
int takeClientId(const OAuthProvider& p, const char* givenId) {
    // Nothing is asked when the build carries its own client, or when no --client-id was given and
    // a non-empty id is stored; a given id always replaces the stored one.
    if (p.builtInClient || (!givenId && p.clientId && *p.clientId)) return 0;
    bool tty = isatty(STDIN_FILENO);
    std::string id = givenId ? givenId : "", secret;
    // Without a terminal there is no one to ask, so a missing id ends with exit status 2.
    if (id.empty() && !tty) {
        fprintf(stderr,
                "conveyo-fetch: signing in with %s needs the application (client) id of an application\n"
                "registered with %s (%s); give it with --client-id ID\n",
                p.name, p.name, p.registerUrl);
        return 2;
    }
    if (id.empty()) {
        // The device sign-in takes these kinds of application.
        const char* kind = p.wantsSecret ? "an OAuth client of the type \"TVs and Limited Input devices\""
                                         : "an application that allows public client flows";
        printf(
            "Signing in with %s needs an application (client) id of your own; this build brings none.\n"
            "Register %s at\n%s\nApplication (client) id: ",
            p.name, kind, p.registerUrl);
        fflush(stdout);
        // End of input or an interrupt ends the sign-in with status 1.
        if (!readLine(false, &id)) return 1;
        size_t from = id.find_first_not_of(" \t"), to = id.find_last_not_of(" \t");
        // Trims blanks and tabs at both ends; an all-blank line becomes empty.
        id = from == std::string::npos ? "" : id.substr(from, to - from + 1);
        if (id.empty()) {
            fprintf(stderr, "conveyo-fetch: no application (client) id given\n");
            return 2;
        }
    }
    // The secret is read even without a terminal, as the first line of standard input, only
    // without the prompt.
    if (p.wantsSecret) {
        if (tty) {
            printf("Client secret (not shown; Enter for none): ");
            fflush(stdout);
        }
        // End of input without a cancel goes on with an empty secret; only an interrupt ends with
        // 1.
        if (!readLine(true, &secret) && signInCancel.load() != 0) return 1;
    }
    // A failed save is only reported: the id and secret are still used for this sign-in.
    if (prefs_saveClient(p.name, id.c_str(), secret.c_str()) < 0)
        fprintf(stderr,
                "conveyo-fetch: the application (client) id could not be stored; it is used for this "
                "sign-in only\n");
    return 0;
}

// --sign-in: the device sign-in for one account (or "SMTP"), the refresh
// token stored; clientId from --client-id, or null. The exit status.
int signIn(const char* who, const char* clientId, const std::string& settingsFile) {
    // -2 means not found, -1 the SMTP server, 0 and up an account slot.
    int slot = -2;
    if (str_cmpi(who, "SMTP") == 0) {
        slot = -1;
    } else {
        // Case-insensitive; the loop stops at the first account whose address matches.
        for (int i = 0; i < kMaxAccounts && slot == -2; ++i)
            if (globals.prefs_acctAddr[i] && *globals.prefs_acctAddr[i] &&
                str_cmpi(globals.prefs_acctAddr[i], who) == 0)
                slot = i;
    }
    if (slot == -2) {
        fprintf(stderr, "conveyo-fetch: no account with the address \"%s\" in %s\n", who,
                settingsFile.c_str());
        return 2;
    }
    const char* name = slot == -1 ? globals.prefs_smtpOAuth : globals.prefs_acctOAuth[slot];
    const OAuthProvider* p = prefs_oauthProvider(name);
    std::string whoText = slot == -1 ? std::string("the SMTP server") : std::string("the account ") + who;
    if (!p) {
        // Tells a provider name Conveyo does not know apart from an account with no provider,
        // which signs in with a password.
        if (name && *name)
            fprintf(stderr,
                    "conveyo-fetch: %s names the sign-in provider \"%s\", which Conveyo does not know\n",
                    whoText.c_str(), name);
        else
            fprintf(stderr,
                    "conveyo-fetch: %s signs in with a password, not with Microsoft or Google; choose the\n"
                    "sign-in in its settings in the desktop program first\n",
                    whoText.c_str());
        return 2;
    }
    // sa_flags stays zero, so there is no SA_RESTART: a blocking read at a prompt is interrupted,
    // fgets fails, and readLine returns false.
    struct sigaction sa = {};
    sa.sa_handler = cancelSignIn;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The client id is settled before any request goes to the provider.
    if (int rc = takeClientId(*p, clientId); rc != 0) return rc;

    OAuthDevice d;
    OAuthTokens t;
    std::string err;
    // Fills d with the verification address and user code printed below.
    if (oauth_deviceStart(*p, &signInCancel, &d, &err) < 0) {
        fprintf(stderr, "conveyo-fetch: signing in with %s failed: %s\n", p->name, err.c_str());
        return 1;
    }
    printf("To sign in, open %s and enter the code %s.\n", d.verificationUri.c_str(), d.userCode.c_str());
    if (!d.completeUri.empty()) printf("(Or open %s, which holds the code.)\n", d.completeUri.c_str());
    printf("Waiting for the sign-in to %s ...\n", p->name);
    fflush(stdout);
    // Waits until the user has entered the code or the cancel flag is set.
    if (oauth_devicePoll(*p, &d, &signInCancel, &t, &err) < 0) {
        fprintf(stderr, "conveyo-fetch: signing in with %s failed: %s\n", p->name, err.c_str());
        return 1;
    }
    // The slot is -1 for the SMTP server, as chosen above.
    if (prefs_saveToken(slot, t.refreshToken.c_str()) < 0) {
        fprintf(stderr, "conveyo-fetch: signed in, but the sign-in could not be stored in %s\n",
                settingsFile.c_str());
        return 1;
    }
    printf("Signed in: %s forwards with this sign-in from now on.\n", slot == -1 ? "the SMTP server" : who);
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    // Done before anything is read, so a crash cannot dump passwords or tokens to disk; a failure
    // is only a warning.
    if (coreDumps_off() < 0)
        fprintf(stderr, "conveyo-fetch: core dumps could not be turned off: %s\n", strerror(errno));
    bool quiet = false;
    bool watch = false;
    const char* signInWho = nullptr;
    const char* clientId = nullptr;
    // --help and --version answer at once, even with other arguments after them.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            // Appends where this user's passwords are kept to the fixed usage text.
            printf("\nFor this user: %s\n", prefs_secretsWhereSaved().c_str());
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("conveyo-fetch (%s) %s\n", productName, productVersion);
            return 0;
        }
        if (strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
            continue;
        }
        if (strcmp(argv[i], "--watch") == 0) {
            watch = true;
            continue;
        }
        // An option that needs a value but comes last falls through to "unknown argument".
        if (strcmp(argv[i], "--sign-in") == 0 && i + 1 < argc) {
            signInWho = argv[++i];
            continue;
        }
        // An empty --client-id value is rejected the same way.
        if (strcmp(argv[i], "--client-id") == 0 && i + 1 < argc && *argv[i + 1]) {
            clientId = argv[++i];
            continue;
        }
        if (strcmp(argv[i], "--lock-wait") == 0 && i + 1 < argc) {
            // Writes the wait straight into runLockWaitMs.
            if (!parseSeconds(argv[++i], &runLockWaitMs)) {
                fprintf(stderr,
                        "conveyo-fetch: --lock-wait takes a number of seconds from 0 to 86400, not \"%s\"\n",
                        argv[i]);
                return 2;
            }
            continue;
        }
        fprintf(stderr, "conveyo-fetch: unknown argument \"%s\"\n\n%s", argv[i], kUsage);
        return 2;
    }
    // The combinations are checked only after every argument has been parsed.
    if (watch && signInWho) {
        fprintf(stderr, "conveyo-fetch: --watch does not go with --sign-in\n\n%s", kUsage);
        return 2;
    }
    if (clientId && !signInWho) {
        fprintf(stderr, "conveyo-fetch: --client-id goes with --sign-in\n\n%s", kUsage);
        return 2;
    }
    // Set after parsing, so log dates and strerror texts follow the user's locale.
    setlocale(LC_ALL, "");
    // Line-buffered stdout shows each line at once when the output goes to a pipe or a log file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    InitGlobals();
    worker_setModules(kModules);
    trace_setFolders(folders_desktop(), folders_appData());
    const char* traceEnv = getenv("CONVEYO_TRACE");
    // Only the exact value "1" turns tracing on.
    if (traceEnv && strcmp(traceEnv, "1") == 0) traceOn = 1;
    traceLabel = "Fetch.main";
    trace("%s %s (conveyo-fetch)", productName, productVersion);

    std::string path = settings_path();
    if (access(path.c_str(), R_OK) != 0) {
        // errno is saved before fprintf, which may change it.
        int err = errno;
        fprintf(stderr,
                "conveyo-fetch: cannot read the settings file %s: %s\n"
                "Set up the accounts and the SMTP server in the desktop program first, or\n"
                "point XDG_CONFIG_HOME at the folder that holds Harwick/Conveyo.conf.\n",
                path.c_str(), strerror(err));
        FreeGlobals();
        return 2;
    }
    int problems = prefs_load();
    if (problems > 0)
        fprintf(stderr, "conveyo-fetch: %d problem(s) in %s were skipped (see the trace log)\n", problems,
                path.c_str());
    // Runs before the SMTP host check, so a sign-in works while no SMTP host is set.
    if (signInWho) {
        int rc = signIn(signInWho, clientId, path);
        FreeGlobals();
        return rc;
    }
    if (!globals.prefs_SMTPHost || !*globals.prefs_SMTPHost) {
        fprintf(stderr,
                "conveyo-fetch: SMTP Host not defined.\n"
                "In order to send mail, an SMTP Host needs to be specified in the Preferences\n"
                "dialog (value \"SMTPHost\" in %s).\n",
                path.c_str());
        FreeGlobals();
        return 2;
    }
    globals.indexPath = MailIndex_path();

    ConsoleBridge out(stdout, quiet);
    // Routes the engine's status texts, alerts and log entries to the console object until it is
    // unset below.
    bridge_set(&out);

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Blocked before the worker is created so the thread inherits the mask; signalfd then reads
    // both signals instead of handlers interrupting the worker's network waits.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    int sigFd = signalfd(-1, &sigs, SFD_CLOEXEC);
    int doneFd = eventfd(0, EFD_CLOEXEC);
    // Without either descriptor, waitForWorker cannot run, so the program gives up with status 1
    // before starting the worker.
    if (sigFd < 0 || doneFd < 0) {
        fprintf(stderr, "conveyo-fetch: %s\n", strerror(errno));
        FreeGlobals();
        return 1;
    }

    // What the shell does to start a timer run.
    globals.stopRequest = 0;
    globals.autoRun = 1;
    globals.threadRunning = 1;
    // out is captured by reference; waitForWorker joins the thread before out can go out of scope.
    std::thread worker([doneFd, watch, quiet, &out] {
        if (watch)
            watchLoop(out, quiet);
        else
            MainThread_Run();
        // Adding 1 to the eventfd counter makes it readable, which wakes the poll in
        // waitForWorker.
        uint64_t one = 1;
        if (write(doneFd, &one, sizeof one) < 0) {
        }
    });
    waitForWorker(worker, sigFd, doneFd);
    close(sigFd);
    close(doneFd);
    // A watch printed the summary of each pass; a line a stop left open ends.
    if (watch)
        out.flush();
    else
        printSummary(out, quiet, true);
    // Unset before the globals are freed, so nothing reaches the console object afterwards.
    bridge_set(nullptr);

    // Accounts whose record could not be read were never tried: the run did
    // not do what the settings ask for.
    for (const std::string& name : prefs_undecodedAccounts())
        fprintf(stderr,
                "conveyo-fetch: the account stored as \"%s\" in %s cannot be read and was not "
                "forwarded; set it up again in the desktop program.\n",
                name.c_str(), path.c_str());
    // A signal or the engine's own user stop both count as stopped.
    bool stopped = globals.stopRequest.load() == 1 || threadState.userStopped;
    int rc = (stopped || threadState.failedAccounts > 0 || threadState.startFailed ||
              !prefs_undecodedAccounts().empty())
                 ? 1
                 : 0;
    // A busy data folder overrides every other status with 3.
    if (threadState.lockBusy) rc = 3;
    // A watch ends by a signal, as a service is stopped.
    if (watch && !threadState.startFailed && prefs_undecodedAccounts().empty()) rc = 0;

    FreeGlobals();
    // The memory report is written only with tracing on, after the globals are freed.
    if (traceOn) mem_report();
    return rc;
}
