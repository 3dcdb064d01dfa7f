/* SPDX-License-Identifier: MIT */
/*
 * Writes records through trelvo from several processes of several threads
 * at a fixed total rate, each record naming itself ("p<P> t<T> n<N>") so a
 * collector's output can be checked for every record exactly once.
 *
 * usage: trelvo_forward_load PROCESSES THREADS RATE SECONDS LIMIT
 *   RATE   records per second, all threads together
 *   LIMIT  the rotation limit in bytes
 * Prints the number of records written; exits 1 when a call failed.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "trelvo.h"

static int process_index, threads;
static long per_thread;
static long period_ns;

static void *write_records(void *arg) {
    long t = (long)arg;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long n = 0; n < per_thread; ++n) {
        if (trelvo_call("load", "p%d t%ld n%ld", process_index, t, n) != 0) return (void *)1;
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
    return NULL;
}

static int run_process(int limit) {
    if (trelvo_filesize(limit) != 0) return 1;
    pthread_t tids[64];
    for (long t = 0; t < threads; ++t)
        if (pthread_create(&tids[t], NULL, write_records, (void *)t) != 0) return 1;
    int failed = 0;
    for (int t = 0; t < threads; ++t) {
        void *r;
        pthread_join(tids[t], &r);
        failed |= r != NULL;
    }
    return failed;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PROCESSES THREADS RATE SECONDS LIMIT\n", argv[0]);
        return 2;
    }
    int processes = atoi(argv[1]);
    threads = atoi(argv[2]);
    double rate = atof(argv[3]), seconds = atof(argv[4]);
    int limit = atoi(argv[5]);
    if (processes < 1 || processes > 64 || threads < 1 || threads > 64 || rate <= 0 || seconds <= 0)
        return 2;
    double per_thread_rate = rate / (processes * threads);
    per_thread = (long)(per_thread_rate * seconds + 0.5);
    period_ns = (long)(1e9 / per_thread_rate);
    pid_t pids[64];
    for (int p = 0; p < processes; ++p) {
        pids[p] = fork();
        if (pids[p] < 0) return 1;
        if (pids[p] == 0) {
            process_index = p;
            _exit(run_process(limit));
        }
    }
    int failed = 0;
    for (int p = 0; p < processes; ++p) {
        int st;
        if (waitpid(pids[p], &st, 0) != pids[p] || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            failed = 1;
    }
    printf("%ld\n", per_thread * processes * threads);
    return failed;
}
