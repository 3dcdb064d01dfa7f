// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "visible.h"

namespace trelvo_cat {

namespace {

// The whole of s, or the error that stopped it.
int write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The writer thread and what it shares with the caller's, under mutex.
struct output::writer {
    struct chunk {
        std::unique_ptr<char[]> bytes;  // writer_buffer_size of them, len used
        size_t len = 0;
        uint64_t records = 0;
    };
    std::mutex mutex;
    std::condition_variable work;     // to the writer: a chunk, or stop
    std::condition_variable written;  // to drain(): the queue emptied, or failed
    std::deque<chunk> queue;          // handed over, not yet being written
    // Written buffers, to reuse: the few that circulate are all the memory
    // the output takes, whatever the pattern of the writes.
    std::vector<std::unique_ptr<char[]>> spare;
    static constexpr size_t max_spare = 4;
    uint64_t unwritten_records = 0;  // in the queue and being written
    bool busy = false;               // a chunk is being written
    bool was_full = false;           // the caller saw full(): wake it at room
    bool stopping = false;           // ~output: write what is queued, then end
    int wake_fd = -1;
    std::thread thread;

    void run(output &out);
    void wake() const {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd, &one, sizeof one);
        (void)ignored;
    }
};

void output::writer::run(output &out) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        work.wait(lock, [this] { return !queue.empty() || stopping; });
        if (queue.empty()) return;
        chunk c = std::move(queue.front());
        queue.pop_front();
        busy = true;
        lock.unlock();
        int err = out.error() == 0 ? write_all(out.fd_, std::string_view(c.bytes.get(), c.len)) : 0;
        lock.lock();
        busy = false;
        unwritten_records -= c.records;
        out.queued_.fetch_sub(1, std::memory_order_relaxed);
        if (err != 0) {
            out.error_.store(err, std::memory_order_relaxed);
            wake();
        } else if (was_full && !out.full()) {
            was_full = false;
            wake();
        }
        if (spare.size() < max_spare) spare.push_back(std::move(c.bytes));  // no allocation
        if (queue.empty()) written.notify_all();
    }
}

output::output(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(buffer_size)) {}

output::~output() {
    flush();
    if (!writer_) return;
    {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        writer_->stopping = true;
    }
    writer_->work.notify_one();
    writer_->thread.join();
}

void output::start_writer(int wake_fd) {
    flush();
    size_ = writer_buffer_size;
    buf_ = std::make_unique_for_overwrite<char[]>(size_);
    writer_ = std::make_unique<writer>();
    writer_->wake_fd = wake_fd;
    writer_->spare.reserve(writer::max_spare);
    writer_->thread = std::thread([this] { writer_->run(*this); });
}

void output::flush() {
    if (len_ == 0) return;
    uint64_t records = records_;
    records_ = 0;
    if (!writer_) {
        if (error() == 0) {
            int err = write_all(fd_, std::string_view(buf_.get(), len_));
            if (err != 0) error_.store(err, std::memory_order_relaxed);
        }
        len_ = 0;
        return;
    }
    // The buffer itself goes to the writer; a written one comes back.
    std::unique_ptr<char[]> next;
    {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        if (!writer_->spare.empty()) {
            next = std::move(writer_->spare.back());
            writer_->spare.pop_back();
        }
        writer_->unwritten_records += records;
        queued_.fetch_add(1, std::memory_order_relaxed);
        if (full()) writer_->was_full = true;
        writer_->queue.push_back({std::move(buf_), len_, records});
    }
    writer_->work.notify_one();
    buf_ = next ? std::move(next) : std::make_unique_for_overwrite<char[]>(size_);
    len_ = 0;
}

bool output::drain(int64_t deadline_ms) {
    flush();
    if (!writer_) return true;
    writer &w = *writer_;
    std::unique_lock<std::mutex> lock(w.mutex);
    auto done = [&] { return (w.queue.empty() && !w.busy) || error() != 0; };
    while (!done()) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        w.written.wait_for(lock, std::chrono::milliseconds(left));
    }
    return true;
}

uint64_t output::unwritten() {
    uint64_t n = records_;
    if (writer_) {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        n += writer_->unwritten_records;
    }
    return n;
}

namespace {

// Colours for tags, picked by a hash so that a tag keeps its colour.  No
// red (a tag is no error) and no bold (a tag is no alarm): green, yellow,
// blue, magenta, cyan and their bright forms, bright yellow aside (unread-
// able on a light background).
constexpr const char *tag_colors[] = {"\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m",
                                      "\033[92m", "\033[94m", "\033[95m", "\033[96m"};

// Continuation lines are indented at most this far (the message's column).
constexpr size_t max_indent = 60;

// The digits of v; returns how many.
size_t put_decimal(output &out, uint64_t v) {
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
    out.put(std::string_view(digits, static_cast<size_t>(n)));
    return static_cast<size_t>(n);
}

}  // namespace

void json_escape(output &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    size_t plain = 0;  // start of the run of bytes copied as they are
    auto flush_plain = [&](size_t i) { out.put(s.substr(plain, i - plain)); };
    auto put_u_escape = [&](unsigned char c) {  // \u00HH
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.put(std::string_view(esc, 6));
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t n = utf8_sequence(s, i);
            // The C1 controls U+0080 to U+009F (C2 80 to C2 9F) are escaped
            // like the C0 ones: a consumer that prints the string could
            // otherwise be driven by a CSI (U+009B).
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                flush_plain(i);
                put_u_escape(static_cast<unsigned char>(s[i + 1]));
                plain = i += 2;
                continue;
            }
            if (n != 0) {
                i += n;
                continue;
            }
            flush_plain(i);
            out.put("\xEF\xBF\xBD");  // U+FFFD
            plain = ++i;
            continue;
        }
        flush_plain(i);
        switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\t':
                out.put("\\t");
                break;
            case '\r':
                out.put("\\r");
                break;
            default:
                put_u_escape(c);
        }
        plain = ++i;
    }
    flush_plain(s.size());
}

void formatter::write(output &out, const record &r) {
    switch (format_) {
        case format::raw:
            out.put(r.text);
            break;
        case format::short_:
            write_short(out, r);
            break;
        case format::json:
            write_json(out, r);
            break;
    }
    out.end_record();
}

void formatter::write_short(output &out, const record &r) {
    if (cached_seconds_ != r.seconds || cached_utc_) {
        time_t t = static_cast<time_t>(r.seconds);
        struct tm tm;
        if ((options_.utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr ||
            strftime(cached_text_, sizeof cached_text_, "%Y-%m-%d %H:%M:%S", &tm) == 0)
            snprintf(cached_text_, sizeof cached_text_, "%llu",
                     static_cast<unsigned long long>(r.seconds));
        cached_seconds_ = r.seconds;
        cached_utc_ = false;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%s.%06u ", cached_text_, r.micros);
    out.put(std::string_view(line, static_cast<size_t>(n)));
    size_t columns = static_cast<size_t>(n) + put_decimal(out, r.pid) + 1;
    out.put('/');
    columns += put_decimal(out, r.tid);
    out.put(' ');
    size_t before_tag = ++columns;
    if (options_.color) {
        uint32_t h = 2166136261u;
        for (char c : r.tag) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        out.put(tag_colors[h % (sizeof tag_colors / sizeof tag_colors[0])]);
        columns += put_visible(out, r.tag);
        out.put("\033[0m");
    } else {
        columns += put_visible(out, r.tag);
    }
    out.put(": ");
    // A long tag would push the continuation lines off the screen: then
    // they are indented as far as the tag.
    columns += 2;
    if (columns > max_indent) columns = before_tag;
    put_visible(out, r.message, options_.indent ? columns : 0);
    out.put('\n');
}

void formatter::write_json(output &out, const record &r) {
    out.put("{\"ts\":\"");
    out.put(r.stamp);
    out.put("\",\"time\":");
    if (cached_seconds_ != r.seconds || !cached_utc_) {
        time_t t = static_cast<time_t>(r.seconds);
        struct tm tm;
        if (gmtime_r(&t, &tm) == nullptr ||
            strftime(cached_text_, sizeof cached_text_, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
            cached_text_[0] = '\0';  // beyond what the calendar functions reach
        cached_seconds_ = r.seconds;
        cached_utc_ = true;
    }
    if (cached_text_[0] == '\0') {
        out.put("null");
    } else {
        char micros[16];
        int n = snprintf(micros, sizeof micros, ".%06uZ\"", r.micros);
        out.put('"');
        out.put(cached_text_);
        out.put(std::string_view(micros, static_cast<size_t>(n)));
    }
    out.put(",\"pid\":");
    put_decimal(out, r.pid);
    out.put(",\"tid\":");
    put_decimal(out, r.tid);
    out.put(",\"tag\":\"");
    json_escape(out, r.tag);
    out.put("\",\"msg\":\"");
    json_escape(out, r.message);
    out.put("\",\"file\":\"");
    json_escape(out, r.file);
    out.put("\"}\n");
}

}  // namespace trelvo_cat
