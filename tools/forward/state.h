// SPDX-License-Identifier: MIT
// Where the forwarder stands in each file, kept across restarts.
#ifndef TRELVO_TOOLS_FORWARD_STATE_H
#define TRELVO_TOOLS_FORWARD_STATE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_fwd {

// What a file's first bytes were: the identity of a file can come back with
// other contents (a fresh tmpfs after a reboot hands out the same inode
// numbers), its first record cannot.  length 0: not known.
struct fingerprint {
    static constexpr size_t span = 64;  // bytes looked at: a record's header and more
    uint32_t length = 0;                // bytes it covers, at most span
    uint64_t hash = 0;                  // FNV-1a of those bytes
    bool known() const { return length != 0; }
    bool operator==(const fingerprint &) const = default;
};

// The fingerprint of a file that begins with `head` (at most span bytes are
// used).  Fewer than span bytes are taken only up to their last line feed,
// so that a record still being written is not part of it.
fingerprint fingerprint_of(std::string_view head);

// A file by identity, and the offset just past its last record known to
// have arrived.  The name is the one it had when last seen (for people
// reading the file; resuming goes by device, inode and fingerprint).
struct file_position {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t offset = 0;
    std::string name;
    fingerprint first;  // not known in the states of earlier versions
};

// Reads the state file.  A file that does not exist is an empty state;
// false, with `error` set, when it exists but cannot be read, is not a
// state file, or is no regular file of this user's (another user may have
// planted it, or a symbolic link, where the directory is shared).
bool read_state(const std::string &path, std::vector<file_position> &out, std::string &error);

// Replaces the state file atomically: a new file of a random name beside
// it, created exclusively (never a file or link someone put there), synced,
// then renamed over it, then the directory synced.  A missing directory is
// created (mode 0700).  False, with `error` set, when that fails (the old
// state is then still in place).
bool write_state(const std::string &path, const std::vector<file_position> &positions,
                 std::string &error);

}  // namespace trelvo_fwd

#endif
