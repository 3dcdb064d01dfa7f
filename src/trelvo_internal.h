// SPDX-License-Identifier: MIT
// What the logger state, the record writer and the rotation share.
//
// Naming rule: a function whose name ends in _locked must be called with
// state.lock held.  A record is stamped and written under it (see
// writer.cpp).
#ifndef TRELVO_INTERNAL_H
#define TRELVO_INTERNAL_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "atomic.h"

#define TRELVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace trelvo {

inline constexpr int32_t default_size_limit = 1048576;
inline constexpr int base_name_size = 80;  // base of the file names, NUL included
inline constexpr int path_size = 128;      // a full path, NUL included
inline constexpr int part_size = 128;      // record header or message, NUL included
inline constexpr int record_size = 2 * (part_size - 1) + 1;  // header + message + line feed

// The one process-wide record.  Constant-initialised, so nothing runs at
// load.  Guarded by `lock` unless said otherwise.
struct logger_state {
    char log_base_name[base_name_size];  // "/tmp/trelvo_pid%d_tid%ld" of the latest open attempt
    atomic<int> log_stream;        // descriptor of the current file, -1 when none; changed with
                                   //   the lock, read without it by the writing-off check
    int32_t log_size_limit;        // rotate before a record once the file is larger (signed)
    atomic<int> log_enabled;       // nonzero: trelvo_call writes records; read without the lock
    atomic<int> log_initialized;   // nonzero once an initialisation succeeded; never reset
    dev_t log_dev;                 // identity of the file behind log_stream, to notice
    ino_t log_ino;                 //   a descriptor closed and reused behind our back
    pid_t pid;                     // cached getpid(); 0 = not known yet (cleared in a child)
    time_t seconds;                // the second whose digits seconds_text holds
    char seconds_text[24];         // "%010lu." of seconds, for the record header
    uint8_t seconds_len;           // length of seconds_text; 0 = nothing cached yet
    atomic<int> child_needs_file;  // a forked child that has no file of its own yet
    unsigned fork_epoch;           // bumped in every forked child: tells a call begun in the parent
    atomic<int> registered;        // nonzero once the fork handlers are registered
    atomic<uint32_t> lock;         // 0 free, 1 held, 2 held with sleepers (a futex word)
    pthread_once_t once;           // registers the fork handlers at the first call
};

// Per-thread state; constant-initialised as well.
struct thread_state {
    long tid;              // cached kernel thread id; 0 = not known yet
    volatile int in_call;  // this thread is inside an exported call (seen by signal handlers)
    unsigned call_epoch;   // state.fork_epoch when this thread's call began
    size_t ids_len;        // length of ids; 0 = not formatted yet
    char ids[48];          // " pid:<pid> tid:<tid> " for the record header
};

extern logger_state state;
// initial-exec where the C library keeps static TLS for libraries loaded
// later (glibc): no __tls_get_addr call per record, and the few bytes fit.
// musl's loader refuses initial-exec in a dlopened library, so elsewhere the
// thread state has the default model of position-independent code.
#if defined(__GLIBC__)
#define TRELVO_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define TRELVO_TLS_MODEL
#endif
extern __thread thread_state self TRELVO_TLS_MODEL;

// Keeps the calling thread from being cancelled for a scope: around the C
// library's open, close, printf and the like, off the record path.
class no_cancel {
  public:
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~no_cancel() { pthread_setcancelstate(old_, nullptr); }
    no_cancel(const no_cancel &) = delete;
    no_cancel &operator=(const no_cancel &) = delete;

  private:
    int old_;
};

// A system call made directly, without the C library's wrapper: never a
// cancellation point, errno untouched, and cheaper than the wrapper.
// Returns the kernel's result, a negated errno value on failure.
inline long sys_call(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
    register long r10 asm("r10") = d;
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "0"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return ret;
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__thumb__)
    register long r0 asm("r0") = a;
    register long r1 asm("r1") = b;
    register long r2 asm("r2") = c;
    register long r3 asm("r3") = d;
    register long r7 asm("r7") = nr;
    asm volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r3), "r"(r7) : "memory");
    return r0;
#else
    // The C library's syscall() is no cancellation point either.
    int saved = errno;
    long ret = syscall(nr, a, b, c, d);
    if (ret == -1) ret = -errno;
    errno = saved;
    return ret;
#endif
}

// state.lock: a futex word rather than a pthread mutex: its uncontended
// path is a single atomic operation, inline, and its waits are system calls
// made directly (no cancellation point).  A thread that finds it held
// sleeps in the kernel.
void lock_contended();
void unlock_contended();
inline void lock_state() {
    uint32_t expected = 0;
    if (!state.lock.compare_exchange_strong(expected, 1, memory_order_acquire,
                                            memory_order_relaxed))
        lock_contended();
}
inline void unlock_state() {
    if (state.lock.exchange(0, memory_order_release) == 2) unlock_contended();
}

// Brackets one exported call, unless this thread is already inside the
// library (a signal handler interrupted it): taking the lock again could
// deadlock, so entered() is false and the call must return at once.  A
// deferred cancellation never acts inside a call (it would leave the lock
// taken for good): the record path makes its system calls directly
// (sys_call), which are no cancellation points, and the rare paths that call
// the C library's file functions hold a no_cancel.  A cancellation that
// arrived meanwhile is acted on once the call is done.
// The caller's errno is given back as it was.
void register_fork_handlers_once();
class call_guard {
  public:
    call_guard() : entered_(!self.in_call), errno_at_(&errno), errno_(*errno_at_) {
        if (!entered_) return;
        self.in_call = 1;
        if (!state.registered.load(memory_order_acquire)) register_fork_handlers_once();
        self.call_epoch = state.fork_epoch;
    }
    ~call_guard() {
        if (!entered_) return;
        self.in_call = 0;
        pthread_testcancel();  // does not return when a cancellation is pending
        *errno_at_ = errno_;
    }
    call_guard(const call_guard &) = delete;
    call_guard &operator=(const call_guard &) = delete;
    bool entered() const { return entered_; }
    // Gives errno the caller's value again (for %m).
    void restore_errno() const { *errno_at_ = errno_; }

  private:
    bool entered_;
    int *errno_at_;  // this thread's errno, looked up once
    int errno_;
};

// Holds state.lock for a scope.
class state_lock {
  public:
    state_lock() { lock_state(); }
    ~state_lock() { unlock_state(); }
    state_lock(const state_lock &) = delete;
    state_lock &operator=(const state_lock &) = delete;
};

// False when a signal handler forked while this thread was inside the
// library and this is the child: the call belongs to the parent, and the
// child must not touch the parent's files with it.
inline bool call_is_ours() {
    return self.call_epoch == state.fork_epoch;
}

// The calling thread's kernel id, cached.
long learn_tid();
inline long current_tid() {
    return self.tid != 0 ? self.tid : learn_tid();
}

// " pid:<pid> tid:<tid> " of the calling thread, for the record header.
// Cached, like the ids themselves: getpid and gettid are real system calls,
// and a record makes only the two it must.  Renewed in a forked child.
const char *format_ids_locked(size_t *len);
inline const char *current_ids_locked(size_t *len) {
    if (self.ids_len == 0) return format_ids_locked(len);
    *len = self.ids_len;
    return self.ids;
}

// What the library checks of an open file.
struct file_facts {
    dev_t dev;  // with ino: the file's identity
    ino_t ino;
    mode_t mode;
    nlink_t nlink;
    uid_t uid;
    off_t size;
};

// The facts of the file open on fd: 0, or -1 with errno set.
int query_file(int fd, file_facts *facts);

// The size of the file open on fd if it is the file dev and ino name; else
// -1 with errno set (EBADF when it is another file).
off_t size_if_same_file(int fd, dev_t dev, ino_t ino);

// Initialises unless already initialised (or, in a forked child, opens the
// child's own file unless it has one); 0 or -1.  The check inline, the rest
// in first_init_locked.
int first_init_locked();
inline int init_locked() {
    if (state.log_initialized.load(memory_order_relaxed) &&
        !state.child_needs_file.load(memory_order_relaxed))
        return 0;
    return first_init_locked();
}

// The paths of the current and the previous file of the base name in force.
inline constexpr const char *current_suffix = ".2.txt";
inline constexpr const char *previous_suffix = ".1.txt";
void file_path_locked(char (&path)[path_size], const char *suffix);

// Rebuilds the base name for thread tid of this process and opens its
// current file, truncated (so it is empty).  0 on success; on failure prints
// "Cannot open ...", switches writing off and returns -1.
int open_current_file_locked(long tid);

// Rotates the current file of the given size for a record of thread tid.
// Returns the size of the file the record then goes to, or -1 when the new
// file cannot be created (writing is then off).
off_t rotate_locked(long tid, off_t size);

// Writes one formatted record (line feed included) to the current file,
// rotating it first if it has outgrown the limit (the new file is named for
// thread tid): 0 once the record is in the file whole, else -1.
int write_record_locked(const char *text, size_t len, long tid);

}  // namespace trelvo

#endif  // TRELVO_INTERNAL_H
