// SPDX-License-Identifier: MIT
// What a program on a device really does to its logger: fork while other
// threads log, fill /tmp, and log from a signal handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <set>
#include <thread>

#include "child.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

double seconds_since(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits for a process for at most `seconds`; kills it when it is late.
bool exits_cleanly_within(pid_t pid, double seconds) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (seconds_since(start) > seconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        usleep(1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<record> records_in(const std::string &path) {
    std::vector<record> records;
    for (const std::string &line : lines_of(read_file(path))) {
        record r;
        EXPECT_TRUE(parse_record(line, &r)) << "not a whole record: " << line;
        records.push_back(r);
    }
    return records;
}

}  // namespace

// A fork happens only between records: the child neither inherits the lock
// held nor half a record, and its records carry its own ids.
TEST(Fork, ChildrenOfALoggingProcessLogAndExit) {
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

        std::set<long> children;
        for (int i = 0; i < forks; ++i) {
            usleep(2000);
            pid_t pid = fork();
            if (pid == 0) _exit(trelvo_call("child", "forked child %d", i) == 0 ? 0 : 1);
            ASSERT_GT(pid, 0);
            children.insert(pid);
            ASSERT_TRUE(exits_cleanly_within(pid, 10)) << "child " << i << " hung or failed";
        }
        stop = true;
        for (auto &t : loggers) t.join();

        int child_records = 0;
        for (const record &r : records_in(file)) {
            if (r.tag != "child") continue;
            ++child_records;
            EXPECT_EQ(children.count(r.pid), 1u) << r.message;
            EXPECT_EQ(r.tid, r.pid) << "a child's one thread has the child's own id";
        }
        EXPECT_EQ(child_records, forks);
    });
}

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
            struct sigaction action = {};
            action.sa_handler = [](int sig) {
                trelvo_call("crash", "dying because of signal %d", sig);
                ++handled;
            };
            ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            itimerval every_200us = {{0, 200}, {0, 200}};
            ASSERT_EQ(setitimer(ITIMER_REAL, &every_200us, nullptr), 0);

            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            int records = 0;
            while (seconds_since(start) < 2.0) records += trelvo_call("main", "record") == 0;

            itimerval off = {};
            ASSERT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
            EXPECT_GT(records, 0);
            EXPECT_GT(handled.load(), 0);
            records_in(current_file(gettid_now()));  // every line whole
        },
        options);
}
