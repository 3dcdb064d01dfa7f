// SPDX-License-Identifier: MIT
// The state file: a first line naming the format, then one line per file,
// "DEVICE INODE OFFSET FINGERPRINT NAME" (FINGERPRINT "LENGTH:HASH" in hex,
// or "-"); format 1, still read, had no FINGERPRINT.
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trelvo_fwd {
namespace {

constexpr const char *first_line_v1 = "trelvo-forward-state 1";
constexpr const char *first_line = "trelvo-forward-state 2";

bool parse_u64(const char *&p, uint64_t &v, int base = 10) {
    auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (digit(*p) < 0) return false;
    v = 0;
    for (int d; (d = digit(*p)) >= 0; ++p) {
        auto u = static_cast<uint64_t>(d);
        if (v > (UINT64_MAX - u) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + u;
    }
    return true;
}

bool parse_fingerprint(const char *&p, fingerprint &f) {
    if (*p == '-') {
        ++p;
        f = {};
        return true;
    }
    uint64_t length;
    if (!parse_u64(p, length) || length == 0 || length > fingerprint::span || *p++ != ':')
        return false;
    f.length = static_cast<uint32_t>(length);
    return parse_u64(p, f.hash, 16);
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

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates the directory and those above it that are missing, each 0700 and
// owned by whoever runs this.  False with errno set when one cannot be made.
bool make_directories(const std::string &dir) {
    for (size_t end = 1; end <= dir.size(); ++end) {
        if (end != dir.size() && dir[end] != '/') continue;
        std::string part = dir.substr(0, end);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A new file beside `path`, of a name no one can have guessed, created
// exclusively: never a file or link that was there before.  -1 with errno set.
int create_temp(const std::string &path, std::string &temp) {
    temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make_directories(directory_of(path))) {
        temp = path + ".XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
    }
    return fd;
}

// Reads the whole state file, refusing what this user did not write.
bool read_own_file(const std::string &path, std::string &text, bool &missing, std::string &error) {
    missing = false;
    // Not through a link, and never blocking on a planted FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return true;
        }
        error = path + ": " + (errno == ELOOP ? "is a symbolic link" : strerror(errno));
        return false;
    }
    struct stat st;
    std::string refused;
    if (fstat(fd, &st) != 0) {
        refused = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = "is no regular file";
    } else if (st.st_uid != geteuid()) {
        refused = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (!refused.empty()) {
        error = path + ": " + refused;
        close(fd);
        return false;
    }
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
    return true;
}

}  // namespace

fingerprint fingerprint_of(std::string_view head) {
    if (head.size() > fingerprint::span) head = head.substr(0, fingerprint::span);
    if (head.size() < fingerprint::span) head = head.substr(0, head.rfind('\n') + 1);
    fingerprint f;
    if (head.empty()) return f;
    f.length = static_cast<uint32_t>(head.size());
    f.hash = 0xcbf29ce484222325ull;
    for (char c : head) f.hash = (f.hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return f;
}

bool read_state(const std::string &path, std::vector<file_position> &out, std::string &error) {
    out.clear();
    std::string text;
    bool missing;
    if (!read_own_file(path, text, missing, error)) return false;
    if (missing) return true;
    size_t line_no = 0;
    bool with_fingerprints = true;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            error = path + ": not a forwarder state file (line " + std::to_string(line_no + 1) +
                    " has no end)";
            return false;
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line_no++ == 0) {
            with_fingerprints = line == first_line;
            if (!with_fingerprints && line != first_line_v1) {
                error = path + ": not a forwarder state file";
                return false;
            }
            continue;
        }
        file_position fp;
        const char *p = line.c_str();
        if (!parse_u64(p, fp.device) || *p++ != ' ' || !parse_u64(p, fp.inode) || *p++ != ' ' ||
            !parse_u64(p, fp.offset) || *p++ != ' ' ||
            (with_fingerprints && (!parse_fingerprint(p, fp.first) || *p++ != ' '))) {
            error = path + ": not a forwarder state file (line " + std::to_string(line_no) + ")";
            return false;
        }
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
    char num[112];
    for (const file_position &fp : positions) {
        int n = snprintf(num, sizeof num, "%" PRIu64 " %" PRIu64 " %" PRIu64 " ", fp.device,
                         fp.inode, fp.offset);
        if (fp.first.known())
            snprintf(num + n, sizeof num - static_cast<size_t>(n), "%" PRIu32 ":%016" PRIx64 " ",
                     fp.first.length, fp.first.hash);
        else
            snprintf(num + n, sizeof num - static_cast<size_t>(n), "- ");
        text += num;
        // A name is for reading only; a line feed in it would end the line.
        for (char c : fp.name) text += c == '\n' ? '?' : c;
        text += '\n';
    }
    std::string temp;
    int fd = create_temp(path, temp);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = write_all(fd, text) && fsync(fd) == 0;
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
    int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace trelvo_fwd
