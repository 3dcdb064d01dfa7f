// The forwarder: records in, syslog messages out to a collector, and the
// position of the last record known to have arrived kept per file.
#ifndef TRELVO_TOOLS_FORWARD_H
#define TRELVO_TOOLS_FORWARD_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forward_state.h"
#include "forward_syslog.h"
#include "forward_transport.h"

namespace trelvo_fwd {

class forwarder {
  public:
    // `label` names the collector in messages ("relp://host:port").
    forwarder(std::unique_ptr<transport> t, message_context ctx, std::string label,
              std::string state_path);

    // Reads the state file, if one was named.  False, with `error` set, when
    // it is unreadable or no state file.
    bool load_state(std::string &error);

    // Where to start a file the reader sees for the first time: just past
    // its last record that arrived, when the state knows the file.
    uint64_t start_offset(uint64_t device, uint64_t inode, std::string_view path);

    // Every file that exists has been seen: forget the state of the others.
    void files_listed();

    // Takes one record over.  False when it cannot now (no connection): the
    // reader keeps it and offers it again.
    bool offer(const trelvo_cat::record &r);

    // The reader is done with a file (read to its end, closed).
    void file_closed(uint64_t device, uint64_t inode);

    // Connects when due, resends, pushes, confirms when idle and writes the
    // state when due.  Returns the milliseconds until it wants to run again.
    int service(int64_t now_ms);

    // True when offer() would take a record now.
    bool ready() const { return up_ && resend_done(); }

    // True unless a record already waits for the connection to come back.
    bool wants_records() const { return up_ ? resend_done() : !wanted_; }

    // Ending: hands over everything taken, waits for it to be confirmed,
    // retrying the connection until deadline_ms, then writes the state.
    // True when everything taken was confirmed.
    bool drain(int64_t deadline_ms);

    // Makes the transport give up waiting (async-signal-safe).
    void abandon() { transport_->abandon(); }

    // Writes the state now; false (reported on standard error) when it fails.
    bool save_state();

    uint64_t delivered() const { return transport_->confirmed(); }

  private:
    struct pending {
        uint64_t seq;
        std::pair<uint64_t, uint64_t> file;
        uint64_t end;
        std::string message;
    };
    struct position {
        uint64_t confirmed = 0;  // offset just past the last record that arrived
        uint64_t offered = 0;    // offset just past the last record taken over
        std::string name;
        bool seen = false;    // the reader has this file open
        bool closed = false;  // the reader is done with it
    };

    bool resend_done() const {
        return pending_.empty() || pending_.back().seq <= transport_->taken();
    }
    bool resend();
    void settle();  // moves confirmed records' positions forward
    void broke(int64_t now_ms, const std::string &why);

    std::unique_ptr<transport> transport_;
    message_context ctx_;
    std::string label_;
    std::string state_path_;  // empty: no state kept

    std::deque<pending> pending_;     // taken over, not yet known to have arrived, in order
    std::vector<std::string> spare_;  // message buffers to reuse
    std::map<std::pair<uint64_t, uint64_t>, position> files_;

    bool up_ = false;              // connected
    bool wanted_ = true;           // a record waits for a connection
    bool was_up_ = false;          // connected at least once: report breaks and recoveries
    bool reported_down_ = false;   // the current outage was reported
    int64_t next_attempt_ms_ = 0;  // when to try connecting again
    int backoff_ms_ = 0;           // wait before the next attempt after a failure
    int64_t last_offer_ms_ = 0;    // when a record was last taken over
    int64_t now_ms_ = 0;           // the time of the latest service()
    bool state_dirty_ = false;     // positions changed since the state was written
    int64_t next_state_ms_ = 0;    // when the state may be written again
};

}  // namespace trelvo_fwd

#endif
