// SPDX-License-Identifier: MIT
// The forwarder's state file: read back as written, replaced whole, refused
// when it is something else, and never written through what another user
// planted beside it.
#include "state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

using trelvo_fwd::file_position;
using trelvo_fwd::fingerprint;
using trelvo_fwd::fingerprint_of;

constexpr uid_t other_user = 65534;  // nobody

class StateFile : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelvo-state-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/state";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string dir_, path_;
};

TEST_F(StateFile, ReadsBackWhatWasWritten) {
    fingerprint first = fingerprint_of("1797959629.208483 pid:5 tid:6 t: first record\n");
    std::vector<file_position> written = {
        {64768, 12345, 4096, "/tmp/trelvo_pid5_tid6.1.txt", first},
        {18446744073709551615ull, 1, 0, "name with spaces", {}},
        {1, 2, 3, "line\nfeed", {64, 18446744073709551615ull}},
    };
    std::string error;
    ASSERT_TRUE(trelvo_fwd::write_state(path_, written, error)) << error;
    EXPECT_EQ(trelvo_test::read_file(path_).substr(0, 23), "trelvo-forward-state 2\n");
    std::vector<file_position> read;
    ASSERT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].device, written[i].device);
        EXPECT_EQ(read[i].inode, written[i].inode);
        EXPECT_EQ(read[i].offset, written[i].offset);
        EXPECT_EQ(read[i].first, written[i].first) << i;
    }
    EXPECT_EQ(read[0].name, written[0].name);
    EXPECT_EQ(read[2].name, "line?feed");

    // Replaced whole, not appended to; no temporary file left beside it.
    ASSERT_TRUE(trelvo_fwd::write_state(path_, {{7, 8, 9, "x", {}}}, error)) << error;
    ASSERT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].offset, 9u);
    std::string listing = "ls -A '" + dir_ + "' | grep -vx state | grep -q .";
    EXPECT_NE(system(listing.c_str()), 0) << "a temporary file was left";
}

// States written before files had fingerprints are still read.
TEST_F(StateFile, ReadsTheFormatBeforeFingerprints) {
    trelvo_test::write_file(path_,
                            "trelvo-forward-state 1\n"
                            "64768 12345 4096 /tmp/trelvo_pid5_tid6.1.txt\n"
                            "1 2 0 name with spaces\n");
    std::vector<file_position> read;
    std::string error;
    ASSERT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].offset, 4096u);
    EXPECT_EQ(read[0].name, "/tmp/trelvo_pid5_tid6.1.txt");
    EXPECT_FALSE(read[0].first.known());
    EXPECT_EQ(read[1].name, "name with spaces");
}

TEST_F(StateFile, MissingIsEmpty) {
    std::vector<file_position> read = {{1, 2, 3, "x", {}}};
    std::string error;
    EXPECT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    EXPECT_TRUE(read.empty());
}

TEST_F(StateFile, SomethingElseIsRefused) {
    const char *contents[] = {
        "",
        "not a state\n",
        "trelvo-forward-state 1\n1 2 3\n",
        "trelvo-forward-state 1\n1 2 x name\n",
        "trelvo-forward-state 1\n1 2 3 name",  // cut short
        "trelvo-forward-state 1\n99999999999999999999 2 3 name\n",
        "trelvo-forward-state 2\n1 2 3 name\n",        // no fingerprint
        "trelvo-forward-state 2\n1 2 3 0:ab name\n",   // covers nothing
        "trelvo-forward-state 2\n1 2 3 65:ab name\n",  // more than is looked at
        "trelvo-forward-state 2\n1 2 3 64:xy name\n",
        "trelvo-forward-state 2\n1 2 3 64:10000000000000000 name\n",
        "trelvo-forward-state 3\n",
    };
    for (const char *c : contents) {
        trelvo_test::write_file(path_, c);
        std::vector<file_position> read;
        std::string error;
        EXPECT_FALSE(trelvo_fwd::read_state(path_, read, error)) << c;
        EXPECT_NE(error.find(path_), std::string::npos) << error;
    }
}

// The file system is full: the write fails and says so, the old state
// stays, and nothing is left half written beside it.
TEST(StateFileFull, AFailedWriteKeepsTheOldState) {
    trelvo_test::child_options small;
    small.tmpfs = "size=64k";
    auto result = trelvo_test::run_in_child(
        [] {
            std::string path = "/tmp/state", error;
            ASSERT_TRUE(trelvo_fwd::write_state(path, {{1, 2, 3, "old", {}}}, error)) << error;
            int fd = open("/tmp/filler", O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            std::string block(4096, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
            std::vector<file_position> many(200, {1, 2, 4, std::string(200, 'n'), {}});
            EXPECT_FALSE(trelvo_fwd::write_state(path, many, error));
            EXPECT_NE(error.find("No space left"), std::string::npos) << error;
            std::vector<file_position> read;
            ASSERT_TRUE(trelvo_fwd::read_state(path, read, error)) << error;
            ASSERT_EQ(read.size(), 1u);
            EXPECT_EQ(read[0].name, "old");
            EXPECT_EQ(trelvo_test::tmp_files(), (std::vector<std::string>{"filler", "state"}));
        },
        small);
    EXPECT_TRUE(result.passed) << result.err;
}

// The state is kept in a directory other users may write to: whatever they
// put beside it or in its place, the state is never written through a link
// or into their file, and what they planted is not read as a state.
struct planted_case {
    std::string name;
    std::string plant;  // shell commands, run in the directory; "victim" is another user's file
    bool readable;      // the planted state is still read (it is this user's own)
};

class PlantedState : public testing::TestWithParam<planted_case> {};

// In a child, with a timeout: a planted FIFO could hang the read.
TEST_P(PlantedState, IsNeverWrittenThrough) {
    const planted_case &c = GetParam();
    trelvo_test::child_options quick;
    quick.timeout_seconds = 30;
    auto result = trelvo_test::run_in_child(
        [&c] {
            const std::string dir = "/tmp/shared", path = dir + "/state";
            ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
            ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // like /tmp
            const std::string victim_text = "trelvo-forward-state 1\n1 2 3 victim\n";
            trelvo_test::write_file(dir + "/victim", victim_text);
            ASSERT_EQ(chown((dir + "/victim").c_str(), other_user, other_user), 0);
            std::string command = "cd '" + dir + "' && " + c.plant;
            ASSERT_EQ(system(command.c_str()), 0) << command;

            std::vector<file_position> read;
            std::string error;
            EXPECT_EQ(trelvo_fwd::read_state(path, read, error), c.readable) << error;
            if (!c.readable) {
                EXPECT_NE(error.find(path), std::string::npos) << error;
            }

            ASSERT_TRUE(trelvo_fwd::write_state(path, {{7, 8, 9, "mine", {}}}, error)) << error;
            EXPECT_EQ(trelvo_test::read_file(dir + "/victim"), victim_text);
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_TRUE(trelvo_fwd::read_state(path, read, error)) << error;
            ASSERT_EQ(read.size(), 1u);
            EXPECT_EQ(read[0].name, "mine");
        },
        quick);
    EXPECT_TRUE(result.passed) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedState,
    testing::Values(planted_case{"new_is_a_hard_link", "ln victim state.new", true},
                    planted_case{"new_is_a_symlink", "ln -s victim state.new", true},
                    planted_case{"state_is_a_symlink", "ln -s victim state", false},
                    planted_case{"state_is_a_hard_link", "ln victim state", false},
                    planted_case{"state_is_another_users", "cp victim state && chown 65534 state",
                                 false},
                    // Opening a FIFO to read would wait for a writer for ever.
                    planted_case{"state_is_a_fifo", "mkfifo state", false}),
    trelvo_test::case_name{});

// A missing directory is made, 0700 and this user's, so that a path under
// /var/lib works on a fresh machine.
TEST_F(StateFile, MakesItsDirectory) {
    std::string path = dir_ + "/var/lib/trelvo/forward.state", error;
    mode_t old = umask(022);
    bool written = trelvo_fwd::write_state(path, {{1, 2, 3, "x", {}}}, error);
    umask(old);
    ASSERT_TRUE(written) << error;
    for (const char *sub : {"/var", "/var/lib", "/var/lib/trelvo"}) {
        struct stat st;
        ASSERT_EQ(lstat((dir_ + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
        EXPECT_EQ(st.st_uid, geteuid()) << sub;
    }
    std::vector<file_position> read;
    ASSERT_TRUE(trelvo_fwd::read_state(path, read, error)) << error;
    EXPECT_EQ(read.size(), 1u);
}

struct fingerprint_case {
    std::string name;
    std::string head;
    uint32_t length;  // of the fingerprint; 0: none
};

class Fingerprint : public testing::TestWithParam<fingerprint_case> {};

TEST_P(Fingerprint, CoversWholeLinesOrTheSpan) {
    const fingerprint_case &c = GetParam();
    fingerprint f = fingerprint_of(c.head);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.known(), c.length != 0);
    if (!f.known()) return;
    // Only the bytes it covers count, and each of them does.
    EXPECT_EQ(fingerprint_of(c.head.substr(0, c.length)), f);
    if (c.length == fingerprint::span) {
        EXPECT_EQ(fingerprint_of(c.head + "more\n"), f);
    }
    std::string changed = c.head;
    changed[c.length - 2] ^= 1;
    EXPECT_NE(fingerprint_of(changed).hash, f.hash);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, Fingerprint,
    testing::Values(
        fingerprint_case{"empty", "", 0},
        fingerprint_case{"record_being_written", "1797959629.208483 pid:5", 0},
        fingerprint_case{"one_record", "1797959629.208483 pid:5 tid:6 t: m\n", 35},
        fingerprint_case{"record_and_a_part", "1797959629.208483 pid:5 tid:6 t: m\n17", 35},
        fingerprint_case{"longer_than_the_span",
                         "1797959629.208483 pid:5 tid:6 tag: " + std::string(80, 'm'), 64}),
    trelvo_test::case_name{});

}  // namespace
