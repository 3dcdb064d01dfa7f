// SPDX-License-Identifier: MIT
// Writing records in the chosen format to standard output.
#ifndef TRELVO_CAT_OUTPUT_H
#define TRELVO_CAT_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "log_reader.h"

namespace trelvo_cat {

enum class format { raw, short_, json };

// Buffered writes to a descriptor.  A closed pipe (EPIPE) or another write
// error stops all further output; failed() and error() tell which.
class output {
  public:
    explicit output(int fd) : fd_(fd) {}
    ~output() { flush(); }
    void put(std::string_view s) {
        if (s.size() > sizeof buf_ - len_) {
            flush();
            if (s.size() > sizeof buf_) {
                write_all(s);
                return;
            }
        }
        s.copy(buf_ + len_, s.size());
        len_ += s.size();
    }
    void put(char c) {
        if (len_ == sizeof buf_) flush();
        buf_[len_++] = c;
    }
    void flush();
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

  private:
    void write_all(std::string_view s);
    int fd_;
    int error_ = 0;
    size_t len_ = 0;
    char buf_[65536];
};

class formatter {
  public:
    // visible: raw output with its control characters escaped, as short
    // output always has them (for a terminal).
    formatter(format f, bool color, bool visible = false)
        : format_(f), color_(color), visible_(visible) {}
    void write(output &out, const record &r);

  private:
    void write_short(output &out, const record &r);
    void write_json(output &out, const record &r);
    format format_;
    bool color_;    // colour the tag (short)
    bool visible_;  // escape control characters (raw)
    // The last second converted to text, for records in the same second.
    uint64_t cached_seconds_ = UINT64_MAX;
    bool cached_utc_ = false;
    char cached_text_[32] = {};
};

// s as the inside of a JSON string: valid UTF-8 (U+FFFD for every byte that
// does not belong to a valid sequence), quote, backslash and control
// characters escaped.
void json_escape(output &out, std::string_view s);

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_OUTPUT_H
