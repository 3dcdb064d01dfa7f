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
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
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
        // 20 to 150 ms: many rotations in, at any point of one.
        struct timespec wait = {0, (20 + rand_r(&seed) % 131) * 1000000L};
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
