// SPDX-License-Identifier: MIT
// The library's scenarios as a C program, for C libraries that have no C++
// runtime on this machine: Debian's libstdc++ is made for glibc, so
// GoogleTest cannot be built against musl here.  Built everywhere, so that
// glibc and musl are held to the same results.  Each scenario runs in a
// child process of its own (the library's state is per process) with a
// private tmpfs on /tmp; compiled with TRELVO_DLOPEN the program loads the
// library with dlopen instead of linking it (a plugin, a language binding).
//
// usage: trelvo_scenarios SCENARIO            (linked)
//        trelvo_scenarios_dlopen SCENARIO LIBRARY
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <trelvo.h>
#include <unistd.h>
#include <wchar.h>

#if defined(TRELVO_DLOPEN)
// The four functions, looked up in the loaded library.
static int (*init_fn)(void);
static int (*filesize_fn)(int);
static int (*enable_fn)(int);
static int (*call_fn)(const char *, const char *, ...);
#define trelvo_init init_fn
#define trelvo_filesize filesize_fn
#define trelvo_enable enable_fn
#define trelvo_call call_fn
#endif

static int failures;  // failed checks in this process

#define CHECK(cond, ...)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                      \
            fputc('\n', stderr);                                               \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

static long tid_now(void) {
    return syscall(SYS_gettid);
}

// The path of a file of this process's thread tid; suffix ".2.txt" or ".1.txt".
static void file_of(char *path, size_t size, long tid, const char *suffix) {
    snprintf(path, size, "/tmp/trelvo_pid%d_tid%ld%s", (int)getpid(), tid, suffix);
}

// The whole file into buf (NUL-terminated), without the part a blocked
// rotation cut off its front in place (a hole: zero bytes); its length, -1
// when it cannot be read.
static long read_all(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t len = 0;
    ssize_t n;
    while (len + 1 < size && (n = read(fd, buf + len, size - 1 - len)) > 0) {
        size_t cut = 0;
        while (len == 0 && cut < (size_t)n && buf[cut] == '\0') ++cut;
        memmove(buf + len, buf + len + cut, (size_t)n - cut);
        len += (size_t)n - cut;
    }
    close(fd);
    buf[len] = '\0';
    return (long)len;
}

// The message of a record line of this process's thread tid with this tag,
// or NULL when the line has not the record layout: at least ten digits, a
// dot, six digits, " pid:P tid:T TAG: ".
static const char *message_of_process(const char *line, int pid, long tid, const char *tag) {
    const char *p = line;
    while (*p >= '0' && *p <= '9') ++p;
    if (p - line < 10 || *p++ != '.') return NULL;
    for (int i = 0; i < 6; ++i, ++p)
        if (*p < '0' || *p > '9') return NULL;
    char ids[128];
    int n = snprintf(ids, sizeof ids, " pid:%d tid:%ld %s: ", pid, tid, tag);
    return strncmp(p, ids, (size_t)n) == 0 ? p + n : NULL;
}

// The same for this process.
static const char *message_of(const char *line, long tid, const char *tag) {
    return message_of_process(line, (int)getpid(), tid, tag);
}

// Splits buf into its lines in place (each must end with a line feed); the count.
static int split_lines(char *buf, char **lines, int max) {
    int count = 0;
    for (char *p = buf; *p != '\0' && count < max;) {
        char *end = strchr(p, '\n');
        if (end == NULL) return -1;  // a partial record
        *end = '\0';
        lines[count++] = p;
        p = end + 1;
    }
    return count;
}

// --- the scenarios ---------------------------------------------------------

// Messages as snprintf makes them; at a format error, the text before the
// failing conversion (glibc's snprintf leaves it, musl's leaves nothing).
#define CONVERSION(id, ...)                      \
    static int log_##id(void) {                  \
        return trelvo_call("fmt", __VA_ARGS__);  \
    }                                            \
    static void expect_##id(char *b, size_t n) { \
        snprintf(b, n, __VA_ARGS__);             \
    }
#define FORMAT_ERROR(id, text, ...)              \
    static int log_##id(void) {                  \
        return trelvo_call("fmt", __VA_ARGS__);  \
    }                                            \
    static void expect_##id(char *b, size_t n) { \
        snprintf(b, n, "%s", text);              \
    }

static const char *volatile lone_percent = "disk at 100%";  // volatile: not seen by -Wformat
static const char *volatile percent_then_wide = "%d files, 100%% done: %ls, %d left";
static const char *volatile null_string = NULL;
#define LONG_TEXT \
    "012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"

CONVERSION(common, "%d|%i|%u|%x|%X|%c|%s|%%|%ld|%llu|%zu", INT_MIN, INT_MAX, UINT_MAX, 0xdeadbeefu,
           0xabcu, 'q', "str", LONG_MIN, ULLONG_MAX, SIZE_MAX)
CONVERSION(flags_and_floats, "%5d|%-4s|%05x|%+d|%.3s|%f|%.2e|%g", 42, "ab", 255u, 7, "abcdef", 3.25,
           12345.678, 0.0001)
CONVERSION(positional, "%2$s %1$d", 1, "two")
CONVERSION(null_string, "[%s]", null_string)
CONVERSION(cut_at_127, "%s%s%d", LONG_TEXT, LONG_TEXT, 12345)
CONVERSION(wide, "%ls|%lc", L"wide", (wint_t)L'x')
FORMAT_ERROR(lone_percent_at_end, "disk at 100", lone_percent)
FORMAT_ERROR(wide_outside_the_locale, "name: ", "name: %ls", L"caf\u00e9")
FORMAT_ERROR(error_between_conversions, "7 files, 100% done: ", percent_then_wide, 7, L"caf\u00e9",
             3)

struct conversion {
    const char *name;
    int (*log)(void);
    void (*expect)(char *, size_t);
};
#define ENTRY(id) \
    { #id, log_##id, expect_##id }
static const struct conversion conversions[] = {
    ENTRY(common),
    ENTRY(flags_and_floats),
    ENTRY(positional),
    ENTRY(null_string),
    ENTRY(cut_at_127),
    ENTRY(wide),
    ENTRY(lone_percent_at_end),
    ENTRY(wide_outside_the_locale),
    ENTRY(error_between_conversions),
};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static void scenario_conversions(void) {
    for (size_t i = 0; i < COUNT(conversions); ++i)
        CHECK(conversions[i].log() == 0, "%s", conversions[i].name);
    char buf[8192], path[128], *lines[32];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    CHECK(read_all(path, buf, sizeof buf) > 0, "%s", path);
    CHECK(split_lines(buf, lines, 32) == (int)COUNT(conversions), "one whole record per call");
    for (size_t i = 0; i < COUNT(conversions); ++i) {
        char expected[128];
        conversions[i].expect(expected, sizeof expected);
        const char *message = message_of(lines[i], tid_now(), "fmt");
        CHECK(message != NULL && strcmp(message, expected) == 0, "%s: '%s', not '%s'",
              conversions[i].name, lines[i], expected);
    }
}

// One record per call, in the layout and file of the calling thread; line
// feeds at the end of the message dropped, header and message cut to 127.
static void scenario_records(void) {
    char tag[200];
    memset(tag, 't', sizeof tag - 1);
    tag[sizeof tag - 1] = '\0';
    CHECK(trelvo_init() == 0, "init");
    CHECK(trelvo_call("net", "link %s after %d ms\n\n", "up", 12) == 0, "call");
    CHECK(trelvo_call(tag, "lost") == 0, "long tag");
    char buf[1024], path[128], *lines[4];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    CHECK(read_all(path, buf, sizeof buf) > 0, "%s", path);
    CHECK(split_lines(buf, lines, 4) == 2, "two whole records");
    const char *message = message_of(lines[0], tid_now(), "net");
    CHECK(message != NULL && strcmp(message, "link up after 12 ms") == 0, "'%s'", lines[0]);
    CHECK(strlen(lines[1]) == 127 + strlen("lost"), "header cut to 127: '%s'", lines[1]);
}

// %m is the caller's errno, and no call changes errno.
static void scenario_errno(void) {
    errno = EACCES;
    CHECK(trelvo_init() == 0 && errno == EACCES, "init");
    CHECK(trelvo_filesize(0) == 0 && errno == EACCES, "filesize");
    CHECK(trelvo_enable(1) == 0 && errno == EACCES, "enable");
    CHECK(trelvo_call("t", "open failed: %m") == 0 && errno == EACCES, "call");
    CHECK(trelvo_call("t", "open failed: %m") == 0 && errno == EACCES, "call that rotates");
    char expected[128], buf[512], path[128], *lines[4];
    snprintf(expected, sizeof expected, "open failed: %s", strerror(EACCES));
    const char *suffixes[] = {".1.txt", ".2.txt"};
    for (int i = 0; i < 2; ++i) {
        file_of(path, sizeof path, tid_now(), suffixes[i]);
        CHECK(read_all(path, buf, sizeof buf) > 0, "%s", path);
        CHECK(split_lines(buf, lines, 4) == 1, "%s: one record", path);
        const char *message = message_of(lines[0], tid_now(), "t");
        CHECK(message != NULL && strcmp(message, expected) == 0, "'%s'", lines[0]);
    }
}

// Runs fn with the descriptor fd (1 or 2) sent into a pipe; what it wrote.
static void captured(int fd, void (*fn)(void), char *out, size_t size) {
    int pipe_fds[2];
    CHECK(pipe(pipe_fds) == 0, "pipe");
    fflush(NULL);
    int saved = dup(fd);
    dup2(pipe_fds[1], fd);
    close(pipe_fds[1]);
    fn();
    fflush(NULL);
    dup2(saved, fd);
    close(saved);
    long n = read(pipe_fds[0], out, size - 1);
    out[n > 0 ? n : 0] = '\0';
    close(pipe_fds[0]);
}

static void init_on_read_only_tmp(void) {
    errno = EPERM;
    CHECK(trelvo_init() == -1, "init");
    CHECK(trelvo_call("t", "lost") == -1 && errno == EPERM, "call");
}

// "Cannot open" with the C library's reason, on standard output, at every try.
static void scenario_cannot_open(void) {
    CHECK(mount(NULL, "/tmp", NULL, MS_REMOUNT | MS_RDONLY, NULL) == 0, "remount read-only");
    char out[1024], path[128], expected[512];
    captured(STDOUT_FILENO, init_on_read_only_tmp, out, sizeof out);
    file_of(path, sizeof path, tid_now(), ".2.txt");
    snprintf(expected, sizeof expected,
             "Cannot open %s for writing %s\nCannot open %s for writing %s\n", path,
             strerror(EROFS), path, strerror(EROFS));
    CHECK(strcmp(out, expected) == 0, "'%s', not '%s'", out, expected);
}

static void call_after_close(void) {
    CHECK(trelvo_call("t", "lost") == -1, "call");
}

// The size query fails on a descriptor taken away: "cannof fstat" with the
// C library's reason on standard error, the record dropped.
static void scenario_fstat_failure(void) {
    CHECK(trelvo_init() == 0, "init");
    char out[512], expected[256];
    for (int fd = 3; fd < 64; ++fd) {  // the descriptor of the library's file
        char link[64], target[128];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && (target[n] = '\0', strncmp(target, "/tmp/trelvo_pid", 15) == 0)) close(fd);
    }
    captured(STDERR_FILENO, call_after_close, out, sizeof out);
    snprintf(expected, sizeof expected, "cannof fstat trelvo file: %s\n", strerror(EBADF));
    CHECK(strcmp(out, expected) == 0, "'%s', not '%s'", out, expected);
}

// Rotation past the limit: the previous and the current file hold the last
// records, consecutive and whole, the previous at most the limit plus one.
static void scenario_rotation(void) {
    CHECK(trelvo_filesize(300) == 0, "filesize");
    for (int i = 0; i < 40; ++i) CHECK(trelvo_call("rot", "record %d", i) == 0, "record %d", i);
    char buf[2048], path[128], *lines[64];
    int next = -1;
    const char *suffixes[] = {".1.txt", ".2.txt"};
    for (int f = 0; f < 2; ++f) {
        file_of(path, sizeof path, tid_now(), suffixes[f]);
        long size = read_all(path, buf, sizeof buf);
        CHECK(size > 0 && (f == 1 || size <= 300 + 255), "%s: %ld bytes", path, size);
        int count = split_lines(buf, lines, 64);
        CHECK(count > 0, "%s: whole records", path);
        for (int i = 0; i < count; ++i) {
            const char *message = message_of(lines[i], tid_now(), "rot");
            int n = -1;
            CHECK(message != NULL && sscanf(message, "record %d", &n) == 1, "'%s'", lines[i]);
            CHECK(next < 0 || n == next, "record %d, not %d", n, next);
            next = n + 1;
        }
    }
    CHECK(next == 40, "the last record is 39 (next %d)", next);
}

// A forked child writes to a file of its own and leaves its parent's alone.
static void scenario_fork(void) {
    CHECK(trelvo_call("parent", "before") == 0, "parent");
    char parent_path[128], child_path[128], buf[512], *lines[4];
    file_of(parent_path, sizeof parent_path, tid_now(), ".2.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int ok = trelvo_call("child", "in the child") == 0;
        file_of(child_path, sizeof child_path, tid_now(), ".2.txt");
        ok = ok && read_all(child_path, buf, sizeof buf) > 0 && split_lines(buf, lines, 4) == 1 &&
             message_of(lines[0], tid_now(), "child") != NULL;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child's own file");
    CHECK(trelvo_call("parent", "after") == 0, "parent");
    CHECK(read_all(parent_path, buf, sizeof buf) > 0 && split_lines(buf, lines, 4) == 2,
          "the parent's file holds its two records only");
}

enum { threads = 4, per_thread = 250 };

static void *log_records(void *arg) {
    for (int i = 0; i < per_thread; ++i)
        if (trelvo_call("worker", "thread %d record %d", (int)(intptr_t)arg, i) != 0) return arg;
    return NULL;
}

// Records of many threads are whole, none lost, each thread's in order.
static void scenario_threads(void) {
    CHECK(trelvo_init() == 0, "init");
    pthread_t ids[threads];
    for (int t = 0; t < threads; ++t)
        CHECK(pthread_create(&ids[t], NULL, log_records, (void *)(intptr_t)t) == 0, "create");
    for (int t = 0; t < threads; ++t) {
        void *result = NULL;
        pthread_join(ids[t], &result);
        CHECK(result == NULL, "thread %d: every call succeeds", t);
    }
    static char buf[threads * per_thread * 128];
    static char *lines[threads * per_thread + 1];
    char path[128];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    CHECK(read_all(path, buf, sizeof buf) > 0, "%s", path);
    int count = split_lines(buf, lines, threads * per_thread + 1);
    CHECK(count == threads * per_thread, "%d records", count);
    int next[threads] = {0};
    for (int i = 0; i < count; ++i) {
        const char *message = strstr(lines[i], " worker: ");
        int t = -1, n = -1;
        CHECK(message != NULL && sscanf(message, " worker: thread %d record %d", &t, &n) == 2 &&
                  t >= 0 && t < threads && n == next[t]++,
              "'%s'", lines[i]);
    }
}

// Writing off: calls succeed and write nothing; on again: records.
static void scenario_enable(void) {
    CHECK(trelvo_enable(0) == 0, "off");
    CHECK(trelvo_call("t", "not written") == 0, "call while off");
    CHECK(trelvo_enable(1) == 0, "on");
    CHECK(trelvo_call("t", "written") == 0, "call while on");
    char buf[512], path[128], *lines[4];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    CHECK(read_all(path, buf, sizeof buf) > 0 && split_lines(buf, lines, 4) == 1, "one record");
    const char *message = message_of(lines[0], tid_now(), "t");
    CHECK(message != NULL && strcmp(message, "written") == 0, "'%s'", lines[0]);
}

static atomic_int calls_made;   // by the thread that is cancelled
static atomic_int cleanup_ran;  // its cleanup handler ran

static void note_cleanup(void *arg) {
    (void)arg;
    cleanup_ran = 1;
}

static void *log_until_cancelled(void *arg) {
    pthread_cleanup_push(note_cleanup, NULL);
    for (;;) {
        trelvo_call("cancel", "record %d", atomic_load(&calls_made));
        atomic_fetch_add(&calls_made, 1);
    }
    pthread_cleanup_pop(0);
    return arg;
}

// A thread cancelled while it logs runs its cleanup handlers and leaves
// nothing held: later calls, and forks, go on.  (Destructors of a C++
// caller run too only where the C library unwinds at a cancellation, as
// glibc does; musl runs the cleanup handlers alone.)
static void scenario_cancel(void) {
    CHECK(trelvo_init() == 0, "init");
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, log_until_cancelled, NULL) == 0, "create");
    while (atomic_load(&calls_made) < 20) sched_yield();
    CHECK(pthread_cancel(thread) == 0, "cancel");
    void *result = NULL;
    CHECK(pthread_join(thread, &result) == 0 && result == PTHREAD_CANCELED, "cancelled");
    CHECK(cleanup_ran, "the cleanup handler ran");
    CHECK(trelvo_call("main", "after the cancel") == 0, "call after the cancel");
    pid_t pid = fork();
    if (pid == 0) _exit(trelvo_call("child", "after the cancel") == 0 ? 0 : 1);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child's call");
    static char buf[1 << 20];
    static char *lines[1 << 14];
    char path[128];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    CHECK(read_all(path, buf, sizeof buf) > 0, "%s", path);
    int count = split_lines(buf, lines, 1 << 14);
    CHECK(count > 0 && message_of(lines[count - 1], tid_now(), "main") != NULL,
          "whole records, the last the main thread's");
}

// Whatever is planted at the file's name is refused with the C library's
// reason and left untouched; each case in a process of its own (a name of
// its own).
static void plant_symlink(const char *path) {
    CHECK(symlink("/tmp/precious", path) == 0, "symlink");
}
static void plant_hard_link(const char *path) {
    CHECK(link("/tmp/precious", path) == 0, "link");
}
static void plant_fifo(const char *path) {
    CHECK(mkfifo(path, 0666) == 0, "mkfifo");
}
static void plant_directory(const char *path) {
    CHECK(mkdir(path, 0755) == 0, "mkdir");
}
static void plant_foreign_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    CHECK(fd >= 0 && write(fd, "theirs\n", 7) == 7 && fchown(fd, 65534, 65534) == 0, "%s", path);
    close(fd);
}

static const struct {
    const char *name;
    void (*plant)(const char *path);
    int reason;  // the errno whose text ends the "Cannot open" line
} planted[] = {
    {"symlink", plant_symlink, ELOOP},
    {"hard_link", plant_hard_link, EMLINK},
    {"fifo", plant_fifo, ENXIO},
    {"directory", plant_directory, EISDIR},
    {"foreign_owner", plant_foreign_file, EPERM},
};

static void init_twice(void) {
    CHECK(trelvo_init() == -1, "init");
    CHECK(trelvo_call("t", "m") == -1, "call");
}

static void scenario_planted(void) {
    int fd = open("/tmp/precious", O_WRONLY | O_CREAT | O_EXCL, 0644);
    CHECK(fd >= 0 && write(fd, "must survive\n", 13) == 13, "precious");
    close(fd);
    for (size_t i = 0; i < COUNT(planted); ++i) {
        fflush(NULL);
        pid_t pid = fork();
        if (pid == 0) {
            failures = 0;  // this case's own
            char path[128], out[1024], expected[512], content[64];
            file_of(path, sizeof path, tid_now(), ".2.txt");
            planted[i].plant(path);
            struct stat before, after;
            CHECK(lstat(path, &before) == 0, "%s", path);
            captured(STDOUT_FILENO, init_twice, out, sizeof out);
            snprintf(expected, sizeof expected,
                     "Cannot open %s for writing %s\nCannot open %s for writing %s\n", path,
                     strerror(planted[i].reason), path, strerror(planted[i].reason));
            CHECK(strcmp(out, expected) == 0, "'%s', not '%s'", out, expected);
            CHECK(lstat(path, &after) == 0 && after.st_ino == before.st_ino &&
                      after.st_size == before.st_size && after.st_uid == before.st_uid,
                  "left as it was");
            CHECK(read_all("/tmp/precious", content, sizeof content) == 13, "the target survives");
            _exit(failures == 0 ? 0 : 1);
        }
        int status = 0;
        CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "%s", planted[i].name);
    }
}

// A program that closed its standard descriptors before its first call does
// not find its own output in the log: the file's descriptor is above 2.
static void scenario_standard_descriptors_closed(void) {
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    int rc = trelvo_call("t", "first");
    dup2(saved, STDERR_FILENO);
    CHECK(rc == 0, "call");
    char path[128], buf[512], *lines[4];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        char link[64], target[128];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        CHECK(n < 0 || (target[n] = '\0', strcmp(target, path) != 0), "descriptor %d", fd);
    }
    CHECK(read_all(path, buf, sizeof buf) > 0 && split_lines(buf, lines, 4) == 1, "one record");
}

// A rotation whose rename is blocked (a directory at the previous name)
// keeps appending to the current file: no record is lost.
static void scenario_rename_blocked(void) {
    char previous[128], keep[160], path[128], buf[1024], *lines[8];
    file_of(previous, sizeof previous, tid_now(), ".1.txt");
    file_of(path, sizeof path, tid_now(), ".2.txt");
    snprintf(keep, sizeof keep, "%s/keep", previous);
    CHECK(mkdir(previous, 0755) == 0 && close(open(keep, O_WRONLY | O_CREAT, 0644)) == 0, "block");
    CHECK(trelvo_filesize(0) == 0, "filesize");
    for (int i = 1; i <= 5; ++i) CHECK(trelvo_call("rot", "record %d", i) == 0, "record %d", i);
    // Bounded in place: what a working rotation keeps, the last two records.
    CHECK(read_all(path, buf, sizeof buf) > 0 && split_lines(buf, lines, 8) == 2 &&
              strstr(lines[0], "record 4") != NULL && strstr(lines[1], "record 5") != NULL,
          "the newest two records in the current file");
    struct stat st;
    CHECK(stat(previous, &st) == 0 && S_ISDIR(st.st_mode), "the directory is left alone");
}

// With the limit at 0, thread one logs r1 and r2, thread two r3, thread
// one r4: a working rotation keeps r2, r3 and r4 (another thread's rotation
// starts that thread's own file), and so does one whose rename is blocked.
static void *log_r3(void *tid) {
    *(long *)tid = tid_now();
    CHECK(trelvo_call("rot", "r3") == 0, "r3");
    return NULL;
}

static void block_with_directory(void) {
    char previous[128];
    file_of(previous, sizeof previous, tid_now(), ".1.txt");
    CHECK(mkdir(previous, 0755) == 0, "block");
}

// A daemon that logged as root and dropped its privileges: its current
// file is root's, in the sticky /tmp.
static void block_by_privilege_drop(void) {
    CHECK(trelvo_init() == 0, "init as root");
    CHECK(setgid(65534) == 0 && setuid(65534) == 0, "drop to nobody");
}

static const struct {
    const char *name;
    void (*block)(void);  // NULL: nothing in the way
} cross_thread_cases[] = {
    {"working", NULL},
    {"directory_at_the_previous_name", block_with_directory},
    {"root_file_after_a_privilege_drop", block_by_privilege_drop},
};

static void cross_thread_case(size_t c) {
    if (cross_thread_cases[c].block != NULL) cross_thread_cases[c].block();
    CHECK(trelvo_filesize(0) == 0, "filesize");
    CHECK(trelvo_call("rot", "r1") == 0 && trelvo_call("rot", "r2") == 0, "r1, r2");
    long tids[] = {tid_now(), 0};
    pthread_t t;
    CHECK(pthread_create(&t, NULL, log_r3, &tids[1]) == 0 && pthread_join(t, NULL) == 0, "thread");
    CHECK(trelvo_call("rot", "r4") == 0, "r4");
    // Every record file of the process, whichever thread it is named for.
    int kept[5] = {0};
    char path[128], buf[2048], *lines[8];
    for (int i = 0; i < 2; ++i)
        for (int f = 0; f < 2; ++f) {
            struct stat st;
            file_of(path, sizeof path, tids[i], f == 0 ? ".1.txt" : ".2.txt");
            if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            CHECK(read_all(path, buf, sizeof buf) >= 0, "%s", path);
            int count = split_lines(buf, lines, 8);
            CHECK(count >= 0, "%s: whole records", path);
            for (int l = 0; l < count; ++l) {
                const char *p = strstr(lines[l], "rot: r");
                int n = p != NULL ? atoi(p + 6) : 0;
                CHECK(n >= 1 && n <= 4, "'%s'", lines[l]);
                if (n >= 1 && n <= 4) ++kept[n];
            }
        }
    CHECK(kept[1] == 0 && kept[2] == 1 && kept[3] == 1 && kept[4] == 1,
          "%s: r1..r4 kept %d %d %d %d times (a working rotation: 0 1 1 1)",
          cross_thread_cases[c].name, kept[1], kept[2], kept[3], kept[4]);
}

static void scenario_cross_thread(void) {
    for (size_t c = 0; c < COUNT(cross_thread_cases); ++c) {
        fflush(NULL);
        pid_t pid = fork();
        if (pid == 0) {  // a process per case: the library's state is per process
            cross_thread_case(c);
            fflush(NULL);
            _exit(failures == 0 ? 0 : 1);
        }
        int status = 0;
        CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "case %s", cross_thread_cases[c].name);
    }
}

// A child logs numbered records of about 170 bytes while its rename is blocked
// and is killed at a random moment, again and again: what it leaves holds
// only whole records, none twice, none of another's end, consecutive, up to
// the last whose call returned, and at least the limit's worth.
enum { kill_limit = 64 * 1024, kill_message = 120, kill_record = 170, kill_runs = 30 };

static void log_until_killed(atomic_int *returned) {
    block_with_directory();
    CHECK(trelvo_filesize(kill_limit) == 0, "filesize");
    // "seq 00000001 " + fill + " end 00000001": the message.
    char fill[kill_message];
    int pad = kill_message - 13 - 13;
    memset(fill, 'x', sizeof fill);
    for (int seq = 1; seq < INT_MAX; ++seq) {
        if (trelvo_call("kill", "seq %08d %.*s end %08d", seq, pad, fill, seq) != 0) break;
        atomic_store(returned, seq);
    }
    _exit(3);
}

// Checks what a killed child left; the number of its last whole record.
static int check_killed_file(pid_t pid, int returned, int run) {
    char path[128];
    snprintf(path, sizeof path, "/tmp/trelvo_pid%d_tid%d.2.txt", (int)pid, (int)pid);
    static char buf[4 * kill_limit + 4096];
    long len = read_all(path, buf, sizeof buf);
    CHECK(len > 0, "run %d: %s", run, path);
    if (len <= 0) return 0;
    // A write cut short by the kill between two pages of the file (the
    // kernel stops a write there for a fatal signal) leaves the start of
    // the record in flight at the end, unterminated.
    char *end = buf + len;
    if (end[-1] != '\n') {
        char *nl = memrchr(buf, '\n', (size_t)len);
        *(end = nl != NULL ? nl + 1 : buf) = '\0';
    }
    int first = 0, last = 0, count = 0;
    for (char *p = buf; p < end;) {
        char *nl = strchr(p, '\n');
        *nl = '\0';
        int seq = -1, seq_end = -2;
        const char *m = message_of_process(p, (int)pid, pid, "kill");
        int ok = m != NULL && strlen(m) == kill_message && sscanf(m, "seq %d", &seq) == 1 &&
                 strstr(m, " end ") != NULL && sscanf(strstr(m, " end ") + 5, "%d", &seq_end) == 1;
        CHECK(ok && seq == seq_end, "run %d: not one whole record: '%.60s...%s'", run, p,
              nl - p > 20 ? nl - 20 : p);
        CHECK(!ok || count == 0 || seq == last + 1, "run %d: record %d after %d", run, seq, last);
        if (count++ == 0) first = seq;
        last = seq;
        p = nl + 1;
    }
    CHECK(last >= returned, "run %d: the last record is %d, but %d returned", run, last, returned);
    if (returned * kill_record > 2 * kill_limit)
        CHECK((last - first + 1) * kill_record > kill_limit,
              "run %d: records %d to %d: less than the limit kept", run, first, last);
    return last;
}

static void scenario_killed_during_cut(void) {
    atomic_int *returned =
        mmap(NULL, sizeof *returned, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(returned != MAP_FAILED, "shared counter");
    if (returned == MAP_FAILED) return;
    unsigned seed = (unsigned)time(NULL) ^ (unsigned)getpid();
    printf("seed %u\n", seed);
    for (int run = 0; run < kill_runs && failures == 0; ++run) {
        atomic_store(returned, 0);
        fflush(NULL);
        pid_t pid = fork();
        if (pid == 0) log_until_killed(returned);
        // After the child's first record, however slow the machine, then 0 to
        // 130 ms more: many rotations in, at any point of one.
        for (int i = 0; i < 60 * 1000 && atomic_load(returned) == 0; ++i) {
            struct timespec tick = {0, 1000000L};
            siginfo_t info = {0};
            if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid != 0)
                break;  // it ended on its own: the checks below say how
            nanosleep(&tick, NULL);
        }
        CHECK(atomic_load(returned) > 0, "run %d: the child's first record", run);
        struct timespec wait = {0, (rand_r(&seed) % 131) * 1000000L};
        nanosleep(&wait, NULL);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "run %d: killed", run);
        check_killed_file(pid, atomic_load(returned), run);
        char path[128];
        snprintf(path, sizeof path, "/tmp/trelvo_pid%d_tid%d.2.txt", (int)pid, (int)pid);
        unlink(path);
        snprintf(path, sizeof path, "/tmp/trelvo_pid%d_tid%d.1.txt", (int)pid, (int)pid);
        rmdir(path);
    }
}

// Waits at most `seconds` for the child pid; its exit status (128 + the
// signal when killed), or -1 when it hung (it is killed then).
static int wait_bounded(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -2;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return -1;
}

// Whether any file in /tmp holds this text.
static bool tmp_holds(const char *text) {
    DIR *dir = opendir("/tmp");
    bool found = false;
    for (struct dirent *e; dir != NULL && !found && (e = readdir(dir)) != NULL;) {
        static char buf[4 << 20];
        char path[300];
        snprintf(path, sizeof path, "/tmp/%s", e->d_name);
        found = e->d_name[0] != '.' && read_all(path, buf, sizeof buf) > 0 && strstr(buf, text);
    }
    if (dir != NULL) closedir(dir);
    return found;
}

static atomic_int stop_logging;

static void *log_until_stopped(void *arg) {
    (void)arg;
    while (!atomic_load(&stop_logging)) trelvo_call("parent", "a parent thread's record");
    return NULL;
}

// What a child in a new pid namespace does: log three records, or only exit
// (the library's destructor runs).
static const struct {
    const char *name;
    bool parent_thread_logs;  // another thread of the parent logs meanwhile
    bool child_logs;
    bool own_tmp;  // the child has a /tmp of its own (a sandbox)
} pid_namespace_cases[] = {
    {"the child logs", false, true, true},
    {"the child logs while a parent thread logs", true, true, true},
    {"the child only exits while a parent thread logs", true, false, true},
    {"the child logs into the parent's /tmp", false, true, false},
};

// The parent cannot tell itself from its child (see pid_namespace_no_probe):
// every call of either returns -1.
static bool parent_untold;

// The child, pid 1 of a new pid namespace like its parent.  In a /tmp of its
// own, its records go into its own file; in its parent's, the names are the
// same, and it appends to the parent's file rather than truncate it.  Exit
// status 0 if so.
static int pid_namespace_child(size_t c) {
    if (getpid() != 1) return 3;
    if (pid_namespace_cases[c].own_tmp &&
        (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/tmp", "tmpfs", 0, "size=4m") != 0))
        return 4;
    if (!pid_namespace_cases[c].child_logs) exit(0);  // exit, not _exit: the destructor runs
    if (parent_untold) {                              // off in the child too: no record anywhere
        int refused = 1;
        for (int i = 0; i < 3; ++i) refused &= trelvo_call("untold", "record %d", i) == -1;
        exit(refused && !tmp_holds(" untold: ") ? 0 : 1);
    }
    const char *tag = pid_namespace_cases[c].own_tmp ? "child" : "sharing";
    char path[128], buf[1024], *lines[8];
    file_of(path, sizeof path, tid_now(), ".2.txt");
    int ok = 1;
    for (int i = 0; i < 3; ++i) ok &= trelvo_call(tag, "record %d", i) == 0;
    int expected = pid_namespace_cases[c].own_tmp ? 3 : 4;  // the parent's record first
    ok = ok && read_all(path, buf, sizeof buf) > 0 && split_lines(buf, lines, 8) == expected &&
         message_of(lines[expected - 1], tid_now(), tag) != NULL;
    exit(ok ? 0 : 1);
}

// pid 1 of a new pid namespace (a container's main program, a sandbox
// launcher) forks a child into a pid namespace of its own, where it is pid 1
// too: the child is a new process to the library, with a file of its own,
// and does not hang on the lock a thread of its parent held at the fork.
// (Threads are started before the unshare: a process can start none after.)
static int pid_namespace_parent(size_t c) {
    if (getpid() != 1) return 5;
    int logs = parent_untold ? -1 : 0;  // what the parent's calls return
    CHECK(trelvo_call("parent", "before the fork") == logs, "parent");
    pthread_t thread;
    bool threaded = pid_namespace_cases[c].parent_thread_logs &&
                    pthread_create(&thread, NULL, log_until_stopped, NULL) == 0;
    CHECK(threaded == pid_namespace_cases[c].parent_thread_logs, "thread");
    CHECK(unshare(CLONE_NEWPID) == 0, "unshare: %s", strerror(errno));
    usleep(1000);  // the thread logging
    pid_t pid = fork();
    if (pid == 0) _exit(pid_namespace_child(c));
    int status = pid < 0 ? -3 : wait_bounded(pid, 20);
    CHECK(status == 0, "%s: status %d (-1: hung)", pid_namespace_cases[c].name, status);
    atomic_store(&stop_logging, 1);
    if (threaded) pthread_join(thread, NULL);
    CHECK(trelvo_call("parent", "after the fork") == logs, "parent");
    return failures == 0 ? 0 : 1;
}

// LeakSanitizer's check at exit can hang in a process of a pid namespace
// that its parent's threads forked into (the sanitizer build of these
// scenarios): it is off in such processes, which allocate nothing anyway.
static bool in_new_pid_namespace;
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) {
    return in_new_pid_namespace;
}

// Runs fn(arg) as pid 1 of a new pid namespace; its exit status, -1 when it hung.
static int as_pid_1(int (*fn)(size_t), size_t arg) {
    fflush(NULL);
    pid_t helper = fork();
    if (helper == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(6);
        in_new_pid_namespace = true;
        pid_t pid = fork();
        if (pid == 0) {
            failures = 0;  // this process's own checks
            _exit(fn(arg));
        }
        _exit(pid < 0 ? 7 : wait_bounded(pid, 30));
    }
    return helper < 0 ? -3 : wait_bounded(helper, 35);
}

static void scenario_pid_namespace(void) {
    for (size_t c = 0; c < COUNT(pid_namespace_cases); ++c) {
        for (int round = 0; round < 10; ++round) {
            int status = as_pid_1(pid_namespace_parent, c);
            CHECK(status == 0, "%s, round %d: status %d", pid_namespace_cases[c].name, round,
                  status);
            if (status != 0) break;
        }
    }
    CHECK(!tmp_holds(" child: "), "no child's record in the parents' files");
}

// One life of a crash loop: pid 1 of a fresh pid namespace logs and dies.
static int log_one_life(size_t life) {
    return trelvo_call("life", "life %zu", life) == 0 ? 0 : 1;
}

// A pid used again within seconds (a crash loop restarted in a fresh pid
// namespace, /tmp shared): the new process starts its own file rather than
// append to the dead one's.
static void scenario_pid_reused(void) {
    for (size_t life = 1; life <= 3; ++life)
        CHECK(as_pid_1(log_one_life, life) == 0, "life %zu", life);
    char buf[1024], *lines[8];
    CHECK(read_all("/tmp/trelvo_pid1_tid1.2.txt", buf, sizeof buf) > 0 &&
              split_lines(buf, lines, 8) == 1 && strstr(lines[0], " life: life 3") != NULL,
          "the last life's record alone: '%s'", buf);
}

#if defined(TRELVO_DLOPEN)
static const char *library_path;  // the library the program loaded

// Copies the file at from to the path to; whether it worked.
static bool copy_file(const char *from, const char *to) {
    static char buf[4 << 20];
    long len = read_all(from, buf, sizeof buf);
    int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = len > 0 && fd >= 0 && write(fd, buf, (size_t)len) == len;
    if (fd >= 0) close(fd);
    return ok;
}

// The record numbers ("record N") in a file, appended to numbers; their new count.
static int record_numbers(const char *path, int *numbers, int count, int max) {
    static char buf[1 << 16];
    char *lines[512];
    if (read_all(path, buf, sizeof buf) < 0) return count;
    int n = split_lines(buf, lines, 512);
    for (int i = 0; i < n && count < max; ++i) {
        const char *m = strstr(lines[i], " copy: record ");
        if (m != NULL) numbers[count++] = atoi(m + strlen(" copy: record "));
    }
    return count;
}

// A plugin that bundles a copy of the library under another name: two copies
// in one process, on the same file names.  Neither copy's rotation takes the
// other's records away: the files keep what one copy's rotation keeps, the
// newest records without a gap or a repeat, more than the limit's worth.
static void scenario_two_copies(void) {
    enum { records = 400, limit = 2048 };
    CHECK(mkdir("/tmp/plugin", 0755) == 0 && copy_file(library_path, "/tmp/plugin/libbundled.so"),
          "copy %s", library_path);
    void *copy = dlopen("/tmp/plugin/libbundled.so", RTLD_NOW | RTLD_LOCAL);
    CHECK(copy != NULL, "dlopen: %s", dlerror());
    if (copy == NULL) return;
    int (*copy_filesize)(int) = (int (*)(int))dlsym(copy, "trelvo_filesize");
    int (*copy_call)(const char *, const char *, ...) =
        (int (*)(const char *, const char *, ...))dlsym(copy, "trelvo_call");
    CHECK(copy_call != NULL && copy_call != trelvo_call, "a second copy");
    if (copy_call == NULL || copy_filesize == NULL || copy_call == trelvo_call) return;
    CHECK(trelvo_filesize(limit) == 0 && copy_filesize(limit) == 0, "limits");
    for (int i = 0; i < records; ++i)
        CHECK((i % 3 == 0 ? copy_call : trelvo_call)("copy", "record %d", i) == 0, "record %d", i);
    static int numbers[2 * records];
    char path[128];
    file_of(path, sizeof path, tid_now(), ".1.txt");
    int count = record_numbers(path, numbers, 0, 2 * records);
    int previous_count = count;
    file_of(path, sizeof path, tid_now(), ".2.txt");
    count = record_numbers(path, numbers, count, 2 * records);
    for (int i = 0; i < count; ++i)
        CHECK(numbers[i] == records - count + i, "record %d of %d kept: %d", i, count, numbers[i]);
    struct stat st;
    file_of(path, sizeof path, tid_now(), ".1.txt");
    CHECK(stat(path, &st) == 0 && st.st_size > limit,
          "the previous file holds more than the limit (%d records)", previous_count);
}
#endif

#if !defined(TRELVO_DLOPEN)
// The first call of a program asks the kernel about the page it wipes in a
// child (madvise); this definition comes first in symbol lookup, so a test
// can act inside that first call.
static void (*madvise_hook)(void);

// True: the advice to wipe a page in a child is taken and ignored, as
// qemu-user does and as a kernel before 4.14 would leave it.
static bool wipe_ignored;

int madvise(void *addr, size_t len, int advice) {
    void (*hook)(void) = __atomic_exchange_n(&madvise_hook, NULL, __ATOMIC_RELAXED);
    if (hook) hook();
    if (advice == MADV_WIPEONFORK && wipe_ignored) return 0;
    return (int)syscall(SYS_madvise, addr, len, advice);
}

static pthread_t rt_thread;
static bool rt_started;
static long long rt_cpu_ns;  // CPU time of the real-time thread's first call

static long long thread_cpu_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void *rt_first_call(void *arg) {
    (void)arg;
    long long before = thread_cpu_ns();
    int rc = trelvo_call("rt", "first call");
    rt_cpu_ns = thread_cpu_ns() - before;
    return rc == 0 ? NULL : (void *)1;
}

// Started from inside the main thread's first call: being real-time on the
// same CPU, it runs at once, and makes its first call while the main
// thread's is under way.
static void start_rt_thread(void) {
    pthread_attr_t attr;
    struct sched_param param = {.sched_priority = 10};
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    rt_started = pthread_create(&rt_thread, &attr, rt_first_call, NULL) == 0;
    pthread_attr_destroy(&attr);
}

// A real-time thread whose first call waits for another thread's first call
// sleeps until it is done: spinning, on one CPU, it would keep the other
// thread from ever finishing (here the kernel's fair server would let it
// finish after most of a second of the real-time thread's CPU time).
static void scenario_first_call_asleep(void) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    CHECK(sched_setaffinity(0, sizeof one, &one) == 0, "pin: %s", strerror(errno));
    madvise_hook = start_rt_thread;
    CHECK(trelvo_call("main", "first call") == 0, "main thread's call");
    CHECK(rt_started, "real-time thread: %s", strerror(errno));
    void *result = (void *)1;
    if (rt_started) pthread_join(rt_thread, &result);
    CHECK(result == NULL, "the real-time thread's call");
    CHECK(rt_cpu_ns < 100 * 1000 * 1000LL, "the real-time thread spun for %lld ms",
          rt_cpu_ns / 1000000);
    CHECK(madvise_hook == NULL, "the first call asked madvise");
}

// What a pid-1 process's first call finds: no page wiped in a child, and no
// memfd to lock (every descriptor taken; a kernel before 3.17 or a seccomp
// filter alike), nor, in the second case, a timer of its own (none may be
// queued).
static const struct {
    const char *name;
    bool no_timer;  // RLIMIT_SIGPENDING 0 as well: nothing tells the child
} no_probe_cases[] = {
    {"no memfd", false},
    {"no memfd and no timer", true},
};

// Sets a soft limit for the scope of a first call; the old one back after.
static struct rlimit lower_limit(int resource, rlim_t soft) {
    struct rlimit old, now;
    CHECK(getrlimit(resource, &old) == 0, "getrlimit");
    now = old;
    now.rlim_cur = soft;
    CHECK(setrlimit(resource, &now) == 0, "setrlimit %d: %s", resource, strerror(errno));
    return old;
}

// The first call with no probe to be had, then pid_namespace_parent's run.
// Standard error says once (from the parent or any child) when nothing tells.
static int no_probe_parent(size_t arg) {
    size_t c = arg % COUNT(pid_namespace_cases), p = arg / COUNT(pid_namespace_cases);
    wipe_ignored = true;
    parent_untold = no_probe_cases[p].no_timer;
    int err_pipe[2], quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    CHECK(pipe(err_pipe) == 0 && quiet >= 0 && saved_out >= 0 && saved_err >= 0, "descriptors");
    fflush(NULL);
    dup2(quiet, STDOUT_FILENO);  // "Cannot open ...: Too many open files"
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[1]);
    struct rlimit files = lower_limit(RLIMIT_NOFILE, 64), queued;
    if (parent_untold) queued = lower_limit(RLIMIT_SIGPENDING, 0);
    int taken[64], count = 0;
    while (count < 64 && (taken[count] = dup(quiet)) >= 0) ++count;
    int rc = trelvo_init();  // its open fails too
    while (count > 0) close(taken[--count]);
    setrlimit(RLIMIT_NOFILE, &files);
    if (parent_untold) setrlimit(RLIMIT_SIGPENDING, &queued);
    fflush(NULL);
    dup2(saved_out, STDOUT_FILENO);
    CHECK(rc == -1, "the first call, with no descriptor left");
    int status = pid_namespace_parent(c);
    fflush(NULL);
    dup2(saved_err, STDERR_FILENO);
    static char said[8192];
    long n = read(err_pipe[0], said, sizeof said - 1);
    said[n > 0 ? n : 0] = '\0';
    if (status != 0) fputs(said, stderr);  // the run's failed checks
    int times = 0;
    for (const char *s = said; (s = strstr(s, "cannot tell")) != NULL; ++s) ++times;
    CHECK(times == (parent_untold ? 1 : 0), "%s: said %d times: '%s'", no_probe_cases[p].name,
          times, said);
    return status == 0 && failures == 0 ? 0 : 1;
}

// pid 1 on a kernel that wipes no page in a child, whose memfd cannot be
// made: its child in a new pid namespace is still told apart (by a timer of
// the parent's, which no child inherits), with no hang and no record in the
// parent's file; where the timer cannot be made either, standard error says
// so once and every call of parent and child returns -1.
static void scenario_pid_namespace_no_probe(void) {
    for (size_t p = 0; p < COUNT(no_probe_cases); ++p)
        for (size_t c = 0; c < COUNT(pid_namespace_cases); ++c)
            for (int round = 0; round < 3; ++round) {
                int status = as_pid_1(no_probe_parent, p * COUNT(pid_namespace_cases) + c);
                CHECK(status == 0, "%s, %s, round %d: status %d", no_probe_cases[p].name,
                      pid_namespace_cases[c].name, round, status);
                if (status != 0) break;
            }
    CHECK(!tmp_holds(" child: ") && !tmp_holds(" untold: "),
          "no child's record in the parents' files");
}
#endif

static const struct {
    const char *name;
    void (*run)(void);
} scenarios[] = {
    {"records", scenario_records},
    {"conversions", scenario_conversions},
    {"errno", scenario_errno},
    {"cannot_open", scenario_cannot_open},
    {"fstat_failure", scenario_fstat_failure},
    {"rotation", scenario_rotation},
    {"fork", scenario_fork},
    {"threads", scenario_threads},
    {"enable", scenario_enable},
    {"cancel", scenario_cancel},
    {"planted", scenario_planted},
    {"standard_descriptors_closed", scenario_standard_descriptors_closed},
    {"rename_blocked", scenario_rename_blocked},
    {"cross_thread", scenario_cross_thread},
    {"killed_during_cut", scenario_killed_during_cut},
    {"pid_namespace", scenario_pid_namespace},
    {"pid_reused", scenario_pid_reused},
#if !defined(TRELVO_DLOPEN)
    {"first_call_asleep", scenario_first_call_asleep},
    {"pid_namespace_no_probe", scenario_pid_namespace_no_probe},
#else
    {"two_copies", scenario_two_copies},
#endif
};

// --- running one -----------------------------------------------------------

static int enter_private_tmp(void) {
    return unshare(CLONE_NEWNS) == 0 && mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=64m") == 0;
}

#if defined(TRELVO_DLOPEN)
static int load(const char *library) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", library, dlerror());
        return 0;
    }
    *(void **)&init_fn = dlsym(handle, "trelvo_init");
    *(void **)&filesize_fn = dlsym(handle, "trelvo_filesize");
    *(void **)&enable_fn = dlsym(handle, "trelvo_enable");
    *(void **)&call_fn = dlsym(handle, "trelvo_call");
    return init_fn && filesize_fn && enable_fn && call_fn;
}
#endif

int main(int argc, char **argv) {
    for (size_t i = 0; argc >= 2 && i < COUNT(scenarios); ++i) {
        if (strcmp(argv[1], scenarios[i].name) != 0) continue;
        fflush(NULL);
        pid_t pid = fork();
        if (pid == 0) {
            if (!enter_private_tmp()) {
                fprintf(stderr, "no private /tmp: %s\n", strerror(errno));
                _exit(2);
            }
#if defined(TRELVO_DLOPEN)
            if (argc < 3 || !load(argv[2])) _exit(2);  // after the unshare: no thread yet
            library_path = argv[2];
#endif
            alarm(120);  // a hang fails (generous: the ARM build runs under qemu)
            scenarios[i].run();
            fflush(NULL);
            _exit(failures == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        int passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        printf("%s: %s\n", scenarios[i].name, passed ? "passed" : "FAILED");
        if (WIFSIGNALED(status)) printf("killed by signal %d\n", WTERMSIG(status));
        return passed ? 0 : 1;
    }
    fprintf(stderr, "usage: %s SCENARIO%s\n", argv[0],
#if defined(TRELVO_DLOPEN)
            " LIBRARY"
#else
            ""
#endif
    );
    return 2;
}
