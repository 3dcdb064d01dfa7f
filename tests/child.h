// SPDX-License-Identifier: MIT
// Test fixture: every scenario runs in a fresh child process (the library's
// state is per process and never reset) whose /tmp is a private, empty tmpfs,
// so tests neither see nor leave files in the real /tmp.
#ifndef TRELVO_TESTS_CHILD_H
#define TRELVO_TESTS_CHILD_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_test {

struct child_options {
    std::string tmpfs = "size=64m";  // mount options of the child's /tmp
    int timeout_seconds = 120;       // generous: the ARM build runs under qemu
};

struct child_result {
    bool passed = false;  // exited 0: no failed expectation in the child
    std::string out;      // what the child wrote to standard output
    std::string err;      // and to standard error
};

// Runs body in a fresh child process and waits for it.  Expectations that
// fail in the child fail the test; the child's output is shown with them.
child_result run_in_child(const std::function<void()> &body, const child_options &options = {});

long gettid_now();
std::string base_name(long tid);      // "/tmp/trelvo_pid<getpid()>_tid<tid>"
std::string current_file(long tid);   // base_name(tid) + ".2.txt"
std::string previous_file(long tid);  // base_name(tid) + ".1.txt"

bool exists(const std::string &path);
off_t file_size(const std::string &path);  // -1 when absent
std::string read_file(const std::string &path);
// The file without the part a blocked rotation cut off its front in place
// (a hole, read as zero bytes), and that text's length.
std::string records_text(const std::string &path);
off_t live_size(const std::string &path);
void write_file(const std::string &path, std::string_view content);
void append_file(const std::string &path, std::string_view content);
std::vector<std::string> tmp_files();
int descriptor_of(const std::string &path);  // this process's descriptor open on path, or -1 //
                                             // names in /tmp, sorted
std::vector<std::string> lines_of(const std::string &text);  // split at '\n'; the last must end

// One record line, split into its fields.
struct record {
    std::string seconds;
    std::string micros;
    long pid = 0;
    long tid = 0;
    std::string tag;
    std::string message;
};
// False unless line has the record layout; the tag must not contain ": ".
bool parse_record(std::string_view line, record *out);

// The messages of the records in a file, in order; every line must be a
// whole record.
using names = std::vector<std::string>;
names messages_in(const std::string &path);

// Bytes a record of this tag and message has, with this process's ids.
size_t record_length(long tid, std::string_view tag, std::string_view message);

// Names a parameterised case after its `name` field.
struct case_name {
    template <class T>
    std::string operator()(const testing::TestParamInfo<T> &info) const {
        return info.param.name;
    }
};

// Each of `threads` threads writes `records` records "thread T record I"
// with this tag, expecting every call to succeed.
void log_from_threads(int threads, int records, const char *tag);

// Runs body on a new thread and waits for it; returns that thread's id.
long on_new_thread(const std::function<void()> &body);

// Seconds of CLOCK_MONOTONIC since start.
double seconds_since(const timespec &start);

// Waits for a process for at most `seconds`; kills it when it is late.
// True when it exited with status 0.
bool exits_cleanly_within(pid_t pid, double seconds);

// The records of a file, in order; every line must be a whole record.
std::vector<record> records_in(const std::string &path);

}  // namespace trelvo_test

#endif  // TRELVO_TESTS_CHILD_H
