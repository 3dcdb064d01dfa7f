// SPDX-License-Identifier: MIT
// Built with TRELVO_GLIBC_COMPAT only: the calls that today's headers bind
// to versions newer than GLIBC_2.4, bound to their 2.4 versions so that the
// library loads on any ARM EABI glibc.  The linker sends the library's calls
// of fcntl and pthread_testcancel here (--wrap).  (The size
// and identity of a file come from the fstat64 system call itself, with no
// C library function.)  Empty in any other build,
// so that a build of all of src/*.cpp (the fuzzer's) is not affected.
#if TRELVO_GLIBC_COMPAT
#include <fcntl.h>
#include <pthread.h>

// fcntl@GLIBC_2.28 differs from the 2.4 one only for the record-lock
// commands, which the library does not use.
__asm__(".symver fcntl, fcntl@GLIBC_2.4");

// libpthread's before 2.34, kept in libc after.
__asm__(".symver pthread_testcancel, pthread_testcancel@GLIBC_2.4");

// Only F_DUPFD_CLOEXEC, F_GETFL and F_SETFL, whose argument is an int or none.
extern "C" int __wrap_fcntl(int fd, int cmd, int arg) {
    return fcntl(fd, cmd, arg);
}

extern "C" void __wrap_pthread_testcancel(void) {
    pthread_testcancel();
}

#endif  // TRELVO_GLIBC_COMPAT
