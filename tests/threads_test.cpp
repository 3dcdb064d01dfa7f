// SPDX-License-Identifier: MIT
// Many threads at once: records written one thread at a time keep each
// call's own result, the time-stamp order, per-record rotation and whole
// lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <thread>
#include <vector>

#include "child.h"
#include "trelvo.h"

using namespace trelvo_test;

namespace {

constexpr int threads = 8;

struct line_fields {
    long long micros;  // the time stamp
    long tid;
    int thread;
    int index;
};

// "thread T record I" lines of a file, with their time stamps.
std::vector<line_fields> fields_of(const std::string &path) {
    std::vector<line_fields> out;
    for (const std::string &line : lines_of(read_file(path))) {
        record r;
        EXPECT_TRUE(parse_record(line, &r)) << "not a whole record: " << line;
        line_fields f{std::stoll(r.seconds) * 1000000 + std::stoll(r.micros), r.tid, -1, -1};
        EXPECT_EQ(sscanf(r.message.c_str(), "thread %d record %d", &f.thread, &f.index), 2)
            << r.message;
        out.push_back(f);
    }
    return out;
}

}  // namespace

// Every record lands, in time-stamp order, each thread's in its own order.
TEST(ManyThreads, KeepTimeOrderAndEachThreadsOrder) {
    run_in_child([] {
        constexpr int records = 400;
        const std::string file = current_file(gettid_now());
        ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
        log_from_threads(threads, records, "order");
        std::vector<line_fields> lines = fields_of(file);
        ASSERT_EQ(lines.size(), static_cast<size_t>(threads * records));
        std::map<int, int> next_index;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(lines[i].micros, lines[i - 1].micros) << "line " << i;
            }
            EXPECT_EQ(lines[i].index, next_index[lines[i].thread]++) << "line " << i;
        }
    });
}

// Rotation stays per record: no file outgrows the limit by
// more than one record, and a file is named for a thread that logs.
TEST(ManyThreads, RotatePerRecord) {
    run_in_child([] {
        constexpr int limit = 600;
        ASSERT_EQ(trelvo_filesize(limit), 0);
        std::vector<long> tids(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&tids, t] {
                tids[t] = gettid_now();
                for (int i = 0; i < 300; ++i)
                    ASSERT_EQ(trelvo_call("rotate", "thread %d record %d", t, i), 0);
            });
        for (auto &w : workers) w.join();
        size_t longest = record_length(tids[0], "rotate", "thread 7 record 299");
        int current_files = 0;
        for (const std::string &name : tmp_files()) {
            const std::string path = "/tmp/" + name;
            EXPECT_LE(file_size(path), static_cast<off_t>(limit + longest)) << name;
            for (const line_fields &f : fields_of(path)) EXPECT_GE(f.thread, 0);
            if (name.ends_with(".2.txt")) ++current_files;
        }
        // One current file in the end, the newest; earlier ones were renamed
        // or are of base names that a later rotation left.
        EXPECT_GE(current_files, 1);
        bool named_for_a_logger = false;
        for (long tid : tids) named_for_a_logger = named_for_a_logger || exists(current_file(tid));
        EXPECT_TRUE(named_for_a_logger);
    });
}

// A full /tmp: the calls that returned 0 are exactly the records in the
// file, and every line is whole.
TEST(ManyThreads, OnAFullTmpGetTheirOwnResults) {
    child_options small;
    small.tmpfs = "size=64k";
    run_in_child(
        [] {
            const std::string file = current_file(gettid_now());
            ASSERT_EQ(trelvo_filesize(INT_MAX), 0);
            std::atomic<int> succeeded{0};
            std::atomic<int> failed{0};
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    for (int i = 0; i < 400; ++i)
                        (trelvo_call("full", "thread %d record %d", t, i) == 0 ? succeeded
                                                                               : failed)++;
                });
            for (auto &w : workers) w.join();
            EXPECT_GT(failed.load(), 0) << "the tmpfs did not fill up";
            EXPECT_EQ(fields_of(file).size(), static_cast<size_t>(succeeded.load()));
        },
        small);
}
