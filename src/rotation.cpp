// SPDX-License-Identifier: MIT
// Size-based rotation: <base>.2.txt becomes <base>.1.txt once it has grown
// past the limit, and a new <base>.2.txt is started.
#include <errno.h>
#include <stdio.h>  // rename
#include <unistd.h>

#include "trelvo_internal.h"

namespace trelvo {

off_t rotate_locked(long tid, off_t size) {
    if (!call_is_ours()) return -1;  // the parent's files are not ours to rotate
    no_cancel hold;                  // close and open are cancellation points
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
    if (open_current_file_locked(tid) != 0) return -1;
    return 0;  // the new file is empty
}

}  // namespace trelvo
