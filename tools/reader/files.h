// SPDX-License-Identifier: MIT
// Opening log files safely: /tmp is shared, so whatever another user planted
// there (a symbolic link, a FIFO, a hard link to someone else's file) must
// neither be read nor block the reader.
#ifndef TRELVO_CAT_FILES_H
#define TRELVO_CAT_FILES_H

#include <sys/stat.h>

#include <string>

namespace trelvo_cat {

// Opens name in the directory dir_fd for reading when it is a regular file
// with at most one link, not following a symbolic link; returns the
// descriptor and its fstat in *st, or -1 (errno set; EINVAL for anything but
// such a file).
int open_log_in_directory(int dir_fd, const char *name, struct stat *st);

// Opens a file operand: a regular file, not through a symbolic link (ELOOP)
// and nothing else (EINVAL).
int open_log_file(const std::string &path, struct stat *st);

// Opens a directory operand (the user named it: a link to it is followed).
int open_log_directory(const std::string &path, struct stat *st);

// path + "/" + name, without doubling a trailing slash.
std::string join_path(const std::string &dir, const char *name);

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_FILES_H
