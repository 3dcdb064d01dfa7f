// SPDX-License-Identifier: MIT
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace trelvo_cat {
namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer (it is then refused
// by the type check); it changes nothing for a regular file.
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int checked(int fd, struct stat *st, bool one_link) {
    if (fd < 0) return -1;
    int err = 0;
    if (fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode) || (one_link && st->st_nlink > 1))
        err = EINVAL;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

int open_log_in_directory(int dir_fd, const char *name, struct stat *st) {
    // Look before opening: opening a device could have effects of its own.
    // The descriptor's own fstat below is what counts.
    if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // The library never makes a second link; one to another user's file
    // must not have a root-run reader print it.
    if (!S_ISREG(st->st_mode) || st->st_nlink > 1) {
        errno = EINVAL;
        return -1;
    }
    return checked(openat(dir_fd, name, read_flags), st, true);
}

int open_log_file(const std::string &path, struct stat *st) {
    if (lstat(path.c_str(), st) != 0) return -1;
    if (S_ISLNK(st->st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path.c_str(), read_flags);
    if (fd < 0 && errno == ELOOP) return -1;  // replaced by a link meanwhile
    return checked(fd, st, false);
}

int open_log_directory(const std::string &path, struct stat *st) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string join_path(const std::string &dir, const char *name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace trelvo_cat
