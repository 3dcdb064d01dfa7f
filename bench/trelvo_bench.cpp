// SPDX-License-Identifier: MIT
// Wall time per record of trelvo_call, against the floor (fstat plus one
// write of a record formatted beforehand: all that the kernel must do for a
// record) and against spdlog's rotating file sink.
//
// Every case reports real time per record over all its threads, so the
// 8-thread rows compare directly with the 1-thread rows.  The two "paired"
// cases give the ratios: they alternate short batches of the loops they
// compare, so both halves see the same load on the machine, which drifts
// between separate cases by more than the margins asked for.
//
// Run it with a tmpfs on /tmp (scripts/bench.sh does): its files stay there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trelvo.h"

namespace {

constexpr int bytes_sent = 1400;
constexpr const char *peer = "192.168.1.20";
constexpr int micros = 37;

char trelvo_path[128];
int floor_fd = -1;
char floor_record[256];
size_t floor_len = 0;
std::shared_ptr<spdlog::logger> spdlog_net;

// Keeps the growing files small between runs.  trelvo appends, so it goes on
// at the new end of its file; its limit (set in main) keeps rotation out.
void truncate_files(const benchmark::State &) {
    (void)truncate(trelvo_path, 0);
    (void)ftruncate(floor_fd, 0);
}

void trelvo_off(const benchmark::State &) {
    trelvo_enable(0);
}
void trelvo_on(const benchmark::State &) {
    trelvo_enable(1);
}

void one_trelvo_record() {
    int rc = trelvo_call("net", "sent %d bytes to peer %s in %d us", bytes_sent, peer, micros);
    benchmark::DoNotOptimize(rc);
}

// What any logger must pay the kernel for a record: the size query and one
// write, of a record as long as trelvo's, to a file opened the same way.
void one_floor_record() {
    struct stat st;
    int rc = fstat(floor_fd, &st);
    benchmark::DoNotOptimize(rc);
    ssize_t n = write(floor_fd, floor_record, floor_len);
    benchmark::DoNotOptimize(n);
}

double now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void BM_trelvo_call(benchmark::State &state) {
    for (auto _ : state) one_trelvo_record();
}

void BM_floor(benchmark::State &state) {
    for (auto _ : state) one_floor_record();
}

void BM_spdlog(benchmark::State &state) {
    for (auto _ : state)
        spdlog_net->info("sent {} bytes to peer {} in {} us", bytes_sent, peer, micros);
}

constexpr int batch = 64;  // records per half of a paired iteration

// The floor plus the caller's message through glibc's vsnprintf: what
// formatting every message there would take of trelvo's margin over the floor
// (trelvo formats the common conversions itself).
__attribute__((format(printf, 2, 3))) int format_message(char *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, 128, format, args);
    va_end(args);
    return n;
}

void one_floor_vsnprintf_record() {
    struct stat st;
    int rc = fstat(floor_fd, &st);
    benchmark::DoNotOptimize(rc);
    char message[128];
    int len =
        format_message(message, "sent %d bytes to peer %s in %d us", bytes_sent, peer, micros);
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(message);
    ssize_t n = write(floor_fd, floor_record, floor_len);
    benchmark::DoNotOptimize(n);
}

// Target 2: trelvo against the floor, one thread.  An iteration is a batch
// of each (and of the floor with vsnprintf); the reported time is trelvo's
// per record.
void BM_paired_trelvo_floor(benchmark::State &state) {
    double trelvo_ns = 0;
    double floor_ns = 0;
    double floor_vsnprintf_ns = 0;
    for (auto _ : state) {
        double a = now_ns();
        for (int i = 0; i < batch; ++i) one_trelvo_record();
        double b = now_ns();
        for (int i = 0; i < batch; ++i) one_floor_record();
        double c = now_ns();
        for (int i = 0; i < batch; ++i) one_floor_vsnprintf_record();
        double d = now_ns();
        trelvo_ns += b - a;
        floor_ns += c - b;
        floor_vsnprintf_ns += d - c;
        state.SetIterationTime((b - a) / 1e9 / batch);
    }
    double records = static_cast<double>(state.iterations()) * batch;
    state.counters["trelvo_ns"] = trelvo_ns / records;
    state.counters["floor_ns"] = floor_ns / records;
    state.counters["floor_vsnprintf_ns"] = floor_vsnprintf_ns / records;
    state.counters["ratio"] = trelvo_ns / floor_ns;
    state.counters["vsnprintf_ratio"] = floor_vsnprintf_ns / floor_ns;
}

// Lets the pool go for one batch and waits until every thread is done.
class gate {
  public:
    explicit gate(int threads) : threads_(threads) {}
    void run_batch() {
        std::unique_lock<std::mutex> hold(m_);
        ++generation_;
        busy_ = threads_;
        go_.notify_all();
        done_.wait(hold, [this] { return busy_ == 0; });
    }
    // Worker side: false once the pool is closed.
    bool wait_for_batch(unsigned long &seen) {
        std::unique_lock<std::mutex> hold(m_);
        go_.wait(hold, [&] { return generation_ != seen || closed_; });
        seen = generation_;
        return !closed_;
    }
    void batch_done() {
        std::lock_guard<std::mutex> hold(m_);
        if (--busy_ == 0) done_.notify_one();
    }
    void close() {
        std::lock_guard<std::mutex> hold(m_);
        closed_ = true;
        go_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable go_;
    std::condition_variable done_;
    unsigned long generation_ = 0;
    int busy_ = 0;
    bool closed_ = false;
    const int threads_;
};

// Target 4: a batch on this thread alone, then a batch on each of eight
// threads at once; compares wall time per record of the two.  Both halves run
// in a process with the pool's threads, as the kernel's file calls cost more
// once a process has several.  The pool sleeps on a condition variable
// between batches (std::barrier's waiters here kept waking, slowing the
// one-thread half); its wake-up is small against 8 * 256 records.
void BM_paired_threads(benchmark::State &state) {
    constexpr int threads = 8;
    constexpr int per_thread = 256;
    gate pool_gate(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            unsigned long seen = 0;
            while (pool_gate.wait_for_batch(seen)) {
                for (int i = 0; i < per_thread; ++i) one_trelvo_record();
                pool_gate.batch_done();
            }
        });
    double one_ns = 0;
    double eight_ns = 0;
    for (auto _ : state) {
        double a = now_ns();
        for (int i = 0; i < per_thread; ++i) one_trelvo_record();
        double b = now_ns();
        pool_gate.run_batch();
        double c = now_ns();
        one_ns += b - a;
        eight_ns += c - b;
        state.SetIterationTime((c - b) / 1e9 / (threads * per_thread));
    }
    pool_gate.close();
    for (auto &t : pool) t.join();
    double records = static_cast<double>(state.iterations()) * per_thread;
    state.counters["one_thread_ns"] = one_ns / records;
    state.counters["eight_threads_ns"] = eight_ns / (records * threads);
    state.counters["ratio"] = (eight_ns / threads) / one_ns;
}

void common(benchmark::internal::Benchmark *b) {
    b->UseRealTime()->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_trelvo_call)->Apply(common)->Setup(truncate_files)->Threads(1)->Threads(8);
BENCHMARK(BM_floor)->Apply(common)->Setup(truncate_files)->Threads(1)->Threads(8);
BENCHMARK(BM_trelvo_call)
    ->Name("BM_trelvo_call_disabled")
    ->Apply(common)
    ->Setup(trelvo_off)
    ->Teardown(trelvo_on)
    ->Threads(1);
BENCHMARK(BM_spdlog)->Apply(common)->Threads(1)->Threads(8);
// The paired cases report time per record through manual time, which would
// mislead the estimate of how many iterations fill the minimum time: their
// counts are fixed instead (about a second each here).
BENCHMARK(BM_paired_trelvo_floor)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(3000)
    ->Setup(truncate_files);
BENCHMARK(BM_paired_threads)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(300)
    ->Setup(truncate_files);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Opens trelvo's file on this thread; the limit keeps rotation out.
    if (trelvo_filesize(INT_MAX) != 0) return 1;
    long tid = syscall(SYS_gettid);
    snprintf(trelvo_path, sizeof trelvo_path, "/tmp/trelvo_pid%d_tid%ld.2.txt", getpid(), tid);

    floor_fd = open("/tmp/trelvo_bench_floor.txt",
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_TRUNC, 0666);
    if (floor_fd < 0) return 1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    int n =
        snprintf(floor_record, sizeof floor_record,
                 "%010lu.%06lu pid:%d tid:%ld net: sent %d bytes to peer %s in %d us\n",
                 static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_usec),
                 getpid(), tid, bytes_sent, peer, micros);
    floor_len = static_cast<size_t>(n);

    // Configured like trelvo: 1 MiB and one older file, the same line layout,
    // every record flushed.
    auto sink =
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>("/tmp/spdlog_bench.txt", 1048576, 1);
    spdlog_net = std::make_shared<spdlog::logger>("net", sink);
    spdlog_net->set_pattern("%E.%f pid:%P tid:%t %n: %v");
    spdlog_net->flush_on(spdlog::level::trace);

    benchmark::AddCustomContext("record_bytes", std::to_string(floor_len));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
