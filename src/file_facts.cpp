// SPDX-License-Identifier: MIT
// The facts about an open file that the library needs (identity, type,
// links, owner, size).  On 32-bit ARM glibc's fstat makes a statx call and
// converts its result field by field, which costs more than the rest of the
// size check before a record; the kernel's fstat64 returns what is needed
// directly.  Elsewhere the C library's fstat is a plain system call already.
// Kept apart: the kernel's struct stat clashes with the C library's.
#if defined(__arm__)
#if __has_include(<asm/stat.h>)
#include <asm/stat.h>
#define TRELVO_KERNEL_STAT64 stat64
#endif
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <sys/stat.h>
#include <sys/syscall.h>
#endif

#include "trelvo_internal.h"

namespace trelvo {
namespace {

#if defined(__arm__)
#if !defined(TRELVO_KERNEL_STAT64)
// The kernel's struct stat64 of 32-bit ARM, for toolchains without the
// kernel's headers (musl's need not have them).
struct arm_stat64 {
    unsigned long long st_dev;
    unsigned char pad0[4];
    unsigned long st_ino32;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long long st_rdev;
    unsigned char pad3[4];
    long long st_size;
    unsigned long st_blksize;
    unsigned long long st_blocks;
    unsigned long st_atime, st_atime_nsec;
    unsigned long st_mtime, st_mtime_nsec;
    unsigned long st_ctime, st_ctime_nsec;
    unsigned long long st_ino;
};
static_assert(sizeof(arm_stat64) == 104, "the kernel's layout");
#define TRELVO_KERNEL_STAT64 arm_stat64
#endif
using kernel_stat =
    struct TRELVO_KERNEL_STAT64;  // the 64-bit sizes, with no conversion by the C library
constexpr long fstat_number = SYS_fstat64;
#else
using kernel_stat = struct stat;
constexpr long fstat_number = SYS_fstat;
#endif

// fstat as a direct system call: 0, or -1 with errno set.
inline int fstat_direct(int fd, kernel_stat *st) {
    long rc = sys_call(fstat_number, fd, reinterpret_cast<long>(st));
    if (rc >= 0) return 0;
    errno = static_cast<int>(-rc);
    return -1;
}

}  // namespace

int query_file(int fd, file_facts *facts) {
    kernel_stat st;
    if (fstat_direct(fd, &st) != 0) return -1;
    facts->dev = static_cast<dev_t>(st.st_dev);
    facts->ino = static_cast<ino_t>(st.st_ino);
    facts->mode = static_cast<mode_t>(st.st_mode);
    facts->nlink = static_cast<nlink_t>(st.st_nlink);
    facts->uid = static_cast<uid_t>(st.st_uid);
    facts->size = static_cast<off_t>(st.st_size);
#if defined(__arm__)
    int64_t nanoseconds = static_cast<int64_t>(st.st_mtime_nsec);
#else
    int64_t nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
#endif
    facts->mtime_ns = static_cast<int64_t>(st.st_mtime) * 1000000000 + nanoseconds;
    return 0;
}

bool path_names_file(const char *path, dev_t dev, ino_t ino) {
    kernel_stat st;
#if defined(__arm__)
    // The C library's stat is newer than the oldest glibc the library loads on.
    if (sys_call(SYS_stat64, reinterpret_cast<long>(path), reinterpret_cast<long>(&st)) != 0)
        return false;
#else
    if (stat(path, &st) != 0) return false;
#endif
    return static_cast<dev_t>(st.st_dev) == dev && static_cast<ino_t>(st.st_ino) == ino;
}

off_t size_if_same_file(int fd, dev_t dev, ino_t ino) {
    kernel_stat st;
    if (fstat_direct(fd, &st) != 0) return -1;
    if (static_cast<dev_t>(st.st_dev) != dev || static_cast<ino_t>(st.st_ino) != ino) {
        errno = EBADF;
        return -1;
    }
    if (st.st_nlink == 0) {
        errno = ENOENT;
        return -1;
    }
    return static_cast<off_t>(st.st_size);
}

}  // namespace trelvo
