// SPDX-License-Identifier: MIT
// Initialisation, settings, and the open of the current file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "child.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

std::string cannot_open(long tid, const char *reason) {
    return "Cannot open " + current_file(tid) + " for writing " + reason + "\n";
}

// Grows the current file past `limit` from outside and tells whether the
// next record rotated it: the one way to see the limit in force.
bool rotates_past(long tid, off_t limit) {
    off_t size = file_size(current_file(tid));
    if (size <= limit)
        append_file(current_file(tid), std::string(static_cast<size_t>(limit + 1 - size), 'x'));
    EXPECT_EQ(trelvo_call("probe", "probe"), 0);
    return exists(previous_file(tid));
}

}  // namespace

struct first_call_case {
    const char *name;
    int (*call)();
    int result;
    bool writes_record;
};

class FirstCall : public testing::TestWithParam<first_call_case> {};

// Whatever the first call is, it creates the current file under the caller's
// thread id and sets the default limit.
TEST_P(FirstCall, CreatesTheCurrentFileForTheCallingThread) {
    run_in_child([] {
        const first_call_case &c = GetParam();
        int result = -2;
        long tid = on_new_thread([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        ASSERT_TRUE(exists(current_file(tid)));
        EXPECT_EQ(tmp_files().size(), 1u);
        EXPECT_EQ(lines_of(read_file(current_file(tid))).size(), c.writes_record ? 1u : 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Init, FirstCall,
    testing::Values(first_call_case{"init", [] { return trelvo_init(); }, 0, false},
                    first_call_case{"filesize", [] { return trelvo_filesize(4096); }, 0, false},
                    first_call_case{"enable_off", [] { return trelvo_enable(0); }, 0, false},
                    first_call_case{"enable_on", [] { return trelvo_enable(7); }, 0, false},
                    first_call_case{"record", [] { return trelvo_call("t", "m"); }, 0, true}),
    case_name{});

TEST(Init, FirstFilesizeKeepsItsLimitNotTheDefault) {
    run_in_child([] {
        ASSERT_EQ(trelvo_filesize(100), 0);
        EXPECT_TRUE(rotates_past(gettid_now(), 100));
    });
}

TEST(Init, DefaultLimitIsOneMebibyte) {
    run_in_child([] {
        ASSERT_EQ(trelvo_init(), 0);
        long tid = gettid_now();
        append_file(current_file(tid), std::string(1048576, 'x'));
        EXPECT_EQ(trelvo_call("t", "at the limit"), 0);
        EXPECT_FALSE(exists(previous_file(tid)));
        EXPECT_TRUE(rotates_past(tid, 1048576));
    });
}

TEST(Init, FirstEnableOffLeavesAnEmptyFileUntilSwitchedOn) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_enable(0), 0);
        EXPECT_EQ(trelvo_call("t", "dropped"), 0);
        EXPECT_EQ(file_size(current_file(tid)), 0);
        ASSERT_EQ(trelvo_enable(1), 0);
        EXPECT_EQ(trelvo_call("t", "kept"), 0);
        record r;
        auto lines = lines_of(read_file(current_file(tid)));
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_TRUE(parse_record(lines[0], &r));
        EXPECT_EQ(r.message, "kept");
    });
}

TEST(Init, AgainChangesNothing) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_call("t", "first"), 0);
        ASSERT_EQ(trelvo_filesize(200), 0);
        ASSERT_EQ(trelvo_enable(0), 0);
        EXPECT_EQ(trelvo_init(), 0);
        EXPECT_EQ(lines_of(read_file(current_file(tid))).size(), 1u);  // not truncated
        EXPECT_EQ(trelvo_call("t", "still off"), 0);
        EXPECT_EQ(lines_of(read_file(current_file(tid))).size(), 1u);  // still off
        ASSERT_EQ(trelvo_enable(1), 0);
        EXPECT_TRUE(rotates_past(tid, 200));  // limit not reset to the default
    });
}

struct earlier_file_case {
    const char *name;
    int age_seconds;  // how long before now the file was last changed
    bool kept;
};

class EarlierFile : public testing::TestWithParam<earlier_file_case> {};

// A file at the name that was last changed before this process started is
// an earlier process's (same pid) and is truncated; one changed since holds
// this process's records (written before an exec) and is appended to.
TEST_P(EarlierFile, IsTruncatedOnlyWhenOlderThanTheProcess) {
    run_in_child([] {
        const earlier_file_case &c = GetParam();
        long tid = gettid_now();
        const std::string old_text = "left at this name\n";
        write_file(current_file(tid), old_text);
        timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - c.age_seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, current_file(tid).c_str(), times, 0), 0);
        ASSERT_EQ(trelvo_init(), 0);
        EXPECT_EQ(file_size(current_file(tid)), c.kept ? static_cast<off_t>(old_text.size()) : 0);
        ASSERT_EQ(trelvo_call("t", "next"), 0);
        EXPECT_EQ(read_file(current_file(tid)).substr(0, c.kept ? old_text.size() : 0),
                  c.kept ? old_text : "");
    });
}

INSTANTIATE_TEST_SUITE_P(Init, EarlierFile,
                         testing::Values(earlier_file_case{"an_hour_before", 3600, false},
                                         earlier_file_case{"a_minute_before", 60, false},
                                         earlier_file_case{"now", 0, true}),
                         case_name{});

// While /tmp cannot be written, every call fails and says so once; the first
// call after it can be written initialises, under the thread that makes it.
TEST(OpenFailure, ReadOnlyTmpFailsEveryCallUntilItRecovers) {
    long main_tid = 0, later_tid = 0;
    child_result result = run_in_child([&] {
        main_tid = gettid_now();
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        EXPECT_EQ(trelvo_init(), -1);
        EXPECT_EQ(trelvo_filesize(10), -1);
        EXPECT_EQ(trelvo_enable(0), -1);
        EXPECT_EQ(trelvo_call("t", "lost"), -1);
        EXPECT_TRUE(tmp_files().empty());
        printf("--- /tmp writable again\n");

        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr), 0);
        int rc = -2;
        later_tid = on_new_thread([&] { rc = trelvo_call("t", "recovered"); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(tmp_files(), std::vector<std::string>{current_file(later_tid).substr(5)});
        // Neither the failed limit nor the failed switch-off was stored.
        ASSERT_EQ(trelvo_call("t", "still on"), 0);
        EXPECT_FALSE(exists(previous_file(later_tid)));
        EXPECT_EQ(lines_of(read_file(current_file(later_tid))).size(), 2u);
        // The child's ids, for the check of its output below.
        printf("ids %ld %ld\n", main_tid, later_tid);
    });
    ASSERT_TRUE(result.passed);
    ASSERT_EQ(sscanf(result.out.substr(result.out.rfind("ids ")).c_str(), "ids %ld %ld", &main_tid,
                     &later_tid),
              2);
    // The child's pid is in the path; compare everything but it.
    std::string line_start = "Cannot open /tmp/trelvo_pid";
    std::string line_end =
        "_tid" + std::to_string(main_tid) + ".2.txt for writing Read-only file system\n";
    std::string out = result.out.substr(0, result.out.find("--- /tmp writable again\n"));
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind(line_start, 0), 0u) << line;
        EXPECT_NE((line + "\n").find(line_end), std::string::npos) << line;
    }
    EXPECT_EQ(result.out.find("Cannot open", out.size()), std::string::npos);
}

// /tmp is shared with every local user, and the file name is predictable:
// whatever is planted at it must be neither followed nor damaged.
struct planted_case {
    const char *name;
    void (*plant)(const std::string &path, const std::string &target);
    int reason;  // the errno whose text (the C library's) the line ends with
};

class PlantedPath : public testing::TestWithParam<planted_case> {};

TEST_P(PlantedPath, IsRefusedAndLeftUntouched) {
    run_in_child([] {
        const planted_case &c = GetParam();
        long tid = gettid_now();
        const std::string target = "/tmp/precious";
        const std::string content = "must survive\n";
        write_file(target, content);
        c.plant(current_file(tid), target);
        struct stat before;
        ASSERT_EQ(lstat(current_file(tid).c_str(), &before), 0);

        EXPECT_EQ(trelvo_init(), -1);
        EXPECT_EQ(trelvo_call("t", "m"), -1);
        fflush(stdout);

        EXPECT_EQ(read_file(target), content);
        struct stat after;
        ASSERT_EQ(lstat(current_file(tid).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // Both calls tried, both said why.
        std::string expected = cannot_open(tid, strerror(c.reason));
        std::string out = read_file("/proc/self/fd/1");
        EXPECT_EQ(out, expected + expected);
    });
}

INSTANTIATE_TEST_SUITE_P(
    SafeOpen, PlantedPath,
    testing::Values(planted_case{"symlink",
                                 [](const std::string &path, const std::string &target) {
                                     ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
                                 },
                                 ELOOP},
                    planted_case{"dangling_symlink",
                                 [](const std::string &path, const std::string &) {
                                     ASSERT_EQ(symlink("/tmp/would-be-created", path.c_str()), 0);
                                 },
                                 ELOOP},
                    planted_case{"hard_link",
                                 [](const std::string &path, const std::string &target) {
                                     ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
                                 },
                                 EMLINK},
                    planted_case{"foreign_owner",
                                 [](const std::string &path, const std::string &) {
                                     write_file(path, "another user's file\n");
                                     ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0)
                                         << strerror(errno);
                                 },
                                 EPERM},
                    planted_case{"fifo",
                                 [](const std::string &path, const std::string &) {
                                     ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
                                 },
                                 ENXIO},
                    planted_case{"directory",
                                 [](const std::string &path, const std::string &) {
                                     ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                                 },
                                 EISDIR}),
    case_name{});

TEST(SafeOpen, FileKeepsTheUsualModeAndStaysOutOfExecdPrograms) {
    run_in_child([] {
        umask(027);
        ASSERT_EQ(trelvo_init(), 0);
        struct stat st;
        ASSERT_EQ(stat(current_file(gettid_now()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        int fd = descriptor_of(current_file(gettid_now()));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    });
}

// A daemon closes its standard descriptors before it logs: the log must not
// become its standard output, where its next printf would land among records.
TEST(SafeOpen, NeverTakesAStandardDescriptor) {
    run_in_child([] {
        int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(saved_out, 0);
        ASSERT_GE(saved_err, 0);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        int rc = trelvo_call("daemon", "started");
        int fd = descriptor_of(current_file(gettid_now()));
        (void)!write(STDOUT_FILENO, "stray output\n", 13);
        int rc2 = trelvo_call("daemon", "running");
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);

        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rc2, 0);
        EXPECT_GT(fd, STDERR_FILENO);
        EXPECT_EQ(messages_in(current_file(gettid_now())), (names{"started", "running"}));
    });
}
