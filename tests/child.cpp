// SPDX-License-Identifier: MIT
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "trelvo.h"

namespace trelvo_test {
namespace {

// Forks a child per scenario, hides the real /tmp from it behind a private tmpfs, and brings its
// output and verdict back to the test in the parent. Output travels through two memory files
// shared across the fork; the verdict is the exit status, with 77 set aside for a failed namespace
// setup. The other helpers rebuild log file names from process and thread ids, read the files back
// and check them. Both record readers take one path: read_file, records_text, lines_of, then
// parse_record for each line.
constexpr int exit_no_namespace = 77;

// Takes over fd and closes it. The seek is needed because the child's descriptors share one file
// offset with the parent's: after the child has written, it stands at the end.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Makes a single write because the kernel wants an id map whole in one call.
bool write_text(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A private mount namespace with an empty tmpfs on /tmp.  Root needs nothing
// more; another user first becomes root of a user namespace of its own.
bool enter_private_tmp(const std::string &tmpfs_options) {
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the new user namespace exists: inside it, an unmapped process sees the
        // overflow ids instead.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // An unprivileged process may write gid_map only after setgroups is denied. A map line is
        // inside id, outside id, length: uid 1000 gives "0 1000 1", root inside.
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Without this, a shared / could propagate the new tmpfs back to the parent's mount namespace,
    // over the real /tmp.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", "/tmp", "tmpfs", 0, ("mode=1777," + tmpfs_options).c_str()) == 0;
}

}  // namespace

child_result run_in_child(const std::function<void()> &body, const child_options &options) {
    child_result result;
    int out_fd = memfd_create("child-stdout", MFD_CLOEXEC);
    int err_fd = memfd_create("child-stderr", MFD_CLOEXEC);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "memfd_create: " << strerror(errno);
        return result;
    }
    // Text still buffered at the fork would be copied into the child and come out twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        if (!enter_private_tmp(options.tmpfs)) _exit(exit_no_namespace);
        // A failed ASSERT in body only returns from body, so the flush and the exit status below
        // still follow.
        body();
        // _exit skips the parent's exit handlers and static destructors, but also the stdio flush,
        // so that is done by hand.
        fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }

    int status = 0;
    bool timed_out = false;
    // Time is counted in 5 ms sleeps, not read from a clock: the default 120 s is 24,000 rounds,
    // plus overhead.
    for (int waited_ms = 0;; waited_ms += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (waited_ms >= options.timeout_seconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        usleep(5000);
    }
    // Memory files, unlike pipes, cannot fill up and block the child, so reading can wait until it
    // has ended.
    result.out = drain(out_fd);
    result.err = drain(err_fd);

    if (WIFEXITED(status) && WEXITSTATUS(status) == exit_no_namespace) {
        ADD_FAILURE() << "no private mount namespace for /tmp (needs root or user namespaces)";
        return result;
    }
    // A child may exit with 0 between the last poll and the kill; testing timed_out still counts
    // it as late.
    result.passed = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(result.passed) << (timed_out ? "child timed out and was killed\n" : "")
                               << (WIFSIGNALED(status) ? "child killed by signal " +
                                                             std::to_string(WTERMSIG(status)) + "\n"
                                                       : "")
                               << "child stdout:\n"
                               << result.out << "child stderr:\n"
                               << result.err;
    return result;
}

long gettid_now() {
    return syscall(SYS_gettid);
}

// getpid() is read at each call, so a name built before run_in_child forks does not match the
// child's files.
std::string base_name(long tid) {
    return "/tmp/trelvo_pid" + std::to_string(getpid()) + "_tid" + std::to_string(tid);
}
std::string current_file(long tid) {
    return base_name(tid) + ".2.txt";
}
std::string previous_file(long tid) {
    return base_name(tid) + ".1.txt";
}

// lstat does not follow links: a dangling symbolic link exists here, yet file_size gives -1 for
// it.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// An unreadable file gives the same empty string as an empty one; file_size can tell an absent
// file apart.
std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    return drain(fd);
}

namespace {
// Returns void because the ASSERT macros need it. A failure ends this helper but not its caller.
void put_file(const std::string &path, std::string_view content, int flags) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}
}  // namespace

void write_file(const std::string &path, std::string_view content) {
    put_file(path, content, O_TRUNC);
}
void append_file(const std::string &path, std::string_view content) {
    put_file(path, content, O_APPEND);
}

std::vector<std::string> tmp_files() {
    std::vector<std::string> found;
    DIR *dir = opendir("/tmp");
    if (dir == nullptr) return found;
    while (dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            found.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

// Compares link texts, so path must be absolute and free of symbolic links, as the kernel reports
// it. A file deleted while open no longer matches. The lowest matching descriptor wins.
int descriptor_of(const std::string &path) {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && path == std::string(target, static_cast<size_t>(n))) return fd;
    }
    return -1;
}

// "a\nb\n" gives {"a", "b"} and empty text gives no lines; "a\nb" fails the expectation and gives
// only {"a"}.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "text does not end in a line feed";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {
// Moves s past the digits it takes; without a leading digit, s and digits stay as they were.
bool take_digits(std::string_view &s, std::string *digits) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    digits->assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
}
bool take(std::string_view &s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}
}  // namespace

// Each step eats the front of line, so the order of the conditions is the layout. The first ": "
// ends the tag: "net: up: 3" gives tag "net" and message "up: 3". On false, out may be partly
// filled.
bool parse_record(std::string_view line, record *out) {
    std::string pid, tid;
    if (!take_digits(line, &out->seconds) || out->seconds.size() < 10 || !take(line, ".") ||
        !take_digits(line, &out->micros) || out->micros.size() != 6 || !take(line, " pid:") ||
        !take_digits(line, &pid) || !take(line, " tid:") || !take_digits(line, &tid) ||
        !take(line, " "))
        return false;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    out->pid = std::stol(pid);
    out->tid = std::stol(tid);
    out->tag.assign(line.substr(0, colon));
    out->message.assign(line.substr(colon + 2));
    return true;
}

std::string records_text(const std::string &path) {
    std::string text = read_file(path);
    // With nothing but zero bytes, or no text, the search gives npos; min turns that into the
    // size, and the result is empty.
    text.erase(0, std::min(text.find_first_not_of('\0'), text.size()));
    return text;
}

off_t live_size(const std::string &path) {
    return static_cast<off_t>(records_text(path).size());
}

names messages_in(const std::string &path) {
    names messages;
    for (const std::string &line : lines_of(records_text(path))) {
        record r;
        EXPECT_TRUE(parse_record(line, &r)) << path << ": " << line;
        messages.push_back(r.message);
    }
    return messages;
}

// The digits only stand for their width, a ten-digit second and six-digit fraction; the final 1 is
// the line feed. Pid 41, tid 43, tag "t" and message "hi" give 35 + 2 + 1 = 38.
size_t record_length(long tid, std::string_view tag, std::string_view message) {
    std::string header = "0123456789.012345 pid:" + std::to_string(getpid()) +
                         " tid:" + std::to_string(tid) + " " + std::string(tag) + ": ";
    return header.size() + message.size() + 1;
}

void log_from_threads(int threads, int records, const char *tag) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            // A failed ASSERT ends only this thread's loop; the other threads go on.
            for (int i = 0; i < records; ++i)
                ASSERT_EQ(trelvo_call(tag, "thread %d record %d", t, i), 0);
        });
    for (auto &w : workers) w.join();
}

// ctx can live on this stack because the join comes before the return; the join also makes tid
// visible here.
long on_new_thread(const std::function<void()> &body) {
    struct context {
        const std::function<void()> *body;
        long tid;
    } ctx{&body, 0};
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void *arg) -> void * {
            auto *c = static_cast<context *>(arg);
            c->tid = gettid_now();
            (*c->body)();
            return nullptr;
        },
        &ctx);
    pthread_join(thread, nullptr);
    return ctx.tid;
}

double seconds_since(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// pid must be a child of this process. It is reaped here, late or not, so the caller must not wait
// for it again.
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
    for (const std::string &line : lines_of(records_text(path))) {
        record r;
        EXPECT_TRUE(parse_record(line, &r)) << "not a whole record: " << line;
        records.push_back(r);
    }
    return records;
}

}  // namespace trelvo_test
