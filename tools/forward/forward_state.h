// SPDX-License-Identifier: MIT
// Where the forwarder stands in each file, kept across restarts.
#ifndef TRELVO_TOOLS_FORWARD_STATE_H
#define TRELVO_TOOLS_FORWARD_STATE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trelvo_fwd {

// A file by identity, and the offset just past its last record known to
// have arrived.  The name is the one it had when last seen (for people
// reading the file; resuming goes by device and inode).
struct file_position {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t offset = 0;
    std::string name;
};

// Reads the state file.  A file that does not exist is an empty state;
// false, with `error` set, when it exists but cannot be read or is not a
// state file.
bool read_state(const std::string &path, std::vector<file_position> &out, std::string &error);

// Replaces the state file atomically: a new file beside it, synced, then
// renamed over it, then the directory synced.  False, with `error` set,
// when that fails (the old state is then still in place).
bool write_state(const std::string &path, const std::vector<file_position> &positions,
                 std::string &error);

}  // namespace trelvo_fwd

#endif
