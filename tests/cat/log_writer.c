// SPDX-License-Identifier: MIT
/* Writes records through the library from several processes and threads,
 * for trelvo-cat's tests and benchmark.
 *
 * usage: log_writer PROCESSES THREADS RECORDS LIMIT [PERIOD_US [TAG [PAD]]]
 *
 * Each of PROCESSES forked processes sets the rotation limit to LIMIT bytes
 * and runs THREADS threads; each thread writes RECORDS records
 * "w<process>.<thread> <n>" (n from 0) and PAD characters more, one every
 * PERIOD_US microseconds on a fixed schedule (0: as fast as it can).  Every
 * fifth message holds an inner line feed.  With LOG_WRITER_BLOCKED set,
 * each thread first puts a directory at the previous name of its own file,
 * so that no rotation can rename it.  With LOG_WRITER_PACE naming a file
 * that holds a native int, a thread writes record n only once n is at most
 * that int (the test raises it as the reader shows records), so that a
 * reader on a slow machine is never outrun.  Exits 0 when every call
 * succeeded. */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "trelvo.h"

static int records;
static long period_us;
static const char *tag = "gen";
static int pad;
static const char padding[] = "................................................................";
static int process_index;
static _Atomic int *pace;  // the highest record number a thread may write

// Waits until record n may be written; 0, or -1 when the test stopped raising
// the pace for 10 minutes (it went away).
static int wait_for_pace(int n) {
    for (long i = 0; pace != NULL && n > atomic_load_explicit(pace, memory_order_acquire); ++i) {
        if (i == 600 * 1000) return -1;
        struct timespec tick = {0, 1000000L};
        nanosleep(&tick, NULL);
    }
    return 0;
}

static void *run(void *arg) {
    long thread_index = (long)arg;
    long failed = 0;
    if (getenv("LOG_WRITER_BLOCKED") != NULL) {
        char previous[128];
        snprintf(previous, sizeof previous, "/tmp/trelvo_pid%d_tid%ld.1.txt", (int)getpid(),
                 (long)syscall(SYS_gettid));
        if (mkdir(previous, 0755) != 0) return (void *)1L;
    }
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int n = 0; n < records; ++n) {
        if (wait_for_pace(n) != 0) return (void *)1L;
        int rc = n % 5 == 4 ? trelvo_call(tag, "w%d.%ld %d\nsecond line of %d%.*s", process_index,
                                          thread_index, n, n, pad, padding)
                            : trelvo_call(tag, "w%d.%ld %d%.*s", process_index, thread_index, n,
                                          pad, padding);
        if (rc != 0) ++failed;
        if (period_us > 0) {
            due.tv_nsec += period_us * 1000;
            while (due.tv_nsec >= 1000000000) {
                due.tv_nsec -= 1000000000;
                ++due.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
            }
        }
    }
    return (void *)failed;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s PROCESSES THREADS RECORDS LIMIT [PERIOD_US [TAG [PAD]]]\n",
                argv[0]);
        return 2;
    }
    int processes = atoi(argv[1]);
    int threads = atoi(argv[2]);
    records = atoi(argv[3]);
    int limit = atoi(argv[4]);
    if (argc > 5) period_us = atol(argv[5]);
    if (argc > 6) tag = argv[6];
    if (argc > 7) pad = atoi(argv[7]);
    if (pad > (int)sizeof padding - 1) pad = (int)sizeof padding - 1;
    const char *pace_path = getenv("LOG_WRITER_PACE");
    if (pace_path != NULL) {
        int fd = open(pace_path, O_RDONLY);
        void *map = fd >= 0 ? mmap(NULL, sizeof(int), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (map == MAP_FAILED) return 1;
        pace = map;
        close(fd);
    }
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid > 0) continue;
        process_index = p;
        if (trelvo_filesize(limit) != 0) _exit(1);
        pthread_t ids[64];
        if (threads > 64) threads = 64;
        for (long t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, run, (void *)t);
        long failed = 0;
        for (int t = 0; t < threads; ++t) {
            void *r;
            pthread_join(ids[t], &r);
            failed += (long)r;
        }
        _exit(failed == 0 ? 0 : 1);
    }
    int status = 0;
    for (int p = 0; p < processes; ++p) {
        int st;
        if (wait(&st) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
    return status;
}
