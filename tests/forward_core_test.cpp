// SPDX-License-Identifier: MIT
// The forwarder's bookkeeping against a transport that breaks on purpose:
// whatever happens to the connection, every record arrives, and the state
// ends at the last record of each file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "collectors.h"
#include "forward.h"
#include "record.h"
#include "rfc5424.h"
#include "state.h"

namespace {

using trelvo_fwd::forwarder;

// What the collector keeps, shared with the test (read after finish()).
struct collector {
    std::vector<std::string> stored;
    std::atomic<int> connects{0};  // read by the test while the sender connects
};

// A windowed transport: at most `window` messages unconfirmed, a broken
// connection keeps its copies and resends them on connect (as the
// interface lets a transport do), confirming closes the connection, and
// the collector loses what it had not confirmed.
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
        // Half-way, a rotation renames a: its messages name the new file.
        r.file = file == 1 ? "/tmp/b.2.txt" : i < records / 2 ? "/tmp/a.2.txt" : "/tmp/a.1.txt";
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
        trelvo_fwd::append_syslog_message(m, ctx, r, r.owner);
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
                    // The transport keeps its copies across the break and resends them.
                    scenario{"send_breaks", 23, false, 0},
                    // Confirming fails, the copies lost: the forwarder resends from its own.
                    scenario{"confirm_fails", -1, true, 1200}, scenario{"both", 41, true, 1200}),
    trelvo_test::case_name{});

// ---- a restart with --state meets the files again ----

constexpr uid_t other_user = 65534;  // nobody
const std::string log_path = "/tmp/trelvo_pid5_tid6.2.txt";
const std::string state_path = "/tmp/state";

std::string record_line(int i) {
    return "17979596" + std::to_string(10 + i) + ".208483 pid:5 tid:6 t: record " +
           std::to_string(i) + "\n";
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Hands the lines of the file over as the reader would, from `from` on
// (up to `upto`).
void offer_file(forwarder &f, const std::string &path, size_t from, size_t upto = SIZE_MAX) {
    std::string text = trelvo_test::read_file(path);
    struct stat st = stat_of(path);
    for (size_t begin = from; begin < std::min(upto, text.size());) {
        size_t end = text.find('\n', begin) + 1;
        std::string_view line(text.data() + begin, end - begin);
        trelvo_cat::header h;
        ASSERT_TRUE(trelvo_cat::parse_header(line.substr(0, line.size() - 1), &h)) << line;
        trelvo_cat::record r;
        r.file_id = {st.st_dev, st.st_ino};
        r.owner = st.st_uid;
        r.file = path;
        r.begin = begin;
        r.end = end;
        r.text = line;
        trelvo_cat::take_header(r, h);
        r.message = line.substr(h.message_start, line.size() - 1 - h.message_start);
        while (!f.offer(r)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        begin = end;
    }
    f.flush();  // as the reader does once it has delivered what there was
}

struct restart_case {
    std::string name;
    std::string meanwhile;  // what happens while the forwarder is stopped
    bool resumed;           // true: the file goes on after its shipped records; false: from 0
};

class Restart : public testing::TestWithParam<restart_case> {};

// Three records shipped, the forwarder stops; then the file grows, or a new
// file takes its name and inode (a program started again in a fresh pid
// namespace, a fresh tmpfs after a reboot), or the state is one of the
// format before fingerprints.
TEST_P(Restart, ResumesOnlyTheSameFile) {
    const restart_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&c] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        std::string old_text;
        for (int i = 0; i < 3; ++i) old_text += record_line(i);
        trelvo_test::write_file(log_path, old_text);
        ASSERT_EQ(chown(log_path.c_str(), other_user, other_user), 0);
        struct stat st = stat_of(log_path);
        std::string error;
        {
            collector c1;
            forwarder f(std::make_unique<fake_transport>(c1, 4, -1, false), ctx, "fake", state_path,
                        wake[1]);
            ASSERT_TRUE(f.load_state(error)) << error;
            ASSERT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
            f.files_listed();
            f.start();
            offer_file(f, log_path, 0);
            ASSERT_TRUE(f.finish(now_ms() + 5000));
            ASSERT_EQ(c1.stored.size(), 3u);
            // The owner of the file, for the collector to tell planted files.
            for (const std::string &m : c1.stored)
                EXPECT_NE(m.find(" uid=\"65534\" origin=\""), std::string::npos) << m;
        }
        std::string path = log_path;
        if (c.meanwhile == "grows") {
            trelvo_test::append_file(log_path, record_line(3) + record_line(4));
        } else if (c.meanwhile == "rotates") {
            path = "/tmp/trelvo_pid5_tid6.1.txt";
            ASSERT_EQ(rename(log_path.c_str(), path.c_str()), 0);
        } else if (c.meanwhile == "new_file_same_inode") {
            // Truncated in place: the same device and inode, and longer.
            std::string text;
            for (int i = 20; i < 26; ++i) text += record_line(i);
            trelvo_test::write_file(log_path, text);
        } else if (c.meanwhile == "former_state_format") {
            trelvo_test::write_file(
                state_path, "trelvo-forward-state 1\n" + std::to_string(st.st_dev) + " " +
                                std::to_string(st.st_ino) + " " + std::to_string(old_text.size()) +
                                " " + log_path + "\n");
        }
        ASSERT_EQ(stat_of(path).st_ino, st.st_ino);
        collector c2;
        forwarder f(std::make_unique<fake_transport>(c2, 4, -1, false), ctx, "fake", state_path,
                    wake[1]);
        ASSERT_TRUE(f.load_state(error)) << error;
        EXPECT_EQ(f.start_offset(st.st_dev, st.st_ino, path), c.resumed ? old_text.size() : 0u);
        f.files_listed();
        ASSERT_TRUE(f.finish(now_ms() + 5000));
        std::vector<trelvo_fwd::file_position> positions;
        ASSERT_TRUE(trelvo_fwd::read_state(state_path, positions, error)) << error;
        ASSERT_EQ(positions.size(), 1u);
        // A file resumed from a state without fingerprints has one now.
        EXPECT_EQ(positions[0].first.known(), c.resumed);
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Restart,
    testing::Values(restart_case{"grows", "grows", true}, restart_case{"rotates", "rotates", true},
                    restart_case{"new_file_same_inode", "new_file_same_inode", false},
                    restart_case{"former_state_format", "former_state_format", true}),
    trelvo_test::case_name{});

// ---- a collector that refuses messages ----

// Refuses the messages that contain `marker` (every message when it is
// empty), `times` times each (-1: for ever), as a RELP collector answering
// 500 does: the ones before it were answered 200, the session is gone, and
// with it what came after.
class refusing_transport final : public trelvo_fwd::transport {
  public:
    refusing_transport(collector &c, std::string marker, int times)
        : c_(c), marker_(std::move(marker)), times_(times) {}

    bool connect(std::string &) override {
        ++c_.connects;
        connected_ = true;
        return true;
    }
    bool send(std::string_view m) override {
        if (!connected_) return false;
        if (m.find(marker_) != std::string_view::npos && times_ != 0) {
            if (times_ > 0) --times_;
            ++refusals_;
            connected_ = false;
            confirmed_ = taken_;
            return false;
        }
        c_.stored.emplace_back(m);
        ++taken_;
        return true;
    }
    bool push() override { return connected_; }
    bool confirm_all() override {
        connected_ = false;
        confirmed_ = taken_;
        return true;
    }
    void abandon() override {}
    bool open() const override { return connected_; }
    std::string last_error() const override { return "refused on purpose"; }

  private:
    collector &c_;
    std::string marker_;
    int times_;
    bool connected_ = false;
};

int count_lines(const std::string &text, const std::string &part) {
    int n = 0;
    for (const std::string &line : trelvo_test::lines_of(text))
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

struct refusal_case {
    std::string name;
    std::string marker;  // refused messages contain it
    int times;           // how often each is refused; -1: always
};

class Refusal : public testing::TestWithParam<refusal_case> {};

// A refused message is never counted as arrived: it is sent again, after a
// back-off that a successful connect does not reset, and the outage is
// reported once; refused a third time, it is set aside.
TEST_P(Refusal, IsRetriedWithAGrowingBackOff) {
    const refusal_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&c] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        collector col;
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        forwarder f(std::make_unique<refusing_transport>(col, c.marker, c.times), ctx, "fake",
                    state_path, wake[1]);
        std::string error;
        ASSERT_TRUE(f.load_state(error)) << error;
        std::string text;
        for (int i = 0; i < 20; ++i) text += record_line(i);
        trelvo_test::write_file(log_path, text);
        struct stat st = stat_of(log_path);
        ASSERT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
        f.files_listed();
        f.start();
        offer_file(f, log_path, 0);
        // Refused always, a message is set aside after 3 refusals: its
        // record stays in the file, the state moves past it, and the end
        // is a failure; everything else arrives, once.
        EXPECT_EQ(f.finish(now_ms() + 10000), c.times >= 0);
        std::set<std::string> arrived;
        for (const std::string &m : col.stored) arrived.insert(m.substr(m.find("] ") + 2));
        size_t expected = c.times < 0 ? 19 : 20;
        EXPECT_EQ(col.stored.size(), expected);
        EXPECT_EQ(arrived.size(), expected);
        int sevens = 0;
        for (const std::string &m : col.stored) sevens += m.find("record 7") != std::string::npos;
        EXPECT_EQ(sevens, c.times < 0 ? 0 : 1);
        std::vector<trelvo_fwd::file_position> positions;
        ASSERT_TRUE(trelvo_fwd::read_state(state_path, positions, error)) << error;
        ASSERT_EQ(positions.size(), 1u);
        EXPECT_EQ(positions[0].offset, text.size());
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
    EXPECT_EQ(count_lines(result.err, "refused on purpose; retrying"), 1) << result.err;
    EXPECT_EQ(count_lines(result.err, "connected"), 0) << result.err;
    EXPECT_EQ(count_lines(result.err, "accepting messages again"), 1) << result.err;
    std::string offset;
    for (int i = 0; i < 7; ++i) offset += record_line(i);
    EXPECT_EQ(count_lines(result.err, "set aside"), c.times < 0 ? 1 : 0) << result.err;
    if (c.times < 0) {
        EXPECT_EQ(count_lines(result.err, "trelvo-cat: " + log_path + ": the record at offset " +
                                              std::to_string(offset.size()) +
                                              " set aside after 3 refusals by the collector "
                                              "(refused on purpose)"),
                  1)
            << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Collectors, Refusal,
                         testing::Values(refusal_case{"one_message_twice", "record 7", 2},
                                         refusal_case{"the_last_message_twice", "record 19", 2},
                                         refusal_case{"one_message_always", "record 7", -1}),
                         trelvo_test::case_name{});

// ---- an outage whose cause changes ----

// Fails its first connects with the causes given, one each, then takes
// every message.
class failing_transport final : public trelvo_fwd::transport {
  public:
    failing_transport(collector &c, std::vector<std::string> causes)
        : c_(c), causes_(std::move(causes)) {}

    bool connect(std::string &error) override {
        ++c_.connects;
        if (next_ < causes_.size()) {
            error = causes_[next_++];
            return false;
        }
        connected_ = true;
        return true;
    }
    bool send(std::string_view m) override {
        if (!connected_) return false;
        c_.stored.emplace_back(m);
        confirmed_ = ++taken_;
        return true;
    }
    bool push() override { return connected_; }
    bool confirm_all() override { return connected_; }
    void abandon() override {}
    bool open() const override { return connected_; }
    std::string last_error() const override { return {}; }

  private:
    collector &c_;
    std::vector<std::string> causes_;
    size_t next_ = 0;
    bool connected_ = false;
};

// The collector went away, came back as an impostor, went away again: each
// new cause is said, a cause that stays the same once.
TEST(Outage, EachNewCauseIsSaid) {
    auto result = trelvo_test::run_in_child([] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        collector col;
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        std::vector<std::string> causes = {"refused", "refused", "an impostor", "an impostor",
                                           "refused"};
        forwarder f(std::make_unique<failing_transport>(col, causes), ctx, "fake", state_path,
                    wake[1]);
        std::string error;
        ASSERT_TRUE(f.load_state(error)) << error;
        trelvo_test::write_file(log_path, record_line(0) + record_line(1));
        struct stat st = stat_of(log_path);
        ASSERT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
        f.files_listed();
        f.start();
        offer_file(f, log_path, 0);
        EXPECT_TRUE(f.finish(now_ms() + 30000));
        EXPECT_EQ(col.stored.size(), 2u);
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
    EXPECT_EQ(count_lines(result.err, "trelvo-cat: collector fake: refused; retrying"), 2)
        << result.err;
    EXPECT_EQ(count_lines(result.err, "trelvo-cat: collector fake: an impostor; retrying"), 1)
        << result.err;
}

// A reset or a close is how a failing collector's session ends, before or
// after what it sent, as the timing has it: once the outage is said, no new
// cause; what the collector sent is one, said also after such an end.
TEST(Outage, AnEndOfTheConnectionIsNoNewCause) {
    auto result = trelvo_test::run_in_child([] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        collector col;
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        std::vector<std::string> causes = {"Connection reset by peer", "garbage",
                                           "Connection reset by peer", "garbage",
                                           "the collector closed the connection"};
        forwarder f(std::make_unique<failing_transport>(col, causes), ctx, "fake", state_path,
                    wake[1]);
        std::string error;
        ASSERT_TRUE(f.load_state(error)) << error;
        trelvo_test::write_file(log_path, record_line(0));
        struct stat st = stat_of(log_path);
        ASSERT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
        f.files_listed();
        f.start();
        offer_file(f, log_path, 0);
        EXPECT_TRUE(f.finish(now_ms() + 60000));
        EXPECT_EQ(col.stored.size(), 1u);
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
    EXPECT_EQ(count_lines(result.err, "; retrying"), 2) << result.err;
    EXPECT_EQ(count_lines(result.err, "trelvo-cat: collector fake: garbage; retrying"), 1)
        << result.err;
}

// Stopped while no collector takes anything: no failure when the state has
// the next run send every record left (its file is still there), a
// failure when a record left is in a file that is gone.
struct stop_case {
    std::string name;
    bool file_deleted;  // before the stop
    bool succeeds;
};

class StopInAnOutage : public testing::TestWithParam<stop_case> {};

TEST_P(StopInAnOutage, FailsOnlyWhenRecordsAreLost) {
    const stop_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&c] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        collector col;
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        std::vector<std::string> causes(1000, "refused");
        forwarder f(std::make_unique<failing_transport>(col, causes), ctx, "fake", state_path,
                    wake[1]);
        std::string error;
        ASSERT_TRUE(f.load_state(error)) << error;
        trelvo_test::write_file(log_path, record_line(0) + record_line(1));
        struct stat st = stat_of(log_path);
        ASSERT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
        f.files_listed();
        f.start();
        offer_file(f, log_path, 0);
        if (c.file_deleted) {
            ASSERT_EQ(unlink(log_path.c_str()), 0);
        }
        EXPECT_EQ(f.finish(now_ms() + 300), c.succeeds);
        EXPECT_TRUE(col.stored.empty());
        std::vector<trelvo_fwd::file_position> positions;
        ASSERT_TRUE(trelvo_fwd::read_state(state_path, positions, error)) << error;
        ASSERT_EQ(positions.size(), 1u);
        EXPECT_EQ(positions[0].offset, 0u);
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
    EXPECT_EQ(count_lines(result.err, "2 records not confirmed"), 1) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Files, StopInAnOutage,
                         testing::Values(stop_case{"still_there", false, true},
                                         stop_case{"deleted", true, false}),
                         trelvo_test::case_name{});

// ---- what deleted files held outlives the process: the spool ----

struct spool_case {
    std::string name;
    bool closing;  // read to its end (all offered) when deleted, or held half read
    bool back;     // the collector comes back in the same run, or the run is killed
    bool saved;    // killed: the state was written after the file was spooled
};

class Spooled : public testing::TestWithParam<spool_case> {};

// Forty records in a file that is deleted while the collector is away,
// then spooled; the collector comes back in that run, or the run is
// killed and another starts with its state: each record arrives once
// (none was acknowledged before), and nothing is left in the spool or the
// state.
TEST_P(Spooled, EveryRecordOfADeletedFileArrivesOnce) {
    const spool_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&c] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        collector col;
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        std::string text;
        for (int i = 0; i < 40; ++i) text += record_line(i);
        trelvo_test::write_file(log_path, text);
        struct stat st = stat_of(log_path);
        std::set<std::string> expected;
        for (size_t begin = 0; begin < text.size();) {
            size_t end = text.find('\n', begin) + 1;
            std::string_view line(text.data() + begin, end - begin);
            trelvo_cat::header h;
            ASSERT_TRUE(trelvo_cat::parse_header(line.substr(0, line.size() - 1), &h));
            trelvo_cat::record r;
            // Spooled or not, a record names the log file and its offset there.
            r.file_id = {st.st_dev, st.st_ino};
            r.file = log_path;
            r.begin = begin;
            trelvo_cat::take_header(r, h);
            r.message = line.substr(h.message_start, line.size() - 1 - h.message_start);
            std::string m;
            trelvo_fwd::append_syslog_message(m, ctx, r, st.st_uid);
            expected.insert(m);
            begin = end;
        }
        auto run = [&](bool first) {
            forwarder f(std::make_unique<fake_transport>(col, 4, -1, false), ctx, "fake",
                        state_path, wake[1]);
            std::string error;
            ASSERT_TRUE(f.load_state(error)) << error;
            ASSERT_TRUE(f.load_spool(error)) << error;
            if (first) {
                EXPECT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
            }
            f.files_listed();
            ASSERT_TRUE(f.save_state());
            if (first) {
                int fd = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                offer_file(f, log_path, 0, c.closing ? SIZE_MAX : text.size() / 2);
                ASSERT_EQ(unlink(log_path.c_str()), 0);
                if (c.closing) f.file_closed(st.st_dev, st.st_ino);
                EXPECT_TRUE(f.spool_deleted({st.st_dev, st.st_ino}, log_path, st.st_uid, fd,
                                            text.size(), c.closing));
                close(fd);
                if (!c.back) {
                    if (c.saved) {
                        EXPECT_TRUE(f.save_state());
                    }
                    return;  // killed: nothing more of this run
                }
            }
            f.start();
            bool all = false;
            for (int i = 0; i < 10000 && !all; ++i) {
                all = f.deliver_spool([&f](const trelvo_cat::record &r) { return f.offer(r); });
                f.flush();
                if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(all);
            EXPECT_TRUE(f.finish(now_ms() + 5000));
        };
        run(true);
        run(false);
        std::multiset<std::string> got(col.stored.begin(), col.stored.end());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
        std::vector<trelvo_fwd::file_position> positions;
        std::string error;
        ASSERT_TRUE(trelvo_fwd::read_state(state_path, positions, error)) << error;
        EXPECT_TRUE(positions.empty());
        EXPECT_EQ(system("test -d /tmp/state.spool && test -z \"$(ls -A /tmp/state.spool)\""), 0);
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, Spooled,
    testing::Values(spool_case{"held_back_in_the_same_run", false, true, false},
                    spool_case{"closing_back_in_the_same_run", true, true, false},
                    spool_case{"held_killed", false, false, false},
                    spool_case{"held_killed_after_a_state_write", false, false, true},
                    spool_case{"closing_killed", true, false, false},
                    spool_case{"closing_killed_after_a_state_write", true, false, true}),
    trelvo_test::case_name{});

// The state's file system is full: said once, and at the end an error.
TEST(ForwarderState, ALastWriteThatFailedIsAFailure) {
    trelvo_test::child_options small;
    small.tmpfs = "size=64k";
    auto result = trelvo_test::run_in_child(
        [] {
            int wake[2];
            ASSERT_EQ(pipe(wake), 0);
            collector col;
            trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
            forwarder f(std::make_unique<fake_transport>(col, 4, -1, false), ctx, "fake",
                        state_path, wake[1]);
            std::string error;
            ASSERT_TRUE(f.load_state(error)) << error;
            trelvo_test::write_file(log_path, record_line(0));
            struct stat st = stat_of(log_path);
            f.start_offset(st.st_dev, st.st_ino, log_path);
            f.files_listed();
            ASSERT_TRUE(f.save_state());
            f.start();
            offer_file(f, log_path, 0);
            int fd = open("/tmp/filler", O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            std::string block(4096, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
            EXPECT_FALSE(f.save_state());
            EXPECT_FALSE(f.save_state());
            EXPECT_FALSE(f.finish(now_ms() + 5000));
            EXPECT_EQ(col.stored.size(), 1u);
            close(wake[0]);
            close(wake[1]);
        },
        small);
    EXPECT_TRUE(result.passed) << result.err;
    // Said once while it keeps failing, and once more at the end.
    EXPECT_EQ(count_lines(result.err, "cannot write the state: "), 1) << result.err;
    EXPECT_EQ(count_lines(result.err, "cannot write the state at the end: "), 1) << result.err;
}

// ---- what counts against a message ----

// How a scripted collector's session ends, on the message after those it
// confirmed.
enum class ending { takes_all, silence, reset, closes, refuses, no_connection };

// A collector whose sessions follow a script, one step per connect; past
// its end it takes everything.  Each message it takes is confirmed at once.
struct scripted_log {
    std::deque<std::pair<int, ending>> sessions;  // messages confirmed, then how it ends
    std::vector<std::string> stored;
};

class scripted final : public trelvo_fwd::transport {
  public:
    explicit scripted(scripted_log &log) : log_(log) {}
    bool connect(std::string &error) override {
        taken_ = confirmed_;
        collector_ended_ = false;
        step_ = {0, ending::takes_all};
        if (!log_.sessions.empty()) {
            step_ = log_.sessions.front();
            log_.sessions.pop_front();
        }
        up_ = step_.second != ending::no_connection;
        if (!up_) error = "no connection on purpose";
        return up_;
    }
    bool send(std::string_view m) override {
        if (!up_) return false;
        if (step_.second != ending::takes_all && step_.first-- == 0) {
            up_ = false;
            collector_ended_ = step_.second == ending::closes || step_.second == ending::refuses;
            if (step_.second == ending::refuses) ++refusals_;
            return false;
        }
        log_.stored.emplace_back(m);
        confirmed_ = ++taken_;
        return true;
    }
    bool push() override { return up_; }
    bool confirm_all() override { return up_; }
    void abandon() override {}
    bool open() const override { return up_; }
    std::string last_error() const override { return "ended on purpose"; }

  private:
    scripted_log &log_;
    std::pair<int, ending> step_;
    bool up_ = false;
};

struct blame_case {
    std::string name;
    std::vector<std::pair<int, ending>> first, second;  // the collectors' scripts (none: one)
    int set_aside;                                      // records set aside (of record 5)
};

class Blame : public testing::TestWithParam<blame_case> {};

// A record is set aside only on what a collector said about it three times
// in a row (refused it, or closed the session right after it), at a
// collector that confirmed messages before; silence or a reset, however
// often, and a collector that never confirmed anything, count for nothing.
TEST_P(Blame, OnlyWhatTheCollectorSaidCountsAgainstARecord) {
    const blame_case &c = GetParam();
    auto result = trelvo_test::run_in_child([&c] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        scripted_log a, b;
        a.sessions.assign(c.first.begin(), c.first.end());
        b.sessions.assign(c.second.begin(), c.second.end());
        std::vector<trelvo_fwd::collector> members;
        members.push_back({"relp://a:1", std::make_unique<scripted>(a)});
        if (!c.second.empty()) members.push_back({"relp://b:1", std::make_unique<scripted>(b)});
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        forwarder f(trelvo_fwd::make_collector_set(std::move(members)), ctx, "a b", state_path,
                    wake[1]);
        std::string error;
        ASSERT_TRUE(f.load_state(error)) << error;
        std::string text;
        for (int i = 0; i < 20; ++i) text += record_line(i);
        trelvo_test::write_file(log_path, text);
        struct stat st = stat_of(log_path);
        ASSERT_EQ(f.start_offset(st.st_dev, st.st_ino, log_path), 0u);
        f.files_listed();
        f.start();
        offer_file(f, log_path, 0);
        EXPECT_EQ(f.finish(now_ms() + 30000), c.set_aside == 0);
        std::vector<std::string> all = a.stored;
        all.insert(all.end(), b.stored.begin(), b.stored.end());
        std::multiset<std::string> got;
        for (const std::string &m : all) got.insert(m.substr(m.find("] ") + 2));
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(got.count("record " + std::to_string(i)),
                      i == 5 && c.set_aside != 0 ? 0u : 1u)
                << i;
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
    EXPECT_EQ(count_lines(result.err, "set aside"), c.set_aside) << result.err;
}

constexpr auto takes_all = ending::takes_all;
INSTANTIATE_TEST_SUITE_P(
    Collectors, Blame,
    testing::Values(
        // Five confirmed, then nothing more said about record 5, four times.
        blame_case{"silence",
                   {{5, ending::silence},
                    {0, ending::silence},
                    {0, ending::silence},
                    {0, ending::silence}},
                   {},
                   0},
        blame_case{"reset",
                   {{5, ending::reset}, {0, ending::reset}, {0, ending::reset}, {0, ending::reset}},
                   {},
                   0},
        // The collector that confirmed the first five closes the session on
        // record 5 three times in a row: it is set aside.
        blame_case{"closed_by_the_collector",
                   {{5, ending::closes}, {0, ending::closes}, {0, ending::closes}, {0, takes_all}},
                   {},
                   1},
        blame_case{
            "refused",
            {{5, ending::refuses}, {0, ending::refuses}, {0, ending::refuses}, {0, takes_all}},
            {},
            1},
        // The first confirmed five, then is gone for a while; the second,
        // which never confirmed anything, closes each session at once.
        blame_case{"closed_by_one_that_never_confirmed",
                   {{5, ending::reset},
                    {0, ending::no_connection},
                    {0, ending::no_connection},
                    {0, ending::no_connection},
                    {0, ending::no_connection}},
                   {{0, ending::closes},
                    {0, ending::closes},
                    {0, ending::closes},
                    {0, ending::closes},
                    {0, ending::closes}},
                   0}),
    trelvo_test::case_name{});

// No collector: files come and go (rotations) with nothing confirmed,
// which changes nothing a restart would do, so the state is not written
// again (two fsyncs each time, on flash).
class unreachable final : public trelvo_fwd::transport {
  public:
    bool connect(std::string &error) override {
        error = "unreachable on purpose";
        return false;
    }
    bool send(std::string_view) override { return false; }
    bool push() override { return false; }
    bool confirm_all() override { return false; }
    void abandon() override {}
    bool open() const override { return false; }
    std::string last_error() const override { return "unreachable on purpose"; }
};

TEST(ForwarderState, NotWrittenAgainWhileNothingIsConfirmed) {
    auto result = trelvo_test::run_in_child([] {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        forwarder f(std::make_unique<unreachable>(), ctx, "fake", state_path, wake[1]);
        std::string error;
        ASSERT_TRUE(f.load_state(error)) << error;
        f.files_listed();
        ASSERT_TRUE(f.save_state());
        ino_t written = stat_of(state_path).st_ino;  // each write renames a new file over it
        f.start();
        int64_t now = now_ms();
        struct stat before {};
        for (int k = 0; k < 6; ++k) {
            std::string path = "/tmp/trelvo_pid5_tid6." + std::to_string(2 - k % 2) + ".txt";
            trelvo_test::write_file(path, record_line(k));
            struct stat st = stat_of(path);
            EXPECT_EQ(f.start_offset(st.st_dev, st.st_ino, path), 0u);
            offer_file(f, path, 0);
            if (k > 0) f.file_closed(before.st_dev, before.st_ino);  // the one before, let go
            before = st;
            now += 3000;
            f.save_state_when_due(now);
            EXPECT_EQ(stat_of(state_path).st_ino, written) << k;
            unlink(path.c_str());
        }
        EXPECT_FALSE(f.finish(now_ms()));
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.err;
}

}  // namespace
