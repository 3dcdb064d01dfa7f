/* SPDX-License-Identifier: MIT */
#ifndef TRELVO_TESTS_FAKE_CLOCK_H
#define TRELVO_TESTS_FAKE_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* While `on`, gettimeofday reports this time.  Off, it reports the real
 * time, after sleeping stall_ms milliseconds once if that is set, and after
 * calling `hook` once if that is set: the library reads the clock with its
 * lock held, just before it writes. */
struct fake_clock {
    int on;
    long long seconds;
    long micros;
    int stall_ms;
    void (*hook)(void);
};
extern struct fake_clock fake_clock;

#ifdef __cplusplus
}
#endif

#endif
