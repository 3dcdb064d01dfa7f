// Group commit: the queue of formatted records and the one thread at a time
// that writes them.
//
// A caller queues its record under the lock, right after reading the time,
// so the queue is in time-stamp order.  When no thread is writing, the caller
// becomes the writer: it takes the whole queue, releases the lock, queries
// the file's size once and writes every record of the batch with one writev.
// Callers that arrive meanwhile queue behind it and wait.  So several threads
// pay about one size query and one write per batch instead of per record.
//
// Waking a sleeping thread is dear (measured here: a few microseconds of the
// waker's time and tens of the sleeper's, more than a record costs), so the
// writer's role goes to a thread that is awake: when the batch is done the
// writer hands it to the head of the new queue if that thread still spins,
// and otherwise writes the next batch itself.  Only then does it tell the
// callers of its batches, waking those that sleep.  With more than one CPU
// online a waiter spins first, for at most as long as the writer took for a
// recent batch, then sleeps on a futex word in its own record.
#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

constexpr int batch_iov_max = 64;           // records per writev; a longer batch takes several
constexpr int max_spin_ns = 20000;          // even a slow batch: sleep rather than spin longer
constexpr int max_batches_per_writer = 16;  // then the role goes to the queue's head, asleep or not

void futex_wait(std::atomic<uint32_t> *word, uint32_t value) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, value);
}

void futex_wake(std::atomic<uint32_t> *word) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, 1);
}

// One step of a spin: tells the CPU (and a hyperthread sibling) that this
// is a wait.  Plain ARMv6 has no such hint; the loop then just loops.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && (__ARM_ARCH >= 7 || defined(__ARM_ARCH_6K__) || \
                                                    defined(__ARM_ARCH_6KZ__)))
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

long long now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Spins while *word holds value, for at most state.spin_ns; returns the
// value last seen.  Does not spin at all with one CPU online (spin_ns is
// then 0), where spinning only keeps the writer off the CPU.
uint32_t spin_while(const std::atomic<uint32_t> &word, uint32_t value) {
    int budget = state.spin_ns.load(std::memory_order_relaxed);
    if (budget <= 0) return value;
    long long deadline = 0;
    for (unsigned i = 1;; ++i) {
        uint32_t seen = word.load(std::memory_order_acquire);
        if (seen != value) return seen;
        cpu_relax();
        if (i % 32 == 0) {
            long long t = now_ns();
            if (deadline == 0)
                deadline = t + budget;
            else if (t > deadline)
                return value;
        }
    }
}

// Gives r its turn; wakes its thread if it sleeps.  r's frame may be gone as
// soon as the exchange is made: a wake-up that then finds another futex at
// that address is a spurious one, which every futex waiter tolerates.
void give_turn(queued_record *r, uint32_t turn) {
    if (r->turn.exchange(turn, std::memory_order_release) == sleeping_turn) futex_wake(&r->turn);
}

uint32_t wait_for_turn(queued_record *r) {
    uint32_t turn = spin_while(r->turn, queued_turn);
    if (turn != queued_turn) return turn;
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

// The kernel's size of the current file, after checking that the descriptor
// still names it.  -1 with errno set when it cannot be queried or no longer
// names our file (closed behind our back and reused: writing there would
// damage someone else's data).  Needs no lock: only the writing thread
// calls it.
inline off_t current_file_size(int fd) {
    return size_if_same_file(fd, state.log_dev, state.log_ino);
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
    long written = n == 1 ? sys_call(SYS_write, fd, reinterpret_cast<long>(iov[0].iov_base),
                                     static_cast<long>(iov[0].iov_len))
                          : sys_call(SYS_writev, fd, reinterpret_cast<long>(iov), n);
    queued_record *r = first;
    for (int i = 0; i < n; ++i, r = r->next) {
        if (written < static_cast<long>(r->len)) {
            if (written > 0) (void)ftruncate(fd, start);
            fail_from(r);
            return false;
        }
        r->result = 0;
        written -= static_cast<long>(r->len);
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
    off_t size = current_file_size(fd);
    if (size < 0) {
        int err = errno;
        no_cancel hold;  // perror writes to stderr: a cancellation point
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

// Called without the lock, this thread in the writer's role, with a batch
// taken from the queue (own: this thread's record, when it is in the
// batch); returns once the batch and any that queued meanwhile are written
// and the role is passed on.
void write_queue(queued_record *batch, queued_record *batch_tail, int32_t limit,
                 queued_record *own) {
    queued_record *done = nullptr;  // the records written, their callers not told yet
    queued_record *done_tail = nullptr;
    queued_record *next_writer = nullptr;
    for (int batches = 1;; ++batches) {
        // Batches of one record (one thread) are not timed: no waiter spins then.
        bool timed = batch != batch_tail && state.cpus_online > 1;
        long long start = timed ? now_ns() : 0;
        write_batch(batch, limit);
        if (timed) {
            // How long waiters may spin: about what a batch takes to write.
            long long took = now_ns() - start;
            int spin = state.spin_ns.load(std::memory_order_relaxed);
            spin = static_cast<int>(
                (3 * static_cast<long long>(spin) + (took < max_spin_ns ? took : max_spin_ns)) / 4);
            state.spin_ns.store(spin, std::memory_order_relaxed);
        }
        if (done_tail != nullptr)
            done_tail->next = batch;
        else
            done = batch;
        done_tail = batch_tail;

        lock_state();
        queued_record *head = state.queue_head;
        if (!call_is_ours() || head == nullptr) {
            state.writing = 0;
            break;
        }
        batch = head;
        batch_tail = state.queue_tail;
        state.queue_head = nullptr;
        state.queue_tail = nullptr;
        limit = state.log_size_limit;
        // A spinning head takes over at once, with the batch already taken;
        // a sleeping one would first have to be woken, which takes longer
        // than the batch.
        if (head->turn.load(std::memory_order_relaxed) == queued_turn ||
            batches == max_batches_per_writer) {
            next_writer = head;
            break;
        }
        unlock_state();
    }
    unlock_state();
    if (next_writer != nullptr) {
        next_writer->batch_tail = batch_tail;
        next_writer->limit = limit;
        give_turn(next_writer, writer_turn);
    }
    for (queued_record *r = done, *next; r != nullptr; r = next) {
        next = r->next;  // read before r's owner may return
        if (r != own) give_turn(r, written_turn);
    }
}

}  // namespace

void lock_contended() {
    // The lock is held for a few hundred instructions at a time: with
    // another CPU to run the holder, waiting a little is cheaper than a
    // sleep and a wake-up.  Never for longer than a waiter spins.
    int budget = state.spin_ns.load(std::memory_order_relaxed);
    long long deadline = 0;
    for (unsigned i = 1; budget > 0; ++i) {
        uint32_t expected = 0;
        if (state.lock.load(std::memory_order_relaxed) == 0 &&
            state.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            return;
        cpu_relax();
        if (i % 32 == 0) {
            long long t = now_ns();
            if (deadline == 0)
                deadline = t + budget;
            else if (t > deadline)
                break;
        }
    }
    while (state.lock.exchange(2, std::memory_order_acquire) != 0) futex_wait(&state.lock, 2);
}

void unlock_contended() {
    futex_wake(&state.lock);
}

int commit_locked(queued_record *r) {
    r->next = nullptr;
    r->result = -1;
    if (!state.writing) {
        // Nobody writes, so the queue is empty: this record is a batch of
        // its own (the common case of one thread), written here without the
        // batch's bookkeeping unless something is out of the ordinary.
        state.writing = 1;
        int32_t limit = state.log_size_limit;
        unlock_state();
        int fd = state.log_stream.load(std::memory_order_relaxed);
        off_t size = fd >= 0 && call_is_ours() ? current_file_size(fd) : -1;
        if (size >= 0 && size <= static_cast<off_t>(limit)) {
            long written =
                sys_call(SYS_write, fd, reinterpret_cast<long>(r->text), static_cast<long>(r->len));
            if (written == static_cast<long>(r->len)) {
                r->result = 0;
            } else if (written > 0) {
                (void)ftruncate(fd, size);  // a short write: no partial record
            }
        } else {
            write_batch(r, limit);  // no file, rotation, a failed size query
        }
        lock_state();
        queued_record *batch = state.queue_head;
        if (batch == nullptr || !call_is_ours()) {
            state.writing = 0;
            unlock_state();
            return r->result;
        }
        // Others queued meanwhile: this thread writes them.
        queued_record *batch_tail = state.queue_tail;
        state.queue_head = nullptr;
        state.queue_tail = nullptr;
        limit = state.log_size_limit;
        unlock_state();
        write_queue(batch, batch_tail, limit, nullptr);
        return r->result;
    }
    r->turn.store(queued_turn, std::memory_order_relaxed);
    if (state.queue_tail != nullptr)
        state.queue_tail->next = r;
    else
        state.queue_head = r;
    state.queue_tail = r;
    self.waiting = r;
    unlock_state();
    uint32_t turn = wait_for_turn(r);
    self.waiting = nullptr;
    if (turn == written_turn) return r->result;
    // Handed the writer's role with the batch that starts at r.
    if (!call_is_ours()) return -1;  // forked meanwhile: the child's queue is not this one
    write_queue(r, r->batch_tail, r->limit, r);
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
