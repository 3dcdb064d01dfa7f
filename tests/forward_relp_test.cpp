// SPDX-License-Identifier: MIT
// The RELP client: how it splits the collector's answers, and its sessions
// against a collector of the test's own on 127.0.0.1 that checks frames as
// imrelp does (numbers from 1 for "open", one up per frame, nine digits at
// most) and answers as a scenario says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "forward.h"
#include "loopback_listener.h"
#include "relp.h"
#include "transport.h"

namespace {

using trelvo_fwd::relp_answer;
using trelvo_fwd::relp_reader;

// ---- the answer reader ----

// What the reader makes of `chunks` received one after the other: each
// frame as "TXNR rsp [DATA]" or "serverclose", then "more" or "bad: WHY".
std::vector<std::string> read_all(const std::vector<std::string> &chunks) {
    relp_reader reader;
    std::vector<std::string> seen;
    for (const std::string &chunk : chunks) {
        EXPECT_GE(reader.room(), chunk.size());
        memcpy(reader.space(), chunk.data(), chunk.size());
        reader.received(chunk.size());
        relp_answer a;
        relp_reader::result r;
        while ((r = reader.next(a)) == relp_reader::frame)
            seen.push_back(a.serverclose
                               ? "serverclose"
                               : std::to_string(a.txnr) + " rsp [" + std::string(a.data) + "]");
        if (r == relp_reader::bad) {
            seen.push_back("bad: " + reader.error());
            return seen;
        }
    }
    seen.push_back("more");
    return seen;
}

struct answer_case {
    std::string name;
    std::string bytes;
    std::vector<std::string> expected;
};

class AnswerReader : public testing::TestWithParam<answer_case> {};

// The same frames whether they come at once, in two parts split at any
// byte, or byte by byte.
TEST_P(AnswerReader, SplitsFramesHoweverTheyArrive) {
    const answer_case &c = GetParam();
    EXPECT_EQ(read_all({c.bytes}), c.expected) << "at once";
    for (size_t cut = 1; cut < c.bytes.size(); ++cut)
        EXPECT_EQ(read_all({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.expected)
            << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(read_all(bytes), c.expected) << "byte by byte";
}

const std::string open_answer =
    "1 rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
    "commands=syslog\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReader,
    testing::Values(
        answer_case{"open",
                    open_answer,
                    {"1 rsp [200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,"
                     "http://librelp.adiscon.com\ncommands=syslog]",
                     "more"}},
        answer_case{"several",
                    "2 rsp 6 200 OK\n3 rsp 6 200 OK\n4 rsp 22 500 refused on purpose\n",
                    {"2 rsp [200 OK]", "3 rsp [200 OK]", "4 rsp [500 refused on purpose]", "more"}},
        answer_case{"close_then_serverclose",
                    "7 rsp 0\n0 serverclose 0\n",
                    {"7 rsp []", "serverclose", "more"}},
        answer_case{"data_with_newlines", "5 rsp 9 500 a\nb\nc\n", {"5 rsp [500 a\nb\nc]", "more"}},
        answer_case{
            "ten_digit_number", "1000000000 rsp 6 200 OK\n", {"1000000000 rsp [200 OK]", "more"}},
        answer_case{"incomplete", "12 rsp 6 200 O", {"more"}},
        answer_case{"eleven_digit_number",
                    "10000000000 rsp 6 200 OK\n",
                    {"bad: a transaction number of more than 10 digits"}},
        answer_case{"huge_length",
                    "2 rsp 999999999 200 OK\n",
                    {"bad: a frame of more than 4096 bytes of data"}},
        answer_case{"length_over_the_bound",
                    "2 rsp 4097 ",
                    {"bad: a frame of more than 4096 bytes of data"}},
        answer_case{"ten_digit_length",
                    "2 rsp 0000000001 x\n",
                    {"bad: a frame of more than 4096 bytes of data"}},
        answer_case{
            "no_number", "rsp 6 200 OK\n", {"bad: a frame that does not start with its number"}},
        answer_case{"garbage_after_a_frame",
                    "2 rsp 6 200 OK\nHTTP/1.1 400 Bad Request\r\n",
                    {"2 rsp [200 OK]", "bad: a frame that does not start with its number"}},
        answer_case{"no_command", "2  6 200 OK\n", {"bad: a frame without a command"}},
        answer_case{"long_command",
                    "2 " + std::string(33, 'r') + " 0\n",
                    {"bad: a command of more than 32 letters"}},
        answer_case{"unknown_command",
                    "2 syslog 2 hi\n",
                    {"bad: the command \"syslog\" from the collector"}},
        answer_case{"no_length", "2 rsp \n", {"bad: a frame without its length"}},
        answer_case{
            "no_space_before_data", "2 rsp 6x200 OK\n", {"bad: no space before a frame's data"}},
        answer_case{"length_too_short",
                    "2 rsp 3 200 OK\n",
                    {"bad: a frame that does not end where its length says"}},
        answer_case{"zero_length_with_data",
                    "2 rsp 0 x\n",
                    {"bad: a frame that does not end where its length says"}}),
    trelvo_test::case_name{});

// Many short answers in a row: the buffer makes room as frames are taken.
TEST(AnswerReaderBuffer, TakesFarMoreThanItHolds) {
    relp_reader reader;
    std::string all;
    for (int i = 2; i < 20000; ++i) all += std::to_string(i) + " rsp 6 200 OK\n";
    size_t at = 0;
    uint64_t next = 2;
    while (at < all.size()) {
        size_t n = std::min(reader.room(), all.size() - at);
        ASSERT_GT(n, 0u);
        memcpy(reader.space(), all.data() + at, n);
        reader.received(n);
        at += n;
        relp_answer a;
        relp_reader::result r;
        while ((r = reader.next(a)) == relp_reader::frame) ASSERT_EQ(a.txnr, next++);
        ASSERT_EQ(r, relp_reader::more);
    }
    EXPECT_EQ(next, 20000u);
}

// The frames' numbers and lengths, in 32 bits and past them.
TEST(PutDecimal, WritesEveryNumberAsPrintfDoes) {
    for (uint64_t v : {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{999999999},
                       uint64_t{1000000000}, uint64_t{UINT32_MAX}, uint64_t{UINT32_MAX} + 1,
                       uint64_t{10000000000}, uint64_t{42949672950}, UINT64_MAX}) {
        char buf[24];
        char *begin = trelvo_fwd::put_decimal(buf + sizeof buf, v);
        EXPECT_EQ(std::string(begin, buf + sizeof buf), std::to_string(v));
    }
}

// ---- sessions against a collector of the test's own ----

// What the collector answers to a frame; "" answers nothing, "<close>"
// closes the connection, "<reset>" resets it.  It may also end the session ("0 serverclose 0")
// or send anything at all.
using answerer =
    std::function<std::string(uint64_t txnr, const std::string &command, const std::string &data)>;

std::string rsp(uint64_t txnr, const std::string &text) {
    return std::to_string(txnr) + " rsp " + std::to_string(text.size()) +
           (text.empty() ? "" : " " + text) + "\n";
}

// As imrelp: the answer to "close" comes with the end of the session.
std::string accepting(uint64_t txnr, const std::string &command, const std::string &) {
    if (command == "open") return rsp(txnr, "200 OK\nrelp_version=0\ncommands=syslog");
    if (command == "close") return rsp(txnr, "") + "0 serverclose 0\n";
    return rsp(txnr, "200 OK");
}

class RelpCollector : public testing::Test {
  protected:
    void SetUp() override {
        listener_ = trelvo_test::listen_on_loopback(where_.port);
        ASSERT_GE(listener_, 0);
        where_.relp = true;
        where_.host = "127.0.0.1";
    }
    void TearDown() override {
        stop_ = true;
        if (server_.joinable()) server_.join();
        close(listener_);
    }

    // Serves connections one after the other until the test ends.
    void serve(answerer answer) {
        server_ = std::thread([this, answer] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++sessions_;
                session(fd, answer);
                close(fd);
            }
        });
    }

    // The frames of one connection, checked as imrelp checks them.
    void session(int fd, const answerer &answer) {
        std::string in;
        uint64_t expected = 1;
        char buf[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) return;
            in.append(buf, static_cast<size_t>(r));
            for (;;) {
                size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
                if (sp2 == std::string::npos) break;
                size_t len_end = in.find_first_not_of("0123456789", sp2 + 1);
                if (len_end == std::string::npos) break;
                size_t len = std::stoul(in.substr(sp2 + 1, len_end - sp2 - 1));
                size_t data_at = len_end + (len != 0 ? 1 : 0);
                if (in.size() < data_at + len + 1) break;
                std::string number = in.substr(0, sp1);
                std::string command = in.substr(sp1 + 1, sp2 - sp1 - 1);
                std::string data = in.substr(data_at, len);
                bool whole = in[data_at + len] == '\n';
                in.erase(0, data_at + len + 1);
                if (!whole || number.size() > 9 || std::stoull(number) != expected) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    faults_.push_back(number + " " + command + " where " +
                                      std::to_string(expected) + " was due");
                    send_all(fd, "0 serverclose 0\n");
                    return;
                }
                ++expected;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (command == "syslog") messages_.push_back(data);
                }
                std::string reply = answer(std::stoull(number), command, data);
                if (reply == "<close>") return;
                if (reply == "<reset>") {
                    // The answers before go out first (the reset would
                    // drop what Nagle holds back).
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    linger abort{1, 0};  // closed unsent: a reset
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    return;
                }
                send_all(fd, reply);
                if (command == "close") return;
            }
        }
    }

    static void send_all(int fd, const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }

    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<std::string> faults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

    int listener_ = -1;
    trelvo_fwd::collector_address where_;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sessions_{0};
    std::mutex mutex_;
    std::vector<std::string> messages_;  // every syslog frame's data, in order
    std::vector<std::string> faults_;    // frames the collector would not take
};

TEST_F(RelpCollector, MessagesAreConfirmedByTheirAnswersAndTheSessionStaysOpen) {
    serve(accepting);
    auto t = trelvo_fwd::make_relp_transport(where_);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    const uint64_t n = 2 * trelvo_fwd::relp_window + 88;
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(t->send("message " + std::to_string(i)));
    ASSERT_TRUE(t->push());
    EXPECT_EQ(t->taken(), n);
    // The window: no more than it were unanswered when the last was sent.
    EXPECT_GE(t->confirmed(), n - trelvo_fwd::relp_window);
    ASSERT_TRUE(t->confirm_all()) << t->last_error();
    EXPECT_EQ(t->confirmed(), n);
    EXPECT_TRUE(t->open());
    ASSERT_TRUE(t->send("line\nfeed"));
    ASSERT_TRUE(t->send(""));
    ASSERT_TRUE(t->confirm_all()) << t->last_error();
    EXPECT_EQ(t->confirmed(), n + 2);
    t.reset();  // "close", answered
    std::vector<std::string> got = messages();
    ASSERT_EQ(got.size(), n + 2);
    EXPECT_EQ(got[n - 1], "message " + std::to_string(n - 1));
    EXPECT_EQ(got[n], "line\nfeed");
    EXPECT_EQ(got[n + 1], "");
    EXPECT_EQ(faults(), std::vector<std::string>{});
    EXPECT_EQ(sessions_, 1);
}

// A message larger than the client's buffer goes in a write of its own,
// after what was buffered and before what follows.
TEST_F(RelpCollector, AMessageLargerThanTheBufferKeepsItsPlace) {
    serve(accepting);
    auto t = trelvo_fwd::make_relp_transport(where_);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    std::string large(100000, 'x');
    ASSERT_TRUE(t->send("before"));
    ASSERT_TRUE(t->send(large));
    ASSERT_TRUE(t->send("after"));
    ASSERT_TRUE(t->confirm_all()) << t->last_error();
    EXPECT_EQ(t->confirmed(), 3u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"before", large, "after"}));
    EXPECT_EQ(faults(), std::vector<std::string>{});
}

// Sessions end before their numbers pass the last one the collector's
// parser takes; the next session starts from 1 and nothing is lost.
TEST_F(RelpCollector, NumbersNeverPassTheLastOneANewSessionStartsAgain) {
    serve(accepting);
    auto t = trelvo_fwd::make_relp_transport(where_, 10);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(t->send("m" + std::to_string(i))) << t->last_error();
    ASSERT_TRUE(t->confirm_all()) << t->last_error();
    EXPECT_EQ(t->confirmed(), 50u);
    t.reset();
    std::vector<std::string> got = messages();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "m" + std::to_string(i));
    EXPECT_EQ(faults(), std::vector<std::string>{});
    // Frames 2..9 of each session carry messages, 10 is its "close".
    EXPECT_EQ(sessions_, 7);
}

// What a session does when the collector refuses, ends or garbles it:
// whatever was not answered 200 is the caller's to resend.
struct break_case {
    std::string name;
    std::string answer_to_third;  // the collector's bytes for the third message
    bool refusal;                 // counted as a refusal
    bool said;                    // the collector's word on the message (collector_ended())
    std::string error;            // the start of last_error()
};

class RelpBreak : public RelpCollector, public testing::WithParamInterface<break_case> {};

TEST_P(RelpBreak, LeavesTheUnansweredMessagesToTheCaller) {
    const break_case &c = GetParam();
    serve([&](uint64_t txnr, const std::string &command, const std::string &data) {
        if (command == "syslog" && data == "3") return c.answer_to_third;
        return accepting(txnr, command, data);
    });
    auto t = trelvo_fwd::make_relp_transport(where_);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    for (const char *m : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(t->send(m));
    EXPECT_FALSE(t->confirm_all());
    EXPECT_FALSE(t->open());
    EXPECT_EQ(t->confirmed(), 2u);
    EXPECT_EQ(t->taken(), 2u);
    EXPECT_EQ(t->refusals(), c.refusal ? 1u : 0u);
    EXPECT_EQ(t->collector_ended(), c.said);
    // The collector went on after a refusal: 4 and 5 arrived, 3 did not.
    EXPECT_EQ(t->answered_upto(), c.refusal ? 5u : 0u);
    EXPECT_EQ(t->refused_later(), c.refusal ? std::vector<uint64_t>{3} : std::vector<uint64_t>{});
    EXPECT_EQ(t->last_error().substr(0, c.error.size()), c.error) << t->last_error();
    EXPECT_FALSE(t->send("3"));
    // A new session takes them from the third on.
    ASSERT_TRUE(t->connect(error)) << error;
    EXPECT_EQ(t->taken(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, RelpBreak,
    testing::Values(break_case{"refused", rsp(4, "500 queue full"), true, true,
                               "the collector refused a message: 500 queue full"},
                    break_case{"serverclose", "0 serverclose 0\n", false, true,
                               "the collector ended the session"},
                    break_case{"wrong_number", rsp(5, "200 OK"), false, false,
                               "RELP protocol error: an answer to frame 5 where 4 was due"},
                    break_case{"no_status", rsp(4, "OK"), false, false,
                               "RELP protocol error: an answer without a status"},
                    break_case{"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", false, false,
                               "RELP protocol error: a frame that does not start with its number"},
                    break_case{"huge_length", "4 rsp 123456789 ", false, false,
                               "RELP protocol error: a frame of more than 4096 bytes of data"},
                    break_case{"closed", "<close>", false, true,
                               "the collector closed the connection"},
                    break_case{"reset", "<reset>", false, false, "Connection reset by peer"}),
    trelvo_test::case_name{});

// A session the collector does not open as asked is a failed connect.
struct open_case {
    std::string name;
    std::string answer;
    std::string reason;  // after "failed to connect to 127.0.0.1 port PORT: "
};

class RelpOpen : public RelpCollector, public testing::WithParamInterface<open_case> {};

TEST_P(RelpOpen, AFailedOpenSaysWhy) {
    const open_case &c = GetParam();
    serve([&](uint64_t txnr, const std::string &command, const std::string &data) {
        return command == "open" ? c.answer : accepting(txnr, command, data);
    });
    auto t = trelvo_fwd::make_relp_transport(where_);
    std::string error;
    EXPECT_FALSE(t->connect(error));
    EXPECT_EQ(error, "failed to connect to 127.0.0.1 port " + where_.port + ": " + c.reason);
    EXPECT_FALSE(t->open());
    EXPECT_FALSE(t->send("x"));
    EXPECT_EQ(t->taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, RelpOpen,
    testing::Values(
        open_case{"refused", rsp(1, "500 required command not supported by client"),
                  "the collector refused the RELP session: 500 required command not supported by "
                  "client"},
        open_case{"no_syslog", rsp(1, "200 OK\nrelp_version=0\ncommands=syslogx,other"),
                  "the collector does not offer RELP's syslog command"},
        open_case{"garbage", "SSH-2.0-OpenSSH_9.2\r\n",
                  "RELP protocol error: a frame that does not start with its number"},
        open_case{"serverclose", "0 serverclose 0\n", "the collector ended the session"},
        // A syslog port takes the open for a message and says nothing.
        open_case{"silent", "",
                  "no answer to the RELP session's opening for 8 s (a plain syslog port? use "
                  "tcp://)"}),
    trelvo_test::case_name{});

// A full window with a collector that answers nothing: abandon(), from a
// signal handler as trelvo-cat's alarm calls it, ends the wait at once (in
// a child: a hang fails by its timeout; the collector's thread is the
// child's, as a fork of a process with threads is not for the sanitizers).
trelvo_fwd::transport *abandoning = nullptr;

TEST_F(RelpCollector, AbandonEndsAWaitForAnswers) {
    trelvo_test::child_options options;
    options.timeout_seconds = 8;
    auto result = trelvo_test::run_in_child(
        [&] {
            serve([](uint64_t txnr, const std::string &command, const std::string &data) {
                return command == "open" ? accepting(txnr, command, data) : std::string();
            });
            auto t = trelvo_fwd::make_relp_transport(where_);
            std::string error;
            ASSERT_TRUE(t->connect(error)) << error;
            for (uint64_t i = 0; i < trelvo_fwd::relp_window; ++i) ASSERT_TRUE(t->send("x"));
            abandoning = t.get();
            struct sigaction sa {};
            sa.sa_handler = [](int) { abandoning->abandon(); };
            sigaction(SIGALRM, &sa, nullptr);
            itimerval in{{0, 0}, {0, 300000}};
            setitimer(ITIMER_REAL, &in, nullptr);
            EXPECT_FALSE(t->send("one too many"));
            EXPECT_EQ(t->last_error(), "given up");
            EXPECT_EQ(t->taken(), 0u);
        },
        options);
    EXPECT_TRUE(result.passed) << result.out << result.err;
}

// A collector that refuses one frame in 50 (the first time it sees its
// message) and answers 200 to the rest, in order, as imrelp does: only the
// refused messages are sent again, each record is stored once, and the
// refusals are said once, with their count, when they are over (in a
// child, with the collector's thread: the standard error is the test's).
TEST_F(RelpCollector, AfterARefusalOnlyWhatWasRefusedIsSentAgain) {
    constexpr int records = 1000;
    std::mutex stored_mutex;
    std::vector<int> stored(records, 0);  // per record, how often it was answered 200
    auto result = trelvo_test::run_in_child([&] {
        std::set<int> refused;
        serve([&](uint64_t txnr, const std::string &command, const std::string &data) {
            if (command != "syslog") return accepting(txnr, command, data);
            int n = std::stoi(data.substr(data.rfind(' ') + 1));
            if (n % 50 == 7 && refused.insert(n).second) return rsp(txnr, "500 busy");
            std::lock_guard<std::mutex> lock(stored_mutex);
            ++stored[static_cast<size_t>(n)];
            return rsp(txnr, "200 OK");
        });
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        trelvo_fwd::message_context ctx{"dev1", "trelvo@32473"};
        trelvo_fwd::forwarder f(trelvo_fwd::make_relp_transport(where_), ctx,
                                "relp://127.0.0.1:" + where_.port, "", wake[1]);
        f.start_offset(1, 10, "/tmp/a.2.txt");
        f.files_listed();
        f.start();
        for (int i = 0; i < records; ++i) {
            trelvo_cat::record r;
            r.file_id = {1, 10};
            r.file = "/tmp/a.2.txt";
            r.seconds = 1797959629;
            r.pid = 5;
            r.tid = 6;
            r.tag = "t";
            std::string message = "record " + std::to_string(i);
            r.message = message;
            r.begin = static_cast<uint64_t>(i) * 40;
            r.end = r.begin + 40;
            for (int tries = 0; !f.offer(r) && tries < 60000; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(f.finish(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count() +
                             60000));
        std::lock_guard<std::mutex> lock(stored_mutex);
        for (int i = 0; i < records; ++i) EXPECT_EQ(stored[static_cast<size_t>(i)], 1) << i;
        close(wake[0]);
        close(wake[1]);
    });
    EXPECT_TRUE(result.passed) << result.out << result.err;
    auto lines = trelvo_test::lines_of(result.err);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"trelvo-cat: collector relp://127.0.0.1:" + where_.port +
                                            ": the collector refused a message: 500 busy; retrying",
                                        "trelvo-cat: collector relp://127.0.0.1:" + where_.port +
                                            ": accepting messages again after 20 refusals"}));
}

}  // namespace
