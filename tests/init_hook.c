/* SPDX-License-Identifier: MIT */
/* Replaces the C library's geteuid and unlink for the library under test (a
 * definition in the program comes first in symbol lookup), to act inside its
 * open and its rotation. */
#include "init_hook.h"

#include <sys/syscall.h>
#include <unistd.h>

void (*geteuid_hook)(void);

uid_t geteuid(void) {
    void (*hook)(void) = __atomic_exchange_n(&geteuid_hook, 0, __ATOMIC_RELAXED);
    if (hook) hook();
#ifdef SYS_geteuid32
    return (uid_t)syscall(SYS_geteuid32);
#else
    return (uid_t)syscall(SYS_geteuid);
#endif
}

void (*unlink_hook)(void);

int unlink(const char *path) {
    void (*hook)(void) = __atomic_exchange_n(&unlink_hook, 0, __ATOMIC_RELAXED);
    if (hook) hook();
    return (int)syscall(SYS_unlink, path);
}
