// SPDX-License-Identifier: MIT
#include "source.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo_cat {
namespace {

// Records are at most 255 bytes; a line longer than the buffer is no record.
constexpr size_t buffer_size = 64 * 1024;

// A write becomes visible to readers a page at a time, so data that ends at
// a page boundary may be the first part of a record written in one call.
constexpr uint64_t page_size = 4096;

}  // namespace

source::source(int fd, file_identity id, std::string path, uint64_t start)
    : fd_(fd),
      id_(id),
      path_(std::move(path)),
      buf_(std::make_unique_for_overwrite<char[]>(buffer_size)),
      base_(start) {
    rec_.file_id = id_;
    rec_.file = path_;
}

source::~source() {
    close(fd_);
}

void source::set_path(std::string path) {
    path_ = std::move(path);
    rec_.file = path_;
}

void source::consume() {
    pos_ = rec_end_;
    has_record_ = false;
}

ssize_t source::fill() {
    if (pos_ > 0) {
        memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        base_ += pos_;
        len_ -= pos_;
        rec_end_ = 0;
        pos_ = 0;
        ahead_pos_ = npos;  // its views pointed to where the bytes were
    }
    for (;;) {
        size_t room = buffer_size - len_;
        ssize_t n = pread(fd_, buf_.get() + len_, room, static_cast<off_t>(base_ + len_));
        if (n >= 0 || errno != EINTR) {
            if (n > 0) {
                len_ += static_cast<size_t>(n);
                release_ = false;
                held_ = false;
                // A regular file reads short only at its end: no second read
                // to learn that.
                if (static_cast<size_t>(n) < room) at_end_ = true;
            }
            return n;
        }
    }
}

source::scan source::scan_buffer(bool final) {
    char *buf = buf_.get();
    for (;;) {
        if (discarding_) {
            auto *nl = static_cast<char *>(memchr(buf + pos_, '\n', len_ - pos_));
            if (nl == nullptr) {
                pos_ = len_;
                return scan::need_data;
            }
            pos_ = static_cast<size_t>(nl + 1 - buf);
            discarding_ = false;
        }
        bool full = pos_ == 0 && len_ == buffer_size;  // nothing more fits
        header h;
        char *nl;
        if (ahead_pos_ == pos_) {
            h = ahead_;
            nl = buf + ahead_nl_;
        } else {
            nl = static_cast<char *>(memchr(buf + pos_, '\n', len_ - pos_));
            if (nl == nullptr) {
                if (full) {  // an overlong line
                    ++skipped_;
                    discarding_ = true;
                    pos_ = len_;
                } else if (final && at_end_ && pos_ < len_) {  // an unterminated last line
                    ++skipped_;
                    pos_ = len_;
                }
                return scan::need_data;
            }
            std::string_view line(buf + pos_, static_cast<size_t>(nl - (buf + pos_)));
            if (!parse_header(line, &h)) {
                ++skipped_;
                pos_ = static_cast<size_t>(nl + 1 - buf);
                continue;
            }
        }
        ahead_pos_ = npos;
        // The record goes on while the lines after it are no header.
        size_t end = static_cast<size_t>(nl + 1 - buf);
        for (;;) {
            if (end == len_) {
                if (full) break;
                if (!at_end_) return scan::need_data;  // a continuation may follow
                if (!final && !release_ && (base_ + end) % page_size == 0) return scan::hold;
                break;
            }
            auto *next = static_cast<char *>(memchr(buf + end, '\n', len_ - end));
            if (next == nullptr) {
                if (full) break;
                if (!at_end_) return scan::need_data;
                // Unterminated: whether it is a continuation is not known yet.
                if (final || release_) break;
                return scan::hold;
            }
            if (parse_header(std::string_view(buf + end, static_cast<size_t>(next - (buf + end))),
                             &ahead_)) {
                ahead_pos_ = end;
                ahead_nl_ = static_cast<size_t>(next - buf);
                break;
            }
            end = static_cast<size_t>(next + 1 - buf);
        }
        rec_.begin = base_ + pos_;
        rec_.end = base_ + end;
        rec_.text = std::string_view(buf + pos_, end - pos_);
        take_header(rec_, h);
        rec_.message = rec_.text.substr(h.message_start, rec_.text.size() - 1 - h.message_start);
        rec_end_ = end;
        has_record_ = true;
        held_ = false;
        release_ = false;
        return scan::record;
    }
}

source::state source::next(bool final) {
    if (has_record_) return state::ready;
    if (error_ != 0) return state::failed;
    for (;;) {
        switch (scan_buffer(final)) {
            case scan::record:
                return state::ready;
            case scan::hold:
                held_ = true;
                return state::waiting;
            case scan::need_data:
                break;
        }
        if (at_end_) return final ? state::done : state::waiting;
        ssize_t n = fill();
        if (n < 0) {
            error_ = errno;
            return state::failed;
        }
        if (n == 0) {
            at_end_ = true;
            // Cut back (a process that reused the name truncated it): start
            // again from its beginning.
            struct stat st;
            if (!final && fstat(fd_, &st) == 0 &&
                static_cast<uint64_t>(st.st_size) < base_ + len_) {
                base_ = 0;
                pos_ = len_ = 0;
                ahead_pos_ = npos;
                discarding_ = false;
                at_end_ = false;
            }
        }
    }
}

}  // namespace trelvo_cat
