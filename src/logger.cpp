// SPDX-License-Identifier: MIT
// Logger state, its lock, the cached ids, the safe open of the current file,
// and the settings entry points.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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
#include <sys/xattr.h>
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
    .log_size_bound = 0,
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
    .wipe_works = {0},
    .fork_probe_fd = -1,
    .fork_probe_dev = 0,
    .fork_probe_ino = 0,
    .fork_probe_timer = -1,
    .untold = {0},
    .start_ticks = 0,
    .writer_mark_len = 0,
    .writer_mark = {},
    .lock = {0},
};

constinit wiped_page wiped = {};

constinit __thread thread_state self TRELVO_TLS_MODEL = {};

namespace {

// Sleeps while *word is value, at most a while: a wait that a signal
// handler's fork copied into a child is restarted there by the kernel, on a
// lock word nobody in the child will ever change, and must come back to the
// loop that notices that.  (The futex call's own timespec: two longs.)
template <typename T>
void futex_wait(atomic<T> *word, T value) {
    static_assert(sizeof(T) == 4, "a futex word");
    struct {
        long seconds;
        long nanoseconds;
    } timeout = {0, 50 * 1000 * 1000};
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, static_cast<long>(value),
             reinterpret_cast<long>(&timeout));
}

template <typename T>
void futex_wake(atomic<T> *word, int count) {
    sys_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, count);
}

}  // namespace

void lock_contended() {
    while (state.lock.exchange(2, memory_order_acquire) != 0) {
        // A lock copied held into a child (a signal handler forked on a
        // thread waiting here) has no holder there: the take-over frees it.
        if (!state_known_ours() && take_over_state()) continue;
        futex_wait(&state.lock, 2u);
    }
}

void unlock_contended() {
    futex_wake(&state.lock, 1);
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

// Whether the kernel really wipes the page of `wiped` in a child.  An
// emulator may accept the advice and ignore it (qemu-user does): a kernel
// that knows the advice refuses it for shared memory, so a shared page of our
// own that takes it too tells the advice is not heeded.  A few system calls,
// whatever the size of the process.  Asked once per program.
bool wipe_on_fork_works() {
    void *page = &wiped;
    if (madvise(page, sizeof wiped, MADV_WIPEONFORK) != 0) return false;
    void *shared = mmap(nullptr, sizeof wiped, PROT_NONE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    bool refused = madvise(shared, sizeof wiped, MADV_WIPEONFORK) != 0 && errno == EINVAL;
    munmap(shared, sizeof wiped);
    return refused;
}

// A record lock's range as the kernel takes it (struct flock64 of 32-bit ARM,
// struct flock of x86-64: one layout), for an fcntl made directly: the oldest
// glibc the library loads on converts lock arguments in its own way.
struct kernel_lock {
    short type;
    short whence;
    int64_t start;
    int64_t length;
    int32_t pid;
};
static_assert(sizeof(kernel_lock) == 32, "the kernel's layout");
#if defined(__LP64__)
constexpr long fcntl_number = SYS_fcntl;
constexpr int set_process_lock = 6;  // F_SETLK
#else
constexpr long fcntl_number = SYS_fcntl64;
constexpr int set_process_lock = 13;    // F_SETLK64
#endif
constexpr int get_description_lock = 36;  // F_OFD_GETLK (Linux 3.15)
constexpr int set_description_lock = 37;  // F_OFD_SETLK
constexpr short read_lock = 0;            // F_RDLCK, F_WRLCK and F_UNLCK
constexpr short write_lock = 1;
constexpr short no_lock = 2;

// The first byte of a file, the range its holder locks (the fork probe, a
// current file).
kernel_lock first_byte(short type) {
    return kernel_lock{type, SEEK_SET, 0, 1, 0};
}

bool lock_call(int fd, int command, kernel_lock *range) {
    return sys_call(fcntl_number, fd, command, reinterpret_cast<long>(range)) == 0;
}

// Where no page is wiped, a process of pid 1 holds a lock on a memfd of its
// own: a record lock is never inherited by a child, and the child sees it as
// its parent's (a pid outside the child's namespace reads as 0, and a parent
// that died holds none).  Off the record path of every other process.  The
// descriptor, or -1 (errno set) when none can be made.
int open_fork_probe_file() {
#if defined(SYS_memfd_create)
    long made = sys_call(SYS_memfd_create, reinterpret_cast<long>("trelvo"), 1 /* MFD_CLOEXEC */);
    if (made < 0) {
        errno = static_cast<int>(-made);
        return -1;
    }
    int fd = static_cast<int>(made);
    if (fd <= STDERR_FILENO) {  // never a standard descriptor (see open_checked)
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0) return -1;
    }
    kernel_lock range = first_byte(write_lock);
    file_facts st;
    if (!lock_call(fd, set_process_lock, &range) || query_file(fd, &st) != 0) {
        close(fd);
        errno = ENOLCK;
        return -1;
    }
    state.fork_probe_dev = st.dev;
    state.fork_probe_ino = st.ino;
    return fd;
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Where no memfd can be made (before Linux 3.17, denied by a seccomp filter,
// no descriptor left): a POSIX timer, which no child inherits either, and
// which takes no descriptor.  Never due (armed for decades ahead, with no
// signal); its interval tells it from a timer a child made of its own under
// the same id.
constexpr long probe_interval_seconds = 271828;  // about three days
constexpr long probe_interval_nanoseconds = 182845904;
constexpr long probe_due_seconds = 1L << 30;  // some 34 years

// The kernel's struct itimerspec, of 64-bit or of long fields.
template <typename T>
struct kernel_timer_setting {
    T interval_seconds;
    T interval_nanoseconds;
    T value_seconds;
    T value_nanoseconds;
};

bool arm_probe_timer(int id) {
#if defined(SYS_timer_settime64)
    kernel_timer_setting<int64_t> wide = {probe_interval_seconds, probe_interval_nanoseconds,
                                          probe_due_seconds, 0};
    long rc = sys_call(SYS_timer_settime64, id, 0, reinterpret_cast<long>(&wide), 0);
    if (rc != -ENOSYS) return rc == 0;
#endif
#if defined(SYS_timer_settime)
    long number = SYS_timer_settime;
#else
    long number = SYS_timer_settime32;  // musl's name where time_t is 64 bits
#endif
    kernel_timer_setting<long> setting = {probe_interval_seconds, probe_interval_nanoseconds,
                                          probe_due_seconds, 0};
    return sys_call(number, id, 0, reinterpret_cast<long>(&setting), 0) == 0;
}

// Whether the timer of this id in the calling process is the probe.
bool is_probe_timer(int id) {
#if defined(SYS_timer_gettime64)
    kernel_timer_setting<int64_t> wide;
    long rc = sys_call(SYS_timer_gettime64, id, reinterpret_cast<long>(&wide));
    if (rc != -ENOSYS)
        return rc == 0 && wide.interval_seconds == probe_interval_seconds &&
               wide.interval_nanoseconds == probe_interval_nanoseconds;
#endif
#if defined(SYS_timer_gettime)
    long number = SYS_timer_gettime;
#else
    long number = SYS_timer_gettime32;
#endif
    kernel_timer_setting<long> setting;
    return sys_call(number, id, reinterpret_cast<long>(&setting)) == 0 &&
           setting.interval_seconds == probe_interval_seconds &&
           setting.interval_nanoseconds == probe_interval_nanoseconds;
}

// The timer's id, or -1 (errno set) when none can be made (RLIMIT_SIGPENDING
// reached, a seccomp filter).
int make_probe_timer() {
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_NONE;
    int id = -1;
    long rc = sys_call(SYS_timer_create, CLOCK_MONOTONIC, reinterpret_cast<long>(&event),
                       reinterpret_cast<long>(&id));
    if (rc == 0 && arm_probe_timer(id)) return id;
    if (rc == 0) sys_call(SYS_timer_delete, id);
    errno = rc != 0 ? static_cast<int>(-rc) : EINVAL;
    return -1;
}

// Makes the probe of a pid-1 process: the memfd, else the timer.  With
// neither, nothing tells this process from a child of its in a new pid
// namespace, which would take the parent's state for its own (the parent's
// files, a lock a thread of the parent held at the fork): the library then
// writes nothing in either, and says so once.
void open_fork_probe() {
    state.fork_probe_fd = open_fork_probe_file();
    state.fork_probe_timer = state.fork_probe_fd < 0 ? make_probe_timer() : -1;
    if (state.fork_probe_fd >= 0 || state.fork_probe_timer >= 0) return;
    int err = errno;
    state.untold = 1;
    no_cancel hold;  // fprintf is a cancellation point
    fprintf(stderr,
            "trelvo: cannot tell this process (pid 1) from a child of its in a new pid "
            "namespace (no memfd, no timer: %s); nothing is logged\n",
            strerror(err));
}

}  // namespace

// Lets the probe go (only when the number still names it: a child may have
// closed its parent's and reused the number; a child's timer of that id is
// its own).
void close_fork_probe() {
    int fd = state.fork_probe_fd;
    state.fork_probe_fd = -1;
    file_facts st;
    if (fd >= 0 && query_file(fd, &st) == 0 && st.dev == state.fork_probe_dev &&
        st.ino == state.fork_probe_ino)
        close(fd);
    int timer = state.fork_probe_timer;
    state.fork_probe_timer = -1;
    if (timer >= 0 && is_probe_timer(timer)) sys_call(SYS_timer_delete, timer);
}

namespace {

// Whether this process holds the fork probe: the lock on the memfd, or the
// timer; true when there is none (the pid said yes; for pid 1 the calls are
// refused then, see open_fork_probe).
bool holds_fork_probe() {
    int fd = state.fork_probe_fd;
    if (fd < 0) return state.fork_probe_timer < 0 || is_probe_timer(state.fork_probe_timer);
    // An open file description's lock conflicts with a process's, ours too.
    kernel_lock range = first_byte(write_lock);
    if (!lock_call(fd, get_description_lock, &range)) return true;
    return range.type != no_lock && range.pid == static_cast<int32_t>(sys_call(SYS_getpid));
}

// Whether the state, owned by a process of our pid, is ours: where the page
// is wiped, its word says (set before the owner is published); else a
// pid other than 1 is ours (a child in a new pid namespace with its parent's
// pid, not the first, is not told apart), and pid 1 asks the probe.
bool owner_is_us(pid_t pid) {
    if (state.wipe_works.load(memory_order_relaxed))
        return wiped.same_process.load(memory_order_relaxed) != 0;
    return pid != 1 || holds_fork_probe();
}

// Whether the thread that is taking the state over (-owner) is one of ours,
// and not the caller: a take-over copied into a child by a fork has no
// thread to finish it there.
bool taker_is_alive(pid_t pid, long taker, long caller) {
    return taker != caller && sys_call(SYS_tgkill, pid, taker, 0) == 0;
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
    long tid = 0;  // asked only when needed (not the cache: in a child it is the parent's)
    pid_t owner = state.owner.load(memory_order_acquire);
    for (;;) {
        if (owner == pid && owner_is_us(pid)) return false;  // ours (or another thread took it)
        if (tid == 0) tid = sys_call(SYS_gettid);
        if (owner < 0 && taker_is_alive(pid, -static_cast<long>(owner), tid)) {
            // Another thread of ours is taking it over: sleep until it is
            // done (a real-time thread spinning here could keep the taker
            // from ever running).
            futex_wait(&state.owner, owner);
            owner = state.owner.load(memory_order_acquire);
            continue;
        }
        if (state.owner.compare_exchange_weak(owner, static_cast<pid_t>(-tid),
                                              memory_order_acq_rel))
            break;
    }
    bool child = owner != 0;
    if (child) {
        ++state.fork_epoch;  // calls begun in the parent, and ids learned there, are not ours
        state.note.kind = note_kind::none;  // a console line owed by a thread of the parent
        if (state.log_initialized.load(memory_order_relaxed)) state.child_needs_file = 1;
        close_fork_probe();
        state.untold = 0;       // a child not of pid 1 is told by its pid
        state.start_ticks = 0;  // the parent's start, and its mark
    }
    state.pid = pid;
    if (!child) state.wipe_works = wipe_on_fork_works() ? 1 : 0;
    bool wipe = state.wipe_works.load(memory_order_relaxed);
    if (!wipe && pid == 1) open_fork_probe();
    if (child) state.lock.store(0, memory_order_release);  // whoever held it in the parent
    if (wipe) wiped.same_process.store(1, memory_order_relaxed);
    state.owner.store(pid, memory_order_release);
    futex_wake(&state.owner, INT32_MAX);
    return child;
}

bool owned_by_this_process() {
    pid_t pid = static_cast<pid_t>(sys_call(SYS_getpid));
    return state.owner.load(memory_order_acquire) == pid && owner_is_us(pid);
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

// Reads at most size - 1 bytes of a small file of the kernel's into text
// (NUL-terminated); their number, or -1.
ssize_t read_small_file(const char *path, char *text, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n >= 0) text[n] = '\0';
    return n;
}

// Learns when this process started (from /proc) and the mark that
// tells it from any other process that had the same pid: the boot, the pid
// namespace and the start.  An exec keeps all three, a pid used again (in
// another pid namespace, a crash loop restarted within seconds) does not.
// Once per process.
void learn_writer_mark_locked() {
    state.start_ticks = -1;
    state.writer_mark_len = -1;
    // The main thread's entry: an emulator (qemu-user) makes up one of its
    // own for /proc/self/stat, with its own start.  Its number as /proc
    // knows it, which may be of another pid namespace than getpid's.
    char self_number[24] = {};
    if (readlink("/proc/self", self_number, sizeof self_number - 1) <= 0) return;
    char path[80];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", self_number);
    char text[1024];
    if (read_small_file(path, text, sizeof text) <= 0) return;
    // The command name in parentheses may hold anything, ')' too: the
    // fields are counted from its last ')', which is followed by field 3.
    const char *p = strrchr(text, ')');
    for (int field = 2; p != nullptr && field < 22; ++field) p = strchr(p + 1, ' ');
    long long ticks = p != nullptr ? strtoll(p + 1, nullptr, 10) : 0;
    if (ticks <= 0) return;
    state.start_ticks = ticks;
    char boot[48];
    char space[64] = {};
    ssize_t n = read_small_file("/proc/sys/kernel/random/boot_id", boot, sizeof boot);
    if (n <= 0 || readlink("/proc/self/ns/pid", space, sizeof space - 1) <= 0) return;
    boot[strcspn(boot, "\n")] = '\0';
    int len =
        snprintf(state.writer_mark, sizeof state.writer_mark, "%s %s %lld", boot, space, ticks);
    if (len > 0 && static_cast<size_t>(len) < sizeof state.writer_mark) state.writer_mark_len = len;
}

// The extended attribute that holds the mark of the process that writes a file.
constexpr const char *writer_attribute = "user.trelvo.writer";

constexpr int64_t second = 1000000000;  // in nanoseconds

// The time of a clock in nanoseconds, 0 when it cannot be read.  A system
// call made directly: the C library's clock_gettime is newer than the oldest
// glibc the library loads on.  The 64-bit call first where there is one (the
// 32-bit one's seconds end in 2038).
int64_t clock_ns(clockid_t clock) {
#if defined(SYS_clock_gettime64)
    struct {
        int64_t seconds;
        int64_t nanoseconds;
    } wide;
    if (sys_call(SYS_clock_gettime64, clock, reinterpret_cast<long>(&wide)) == 0)
        return wide.seconds * second + wide.nanoseconds;
#endif
    struct {
        long seconds;
        long nanoseconds;
    } now;
#if defined(SYS_clock_gettime)
    long number = SYS_clock_gettime;
#else
    long number = SYS_clock_gettime32;  // musl's name where time_t is 64 bits
#endif
    if (sys_call(number, clock, reinterpret_cast<long>(&now)) != 0) return 0;
    return static_cast<int64_t>(now.seconds) * second + now.nanoseconds;
}

// Whether the file was last changed before this process started, by the
// clocks: the start on the wall clock is the wall clock now less the time
// since the start on the boot-time clock, the two read together.  No slack
// is needed for the start (its ticks are rounded down), only for the file
// system's coarse time stamps: a tick, or a second where they are whole
// seconds.  A clock stepped forward since the start makes our own file look
// older than it is: only the mark can tell then.
bool changed_before_start_locked(const file_facts &st) {
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    int64_t boot = clock_ns(CLOCK_BOOTTIME);
    int64_t real = clock_ns(CLOCK_REALTIME);
    if (state.start_ticks <= 0 || ticks_per_second <= 0 || boot == 0 || real == 0) return false;
    int64_t since_start = boot - state.start_ticks * (second / ticks_per_second);
    int64_t started = real - since_start;
    int64_t slack = 2 * second / ticks_per_second + (st.mtime_ns % second == 0 ? second : 0);
    return st.mtime_ns < started - slack;
}

// A file at our name that holds records is either this process's own (an
// exec keeps the pid and the main thread's id, and the new image opens the
// name again) or left by an earlier process that had the same pid.  Only the
// latter is truncated.  The mark on the file says whose it is; a file with
// none (a file system that keeps no extended attributes, a writer that set
// none) goes by the clocks, and is kept when they cannot tell.
bool left_by_an_earlier_process_locked(int fd, const file_facts &st) {
    if (state.start_ticks == 0) learn_writer_mark_locked();
    if (state.writer_mark_len > 0) {
        char seen[sizeof state.writer_mark];
        ssize_t n = fgetxattr(fd, writer_attribute, seen, sizeof seen);
        if (n >= 0)
            return n != state.writer_mark_len ||
                   memcmp(seen, state.writer_mark, static_cast<size_t>(n)) != 0;
    }
    return changed_before_start_locked(st);
}

// Marks a file that this process writes as its own (nothing where the file
// system keeps no extended attributes).
void mark_as_ours_locked(int fd) {
    if (state.start_ticks == 0) learn_writer_mark_locked();
    if (state.writer_mark_len > 0)
        (void)fsetxattr(fd, writer_attribute, state.writer_mark,
                        static_cast<size_t>(state.writer_mark_len), 0);
}

// Whether another open file description holds the lock of a writer on the
// file: a live process (a child with its parent's pid, in another pid
// namespace), or another copy of the library in this process, writes to it
// now.  Such a file is never truncated, whatever its mark.
bool written_by_a_live_writer(int fd) {
    kernel_lock range = first_byte(write_lock);
    return lock_call(fd, get_description_lock, &range) && range.type != no_lock;
}

// Takes that lock for the current file (shared: several writers may hold it).
void hold_as_writer(int fd) {
    kernel_lock range = first_byte(read_lock);
    (void)lock_call(fd, set_description_lock, &range);
}

// A write of a record stopped by SIGKILL between two pages of the file (the
// kernel stops a write there for a fatal signal; an exec kills the other
// threads with it) leaves the start of the record at the end of the file,
// with no line feed.  This process's own file, opened again by a new image
// (an exec), is cut back to the end of its last whole line, so that the next
// record starts a line of its own.  Only a tail shorter than a record is
// such a start; a longer one is left as it is.
void cut_unterminated_tail(int fd, off_t size) {
    char tail[record_size];
    off_t from = size > record_size ? size - record_size : 0;
    auto len = static_cast<size_t>(size - from);
    if (pread(fd, tail, len, from) != static_cast<ssize_t>(len) || tail[len - 1] == '\n') return;
    size_t keep = len;
    while (keep > 0 && tail[keep - 1] != '\n') --keep;
    if (keep == 0 && from > 0) return;
    if (ftruncate(fd, from + static_cast<off_t>(keep)) != 0) {
        // The partial line stays: the next record follows it.
    }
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
    bool shared = err == 0 && st->size != 0 && written_by_a_live_writer(fd);
    bool kept = err == 0 && st->size != 0 && !shared;
    if (kept && left_by_an_earlier_process_locked(fd, *st)) {
        if (ftruncate(fd, 0) != 0) err = errno;
    } else if (kept) {
        cut_unterminated_tail(fd, st->size);
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    if (!shared) mark_as_ours_locked(fd);
    hold_as_writer(fd);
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
    state.log_size_bound = file_size_bound();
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
    if (self.in_call || state.owner.load(memory_order_relaxed) == 0) return;  // never called
    if (state.log_stream.load(memory_order_relaxed) < 0 && state.fork_probe_fd < 0 &&
        state.fork_probe_timer < 0)
        return;
    call_guard guard;
    state_lock hold;
    int fd = state.log_stream.load(memory_order_relaxed);
    file_facts st;
    if (fd >= 0 && query_file(fd, &st) == 0 && st.dev == state.log_dev && st.ino == state.log_ino)
        close(fd);
    state.log_stream = -1;
    close_set_aside_locked();
    close_fork_probe();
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
