// SPDX-License-Identifier: MIT
// The spool: the rest of a deleted file copied in frames of whole records,
// read back by another run in the order written, given up oldest first
// past its bound, and read back through a tail a kill cut short without a
// partial record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "spool.h"

namespace {

using trelvo_fwd::spool;
using trelvo_fwd::spool_file;

// A log file's records: some of several lines, one long enough that a
// frame must grow to keep it whole.
std::string records(int count, int first = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        char head[64];
        snprintf(head, sizeof head, "1797959600.%06d pid:5 tid:6 t: ", i);
        text += head;
        text += "record " + std::to_string(i);
        if (i % 7 == 3) text += "\nsecond line\nthird line";
        if (i == first + count / 2) text += "\n" + std::string(300 * 1024, 'x');
        text += '\n';
    }
    return text;
}

// What was read back: a record per element, its offsets and text.
struct taken {
    uint64_t serial, begin, end;
    std::string text;
};

class Spool : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelvo-spool-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // A deleted log file's descriptor holding `text`.
    int log_file(const std::string &text) {
        std::string path = dir_ + "/log" + std::to_string(fds_.size());
        trelvo_test::write_file(path, text);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        unlink(path.c_str());
        fds_.push_back(fd);
        return fd;
    }
    // Spools text from offset begin; the new file's description.
    spool_file add(spool &s, const std::string &text, uint64_t begin, uint64_t inode) {
        spool_file meta;
        meta.device = 64768;
        meta.inode = inode;
        meta.owner = 65534;
        meta.name = "/tmp/trelvo_pid5_tid6.1.txt";
        meta.begin = meta.next = begin;
        std::string error;
        EXPECT_TRUE(s.add(meta, log_file(text), text.size(), error)) << error;
        return meta;
    }
    // Everything a new run of the spool offers, in order.
    std::vector<taken> read_back(std::vector<std::string> *notes = nullptr) {
        spool s(path());
        std::string error;
        std::vector<std::string> said;
        EXPECT_TRUE(s.load(error, said)) << error;
        if (notes != nullptr) *notes = said;
        std::vector<taken> out;
        std::vector<uint64_t> finished;
        EXPECT_TRUE(s.deliver(
            [&](const trelvo_cat::record &r) {
                EXPECT_EQ(r.file_id.dev, static_cast<dev_t>(trelvo_fwd::spool_device));
                EXPECT_EQ(r.owner, 65534u);
                EXPECT_EQ(r.file, "/tmp/trelvo_pid5_tid6.1.txt");
                out.push_back({r.file_id.ino, r.begin, r.end, std::string(r.text)});
                return true;
            },
            [&](const spool_file &f) { finished.push_back(f.serial); }));
        EXPECT_EQ(finished.size(), s.files().size());
        return out;
    }
    std::string path() const { return dir_ + "/state.spool"; }
    std::string dir_;
    std::vector<int> fds_;
};

// The records of text from offset begin, as the spool should give them back.
std::vector<taken> expected(uint64_t serial, const std::string &text, uint64_t begin) {
    std::vector<taken> out;
    size_t at = static_cast<size_t>(begin);
    while (at < text.size()) {
        size_t end = text.find("\n1797959600.", at);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back({serial, at, end, text.substr(at, end - at)});
        at = end;
    }
    return out;
}

void expect_same(const std::vector<taken> &got, const std::vector<taken> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].serial, want[i].serial) << i;
        EXPECT_EQ(got[i].begin, want[i].begin) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
    }
}

TEST_F(Spool, AnotherRunReadsBackEveryRecordInOrder) {
    std::string one = records(3000), two = records(50, 3000);
    uint64_t from = one.find("1797959600.000100");
    {
        spool s(path());
        spool_file a = add(s, one, from, 11);
        // An unterminated last line is no record: it is not kept.
        spool_file b = add(s, two + "1797959600.999999 pid:5 tid:6 t: cut", 0, 12);
        EXPECT_LT(a.serial, b.serial);
        EXPECT_EQ(a.end, one.size());
        EXPECT_EQ(b.end, two.size());
        // Frames of at most 256 KiB: a long record makes one grow.
        EXPECT_GE(s.bytes_written(), one.size() - from + two.size());
        EXPECT_EQ(s.unsent(), one.size() - from + two.size());
        struct stat st;
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    std::vector<taken> want = expected(1, one, from), second = expected(2, two, 0);
    want.insert(want.end(), second.begin(), second.end());
    expect_same(read_back(), want);
}

TEST_F(Spool, ARecordRefusedComesFirstAgain) {
    std::string text = records(40);
    spool s(path());
    add(s, text, 0, 11);
    std::vector<taken> got;
    int refuse_every = 3, calls = 0;
    for (int round = 0; round < 1000; ++round) {
        bool all = s.deliver(
            [&](const trelvo_cat::record &r) {
                if (++calls % refuse_every == 0) return false;
                got.push_back({r.file_id.ino, r.begin, r.end, std::string(r.text)});
                return true;
            },
            [](const spool_file &) {});
        if (all) break;
    }
    expect_same(got, expected(1, text, 0));
    EXPECT_EQ(s.unsent(), 0u);
}

TEST_F(Spool, PastTheBoundTheOldestRecordsAreGivenUpAndCounted) {
    spool s(path());
    std::string a = records(100), b = records(100, 100), c = records(100, 200);
    add(s, a, 0, 11);
    add(s, b, 0, 12);
    add(s, c, 0, 13);
    std::vector<std::pair<uint64_t, uint64_t>> dropped;
    auto note = [&](const spool_file &f, uint64_t n) { dropped.push_back({f.serial, n}); };
    s.limit(a.size() + b.size() + c.size(), note);
    EXPECT_TRUE(dropped.empty());
    s.limit(b.size() + c.size() - 1, note);  // one byte too many: the oldest two go
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], std::make_pair(uint64_t{1}, uint64_t{100}));
    EXPECT_EQ(dropped[1], std::make_pair(uint64_t{2}, uint64_t{100}));
    EXPECT_EQ(s.unsent(), c.size());
    std::vector<taken> got;
    s.deliver(
        [&](const trelvo_cat::record &r) {
            got.push_back({r.file_id.ino, r.begin, r.end, std::string(r.text)});
            return true;
        },
        [](const spool_file &) {});
    expect_same(got, expected(3, c, 0));
    s.remove(1);
    EXPECT_FALSE(trelvo_test::exists(path() + "/1"));
    EXPECT_TRUE(trelvo_test::exists(path() + "/2"));
}

// A kill in the middle of a write leaves its frame cut short; a crash
// before the kernel wrote it back can leave any of its bytes wrong.  What
// is read back is the whole frames before it, whole records only.
TEST_F(Spool, ATornTailIsLeftOutWithoutAPartialRecord) {
    std::string text = records(6000);
    std::string file = path() + "/1";
    std::string whole;
    {
        spool s(path());
        add(s, text, 0, 11);
        whole = trelvo_test::read_file(file);
    }
    size_t second = whole.find("trelvo-spool 1 ", 1);
    ASSERT_NE(second, std::string::npos);  // more than one frame
    struct torn {
        const char *what;
        size_t keep;      // bytes left of the file
        long flip = -1;   // a byte changed, or -1
        bool any = true;  // a frame before the tear
    } cases[] = {
        {"one byte short", whole.size() - 1},
        {"inside the second frame's header", second + 10},
        {"just after the second frame's header", whole.find('\n', second) + 1},
        {"inside the first frame's header", 20, -1, false},
        {"inside the first frame's records", second - 100, -1, false},
        {"a byte wrong in the second frame", whole.size(), static_cast<long>(second) + 5000},
        {"nothing of it", 0, -1, false},
    };
    for (const torn &c : cases) {
        SCOPED_TRACE(c.what);
        std::string left = whole.substr(0, c.keep);
        if (c.flip >= 0) left[static_cast<size_t>(c.flip)] ^= 1;
        trelvo_test::write_file(file, left);
        std::vector<std::string> notes;
        std::vector<taken> got = read_back(&notes);
        std::vector<taken> all = expected(1, text, 0);
        if (!c.any) {
            EXPECT_TRUE(got.empty());
            EXPECT_FALSE(trelvo_test::exists(file));
        } else {
            ASSERT_FALSE(got.empty());
            ASSERT_LT(got.size(), all.size());
            all.resize(got.size());  // a run of whole records from the start
            expect_same(got, all);
        }
        if (c.keep != 0) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find("cut short"), std::string::npos) << notes[0];
        }
    }
}

}  // namespace

namespace {

// The spool's file system is full: nothing of the file is kept (no frame
// cut short is left behind), and the spool takes the next file once there
// is room again.
TEST(SpoolFull, NothingOfAFileThatDidNotFitIsKept) {
    trelvo_test::child_options small;
    small.tmpfs = "size=768k";
    auto result = trelvo_test::run_in_child(
        [] {
            std::string text = records(4000);  // more than fits
            trelvo_test::write_file("/tmp/log", text);
            int fd = open("/tmp/log", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(unlink("/tmp/log"), 0);  // its blocks stay taken while it is open
            spool s("/tmp/state.spool");
            spool_file meta;
            meta.name = "/tmp/log";
            std::string error;
            EXPECT_FALSE(s.add(meta, fd, text.size(), error));
            EXPECT_NE(error.find(strerror(ENOSPC)), std::string::npos) << error;
            EXPECT_TRUE(s.files().empty());
            EXPECT_EQ(system("test -z \"$(ls -A /tmp/state.spool)\""), 0);
            std::string small_text = records(10);
            spool_file next;
            next.name = "/tmp/log";
            close(fd);  // room again
            trelvo_test::write_file("/tmp/log2", small_text);
            int small_fd = open("/tmp/log2", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(small_fd, 0);
            EXPECT_TRUE(s.add(next, small_fd, small_text.size(), error)) << error;
            close(small_fd);
            EXPECT_EQ(s.unsent(), small_text.size());
        },
        small);
    EXPECT_TRUE(result.passed) << result.err;
}

}  // namespace
