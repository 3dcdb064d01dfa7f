// SPDX-License-Identifier: MIT
// The forwarder's bookkeeping against a transport that breaks on purpose:
// whatever happens to the connection, every record arrives, and the state
// ends at the last record of each file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "forward.h"
#include "forward_state.h"

namespace {

using trelvo_fwd::forwarder;

// What the collector keeps, shared with the test (read after finish()).
struct collector {
    std::vector<std::string> stored;
    int connects = 0;
};

// A RELP-like transport: at most `window` messages unconfirmed, a broken
// connection keeps its copies and resends them on connect (as librelp's
// reconnect does), and the collector loses what it had not confirmed.
class fake_transport final : public trelvo_fwd::transport {
  public:
    fake_transport(collector &c, size_t window, int break_at_send, bool fail_first_confirm)
        : c_(c), window_(window), break_at_(break_at_send), fail_confirm_(fail_first_confirm) {}

    bool connect(std::string &) override {
        ++c_.connects;
        connected_ = true;
        for (const std::string &m : unconfirmed_) c_.stored.push_back(m);
        return true;
    }
    bool send(std::string_view m) override {
        if (!connected_) return false;
        if (++sends_ == break_at_) {
            lose_unconfirmed();
            connected_ = false;
            return false;
        }
        c_.stored.emplace_back(m);
        unconfirmed_.emplace_back(m);
        ++taken_;
        while (unconfirmed_.size() > window_) unconfirmed_.pop_front();
        confirmed_ = taken_ - unconfirmed_.size();
        return true;
    }
    bool push() override { return connected_; }
    bool confirm_all() override {
        connected_ = false;
        if (fail_confirm_) {
            fail_confirm_ = false;
            lose_unconfirmed();
            unconfirmed_.clear();  // the copies went with the session
            taken_ = confirmed_;
            return false;
        }
        unconfirmed_.clear();
        confirmed_ = taken_;
        return true;
    }
    void abandon() override {}
    bool open() const override { return connected_; }
    std::string last_error() const override { return "broken on purpose"; }

  private:
    void lose_unconfirmed() {
        for (size_t i = 0; i < unconfirmed_.size() && !c_.stored.empty(); ++i) c_.stored.pop_back();
    }

    collector &c_;
    size_t window_;
    int break_at_;
    bool fail_confirm_;
    bool connected_ = false;
    int sends_ = 0;
    std::deque<std::string> unconfirmed_;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct scenario {
    std::string name;
    int break_at_send;  // -1: never
    bool fail_first_confirm;
    int pause_ms;  // between the two halves of the records
};

class Forwarder : public testing::TestWithParam<scenario> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelvo-forwarder-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(pipe(wake_), 0);
    }
    void TearDown() override {
        unlink((dir_ + "/state").c_str());
        rmdir(dir_.c_str());
        close(wake_[0]);
        close(wake_[1]);
    }
    std::string dir_;
    int wake_[2];
};

TEST_P(Forwarder, EveryRecordArrivesAndTheStateEndsAtTheLastOne) {
    const scenario &s = GetParam();
    collector c;
    trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
    std::string state = dir_ + "/state";
    forwarder f(std::make_unique<fake_transport>(c, 4, s.break_at_send, s.fail_first_confirm), ctx,
                "fake", state, wake_[1]);
    std::string error;
    ASSERT_TRUE(f.load_state(error)) << error;
    EXPECT_EQ(f.start_offset(1, 10, "/tmp/a.2.txt"), 0u);
    EXPECT_EQ(f.start_offset(1, 11, "/tmp/b.2.txt"), 0u);
    f.files_listed();
    f.start();

    std::vector<std::string> texts;
    std::set<std::string> expected;
    uint64_t end[2] = {0, 0};
    constexpr int records = 60;
    for (int i = 0; i < records; ++i) {
        if (i == records / 2) std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
        int file = i % 2;
        trelvo_cat::record r;
        r.file_id = {1, static_cast<ino_t>(10 + file)};
        r.file = file == 0 ? "/tmp/a.2.txt" : "/tmp/b.2.txt";
        r.seconds = 1797959629;
        r.micros = static_cast<uint32_t>(i);
        r.pid = 5;
        r.tid = static_cast<uint64_t>(6 + file);
        r.tag = "t";
        std::string message = "record " + std::to_string(i);
        r.message = message;
        r.begin = end[file];
        r.end = end[file] += 40;
        std::string m;
        trelvo_fwd::append_syslog_message(m, ctx, r);
        expected.insert(m);
        while (!f.offer(r)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(f.finish(now_ms() + 5000));

    std::set<std::string> got(c.stored.begin(), c.stored.end());
    EXPECT_EQ(got, expected);
    EXPECT_LE(c.stored.size(), expected.size() + 4);  // twice: at most a window
    std::vector<trelvo_fwd::file_position> positions;
    ASSERT_TRUE(trelvo_fwd::read_state(state, positions, error)) << error;
    ASSERT_EQ(positions.size(), 2u);
    for (const auto &p : positions) EXPECT_EQ(p.offset, end[p.inode - 10]) << p.name;
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, Forwarder,
    testing::Values(scenario{"none", -1, false, 0},
                    // librelp keeps its copies across the break and resends them.
                    scenario{"send_breaks", 23, false, 0},
                    // Closing to confirm fails: the forwarder resends from its own.
                    scenario{"confirm_fails", -1, true, 1200}, scenario{"both", 41, true, 1200}),
    trelvo_test::case_name{});

}  // namespace
