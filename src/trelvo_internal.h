// SPDX-License-Identifier: MIT
// What the logger state, the record writer and the rotation share.
//
// Naming rule: a function whose name ends in _locked must be called with
// state.lock held; only the exported trelvo_* entry points take it.
#ifndef TRELVO_INTERNAL_H
#define TRELVO_INTERNAL_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#define TRELVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace trelvo {

inline constexpr int32_t default_size_limit = 1048576;
inline constexpr int base_name_size = 80;  // base of the file names, NUL included
inline constexpr int path_size = 128;      // a full path, NUL included
inline constexpr int part_size = 128;      // record header or message, NUL included
inline constexpr int record_size = 2 * (part_size - 1) + 1;  // header + message + line feed

// The one process-wide record.  Every field but `lock` and `once` is guarded
// by `lock`.  Constant-initialised, so nothing runs at load.
struct logger_state {
    char log_base_name[base_name_size];  // "/tmp/trelvo_pid%d_tid%ld" of the latest open attempt
    int log_stream;                      // descriptor of the open current file, -1 when none
    int32_t log_size_limit;  // rotate before a record once the file is larger (signed compare)
    int log_enabled;         // nonzero: trelvo_call writes records
    int log_initialized;     // nonzero once an initialisation succeeded; never reset
    dev_t log_dev;           // identity of the file behind log_stream, to notice
    ino_t log_ino;           //   a descriptor closed and reused behind our back
    pid_t pid;               // cached getpid(); 0 = not known yet (cleared in a forked child)
    int child_needs_file;    // a forked child that has not yet opened a file of its own
    unsigned fork_epoch;     // bumped in every forked child: tells a call begun in the parent
    pthread_mutex_t lock;    // held for the whole of every exported call
    pthread_once_t once;     // registers the fork handlers at the first call
};

// Per-thread state; constant-initialised as well.
struct thread_state {
    long tid;              // cached kernel thread id; 0 = not known yet
    volatile int in_call;  // this thread is inside an exported call (seen by signal handlers)
    unsigned call_epoch;   // state.fork_epoch when this thread's call took the lock
    size_t ids_len;        // length of ids; 0 = not formatted yet
    char ids[48];          // " pid:<pid> tid:<tid> " for the record header
};

extern logger_state state;
// initial-exec: no __tls_get_addr call per record (and no dependency on the
// dynamic loader); the few bytes fit the static TLS kept for loaded libraries.
extern __thread thread_state self __attribute__((tls_model("initial-exec")));

// Holds state.lock for one exported call, unless this thread is already
// inside the library (a signal handler interrupted it): taking the lock again
// would deadlock, so entered() is false and the call must return at once.
// While it is held the thread cannot be cancelled (write and open are
// cancellation points, and a cancelled holder would leave the lock taken for
// good); a pending cancellation is acted on once the lock is released.  The
// caller's errno is given back as it was.
class call_guard {
  public:
    call_guard();
    ~call_guard();
    call_guard(const call_guard &) = delete;
    call_guard &operator=(const call_guard &) = delete;
    bool entered() const { return entered_; }
    int caller_errno() const { return errno_; }

  private:
    bool entered_;
    int errno_;
    int cancel_state_;
};

// False when a signal handler forked while this thread was inside the
// library and this is the child: the call belongs to the parent, and the
// child must not touch the parent's files with it.
inline bool call_is_ours_locked() {
    return self.call_epoch == state.fork_epoch;
}

// " pid:<pid> tid:<tid> " of the calling thread, for the record header.
// Cached, like the ids themselves: getpid and gettid are real system calls,
// and a record makes only the two it must.  Renewed in a forked child.
const char *current_ids_locked(size_t *len);

// Initialises unless already initialised; 0 or -1.
int init_locked();

// The paths of the current and the previous file of the base name in force.
inline constexpr const char *current_suffix = ".2.txt";
inline constexpr const char *previous_suffix = ".1.txt";
void file_path_locked(char (&path)[path_size], const char *suffix);

// Rebuilds the base name for the calling thread and opens its current file,
// truncated.  On success stores the file's size in *size and returns 0; on
// failure prints "Cannot open ...", switches writing off and returns -1.
int open_current_file_locked(off_t *size);

// Size check before a record: rotates the current file when it is larger
// than the limit.  Returns the offset at which the record will start, or -1
// when no record may be written (no file open, size query failed, reopen
// failed).
off_t prepare_current_file_locked();

}  // namespace trelvo

#endif  // TRELVO_INTERNAL_H
