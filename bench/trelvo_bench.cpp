// SPDX-License-Identifier: MIT
// Wall and CPU time per record of one case, in a process of its own:
//
//   trelvo_bench CASE THREADS RECORDS
//
// CASE is one of
//   trelvo       trelvo_call("net", "sent %d bytes to peer %s in %d us", ...)
//   trelvo_off   the same call after trelvo_enable(0)
//   trelvo_text  the same record from a format with no conversion: what the
//                conversions of the trelvo case cost
//   floor        fstat plus one write of a record formatted beforehand, as
//                long as trelvo's, to a file in /tmp opened the same way: all
//                that the kernel must do for a record
//   floor_mutex  the floor with every record inside one process-wide mutex
//   spdlog       spdlog's rotating file sink, 1 MiB, flushed per record
//
// The RECORDS records are shared out among THREADS threads.  With one thread
// the records are written on the main thread and the process has no other, as
// in a plain single-threaded program (the kernel's file calls take a cheaper
// path in a process with one thread).  Prints
//
//   wall_ns=<wall time / RECORDS> cpu_ns=<user + system CPU time / RECORDS>
//
// Writes to /tmp: run it on a tmpfs (bench/library.sh does).
#include <fcntl.h>
#include <pthread.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <vector>

#include "trelvo.h"

namespace {

constexpr int bytes_sent = 1400;
constexpr const char *peer = "192.168.1.20";
constexpr int micros = 37;

int floor_fd = -1;
char floor_record[256];
size_t floor_len = 0;
pthread_mutex_t floor_lock = PTHREAD_MUTEX_INITIALIZER;
std::shared_ptr<spdlog::logger> spdlog_net;
int failures = 0;  // calls that did not return success, summed at the end

void trelvo_records(long n) {
    int failed = 0;
    for (long i = 0; i < n; ++i)
        failed |= trelvo_call("net", "sent %d bytes to peer %s in %d us", bytes_sent, peer, micros);
    if (failed != 0) __atomic_store_n(&failures, 1, __ATOMIC_RELAXED);
}

void trelvo_text_records(long n) {
    int failed = 0;
    for (long i = 0; i < n; ++i)
        failed |= trelvo_call("net", "sent 1400 bytes to peer 192.168.1.20 in 37 us");
    if (failed != 0) __atomic_store_n(&failures, 1, __ATOMIC_RELAXED);
}

void floor_record_once() {
    struct stat st;
    if (fstat(floor_fd, &st) != 0 ||
        write(floor_fd, floor_record, floor_len) != static_cast<ssize_t>(floor_len))
        __atomic_store_n(&failures, 1, __ATOMIC_RELAXED);
}

void floor_records(long n) {
    for (long i = 0; i < n; ++i) floor_record_once();
}

void floor_mutex_records(long n) {
    for (long i = 0; i < n; ++i) {
        pthread_mutex_lock(&floor_lock);
        floor_record_once();
        pthread_mutex_unlock(&floor_lock);
    }
}

void spdlog_records(long n) {
    for (long i = 0; i < n; ++i)
        spdlog_net->info("sent {} bytes to peer {} in {} us", bytes_sent, peer, micros);
}

struct bench_case {
    const char *name;
    void (*records)(long n);
};

constexpr bench_case cases[] = {
    {"trelvo", trelvo_records},           {"trelvo_off", trelvo_records},
    {"trelvo_text", trelvo_text_records}, {"floor", floor_records},
    {"floor_mutex", floor_mutex_records}, {"spdlog", spdlog_records},
};

double now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double cpu_ns() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

struct worker {
    const bench_case *c;
    long records;
    pthread_barrier_t *ready;  // warmed up, about to start
    pthread_barrier_t *go;
};

void *run_worker(void *arg) {
    auto *w = static_cast<worker *>(arg);
    w->c->records(w->records / 20 + 1);  // warm-up: first-call costs, caches
    pthread_barrier_wait(w->ready);
    pthread_barrier_wait(w->go);
    w->c->records(w->records);
    return nullptr;
}

void setup(const char *name) {
    if (strncmp(name, "trelvo", 6) == 0) {
        // Opens the file on the main thread; the limit keeps rotation out.
        if (trelvo_filesize(INT_MAX) != 0) exit(1);
        if (strcmp(name, "trelvo_off") == 0) trelvo_enable(0);
    } else if (strcmp(name, "spdlog") == 0) {
        // Configured like trelvo: 1 MiB and one older file, the same line
        // layout, every record flushed.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>("/tmp/spdlog_bench.txt",
                                                                           1048576, 1);
        spdlog_net = std::make_shared<spdlog::logger>("net", sink);
        spdlog_net->set_pattern("%E.%f pid:%P tid:%t %n: %v");
        spdlog_net->flush_on(spdlog::level::trace);
    } else {
        floor_fd = open("/tmp/trelvo_bench_floor.txt",
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_TRUNC, 0666);
        if (floor_fd < 0) exit(1);
        struct timeval now;
        gettimeofday(&now, nullptr);
        int n = snprintf(floor_record, sizeof floor_record,
                         "%010lu.%06lu pid:%d tid:%ld net: sent %d bytes to peer %s in %d us\n",
                         static_cast<unsigned long>(now.tv_sec),
                         static_cast<unsigned long>(now.tv_usec), getpid(),
                         static_cast<long>(syscall(SYS_gettid)), bytes_sent, peer, micros);
        floor_len = static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: trelvo_bench CASE THREADS RECORDS\n");
        return 2;
    }
    const bench_case *c = nullptr;
    for (const auto &candidate : cases)
        if (strcmp(candidate.name, argv[1]) == 0) c = &candidate;
    int threads = atoi(argv[2]);
    long records = strtol(argv[3], nullptr, 10);
    if (c == nullptr || threads < 1 || threads > 64 || records < threads) return 2;
    setup(c->name);

    double wall0, cpu0;
    if (threads == 1) {
        c->records(records / 20 + 1);
        wall0 = now_ns();
        cpu0 = cpu_ns();
        c->records(records);
    } else {
        pthread_barrier_t ready, go;
        pthread_barrier_init(&ready, nullptr, static_cast<unsigned>(threads) + 1);
        pthread_barrier_init(&go, nullptr, static_cast<unsigned>(threads) + 1);
        std::vector<worker> workers(static_cast<size_t>(threads),
                                    worker{c, records / threads, &ready, &go});
        std::vector<pthread_t> ids(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t)
            if (pthread_create(&ids[t], nullptr, run_worker, &workers[t]) != 0) return 1;
        pthread_barrier_wait(&ready);
        wall0 = now_ns();
        cpu0 = cpu_ns();
        pthread_barrier_wait(&go);
        for (pthread_t id : ids) pthread_join(id, nullptr);
        records = records / threads * threads;
    }
    double wall = now_ns() - wall0;
    double cpu = cpu_ns() - cpu0;
    if (failures != 0) {
        fprintf(stderr, "trelvo_bench: a call failed\n");
        return 1;
    }
    printf("wall_ns=%.1f cpu_ns=%.1f\n", wall / static_cast<double>(records),
           cpu / static_cast<double>(records));
    return 0;
}
