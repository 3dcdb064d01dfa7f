// SPDX-License-Identifier: MIT
// One open log file read in a fixed buffer, cut into records: a header line
// and the lines after it that are no header (inner line feeds of its message).
#ifndef TRELVO_CAT_SOURCE_H
#define TRELVO_CAT_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>

#include "log_reader.h"
#include "record.h"

namespace trelvo_cat {

struct directory;

class source {
  public:
    // Takes fd over; reading starts at offset start.
    source(int fd, file_identity id, std::string path, uint64_t start);
    ~source();
    source(const source &) = delete;
    source &operator=(const source &) = delete;

    enum class state {
        ready,    // current() holds a whole record
        waiting,  // nothing whole yet; more may come
        done,     // read to the end, nothing left
        failed,   // a read failed; error() says why
    };
    // Reads as needed until a whole record is there.  final: the file will
    // not grow any more, so its end ends the last record and an unterminated
    // line there is no record.
    state next(bool final);
    const record &current() const { return rec_; }
    void consume();  // current() was delivered

    // New data may be there: the next call reads again.
    void touch() { at_end_ = false; }
    // A record was held back because its end was not certain; deliver it
    // as it is on the next call.
    void release_hold() {
        if (held_) release_ = true;
    }
    bool held() const { return held_; }

    int fd() const { return fd_; }
    const file_identity &id() const { return id_; }
    const std::string &path() const { return path_; }
    void set_path(std::string path);
    uint64_t skipped() const { return skipped_; }
    uint64_t offset() const { return base_ + pos_; }  // where reading stands
    int error() const { return error_; }

    // Tie-break between files, ascending: pid and thread from the name, .1
    // before .2, then the order the files were found in.
    struct rank_key {
        int unnamed;
        uint64_t pid;
        int generation;
        uint64_t tid;
        uint64_t sequence;
        auto operator<=>(const rank_key &) const = default;
    };
    rank_key rank_parts;
    uint32_t rank = 0;  // position of rank_parts among the open files

    // Where the file was last seen, when it was found in a directory.
    directory *dir = nullptr;
    std::string name;
    int watch = -1;     // inotify watch of a file operand, -1 for none
    bool gone = false;  // deleted: it grows no more

  private:
    enum class scan { record, need_data, hold };
    scan scan_buffer(bool final);
    ssize_t fill();

    int fd_;
    file_identity id_;
    std::string path_;
    std::unique_ptr<char[]> buf_;
    uint64_t base_;       // file offset of buf_[0]
    size_t pos_ = 0;      // start of what is not delivered yet
    size_t len_ = 0;      // bytes in buf_
    size_t rec_end_ = 0;  // end of current() in buf_
    bool has_record_ = false;
    // The header line after current(), parsed already while looking for
    // the record's end: where it starts (npos: none) and its line feed.
    size_t ahead_pos_ = npos;
    size_t ahead_nl_ = 0;
    header ahead_;
    static constexpr size_t npos = static_cast<size_t>(-1);
    bool at_end_ = false;      // the last read found the end of the file
    bool discarding_ = false;  // inside an overlong line, dropped up to its end
    bool held_ = false;        // a record waits: its end is not certain yet
    bool release_ = false;     // deliver a held record as it is
    uint64_t skipped_ = 0;     // lines that were no record
    int error_ = 0;
    record rec_;
};

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_SOURCE_H
