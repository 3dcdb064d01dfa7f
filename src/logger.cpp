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
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .once = PTHREAD_ONCE_INIT,
};

constinit __thread thread_state self __attribute__((tls_model("initial-exec"))) = {};

namespace {

// A fork happens only between records: the forking thread holds the lock
// across it, so the child never inherits it held by a thread that is gone.
void before_fork() {
    // A signal handler forking on a thread that is inside the library already
    // holds the lock; taking it again would hang.
    self.fork_took_lock = !self.in_call;
    if (self.fork_took_lock) pthread_mutex_lock(&state.lock);
}

void after_fork_in_parent() {
    if (self.fork_took_lock) pthread_mutex_unlock(&state.lock);
}

void after_fork_in_child() {
    // The child's ids differ from the parent's; learn them again lazily.
    state.pid = 0;
    self.tid = 0;
    self.ids_len = 0;
    if (self.fork_took_lock) {
        pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
        state.lock = fresh;
    }
}

void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

call_guard::call_guard() : entered_(!self.in_call) {
    if (!entered_) return;
    self.in_call = 1;
    pthread_once(&state.once, register_fork_handlers);
    pthread_mutex_lock(&state.lock);
}

call_guard::~call_guard() {
    if (!entered_) return;
    pthread_mutex_unlock(&state.lock);
    self.in_call = 0;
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

int open_current_file_locked(bool keep_if_same_path, off_t *size) {
    char previous_base[base_name_size];
    memcpy(previous_base, state.log_base_name, sizeof previous_base);
    snprintf(state.log_base_name, sizeof state.log_base_name, "/tmp/trelvo_pid%d_tid%ld",
             current_pid_locked(), current_tid());
    bool keep = keep_if_same_path && strcmp(previous_base, state.log_base_name) == 0;

    char path[path_size];
    file_path_locked(path, current_suffix);
    struct stat st;
    int fd = open_checked(path, !keep, &st);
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

int init_locked() {
    if (state.log_initialized) return 0;
    state.log_size_limit = default_size_limit;
    off_t size;
    int rc = open_current_file_locked(false, &size);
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
