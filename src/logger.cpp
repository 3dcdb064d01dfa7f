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
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    .pid = 0,
    .seconds = 0,
    .seconds_text = {},
    .seconds_len = 0,
    .child_needs_file = {0},
    .fork_epoch = 0,
    .registered = {0},
    .lock = {0},
    .once = PTHREAD_ONCE_INIT,
};

constinit __thread thread_state self TRELVO_TLS_MODEL = {};

namespace {

void futex_wait(atomic<uint32_t> *word, uint32_t value) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, value);
}

void futex_wake(atomic<uint32_t> *word) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace

void lock_contended() {
    while (state.lock.exchange(2, memory_order_acquire) != 0) futex_wait(&state.lock, 2);
}

void unlock_contended() {
    futex_wake(&state.lock);
}

namespace {

// The fork handlers take no lock.  A lock taken in the prepare handler
// deadlocks against the application's own fork handlers (whatever order they
// were registered in) and against a signal handler that logs on the forking
// thread.  Instead the child starts from a fresh lock, whoever held it in the
// parent, and keeps of the parent's state only the settings: it opens a file
// of its own at its first call and never touches the parent's files.
void after_fork_in_child() {
    state.lock.store(0, memory_order_relaxed);
    ++state.fork_epoch;
    // The child's ids differ from the parent's; learn them again lazily.
    state.pid = 0;
    self.tid = 0;
    self.ids_len = 0;
    if (state.log_initialized) state.child_needs_file = 1;
}

void register_fork_handlers() {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    state.registered.store(1, memory_order_release);
}

}  // namespace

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

void register_fork_handlers_once() {
    pthread_once(&state.once, register_fork_handlers);
}

namespace {

pid_t current_pid_locked() {
    if (state.pid == 0) state.pid = getpid();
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

// The path is predictable and /tmp is shared, so an open must not be turned
// against another file: no symbolic link is followed, and only a regular file
// with one link owned by us is accepted, then truncated.  Sets errno when it
// refuses.
int open_checked(const char *path, file_facts *st) {
    // O_NONBLOCK: a planted FIFO fails at once instead of blocking the open;
    // it has no effect on the regular file we keep.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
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
        err = EINVAL;
    else if (st->nlink != 1)
        err = EMLINK;
    else if (st->uid != geteuid())
        err = EPERM;
    else if (st->size != 0 && ftruncate(fd, 0) != 0)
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

int open_current_file_locked(long tid) {
    no_cancel hold;  // open, close and printf are cancellation points
    snprintf(state.log_base_name, sizeof state.log_base_name, "/tmp/trelvo_pid%d_tid%ld",
             current_pid_locked(), tid);

    char path[path_size];
    file_path_locked(path, current_suffix);
    file_facts st;
    int fd = open_checked(path, &st);
    if (fd < 0) {
        printf("Cannot open %s for writing %s\n", path, strerror(errno));
        state.log_stream = -1;
        state.log_enabled = 0;
        return -1;
    }
    state.log_stream = fd;
    state.log_dev = st.dev;
    state.log_ino = st.ino;
    return 0;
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
        state.log_initialized = 1;
        state.log_enabled = 1;
    }
    return rc;
}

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
