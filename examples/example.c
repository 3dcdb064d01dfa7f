/* SPDX-License-Identifier: MIT */
/* Several threads log at once; writing is switched off and on; the program
 * tells where its records went. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include "trelvo.h"

enum { WORKERS = 3, RECORDS = 4 };

static void *worker(void *arg) {
    int id = (int)(long)arg;
    for (int i = 0; i < RECORDS; ++i)
        trelvo_call("worker", "worker %d: record %d of %d", id, i + 1, RECORDS);
    return NULL;
}

int main(void) {
    if (trelvo_init() != 0) return 1; /* "Cannot open ..." is on stdout */
    trelvo_call("main", "example started with %d workers", WORKERS);

    pthread_t threads[WORKERS];
    for (long i = 0; i < WORKERS; ++i) pthread_create(&threads[i], NULL, worker, (void *)i);
    for (int i = 0; i < WORKERS; ++i) pthread_join(threads[i], NULL);

    trelvo_enable(0);
    trelvo_call("main", "this record is not written: writing is off");
    trelvo_enable(1);
    trelvo_call("main", "writing is on again; done");

    /* The file was created by this thread, the process's first. */
    printf("records written to /tmp/trelvo_pid%d_tid%d.2.txt\n", (int)getpid(), (int)getpid());
    return 0;
}
