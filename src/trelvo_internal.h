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
#include <sys/syscall.h>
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

// A console line owed by the holder of state.lock: the C library's stdio
// takes a lock of its own, so nothing is printed while state.lock is held
// (a thread stalled on standard output, or a signal handler that logs, would
// otherwise deadlock with the library).  Noted under the lock, printed as the
// lock is released.  At most one per call.
enum class note_kind : uint8_t {
    none,
    cannot_open,    // "Cannot open <current> for writing <err>" on standard output
    cannot_fstat,   // perror "cannof fstat trelvo file" with err, on standard error
    cannot_rotate,  // the current file cannot be renamed to the previous name
};
struct console_note {
    note_kind kind;             // none: nothing owed
    int err;                    // errno of the failure
    char base[base_name_size];  // the base name of the file concerned
};

// A current file that could not be renamed, left when another thread's
// rotation started that thread's own file.  It holds what that thread's
// .1.txt would, and is written again when that thread rotates next (its
// name may no longer be ours to open: a file of root's after a privilege
// drop).
struct set_aside_file {
    int fd;     // its descriptor, -1 when there is none
    dev_t dev;  // with ino: its identity, checked before it is closed
    ino_t ino;
    pid_t pid;  // the process and thread in its name
    long tid;
    off_t live_start;  // its bytes before this offset are cut off in place
};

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
    off_t log_generation_start;    // where the newest generation starts in the current file:
                                   //   log_live_start, unless the rotation could not rename it
                                   //   (the older one is kept in front, dropped at the next one)
    off_t log_live_start;          // the current file's bytes before this offset were cut off
                                   //   in place (a hole, read as zeros); 0 unless it could
                                   //   not be renamed
    off_t log_size_bound;          // the length no write may take the current file past: the
                                   //   process's RLIMIT_FSIZE (a write past it fails and raises
                                   //   SIGXFSZ, which kills by default), at most 2 GiB where
                                   //   longs are 32-bit (readers' offsets); read at each open
                                   //   and rotation, and after a write that failed
    long log_tid;                  // the thread in log_base_name
    set_aside_file aside;          // see set_aside_file; aside.fd -1 when there is none
    int rotation_blocked;          // nonzero once the current file could not be renamed
                                   //   (said once on stderr); cleared by a new file
    console_note note;             // the console line owed by the lock's holder
    pid_t pid;                     // getpid() of the process in `owner`; 0 = not known yet
    time_t seconds;                // the second whose digits seconds_text holds
    char seconds_text[24];         // "%010lu." of seconds, for the record header
    uint8_t seconds_len;           // length of seconds_text; 0 = nothing cached yet
    atomic<int> child_needs_file;  // a forked child that has no file of its own yet
    atomic<unsigned> fork_epoch;   // bumped in every new process: tells a call begun in the
                                   //   parent, and the threads' ids learned there
    atomic<pid_t> owner;           // the process this state belongs to; 0 before the first
                                   //   call, -tid while thread tid takes it over (a futex
                                   //   word: the other threads sleep on it meanwhile)
    atomic<int> wipe_works;        // the kernel wipes the page of `wiped` in a child
    int fork_probe_fd;             // a memfd this process holds a lock on, -1 when none: tells
                                   //   a pid-1 process from its child of the same pid (a new
                                   //   pid namespace) where no page is wiped
    dev_t fork_probe_dev;          // identity of that memfd (the child may reuse the number)
    ino_t fork_probe_ino;
    int fork_probe_timer;   // where no memfd can be made, a POSIX timer of this process
                            //   instead (no child inherits one), told from a child's
                            //   own by its interval; -1 when none
    atomic<int> untold;     // nonzero: a pid-1 process with neither probe, which nothing
                            //   tells from its child in a new pid namespace: every call
                            //   of either returns -1 (said once on stderr)
    int64_t start_ticks;    // this process's start, clock ticks after boot; -1 = cannot be
                            //   told, 0 = not read yet (see writer_mark)
    int writer_mark_len;    // length of writer_mark; -1 = none can be made
    char writer_mark[112];  // "<boot id> <pid namespace> <start ticks>": tells this process
                            //   from any other that had its pid (kept on its files)
    atomic<uint32_t> lock;  // 0 free, 1 held, 2 held with sleepers (a futex word)
};

// Per-thread state; constant-initialised as well.
struct thread_state {
    long tid;              // cached kernel thread id; 0 = not known yet
    volatile int in_call;  // this thread is inside an exported call (seen by signal handlers)
    unsigned epoch;        // state.fork_epoch when this thread's call began; tid and ids are
                           //   those of that process
    size_t ids_len;        // length of ids; 0 = not formatted yet
    char ids[48];          // " pid:<pid> tid:<tid> " for the record header
};

extern logger_state state;

// A page of its own, which the kernel wipes in every child process
// (MADV_WIPEONFORK).  Apart from `state`: it must lie in the library's
// zero-filled data, whose pages are anonymous memory, and go with the library
// when that is unloaded.
struct alignas(4096) wiped_page {
    atomic<int> same_process;  // nonzero once this process has taken the state over; 0 in
                               //   any child, whatever made it; stays 0 where the page is
                               //   not wiped (each call then asks getpid)
    char rest[4096 - sizeof(atomic<int>)];  // the rest of the page, unused
};
extern wiped_page wiped;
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
void unlock_and_print_note();
inline void unlock_state() {
    if (state.note.kind != note_kind::none) return unlock_and_print_note();
    if (state.lock.exchange(0, memory_order_release) == 2) unlock_contended();
}

// Owes the console line of this kind, about the file of the base name in
// force and the error err; printed once the lock is released.
void note_locked(note_kind kind, int err);

// Brackets one exported call, unless this thread is already inside the
// library (a signal handler interrupted it): taking the lock again could
// deadlock, so entered() is false and the call must return at once.  A
// deferred cancellation never acts inside a call (it would leave the lock
// taken for good): the record path makes its system calls directly
// (sys_call), which are no cancellation points, and the rare paths that call
// the C library's file functions hold a no_cancel.  A cancellation that
// arrived meanwhile is acted on once the call is done.
// The caller's errno is given back as it was.
//
// A call first makes sure the state is this process's.  The library has no
// fork handler: a child made without any (_Fork, a raw clone), or one whose
// first call comes from an application's fork handler, finds the parent's
// state, its lock perhaps held by a thread it does not have.
// take_over_state() then gives the child a state of its own, before it
// touches the lock or writes anything.
bool take_over_state();
void forget_thread_ids(unsigned epoch);
// Asks the kernel (getpid), where it wipes no page in a child.  Inline: on
// such a kernel (or emulator) it runs twice per record.  Only an answer of
// yes is final: a pid the owner has is not enough where the page is wiped (a
// child in a new pid namespace may have its parent's pid) nor for pid 1 (the
// first process of every new pid namespace); owned_by_this_process() says.
inline bool state_is_this_process() {
    long pid = sys_call(SYS_getpid);
    return state.owner.load(memory_order_relaxed) == pid && pid != 1 &&
           !state.wipe_works.load(memory_order_relaxed);
}
bool owned_by_this_process();
void close_fork_probe();
inline bool state_known_ours() {
    return wiped.same_process.load(memory_order_relaxed) != 0;
}
class call_guard {
  public:
    call_guard() : entered_(!self.in_call), errno_at_(&errno), errno_(*errno_at_) {
        if (!entered_) return;
        self.in_call = 1;
        if (!state_known_ours() && !state_is_this_process()) take_over_state();
        unsigned epoch = state.fork_epoch.load(memory_order_relaxed);
        if (self.epoch != epoch) forget_thread_ids(epoch);
    }
    ~call_guard() {
        if (!entered_) return;
        self.in_call = 0;
        pthread_testcancel();  // does not return when a cancellation is pending
        *errno_at_ = errno_;
    }
    call_guard(const call_guard &) = delete;
    call_guard &operator=(const call_guard &) = delete;
    // False also where nothing tells this process from a child of its (see
    // state.untold): the call must not touch the lock or a file.
    bool entered() const { return entered_ && !state.untold.load(memory_order_relaxed); }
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
// child must not touch the parent's files with it.  Costs a getpid where the
// kernel does not wipe the page of `wiped` in a child.
inline bool call_is_ours() {
    return self.epoch == state.fork_epoch.load(memory_order_relaxed) &&
           (state_known_ours() || state_is_this_process() || owned_by_this_process());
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
    int64_t mtime_ns;  // the last modification, nanoseconds since the Epoch
};

// The facts of the file open on fd: 0, or -1 with errno set.
int query_file(int fd, file_facts *facts);

// Whether path names the file dev and ino name.
bool path_names_file(const char *path, dev_t dev, ino_t ino);

// The size of the file open on fd if it is the file dev and ino name; else
// -1 with errno set (EBADF when it is another file, ENOENT when its last name
// was removed).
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

// Sets the base name in force to that of thread tid of this process.
void name_current_file_locked(long tid);

// Rebuilds the base name for thread tid of this process and opens its
// current file, truncated (so it is empty).  0 on success; on failure owes
// "Cannot open ...", switches writing off and returns -1.
int open_current_file_locked(long tid);

// The same under the base name in force (its current file was deleted).
int reopen_current_file_locked();

// Rotates the current file of the given size for a record of thread tid.
// Returns the size of the file the record then goes to, or -1 when the new
// file cannot be created (writing is then off).  When the current file
// cannot be renamed, it is kept and bounded in place instead: see
// rotation.cpp.
off_t rotate_locked(long tid, off_t size);

// The length no write may take a file of this process past (see
// state.log_size_bound), read now.
off_t file_size_bound();

// Closes the file a rotation set aside, if any (unloading; a forked child,
// to which it does not belong).
void close_set_aside_locked();

// Writes one formatted record (line feed included) to the current file,
// rotating it first if it has outgrown the limit (the new file is named for
// thread tid): 0 once the record is in the file whole, else -1.
int write_record_locked(const char *text, size_t len, long tid);

}  // namespace trelvo

#endif  // TRELVO_INTERNAL_H
