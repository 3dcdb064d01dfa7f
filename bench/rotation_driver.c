/* SPDX-License-Identifier: MIT */
/*
 * Times the call that rotates, at the default 1 MiB limit: with a working
 * rename, and with the rename blocked (a directory at the previous name), so
 * that the file is cut in place.  Every record has the same length, so the
 * calls that rotate are known in advance: every g-th, g the records that
 * first make a generation larger than the limit.
 *
 * usage: rotation_driver rename|blocked ROTATIONS
 * prints: rotating_ms=<median> rotating_max_ms=<max> other_us=<median>
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "trelvo.h"

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    int blocked = strcmp(argv[1], "blocked") == 0;
    int rotations = atoi(argv[2]);
    if (rotations < 1 || rotations > 1000) return 2;
    char header[128], path[128];
    // The main thread's file; its ids as the record header shows them.
    int header_len = snprintf(header, sizeof header, "0123456789.012345 pid:%d tid:%d bench: ",
                              (int)getpid(), (int)getpid());
    snprintf(path, sizeof path, "/tmp/trelvo_pid%d_tid%d.1.txt", (int)getpid(), (int)getpid());
    if (blocked && mkdir(path, 0755) != 0) return 1;
    const char *message = "a record of a fixed length, as the rotation benchmark needs it";
    long length = header_len + (long)strlen(message) + 1;
    long per_generation = 1048576 / length + 1;
    long calls = per_generation * (rotations + 1);
    double *rotating = calloc((size_t)rotations, sizeof *rotating);
    double *other = calloc((size_t)calls, sizeof *other);
    if (rotating == NULL || other == NULL) return 1;
    int r = 0;
    long o = 0;
    for (long i = 0; i < calls; ++i) {
        double start = now_us();
        if (trelvo_call("bench", "%s", message) != 0) return 1;
        double took = now_us() - start;
        if (i > 0 && i % per_generation == 0 && r < rotations)
            rotating[r++] = took;
        else
            other[o++] = took;
    }
    qsort(rotating, (size_t)r, sizeof *rotating, by_value);
    qsort(other, (size_t)o, sizeof *other, by_value);
    printf("rotating_ms=%.3f rotating_max_ms=%.3f other_us=%.2f\n", rotating[r / 2] / 1e3,
           rotating[r - 1] / 1e3, other[o / 2]);
    return 0;
}
