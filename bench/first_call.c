// SPDX-License-Identifier: MIT
// The cost of a program's first call as the process grows: its mappings,
// its resident memory, threads making their first calls at once.  Prints the
// wall time from the start of the first calls to the end of the last and the
// CPU time of the process meanwhile, in nanoseconds.
// usage: trelvo_first_call MAPPINGS RESIDENT_MIB THREADS
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <trelvo.h>
#include <unistd.h>

static pthread_barrier_t start;

static long long now_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void *first_call(void *arg) {
    (void)arg;
    pthread_barrier_wait(&start);
    return trelvo_init() == 0 ? NULL : (void *)1;
}

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    long mappings = atol(argv[1]), mib = atol(argv[2]);
    int threads = atoi(argv[3]);
    if (threads < 1 || threads > 64) return 2;
    long page = sysconf(_SC_PAGESIZE);
    if (mappings > 0) {
        // Every other page read-only: each page a mapping of its own.
        char *area = mmap(NULL, (size_t)(mappings * page), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return 3;
        for (long i = 1; i < mappings; i += 2)
            if (mprotect(area + i * page, (size_t)page, PROT_READ) != 0) return 3;
    }
    if (mib > 0) {
        char *resident = mmap(NULL, (size_t)mib << 20, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (resident == MAP_FAILED) return 3;
        memset(resident, 1, (size_t)mib << 20);
    }
    pthread_barrier_init(&start, NULL, (unsigned)threads);
    pthread_t ids[64];
    for (int t = 1; t < threads; ++t)
        if (pthread_create(&ids[t], NULL, first_call, NULL) != 0) return 3;
    usleep(10000);  // all of them at the barrier
    long long wall = now_ns(CLOCK_MONOTONIC), cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    int failed = first_call(NULL) != NULL;
    for (int t = 1; t < threads; ++t) {
        void *result;
        pthread_join(ids[t], &result);
        failed |= result != NULL;
    }
    wall = now_ns(CLOCK_MONOTONIC) - wall;
    cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    printf("%lld %lld\n", wall, cpu);
    return failed;
}
