/* SPDX-License-Identifier: MIT */
#ifndef TRELVO_TESTS_FAKE_CLOCK_H
#define TRELVO_TESTS_FAKE_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* While `on`, gettimeofday reports this time. */
struct fake_clock {
    int on;
    long long seconds;
    long micros;
};
extern struct fake_clock fake_clock;

#ifdef __cplusplus
}
#endif

#endif
