// SPDX-License-Identifier: MIT
// Size-based rotation: <base>.2.txt becomes <base>.1.txt once it has grown
// past the limit, and a new <base>.2.txt is started.
#include <errno.h>
#include <stdio.h>  // perror, rename
#include <sys/stat.h>
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {
namespace {

off_t rotate_locked(off_t size) {
    if (!call_is_ours_locked()) return -1;  // the parent's files are not ours to rotate
    char previous[path_size];
    char current[path_size];
    file_path_locked(previous, previous_suffix);
    file_path_locked(current, current_suffix);
    (void)unlink(previous);  // there is none before the first rotation
    if (rename(current, previous) != 0 && errno != ENOENT) {
        // Something is in the way of the previous name (another user's
        // stale file, a directory).  The current file still holds records:
        // keep appending to it, under its own name, rather than leave it
        // behind where a later open of that name would truncate it.
        return size;
    }
    close(state.log_stream);
    state.log_stream = -1;
    if (open_current_file_locked(&size) != 0) return -1;
    return size;
}

}  // namespace

off_t prepare_current_file_locked() {
    if (state.log_stream < 0) return -1;  // a reopen failed; nothing is written again
    struct stat st;
    bool ok = fstat(state.log_stream, &st) == 0;
    if (ok && (st.st_dev != state.log_dev || st.st_ino != state.log_ino)) {
        // The descriptor was closed behind our back and now names another
        // file: writing there would damage someone else's data.
        ok = false;
        errno = EBADF;
    }
    if (!ok) {
        perror("cannof fstat trelvo file");
        return -1;
    }
    if (st.st_size <= static_cast<off_t>(state.log_size_limit)) return st.st_size;
    return rotate_locked(st.st_size);
}

}  // namespace trelvo
