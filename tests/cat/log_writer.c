/* Writes records through the library from several processes and threads,
 * for trelvo-cat's tests and benchmark.
 *
 * usage: log_writer PROCESSES THREADS RECORDS LIMIT [PAUSE_US [TAG]]
 *
 * Each of PROCESSES forked processes sets the rotation limit to LIMIT bytes
 * and runs THREADS threads; each thread writes RECORDS records
 * "w<process>.<thread> <n>" (n from 0), pausing PAUSE_US microseconds after
 * each.  Every fifth message holds an inner line feed.  Exits 0 when every
 * call succeeded. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trelvo.h"

static int records;
static long pause_us;
static const char *tag = "gen";
static int process_index;

static void *run(void *arg) {
    long thread_index = (long)arg;
    long failed = 0;
    for (int n = 0; n < records; ++n) {
        int rc = n % 5 == 4 ? trelvo_call(tag, "w%d.%ld %d\nsecond line of %d", process_index,
                                          thread_index, n, n)
                            : trelvo_call(tag, "w%d.%ld %d", process_index, thread_index, n);
        if (rc != 0) ++failed;
        if (pause_us > 0) usleep((useconds_t)pause_us);
    }
    return (void *)failed;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s PROCESSES THREADS RECORDS LIMIT [PAUSE_US [TAG]]\n", argv[0]);
        return 2;
    }
    int processes = atoi(argv[1]);
    int threads = atoi(argv[2]);
    records = atoi(argv[3]);
    int limit = atoi(argv[4]);
    if (argc > 5) pause_us = atol(argv[5]);
    if (argc > 6) tag = argv[6];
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
