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
 * so that no rotation can rename it.  Exits 0 when every call succeeded. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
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
