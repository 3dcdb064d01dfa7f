// SPDX-License-Identifier: MIT
// Writing records in the chosen format to standard output.
#ifndef TRELVO_CAT_OUTPUT_H
#define TRELVO_CAT_OUTPUT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log_reader.h"

namespace trelvo_cat {

enum class format { raw, short_, json };

// Buffered writes to a descriptor.  A closed pipe (EPIPE) or another write
// error stops all further output; failed() and error() tell which.
//
// After start_writer() the writes are made by a thread of its own, so that
// an output that does not take its bytes (a stalled pipe, a terminal on
// hold) blocks that thread only: the caller keeps following the files, and
// while full() it leaves the records in them.
class output {
  public:
    explicit output(int fd);
    // Flushes; with a writer, waits for it to write everything handed over
    // (so only once drain() succeeded or the output failed).
    ~output();
    output(const output &) = delete;
    output &operator=(const output &) = delete;

    void put(std::string_view s) {
        while (s.size() > size_ - len_) {  // rare: pieces of a buffer each
            size_t n = size_ - len_;
            s.copy(buf_.get() + len_, n);
            len_ += n;
            s.remove_prefix(n);
            flush();
        }
        s.copy(buf_.get() + len_, s.size());
        len_ += s.size();
    }
    void put(char c) {
        if (len_ == size_) flush();
        buf_[len_++] = c;
    }
    void end_record() { ++records_; }  // for unwritten()
    void flush();
    bool failed() const { return error() != 0; }
    int error() const { return error_.load(std::memory_order_relaxed); }

    // Starts the writer thread.  wake_fd (an eventfd) is written to when the
    // queue has room again after it was full, and when a write failed.
    void start_writer(int wake_fd);
    // With a writer: enough is queued; the next records should wait.
    bool full() const { return queued_.load(std::memory_order_relaxed) >= queue_buffers; }
    // With a writer: flushes and waits until everything is written or a
    // write failed (true), or until deadline_ms on CLOCK_MONOTONIC (false).
    bool drain(int64_t deadline_ms);
    // Records taken that are not written yet.
    uint64_t unwritten();

  private:
    struct writer;
    static constexpr size_t buffer_size = 65536;  // without a writer
    // With one: the buffers circulate, and a follower hands over little at
    // a time, so smaller ones keep its memory down.
    static constexpr size_t writer_buffer_size = 16384;
    static constexpr size_t queue_buffers = 3;  // buffers with the writer before full()
    int fd_;
    std::atomic<int> error_{0};
    std::atomic<size_t> queued_{0};   // buffers with the writer, not written yet
    std::unique_ptr<writer> writer_;  // null: the writes are made right here
    uint64_t records_ = 0;            // records begun in buf_
    size_t size_ = buffer_size;       // of buf_
    std::unique_ptr<char[]> buf_;     // size_ bytes
    size_t len_ = 0;
};

struct format_options {
    bool color = false;   // short: colour the tag
    bool utc = false;     // short: the time in UTC rather than local time
    bool indent = false;  // short: continuation lines indented under the
                          // message's first line (for a terminal)
};

class formatter {
  public:
    formatter(format f, const format_options &options) : format_(f), options_(options) {}
    void write(output &out, const record &r);

  private:
    void write_short(output &out, const record &r);
    void write_json(output &out, const record &r);
    format format_;
    format_options options_;
    // The last second converted to text, for records in the same second.
    uint64_t cached_seconds_ = UINT64_MAX;
    bool cached_utc_ = false;
    char cached_text_[32] = {};
};

// s as the inside of a JSON string: valid UTF-8 (U+FFFD for every byte that
// does not belong to a valid sequence), quote, backslash and the control
// characters escaped (C0, DEL and the C1 controls U+0080 to U+009F).
void json_escape(output &out, std::string_view s);

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_OUTPUT_H
