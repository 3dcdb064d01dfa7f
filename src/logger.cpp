// SPDX-License-Identifier: MIT
// Logger state, its lock, the cached ids, the safe open of the current file,
// and the settings entry points.
#include <errno.h>
#include <fcntl.h>
#if __has_include(<linux/futex.h>)
#include <linux/futex.h>
#else
// musl toolchains need not have the kernel's headers; the kernel's values.
#define FUTEX_WAIT_PRIVATE 128
#define FUTEX_WAKE_PRIVATE 129
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {

constinit logger_state state = {
    .log_base_name = {},
    .log_stream = {-1},
    .log_size_limit = 0,
    .log_enabled = {0},
    .log_initialized = {0},
    .log_dev = 0,
    .log_ino = 0,
    .log_generation_start = 0,
    .log_live_start = 0,
    .log_tid = 0,
    .aside = {.fd = -1, .dev = 0, .ino = 0, .pid = 0, .tid = 0, .live_start = 0},
    .rotation_blocked = 0,
    .note = {},
    .pid = 0,
    .seconds = 0,
    .seconds_text = {},
    .seconds_len = 0,
    .child_needs_file = {0},
    .fork_epoch = {0},
    .owner = {0},
    .wipe_works = false,
    .lock = {0},
};

constinit wiped_page wiped = {};

constinit __thread thread_state self TRELVO_TLS_MODEL = {};

namespace {

// Sleeps while *word is value, at most a while: a wait that a signal
// handler's fork copied into a child is restarted there by the kernel, on a
// lock word nobody in the child will ever change, and must come back to the
// loop that notices that.  (The futex call's own timespec: two longs.)
void futex_wait(atomic<uint32_t> *word, uint32_t value) {
    struct {
        long seconds;
        long nanoseconds;
    } timeout = {0, 50 * 1000 * 1000};
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, value,
             reinterpret_cast<long>(&timeout));
}

void futex_wake(atomic<uint32_t> *word) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace

void lock_contended() {
    while (state.lock.exchange(2, memory_order_acquire) != 0) {
        // A lock copied held into a child (a signal handler forked on a
        // thread waiting here) has no holder there: the take-over frees it.
        if (!state_known_ours() && take_over_state()) continue;
        futex_wait(&state.lock, 2);
    }
}

void unlock_contended() {
    futex_wake(&state.lock);
}

void note_locked(note_kind kind, int err) {
    state.note.kind = kind;
    state.note.err = err;
    memcpy(state.note.base, state.log_base_name, sizeof state.note.base);
}

void unlock_and_print_note() {
    console_note note = state.note;
    state.note.kind = note_kind::none;
    if (state.lock.exchange(0, memory_order_release) == 2) unlock_contended();

    no_cancel hold;  // printf and perror are cancellation points
    switch (note.kind) {
        case note_kind::cannot_open:
            printf("Cannot open %s%s for writing %s\n", note.base, current_suffix,
                   strerror(note.err));
            break;
        case note_kind::cannot_fstat:
            errno = note.err;
            perror("cannof fstat trelvo file");
            break;
        case note_kind::cannot_rotate:
            fprintf(stderr,
                    "Cannot rotate %s%s to %s%s: %s; its oldest records are dropped in place\n",
                    note.base, current_suffix, note.base, previous_suffix, strerror(note.err));
            break;
        case note_kind::none:
            break;
    }
}

namespace {

// Whether the kernel really wipes the page of `wiped` in a child: /proc/self/smaps shows
// the flag ("wf") of the mapping, where the kernel keeps it.  (An emulator
// may accept the advice and ignore it.)  Read once per program.
bool wipe_on_fork_works() {
    void *page = &wiped;
    if (madvise(page, sizeof wiped, MADV_WIPEONFORK) != 0) return false;
    int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto address = reinterpret_cast<unsigned long>(page);
    bool in_mapping = false;
    char buf[4096];
    size_t kept = 0;
    for (;;) {
        ssize_t n = read(fd, buf + kept, sizeof buf - 1 - kept);
        if (n <= 0) break;
        size_t len = kept + static_cast<size_t>(n);
        buf[len] = '\0';
        char *line = buf;
        for (char *end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            char *dash;
            unsigned long start = strtoul(line, &dash, 16);
            if (dash != line && *dash == '-') {  // "start-end perms ...": a mapping begins
                in_mapping = start <= address && address < strtoul(dash + 1, nullptr, 16);
            } else if (in_mapping && strncmp(line, "VmFlags:", 8) == 0) {
                close(fd);
                return strstr(line, " wf") != nullptr;
            }
        }
        kept = len - static_cast<size_t>(line - buf);
        if (kept == sizeof buf - 1) kept = 0;  // no line is that long
        memmove(buf, line, kept);
    }
    close(fd);
    return false;
}

void yield() {
    sys_call(SYS_sched_yield);
}

}  // namespace

// Makes the state this process's: at the first call of a program, and in
// a child at its first call (or its first wait for the lock).  The fork
// handlers of the C library are not relied on: _Fork and clone run none, and
// an application's handler registered first runs before any of ours.  A
// child keeps of the parent's state only the settings: it opens a file of its
// own at its first call and never touches the parent's files.  True when it
// took over a parent's state.
bool take_over_state() {
    pid_t pid = static_cast<pid_t>(sys_call(SYS_getpid));
    pid_t owner = state.owner.load(memory_order_acquire);
    for (;;) {
        if (owner == pid) return false;  // ours (or another thread took it over)
        if (owner == -pid) {             // another thread of ours is taking it over
            yield();
            owner = state.owner.load(memory_order_acquire);
            continue;
        }
        if (state.owner.compare_exchange_weak(owner, -pid, memory_order_acq_rel)) break;
    }
    bool child = owner != 0;
    if (child) {
        ++state.fork_epoch;  // calls begun in the parent, and ids learned there, are not ours
        state.note.kind = note_kind::none;  // a console line owed by a thread of the parent
        if (state.log_initialized.load(memory_order_relaxed)) state.child_needs_file = 1;
    }
    state.pid = pid;
    if (!child) state.wipe_works = wipe_on_fork_works();
    if (child) state.lock.store(0, memory_order_release);  // whoever held it in the parent
    state.owner.store(pid, memory_order_release);
    if (state.wipe_works) wiped.same_process.store(1, memory_order_relaxed);
    return child;
}

void forget_thread_ids(unsigned epoch) {
    self.tid = 0;
    self.ids_len = 0;
    self.epoch = epoch;
}

#if defined(__arm__) && defined(__ARM_EABI__)
// The ARM unwind tables name the compact personality routines so that a
// static link pulls them in; the unwinder that reads the tables at run time
// (libgcc_s, as glibc loads it to cancel a thread) uses its own.  These stubs,
// hidden and never called, keep a private copy of the whole unwinder (6 KiB)
// out of the library.
extern "C" __attribute__((visibility("hidden"), used)) void __aeabi_unwind_cpp_pr0() {
    __builtin_trap();
}
extern "C" __attribute__((visibility("hidden"), used)) void __aeabi_unwind_cpp_pr1() {
    __builtin_trap();
}
#endif

namespace {

pid_t current_pid_locked() {
    return state.pid;
}

}  // namespace

long learn_tid() {
    self.tid = sys_call(SYS_gettid);
    return self.tid;
}

const char *format_ids_locked(size_t *len) {
    int n = snprintf(self.ids, sizeof self.ids, " pid:%d tid:%ld ", current_pid_locked(),
                     current_tid());
    self.ids_len = static_cast<size_t>(n);
    *len = self.ids_len;
    return self.ids;
}

namespace {

// When this process started, in seconds of the wall clock, rounded down by
// up to three seconds; 0 when it cannot be told.  From the start time in
// /proc/self/stat (clock ticks since boot) and the time since boot now.
int64_t process_start_time() {
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // The command name in parentheses may hold anything, ')' too: the
    // fields are counted from its last ')', which is followed by field 3.
    const char *p = strrchr(text, ')');
    for (int field = 2; p != nullptr && field < 22; ++field) p = strchr(p + 1, ' ');
    struct sysinfo info;
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (p == nullptr || sysinfo(&info) != 0 || ticks_per_second <= 0) return 0;
    int64_t started_after_boot = strtoll(p + 1, nullptr, 10) / ticks_per_second;
    // uptime is rounded up, the two other parts down.
    return static_cast<int64_t>(time(nullptr)) - (info.uptime - started_after_boot);
}

// A file at our name that holds records is either this process's own (an
// exec keeps the pid and the main thread's id, and the new image opens the
// name again) or left by an earlier process that had the same pid.  Only the
// latter is truncated: its last change came before this process started.
// Changed within two seconds before the rounded start, or when the start
// cannot be told, the file is kept: appended to rather than lose a record.
bool left_by_an_earlier_process(const file_facts &st) {
    int64_t started = process_start_time();
    return started > 0 && st.mtime < started - 2;
}

// The path is predictable and /tmp is shared, so an open must not be turned
// against another file: no symbolic link is followed, and only a regular file
// with one link owned by us is accepted, then truncated if an earlier process
// left it.  Sets errno when it refuses.
int open_checked(const char *path, file_facts *st) {
    // Readable too: a file that cannot be rotated is cut back in place
    // through this descriptor (after a privilege drop its name may no longer
    // be ours to open).  O_NONBLOCK: no planted special file blocks the open;
    // it has no effect on the regular file we keep.
    int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    int err = 0;
    if (fd <= STDERR_FILENO) {
        // A program that closed its standard descriptors (daemons do) would
        // otherwise find its next printf inside the log.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        err = errno;
        close(fd);
        if (moved < 0) {
            errno = err;
            return -1;
        }
        fd = moved;
        err = 0;
    }
    if (query_file(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->mode))
        err = S_ISFIFO(st->mode) ? ENXIO : EINVAL;  // a FIFO: as if opened to write, no reader
    else if (st->nlink != 1)
        err = EMLINK;
    else if (st->uid != geteuid())
        err = EPERM;
    else if (st->size != 0 && left_by_an_earlier_process(*st) && ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

void file_path_locked(char (&path)[path_size], const char *suffix) {
    snprintf(path, sizeof path, "%s%s", state.log_base_name, suffix);
}

int reopen_current_file_locked() {
    if (!call_is_ours()) return -1;  // a child going on with its parent's call: not its name
    no_cancel hold;                  // open is a cancellation point
    char path[path_size];
    file_path_locked(path, current_suffix);
    file_facts st;
    int fd = open_checked(path, &st);
    if (fd < 0) {
        note_locked(note_kind::cannot_open, errno);
        state.log_stream = -1;
        state.log_enabled = 0;
        return -1;
    }
    state.log_stream = fd;
    state.log_dev = st.dev;
    state.log_ino = st.ino;
    state.log_generation_start = 0;
    state.log_live_start = 0;
    state.rotation_blocked = 0;
    return 0;
}

void name_current_file_locked(long tid) {
    snprintf(state.log_base_name, sizeof state.log_base_name, "/tmp/trelvo_pid%d_tid%ld",
             current_pid_locked(), tid);
    state.log_tid = tid;
}

int open_current_file_locked(long tid) {
    name_current_file_locked(tid);
    return reopen_current_file_locked();
}

namespace {

// A forked child's first call: the inherited descriptor is the parent's
// file, so the child lets it go and starts a current file of its own, with
// the limit and the on/off setting it inherited.  Until that succeeds the
// child counts as not initialised, and every call tries again.
int open_child_file_locked() {
    no_cancel hold;  // close is a cancellation point
    file_facts st;
    if (state.log_stream >= 0 && query_file(state.log_stream, &st) == 0 &&
        st.dev == state.log_dev && st.ino == state.log_ino)
        close(state.log_stream);  // only when it is still ours: the child may have reused it
    state.log_stream = -1;
    close_set_aside_locked();
    int enabled = state.log_enabled.load(memory_order_relaxed);
    int rc = open_current_file_locked(current_tid());
    state.log_enabled = enabled;
    if (rc == 0) state.child_needs_file = 0;
    return rc;
}

}  // namespace

int first_init_locked() {
    if (state.log_initialized.load(memory_order_relaxed))
        return state.child_needs_file.load(memory_order_relaxed) ? open_child_file_locked() : 0;
    state.log_size_limit = default_size_limit;
    int rc = open_current_file_locked(current_tid());
    if (rc == 0) {
        // Writing on first: a child forked between the two stores (by a
        // signal handler, or by another thread) takes them over as a pair,
        // and an initialised state with writing off would be a state the
        // program never chose.
        state.log_enabled = 1;
        state.log_initialized = 1;
    }
    return rc;
}

namespace {

// Unloading the library (dlclose of the last object that needs it) leaves
// no descriptor of it behind: a plugin loaded and unloaded per session would
// leak one each time.  Also run at exit, where it costs one close.  Not from
// a signal handler that interrupted a call (the lock may be this thread's).
__attribute__((destructor)) void close_on_unload() {
    if (self.in_call || state.owner.load(memory_order_relaxed) == 0 ||
        state.log_stream.load(memory_order_relaxed) < 0)
        return;  // never called, nothing open, or inside a call
    call_guard guard;
    state_lock hold;
    int fd = state.log_stream.load(memory_order_relaxed);
    file_facts st;
    if (fd >= 0 && query_file(fd, &st) == 0 && st.dev == state.log_dev && st.ino == state.log_ino)
        close(fd);
    state.log_stream = -1;
    close_set_aside_locked();
}

}  // namespace

}  // namespace trelvo

using namespace trelvo;

TRELVO_EXPORT int trelvo_init(void) {
    call_guard guard;
    if (!guard.entered()) return -1;
    state_lock hold;
    return init_locked();
}

TRELVO_EXPORT int trelvo_filesize(int limit) {
    call_guard guard;
    if (!guard.entered()) return -1;
    state_lock hold;
    int rc = init_locked();
    if (rc != 0) return rc;
    state.log_size_limit = limit;
    return 0;
}

TRELVO_EXPORT int trelvo_enable(int enabled) {
    call_guard guard;
    if (!guard.entered()) return -1;
    state_lock hold;
    int rc = init_locked();
    if (rc != 0) return rc;
    state.log_enabled.store(enabled, memory_order_relaxed);
    return 0;
}
