// Many threads at once: records written in batches by one thread at a time
// keep each call's own result, the time-stamp order, per-record rotation and
// whole lines.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <thread>
#include <vector>

#include "child.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

constexpr int threads = 8;

struct line_fields {
    long long micros;  // the time stamp
    long tid;
    int thread;
    int index;
};

// "thread T record I" lines of a file, with their time stamps.
std::vector<line_fields> fields_of(const std::string &path) {
    std::vector<line_fields> out;
    for (const std::string &line : lines_of(read_file(path))) {
        record r;
        EXPECT_TRUE(parse_record(line, &r)) << "not a whole record: " << line;
        line_fields f{std::stoll(r.seconds) * 1000000 + std::stoll(r.micros), r.tid, -1, -1};
        EXPECT_EQ(sscanf(r.message.c_str(), "thread %d record %d", &f.thread, &f.index), 2)
            << r.message;
        out.push_back(f);
    }
    return out;
}

}  // namespace

// Every record lands, in time-stamp order, each thread's in its own order.
TEST(Commit, ManyThreadsKeepTimeOrderAndEachThreadsOrder) {
    run_in_child([] {
        constexpr int records = 400;
        const std::string file = current_file(gettid_now());
        ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
        log_from_threads(threads, records, "order");
        std::vector<line_fields> lines = fields_of(file);
        ASSERT_EQ(lines.size(), static_cast<size_t>(threads * records));
        std::map<int, int> next_index;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(lines[i].micros, lines[i - 1].micros) << "line " << i;
            }
            EXPECT_EQ(lines[i].index, next_index[lines[i].thread]++) << "line " << i;
        }
    });
}

// Rotation stays per record inside a batch: no file outgrows the limit by
// more than one record, and a file is named for a thread that logs.
TEST(Commit, ManyThreadsRotatePerRecord) {
    run_in_child([] {
        constexpr int limit = 600;
        ASSERT_EQ(trelvo_filesize(limit), 0);
        std::vector<long> tids(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&tids, t] {
                tids[t] = gettid_now();
                for (int i = 0; i < 300; ++i)
                    ASSERT_EQ(trelvo_call("rotate", "thread %d record %d", t, i), 0);
            });
        for (auto &w : workers) w.join();
        size_t longest = record_length(tids[0], "rotate", "thread 7 record 299");
        int current_files = 0;
        for (const std::string &name : tmp_files()) {
            const std::string path = "/tmp/" + name;
            EXPECT_LE(file_size(path), static_cast<off_t>(limit + longest)) << name;
            for (const line_fields &f : fields_of(path)) EXPECT_GE(f.thread, 0);
            if (name.ends_with(".2.txt")) ++current_files;
        }
        // One current file in the end, the newest; earlier ones were renamed
        // or are of base names that a later rotation left.
        EXPECT_GE(current_files, 1);
        bool named_for_a_logger = false;
        for (long tid : tids) named_for_a_logger = named_for_a_logger || exists(current_file(tid));
        EXPECT_TRUE(named_for_a_logger);
    });
}

// A full /tmp: the calls that returned 0 are exactly the records in the
// file, and every line is whole.
TEST(Commit, ManyThreadsOnAFullTmpGetTheirOwnResults) {
    child_options small;
    small.tmpfs = "size=64k";
    run_in_child(
        [] {
            const std::string file = current_file(gettid_now());
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            std::atomic<int> succeeded{0};
            std::atomic<int> failed{0};
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    for (int i = 0; i < 400; ++i)
                        (trelvo_call("full", "thread %d record %d", t, i) == 0 ? succeeded
                                                                               : failed)++;
                });
            for (auto &w : workers) w.join();
            EXPECT_GT(failed.load(), 0) << "the tmpfs did not fill up";
            EXPECT_EQ(fields_of(file).size(), static_cast<size_t>(succeeded.load()));
        },
        small);
}

// A handler forks on a thread that waits in the queue while another thread
// is in the writer's role: the child, where the writer does not exist, must
// not wait for it, and logs to a file of its own.  The writer is held in its
// role by its console line: its size query fails (the descriptor was
// replaced behind the library's back) and the line waits on a full pipe.
TEST(Commit, AForkFromAHandlerOfAQueuedThreadGivesAChildThatRuns) {
    child_options options;
    options.timeout_seconds = 90;
    run_in_child(
        [] {
            static std::atomic<pid_t> forked{-1};  // set by the handler
            struct sigaction action = {};
            action.sa_handler = [](int) {
                int saved_errno = errno;
                pid_t pid = fork();
                forked = pid == 0 ? 0 : pid;
                errno = saved_errno;
            };
            action.sa_flags = SA_RESTART;
            ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);

            int fd = descriptor_of(current_file(gettid_now()));
            ASSERT_GE(fd, 0);
            int other = open("/tmp/other.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(other, 0);
            ASSERT_EQ(dup2(other, fd), fd);
            close(other);
            int pipe_fds[2];
            ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
            char block[4096] = {};
            while (write(pipe_fds[1], block, sizeof block) > 0) {
            }
            ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);  // full, and blocking
            int saved_stderr = dup(STDERR_FILENO);
            ASSERT_EQ(dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);

            std::thread writer([] { EXPECT_EQ(trelvo_call("writer", "record"), -1); });
            usleep(100000);  // the writer waits in its console line now
            std::thread queued([] {
                int rc = trelvo_call("queued", "record");
                if (forked == 0) _exit(rc == -1 && trelvo_call("child", "alive") == 0 ? 0 : 1);
                EXPECT_EQ(rc, -1);  // its size query fails too
            });
            usleep(50000);
            pthread_kill(queued.native_handle(), SIGUSR1);
            for (int i = 0; i < 3000 && forked == -1; ++i) usleep(1000);
            std::atomic<bool> done{false};
            std::thread drain([&] {
                while (!done) {
                    if (read(pipe_fds[0], block, sizeof block) <= 0) usleep(1000);
                }
            });
            queued.join();
            writer.join();
            done = true;
            drain.join();
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
            close(pipe_fds[0]);
            close(pipe_fds[1]);

            pid_t child_pid = forked;
            ASSERT_GT(child_pid, 0);
            int status = -1;
            for (int i = 0; i < 3000 && waitpid(child_pid, &status, WNOHANG) == 0; ++i)
                usleep(10000);
            if (!WIFEXITED(status)) kill(child_pid, SIGKILL);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "the child hung or failed";
            names child = messages_in("/tmp/trelvo_pid" + std::to_string(child_pid) + "_tid" +
                                      std::to_string(child_pid) + ".2.txt");
            EXPECT_EQ(child, names{"alive"});
            EXPECT_EQ(file_size("/tmp/other.txt"), 0);  // nothing went to the other file
        },
        options);
}
