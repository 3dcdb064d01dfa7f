// SPDX-License-Identifier: MIT
// What a process can become without the library's help: another image (exec),
// a host that unloads it (dlclose), a child made without fork handlers
// (_Fork, clone), a child whose first record comes from an application's own
// fork handler, a child forked in the middle of the first initialisation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <sstream>
#include <thread>

#include "child.h"
#include "init_hook.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

std::string file_of(pid_t pid) {  // the current file of a process's main thread
    return "/tmp/trelvo_pid" + std::to_string(pid) + "_tid" + std::to_string(pid) + ".2.txt";
}

// Replaces this process with program and its arguments, through the
// emulator the tests run under, if any (the same process either way).
[[noreturn]] void exec_program(std::vector<std::string> args) {
    std::vector<std::string> command;
    std::stringstream emulator(TRELVO_TEST_EMULATOR);
    for (std::string word; std::getline(emulator, word, '|');)
        if (!word.empty()) command.push_back(word);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(126);
}

}  // namespace

// Fork, log, exec: the new image keeps the pid and the main thread's id,
// opens the same name, and must append to it: the launcher's record says
// what was started.  Also when the wall clock was stepped forward between
// the record and the exec (the first time synchronisation of a device with
// no real-time clock jumps years): the file then looks older than the
// process, as if an earlier process of that pid had left it.
class ExecAfter : public ::testing::TestWithParam<int> {};  // the step, in seconds

TEST_P(ExecAfter, TheNewImageAppendsToTheRecordsOfTheImageBefore) {
    int step = GetParam();
    run_in_child([step] {
        pid_t pid = fork();
        if (pid == 0) {
            if (trelvo_call("launcher", "starting the image") != 0) _exit(2);
            // A step forward by `step` seconds, as the file sees it.
            struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
            clock_gettime(CLOCK_REALTIME, &times[1]);
            times[1].tv_sec -= step;
            if (step != 0 && utimensat(AT_FDCWD, file_of(getpid()).c_str(), times, 0) != 0)
                _exit(3);
            exec_program({TRELVO_EXEC_IMAGE, "after exec"});
        }
        ASSERT_TRUE(exits_cleanly_within(pid, 60));
        std::vector<record> records = records_in(file_of(pid));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].message, "starting the image");
        EXPECT_EQ(records[1].message, "after exec");
        for (const record &r : records) EXPECT_EQ(r.pid, pid);
        EXPECT_EQ(tmp_files().size(), 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Exec, ExecAfter, ::testing::Values(0, 5, 3600, 20 * 365 * 86400),
                         [](const ::testing::TestParamInfo<int> &step) {
                             return step.param == 0
                                        ? std::string("NoClockStep")
                                        : "AClockStepOf" + std::to_string(step.param) + "s";
                         });

// A record whose write a SIGKILL stopped between two pages (an exec kills
// the image's other threads so) leaves the start of a line at the end of the
// file.  The new image cuts it back before its first record: every line of
// the file is a whole record.
struct torn_case {
    const char *name;
    bool record_before;  // a whole record before the torn one
};

class ExecAfterATornRecord : public testing::TestWithParam<torn_case> {};

TEST_P(ExecAfterATornRecord, TheNewImageCutsItBackBeforeItsFirstRecord) {
    run_in_child([] {
        pid_t pid = fork();
        if (pid == 0) {
            if (trelvo_init() != 0) _exit(2);
            if (GetParam().record_before && trelvo_call("launcher", "starting the image") != 0)
                _exit(3);
            std::string torn = "1767600000.123456 pid:" + std::to_string(getpid()) +
                               " tid:" + std::to_string(getpid()) + " worker: the start of a re";
            append_file(file_of(getpid()), torn);
            exec_program({TRELVO_EXEC_IMAGE, "after exec"});
        }
        ASSERT_TRUE(exits_cleanly_within(pid, 60));
        names expected{"after exec"};
        if (GetParam().record_before) expected.insert(expected.begin(), "starting the image");
        EXPECT_EQ(messages_in(file_of(pid)), expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Exec, ExecAfterATornRecord,
                         testing::Values(torn_case{"after_a_whole_record", true},
                                         torn_case{"alone_in_the_file", false}),
                         case_name{});

// A plugin linked to the library, loaded, used and unloaded three times:
// every round's records stay, and no descriptor stays open after an unload.
TEST(Plugin, LoadLogUnloadThreeTimesKeepsEveryRoundAndLeaksNoDescriptor) {
    run_in_child([] {
        pid_t pid = fork();
        if (pid == 0) exec_program({TRELVO_PLUGIN_HOST, TRELVO_PLUGIN});
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2 no load, 3 a call failed, 4 still loaded, 5 a leak";
        EXPECT_EQ(messages_in(file_of(pid)),
                  (names{"round 1 record 1", "round 1 record 2", "round 2 record 1",
                         "round 2 record 2", "round 3 record 1", "round 3 record 2"}));
    });
}

struct no_handler_case {
    const char *name;
    pid_t (*make_child)();
};

class ChildWithoutForkHandlers : public testing::TestWithParam<no_handler_case> {};

// A child made with no fork handler run is known as a new process before it
// writes: its own ids, its own file, its rotations on its own files; the
// parent's files and its later records stay as they were.
TEST_P(ChildWithoutForkHandlers, LogsToFilesOfItsOwn) {
    run_in_child([] {
        long parent_tid = gettid_now();
        ASSERT_EQ(trelvo_filesize(0), 0);  // every record but the first rotates
        ASSERT_EQ(trelvo_call("parent", "before"), 0);
        pid_t pid = GetParam().make_child();
        if (pid == 0) {
            bool ok = trelvo_call("child", "first") == 0 && trelvo_call("child", "second") == 0;
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(exits_cleanly_within(pid, 60));
        std::string child_base =
            "/tmp/trelvo_pid" + std::to_string(pid) + "_tid" + std::to_string(pid);
        EXPECT_EQ(messages_in(child_base + ".1.txt"), names{"first"});
        EXPECT_EQ(messages_in(child_base + ".2.txt"), names{"second"});
        for (const record &r : records_in(child_base + ".2.txt")) {
            EXPECT_EQ(r.pid, pid);
            EXPECT_EQ(r.tid, pid);
        }
        EXPECT_EQ(messages_in(current_file(parent_tid)), names{"before"});
        EXPECT_FALSE(exists(previous_file(parent_tid)));
        ASSERT_EQ(trelvo_call("parent", "after"), 0);  // rotates the parent's own file
        EXPECT_EQ(messages_in(previous_file(parent_tid)), names{"before"});
        EXPECT_EQ(messages_in(current_file(parent_tid)), names{"after"});
        EXPECT_EQ(tmp_files().size(), 4u);
    });
}

INSTANTIATE_TEST_SUITE_P(Fork, ChildWithoutForkHandlers,
                         testing::Values(no_handler_case{"Fork", [] { return _Fork(); }},
                                         no_handler_case{"clone",
                                                         [] {
                                                             return static_cast<pid_t>(syscall(
                                                                 SYS_clone, SIGCHLD, 0, 0, 0, 0));
                                                         }}),
                         case_name{});

struct logging_case {
    const char *name;
    int threads;  // threads logging while the main thread forks
};

class AppChildHandler : public testing::TestWithParam<logging_case> {};

// The application's child fork handler logs, and was registered before the
// library's first call: it runs in the child before anything of the
// library's could, with the lock perhaps copied held.  No child hangs, and
// the handler's record is the child's, in the child's file.
TEST_P(AppChildHandler, LogsIntoTheChildsOwnFile) {
    child_options options;
    options.timeout_seconds = 200;
    run_in_child(
        [] {
            ASSERT_EQ(
                pthread_atfork(nullptr, nullptr, [] { trelvo_call("atfork", "child handler"); }),
                0);
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            std::atomic<bool> stop{false};
            std::vector<std::thread> loggers;
            for (int t = 0; t < GetParam().threads; ++t)
                loggers.emplace_back([&] {
                    while (!stop) trelvo_call("logger", "record");
                });
            std::vector<pid_t> children;
            for (int i = 0; i < 20; ++i) {
                pid_t pid = fork();
                if (pid == 0) _exit(0);
                ASSERT_GT(pid, 0);
                children.push_back(pid);
                EXPECT_TRUE(exits_cleanly_within(pid, 20)) << "child " << i << " hung";
            }
            stop = true;
            for (auto &t : loggers) t.join();
            for (pid_t pid : children) {
                std::vector<record> records = records_in(file_of(pid));
                ASSERT_EQ(records.size(), 1u) << "child " << pid;
                EXPECT_EQ(records[0].tag, "atfork");
                EXPECT_EQ(records[0].pid, pid);
                EXPECT_EQ(records[0].tid, pid);
            }
            for (const record &r : records_in(current_file(gettid_now())))
                EXPECT_NE(r.tag, "atfork");
        },
        options);
}

INSTANTIATE_TEST_SUITE_P(Fork, AppChildHandler,
                         testing::Values(logging_case{"one_thread", 0},
                                         logging_case{"two_threads_logging", 2}),
                         case_name{});

// A fork in the middle of the very first initialisation (here from inside
// its open of the file, as a signal handler could): the child's first
// record goes to a file of its own, with writing on; the parent's file holds
// only the parent's.
TEST(Fork, AChildForkedInsideTheFirstInitialisationWritesToItsOwnFile) {
    run_in_child([] {
        static pid_t forked = -1;
        geteuid_hook = [] { forked = fork(); };
        int rc = trelvo_init();
        if (forked == 0) _exit(rc == 0 && trelvo_call("child", "written") == 0 ? 0 : 1);
        EXPECT_EQ(rc, 0);
        ASSERT_GT(forked, 0);
        EXPECT_TRUE(exits_cleanly_within(forked, 20));
        ASSERT_EQ(trelvo_call("parent", "written"), 0);
        std::vector<record> child = records_in(file_of(forked));
        ASSERT_EQ(child.size(), 1u);
        EXPECT_EQ(child[0].tag, "child");
        EXPECT_EQ(child[0].pid, forked);
        EXPECT_EQ(messages_in(current_file(gettid_now())), names{"written"});
    });
}
