// SPDX-License-Identifier: MIT
#include "source.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace trelvo_cat {
namespace {

// Records are at most 255 bytes; a line longer than the buffer is no record.
constexpr size_t buffer_size = 64 * 1024;

// A write becomes visible to readers a page at a time, so data that ends at
// a page boundary may be the first part of a record written in one call.
constexpr uint64_t page_size = 4096;

// What one call reads at most while following, whatever the file holds
// (gigabytes without a line feed): the other files and a signal wait no
// longer than that takes.  A read counts as at least a page.
constexpr uint64_t read_share = 4 * 1024 * 1024;

// Readers may run on several threads; files open and rename seldom.
uint64_t next_file_serial() {
    static std::mutex lock;
    static uint64_t last = 0;
    std::lock_guard<std::mutex> guard(lock);
    return ++last;
}

}  // namespace

source::source(int fd, file_identity id, uid_t owner, std::string path, uint64_t start)
    : fd_(fd), id_(id), path_(std::move(path)), base_(start) {
    rec_.file_id = id_;
    rec_.owner = owner;
    rec_.file = path_;
    rec_.file_serial = next_file_serial();
}

source::~source() {
    if (fd_ >= 0) close(fd_);
}

void source::set_path(std::string path) {
    path_ = std::move(path);
    rec_.file = path_;
    rec_.file_serial = next_file_serial();
}

void source::park() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pos_ == len_ && !has_record_) {
        base_ += pos_;
        pos_ = len_ = rec_end_ = 0;
        ahead_pos_ = npos;
        buf_.reset();
    }
}

void source::keep_cut_header() {
    if (rec_.stamp.data() != cont_stamp_.data()) {  // not the rest of one already
        cont_stamp_.assign(rec_.stamp);
        cont_tag_.assign(rec_.tag);
        cont_.seconds = rec_.seconds;
        cont_.micros = rec_.micros;
        cont_.pid = rec_.pid;
        cont_.tid = rec_.tid;
        cont_.stamp = cont_stamp_;
        cont_.tag = cont_tag_;
    }
}

namespace {

// A file cut off in place reads as zero bytes up to the cut: the bytes read
// again before the offset are then those read before, or zero in front of
// them.
bool cut_in_front(const char *now, const char *before, size_t n) {
    size_t zeros = 0;
    while (zeros < n && now[zeros] == '\0') ++zeros;
    return zeros > 0 && memcmp(now + zeros, before + zeros, n - zeros) == 0;
}

}  // namespace

void source::restart() {
    base_ = 0;
    pos_ = len_ = rec_end_ = 0;
    ahead_pos_ = npos;
    at_end_ = discarding_ = held_ = release_ = false;
    cut_ = continues_ = false;
    tail_len_ = 0;
    zeros_from_ = behind_from_ = no_zeros;
}

void source::keep_tail(size_t probed, size_t n) {
    // The last tail_size bytes of what was probed and what was read after it.
    size_t keep = std::min(tail_size, probed + n);
    if (n >= keep) {
        memcpy(tail_, buf_.get() + len_ - keep, keep);
    } else {
        memmove(tail_, tail_ + probed - (keep - n), keep - n);
        memcpy(tail_ + keep - n, buf_.get() + len_ - n, n);
    }
    tail_len_ = keep;
}

void source::skip_hole() {
    off_t data = lseek(fd_, static_cast<off_t>(base_), SEEK_DATA);
    uint64_t to = base_;
    if (data > static_cast<off_t>(base_)) {
        to = static_cast<uint64_t>(data);
    } else if (data < 0 && errno == ENXIO) {  // no data after it: a hole to the end
        struct stat st;
        if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > base_)
            to = static_cast<uint64_t>(st.st_size);
    }
    if (to != base_) {
        base_ = to;
        tail_len_ = 0;  // the bytes before it are not the ones read last
    }
}

ssize_t source::fill(bool final) {
    if (pos_ > 0) {
        memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        base_ += pos_;
        len_ -= pos_;
        rec_end_ = 0;
        pos_ = 0;
        ahead_pos_ = npos;  // its views pointed to where the bytes were
    }
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(buffer_size);
    // Inside an overlong line a hole (a sparse file's unwritten range) holds
    // no line feed: go on at the data after it.
    if ((discarding_ || zeros_from_ != no_zeros) && len_ == 0) skip_hole();
    size_t room = buffer_size - len_;
    uint64_t at = base_ + len_;
    // While following, the bytes before the offset are read again in the
    // same call: a file cut back (a process that reused the name truncated
    // it) and written anew shows it there, whatever its size now.
    size_t probed = final ? 0 : static_cast<size_t>(std::min<uint64_t>(tail_size, at));
    char probe[tail_size];
    struct iovec iov[2] = {{probe, probed}, {buf_.get() + len_, room}};
    ssize_t got;
    do {
        // A plain read when nothing is read again: the kernel copies to one
        // buffer faster than to a vector.
        got = probed == 0 ? pread(fd_, iov[1].iov_base, room, static_cast<off_t>(at))
                          : preadv(fd_, iov, 2, static_cast<off_t>(at - probed));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    if (static_cast<size_t>(got) < probed) return rewritten;  // shorter than what was read
    bool known = tail_len_ == probed;
    bool cut = false;
    if (known && memcmp(probe, tail_, probed) != 0) {
        if (!cut_in_front(probe, tail_, probed)) return rewritten;
        cut = true;
    }
    size_t n = static_cast<size_t>(got) - probed;
    if (cut && n > 0 && buf_[len_] == '\0') {
        // Cut off up to past where reading stands: the start of a line read
        // before lost its rest, and goes with the part cut off.
        size_t line = len_;
        while (line > 0 && buf_[line - 1] != '\n') --line;
        memset(buf_.get() + line, 0, len_ - line);
        behind_from_ = base_ + line;
    }
    if (n > 0) {
        len_ += n;
        release_ = false;
        held_ = false;
        // A regular file reads short only at its end: no second read to
        // learn that.
        if (n < room) at_end_ = true;
    }
    if (!final && (n > 0 || !known)) {
        if (!known) {  // the bytes before a start offset, or after a hole
            memcpy(tail_, probe, probed);
            tail_len_ = probed;
        }
        keep_tail(tail_len_, n);
    }
    return static_cast<ssize_t>(n);
}

bool source::is_header(std::string_view line, header *h) {
    return parse_header(line, h, &memo_) && (!pid_known_ || h->pid == pid_);
}

bool source::skip_zeros() {
    const char *buf = buf_.get();
    if (pos_ == len_) return zeros_from_ == no_zeros;
    if (zeros_from_ == no_zeros) {
        if (buf[pos_] != '\0') return true;
        zeros_from_ = base_ + pos_;
    }
    while (pos_ < len_ && buf[pos_] == '\0') ++pos_;
    if (pos_ == len_) return false;  // the run may go on
    if (zeros_from_ == behind_from_) cut_unread_ += base_ + pos_ - zeros_from_;
    zeros_from_ = behind_from_ = no_zeros;
    return true;
}

source::scan source::scan_buffer(bool final) {
    if (pos_ == len_) return scan::need_data;
    char *buf = buf_.get();
    for (;;) {
        // No record holds a zero byte: a run of them is the part of the file
        // cut off in place (or a sparse file's hole).
        if (!discarding_ && ahead_pos_ != pos_ && !skip_zeros()) return scan::need_data;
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
        bool continuation = false;  // the rest of a record delivered cut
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
            if (!is_header(line, &h)) {
                if (!continues_) {
                    ++skipped_;
                    pos_ = static_cast<size_t>(nl + 1 - buf);
                    continue;
                }
                continuation = true;
            }
        }
        ahead_pos_ = npos;
        // The record goes on while the lines after it are no header.
        size_t end = static_cast<size_t>(nl + 1 - buf);
        bool cut = false;  // its end is not certain: a stalled writer may add to it
        for (;;) {
            if (end == len_) {
                if (full) break;
                if (!at_end_) return scan::need_data;  // a continuation may follow
                if (!final && (base_ + end) % page_size == 0) {
                    if (!release_) return scan::hold;
                    cut = true;
                }
                break;
            }
            auto *next = static_cast<char *>(memchr(buf + end, '\n', len_ - end));
            if (next == nullptr) {
                if (full) break;
                if (!at_end_) return scan::need_data;
                // Unterminated: whether it is a continuation is not known yet.
                if (final) break;
                if (!release_) return scan::hold;
                cut = true;
                break;
            }
            if (is_header(std::string_view(buf + end, static_cast<size_t>(next - (buf + end))),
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
        if (continuation) {
            take_header(rec_, cont_);
            rec_.message = rec_.text.substr(0, rec_.text.size() - 1);
        } else {
            take_header(rec_, h);
            rec_.message =
                rec_.text.substr(h.message_start, rec_.text.size() - 1 - h.message_start);
        }
        rec_end_ = end;
        has_record_ = true;
        held_ = false;
        release_ = false;
        cut_ = cut;
        return scan::record;
    }
}

source::state source::next(bool final) {
    busy_ = false;
    if (has_record_) return state::ready;
    if (error_ != 0) return state::failed;
    uint64_t read = 0;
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
        if (fd_ < 0) return state::need_fd;
        if (!final && read >= read_share) {
            busy_ = true;
            return state::waiting;
        }
        ssize_t n = fill(final);
        read += page_size;
        if (n == rewritten) {
            restart();
            continue;
        }
        if (n < 0) {
            error_ = errno;
            return state::failed;
        }
        read += static_cast<uint64_t>(n);
        if (n == 0) {
            at_end_ = true;
        }
    }
}

}  // namespace trelvo_cat
