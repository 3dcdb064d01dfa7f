// SPDX-License-Identifier: MIT
// The forwarder's state file: read back as written, replaced whole, and
// refused when it is something else.
#include "forward_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

using trelvo_fwd::file_position;

class StateFile : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelvo-state-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/state";
    }
    void TearDown() override {
        unlink(path_.c_str());
        unlink((path_ + ".new").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

TEST_F(StateFile, ReadsBackWhatWasWritten) {
    std::vector<file_position> written = {
        {64768, 12345, 4096, "/tmp/trelvo_pid5_tid6.1.txt"},
        {18446744073709551615ull, 1, 0, "name with spaces"},
        {1, 2, 3, "line\nfeed"},
    };
    std::string error;
    ASSERT_TRUE(trelvo_fwd::write_state(path_, written, error)) << error;
    EXPECT_FALSE(trelvo_test::exists(path_ + ".new"));
    std::vector<file_position> read;
    ASSERT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].device, written[i].device);
        EXPECT_EQ(read[i].inode, written[i].inode);
        EXPECT_EQ(read[i].offset, written[i].offset);
    }
    EXPECT_EQ(read[0].name, written[0].name);
    EXPECT_EQ(read[2].name, "line?feed");

    // Replaced whole, not appended to.
    ASSERT_TRUE(trelvo_fwd::write_state(path_, {{7, 8, 9, "x"}}, error)) << error;
    ASSERT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].offset, 9u);
}

TEST_F(StateFile, MissingIsEmpty) {
    std::vector<file_position> read = {{1, 2, 3, "x"}};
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
        "trelvo-forward-state 2\n",
    };
    for (const char *c : contents) {
        trelvo_test::write_file(path_, c);
        std::vector<file_position> read;
        std::string error;
        EXPECT_FALSE(trelvo_fwd::read_state(path_, read, error)) << c;
        EXPECT_NE(error.find(path_), std::string::npos) << error;
    }
}

TEST_F(StateFile, AFailedWriteKeepsTheOldState) {
    std::string error;
    ASSERT_TRUE(trelvo_fwd::write_state(path_, {{1, 2, 3, "old"}}, error)) << error;
    // The new file cannot be made where a directory is in the way.
    ASSERT_EQ(mkdir((path_ + ".new").c_str(), 0700), 0);
    EXPECT_FALSE(trelvo_fwd::write_state(path_, {{1, 2, 4, "new"}}, error));
    EXPECT_FALSE(error.empty());
    rmdir((path_ + ".new").c_str());
    std::vector<file_position> read;
    ASSERT_TRUE(trelvo_fwd::read_state(path_, read, error)) << error;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "old");
}

}  // namespace
