/* SPDX-License-Identifier: MIT */
/* Replaces the C library's gettimeofday for the library under test: a
 * definition in the program comes first in symbol lookup. */
#include "fake_clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct fake_clock fake_clock;

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    (void)tz;
    if (fake_clock.on) {
        tv->tv_sec = (time_t)fake_clock.seconds;
        tv->tv_usec = fake_clock.micros;
        return 0;
    }
    int stall_ms = __atomic_exchange_n(&fake_clock.stall_ms, 0, __ATOMIC_RELAXED);
    if (stall_ms > 0) usleep((useconds_t)stall_ms * 1000);
    void (*hook)(void) = __atomic_exchange_n(&fake_clock.hook, 0, __ATOMIC_RELAXED);
    if (hook) hook();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}
