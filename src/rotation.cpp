// SPDX-License-Identifier: MIT
// Size-based rotation: <base>.2.txt becomes <base>.1.txt once it has grown
// past the limit, and a new <base>.2.txt is started.
//
// When the rename is refused (something in the way of the previous name: a
// directory, another user's file; or a current file that is no longer ours
// to rename, after a privilege drop in the sticky /tmp), the current file
// stands in for both: it keeps the previous generation in front of the
// newest one, and when the newest outgrows the limit the previous one is cut
// off its front, in place.  So the file holds at most twice the limit plus
// two records, and what is lost is what a working rotation would lose.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // rename
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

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

// Drops the previous generation from the front of a current file that could
// not be renamed; returns the size left, the newest generation's.
off_t drop_previous_generation_locked(off_t size) {
    int fd = state.log_stream.load(memory_order_relaxed);
    off_t from = state.log_generation_start;
    state.log_generation_start = 0;
    if (drop_front(fd, from, size)) return size - from;
    // The bound holds even so, at the cost of the newest records too.
    return ftruncate(fd, 0) == 0 ? 0 : size;
}

// Whether the current file is still the one at its name.
bool still_at_name(const char *current) {
    return path_names_file(current, state.log_dev, state.log_ino);
}

}  // namespace

off_t rotate_locked(long tid, off_t size) {
    // The parent's files are not ours to rotate: asked again before each
    // change of a file, as a signal handler may fork between any two.
    if (!call_is_ours()) return -1;
    no_cancel hold;  // close and open are cancellation points
    if (state.log_generation_start > 0) size = drop_previous_generation_locked(size);
    char previous[path_size];
    char current[path_size];
    file_path_locked(previous, previous_suffix);
    file_path_locked(current, current_suffix);
    // Another writer of the file (a second copy of the library in this
    // process) may have rotated it already: it is the previous file then,
    // and is neither removed nor renamed; the new file is started, or joined
    // if that writer's is there.
    if (still_at_name(current)) {
        if (!call_is_ours()) return -1;
        (void)unlink(previous);  // there is none before the first rotation
        if (!call_is_ours()) return -1;
        if (rename(current, previous) != 0 && errno != ENOENT) {
            // Kept under its own name, whichever thread rotates (a later open of
            // that name would truncate it), and bounded in place from now on.
            if (!state.rotation_blocked) note_locked(note_kind::cannot_rotate, errno);
            state.rotation_blocked = 1;
            state.log_generation_start = size;
            return size;
        }
    }
    close(state.log_stream);
    state.log_stream = -1;
    if (open_current_file_locked(tid) != 0) return -1;
    off_t joined = size_if_same_file(state.log_stream, state.log_dev, state.log_ino);
    return joined > 0 ? joined : 0;  // empty, unless another writer's
}

}  // namespace trelvo
