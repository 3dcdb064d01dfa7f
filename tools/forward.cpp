// The forwarder's bookkeeping: which records were taken over, which are
// known to have arrived, and from that where each file stands.
#include "forward.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>

namespace trelvo_fwd {
namespace {

constexpr int first_backoff_ms = 100;
constexpr int last_backoff_ms = 5000;
constexpr int idle_confirm_ms = 1000;  // confirm what is in flight after this long without records
constexpr int state_interval_ms = 2000;

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "trelvo_pid5_tid6" of ".../trelvo_pid5_tid6.2.txt": what stays the same
// across a file's rotation.
std::string_view base_of(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.size() > 6 && path.substr(path.size() - 4) == ".txt" && path[path.size() - 6] == '.')
        path.remove_suffix(6);
    return path;
}

}  // namespace

forwarder::forwarder(std::unique_ptr<transport> t, message_context ctx, std::string label,
                     std::string state_path)
    : transport_(std::move(t)),
      ctx_(std::move(ctx)),
      label_(std::move(label)),
      state_path_(std::move(state_path)) {}

// An empty path means that no state is kept, which is no error. If reading fails, files_ is left
// as it was.
bool forwarder::load_state(std::string &error) {
    if (state_path_.empty()) return true;
    std::vector<file_position> positions;
    if (!read_state(state_path_, positions, error)) return false;
    for (const file_position &fp : positions) {
        position &p = files_[{fp.device, fp.inode}];
        // Equal offsets mean nothing is in flight. seen stays false, so that start_offset() checks
        // the entry against the file and files_listed() can drop it.
        p.confirmed = p.offered = fp.offset;
        p.name = fp.name;
    }
    return true;
}

// The offset to read from: the saved one on the first call for a file that passes the check, 0 for
// an unknown file. Once seen, an entry skips the check, so a rename does not send it back to 0.
uint64_t forwarder::start_offset(uint64_t device, uint64_t inode, std::string_view path) {
    position &p = files_[{device, inode}];
    if (!p.seen && p.confirmed > 0) {
        // The same identity may be a new file that reuses a deleted one's
        // inode: then it belongs to another process or thread, or is shorter.
        struct stat st;
        // With 500 confirmed, a file of 300 bytes is taken for a new one and read from 0. So is
        // one that stat() cannot reach.
        bool same = base_of(p.name) == base_of(path) && stat(std::string(path).c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_size) >= p.confirmed;
        if (!same) p.confirmed = p.offered = 0;
    }
    p.seen = true;
    p.name = path;
    state_dirty_ = true;
    return p.confirmed;
}

// To be called after start_offset() has been called for the files found: a saved position not
// marked seen by then is dropped.
void forwarder::files_listed() {
    for (auto i = files_.begin(); i != files_.end();) {
        if (i->second.seen) {
            ++i;
        } else {
            i = files_.erase(i);
            state_dirty_ = true;
        }
    }
}

// False means the record was not taken and the caller must offer it again; wanted_ makes service()
// connect for it.
bool forwarder::offer(const trelvo_cat::record &r) {
    if (!ready()) {
        wanted_ = true;
        return false;
    }
    std::pair<uint64_t, uint64_t> key{r.file_id.dev, r.file_id.ino};
    position &p = files_[key];
    p.seen = true;
    if (p.name != r.file) p.name = r.file;
    p.offered = r.end;

    // The number is fixed before send(), because settle() and resend() compare it with the
    // transport's counts.
    pending entry{transport_->taken() + 1, key, r.end, {}};
    if (!spare_.empty()) {
        entry.message = std::move(spare_.back());
        spare_.pop_back();
        entry.message.clear();
    }
    append_syslog_message(entry.message, ctx_, r);
    pending_.push_back(std::move(entry));
    last_offer_ms_ = now_ms_;
    // Taken over even when the send fails: it is resent after reconnecting.
    if (!transport_->send(pending_.back().message)) broke(now_ms_, transport_->last_error());
    settle();
    return true;
}

// With records still in flight the entry has to stay, since settle() needs it to record their
// arrival; settle() then erases it at the last one.
void forwarder::file_closed(uint64_t device, uint64_t inode) {
    auto i = files_.find({device, inode});
    if (i == files_.end()) return;
    i->second.closed = true;
    if (i->second.confirmed == i->second.offered) {
        files_.erase(i);
        state_dirty_ = true;
    }
}

// Numbers rise from front to back, so this stops at the first unconfirmed one: with 7, 8 and 9
// pending and 8 confirmed, 7 and 8 go and 9 stays.
void forwarder::settle() {
    uint64_t confirmed = transport_->confirmed();
    while (!pending_.empty() && pending_.front().seq <= confirmed) {
        pending &e = pending_.front();
        auto i = files_.find(e.file);
        if (i != files_.end()) {
            i->second.confirmed = e.end;
            if (i->second.closed && e.end == i->second.offered) files_.erase(i);
            state_dirty_ = true;
        }
        // The strings are reused by offer(); the cap bounds what a long backlog leaves behind.
        if (spare_.size() < 512) spare_.push_back(std::move(e.message));
        pending_.pop_front();
    }
}

// Sends what the transport has not taken yet, in order. On failure broke() has already been
// called, and the entries stay pending.
bool forwarder::resend() {
    for (pending &e : pending_) {
        if (e.seq <= transport_->taken()) continue;
        if (!transport_->send(e.message)) {
            broke(now_ms_, transport_->last_error());
            return false;
        }
    }
    return true;
}

void forwarder::broke(int64_t now_ms, const std::string &why) {
    up_ = false;
    // Successive failures wait 100, 200, 400 and so on to 3200, then 5000 ms; a successful
    // connection resets this to 0.
    backoff_ms_ = backoff_ms_ == 0 ? first_backoff_ms : std::min(backoff_ms_ * 2, last_backoff_ms);
    next_attempt_ms_ = now_ms + backoff_ms_;
    // One message for each outage, however many attempts fail.
    if (!reported_down_) {
        fprintf(stderr, "trelvo-cat: collector %s: %s; retrying\n", label_.c_str(), why.c_str());
        reported_down_ = true;
    }
}

// Returns the milliseconds until the next timed step, 0 if one is due, or -1 if none is.
int forwarder::service(int64_t now_ms) {
    // offer() and resend() have no time of their own and use this one.
    now_ms_ = now_ms;
    bool work = wanted_ || !resend_done();
    if (!up_ && work && now_ms >= next_attempt_ms_) {
        std::string error;
        if (transport_->connect(error)) {
            up_ = true;
            backoff_ms_ = 0;
            wanted_ = false;
            if (reported_down_) {
                fprintf(stderr, "trelvo-cat: collector %s: connected\n", label_.c_str());
                reported_down_ = false;
            }
        } else {
            broke(now_ms, error);
        }
    }
    // Older records go out before the push. A failed resend() has done its own broke(), so only
    // push() is handled here.
    if (up_ && resend() && !transport_->push()) broke(now_ms, transport_->last_error());
    settle();
    if (up_ && !pending_.empty() && now_ms - last_offer_ms_ >= idle_confirm_ms) {
        if (transport_->confirm_all()) {
            up_ = transport_->open();
            if (!up_) next_attempt_ms_ = now_ms;  // a deliberate close: no back-off
        } else {
            broke(now_ms, transport_->last_error());
        }
        settle();
    }
    if (state_dirty_ && now_ms >= next_state_ms_ && !state_path_.empty()) {
        save_state();
        // Moved on even if the write failed, so a failing disk is retried at this interval and not
        // on every call.
        next_state_ms_ = now_ms + state_interval_ms;
    }

    int64_t wake = -1;
    // With now at 10000, an idle confirmation due at 10400 and a state write due at 11500, the
    // result is 400.
    auto sooner = [&](int64_t at) {
        int64_t in = at > now_ms ? at - now_ms : 0;
        if (wake < 0 || in < wake) wake = in;
    };
    if (!up_ && (wanted_ || !resend_done())) sooner(next_attempt_ms_);
    if (up_ && !pending_.empty()) sooner(last_offer_ms_ + idle_confirm_ms);
    if (state_dirty_ && !state_path_.empty()) sooner(next_state_ms_);
    return static_cast<int>(wake);
}

// deadline_ms is on CLOCK_MONOTONIC. One pass is made even if it has gone by, and true means that
// nothing is left pending.
bool forwarder::drain(int64_t deadline_ms) {
    for (;;) {
        int64_t now = monotonic_ms();
        now_ms_ = now;
        if (up_) {
            if (resend() && transport_->push()) {
                if (transport_->confirm_all()) {
                    settle();
                    up_ = transport_->open();
                } else {
                    broke(now, transport_->last_error());
                }
            } else {
                broke(now, transport_->last_error());
            }
        }
        settle();
        if (pending_.empty() || now >= deadline_ms) break;
        if (!up_) {
            int64_t at = std::min(next_attempt_ms_, deadline_ms);
            if (at > now) {
                // 1250 ms becomes 1 s and 250000000 ns; tv_nsec must stay below a whole second.
                timespec ts{static_cast<time_t>((at - now) / 1000),
                            static_cast<long>((at - now) % 1000 * 1000000)};
                nanosleep(&ts, nullptr);
            }
            if (monotonic_ms() >= deadline_ms) break;
            std::string error;
            if (transport_->connect(error)) {
                up_ = true;
                backoff_ms_ = 0;
            } else {
                broke(monotonic_ms(), error);
            }
        }
    }
    if (!pending_.empty())
        fprintf(stderr,
                "trelvo-cat: collector %s: %zu records not confirmed; they are sent again "
                "on the next start\n",
                label_.c_str(), pending_.size());
    if (!state_path_.empty()) save_state();
    return pending_.empty();
}

bool forwarder::save_state() {
    std::vector<file_position> positions;
    positions.reserve(files_.size());
    // The confirmed offset is saved, not the offered one, so records in flight at the end are read
    // again rather than lost.
    for (const auto &[key, p] : files_)
        positions.push_back({key.first, key.second, p.confirmed, p.name});
    std::string error;
    if (!write_state(state_path_, positions, error)) {
        fprintf(stderr, "trelvo-cat: cannot write the state: %s\n", error.c_str());
        return false;
    }
    // Cleared only after a successful write; otherwise service() tries again.
    state_dirty_ = false;
    return true;
}

}  // namespace trelvo_fwd
