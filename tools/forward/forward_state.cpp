// SPDX-License-Identifier: MIT
// The state file: a first line naming the format, then one line per file,
// "DEVICE INODE OFFSET NAME".
#include "forward_state.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trelvo_fwd {
namespace {

// Loads and saves the forwarder's per-file positions as a small text file. Reading takes the whole
// file into memory and then checks it line by line, refusing it at the first line that does not
// fit. Writing builds the full text first, puts it in a temporary file beside the target and
// renames that over the old one, so a failed write leaves the previous state in place.
constexpr const char *first_line = "trelvo-forward-state 1";

// Moves p past the digits and leaves it on the first other character, for the caller to check. The
// test before the multiplication stops overflow: after 1844674407370955161 a 5 still fits, a 6 is
// refused.
bool parse_u64(const char *&p, uint64_t &v) {
    if (*p < '0' || *p > '9') return false;
    v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    return true;
}

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// "/state" gives "/", and a bare "state" gives ".", so the result can be opened in either case.
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool read_state(const std::string &path, std::vector<file_position> &out, std::string &error) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is a valid start: success with no positions.
        if (errno == ENOENT) return true;
        error = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (r == 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    size_t line_no = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // Every line is written with its line feed, so a last line without one means the file was
        // cut short.
        if (end == std::string::npos) {
            error = path + ": not a forwarder state file (line " + std::to_string(line_no + 1) +
                    " has no end)";
            return false;
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line_no++ == 0) {
            if (line != first_line) {
                error = path + ": not a forwarder state file";
                return false;
            }
            continue;
        }
        file_position fp;
        const char *p = line.c_str();
        if (!parse_u64(p, fp.device) || *p++ != ' ' || !parse_u64(p, fp.inode) || *p++ != ' ' ||
            !parse_u64(p, fp.offset) || *p++ != ' ') {
            error = path + ": not a forwarder state file (line " + std::to_string(line_no) + ")";
            return false;
        }
        // The name is the rest of the line, so it may contain spaces.
        fp.name = p;
        out.push_back(std::move(fp));
    }
    if (line_no == 0) {
        error = path + ": not a forwarder state file (empty)";
        return false;
    }
    return true;
}

bool write_state(const std::string &path, const std::vector<file_position> &positions,
                 std::string &error) {
    std::string text = first_line;
    text += '\n';
    // Three numbers of at most 20 digits, three spaces and the terminator need 64 bytes.
    char num[72];
    for (const file_position &fp : positions) {
        snprintf(num, sizeof num, "%" PRIu64 " %" PRIu64 " %" PRIu64 " ", fp.device, fp.inode,
                 fp.offset);
        text += num;
        // A name is for reading only; a line feed in it would end the line.
        for (char c : fp.name) text += c == '\n' ? '?' : c;
        text += '\n';
    }
    std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = temp + ": " + strerror(errno);
        return false;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    // Kept now because close() and unlink() may change errno.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        if (ok) saved = errno;
        error = path + ": " + strerror(saved);
        unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable; failure here is not reported, as the
    // new state is already in place.
    int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace trelvo_fwd
