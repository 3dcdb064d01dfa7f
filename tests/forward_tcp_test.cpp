// SPDX-License-Identifier: MIT
// The TCP transport against a listener of the test's own on 127.0.0.1:
// octet-counted frames, and what it does when the collector goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "transport.h"
#include "loopback_listener.h"

namespace {

class TcpCollector : public testing::Test {
  protected:
    void SetUp() override {
        listener_ = trelvo_test::listen_on_loopback(where_.port);
        ASSERT_GE(listener_, 0);
        where_.host = "127.0.0.1";
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
        close(listener_);
    }
    void accept_peer() {
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    // Reads until `n` bytes came or nothing more comes for a second.
    std::string receive(size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) break;
            ssize_t r = read(peer_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    int listener_ = -1;
    int peer_ = -1;
    trelvo_fwd::collector_address where_;
};

TEST_F(TcpCollector, FramesByOctetCounting) {
    auto t = trelvo_fwd::make_tcp_transport(where_);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    accept_peer();
    ASSERT_TRUE(t->send("<13>1 - h - - - [a@1] one"));
    ASSERT_TRUE(t->send(""));
    ASSERT_TRUE(t->send("line\nfeed"));
    EXPECT_EQ(t->taken(), 3u);
    ASSERT_TRUE(t->push());
    // Taken by the kernel, but the session has not lasted long enough to
    // show it is no RELP port.
    EXPECT_EQ(t->confirmed(), 0u);
    ASSERT_TRUE(t->confirm_all());
    EXPECT_EQ(t->confirmed(), 3u);
    std::string expected = "25 <13>1 - h - - - [a@1] one0 9 line\nfeed";
    EXPECT_EQ(receive(expected.size()), expected);
}

TEST_F(TcpCollector, ABreakIsNoticedAndWhatWasNotWrittenIsResentAfterReconnecting) {
    auto t = trelvo_fwd::make_tcp_transport(where_);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    accept_peer();
    ASSERT_TRUE(t->send("first"));
    ASSERT_TRUE(t->confirm_all());
    EXPECT_EQ(receive(7), "5 first");
    close(peer_);
    peer_ = -1;
    // The collector's close is seen before anything else is written.
    ASSERT_TRUE(t->send("second"));
    EXPECT_FALSE(t->push());
    EXPECT_FALSE(t->open());
    EXPECT_EQ(t->taken(), 1u);  // "second" is the caller's to send again
    EXPECT_EQ(t->confirmed(), 1u);
    ASSERT_TRUE(t->connect(error)) << error;
    accept_peer();
    ASSERT_TRUE(t->send("second"));
    ASSERT_TRUE(t->push());
    EXPECT_EQ(receive(8), "6 second");
}

// A RELP port behind a tcp:// URL: it answers the frames, or closes the
// connection at once.  Said so, and nothing the session sent is taken as
// arrived.
TEST_F(TcpCollector, APeerThatAnswersOrClosesAtOnceDeliveredNothing) {
    for (bool answers : {true, false}) {
        auto t = trelvo_fwd::make_tcp_transport(where_);
        std::string error;
        ASSERT_TRUE(t->connect(error)) << error;
        accept_peer();
        ASSERT_TRUE(t->send("<13>1 - h - - - [a@1] one"));
        ASSERT_TRUE(t->push());
        receive(28);
        if (answers)
            ASSERT_EQ(write(peer_, "0 serverclose 0\n", 16), 16);
        else
            close(peer_);
        if (!answers) peer_ = -1;
        EXPECT_FALSE(t->confirm_all());
        EXPECT_EQ(t->confirmed(), 0u);
        EXPECT_EQ(t->taken(), 0u);
        EXPECT_NE(t->last_error().find("a RELP port?"), std::string::npos) << t->last_error();
        EXPECT_NE(t->last_error().find(answers ? "answered" : "closed the connection at once"),
                  std::string::npos)
            << t->last_error();
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
    }
}

TEST_F(TcpCollector, NoCollectorIsAClearError) {
    close(listener_);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // for TearDown
    auto t = trelvo_fwd::make_tcp_transport(where_);
    std::string error;
    EXPECT_FALSE(t->connect(error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_FALSE(t->send("x"));
}

// What a failed connect says, in curl's words: which host and port, and why.
struct unreachable_case {
    std::string name;
    std::string host;  // empty: 127.0.0.1, with the case's own listener
    std::string expected;
};

class Unreachable : public TcpCollector, public testing::WithParamInterface<unreachable_case> {};

TEST_P(Unreachable, SaysWhy) {
    const unreachable_case &c = GetParam();
    std::vector<int> queued;
    if (c.name == "refused") {
        close(listener_);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // for TearDown
    } else if (c.name == "timed_out") {
        // A listener whose queue is full takes no more: the connect waits.
        ASSERT_EQ(listen(listener_, 0), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(where_.port)));
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            queued.push_back(fd);
        }
    }
    trelvo_fwd::collector_address where = where_;
    if (!c.host.empty()) where.host = c.host;
    auto t = trelvo_fwd::make_tcp_transport(where);
    std::string error;
    EXPECT_FALSE(t->connect(error));
    std::string expected = c.expected;
    size_t port = expected.find("PORT");
    if (port != std::string::npos) expected.replace(port, 4, where_.port);
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    for (int fd : queued) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, Unreachable,
    testing::Values(
        unreachable_case{"unresolved", "nosuch.invalid", "could not resolve host nosuch.invalid: "},
        unreachable_case{"refused", "",
                         "failed to connect to 127.0.0.1 port PORT: Connection refused"},
        unreachable_case{"timed_out", "",
                         "failed to connect to 127.0.0.1 port PORT: timed out after 2000 ms"}),
    trelvo_test::case_name{});

// A message counts as arrived only once the collector's kernel has
// acknowledged it: one that reads nothing (its buffer full) leaves the rest
// in the sender's queue, not confirmed, for the next collector after a
// give-up; once it reads, they are.
TEST_F(TcpCollector, WhatTheCollectorsKernelHasNotAcknowledgedIsNotConfirmed) {
    int small = 4096;
    ASSERT_EQ(setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    auto t = trelvo_fwd::make_tcp_transport(where_);
    std::string error;
    ASSERT_TRUE(t->connect(error)) << error;
    accept_peer();
    ASSERT_TRUE(t->send("first"));
    ASSERT_TRUE(t->confirm_all()) << t->last_error();  // settled
    EXPECT_EQ(t->confirmed(), 1u);
    const std::string m(1000, 'x');
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(t->send(m));
    ASSERT_TRUE(t->push()) << t->last_error();
    EXPECT_EQ(t->taken(), 13u);
    EXPECT_LT(t->confirmed(), 13u);
    std::string all = receive(7 + 12 * 1005);
    EXPECT_EQ(all.size(), 7u + 12 * 1005);
    ASSERT_TRUE(t->confirm_all()) << t->last_error();
    EXPECT_EQ(t->confirmed(), 13u);
}

}  // namespace
