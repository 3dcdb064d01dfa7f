/* SPDX-License-Identifier: MIT */
/*
 * Writes N records through trelvo and nothing else, for counting what one
 * record costs from outside (strace, callgrind, memcheck): run it with two
 * values of N and take the difference.
 *
 * usage: trelvo_driver RECORDS [LIMIT [THREADS]]
 *   LIMIT    passed to trelvo_filesize (default: trelvo's own 1 MiB)
 *   THREADS  the records are shared out among this many threads (default 1)
 */
#include <pthread.h>
#include <stdlib.h>

#include "trelvo.h"

static long records_per_thread;

static void *write_records(void *failed) {
    for (long i = 0; i < records_per_thread; ++i)
        if (trelvo_call("net", "sent %d bytes to peer %s in %d us", 1400, "192.168.1.20", 37) != 0)
            *(int *)failed = 1;
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    long records = strtol(argv[1], NULL, 10);
    int threads = argc > 3 ? atoi(argv[3]) : 1;
    if (threads < 1 || threads > 64) return 2;
    records_per_thread = records / threads;

    /* The first call opens the file, so N = 0 still pays for the open. */
    int rc = argc > 2 ? trelvo_filesize(atoi(argv[2])) : trelvo_init();
    if (rc != 0) return 1;

    int failed[64] = {0};
    if (threads == 1) {
        write_records(&failed[0]);
        return failed[0];
    }
    pthread_t tids[64];
    for (int t = 0; t < threads; ++t)
        if (pthread_create(&tids[t], NULL, write_records, &failed[t]) != 0) return 1;
    int any = 0;
    for (int t = 0; t < threads; ++t) {
        pthread_join(tids[t], NULL);
        any |= failed[t];
    }
    return any;
}
