// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/helptext.h"

namespace {

// One help id and its popup text. The texts are string literals, so the pointers HelpText hands
// out stay valid for the whole run.
struct HelpEntry {
    // Compared by plain equality. Each id appears only once in kHelp, so the order of the rows
    // never decides which text is found.
    uint32_t id;
    const char* text;
};

// One row per help id used by the windows and dialogs.
constexpr HelpEntry kHelp[] = {
    // Main window
    {2000,
     "The e-mail account that Conveyo is working on. It reads \"None\" while no mail is being forwarded."},
    {2010,
     "What Conveyo is doing right now. Until an e-mail account is set up it asks you to add one in the "
     "Preferences. When automatic forwarding is on, the time of the next check is shown in brackets."},
    {2020,
     "Get Mail checks every enabled account and forwards the new messages. While mail is being forwarded the "
     "button reads Stop: press it to end the run after the current step."},
    // Log window
    {2800,
     "Problems met while Conveyo checked mail automatically, with the date and time and what Conveyo did "
     "about each. Only the last 21 entries are kept."},
    // Preferences
    {2100,
     "The name of the outgoing mail (SMTP) server that sends the forwarded messages on, usually the one your "
     "Internet provider gives you. Add \":\" and a port number when the server does not listen on port 25."},
    {2105,
     "Opens the SMTP options: a secure connection, authentication with a user name and password, the mail "
     "format check and a From account."},
    {2110,
     "The e-mail accounts that Conveyo collects mail from, each with the address the mail is forwarded to. "
     "Accounts are checked from top to bottom; drag a row to change the order. Accounts shown in gray are "
     "disabled."},
    {2120, "Adds a new e-mail account to the list."},
    {2130, "Adds a new e-mail account. Conveyo holds at most 20 accounts; delete one to add another."},
    {2140, "Changes the account selected in the list. A double click on a row does the same."},
    {2150, "Changes the account selected in the list. Select an account first."},
    {2160, "Removes the selected account from the list. The change is kept only when you press OK."},
    {2170, "Removes the selected account from the list. Select an account first."},
    {2180,
     "The address that mail is forwarded to when an account has no forward-to address of its own. Separate "
     "several addresses with commas."},
    {2190,
     "When checked, Conveyo checks all accounts by itself at the interval below. Problems met during those "
     "checks are written to the log window instead of being shown."},
    {2200,
     "How many minutes pass between the starts of two automatic checks: a number from 10 to 9999. Left "
     "empty, it is 15."},
    {2210, "Saves the settings and closes the dialog."},
    {2220, "Closes the dialog without saving any change."},
    {2230,
     "When checked, Conveyo starts by itself when you log in to your desktop, with its windows hidden in the "
     "tray (shown where the desktop has no tray). The change is made when you press OK."},
    {2240,
     "When checked, Conveyo tells you on the desktop when a check has forwarded mail, and when an automatic "
     "check met a failing account. A click on the message opens the history."},
    {2250,
     "When checked, Conveyo keeps a connection open to each enabled IMAP account whose server offers IDLE, "
     "and forwards new mail within seconds of its arrival. The automatic checks still read every account."},
    // Account dialog
    {2300,
     "The kind of account. POP and IMAP work with any mail server; the other types fill in the server and "
     "the security settings of their service. Outlook (Outlook.com, Hotmail, Microsoft 365), Gmail IMAP, "
     "Yahoo IMAP and iCloud collect mail over IMAP; Hotmail, MSN and Yahoo are the older web-mail types."},
    {2310, "The e-mail address of the account, for example name@example.com."},
    {2320,
     "The user name that the mail server expects at login. Left empty, the part of the address before the "
     "\"@\" is used."},
    {2325,
     "How the account signs in: with a password, or with a Microsoft or Google account in your web browser "
     "(OAuth 2.0). Outlook.com and Microsoft 365 only take a Microsoft sign-in; Gmail takes a Google sign-in "
     "or an app password."},
    {2327,
     "Opens the provider's sign-in page in your web browser. Once you have signed in and allowed Conveyo "
     "to read your mail, the account is signed in; Conveyo keeps the sign-in and renews it by itself."},
    {2330,
     "The password of the account. Yahoo and iCloud want an app password, made in the provider's account "
     "security settings, not the password you use on the web. The Preferences say where it is kept."},
    {2340,
     "The name of the POP or IMAP server of this account. Add \":\" and a port number when the server uses "
     "another port than the usual one."},
    {2345,
     "How the connection to the mail server is secured. SSL/TLS is secure from the first byte (ports 995 and "
     "993); STARTTLS secures a plain connection before the login (ports 110 and 143) and stops when the "
     "server does not offer it. The server's certificate is checked. None sends everything in plain text; a "
     "Microsoft or Google sign-in needs SSL/TLS or STARTTLS."},
    {2347,
     "Changes this account to the type that collects the service's mail today. Sign in or enter an app "
     "password, then press OK."},
    {2350,
     "The address this account's mail is forwarded to. \"(default)\" uses the default forward-to address of "
     "the Preferences. Separate several addresses with commas."},
    {2360,
     "Leaves the messages on the server after they were forwarded. Conveyo remembers which ones it has "
     "already forwarded. When unchecked, forwarded messages are deleted from the server."},
    {2362,
     "Gmail accounts decide themselves what happens to collected mail (in Gmail's own settings), so this "
     "choice is not available for them."},
    {2365,
     "Only enabled accounts are checked. Uncheck this to skip the account for a while without deleting it."},
    {2370, "Puts the account into the list. The settings are saved when you press OK in the Preferences."},
    {2380, "Closes the dialog without changing the account list."},
    // About box
    {2600, "The name and version of Conveyo and how to reach its maker. Click a link to open it."},
    {2620, "Closes the About box."},
    // SMTP options
    {2700,
     "How the connection to the SMTP server is secured. SSL/TLS is secure from the first byte (port 465); "
     "STARTTLS secures a plain connection before the login (port 587) and stops when the server does not "
     "offer it. The server's certificate is checked. A Microsoft or Google sign-in needs SSL/TLS or "
     "STARTTLS."},
    {2705,
     "Choose Login when your SMTP server asks for a user name and password before it sends mail, a Microsoft "
     "or Google account to sign in with OAuth 2.0 (Outlook.com, Microsoft 365, Gmail); otherwise None."},
    {2715,
     "Opens the provider's sign-in page in your web browser for the user name above. Conveyo keeps the "
     "sign-in and renews it by itself."},
    {2710, "The user name for the SMTP server's login."},
    {2720, "The password for the SMTP server's login."},
    {2730,
     "When checked, every forwarded message is checked on its way: malformed address headers are repaired "
     "and over-long lines are broken, so that strict servers accept it."},
    {2740,
     "The sender address given to the SMTP server. Leave it empty unless your server only sends mail from "
     "one particular account."},
    {2750, "Keeps these options and returns to the Preferences."},
    {2760, "Returns to the Preferences without changing the options."},
};

}   // namespace

// Scans kHelp from the top and returns the text of the row whose id matches. The rows are grouped
// by window, not sorted by id (2800 comes before 2100, and 2715 before 2710), so the lookup has to
// stay a linear scan; a binary search over this table would miss entries. Any id without a row, 0
// included, gives null.
const char* HelpText(uint32_t id) {
    for (const HelpEntry& e : kHelp)
        if (e.id == id) return e.text;
    // Callers get null rather than a placeholder, so they can tell that a text is missing and show
    // HelpText_missing in its place.
    return nullptr;
}

// A fixed literal: the same pointer on every call, never to be freed, and independent of the help
// id asked for.
const char* HelpText_missing() { return "No help is available for this item."; }
