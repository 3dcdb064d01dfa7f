// SPDX-License-Identifier: MIT
// The spool: what deleted log files held that the collector had not
// acknowledged, copied beside the state so that it outlives the forwarder.
//
// A directory with one file per deleted log file, named by a serial number
// (the order to send them in).  A spool file is a run of frames, each
// written in one call:
//   "trelvo-spool 1 DEVICE INODE UID BEGIN LENGTH HASH FINGERPRINT NAME\n"
// and LENGTH bytes of the log file from offset BEGIN, whole records only;
// HASH is the FNV-1a of those bytes (hex), FINGERPRINT as in the state.  A
// frame that is cut short (a kill during the write, a crash before the
// kernel wrote it back) or does not fit its hash ends the file: what
// follows is never read as records.  Nothing is synced: a kill loses
// nothing of what was written, and a file whose records are acknowledged
// within seconds is mostly removed before it ever reaches the flash.
#ifndef TRELVO_TOOLS_FORWARD_SPOOL_H
#define TRELVO_TOOLS_FORWARD_SPOOL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "log_reader.h"

namespace trelvo_fwd {

// The device number of a spooled file's identity in the forwarder and its
// state (the inode is its serial): no file system has it, so a new log file
// that reuses a deleted one's inode is never taken for it.
constexpr uint64_t spool_device = UINT64_MAX;

// One file of the spool.
struct spool_file {
    uint64_t serial = 0;  // its name: files are sent in this order
    uint64_t device = 0;  // the log file's identity when it was spooled
    uint64_t inode = 0;
    uid_t owner = 0;     // the log file's owner, for the messages
    std::string name;    // the log file's path, for the messages
    fingerprint first;   // its first bytes, when known
    uint64_t begin = 0;  // the log file's offset of the first byte kept
    uint64_t end = 0;    // just past the last whole frame's bytes
    uint64_t next = 0;   // where offering its records goes on (begin..end)
    bool done = false;   // every record offered, or given up
};

class spool {
  public:
    // `dir`: the spool's directory (created 0700 when the first file is
    // written).
    explicit spool(std::string dir);
    ~spool();
    spool(const spool &) = delete;
    spool &operator=(const spool &) = delete;

    const std::string &directory() const { return dir_; }

    // Reads what a run before left (oldest first), each file through its
    // frames.  A torn tail is cut off and said in `notes` (one line each);
    // a file that is no spool file, or not this user's, is left alone and
    // said.  False, with `error` set, when the directory exists but cannot
    // be read.
    bool load(std::string &error, std::vector<std::string> &notes);

    // Copies the log file `fd` (already open; read with pread) from
    // meta.begin to `size`, cut to its last line feed, into a new spool
    // file of the next serial, in frames of whole records.  Sets
    // meta.serial, meta.end (and meta.next to meta.begin when it is
    // before).  False, with `error` set, when it cannot be written (nothing
    // of it is then kept); also when there is nothing to copy (error empty).
    bool add(spool_file &meta, int fd, uint64_t size, std::string &error);

    // The files, oldest first.
    const std::vector<spool_file> &files() const { return files_; }
    std::vector<spool_file> &files() { return files_; }
    spool_file *find(uint64_t serial);

    // Hands the records not yet offered to `take`, oldest file first, in
    // order, each with the identity {spool_device, serial}, its offsets in
    // the log file and its name and owner, until `take` returns false (that
    // record comes first again next time).  `offered_all(file)` is called
    // when a file's last record was taken.  True when every file's records
    // were taken.
    bool deliver(const std::function<bool(const trelvo_cat::record &)> &take,
                 const std::function<void(const spool_file &)> &offered_all);

    // Bytes of records not yet offered, of every file.
    uint64_t unsent() const;

    // While more than `limit` bytes are not yet offered, the oldest file's
    // rest is given up: `dropped(file, records)` is called with how many
    // records that were (the file itself stays until remove()).
    void limit(uint64_t limit, const std::function<void(const spool_file &, uint64_t)> &dropped);

    // Deletes a file: its records arrived, or were given up.
    void remove(uint64_t serial);

    // The highest serial used so far; the next file gets a higher one.
    void serial_at_least(uint64_t serial) {
        if (serial > last_serial_) last_serial_ = serial;
    }

    // Bytes written to spool files so far.
    uint64_t bytes_written() const { return written_; }

  private:
    bool open_dir(bool create, std::string &error);
    bool load_current(spool_file &f);  // reads the frame that holds f.next into buffer_
    // Hands f's records from f.next to take until it refuses one (false).
    bool offer_file(spool_file &f, const std::function<bool(const trelvo_cat::record &)> &take);

    std::string dir_;                // the directory's path
    int dir_fd_ = -1;                // the directory, once open
    std::vector<spool_file> files_;  // oldest first
    uint64_t last_serial_ = 0;       // of the newest file ever seen or written
    uint64_t written_ = 0;           // bytes written to spool files
    // The frame being offered: its file, its first byte's offset in the log
    // file, and its bytes.
    uint64_t buffer_serial_ = 0;
    uint64_t buffer_begin_ = 0;
    std::string buffer_;
    uint64_t record_serial_ = 0;  // record::file_serial of the frame's records
};

}  // namespace trelvo_fwd

#endif
