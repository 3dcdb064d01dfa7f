// SPDX-License-Identifier: MIT
// Size-based rotation: <base>.2.txt becomes <base>.1.txt once it has grown
// past the limit, and a new <base>.2.txt is started.
//
// When the rename is refused (something in the way of the previous name: a
// directory, another user's file; or a current file that is no longer ours
// to rename, after a privilege drop in the sticky /tmp), the current file
// stands in for both: it keeps the previous generation in front of the
// newest one, and when the newest outgrows the limit the previous one is cut
// off in place.  So the file holds at most twice the limit plus two records,
// and what is lost is what a working rotation would lose.
//
// The cut punches a hole over the previous generation, up to a record's
// start: one system call, so a crash leaves the file cut or not, never a
// record twice or a line torn; no byte moves, so a reader following the
// file goes on where it stands; the blocks are freed, while the file's
// length (and with it every later record's offset) stays.  Only where the
// file system cannot punch holes are the newest records copied to the front
// and the file cut back after them.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // rename
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trelvo_internal.h"

// The file's length grows with every cut: punched only where offsets are
// 64-bit (a 32-bit one ends the file at 2 GiB; the arm-compat build).
#if defined(__LP64__) || (defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64) || \
    !defined(__GLIBC__)
#define TRELVO_PUNCH_HOLES 1
#endif

namespace trelvo {
namespace {

// Cuts the bytes [from, to) off the file in place: 0, or -1 where the file
// system (or the build) cannot.
int punch_hole(int fd, off_t from, off_t to) {
#if defined(TRELVO_PUNCH_HOLES)
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
#else
    (void)fd, (void)from, (void)to;
    return -1;
#endif
}

// Moves the bytes from `from` to the end of the file to its front, then cuts
// it there.  A descriptor in append mode writes only at the end, so the mode
// is set aside meanwhile.  The chunk is small: a signal handler's stack may be.
bool drop_front(int fd, off_t from, off_t size) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
    char chunk[512];
    bool ok = true;
    for (off_t done = 0; ok && from + done < size;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, from + done);
        ok = n > 0 && pwrite(fd, chunk, static_cast<size_t>(n), done) == n;
        if (ok) done += n;
    }
    ok = ok && ftruncate(fd, size - from) == 0;
    return fcntl(fd, F_SETFL, flags) == 0 && ok;
}

// Whether a file of this length, cut in place (which keeps its length),
// still has room within its bound for the next generation to grow in.
bool room_after_a_hole(off_t size) {
    off_t limit = state.log_size_limit < 0 ? 0 : static_cast<off_t>(state.log_size_limit);
    return size <= state.log_size_bound - limit - 2 * record_size;
}

// Drops the previous generation from the front of a current file that could
// not be renamed; returns the file's size then.
off_t drop_previous_generation_locked(off_t size) {
    int fd = state.log_stream.load(memory_order_relaxed);
    // From the start of the page (of any size up to 64 KiB) where the cut
    // part ends: the rest of a page cut before is freed with it.
    off_t from = state.log_live_start & ~static_cast<off_t>(65535);
    off_t to = state.log_generation_start;
    // Near its bound the file is copied down instead: a hole would leave
    // its length, and the next records no room.
    if (room_after_a_hole(size) && punch_hole(fd, from, to) == 0) {
        state.log_live_start = to;
        return size;
    }
    state.log_generation_start = state.log_live_start = 0;
    if (drop_front(fd, to, size)) return size - to;
    // The bound holds even so, at the cost of the newest records too.
    return ftruncate(fd, 0) == 0 ? 0 : size;
}

// The newest generation leaves no room for a record within the bound (a
// file-size limit below twice the library's): its older half, up to the
// start of a record near its middle, counts as the previous generation and
// is dropped now.  Returns the file's size then.
off_t split_generation_locked(off_t size) {
    int fd = state.log_stream.load(memory_order_relaxed);
    off_t middle = state.log_live_start + (size - state.log_live_start) / 2;
    char chunk[record_size];  // holds a line feed, unless the file holds no records
    ssize_t n = pread(fd, chunk, sizeof chunk, middle);
    const void *line_feed = n > 0 ? memchr(chunk, '\n', static_cast<size_t>(n)) : nullptr;
    state.log_generation_start =
        line_feed != nullptr ? middle + (static_cast<const char *>(line_feed) - chunk) + 1 : size;
    return drop_previous_generation_locked(size);
}

// Whether the current file is still the one at its name.
bool still_at_name(const char *current) {
    return path_names_file(current, state.log_dev, state.log_ino);
}

// Closes fd if it is still the file dev and ino name: the program may have
// closed it behind our back and reused the number.
void close_if_same(int fd, dev_t dev, ino_t ino) {
    file_facts st;
    if (query_file(fd, &st) == 0 && st.dev == dev && st.ino == ino) close(fd);
}

// The current file could not be renamed and another thread rotates: it is
// set aside, holding what its thread's .1.txt would (a file set aside
// before is let go: its records stay on disk, as a .1.txt's do).
void set_aside_current_locked() {
    close_set_aside_locked();
    state.aside = {.fd = state.log_stream.load(memory_order_relaxed),
                   .dev = state.log_dev,
                   .ino = state.log_ino,
                   .pid = state.pid,
                   .tid = state.log_tid,
                   .live_start = state.log_live_start};
    state.log_stream = -1;
}

// Starts the current file of thread tid: the one set aside for it, if any,
// whose records then count as the previous generation; else a new one.
off_t start_current_file_locked(long tid) {
    int old = state.log_stream.load(memory_order_relaxed);
    if (old >= 0) close(old);
    state.log_stream = -1;
    set_aside_file aside = state.aside;
    bool for_tid = aside.fd >= 0 && aside.pid == state.pid && aside.tid == tid;
    off_t size = for_tid ? size_if_same_file(aside.fd, aside.dev, aside.ino) : -1;
    if (size < 0) {
        if (for_tid) close_set_aside_locked();  // deleted meanwhile, or its descriptor lost
        return open_current_file_locked(tid) == 0 ? 0 : -1;
    }
    state.aside.fd = -1;
    name_current_file_locked(tid);
    state.log_stream = aside.fd;
    state.log_dev = aside.dev;
    state.log_ino = aside.ino;
    state.log_live_start = aside.live_start;
    state.log_generation_start = size;
    state.rotation_blocked = 1;  // said already
    return size;
}

}  // namespace

// Readers on the device may have 32-bit file offsets: there no file grows
// past 2 GiB.
constexpr off_t readers_bound = sizeof(long) == 4 || sizeof(off_t) == 4
                                    ? static_cast<off_t>(INT32_MAX)
                                    : static_cast<off_t>(INT64_MAX);

off_t file_size_bound() {
    struct {
        unsigned long current;
        unsigned long maximum;
    } limit;  // the kernel's struct rlimit
#if defined(SYS_ugetrlimit)
    constexpr long number = SYS_ugetrlimit;  // the only one of 32-bit ARM EABI
#else
    constexpr long number = SYS_getrlimit;
#endif
    if (sys_call(number, RLIMIT_FSIZE, reinterpret_cast<long>(&limit)) == 0 &&
        limit.current < static_cast<unsigned long>(readers_bound))
        return static_cast<off_t>(limit.current);
    return readers_bound;
}

void close_set_aside_locked() {
    if (state.aside.fd >= 0) close_if_same(state.aside.fd, state.aside.dev, state.aside.ino);
    state.aside.fd = -1;
}

off_t rotate_locked(long tid, off_t size) {
    // The parent's files are not ours to rotate: asked again before each
    // change of a file, as a signal handler may fork between any two.
    if (!call_is_ours()) return -1;
    no_cancel hold;  // close, open and fallocate are cancellation points
    // The file-size limit may have changed since the file was opened.
    state.log_size_bound = file_size_bound();
    if (state.log_generation_start > state.log_live_start)
        size = drop_previous_generation_locked(size);
    char previous[path_size];
    char current[path_size];
    file_path_locked(previous, previous_suffix);
    file_path_locked(current, current_suffix);
    // Another writer of the file (a second copy of the library in this
    // process) may have rotated it already: it is the previous file then,
    // and is neither removed nor renamed; the new file is started, or joined
    // if that writer's is there.
    if (!still_at_name(current)) {
        off_t started = start_current_file_locked(tid);
        if (started != 0) return started;
        off_t joined = size_if_same_file(state.log_stream, state.log_dev, state.log_ino);
        return joined > 0 ? joined : 0;  // empty, unless another writer's
    }
    if (!call_is_ours()) return -1;
    (void)unlink(previous);  // there is none before the first rotation
    if (!call_is_ours()) return -1;
    if (rename(current, previous) != 0 && errno != ENOENT) {
        if (!state.rotation_blocked) note_locked(note_kind::cannot_rotate, errno);
        state.rotation_blocked = 1;
        // Another thread's rotation starts that thread's own file, as a
        // working rotation does; this one keeps its newest generation.
        if (tid != state.log_tid) {
            set_aside_current_locked();
            return start_current_file_locked(tid);
        }
        // Kept under its own name (a later open of that name may truncate
        // it, or be refused), and bounded in place from now on.
        state.log_generation_start = size;
        if (size + record_size > state.log_size_bound) size = split_generation_locked(size);
        return size;
    }
    return start_current_file_locked(tid);
}

}  // namespace trelvo
