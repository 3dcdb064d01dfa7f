// A record's way into the file, and the lock it is written under.
//
// One thread at a time queries the file's size and writes its record, with
// the lock held from the time stamp to the end of the write, so records land
// in time-stamp order, whole.  Measured on a many-CPU VM, this beat a group
// commit (records queued behind the writing thread and written with its
// batch in one writev): waking a thread that sleeps costs there a few
// microseconds of the waker's time and tens of the sleeper's, more than a
// record, and a thread that finds the lock free after its write simply goes
// on, while the batches' waiters had to be woken or to spin for each batch.
// See docs/performance.md.
#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

void futex_wait(std::atomic<uint32_t> *word, uint32_t value) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, value);
}

void futex_wake(std::atomic<uint32_t> *word) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace

void lock_contended() {
    while (state.lock.exchange(2, std::memory_order_acquire) != 0) futex_wait(&state.lock, 2);
}

void unlock_contended() {
    futex_wake(&state.lock);
}

int write_record_locked(const char *text, size_t len, long tid) {
    int fd = state.log_stream.load(std::memory_order_relaxed);
    // The kernel's size, after checking that the descriptor still names our
    // file (closed behind our back and reused, it names someone else's).
    off_t size = size_if_same_file(fd, state.log_dev, state.log_ino);
    if (size < 0) {
        int err = errno;
        no_cancel hold;  // perror writes to stderr: a cancellation point
        errno = err;
        perror("cannof fstat trelvo file");
        return -1;
    }
    if (size > static_cast<off_t>(state.log_size_limit)) {
        size = rotate_locked(tid, size);
        if (size < 0) return -1;
        fd = state.log_stream.load(std::memory_order_relaxed);
    }
    long written = sys_call(SYS_write, fd, reinterpret_cast<long>(text), static_cast<long>(len));
    if (written == static_cast<long>(len)) return 0;
    // A short write (a full /tmp) is cut back to where the record began, so
    // the next record still starts on a line of its own.  (An if, not a cast
    // to void: fortified headers warn on an unused result.)
    if (written > 0 && ftruncate(fd, size) != 0) {
        // Nothing more to try: the partial line stays.
    }
    return -1;
}

}  // namespace trelvo
