// Group commit: the queue of formatted records and the one thread at a time
// that writes them.
//
// A caller queues its record under the lock, right after reading the time,
// so the queue is in time-stamp order.  When no thread is writing, the caller
// becomes the writer: it takes the whole queue, releases the lock, queries
// the file's size once and writes every record of the batch with one writev.
// Callers that arrive meanwhile queue behind it and wait; when the batch is
// done the writer hands its role to the head of the new queue and wakes the
// callers whose records it wrote.  So eight threads pay about one size query
// and one write per batch instead of per record, and sleep less on the lock.
//
// A waiter sleeps on a futex word in its own record.  It does not spin
// first: measured here, waiters spinning for as long as a batch takes to
// write cost several times the CPU per record and slowed the writer down.
#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

constexpr int batch_iov_max = 64;  // records per writev; a longer batch takes several

void futex_wait(std::atomic<uint32_t> *word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, value, nullptr);
}

void futex_wake(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1);
}

// Gives r its turn; wakes its thread if it sleeps.  r's frame may be gone as
// soon as the exchange is made: a wake-up that then finds another futex at
// that address is a spurious one, which every futex waiter tolerates.
void give_turn(queued_record *r, uint32_t turn) {
    if (r->turn.exchange(turn, std::memory_order_release) == sleeping_turn) futex_wake(&r->turn);
}

uint32_t wait_for_turn(queued_record *r) {
    uint32_t turn = queued_turn;
    if (!r->turn.compare_exchange_strong(turn, sleeping_turn, std::memory_order_acquire))
        return turn;
    do {
        futex_wait(&r->turn, sleeping_turn);
        turn = r->turn.load(std::memory_order_acquire);
    } while (turn == sleeping_turn);
    return turn;
}

void fail_from(queued_record *r) {
    for (; r != nullptr; r = r->next) r->result = -1;
}

// Writes n records starting at first with one system call; the file held
// `start` bytes before them.  Records that reached the file whole get 0.  A
// short write is cut back to the end of the last whole record, and that and
// every later record of the batch get -1; returns false then.
bool write_group(int fd, queued_record *first, const iovec *iov, int n, off_t start) {
    if (!call_is_ours()) {  // begun in the parent: the file is the parent's
        fail_from(first);
        return false;
    }
    ssize_t written = n == 1 ? write(fd, iov[0].iov_base, iov[0].iov_len) : writev(fd, iov, n);
    queued_record *r = first;
    for (int i = 0; i < n; ++i, r = r->next) {
        if (written < static_cast<ssize_t>(r->len)) {
            if (written > 0) (void)ftruncate(fd, start);
            fail_from(r);
            return false;
        }
        r->result = 0;
        written -= static_cast<ssize_t>(r->len);
        start += static_cast<off_t>(r->len);
    }
    return true;
}

// Writes a batch (taken from the queue, in order) and sets every record's
// result.  Called without the lock: only the writing thread touches the file
// here; the lock is taken for a rotation, which changes the shared state.
void write_batch(queued_record *batch, int32_t limit) {
    int fd = state.log_stream.load(std::memory_order_relaxed);
    if (fd < 0) {  // an earlier batch's rotation could not create the new file
        fail_from(batch);
        return;
    }
    off_t size = current_file_size();
    if (size < 0) {
        int err = errno;
        for (queued_record *r = batch; r != nullptr; r = r->next) {
            r->result = -1;
            errno = err;
            perror("cannof fstat trelvo file");
        }
        return;
    }
    iovec iov[batch_iov_max];
    int n = 0;
    queued_record *first = batch;  // the first record of iov
    off_t start = size;            // the file's size before first
    for (queued_record *r = batch; r != nullptr; r = r->next) {
        // The size the kernel gave for the batch plus what was written since:
        // rotation stays per record.
        if (size > static_cast<off_t>(limit) || n == batch_iov_max) {
            if (n > 0 && !write_group(fd, first, iov, n, start)) return;
            n = 0;
            first = r;
            start = size;
        }
        if (size > static_cast<off_t>(limit)) {
            lock_state();
            size = rotate_locked(r->tid, size);
            fd = state.log_stream.load(std::memory_order_relaxed);
            unlock_state();
            if (size < 0) {
                fail_from(r);
                return;
            }
            start = size;
        }
        iov[n].iov_base = const_cast<char *>(r->text);
        iov[n].iov_len = r->len;
        ++n;
        size += static_cast<off_t>(r->len);
    }
    write_group(fd, first, iov, n, start);
}

// Called with the lock held and this thread in the writer's role, with its
// own record at the head of the queue; returns with the lock released once
// the batch is written and handed on.
void write_queue_locked() {
    queued_record *batch = state.queue_head;
    state.queue_head = nullptr;
    state.queue_tail = nullptr;
    int32_t limit = state.log_size_limit;
    unlock_state();
    write_batch(batch, limit);

    lock_state();
    queued_record *next_writer = nullptr;
    if (call_is_ours() && state.queue_head != nullptr)
        next_writer = state.queue_head;  // its owner waits; writing stays on
    else
        state.writing = 0;
    unlock_state();
    if (next_writer != nullptr) give_turn(next_writer, writer_turn);
    // The batch's head is this thread's own record.
    for (queued_record *r = batch->next, *next; r != nullptr; r = next) {
        next = r->next;  // read before r's owner may return
        give_turn(r, written_turn);
    }
}

}  // namespace

void lock_contended() {
    while (state.lock.exchange(2, std::memory_order_acquire) != 0) futex_wait(&state.lock, 2);
}

void unlock_contended() {
    futex_wake(&state.lock);
}

int commit_locked(queued_record *r) {
    r->next = nullptr;
    r->result = -1;
    r->turn.store(queued_turn, std::memory_order_relaxed);
    if (state.queue_tail != nullptr)
        state.queue_tail->next = r;
    else
        state.queue_head = r;
    state.queue_tail = r;
    if (state.writing) {
        self.waiting = r;
        unlock_state();
        uint32_t turn = wait_for_turn(r);
        self.waiting = nullptr;
        if (turn == written_turn) return r->result;
        lock_state();           // the writer's role was handed to this record
        if (!call_is_ours()) {  // forked meanwhile: the child's queue is not this one
            unlock_state();
            return -1;
        }
    } else {
        state.writing = 1;
    }
    write_queue_locked();
    return r->result;
}

void forget_queue_in_child() {
    state.queue_head = nullptr;
    state.queue_tail = nullptr;
    state.writing = 0;
    if (self.waiting != nullptr) {
        self.waiting->result = -1;
        self.waiting->turn.store(written_turn, std::memory_order_relaxed);
    }
}

}  // namespace trelvo
