// SPDX-License-Identifier: MIT
// The forwarder: records in, syslog messages out to a collector, and the
// position of the last record known to have arrived kept per file.
//
// Two threads: the reader's (offer, file_closed, the state file) never
// waits for the collector, so it keeps opening the files that appear and
// holding those that are deleted while the collector is slow or away; the
// sender's owns the connection, resends after a break and confirms.  A
// bounded queue between them: when it is full, records stay in their files.
#ifndef TRELVO_TOOLS_FORWARD_H
#define TRELVO_TOOLS_FORWARD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log_reader.h"
#include "rfc5424.h"
#include "state.h"
#include "transport.h"

namespace trelvo_fwd {

class spool;

class forwarder {
  public:
    // `label` names the collector in messages ("relp://host:port");
    // `wake_fd` is written to when the queue has room again.
    forwarder(std::unique_ptr<transport> t, message_context ctx, std::string label,
              std::string state_path, int wake_fd);
    ~forwarder();
    forwarder(const forwarder &) = delete;
    forwarder &operator=(const forwarder &) = delete;

    // Reads the state file, if one was named.  False, with `error` set, when
    // it is unreadable or no state file.
    bool load_state(std::string &error);

    // Where to start a file the reader sees for the first time: just past
    // its last record that arrived, when the state knows the file and it is
    // still the same file (its name, size and first bytes fit); otherwise 0.
    // Also learns who owns the file, for the messages.
    uint64_t start_offset(uint64_t device, uint64_t inode, std::string_view path);

    // Every file that exists has been seen: forget the state of the others.
    void files_listed();

    // The longest message to send, in bytes (before start()): a longer one is
    // cut at a character's start, and the first cut in each file said.
    void set_max_message(size_t bytes) { max_message_ = bytes; }

    // Starts the sender.
    void start();

    // Takes one record over.  False when the queue is full: the reader
    // keeps the record and offers it again.  Records taken over go to the
    // sender in batches: flush() hands over the last one.
    bool offer(const trelvo_cat::record &r);

    // A file's first record, filtered out rather than offered: the file's
    // fingerprint all the same, so that a new file with its identity is not
    // resumed where this one stood.
    void first_record(const trelvo_cat::record &r);

    // Hands what offer() took to the sender (the reader calls it when it
    // has delivered what there was for now).
    void flush();

    // The reader is done with a file (read to its end, or let go).
    void file_closed(uint64_t device, uint64_t inode);

    // Writes the state when it changed and is due; returns the milliseconds
    // until it is due again, or -1.
    int save_state_when_due(int64_t now_ms);

    // Writes the state now; false (reported on standard error) when it fails.
    bool save_state();

    // Ending: the sender hands over everything queued, waits for it to be
    // confirmed, retrying the connection until deadline_ms, and stops; then
    // the state is written.  True when everything taken was confirmed and
    // the state (if one is kept) was written.
    bool finish(int64_t deadline_ms);

    // Makes the transport give up waiting (async-signal-safe).
    void abandon() { transport_->abandon(); }

    // The spool (spooling.cpp), kept with the state: what deleted files
    // held that was not acknowledged outlives the process there.
    // Reads what a run before left, after load_state() and before
    // files_listed(); its records are offered before any file's.
    bool load_spool(std::string &error);
    bool spooling() const { return spool_ != nullptr; }
    // A deleted file the reader holds (`fd`, `size` bytes; `closing`: read
    // to its end and being closed): when not all of it was acknowledged,
    // its rest goes to the spool, and from then on its records are the
    // spool's (deliver_spool()).  True when it went there: the reader may
    // let the file go.
    bool spool_deleted(const trelvo_cat::file_identity &id, std::string_view path, uid_t owner,
                       int fd, uint64_t size, bool closing);
    // Offers the spool's records not offered yet to `sink`, oldest first;
    // true when none is left.
    bool deliver_spool(const trelvo_cat::record_sink &sink);
    // Bytes in the spool not offered yet.
    uint64_t spool_unsent() const;
    // Gives up the oldest spooled records while more than `limit` bytes
    // wait there (said on standard error, as for deleted files).
    void limit_spool(uint64_t limit);

  private:
    struct pending {
        // The message's number once handed to the transport; answered_seq:
        // taken by the collector after it refused one before (not resent).
        uint64_t seq = 0;
        // Its file; looked at and changed under mutex_ only (a file that goes
        // to the spool is known by its place there from then on).
        std::pair<uint64_t, uint64_t> file;
        uint64_t begin = 0;  // the record's offset, for the messages
        uint64_t end = 0;
        std::string message;
    };
    static constexpr uint64_t answered_seq = UINT64_MAX;
    struct position {
        uint64_t confirmed = 0;  // offset just past the last record that arrived
        uint64_t offered = 0;    // offset just past the last record taken over
        bool seen = false;       // the reader has this file open
        bool closed = false;     // the reader is done with it
        std::string said_name;   // the file's name as of the last flush, for the sender's messages
        // The reader's thread only (the sender never looks at them):
        std::string name;
        fingerprint first;        // the file's first bytes, once known
        uint64_t params_for = 0;  // the record::file_serial `params` were made for; 0: none
        std::string params;       // its structured data (name and owner)
        uint64_t cut = 0;         // its records sent cut to max_message_
    };

    using file_map = std::map<std::pair<uint64_t, uint64_t>, position>;
    // Erases a position; a spooled file's spool file goes before the state
    // is next written.
    file_map::iterator forget_locked(file_map::iterator i);

    // The reader's position of a file; stays valid until file_closed() or
    // files_listed(): the sender erases only the positions of closed files,
    // and a closed file is offered nothing more.
    position *position_of(std::pair<uint64_t, uint64_t> key);

    // Cuts a message longer than max_message_ (of record r of that file).
    void cut_message(std::string &message, position &file, const trelvo_cat::record &r);
    void run();           // the sender thread
    bool unsent() const;  // something with the sender was not handed to the transport
    bool files_remain();  // every record left unconfirmed is in a file still at its name
    bool send_all(int64_t now_ms);
    void settle_locked();  // forgets what arrived; moves the files' positions
    void broke(int64_t now_ms, const std::string &why);
    // After a session broke: the message that broke it as many times as it
    // may, set aside (said, and its file's position moved past it).
    void set_aside_locked();
    bool connect(int64_t now_ms);
    void report_down();                  // says the outage noted by broke(), once
    void progressed();                   // messages were confirmed
    void outage_over();                  // says the end of an outage that was said
    void session_holds(int64_t now_ms);  // an outage ends once a session delivered for a while
    std::string label() const;           // the collector in use, for messages

    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_sender_;
    std::deque<pending> queue_;       // taken over, not yet with the sender
    std::vector<std::string> spare_;  // message buffers to reuse
    file_map files_;
    // Spool files whose records all arrived (or were given up), to delete
    // before the next state is written (which no longer names them).
    std::vector<uint64_t> spool_done_;
    bool reader_waits_ = false;  // offer() found the queue full
    bool finishing_ = false;     // finish() was called
    int64_t deadline_ms_ = 0;    // until when finish() may take
    bool state_dirty_ = false;   // positions changed since the state was written

    // The reader's thread only.
    message_context ctx_;
    message_cache cache_;               // what the messages before had in common
    size_t max_message_ = SIZE_MAX;     // bytes of a message at most
    std::vector<std::string> buffers_;  // message buffers to reuse, taken from spare_ all at once
    std::vector<pending> batch_;        // taken over, not yet in the queue
    // Per run of batch_'s records of one file: its position and the end of
    // the run's last record (for position::offered).
    std::vector<std::pair<position *, uint64_t>> batch_files_;
    size_t room_ = 0;                    // records the queue could take at the last flush
    position *last_position_ = nullptr;  // of the file last offered (position_of()); null: none
    std::pair<uint64_t, uint64_t> last_key_;  // that file's device and inode
    std::string state_path_;                  // empty: no state kept
    int wake_fd_;
    int64_t next_state_ms_ = 0;     // when the state may be written again
    bool state_failing_ = false;    // the last write of the state failed (and was reported)
    bool finishing_now_ = false;    // finish() writes the state for the last time
    std::unique_ptr<spool> spool_;  // with a state: deleted files' unacknowledged rest
    bool spool_failing_ = false;    // the last write to the spool failed (and was said)
    std::thread sender_;

    // The sender's thread only.
    std::unique_ptr<transport> transport_;
    std::string label_;
    std::deque<pending> pending_;     // with the sender, not yet known to have arrived, in order
    bool up_ = false;                 // connected
    bool reported_down_ = false;      // the current outage was reported
    std::string down_from_;           // the collector a break was noted for, not yet said
    std::string down_why_;            // why (empty: nothing to say)
    std::string said_why_;            // the cause the current outage was reported with
    int64_t session_start_ms_ = 0;    // when the current session was opened
    bool session_delivered_ = false;  // it confirmed messages
    bool session_held_ = false;       // for stable_session_ms: the outage is over
    bool refusing_ = false;           // the outage is the collector refusing messages
    uint64_t refusals_seen_ = 0;      // the transport's refusals() when last looked at
    uint64_t refused_upto_ = 0;       // a refusal ends once messages up to this are confirmed
    uint64_t refused_in_outage_ = 0;  // refusals since the outage began (said at its end)
    uint64_t session_from_ = 0;       // confirmed() when the current session was opened
    uint64_t last_confirmed_ = 0;     // the transport's confirmed() when last looked at
    uint64_t session_sent_ = 0;       // the highest number handed over in the current session
    uint64_t stuck_at_ = UINT64_MAX;  // confirmed() at the breaks counted in stuck_
    int stuck_ = 0;                   // sessions in a row that broke with message stuck_at_ + 1
    bool stuck_refused_ = true;       // each of them by a refusal
    std::string stuck_why_;           // the last break's reason
    uint64_t set_aside_ = 0;          // messages set aside (not delivered)
    int64_t next_attempt_ms_ = 0;     // when to try connecting again
    int backoff_ms_ = 0;              // wait before the next attempt after a failure
    int64_t last_send_ms_ = 0;        // when a message was last handed over
    uint64_t released_ = 0;  // bytes of message buffers freed since the queue was last empty
    bool trim_due_ = false;  // a burst is over: give its memory back to the system
};

}  // namespace trelvo_fwd

#endif
