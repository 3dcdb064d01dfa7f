// SPDX-License-Identifier: MIT
// Rotation by size: when it happens, what is on disk after it, and what
// happens when one of its steps fails.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "child.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

std::string name_of(const std::string &path) {
    return path.substr(5);
}  // without "/tmp/"

}  // namespace

// Rotation happens before a record, only when the file is strictly larger
// than the limit, both compared as signed numbers.
struct size_case {
    const char *name;
    std::optional<int> limit;  // none: the default
    off_t size_before;         // the current file is grown to this from outside
    bool rotates;
};

class SizeRule : public testing::TestWithParam<size_case> {};

TEST_P(SizeRule, RotatesOnlyPastTheLimit) {
    run_in_child([] {
        const size_case &c = GetParam();
        long tid = gettid_now();
        ASSERT_EQ(trelvo_init(), 0);
        if (c.limit) {
            ASSERT_EQ(trelvo_filesize(*c.limit), 0);
        }
        if (c.size_before > 0)
            append_file(current_file(tid), std::string(static_cast<size_t>(c.size_before), 'x'));
        ASSERT_FALSE(exists(previous_file(tid)));

        ASSERT_EQ(trelvo_call("rot", "next"), 0);
        size_t record = record_length(tid, "rot", "next");
        if (c.rotates) {
            EXPECT_EQ(file_size(previous_file(tid)), c.size_before);
            EXPECT_EQ(file_size(current_file(tid)), static_cast<off_t>(record));
        } else {
            EXPECT_FALSE(exists(previous_file(tid)));
            EXPECT_EQ(file_size(current_file(tid)), c.size_before + static_cast<off_t>(record));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rotation, SizeRule,
                         testing::Values(size_case{"default_at_limit", {}, 1048576, false},
                                         size_case{"default_past_limit", {}, 1048577, true},
                                         size_case{"at_limit", 1000, 1000, false},
                                         size_case{"one_byte_past", 1000, 1001, true},
                                         size_case{"zero_limit_empty_file", 0, 0, false},
                                         size_case{"zero_limit_one_byte", 0, 1, true},
                                         size_case{"negative_limit_empty_file", -1, 0, true},
                                         size_case{"most_negative_limit", INT_MIN, 0, true},
                                         size_case{"largest_limit", INT_MAX, 5000, false}),
                         case_name{});

TEST(Rotation, LimitZeroLeavesOneRecordInEachPreviousFile) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_filesize(0), 0);
        for (int i = 1; i <= 5; ++i) ASSERT_EQ(trelvo_call("rot", "record %d", i), 0);
        EXPECT_EQ(tmp_files(), (names{name_of(previous_file(tid)), name_of(current_file(tid))}));
        EXPECT_EQ(messages_in(previous_file(tid)), names{"record 4"});
        EXPECT_EQ(messages_in(current_file(tid)), names{"record 5"});
    });
}

TEST(Rotation, NegativeLimitRotatesEvenAnEmptyFile) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_filesize(-1), 0);
        ASSERT_EQ(trelvo_call("rot", "first"), 0);
        EXPECT_EQ(file_size(previous_file(tid)), 0);  // the empty file made by the init
        ASSERT_EQ(trelvo_call("rot", "second"), 0);
        EXPECT_EQ(messages_in(previous_file(tid)), names{"first"});
        EXPECT_EQ(messages_in(current_file(tid)), names{"second"});
    });
}

// The new current file is named for the rotating thread; the base name it
// replaces keeps its previous file for good.
TEST(Rotation, ByAnotherThreadStartsABaseNameOfItsOwn) {
    run_in_child([] {
        long first = gettid_now();
        ASSERT_EQ(trelvo_filesize(0), 0);
        ASSERT_EQ(trelvo_call("rot", "one"), 0);
        long second = on_new_thread([] { EXPECT_EQ(trelvo_call("rot", "two"), 0); });
        EXPECT_EQ(messages_in(previous_file(first)), names{"one"});
        EXPECT_FALSE(exists(current_file(first)));
        EXPECT_EQ(messages_in(current_file(second)), names{"two"});

        long third = on_new_thread([] { EXPECT_EQ(trelvo_call("rot", "three"), 0); });
        EXPECT_EQ(messages_in(previous_file(first)), names{"one"});
        EXPECT_EQ(messages_in(previous_file(second)), names{"two"});
        EXPECT_EQ(messages_in(current_file(third)), names{"three"});
        EXPECT_EQ(tmp_files().size(), 3u);
    });
}

TEST(Rotation, NotWhileWritingIsOff) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_filesize(0), 0);
        ASSERT_EQ(trelvo_call("rot", "one"), 0);
        ASSERT_EQ(trelvo_enable(0), 0);
        EXPECT_EQ(trelvo_call("rot", "dropped"), 0);
        EXPECT_EQ(tmp_files(), names{name_of(current_file(tid))});
        EXPECT_EQ(messages_in(current_file(tid)), names{"one"});
        ASSERT_EQ(trelvo_enable(1), 0);
        ASSERT_EQ(trelvo_call("rot", "two"), 0);
        EXPECT_EQ(messages_in(previous_file(tid)), names{"one"});
    });
}

// A daemon that closes every descriptor it did not open takes the file away
// from the library; the size query then fails, every time, and says so.
struct lost_descriptor_case {
    const char *name;
    bool reused;  // another file was opened at the same descriptor number
};

class LostDescriptor : public testing::TestWithParam<lost_descriptor_case> {};

TEST_P(LostDescriptor, FailsTheSizeQueryAndWritesNothing) {
    child_result result = run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_call("t", "before"), 0);
        int fd = descriptor_of(current_file(tid));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(close(fd), 0);
        if (GetParam().reused) {
            int other = open("/tmp/other", O_WRONLY | O_CREAT | O_APPEND, 0644);
            ASSERT_GE(other, 0);
            if (other != fd) {
                ASSERT_EQ(dup2(other, fd), fd);
                close(other);
            }
        }
        EXPECT_EQ(trelvo_call("t", "lost %d", 1), -1);
        EXPECT_EQ(trelvo_call("t", "lost %d", 2), -1);
        EXPECT_EQ(messages_in(current_file(tid)), names{"before"});
        if (GetParam().reused) {
            EXPECT_EQ(file_size("/tmp/other"), 0);
        }
    });
    std::string line = std::string("cannof fstat trelvo file: ") + strerror(EBADF) + "\n";
    EXPECT_EQ(result.err, line + line);
}

INSTANTIATE_TEST_SUITE_P(Rotation, LostDescriptor,
                         testing::Values(lost_descriptor_case{"closed", false},
                                         lost_descriptor_case{"reused_by_another_file", true}),
                         case_name{});

// Something in the way of the previous name: the current file cannot be
// renamed, and keeps what a rotation would have kept (here: the last two
// records), under its own name.
TEST(Rotation, FailedRenameLosesOnlyWhatARotationWould) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(mkdir(previous_file(tid).c_str(), 0755), 0);
        write_file(previous_file(tid) + "/keep", "x");
        ASSERT_EQ(trelvo_filesize(0), 0);
        for (int i = 1; i <= 5; ++i) ASSERT_EQ(trelvo_call("rot", "record %d", i), 0);
        EXPECT_EQ(messages_in(current_file(tid)), (names{"record 4", "record 5"}));
        struct stat st;
        ASSERT_EQ(stat(previous_file(tid).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));

        // Once the way is clear, rotation works again.
        ASSERT_EQ(unlink((previous_file(tid) + "/keep").c_str()), 0);
        ASSERT_EQ(rmdir(previous_file(tid).c_str()), 0);
        ASSERT_EQ(trelvo_call("rot", "record 6"), 0);
        EXPECT_EQ(messages_in(previous_file(tid)), names{"record 5"});
        EXPECT_EQ(messages_in(current_file(tid)), names{"record 6"});
    });
}

// Whatever keeps the current file from being renamed, and however long, the
// file stays within twice the limit and two records, keeps exactly the
// records a working rotation would have kept in the two files, and standard
// error says once why.  When the obstacle goes away, rotation goes on as
// usual.
struct obstacle_case {
    const char *name;
    const char *reason;  // strerror of the failed rename
    // Puts the obstacle in place before the library's first call; returns
    // what takes it away again.
    std::function<void()> (*plant)(long tid);
};

class Obstacle : public testing::TestWithParam<obstacle_case> {};

namespace {

// The messages that a working rotation keeps on disk (previous and current
// file, oldest first) under this limit.
struct rotation_model {
    off_t limit;
    names previous, current;
    off_t current_size = 0;

    void add(const std::string &message, off_t length) {
        if (current_size > limit) {
            previous = std::move(current);
            current.clear();
            current_size = 0;
        }
        current.push_back(message);
        current_size += length;
    }
    names kept() const {
        names all = previous;
        all.insert(all.end(), current.begin(), current.end());
        return all;
    }
};

// The bytes the file takes on disk.
off_t blocks_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

// What the process wrote to descriptor fd (a memory file) so far.
std::string written_to(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs `action` as root in a process of its own, once `go` is called.
class root_helper {
  public:
    explicit root_helper(std::function<void()> action) {
        if (pipe(fds_) != 0) ADD_FAILURE() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            char c;
            close(fds_[1]);
            bool go = read(fds_[0], &c, 1) == 1;
            if (go) action();
            _exit(0);
        }
        close(fds_[0]);
    }
    void go() {
        EXPECT_EQ(write(fds_[1], "x", 1), 1);
        close(fds_[1]);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    }

  private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace

TEST_P(Obstacle, BoundsTheFileAndRecoversWhenItIsGone) {
    run_in_child([] {
        const obstacle_case &c = GetParam();
        constexpr off_t limit = 1000;
        long tid = gettid_now();
        std::function<void()> take_away = c.plant(tid);
        ASSERT_EQ(trelvo_filesize(static_cast<int>(limit)), 0);
        const names blocked_files = tmp_files();

        rotation_model model{limit, {}, {}};
        auto log = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                std::string message = "record " + std::to_string(i);
                ASSERT_EQ(trelvo_call("obstacle", "%s", message.c_str()), 0) << message;
                off_t length = static_cast<off_t>(record_length(tid, "obstacle", message));
                model.add(message, length);
                ASSERT_LE(live_size(current_file(tid)), 2 * limit + 2 * 255) << message;
                ASSERT_LE(blocks_of(current_file(tid)), 2 * limit + 2 * 255 + 2 * 4096) << message;
            }
        };
        log(0, 2000);
        EXPECT_EQ(tmp_files(), blocked_files);
        EXPECT_EQ(messages_in(current_file(tid)), model.kept());
        fflush(stderr);
        EXPECT_EQ(written_to(STDERR_FILENO), "Cannot rotate " + current_file(tid) + " to " +
                                                 previous_file(tid) + ": " + c.reason +
                                                 "; its oldest records are dropped in place\n");

        take_away();
        log(2000, 2100);
        ASSERT_TRUE(exists(previous_file(tid)));
        names on_disk = messages_in(previous_file(tid));
        for (const std::string &m : messages_in(current_file(tid))) on_disk.push_back(m);
        EXPECT_EQ(on_disk, model.kept());
        EXPECT_LE(live_size(previous_file(tid)), limit + 255);
        EXPECT_LE(file_size(current_file(tid)), limit + 255);
    });
}

namespace {

std::function<void()> plant_directory(long tid) {
    std::string dir = previous_file(tid);
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/keep", "x");
    return [dir] {
        ASSERT_EQ(unlink((dir + "/keep").c_str()), 0);
        ASSERT_EQ(rmdir(dir.c_str()), 0);
    };
}

// Planted for this pid by user 65534; we are user 65533, its neighbour in
// the sticky /tmp.
std::function<void()> plant_another_users_file(long tid) {
    std::string file = previous_file(tid);
    write_file(file, "another user's\n");
    EXPECT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(seteuid(65533), 0);
    return [file] {
        EXPECT_EQ(read_file(file), "another user's\n");
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(seteuid(65533), 0);
    };
}

// A daemon logs as root, then drops to nobody for good: its current file is
// root's.  Root hands the file over later.
std::function<void()> drop_privileges(long tid) {
    EXPECT_EQ(trelvo_init(), 0);
    std::string file = current_file(tid);
    auto helper =
        std::make_shared<root_helper>([file] { (void)!chown(file.c_str(), 65534, 65534); });
    EXPECT_EQ(setgroups(0, nullptr), 0);
    EXPECT_EQ(setgid(65534), 0);
    EXPECT_EQ(setuid(65534), 0);
    return [helper] { helper->go(); };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rotation, Obstacle,
                         testing::Values(obstacle_case{"directory_at_the_previous_name",
                                                       "Is a directory", plant_directory},
                                         obstacle_case{"another_users_file_at_the_previous_name",
                                                       "Operation not permitted",
                                                       plant_another_users_file},
                                         obstacle_case{"root_file_after_a_privilege_drop",
                                                       "Operation not permitted", drop_privileges}),
                         case_name{});

// A file-size limit of the process (ulimit -f, systemd's LimitFSIZE=) below
// what the files would reach: every call still succeeds, no file grows past
// the limit (a write past it would fail, and raise SIGXFSZ, which kills),
// and the files hold the newest records, whole and in order; a blocked file
// whose two generations fit keeps what a working rotation would.
struct file_size_case {
    const char *name;
    int limit;     // the library's
    bool blocked;  // a directory at the previous name
};

class FileSizeLimit : public testing::TestWithParam<file_size_case> {};

TEST_P(FileSizeLimit, KeepsEveryFileWithinItAndEveryCallSucceeds) {
    run_in_child([] {
        const file_size_case &c = GetParam();
        constexpr off_t fsize = 128 * 1024;
        constexpr int records = 6000;  // some 330 KB
        long tid = gettid_now();
        if (c.blocked) plant_directory(tid);
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
        limit.rlim_cur = static_cast<rlim_t>(fsize);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ASSERT_EQ(trelvo_filesize(c.limit), 0);
        rotation_model model{c.limit, {}, {}};
        names all;
        for (int i = 0; i < records; ++i) {
            std::string message = "record " + std::to_string(i);
            ASSERT_EQ(trelvo_call("fsize", "%s", message.c_str()), 0) << message;
            model.add(message, static_cast<off_t>(record_length(tid, "fsize", message)));
            all.push_back(message);
            ASSERT_LE(file_size(current_file(tid)), fsize) << message;
        }
        names kept;
        if (!c.blocked) kept = messages_in(previous_file(tid));
        for (const std::string &m : messages_in(current_file(tid))) kept.push_back(m);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept, names(all.end() - static_cast<long>(kept.size()), all.end()));
        if (!c.blocked) {
            EXPECT_LE(file_size(previous_file(tid)), fsize);
        }
        if (c.blocked && 2 * c.limit + 2 * 255 < fsize) {
            EXPECT_EQ(kept, model.kept());
        }
        // At least the library's limit's worth, or a quarter of the file-size
        // limit's where that is less (records here take some 55 bytes).
        EXPECT_GE(static_cast<off_t>(kept.size()) * 60, std::min<off_t>(c.limit, fsize / 4));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, FileSizeLimit,
    testing::Values(file_size_case{"blocked_file_of_a_small_limit", 4096, true},
                    file_size_case{"blocked_file_of_the_default_limit", 1048576, true},
                    file_size_case{"working_rotation_of_the_default_limit", 1048576, false}),
    case_name{});

// With the limit at 0, thread one logs two records, thread two one, thread
// one another: a working rotation keeps the last three (each rotation by
// another thread starts that thread's own file, and the base name it leaves
// keeps its previous file), and so does a rotation whose rename is blocked.
struct cross_thread_case {
    const char *name;
    std::function<void()> (*plant)(long tid);  // null: nothing in the way
};

class CrossThread : public testing::TestWithParam<cross_thread_case> {};

TEST_P(CrossThread, RotationsKeepWhatAWorkingOneKeeps) {
    run_in_child([] {
        long first = gettid_now();
        if (GetParam().plant != nullptr) GetParam().plant(first);
        ASSERT_EQ(trelvo_filesize(0), 0);
        ASSERT_EQ(trelvo_call("rot", "r1"), 0);
        ASSERT_EQ(trelvo_call("rot", "r2"), 0);
        on_new_thread([] { EXPECT_EQ(trelvo_call("rot", "r3"), 0); });
        ASSERT_EQ(trelvo_call("rot", "r4"), 0);
        names kept;
        for (const std::string &name : tmp_files()) {
            struct stat st;
            std::string path = "/tmp/" + name;
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                name.rfind("trelvo_pid", 0) != 0)
                continue;
            for (const std::string &m : messages_in(path)) kept.push_back(m);
        }
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, (names{"r2", "r3", "r4"}));
        // The next record of thread one goes after r4, in its own file.
        ASSERT_EQ(trelvo_call("rot", "r5"), 0);
        names last = messages_in(current_file(first));
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back(), "r5");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, CrossThread,
    testing::Values(cross_thread_case{"working", nullptr},
                    cross_thread_case{"directory_at_the_previous_name", plant_directory},
                    cross_thread_case{"root_file_after_a_privilege_drop", drop_privileges}),
    case_name{});

// A current file deleted behind the library's back (rm, a /tmp cleaner): the
// next record goes to a new file of the same name, whichever thread writes
// it, and the deleted one is let go.
struct deleted_case {
    const char *name;
    bool rotated;  // a rotation came before the deletion
};

class DeletedFile : public testing::TestWithParam<deleted_case> {};

TEST_P(DeletedFile, TheNextRecordStartsANewOneOfTheSameName) {
    run_in_child([] {
        const deleted_case &c = GetParam();
        long tid = gettid_now();
        ASSERT_EQ(trelvo_filesize(c.rotated ? 0 : 100000), 0);
        ASSERT_EQ(trelvo_call("del", "one"), 0);
        ASSERT_EQ(trelvo_call("del", "two"), 0);
        ASSERT_EQ(trelvo_filesize(100000), 0);
        ASSERT_EQ(exists(previous_file(tid)), c.rotated);
        ASSERT_EQ(unlink(current_file(tid).c_str()), 0);

        on_new_thread([] { EXPECT_EQ(trelvo_call("del", "three"), 0); });
        EXPECT_EQ(messages_in(current_file(tid)), names{"three"});
        ASSERT_EQ(trelvo_call("del", "four"), 0);
        EXPECT_EQ(messages_in(current_file(tid)), (names{"three", "four"}));
        EXPECT_EQ(descriptor_of(current_file(tid) + " (deleted)"), -1) << "the old one is kept";
        if (c.rotated) {
            EXPECT_EQ(messages_in(previous_file(tid)), names{"one"});
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rotation, DeletedFile,
                         testing::Values(deleted_case{"before_any_rotation", false},
                                         deleted_case{"after_a_rotation", true}),
                         case_name{});

// No inode left for the new current file: logging is off for the rest of the
// process, and the records written so far stay where they were.
TEST(Rotation, FailedReopenLeavesLoggingOffForGood) {
    child_options no_inode_left;
    no_inode_left.tmpfs = "size=1m,nr_inodes=2";  // the root and one file
    child_result result = run_in_child(
        [] {
            long tid = gettid_now();
            ASSERT_EQ(trelvo_filesize(0), 0);
            ASSERT_EQ(trelvo_call("rot", "one"), 0);
            EXPECT_EQ(trelvo_call("rot", "two"), -1);
            EXPECT_EQ(messages_in(previous_file(tid)), names{"one"});
            EXPECT_FALSE(exists(current_file(tid)));
            // No file to write to is a failure, whatever the switch says.
            EXPECT_EQ(trelvo_call("rot", "two and a half"), -1);
            EXPECT_EQ(trelvo_enable(0), 0);
            EXPECT_EQ(trelvo_call("rot", "switched off"), -1);

            EXPECT_EQ(trelvo_init(), 0);
            EXPECT_EQ(trelvo_enable(1), 0);
            EXPECT_EQ(trelvo_call("rot", "three"), -1);
            ASSERT_EQ(unlink(previous_file(tid).c_str()), 0);  // space again: still off
            EXPECT_EQ(trelvo_call("rot", "four"), -1);
            EXPECT_TRUE(tmp_files().empty());
            printf("tid %ld\n", tid);
        },
        no_inode_left);
    ASSERT_TRUE(result.passed);
    auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0].rfind("Cannot open /tmp/trelvo_pid", 0), 0u);
    EXPECT_NE(lines[0].find(".2.txt for writing No space left on device"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

// Many threads across many rotations: whole records only, no file larger than
// the limit and one record, at most two files for the base name in force and
// one for each base name before it.
TEST(Rotation, ManyThreadsRotatingAtOnce) {
    run_in_child([] {
        constexpr int threads = 8, records = 500, limit = 2000;
        ASSERT_EQ(trelvo_filesize(limit), 0);
        log_from_threads(threads, records, "load");

        const std::string prefix = "trelvo_pid" + std::to_string(getpid()) + "_tid";
        std::map<long, names> files_by_tid;
        int current_files = 0;
        for (const std::string &name : tmp_files()) {
            long tid = 0;
            char generation = 0;
            ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
            ASSERT_EQ(sscanf(name.c_str() + prefix.size(), "%ld.%c.txt", &tid, &generation), 2);
            ASSERT_TRUE(generation == '1' || generation == '2') << name;
            current_files += generation == '2';
            files_by_tid[tid].push_back(name);
            EXPECT_LE(file_size("/tmp/" + name), limit + 255) << name;

            std::map<int, int> last;  // per thread, records in a file keep their order
            for (const std::string &message : messages_in("/tmp/" + name)) {
                int t = -1, i = -1;
                ASSERT_EQ(sscanf(message.c_str(), "thread %d record %d", &t, &i), 2) << message;
                if (last.count(t)) {
                    EXPECT_GT(i, last[t]) << name;
                }
                last[t] = i;
            }
        }
        EXPECT_EQ(current_files, 1);
        for (const auto &[tid, files] : files_by_tid) {
            bool in_force =
                std::find(files.begin(), files.end(), name_of(current_file(tid))) != files.end();
            EXPECT_LE(files.size(), in_force ? 2u : 1u) << tid;
        }
    });
}
