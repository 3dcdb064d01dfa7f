// SPDX-License-Identifier: MIT
// One open log file read in a fixed buffer, cut into records: a header line
// and the lines after it that are no header (inner line feeds of its message).
#ifndef TRELVO_CAT_SOURCE_H
#define TRELVO_CAT_SOURCE_H

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "log_reader.h"
#include "record.h"

namespace trelvo_cat {

struct directory;

class source {
  public:
    // Takes fd over; reading starts at offset start.  owner: the file's uid.
    source(int fd, file_identity id, uid_t owner, std::string path, uint64_t start);
    ~source();
    source(const source &) = delete;
    source &operator=(const source &) = delete;

    enum class state {
        ready,    // current() holds a whole record
        waiting,  // nothing whole yet; more may come
        done,     // read to the end, nothing left
        failed,   // a read failed; error() says why
        need_fd,  // parked: it must be opened again to go on
    };
    // Reads as needed until a whole record is there.  final: the file will
    // not grow any more, so its end ends the last record and an unterminated
    // line there is no record.
    state next(bool final);
    const record &current() const { return rec_; }
    // current() was delivered.
    void consume() {
        pos_ = rec_end_;
        has_record_ = false;
        if (cut_) keep_cut_header();
        continues_ = cut_;
    }

    // New data may be there: the next call reads again.
    void touch() {
        if (!lost_) at_end_ = false;
    }
    // It cannot be opened again: what was read of it is all there is.
    void lose() {
        lost_ = true;
        at_end_ = true;
    }
    // A record was held back because its end was not certain; deliver it
    // as it is on the next call.
    void release_hold() {
        if (held_) release_ = true;
    }
    bool held() const { return held_; }
    // The last call stopped at its share of reading, not for want of data.
    bool busy() const { return busy_; }
    // Read to the end of what there is, nothing pending: it needs its
    // descriptor only when it grows.
    bool idle() const { return at_end_ && empty() && !held_; }
    // Nothing read and not delivered yet.
    bool empty() const { return pos_ == len_ && !has_record_; }
    // The last read found the end of the file.
    bool read_up() const { return at_end_; }

    // Lines in a file named for process pid whose header names another
    // process are no records: the library writes only its own pid there.
    void expect_pid(bool known, uint64_t pid) {
        pid_known_ = known;
        pid_ = pid;
    }

    // Gives the descriptor up, keeping what was read (a buffer with nothing
    // in it is freed); unpark() goes on with a descriptor opened again.
    void park();
    void unpark(int fd) { fd_ = fd; }
    bool parked() const { return fd_ < 0; }

    int fd() const { return fd_; }
    const file_identity &id() const { return id_; }
    const std::string &path() const { return path_; }
    void set_path(std::string path);
    uint64_t skipped() const { return skipped_; }
    // Bytes found cut off in place (zero, a hole) where reading stood, since
    // the last call: a file the library could not rename drops its oldest
    // records so, and these were not read before.
    uint64_t take_cut_unread() { return std::exchange(cut_unread_, 0); }
    uint64_t offset() const { return base_ + pos_; }  // where reading stands
    // The end of what was read.
    uint64_t read_end() const { return base_ + len_; }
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

    // Where the file was last seen, when it was found in a directory.
    directory *dir = nullptr;
    std::string name;
    bool operand = false;  // named on the command line: opened again by its path
    int watch = -1;        // inotify watch of a file operand, -1 for none
    bool gone = false;     // deleted: it grows no more
    // Parked: the directory it was last seen in, to find it there by its
    // identity when its name no longer leads to it, and whether it was
    // written to meanwhile (so that losing it is said).
    directory *home = nullptr;
    bool grew_parked = false;
    // The reader's bookkeeping: its place in the list of files to look at
    // (npos: not in it), and in the open files by last use.
    size_t active = npos;
    size_t index = 0;  // in the reader's list of every file
    std::list<source *>::iterator lru;
    static constexpr size_t npos = static_cast<size_t>(-1);

  private:
    enum class scan { record, need_data, hold };
    scan scan_buffer(bool final);
    // A header line of this file (of its writer's pid, when the name says).
    bool is_header(std::string_view line, header *h);
    // Reads more; rewritten when the file was cut back and written anew.
    ssize_t fill(bool final);
    static constexpr ssize_t rewritten = -2;
    void keep_tail(size_t probed, size_t n);  // the bytes before the next read
    void keep_cut_header();                   // for the rest of a record delivered cut
    void restart();                           // reads it again from its start
    void skip_hole();                         // past a hole, inside an overlong line
    bool skip_zeros();                        // past zero bytes at a line's start

    int fd_;
    file_identity id_;
    std::string path_;
    std::unique_ptr<char[]> buf_;  // null while parked with nothing read
    uint64_t base_;                // file offset of buf_[0]
    size_t pos_ = 0;               // start of what is not delivered yet
    size_t len_ = 0;               // bytes in buf_
    size_t rec_end_ = 0;           // end of current() in buf_
    bool has_record_ = false;
    // The header line after current(), parsed already while looking for
    // the record's end: where it starts (npos: none) and its line feed.
    size_t ahead_pos_ = npos;
    size_t ahead_nl_ = 0;
    header ahead_;
    header_memo memo_;         // the last header read, for the next one
    bool at_end_ = false;      // the last read found the end of the file
    bool discarding_ = false;  // inside an overlong line, dropped up to its end
    bool held_ = false;        // a record waits: its end is not certain yet
    bool release_ = false;     // deliver a held record as it is
    bool busy_ = false;        // the last next() used up its share of reading
    bool lost_ = false;        // parked and not to be found again
    uint64_t skipped_ = 0;     // lines that were no record
    // Zero bytes at a line's start are the part of the file cut off in
    // place: where the run of them began (none: not in one), and those of
    // it counted as not read (a run from the file's start was cut before
    // the reader came to it).
    // Only a run from where reading stood when the bytes read before it were
    // seen cut (behind_from_) was cut before it was read: a sparse file's
    // hole is no loss.
    static constexpr uint64_t no_zeros = UINT64_MAX;
    uint64_t zeros_from_ = no_zeros;
    uint64_t behind_from_ = no_zeros;
    uint64_t cut_unread_ = 0;
    int error_ = 0;
    bool pid_known_ = false;  // the name gives the writer's pid
    uint64_t pid_ = 0;        // that pid
    // The file's last bytes read (those before base_ + len_), read again
    // with every read that follows: a file cut back and written anew shows
    // other ones there (a record header's time stamp, at least, as a record
    // has at most 255 bytes).  tail_len_ 0: not known yet.
    static constexpr size_t tail_size = 256;
    char tail_[tail_size];
    size_t tail_len_ = 0;
    // current() was delivered before its end was certain (a writer stalled
    // in the middle of its write): lines after it that are no header are
    // its rest, delivered as a record of the same header.
    bool cut_ = false;
    bool continues_ = false;
    std::string cont_stamp_;  // that header's stamp and tag, and the rest of it
    std::string cont_tag_;
    header cont_;
    record rec_;
};

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_SOURCE_H
