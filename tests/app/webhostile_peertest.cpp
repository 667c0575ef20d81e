// SPDX-License-Identifier: GPL-3.0-or-later
// conveyo-fetch against hostile start pages of both web-mail stand-ins (their
// start faults): a Basic challenge on the plain-http page, a login form or
// post address naming another host, terminal escapes in a status line. The
// password goes to the login host only (a stand-in lists an Authorization
// header, or a login posted to another host, as a problem), and nothing raw
// reaches the terminal or the history.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "support/fetchrun.h"
#include "support/hotmailstandin.h"

namespace {

struct HostileCase {
    const char* fault;
    int status;
    std::vector<std::string> texts;   // in the output, in this order
};

// What differs between the services.
template <class StandIn>
struct Service;

template <>
struct Service<HotmailStandIn> {
    static constexpr const char* type = "Hotmail";
    static constexpr const char* addr = "hostile@hotmail.com";
    static constexpr const char* user = "hostile@hotmail.com";
    static constexpr const char* msgId = "MSG-1";
    static constexpr const char* stateAfter = "read";   // the last case forwards
    static std::vector<HostileCase> cases() {
        return {
            {"basicauth",
             1,
             {"Message: Login failed for account hostile@hotmail.com.\n",
              "http://mail.live.com asked for a login that Conveyo does not send there: the password goes "
              "only "
              "to https://login.live.com.\n"}},
            {"escstatus", 1, {"Message: Hotmail server returned an error.\n503  ]0;owned  [2J?31mBusy\n"}},
            // The page's own post address is never used: the login goes to the login host.
            {"formelsewhere", 0, {" forwarded ("}},
        };
    }
};

template <>
struct Service<YahooStandIn> {
    static constexpr const char* type = "Yahoo";
    static constexpr const char* addr = "hostile@yahoo.com";
    static constexpr const char* user = "hostile";
    static constexpr const char* msgId = "1_2_3_4";
    static constexpr const char* stateAfter = "unread";
    static std::vector<HostileCase> cases() {
        return {
            {"basicauth",
             1,
             {"Message: Login failed for account hostile@yahoo.com.\n",
              "http://mail.yahoo.com asked for a login that Conveyo does not send there: the password goes "
              "only "
              "to https://login.yahoo.com.\n"}},
            {"formelsewhere",
             1,
             {"Message: Login failed for account hostile@yahoo.com.\n",
              "Login sequence (2) error - the login form would send the password to us.f1.mail.yahoo.com, "
              "not "
              "to login.yahoo.com.\n"}},
            {"escstatus", 1, {"Message: Yahoo server returned an error.\n503  ]0;owned  [2J?31mBusy\n"}},
        };
    }
};

template <class StandIn>
struct HostileStart : FetchRunTest<StandIn> {};

using StandIns = ::testing::Types<HotmailStandIn, YahooStandIn>;
TYPED_TEST_SUITE(HostileStart, StandIns);

TYPED_TEST(HostileStart, NoPasswordLeavesAndNothingRawReachesTheTerminal) {
    using S = Service<TypeParam>;
    TypeParam& peer = this->peer;
    FetchAccount a;
    a.addr = S::addr;
    a.user = S::user;
    a.pass = "pw & \"secret\"";
    a.type = S::type;
    peer.account(a.addr, a.pass, {{"generation", "classic"}});
    peer.message(a.addr, 1, S::msgId, sampleMessage("hostile", 700));
    this->set.extra = {{"ConnectTo", peer.connectTo()}};
    this->set.accounts = {a};
    this->home.write(this->set);
    for (const HostileCase& c : S::cases()) {
        SCOPED_TRACE(c.fault);
        peer.startFaults(c.fault);
        auto r = this->home.run();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(missingInOrder(r.out, c.texts), "") << r.out;
        for (char raw : {'\x1b', '\x07', '\x9b'}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
        EXPECT_EQ(peer.problems(), "");
    }
    EXPECT_EQ(peer.state(a.addr, S::msgId), S::stateAfter);
    std::string history = readFile(this->home.data + "/Conveyo/Conveyo History");
    EXPECT_TRUE(has(history, std::string("\tFailed: ") + S::type +
                                 " server returned an error. 503 ]0;owned [2J?31mBusy\n"))
        << history;
}

}   // namespace
