// SPDX-License-Identifier: MIT
// What a program on a device really does to its logger: fork while other
// threads log, fill /tmp, and log from a signal handler.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <thread>

#include "cancel_loop.h"
#include "child.h"
#include "fake_clock.h"
#include "init_hook.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

// Runs handler on SIGALRM every `micros` microseconds while it lives.
class timer_handler {
  public:
    timer_handler(int micros, void (*handler)(int)) {
        struct sigaction action = {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        EXPECT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
        itimerval every = {{0, micros}, {0, micros}};
        EXPECT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    }
    ~timer_handler() {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    timer_handler(const timer_handler &) = delete;
    timer_handler &operator=(const timer_handler &) = delete;
};

}  // namespace

// Children forked while other threads log: none inherits the lock held, each
// writes its records to a file of its own, and the parent's file holds only
// the parent's records.
TEST(Fork, ChildrenOfALoggingProcessLogToFilesOfTheirOwn) {
    run_in_child([] {
        constexpr int forks = 40;
        const std::string file = current_file(gettid_now());
        ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 3; ++t)
            loggers.emplace_back([&stop, t] {
                for (int i = 0; !stop; ++i) trelvo_call("busy", "thread %d record %d", t, i);
            });

        std::vector<pid_t> children;
        for (int i = 0; i < forks; ++i) {
            usleep(2000);
            pid_t pid = fork();
            if (pid == 0) _exit(trelvo_call("child", "forked child %d", i) == 0 ? 0 : 1);
            ASSERT_GT(pid, 0);
            children.push_back(pid);
            ASSERT_TRUE(exits_cleanly_within(pid, 10)) << "child " << i << " hung or failed";
        }
        stop = true;
        for (auto &t : loggers) t.join();

        for (const record &r : records_in(file)) EXPECT_EQ(r.tag, "busy") << r.message;
        for (int i = 0; i < forks; ++i) {
            std::string own = "/tmp/trelvo_pid" + std::to_string(children[i]) + "_tid" +
                              std::to_string(children[i]) + ".2.txt";
            auto records = records_in(own);
            ASSERT_EQ(records.size(), 1u) << own;
            EXPECT_EQ(records[0].pid, children[i]);
            EXPECT_EQ(records[0].tid, children[i]) << "a child's one thread has the child's id";
            EXPECT_EQ(records[0].message, "forked child " + std::to_string(i));
        }
    });
}

// A child that rotates works on its own files: the parent's files are left
// exactly as they were, the parent loses no record, and the child inherits
// the limit and the on/off setting.
TEST(Fork, ChildRotationLeavesTheParentsFilesAlone) {
    run_in_child([] {
        long tid = gettid_now();
        ASSERT_EQ(trelvo_filesize(200), 0);
        names parent;
        auto log_parent = [&parent](int n) {
            for (int i = 0; i < n; ++i) {
                parent.push_back("parent " + std::to_string(parent.size()));
                ASSERT_EQ(trelvo_call("p", "%s", parent.back().c_str()), 0);
            }
        };
        log_parent(7);  // one rotation behind it, and past the limit again
        auto snapshot = [tid] {
            std::vector<std::pair<ino_t, std::string>> files;
            for (const std::string &path : {previous_file(tid), current_file(tid)}) {
                struct stat st = {};
                EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
                files.emplace_back(st.st_ino, read_file(path));
            }
            return files;
        };
        auto before = snapshot();

        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < 20; ++i) ok = ok && trelvo_call("c", "child %d", i) == 0;
            ok = ok && trelvo_enable(0) == 0;
            pid_t grandchild = fork();
            if (grandchild == 0) _exit(trelvo_call("g", "switched off") == 0 ? 0 : 1);
            ok = ok && exits_cleanly_within(grandchild, 10);
            _exit(ok ? 0 : 1);
        }
        ASSERT_TRUE(exits_cleanly_within(pid, 20));
        EXPECT_EQ(snapshot(), before) << "the child changed a file of its parent";

        // The parent goes on rotating; its files hold its latest records, in
        // order, without a gap.
        log_parent(3);
        names on_disk = messages_in(previous_file(tid));
        for (const std::string &m : messages_in(current_file(tid))) on_disk.push_back(m);
        ASSERT_FALSE(on_disk.empty());
        EXPECT_TRUE(std::equal(on_disk.rbegin(), on_disk.rend(), parent.rbegin()));

        const std::string child_base =
            "/tmp/trelvo_pid" + std::to_string(pid) + "_tid" + std::to_string(pid);
        names child = messages_in(child_base + ".1.txt");
        for (const std::string &m : messages_in(child_base + ".2.txt")) child.push_back(m);
        ASSERT_FALSE(child.empty());
        EXPECT_EQ(child.back(), "child 19");
        EXPECT_LE(file_size(child_base + ".1.txt"), 200 + 255) << "the limit was inherited";
        int grandchild_files = 0;
        for (const std::string &name : tmp_files()) {
            if (name.find("_pid" + std::to_string(pid) + "_") != std::string::npos) continue;
            if (name.find("_pid" + std::to_string(getpid()) + "_") != std::string::npos) continue;
            // The grandchild inherited writing off: an empty file of its own.
            EXPECT_EQ(file_size("/tmp/" + name), 0) << name;
            ++grandchild_files;
        }
        EXPECT_EQ(grandchild_files, 1);
    });
}

// A thread cancelled while it logs leaves nothing held: later calls of every
// thread, and forks, go on.  The cancellation takes effect as its call ends,
// unwinding through the library into the thread's own destructors where the
// C library unwinds at a cancellation (glibc; musl runs only the cleanup
// handlers, which tests/scenarios.c checks on both).
// (Asynchronous cancellation is no case: POSIX allows it only around
// functions that are async-cancel-safe, which a logger is not.)
TEST(Threads, CancelLeavesTheLibraryUsable) {
    child_options options;
    options.timeout_seconds = 60;
    run_in_child(
        [] {
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            cancel_progress progress;
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, nullptr, log_until_cancelled, &progress), 0);
            while (progress.records < 100) usleep(1000);
            ASSERT_EQ(pthread_cancel(thread), 0);
            void *result = nullptr;
            ASSERT_EQ(pthread_join(thread, &result), 0);
            EXPECT_EQ(result, PTHREAD_CANCELED);
#if defined(__GLIBC__)
            EXPECT_TRUE(progress.unwound);
#endif

            EXPECT_EQ(trelvo_call("main", "after the cancel"), 0);
            pid_t pid = fork();
            if (pid == 0) _exit(trelvo_call("child", "after the cancel") == 0 ? 0 : 1);
            EXPECT_TRUE(exits_cleanly_within(pid, 20));
            auto lines = records_in(current_file(gettid_now()));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().message, "after the cancel");
        },
        options);
}

// An application's own fork handlers take its lock U, and one of its threads
// logs while holding U: forking never deadlocks, whether the handlers were
// registered before or after the library's first call.
class AppForkHandler : public testing::TestWithParam<bool> {};

TEST_P(AppForkHandler, NeverDeadlocksAFork) {
    child_options options;
    options.timeout_seconds = 60;
    run_in_child(
        [] {
            static pthread_mutex_t u = PTHREAD_MUTEX_INITIALIZER;
            auto take = [] { pthread_mutex_lock(&u); };
            auto give = [] { pthread_mutex_unlock(&u); };
            bool handlers_first = GetParam();
            if (handlers_first) {
                ASSERT_EQ(pthread_atfork(take, give, give), 0);
            }
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            if (!handlers_first) {
                ASSERT_EQ(pthread_atfork(take, give, give), 0);
            }
            std::atomic<bool> stop{false};
            std::thread logger([&stop] {
                while (!stop) {
                    pthread_mutex_lock(&u);
                    trelvo_call("under_u", "record");
                    pthread_mutex_unlock(&u);
                }
            });
            for (int i = 0; i < 200; ++i) {
                pid_t pid = fork();
                if (pid == 0) _exit(0);
                ASSERT_TRUE(exits_cleanly_within(pid, 10));
            }
            stop = true;
            logger.join();
        },
        options);
}

INSTANTIATE_TEST_SUITE_P(Fork, AppForkHandler, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                             return param.param ? "registered_first" : "registered_later";
                         });

// On a full /tmp a record lands whole or not at all, so once space returns
// every record still starts on a line of its own.
TEST(FullTmp, RecordsLandWholeOrNotAtAll) {
    child_options tiny;
    tiny.tmpfs = "size=16k";
    run_in_child(
        [] {
            const std::string file = current_file(gettid_now());
            ASSERT_EQ(trelvo_init(), 0);
            write_file("/tmp/filler", std::string(8192, 'f'));

            int written = 0, failed = 0;
            for (int i = 0; i < 1000 && failed < 5; ++i) {
                if (trelvo_call("full", "record %03d of equal length", i) == 0)
                    ++written;
                else
                    ++failed;
            }
            EXPECT_GT(written, 0);
            ASSERT_EQ(failed, 5) << "/tmp never filled up";
            off_t one = static_cast<off_t>(
                record_length(gettid_now(), "full", "record 000 of equal length"));
            EXPECT_EQ(file_size(file), written * one) << "a partial record was left in the file";

            ASSERT_EQ(unlink("/tmp/filler"), 0);
            for (int i = 0; i < 20; ++i) ASSERT_EQ(trelvo_call("full", "space again %d", i), 0);
            auto records = records_in(file);
            EXPECT_EQ(records.size(), static_cast<size_t>(written + 20));
            EXPECT_EQ(records.back().message, "space again 19");
        },
        tiny);
}

// A crash handler that logs may interrupt its own thread inside the library;
// it gets -1 at once instead of waiting forever for the lock that thread holds.
TEST(Signals, AHandlerThatLogsNeverHangsTheProcess) {
    child_options options;
    options.timeout_seconds = 60;
    run_in_child(
        [] {
            static std::atomic<int> handled{0};
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            int records = 0;
            {
                timer_handler timer(200, [](int sig) {
                    trelvo_call("crash", "dying because of signal %d", sig);
                    ++handled;
                });
                while (seconds_since(start) < 2.0) records += trelvo_call("main", "record") == 0;
            }
            EXPECT_GT(records, 0);
            EXPECT_GT(handled.load(), 0);
            records_in(current_file(gettid_now()));  // every line whole
        },
        options);
}

// A single-threaded program whose timer handler logs while its main loop
// forks: the handler may run inside fork() and must not wait for anything.
TEST(Signals, AHandlerThatLogsDuringForkNeverHangs) {
    child_options options;
    options.timeout_seconds = 60;
    run_in_child(
        [] {
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            timer_handler timer(100, [](int) { trelvo_call("timer", "tick"); });
            for (int i = 0; i < 300; ++i) {
                pid_t pid = fork();
                if (pid == 0) _exit(0);
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(exits_cleanly_within(pid, 10)) << "fork " << i;
            }
            records_in(current_file(gettid_now()));  // every line whole
        },
        options);
}

// A handler forks on a thread that waits for the lock another thread holds:
// the child, where that other thread does not exist, must not wait for it.
TEST(Signals, AForkFromAHandlerOfAWaitingThreadGivesAChildThatRuns) {
    child_options options;
    options.timeout_seconds = 90;
    run_in_child(
        [] {
            static volatile pid_t forked = -1;
            struct sigaction action = {};
            action.sa_handler = [](int) {
                pid_t pid = fork();
                forked = pid == 0 ? 0 : pid;
            };
            action.sa_flags = SA_RESTART;
            ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);

            fake_clock.stall_ms = 500;  // the slow record's clock read, under the lock
            std::thread slow([] { trelvo_call("slow", "record"); });
            usleep(100000);  // the slow record holds the lock now
            std::thread waiting([] {
                trelvo_call("waiting", "record");
                if (forked == 0) _exit(trelvo_call("child", "alive") == 0 ? 0 : 1);
            });
            usleep(50000);
            pthread_kill(waiting.native_handle(), SIGUSR1);
            waiting.join();
            slow.join();
            ASSERT_GT(forked, 0);
            EXPECT_TRUE(exits_cleanly_within(forked, 30)) << "the child hung";
            std::string child_file = "/tmp/trelvo_pid" + std::to_string(forked) + "_tid" +
                                     std::to_string(forked) + ".2.txt";
            names child = messages_in(child_file);
            ASSERT_FALSE(child.empty());
            EXPECT_EQ(child.back(), "alive");
            for (const record &r : records_in(current_file(gettid_now())))
                EXPECT_NE(r.tag, "child");
        },
        options);
}

// A signal handler may fork at any point of a call, also after the call has
// passed its checks and is about to write (here: while it reads the clock).
// The call goes on in the child, which must not write the parent's record.
TEST(Signals, AForkJustBeforeTheWriteLeavesTheRecordToTheParent) {
    run_in_child([] {
        static pid_t forked = -1;
        ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
        fake_clock.hook = [] { forked = fork(); };
        int rc = trelvo_call("once", "written by the parent only");
        if (forked == 0) _exit(rc == -1 ? 0 : 1);
        EXPECT_EQ(rc, 0);
        ASSERT_GT(forked, 0);
        EXPECT_TRUE(exits_cleanly_within(forked, 20)) << "the child wrote, or hung";
        EXPECT_EQ(messages_in(current_file(gettid_now())), names{"written by the parent only"});
        for (const std::string &name : tmp_files())
            EXPECT_EQ(name.find("_pid" + std::to_string(forked) + "_"), std::string::npos) << name;
    });
}

// A signal handler may fork inside the rotation too (here: as it removes
// the previous file, the first change it makes): the child goes on with the
// rotation and must leave the parent's files alone, or the parent's own
// rotation would then remove its records that the child renamed.
TEST(Signals, AForkInsideTheRotationLeavesTheFilesToTheParent) {
    run_in_child([] {
        static pid_t forked = -1;
        static int child_status = -1;
        ASSERT_EQ(trelvo_filesize(0), 0);
        ASSERT_EQ(trelvo_call("rot", "record 1"), 0);
        unlink_hook = [] {
            forked = fork();
            if (forked > 0) waitpid(forked, &child_status, 0);  // the child goes first
        };
        int rc = trelvo_call("rot", "record 2");
        if (forked == 0) _exit(rc == -1 ? 0 : 1);
        EXPECT_EQ(rc, 0);
        ASSERT_GT(forked, 0);
        EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0)
            << "the child's call did not fail";
        long tid = gettid_now();
        EXPECT_EQ(messages_in(previous_file(tid)), names{"record 1"});
        EXPECT_EQ(messages_in(current_file(tid)), names{"record 2"});
    });
}

// The C library's stdio has a lock of its own.  Thread B is inside fwrite to
// a stream whose pipe nobody reads yet (it holds the stream's lock); thread M
// calls the library, which has something to say on that stream; then a
// signal handler on B logs too.  Printing under the library's lock would
// leave all three waiting for each other, even once the pipe is read.
struct console_case {
    const char *name;
    int fd;                     // the stream's descriptor
    void (*make_calls_fail)();  // every call then prints on that stream
    const char *says;           // what they print
};

class ConsoleLock : public testing::TestWithParam<console_case> {};

TEST_P(ConsoleLock, NothingIsPrintedWhileTheLibraryHoldsItsLock) {
    child_options options;
    options.timeout_seconds = 60;
    run_in_child(
        [] {
            const console_case &c = GetParam();
            FILE *stream = c.fd == STDOUT_FILENO ? stdout : stderr;
            c.make_calls_fail();
            static std::atomic<int> handler_calls{0};
            struct sigaction action = {};
            action.sa_handler = [](int) {
                trelvo_call("handler", "record");
                ++handler_calls;
            };
            action.sa_flags = SA_RESTART;
            ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

            int saved = dup(c.fd);
            int pipe_fds[2];
            ASSERT_EQ(pipe(pipe_fds), 0);
            fflush(stream);
            ASSERT_EQ(dup2(pipe_fds[1], c.fd), c.fd);
            close(pipe_fds[1]);

            std::thread b([stream] {
                std::string block(256 * 1024, 'b');  // far more than the pipe holds
                fwrite(block.data(), 1, block.size(), stream);
            });
            usleep(200000);  // B waits in write, holding the stream's lock
            std::thread m([] { trelvo_call("main", "record"); });
            usleep(200000);
            pthread_kill(b.native_handle(), SIGUSR1);
            usleep(200000);

            std::string drained;
            std::thread reader([&drained, fd = pipe_fds[0]] {
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0)
                    drained.append(buf, static_cast<size_t>(n));
            });
            b.join();
            m.join();
            fflush(stream);
            dup2(saved, c.fd);  // the pipe's last writer goes: the reader ends
            reader.join();
            close(pipe_fds[0]);
            close(saved);
            EXPECT_EQ(handler_calls.load(), 1);
            EXPECT_NE(drained.find(c.says), std::string::npos) << "not on its stream";
        },
        options);
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleLock,
    testing::Values(console_case{"cannot_open_on_stdout", STDOUT_FILENO,
                                 [] {
                                     ASSERT_EQ(mount(nullptr, "/tmp", nullptr,
                                                     MS_REMOUNT | MS_RDONLY, nullptr),
                                               0);
                                 },
                                 "Cannot open /tmp/trelvo_pid"},
                    console_case{"cannof_fstat_on_stderr", STDERR_FILENO,
                                 [] {
                                     ASSERT_EQ(trelvo_init(), 0);
                                     int fd = descriptor_of(current_file(gettid_now()));
                                     ASSERT_GE(fd, 0);
                                     close(fd);
                                 },
                                 "cannof fstat trelvo file: Bad file descriptor\n"}),
    case_name{});
