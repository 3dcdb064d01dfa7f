// SPDX-License-Identifier: MIT
// Reads trelvo log files as one stream of records, merged by time stamp, and
// optionally follows them as they grow, rotate and vanish.
//
//   log_reader reader({.follow = true});
//   reader.add_directory("/tmp", &error);
//   reader.deliver(sink);                  // everything there is now, in time order
//   while (reader.wait(signal_fd) != log_reader::woken::extra) reader.deliver(sink);
//   reader.finish(sink);
//
// A file is tracked by its identity (device and inode), not by its name: it
// stays open across renames and after it was deleted until it has been read
// to its end, so a rotation loses nothing and no record is delivered twice.
// Only regular files are read, never through a symbolic link.  Memory is a
// buffer per open file, whatever the files' sizes.  Not thread-safe.
#ifndef TRELVO_CAT_LOG_READER_H
#define TRELVO_CAT_LOG_READER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace trelvo_cat {

struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_identity &) const = default;
};

// One record.  The views are valid only during the call that hands it over.
struct record {
    file_identity file_id;
    uid_t owner = 0;        // the file's owner: who wrote it, or planted it
    std::string_view file;  // the file's path, as last seen
    // Changes whenever `file` or the file does (never 0): a forwarder keeps
    // what it made of a path without comparing the path at every record.
    uint64_t file_serial = 0;
    uint64_t begin = 0;      // offset of the record's first byte in the file
    uint64_t end = 0;        // offset just after its last line feed
    std::string_view text;   // its bytes, end - begin of them, line feeds included
    std::string_view stamp;  // "SECONDS.MICROS" as in the file
    uint64_t seconds = 0;
    uint32_t micros = 0;
    uint64_t pid = 0;
    uint64_t tid = 0;
    std::string_view tag;
    std::string_view message;  // may hold line feeds; without the final one
};

// Fills the fields of r that come from its header h (the views into the
// same text).
inline void take_header(record &r, const header &h) {
    r.stamp = h.stamp;
    r.seconds = h.seconds;
    r.micros = h.micros;
    r.pid = h.pid;
    r.tid = h.tid;
    r.tag = h.tag;
}

// Returns false to stop the delivery (the output went away).
using record_sink = std::function<bool(const record &)>;

struct reader_options {
    // Keep reading as files grow and new ones appear (inotify).
    bool follow = false;
    // Where to start a file seen for the first time; 0 when unset.  An offset
    // should be a record's start; before the first record, a line's rest is
    // skipped like any line that is not a record.
    std::function<uint64_t(const file_identity &, std::string_view path)> start_offset;
    // A file is done: read to its end and closed (deleted, when following).
    // skipped: lines in it that were not records (before its first record,
    // an unterminated last line, overlong lines).  end: the offset read to.
    std::function<void(const file_identity &, std::string_view path, uint64_t skipped,
                       uint64_t end)>
        closed;
    // Reading found bytes of a file cut off in place before they were read
    // (the oldest records of a file the library could not rename, dropped
    // while the reader was behind); bytes: how many.
    std::function<void(std::string_view path, uint64_t bytes)> cut_unread;
    // A file given up for want of descriptors was written to and then
    // deleted before it could be opened again: what it held past offset is
    // lost.
    std::function<void(std::string_view path, uint64_t offset)> lost;
    // A file could not be read any further (an I/O error); it is dropped.
    std::function<void(std::string_view path, int error)> read_error;
    // A log file in a directory is not read: it cannot be opened (EACCES,
    // say) or has a second hard link (EMLINK; the library never makes one,
    // and it could be another user's file).  Once per file, not for what is
    // never a log file (a symbolic link, a FIFO).
    std::function<void(std::string_view path, int error)> skipped;
    // A file never to read: where the output goes, when that is a file.
    // Reading it would feed the output back into itself without end.
    bool has_output = false;
    file_identity output;
};

// What to say of a cut_unread: "<path>: N bytes cut off in place before
// they were read (at least M records)".  The bytes are gone, so their
// records cannot be counted: a record has at most 255 bytes.
std::string cut_unread_message(std::string_view path, uint64_t bytes);

class log_reader {
  public:
    explicit log_reader(reader_options options);
    ~log_reader();
    log_reader(const log_reader &) = delete;
    log_reader &operator=(const log_reader &) = delete;

    // Every trelvo_pid<P>_tid<T>.{1,2}.txt in the directory (and, when
    // following, every one that appears later).  False with errno set when
    // the directory cannot be read, or following cannot be set up for it
    // (follow_failed() then says so).
    bool add_directory(const std::string &path);
    // One file, whatever its name.  False with errno set when it cannot be
    // opened or is no regular file (ELOOP for a symbolic link, EINVAL for
    // anything else, EEXIST for the output file).
    bool add_file(const std::string &path);

    // Hands over, in time-stamp order, every whole record that can be read
    // now.  Ties keep the order pid, tid, file (.1.txt before .2.txt), then
    // position in the file.  Returns false when the sink refused a record;
    // that record comes first again on the next call.  Without follow, "now"
    // is the end of every file, and they are then done.
    bool deliver(const record_sink &sink);

    enum class woken { files, extra, timeout };
    // Following: sleeps until a file may have changed (files), extra_fd (a
    // signalfd, say; -1 for none) is readable (extra), or timeout_ms passed
    // (-1: no timeout).  Costs nothing while idle.
    woken wait(int extra_fd, int timeout_ms = -1);

    // Delivers what is left, as if every file had ended, and closes them all
    // (calling `closed` for each).  Returns false when the sink stopped it.
    bool finish(const record_sink &sink);

    // Number of files open now.
    size_t open_files() const;

    // How many open files were found deleted, ever: what deleted files hold
    // grows with it (costs nothing, unlike deleted_files()).
    uint64_t deletions() const;

    // Following could not be set up (an inotify limit, say): the call that
    // failed ("inotify_init1", "inotify_add_watch"), its errno in *error;
    // null when none did.
    const char *follow_failed(int *error) const;

    // The open files that were deleted, oldest first (the order they were
    // found in), with where delivery stands in them and their size.
    struct deleted_file {
        file_identity id;
        std::string path;
        uint64_t offset = 0;
        uint64_t size = 0;
    };
    std::vector<deleted_file> deleted_files() const;

    // Gives a deleted file up: closes it without delivering the rest (and
    // without calling `closed`).  Returns how many records that left undelivered.
    uint64_t drop_file(const file_identity &id);

    // The same without counting: its rest was copied elsewhere.
    void let_go(const file_identity &id);

    // The descriptor of an open file (for reading a deleted one's rest
    // before it is let go; also valid during its `closed` call), and its
    // owner; -1 when it is not open.
    int descriptor(const file_identity &id, uid_t *owner) const;

    // The bound on what a follower whose output cannot keep up holds: while
    // the deleted files hold more than limit bytes not delivered, gives up
    // the oldest (drop_file) and calls dropped with it and how many records
    // that left undelivered.
    void limit_backlog(uint64_t limit,
                       const std::function<void(const deleted_file &, uint64_t records)> &dropped);

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace trelvo_cat

#endif  // TRELVO_CAT_LOG_READER_H
