// SPDX-License-Identifier: MIT
// Several collectors: the order each host prefers them in, the failover's
// bookkeeping, and the transport that switches between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "collectors.h"

namespace {

using trelvo_fwd::failover_state;

std::vector<std::string> hosts(int n) {
    std::vector<std::string> out;
    char name[32];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "dev-%03d", i);
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> urls(int k) {
    std::vector<std::string> out;
    for (int i = 0; i < k; ++i) out.push_back("relp://collector:" + std::to_string(2514 + i));
    return out;
}

// The URL each host puts first.
std::map<std::string, std::string> first_choices(const std::vector<std::string> &names,
                                                 const std::vector<std::string> &list) {
    std::map<std::string, std::string> out;
    for (const std::string &h : names) out[h] = list[trelvo_fwd::rendezvous_order(h, list)[0]];
    return out;
}

// 1,000 hosts over K collectors: each gets its share within 5 standard
// deviations of a fair draw (a bias of a few percent would show).
TEST(RendezvousOrder, SpreadsAThousandHostsEvenly) {
    for (int k : {2, 3, 4, 5, 8}) {
        std::vector<std::string> list = urls(k);
        std::map<std::string, int> served;
        for (const auto &[h, url] : first_choices(hosts(1000), list)) ++served[url];
        double share = 1000.0 / k, sd = std::sqrt(1000.0 * (1.0 / k) * (1.0 - 1.0 / k));
        ASSERT_EQ(served.size(), static_cast<size_t>(k));
        for (const auto &[url, n] : served)
            EXPECT_LE(std::abs(n - share), 5 * sd) << k << " collectors: " << url << " " << n;
    }
}

// The order is the host's and the URLs', whatever order they are given in.
TEST(RendezvousOrder, DoesNotDependOnTheOrderGiven) {
    std::vector<std::string> list = urls(5), reversed(list.rbegin(), list.rend());
    for (const std::string &h : hosts(50)) {
        std::vector<size_t> a = trelvo_fwd::rendezvous_order(h, list);
        std::vector<size_t> b = trelvo_fwd::rendezvous_order(h, reversed);
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(list[a[i]], reversed[b[i]]) << h;
    }
}

// One collector more: only hosts that now prefer the new one move (about
// 1/(K+1) of them); one fewer: only the removed one's hosts move, each to
// its second choice.
TEST(RendezvousOrder, AddingOrRemovingOneMovesOnlyItsShare) {
    std::vector<std::string> names = hosts(1000);
    for (int k : {2, 4, 7}) {
        std::vector<std::string> before = urls(k), after = urls(k + 1);
        auto was = first_choices(names, before), now = first_choices(names, after);
        int moved = 0;
        for (const std::string &h : names) {
            if (was[h] == now[h]) continue;
            ++moved;
            EXPECT_EQ(now[h], after.back()) << h << " moved between old collectors";
        }
        double share = 1000.0 / (k + 1), sd = std::sqrt(1000.0 / (k + 1) * (1.0 - 1.0 / (k + 1)));
        EXPECT_LE(std::abs(moved - share), 5 * sd) << k << " -> " << k + 1 << ": " << moved;

        // And back: removing the new one puts every host where it was.
        for (const std::string &h : names) {
            std::vector<size_t> order = trelvo_fwd::rendezvous_order(h, after);
            std::string second =
                after[order[0]] == after.back() ? after[order[1]] : after[order[0]];
            EXPECT_EQ(second, was[h]) << h;
        }
    }
}

// ---- the failover's bookkeeping ----

TEST(Failover, AFailedCollectorIsTriedLastUntilItsHoldEnds) {
    failover_state s(3);
    EXPECT_EQ(trelvo_fwd::connect_order(s, 0), (std::vector<size_t>{0, 1, 2}));
    trelvo_fwd::collector_failed(s, 0, 1000);
    EXPECT_EQ(trelvo_fwd::connect_order(s, 1000), (std::vector<size_t>{1, 2, 0}));
    trelvo_fwd::collector_failed(s, 1, 2000);
    EXPECT_EQ(trelvo_fwd::connect_order(s, 2000), (std::vector<size_t>{2, 0, 1}));
    // Serving from 2: no way back before the first hold (30 s) ends.
    EXPECT_EQ(trelvo_fwd::preferred_collector(s, 2, 1000 + 29999), static_cast<size_t>(-1));
    EXPECT_EQ(trelvo_fwd::preferred_collector(s, 2, 1000 + 30000), 0u);
    EXPECT_EQ(trelvo_fwd::connect_order(s, 31000), (std::vector<size_t>{0, 2, 1}));
    EXPECT_EQ(trelvo_fwd::connect_order(s, 32000), (std::vector<size_t>{0, 1, 2}));
}

// A collector that fails each time it is taken back waits twice as long
// each time, up to 5 minutes; a minute of delivery makes it good again.
TEST(Failover, TheHoldDoublesUntilASessionDeliveredForAMinute) {
    failover_state s(2);
    int64_t now = 0;
    std::vector<int64_t> holds;
    for (int i = 0; i < 6; ++i) {
        trelvo_fwd::collector_failed(s, 0, now);
        holds.push_back(s.held_until[0] - now);
        now = s.held_until[0];
        // Taken back, it delivers for a while, then fails again.
        trelvo_fwd::collector_delivered(s, 0, now);
        now += 10000;
        trelvo_fwd::collector_delivered(s, 0, now);
    }
    EXPECT_EQ(holds, (std::vector<int64_t>{30000, 60000, 120000, 240000, 300000, 300000}));
    trelvo_fwd::collector_delivered(s, 0, now + trelvo_fwd::failover_stable_ms);
    now += trelvo_fwd::failover_stable_ms + 1;
    trelvo_fwd::collector_failed(s, 0, now);
    EXPECT_EQ(s.held_until[0] - now, 30000);
}

// While everything else failed too, the held ones are tried in order of
// preference, and those attempts do not lengthen their wait.
TEST(Failover, FailuresWhileHeldLeaveTheHoldAsItWas) {
    failover_state s(2);
    trelvo_fwd::collector_failed(s, 0, 0);
    trelvo_fwd::collector_failed(s, 1, 0);
    EXPECT_EQ(trelvo_fwd::connect_order(s, 100), (std::vector<size_t>{0, 1}));
    for (int64_t t = 100; t < 30000; t += 5000) trelvo_fwd::collector_failed(s, 0, t);
    EXPECT_EQ(s.held_until[0], 30000);
    EXPECT_EQ(trelvo_fwd::connect_order(s, 30000), (std::vector<size_t>{0, 1}));
    // Left on purpose (the forwarder went back): no failure.
    trelvo_fwd::collector_delivered(s, 1, 40000);
    trelvo_fwd::collector_left(s, 1);
    EXPECT_EQ(s.delivering_since[1], -1);
}

// Every collector held: the one whose hold ends first is tried first, and
// one that just failed (again, while held) goes after those that did not.
struct held_case {
    std::string name;
    std::vector<int64_t> holds;  // each one's next hold (a longer one failed before)
    std::vector<std::pair<size_t, int64_t>> failures;  // collector, when
    int64_t now;
    std::vector<size_t> order;
};

class HeldOrder : public testing::TestWithParam<held_case> {};

TEST_P(HeldOrder, TheHoldThatEndsFirstThenThoseThatDidNotJustFail) {
    const held_case &c = GetParam();
    failover_state s(c.holds.size());
    s.hold = c.holds;
    for (auto [i, at] : c.failures) trelvo_fwd::collector_failed(s, i, at);
    EXPECT_EQ(trelvo_fwd::connect_order(s, c.now), c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Failover, HeldOrder,
    testing::Values(
        // The first choice failed often (a hold of 4 min), the second once.
        held_case{"the_shorter_hold_first", {240000, 30000}, {{0, 0}, {1, 1000}}, 2000, {1, 0}},
        held_case{"in_order_of_their_ends",
                  {30000, 30000, 30000},
                  {{2, 0}, {0, 1000}, {1, 2000}},
                  3000,
                  {2, 0, 1}},
        // The first choice takes sessions and breaks them: tried while
        // held, it fails again, and the second goes first.
        held_case{"one_that_just_failed_goes_last",
                  {30000, 30000},
                  {{0, 0}, {1, 1000}, {0, 2000}},
                  2000,
                  {1, 0}},
        held_case{
            "and_again", {30000, 30000}, {{0, 0}, {1, 1000}, {0, 2000}, {1, 3000}}, 3000, {0, 1}},
        // One not held comes before every held one.
        held_case{"free_first", {30000, 30000, 30000}, {{0, 0}, {1, 1000}}, 2000, {2, 0, 1}}),
    trelvo_test::case_name{});

// ---- the transport over several collectors ----

// Connections to a collector that hangs: each waits until the test answers
// it (bounded: only a hang of the code under test runs into the bound).  A
// connection from the sender's own thread would stall its delivery, so it
// is noted and given up at once.
struct hanging_connects {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id sender = std::this_thread::get_id();
    bool on_sender = false;     // a connection was made from the sender's thread
    int begun = 0;              // connections begun
    int answered = 0;           // connections answered
    std::vector<bool> answers;  // whether the k-th takes a session

    bool wait_for_answer() {
        std::unique_lock<std::mutex> lock(m);
        if (std::this_thread::get_id() == sender) {
            on_sender = true;
            return false;
        }
        int k = begun++;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered > k; });
        return answered > k && answers[static_cast<size_t>(k)];
    }
    bool wait_begun(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return begun >= n; });
    }
    int begun_now() {
        std::lock_guard<std::mutex> lock(m);
        return begun;
    }
    void answer() {
        std::lock_guard<std::mutex> lock(m);
        ++answered;
        cv.notify_all();
    }
};

// A member that keeps what it was sent; it can refuse connections and
// break after a number of messages, losing what it had not confirmed (it
// confirms every `window` messages).
struct member_log {
    std::vector<std::string> stored;
    bool refuse = false;
    int break_after = -1;  // messages into a session; -1: never
    int connects = 0;
    hanging_connects *hang = nullptr;  // its connections hang until answered
};

class member final : public trelvo_fwd::transport {
  public:
    member(member_log &log, uint64_t window) : log_(log), window_(window) {}
    bool connect(std::string &error) override {
        ++log_.connects;
        taken_ = confirmed_;
        in_session_ = 0;
        up_ = !log_.refuse && (log_.hang == nullptr || log_.hang->wait_for_answer());
        if (!up_) error = log_.refuse ? "refused on purpose" : "timed out on purpose";
        return up_;
    }
    bool send(std::string_view m) override {
        if (!up_) return false;
        if (log_.break_after >= 0 && in_session_ == log_.break_after) {
            log_.stored.resize(log_.stored.size() - static_cast<size_t>(taken_ - confirmed_));
            taken_ = confirmed_;
            up_ = false;
            return false;
        }
        ++in_session_;
        log_.stored.emplace_back(m);
        if (++taken_ - confirmed_ >= window_) confirmed_ = taken_;
        return true;
    }
    bool push() override { return up_; }
    bool confirm_all() override {
        if (!up_) return taken_ == confirmed_;
        confirmed_ = taken_;
        return true;
    }
    void abandon() override {}
    bool open() const override { return up_; }
    std::string last_error() const override { return "broken on purpose"; }

  private:
    member_log &log_;
    uint64_t window_;
    bool up_ = false;
    int in_session_ = 0;
};

// Sends messages "0".."count-1" as the forwarder does: after a break,
// connect again and resend from taken() + 1.
void send_all(trelvo_fwd::transport &t, int count) {
    std::string error;
    for (int attempts = 0; attempts < 100 && t.confirmed() < static_cast<uint64_t>(count);
         ++attempts) {
        if (!t.open() && !t.connect(error)) continue;
        bool ok = true;
        for (auto i = t.taken(); ok && i < static_cast<uint64_t>(count); ++i)
            ok = t.send(std::to_string(i));
        if (ok) t.confirm_all();
    }
}

struct switch_case {
    const char *name;
    bool first_refuses;   // the preferred collector refuses from the start
    int first_breaks_at;  // or breaks this far into its session
};

class CollectorSet : public testing::TestWithParam<switch_case> {};

// What the first collector lost goes to the second: every message arrives,
// each once at the collector that confirmed it.
TEST_P(CollectorSet, ResendsWhatTheFailedOneHadNotConfirmed) {
    const switch_case &c = GetParam();
    member_log a, b;
    a.refuse = c.first_refuses;
    a.break_after = c.first_breaks_at;
    std::vector<trelvo_fwd::collector> members;
    members.push_back({"relp://a:1", std::make_unique<member>(a, 8)});
    members.push_back({"relp://b:1", std::make_unique<member>(b, 8)});
    auto set = trelvo_fwd::make_collector_set(std::move(members));
    send_all(*set, 100);
    EXPECT_EQ(set->confirmed(), 100u);
    std::vector<std::string> all = a.stored;
    all.insert(all.end(), b.stored.begin(), b.stored.end());
    std::sort(all.begin(), all.end());
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) want.push_back(std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    EXPECT_EQ(set->name(), "relp://b:1");
    EXPECT_FALSE(b.stored.empty());
}

INSTANTIATE_TEST_SUITE_P(Switches, CollectorSet,
                         testing::Values(switch_case{"refused_from_the_start", true, -1},
                                         switch_case{"broken_after_a_window", false, 13},
                                         switch_case{"broken_before_any_answer", false, 3}),
                         trelvo_test::case_name{});

// Nobody takes a session: one error naming each, then the first comes back.
TEST(CollectorSet, SaysEveryCollectorsReasonWhenNoneTakesASession) {
    member_log a, b;
    a.refuse = b.refuse = true;
    std::vector<trelvo_fwd::collector> members;
    members.push_back({"relp://a:1", std::make_unique<member>(a, 8)});
    members.push_back({"relp://b:1", std::make_unique<member>(b, 8)});
    auto set = trelvo_fwd::make_collector_set(std::move(members));
    std::string error;
    EXPECT_FALSE(set->connect(error));
    EXPECT_EQ(error, "refused on purpose; relp://b:1: refused on purpose");
    EXPECT_EQ(set->name(), "relp://a:1");
    a.refuse = false;
    // Both held now: tried in order of preference all the same.
    EXPECT_TRUE(set->connect(error));
    EXPECT_EQ(set->name(), "relp://a:1");
}

// The time the collector set goes by in the way back's tests.
int64_t fake_now_ms = 0;
int64_t fake_clock() {
    return fake_now_ms;
}

// Hands `n` more messages over and has them confirmed.
bool deliver(trelvo_fwd::transport &t, int n) {
    bool ok = true;
    for (int i = 0; ok && i < n; ++i) ok = t.send(std::to_string(t.taken()));
    return ok && t.push() && t.confirm_all();
}

struct way_back_case {
    const char *name;
    std::vector<bool> probes;  // whether each probe of the first choice takes a session
};

class WayBack : public testing::TestWithParam<way_back_case> {};

// The first choice's hold ends while the second delivers, and its
// connections hang: the second goes on confirming messages while the first
// is probed, a probe that fails holds it again (said once), and the switch
// comes once a probe took a session.  Every message arrives once.
TEST_P(WayBack, DeliveryGoesOnWhileTheFirstChoiceIsProbed) {
    const way_back_case &c = GetParam();
    hanging_connects hang;
    hang.answers = c.probes;
    member_log a, b;
    a.refuse = true;
    std::vector<trelvo_fwd::collector> members;
    members.push_back({"relp://a:1", std::make_unique<member>(a, 8)});
    members.push_back({"relp://b:1", std::make_unique<member>(b, 8)});
    fake_now_ms = 1000;
    testing::internal::CaptureStderr();
    auto set = trelvo_fwd::make_collector_set(std::move(members), fake_clock);
    std::string error;
    ASSERT_TRUE(set->connect(error)) << error;
    ASSERT_EQ(set->name(), "relp://b:1");
    ASSERT_TRUE(deliver(*set, 8));
    a.refuse = false;
    a.hang = &hang;
    fake_now_ms += trelvo_fwd::failover_first_hold_ms;
    int64_t failed_at = -1;  // when the last probe was answered with a failure
    for (size_t k = 0; k < c.probes.size(); ++k) {
        SCOPED_TRACE("probe " + std::to_string(k));
        // Pushes (a second apart) until the next probe begins: the last
        // one's answer is taken in at some push, its hold runs from there.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (hang.begun_now() == static_cast<int>(k) &&
               std::chrono::steady_clock::now() < deadline) {
            fake_now_ms += 1000;
            ASSERT_TRUE(deliver(*set, 1));
            ASSERT_FALSE(hang.on_sender) << "the sender itself waits for the first choice";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(hang.wait_begun(static_cast<int>(k) + 1));
        if (failed_at >= 0) {
            EXPECT_GE(fake_now_ms - failed_at, 2 * trelvo_fwd::failover_first_hold_ms);
        }
        // While it hangs, the second one confirms message after message.
        for (int i = 0; i < 3; ++i) {
            uint64_t before = set->confirmed();
            fake_now_ms += 1000;
            ASSERT_TRUE(deliver(*set, 8));
            EXPECT_EQ(set->confirmed(), before + 8);
            EXPECT_EQ(set->name(), "relp://b:1");
        }
        hang.answer();
        if (!c.probes[k]) failed_at = fake_now_ms;
    }
    // Once the last probe's answer is in, the next push goes back.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (set->name() != "relp://a:1" && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(deliver(*set, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(set->name(), "relp://a:1");
    ASSERT_TRUE(deliver(*set, 8));
    std::string said = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1))
            ++n;
        return n;
    };
    bool failed = std::count(c.probes.begin(), c.probes.end(), false) != 0;
    EXPECT_EQ(count("relp://a:1: timed out on purpose; still forwarding to relp://b:1"),
              failed ? 1u : 0u)
        << said;
    EXPECT_EQ(count("relp://a:1 takes sessions again"), 1u) << said;
    std::vector<std::string> all = a.stored;
    all.insert(all.end(), b.stored.begin(), b.stored.end());
    std::sort(all.begin(), all.end());
    std::vector<std::string> want;
    for (uint64_t i = 0; i < set->confirmed(); ++i) want.push_back(std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    EXPECT_FALSE(a.stored.empty());
}

INSTANTIATE_TEST_SUITE_P(Collectors, WayBack,
                         testing::Values(way_back_case{"answered", {true}},
                                         way_back_case{"failed_then_answered", {false, true}},
                                         way_back_case{"failed_twice_said_once",
                                                       {false, false, true}}),
                         trelvo_test::case_name{});

// ---- the same collector twice ----

struct repeat_case {
    std::string name;
    std::vector<std::string> urls;
    std::vector<std::vector<std::string>> endpoints;
    std::vector<std::string> said;  // "INDEX=SAME_AS[ ENDPOINT]" for each repeat
};

class Repeated : public testing::TestWithParam<repeat_case> {};

// The same URL twice, or two names with an address and port in common, is
// one collector; names that do not resolve (yet) are told by their URLs.
TEST_P(Repeated, TheSameCollectorTwiceIsOne) {
    const repeat_case &c = GetParam();
    std::vector<std::string> said;
    for (const auto &r : trelvo_fwd::repeated_collectors(c.urls, c.endpoints))
        said.push_back(std::to_string(r.index) + "=" + std::to_string(r.same_as) +
                       (r.endpoint.empty() ? "" : " " + r.endpoint));
    EXPECT_EQ(said, c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, Repeated,
    testing::Values(repeat_case{"distinct",
                                {"relp://a:1", "relp://b:1"},
                                {{"10.0.0.1 port 1"}, {"10.0.0.2 port 1"}},
                                {}},
                    repeat_case{"the_same_url", {"relp://a:1", "relp://a:1"}, {{}, {}}, {"1=0"}},
                    repeat_case{"two_names_one_address",
                                {"relp://a:1", "relp://b:1", "relp://c:1"},
                                {{"10.0.0.1 port 1"},
                                 {"10.0.0.2 port 1"},
                                 {"10.0.0.3 port 1", "10.0.0.1 port 1"}},
                                {"2=0 10.0.0.1 port 1"}},
                    repeat_case{"another_port",
                                {"relp://a:1", "relp://a:2"},
                                {{"10.0.0.1 port 1"}, {"10.0.0.1 port 2"}},
                                {}},
                    // Three times: each repeat names the first.
                    repeat_case{"three_times",
                                {"relp://a:1", "relp://a:1", "relp://b:1"},
                                {{"10.0.0.1 port 1"}, {"10.0.0.1 port 1"}, {"10.0.0.1 port 1"}},
                                {"1=0", "2=0 10.0.0.1 port 1"}}),
    trelvo_test::case_name{});

// What a name resolves to, as the repeats are told by.
TEST(Repeated, EndpointsAreNumericAddressesAndPorts) {
    trelvo_fwd::collector_address where;
    std::string error;
    ASSERT_TRUE(trelvo_fwd::parse_collector("relp://127.0.0.1:2514", where, error)) << error;
    EXPECT_EQ(trelvo_fwd::collector_endpoints(where),
              std::vector<std::string>{"127.0.0.1 port 2514"});
    ASSERT_TRUE(trelvo_fwd::parse_collector("relp://nosuch.invalid:2514", where, error)) << error;
    EXPECT_EQ(trelvo_fwd::collector_endpoints(where), std::vector<std::string>{});
}

}  // namespace
