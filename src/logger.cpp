// SPDX-License-Identifier: MIT
// Logger state, the cached ids, the safe open of the current file, and the
// settings entry points.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {

constinit logger_state state = {
    .log_base_name = {},
    .log_stream = -1,
    .log_size_limit = 0,
    .log_enabled = 0,
    .log_initialized = 0,
    .log_dev = 0,
    .log_ino = 0,
    .pid = 0,
    .child_needs_file = 0,
    .fork_epoch = 0,
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .once = PTHREAD_ONCE_INIT,
};

constinit __thread thread_state self __attribute__((tls_model("initial-exec"))) = {};

namespace {

// The fork handlers take no lock.  A lock taken in the prepare handler
// deadlocks against the application's own fork handlers (whatever order they
// were registered in) and against a signal handler that logs on the forking
// thread.  Instead the child starts from a fresh lock, whoever held it in the
// parent, and keeps of the parent's state only the settings: it opens a file
// of its own at its first call and never touches the parent's files.
void after_fork_in_child() {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    state.lock = fresh;
    ++state.fork_epoch;
    // The child's ids differ from the parent's; learn them again lazily.
    state.pid = 0;
    self.tid = 0;
    self.ids_len = 0;
    if (state.log_initialized) state.child_needs_file = 1;
}

void register_fork_handlers() {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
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

call_guard::call_guard() : entered_(!self.in_call), errno_(errno), cancel_state_(0) {
    if (!entered_) return;
    self.in_call = 1;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
    pthread_once(&state.once, register_fork_handlers);
    pthread_mutex_lock(&state.lock);
    self.call_epoch = state.fork_epoch;
}

call_guard::~call_guard() {
    if (!entered_) return;
    // After a fork from a signal handler on this thread, the child's lock is
    // a fresh one that nobody holds.
    if (call_is_ours_locked()) pthread_mutex_unlock(&state.lock);
    self.in_call = 0;
    errno = errno_;
    if (cancel_state_ == PTHREAD_CANCEL_ENABLE) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        errno = errno_;
    }
}

namespace {

pid_t current_pid_locked() {
    if (state.pid == 0) state.pid = getpid();
    return state.pid;
}

long current_tid() {
    if (self.tid == 0) self.tid = syscall(SYS_gettid);
    return self.tid;
}

}  // namespace

const char *current_ids_locked(size_t *len) {
    if (self.ids_len == 0) {
        int n = snprintf(self.ids, sizeof self.ids, " pid:%d tid:%ld ", current_pid_locked(),
                         current_tid());
        self.ids_len = static_cast<size_t>(n);
    }
    *len = self.ids_len;
    return self.ids;
}

namespace {

// The path is predictable and /tmp is shared, so an open must not be turned
// against another file: no symbolic link is followed, and only a regular file
// with one link owned by us is accepted.  Sets errno when it refuses.
int open_checked(const char *path, bool truncate, struct stat *st) {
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
    if (fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = EINVAL;
    else if (st->st_nlink != 1)
        err = EMLINK;
    else if (st->st_uid != geteuid())
        err = EPERM;
    else if (truncate && st->st_size != 0 && ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    if (truncate) st->st_size = 0;
    return fd;
}

}  // namespace

void file_path_locked(char (&path)[path_size], const char *suffix) {
    snprintf(path, sizeof path, "%s%s", state.log_base_name, suffix);
}

int open_current_file_locked(off_t *size) {
    snprintf(state.log_base_name, sizeof state.log_base_name, "/tmp/trelvo_pid%d_tid%ld",
             current_pid_locked(), current_tid());

    char path[path_size];
    file_path_locked(path, current_suffix);
    struct stat st;
    int fd = open_checked(path, true, &st);
    if (fd < 0) {
        printf("Cannot open %s for writing %s\n", path, strerror(errno));
        state.log_stream = -1;
        state.log_enabled = 0;
        return -1;
    }
    state.log_stream = fd;
    state.log_dev = st.st_dev;
    state.log_ino = st.st_ino;
    *size = st.st_size;
    return 0;
}

namespace {

// A forked child's first call: the inherited descriptor is the parent's
// file, so the child lets it go and starts a current file of its own, with
// the limit and the on/off setting it inherited.  Until that succeeds the
// child counts as not initialised, and every call tries again.
int open_child_file_locked() {
    struct stat st;
    if (state.log_stream >= 0 && fstat(state.log_stream, &st) == 0 && st.st_dev == state.log_dev &&
        st.st_ino == state.log_ino)
        close(state.log_stream);  // only when it is still ours: the child may have reused it
    state.log_stream = -1;
    int enabled = state.log_enabled;
    off_t size;
    int rc = open_current_file_locked(&size);
    state.log_enabled = enabled;
    if (rc == 0) state.child_needs_file = 0;
    return rc;
}

}  // namespace

int init_locked() {
    if (state.log_initialized) return state.child_needs_file ? open_child_file_locked() : 0;
    state.log_size_limit = default_size_limit;
    off_t size;
    int rc = open_current_file_locked(&size);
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
    return init_locked();
}

TRELVO_EXPORT int trelvo_filesize(int limit) {
    call_guard guard;
    if (!guard.entered()) return -1;
    int rc = init_locked();
    if (rc != 0) return rc;
    state.log_size_limit = limit;
    return 0;
}

TRELVO_EXPORT int trelvo_enable(int enabled) {
    call_guard guard;
    if (!guard.entered()) return -1;
    int rc = init_locked();
    if (rc != 0) return rc;
    state.log_enabled = enabled;
    return 0;
}
