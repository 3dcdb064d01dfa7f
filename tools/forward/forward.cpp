// SPDX-License-Identifier: MIT
// The forwarder's bookkeeping: which records were taken over, which are
// known to have arrived, and from that where each file stands.
#include "forward.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "spool.h"

namespace trelvo_fwd {
namespace {

constexpr size_t queue_limit = 1024;    // records between the reader and the sender
constexpr size_t pending_limit = 1024;  // records with the sender
constexpr size_t batch_limit = 128;     // records taken over before the sender gets them
static_assert(queue_limit <= pending_limit, "the sender takes a whole queue at once");
// A message buffer is kept for reuse only up to this size: a burst of long
// records must not leave a thousand long buffers behind.
constexpr size_t spare_capacity = 1024;
// Memory given back by the sender after which, once nothing is queued, the
// C library is asked to return free memory to the system.
constexpr uint64_t trim_after = 4 << 20;
constexpr int first_backoff_ms = 100;
constexpr int last_backoff_ms = 5000;
// A session that delivered records for this long ends an outage: the
// back-off starts again from the first step, and the recovery is said.
// Until then a collector that takes sessions and breaks them is tried
// ever less often, and said to be away once.
constexpr int stable_session_ms = 3000;
constexpr int idle_confirm_ms = 1000;  // confirm what is in flight after this long without sending
constexpr int state_interval_ms = 2000;
// Sessions in a row that break on one message (refused, or the collector
// gives up on it) before it is set aside: it must not hold back the rest.
constexpr int attempts_per_message = 3;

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

// What the forwarder learns of a file the state knows and the reader has
// just opened, looked up by its name: a rotation may have renamed it
// meanwhile (.2.txt to .1.txt), so a name counts only while it still leads
// to the same identity.
struct file_facts {
    bool found = false;
    uint64_t size = 0;
    std::string head;  // its first fingerprint::span bytes
};

file_facts look_at(uint64_t device, uint64_t inode, std::string_view path) {
    std::string names[2] = {std::string(path), {}};
    if (path.size() > 6 && path.substr(path.size() - 6) == ".2.txt") {
        names[1] = names[0];
        names[1][names[1].size() - 5] = '1';
    }
    auto same = [&](const struct stat &st) {
        return static_cast<uint64_t>(st.st_dev) == device &&
               static_cast<uint64_t>(st.st_ino) == inode;
    };
    file_facts facts;
    for (const std::string &name : names) {
        if (name.empty()) continue;
        struct stat st;
        int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        char buf[fingerprint::span];
        ssize_t got = -1;
        if (fstat(fd, &st) == 0 && same(st)) got = pread(fd, buf, sizeof buf, 0);
        close(fd);
        if (got < 0) continue;
        facts.found = true;
        facts.head.assign(buf, static_cast<size_t>(got));
        facts.size = static_cast<uint64_t>(st.st_size);
        return facts;
    }
    return facts;
}

// Whether a file the state knows is still the one it knew: the same
// process and thread in its name, at least as long as the position, and
// (in states that have them, unless they were cut off) the same first bytes.
bool still_the_same(const file_facts &now, std::string_view path, std::string_view known_name,
                    uint64_t confirmed, const fingerprint &known_first) {
    if (!now.found || base_of(known_name) != base_of(path) || now.size < confirmed) return false;
    // A file the library could not rename has its oldest records cut off in
    // place: its front reads as zero bytes, and the fingerprint is gone.
    bool cut_in_front = !now.head.empty() && now.head[0] == '\0';
    if (!known_first.known() || cut_in_front) return true;
    return now.head.size() >= known_first.length &&
           fingerprint_of(std::string_view(now.head).substr(0, known_first.length)) == known_first;
}

}  // namespace

void forwarder::cut_message(std::string &message, position &file, const trelvo_cat::record &r) {
    // Not inside a UTF-8 sequence: back to the byte that starts it.
    size_t at = max_message_;
    for (int k = 0; k < 3 && at > 0 && (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80;
         ++k)
        --at;
    message.resize(at);
    if (file.cut++ == 0)
        fprintf(stderr, "trelvo-cat: %.*s: a record longer than %zu bytes cut (at offset %llu)\n",
                static_cast<int>(r.file.size()), r.file.data(), max_message_,
                static_cast<unsigned long long>(r.begin));
}

forwarder::forwarder(std::unique_ptr<transport> t, message_context ctx, std::string label,
                     std::string state_path, int wake_fd)
    : ctx_(std::move(ctx)),
      state_path_(std::move(state_path)),
      wake_fd_(wake_fd),
      transport_(std::move(t)),
      label_(std::move(label)) {}

forwarder::~forwarder() {
    if (sender_.joinable()) finish(monotonic_ms());
}

bool forwarder::load_state(std::string &error) {
    if (state_path_.empty()) return true;
    std::vector<file_position> positions;
    if (!read_state(state_path_, positions, error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const file_position &fp : positions) {
        position &p = files_[{fp.device, fp.inode}];
        p.confirmed = p.offered = fp.offset;
        p.name = fp.name;
        p.first = fp.first;
    }
    return true;
}

uint64_t forwarder::start_offset(uint64_t device, uint64_t inode, std::string_view path) {
    std::pair<uint64_t, uint64_t> key{device, inode};
    // Only this thread adds positions or changes those not yet seen.
    bool resuming;
    position known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const position &p = files_[key];
        resuming = !p.seen && p.confirmed > 0;
        if (resuming) known = p;
    }
    // The same identity may be a new file that reuses a deleted one's inode
    // (a fresh tmpfs after a reboot numbers its files alike): then it is
    // read from its start.
    file_facts now;
    if (resuming) now = look_at(device, inode, path);
    bool same = !resuming || still_the_same(now, path, known.name, known.confirmed, known.first);
    std::lock_guard<std::mutex> lock(mutex_);
    position &p = files_[key];
    if (!same) {
        p.confirmed = p.offered = 0;
        p.first = {};
    } else if (resuming && !p.first.known()) {
        p.first = fingerprint_of(now.head);
    }
    p.params_for = 0;
    p.seen = true;
    p.name = path;
    // Only a file the state knows changes what a restart would do (its
    // name, or its position dropped); a new one starts at 0 either way.
    if (resuming) state_dirty_ = true;
    return p.confirmed;
}

void forwarder::files_listed() {
    last_position_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto i = files_.begin(); i != files_.end();) {
        if (i->second.seen) {
            ++i;
        } else {
            // A spooled file's end lets the state drop it, and its spool file go.
            if (i->second.confirmed != 0 || i->first.first == spool_device) state_dirty_ = true;
            i = forget_locked(i);
        }
    }
}

void forwarder::start() {
    sender_ = std::thread([this] { run(); });
}

forwarder::position *forwarder::position_of(std::pair<uint64_t, uint64_t> key) {
    if (last_position_ == nullptr || last_key_ != key) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_position_ = &files_[key];
        last_key_ = key;
    }
    return last_position_;
}

bool forwarder::offer(const trelvo_cat::record &r) {
    // Only this thread adds to the queue, so the room found at the last
    // flush is there still.
    if (batch_.size() >= room_ || batch_.size() >= batch_limit) {
        flush();
        if (room_ == 0) return false;
    }
    std::pair<uint64_t, uint64_t> key{r.file_id.dev, r.file_id.ino};
    position *file = position_of(key);
    std::string message;
    if (!buffers_.empty()) {
        message = std::move(buffers_.back());
        buffers_.pop_back();
        message.clear();
    }
    // What is made of the file's name changes only with record::file_serial
    // (0: not known).
    if (file->params_for != r.file_serial || r.file_serial == 0) {
        file->name = r.file;
        file->params_for = r.file_serial;
        // A spooled record names the log file it was read from.
        uint64_t device = key.first, inode = key.second;
        if (device == spool_device && spool_ != nullptr) {
            if (const spool_file *f = spool_->find(inode)) {
                device = f->device;
                inode = f->inode;
            }
        }
        file->params = syslog_file_params(r.file, r.owner, device, inode);
    }
    if (r.begin == 0 && !file->first.known()) file->first = fingerprint_of(r.text);
    append_syslog_message(message, ctx_, r, file->params, cache_);
    if (message.size() > max_message_) cut_message(message, *file, r);
    batch_.push_back({0, key, r.begin, r.end, std::move(message)});
    if (batch_files_.empty() || batch_files_.back().first != file)
        batch_files_.push_back({file, r.end});
    else
        batch_files_.back().second = r.end;
    return true;
}

void forwarder::first_record(const trelvo_cat::record &r) {
    position *file = position_of({r.file_id.dev, r.file_id.ino});
    if (!file->first.known()) file->first = fingerprint_of(r.text);
}

void forwarder::flush() {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto [p, end] : batch_files_) {
            p->seen = true;
            p->offered = end;
            if (p->said_name != p->name) p->said_name = p->name;
        }
        was_empty = queue_.empty();
        queue_.insert(queue_.end(), std::make_move_iterator(batch_.begin()),
                      std::make_move_iterator(batch_.end()));
        room_ = queue_.size() < queue_limit ? queue_limit - queue_.size() : 0;
        if (room_ == 0) reader_waits_ = true;
        if (buffers_.empty()) buffers_.swap(spare_);
    }
    if (was_empty && !batch_.empty()) wake_sender_.notify_one();
    batch_.clear();
    batch_files_.clear();
}

void forwarder::file_closed(uint64_t device, uint64_t inode) {
    flush();                   // its last records are the sender's from now on
    last_position_ = nullptr;  // the sender may forget the position from now on
    std::lock_guard<std::mutex> lock(mutex_);
    auto i = files_.find({device, inode});
    if (i == files_.end()) return;
    if (i->second.cut != 0)
        fprintf(stderr, "trelvo-cat: %s: %llu %s cut to %zu bytes\n", i->second.name.c_str(),
                static_cast<unsigned long long>(i->second.cut),
                i->second.cut == 1 ? "record" : "records", max_message_);
    i->second.closed = true;
    if (i->second.confirmed == i->second.offered) {
        if (i->second.confirmed != 0 || i->first.first == spool_device) state_dirty_ = true;
        forget_locked(i);
    }
}

int forwarder::save_state_when_due(int64_t now_ms) {
    if (state_path_.empty()) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state_dirty_) return state_interval_ms;
    }
    if (now_ms < next_state_ms_) return static_cast<int>(next_state_ms_ - now_ms);
    save_state();
    next_state_ms_ = now_ms + state_interval_ms;
    return state_interval_ms;
}

bool forwarder::save_state() {
    std::vector<file_position> positions;
    std::vector<uint64_t> spool_done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        positions.reserve(files_.size());
        for (const auto &[key, p] : files_)
            positions.push_back({key.first, key.second, p.confirmed, p.name, p.first});
        state_dirty_ = false;
        spool_done.swap(spool_done_);
    }
    // Before the state that no longer names them: a kill in between leaves
    // a state whose spooled files are gone, never a spool sent again whole.
    if (spool_)
        for (uint64_t serial : spool_done) spool_->remove(serial);
    std::string error;
    if (!write_state(state_path_, positions, error)) {
        // Once while it keeps failing (a full file system), and at the end.
        if (!state_failing_ || finishing_now_)
            fprintf(stderr, "trelvo-cat: cannot write the state%s: %s\n",
                    finishing_now_ ? " at the end" : "", error.c_str());
        state_failing_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        state_dirty_ = true;
        return false;
    }
    if (state_failing_) fprintf(stderr, "trelvo-cat: state written again\n");
    state_failing_ = false;
    return true;
}

bool forwarder::finish(int64_t deadline_ms) {
    flush();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        deadline_ms_ = deadline_ms;
    }
    wake_sender_.notify_one();
    if (sender_.joinable()) sender_.join();
    report_down();
    size_t left = queue_.size() + pending_.size();
    if (refusing_ && left == 0) outage_over();  // everything refused arrived in the end
    finishing_now_ = true;
    bool saved = state_path_.empty() || save_state();
    // A stop during an outage is no failure when the state has the next
    // run send what is left: every such record is in a file still there,
    // or in the spool.
    bool resumable = left != 0 && !state_path_.empty() && saved && files_remain();
    if (left != 0)
        fprintf(stderr, "trelvo-cat: collector %s: %zu records not confirmed%s\n", label().c_str(),
                left, resumable ? " (the next run sends them, from the state)" : "");
    return (left == 0 || resumable) && set_aside_ == 0 && saved;
}

bool forwarder::files_remain() {
    std::set<std::pair<uint64_t, uint64_t>> checked;
    for (const std::deque<pending> *q : {&queue_, &pending_}) {
        for (const pending &e : *q) {
            if (!checked.insert(e.file).second) continue;
            if (e.file.first == spool_device) continue;  // the spool keeps it
            auto i = files_.find(e.file);
            struct stat st;
            if (i == files_.end() || stat(i->second.name.c_str(), &st) != 0 ||
                st.st_dev != e.file.first || st.st_ino != e.file.second)
                return false;
        }
    }
    return true;
}

// ---- the sender's thread ----

void forwarder::settle_locked() {
    uint64_t confirmed = transport_->confirmed();
    auto arrived = pending_.begin();  // past those that arrived
    while (arrived != pending_.end() &&
           (arrived->seq != 0 && (arrived->seq <= confirmed || arrived->seq == answered_seq)))
        ++arrived;
    for (auto e = pending_.begin(); e != arrived; ++e) {
        // Of a run of records of one file, the last one moves its position.
        auto next = e + 1;
        if (next == arrived || next->file != e->file) {
            auto i = files_.find(e->file);
            if (i != files_.end()) {
                i->second.confirmed = e->end;
                if (i->second.closed && e->end == i->second.offered) forget_locked(i);
                state_dirty_ = true;
            }
        }
        if (spare_.size() < queue_limit && e->message.capacity() <= spare_capacity)
            spare_.push_back(std::move(e->message));
        else
            released_ += e->message.capacity();
    }
    pending_.erase(pending_.begin(), arrived);
    if (pending_.empty() && queue_.empty()) {
        // What held the burst goes back to the system, not only to the heap.
        if (released_ >= trim_after) {
            trim_due_ = true;
            std::deque<pending>().swap(pending_);
            std::deque<pending>().swap(queue_);
        }
        released_ = 0;
    }
}

void forwarder::set_aside_locked() {
    // The transport resends from confirmed() + 1 after a break: with its
    // copies gone, the messages behind take the numbers from there.
    uint64_t confirmed = transport_->confirmed();
    if (stuck_at_ != confirmed || transport_->taken() != confirmed || pending_.empty()) return;
    pending &e = pending_.front();
    std::string name;
    auto i = files_.find(e.file);
    if (i != files_.end()) {
        name = i->second.said_name;
        i->second.confirmed = e.end;
        if (i->second.closed && e.end == i->second.offered) forget_locked(i);
        state_dirty_ = true;
    }
    // A refusal's end is counted in messages, one fewer of them now.
    if (refused_upto_ > confirmed) --refused_upto_;
    std::string why = stuck_why_;
    const char *prefix = "the collector refused a message: ";
    if (stuck_refused_ && why.rfind(prefix, 0) == 0) why.erase(0, strlen(prefix));
    fprintf(stderr, "trelvo-cat: %s: the record at offset %llu set aside after %d %s (%s)\n",
            name.c_str(), static_cast<unsigned long long>(e.begin), stuck_,
            stuck_refused_ ? "refusals by the collector" : "broken sessions", why.c_str());
    ++set_aside_;
    released_ += e.message.capacity();
    pending_.pop_front();
    for (pending &later : pending_)
        if (later.seq != answered_seq) later.seq = 0;
    stuck_ = 0;
    stuck_at_ = UINT64_MAX;
    // The next message may go at once.
    next_attempt_ms_ = 0;
}

bool forwarder::unsent() const {
    for (auto e = pending_.rbegin(); e != pending_.rend(); ++e)
        if (e->seq != answered_seq) return e->seq == 0 || e->seq > transport_->taken();
    return false;
}

bool forwarder::send_all(int64_t now_ms) {
    for (pending &e : pending_) {
        if (e.seq != 0 && (e.seq <= transport_->taken() || e.seq == answered_seq)) continue;
        e.seq = transport_->taken() + 1;
        session_sent_ = e.seq;
        if (!transport_->send(e.message)) {
            broke(now_ms, transport_->last_error());
            return false;
        }
        last_send_ms_ = now_ms;
    }
    if (!transport_->push()) {
        broke(now_ms, transport_->last_error());
        return false;
    }
    return true;
}

void forwarder::broke(int64_t now_ms, const std::string &why) {
    bool was_up = up_;
    up_ = false;
    // A refusal is over only once every message handed over by now (the
    // refused one among them) has arrived: a connection that succeeds says
    // nothing about whether they will.
    uint64_t refusals = transport_->refusals();
    bool refused = refusals != refusals_seen_;
    // A session the collector ended on the oldest unconfirmed message
    // handed over (it refused it, or closed the session right after it)
    // counts against that message; nothing confirmed since the last such
    // break makes it the same message.  Silence, a timeout or a reset say
    // nothing about a message (a path that drops large packets, a cable
    // pulled), and a close counts only at a collector that confirmed
    // messages before: one that never did (the wrong protocol, a port that
    // closes at once) is at fault, not the message.
    uint64_t confirmed = transport_->confirmed();
    bool said = refused || (transport_->collector_ended() && transport_->confirmed_before());
    if (was_up && session_sent_ > confirmed && said) {
        if (confirmed != stuck_at_) {
            stuck_at_ = confirmed;
            stuck_ = 0;
            stuck_refused_ = true;
        }
        ++stuck_;
        stuck_refused_ = stuck_refused_ && refused;
        stuck_why_ = why.empty() ? "the session broke" : why;
    }
    // The collector went on with the frames after a refused one: those it
    // answered 200 arrived, and only the rest is sent again (numbered anew
    // from confirmed + 1).
    uint64_t upto = transport_->answered_upto();
    const std::vector<uint64_t> &not_taken = transport_->refused_later();
    bool delivered =
        confirmed > session_from_ || (upto > confirmed && upto - confirmed > not_taken.size());
    if (refused) {
        refused_in_outage_ += refusals - refusals_seen_;
        refusals_seen_ = refusals;
        refusing_ = true;
        size_t next_refused = 0;
        uint64_t resent = 0;
        for (pending &e : pending_) {
            if (e.seq == answered_seq || e.seq == 0 || e.seq <= confirmed) continue;
            while (next_refused < not_taken.size() && not_taken[next_refused] < e.seq)
                ++next_refused;
            bool answered = e.seq <= upto &&
                            (next_refused == not_taken.size() || not_taken[next_refused] != e.seq);
            e.seq = answered ? answered_seq : 0;
            if (!answered) ++resent;
        }
        refused_upto_ = confirmed + resent;
    }
    // A refusal by a collector that takes the rest is no outage of it: the
    // next session follows at the first step.
    if (refused && delivered)
        backoff_ms_ = first_backoff_ms;
    else
        backoff_ms_ =
            backoff_ms_ == 0 ? first_backoff_ms : std::min(backoff_ms_ * 2, last_backoff_ms);
    next_attempt_ms_ = now_ms + backoff_ms_;
    // Said at the next attempt, which tells whether another collector
    // takes over.  A cause other than the one said is said too (the
    // collector came back as an impostor, or with a key not pinned).
    // (Being stopped, "given up", is no new cause; nor, once the outage is
    // said, is the connection's end, a reset or a close, which timing alone
    // may show in place of what the collector sent before it.)
    std::string cause = why.empty() ? "the session broke" : why;
    constexpr std::string_view stopped = "given up";
    std::string_view c = cause;
    bool ended =
        c == "Connection reset by peer" || c.starts_with("the collector closed the connection");
    bool new_cause = cause != said_why_ && !c.ends_with(stopped) && !(reported_down_ && ended);
    if (down_why_.empty() && (!reported_down_ || new_cause)) {
        down_from_ = label();
        down_why_ = cause;
    }
}

void forwarder::report_down() {
    if (!down_why_.empty() && (!reported_down_ || down_why_ != said_why_)) {
        fprintf(stderr, "trelvo-cat: collector %s: %s; retrying\n", down_from_.c_str(),
                down_why_.c_str());
        reported_down_ = true;
        said_why_ = down_why_;
    }
    down_why_.clear();
}

std::string forwarder::label() const {
    std::string now = transport_->name();
    return now.empty() ? label_ : now;
}

bool forwarder::connect(int64_t now_ms) {
    std::string error;
    if (!transport_->connect(error)) {
        broke(now_ms, error);
        report_down();
        return false;
    }
    up_ = true;
    session_sent_ = 0;
    session_from_ = transport_->confirmed();
    session_start_ms_ = now_ms;
    session_delivered_ = session_held_ = false;
    if (!down_why_.empty() && label() != down_from_) {
        down_why_.clear();  // another collector took over (the transport said so)
    } else {
        report_down();
    }
    return true;
}

void forwarder::session_holds(int64_t now_ms) {
    if (!up_ || !session_delivered_ || session_held_ ||
        now_ms - session_start_ms_ < stable_session_ms)
        return;
    session_held_ = true;
    // A refusal is over once what it sent back arrived, in a session that
    // held: refusals that keep coming are one outage, said once.
    if (refusing_ && last_confirmed_ < refused_upto_) return;
    outage_over();
}

void forwarder::progressed() {
    last_confirmed_ = transport_->confirmed();
    session_delivered_ = true;
}

void forwarder::outage_over() {
    backoff_ms_ = 0;
    bool refusal = refusing_;
    refusing_ = false;
    if (reported_down_ && refusal)
        fprintf(stderr, "trelvo-cat: collector %s: accepting messages again after %llu %s\n",
                label().c_str(), static_cast<unsigned long long>(refused_in_outage_),
                refused_in_outage_ == 1 ? "refusal" : "refusals");
    else if (reported_down_)
        fprintf(stderr, "trelvo-cat: collector %s: connected\n", label().c_str());
    reported_down_ = false;
    refused_in_outage_ = 0;
}

void forwarder::run() {
    // The alarm that ends the grace period must interrupt this thread's
    // waits; the stop signals are the reader's.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool took = false;
        // All of the queue at once when the sender has nothing (both hold
        // at most the same number): no record is moved on its own.
        if (pending_.empty() && !queue_.empty()) {
            pending_.swap(queue_);
            took = true;
        }
        // Otherwise as much as fits, moved in one go.
        size_t fits = std::min(queue_.size(), pending_limit - pending_.size());
        if (fits != 0) {
            auto from = queue_.begin(), to = from + static_cast<std::ptrdiff_t>(fits);
            pending_.insert(pending_.end(), std::make_move_iterator(from),
                            std::make_move_iterator(to));
            queue_.erase(from, to);
            took = true;
        }
        if (took && reader_waits_) {
            reader_waits_ = false;
            ssize_t ignored = write(wake_fd_, "", 1);
            (void)ignored;
        }
        bool finishing = finishing_;
        lock.unlock();

        int64_t now = monotonic_ms();
        if (!up_ && unsent() && now >= next_attempt_ms_) connect(now);
        if (up_ && unsent()) send_all(now);
        // All of it sent and nothing more taken until some is confirmed (TCP
        // confirms what the collector's kernel acknowledged): confirmed now.
        if (up_ && !pending_.empty() && !unsent() &&
            (finishing || pending_.size() >= pending_limit ||
             now - last_send_ms_ >= idle_confirm_ms)) {
            if (transport_->confirm_all()) {
                up_ = transport_->open();
                if (!up_) next_attempt_ms_ = now;  // closed on purpose: no back-off
            } else {
                broke(now, transport_->last_error());
            }
        }
        if (transport_->confirmed() != last_confirmed_) progressed();
        session_holds(now);

        lock.lock();
        settle_locked();
        if (!up_ && stuck_ >= attempts_per_message) set_aside_locked();
        if (trim_due_) {  // before waiting: an idle sender may wait long
            trim_due_ = false;
            lock.unlock();
#ifdef __GLIBC__
            malloc_trim(0);
#endif
            lock.lock();
            continue;  // whatever came meanwhile is looked at afresh
        }
        now = monotonic_ms();
        if (finishing_ && ((pending_.empty() && queue_.empty()) || now >= deadline_ms_)) break;
        if ((!queue_.empty() && pending_.size() < pending_limit) || (up_ && unsent())) continue;
        int64_t wake = -1;
        auto sooner = [&](int64_t at) {
            int64_t in = at > now ? at - now : 0;
            if (wake < 0 || in < wake) wake = in;
        };
        if (!up_ && unsent()) sooner(next_attempt_ms_);
        if (up_ && !pending_.empty()) sooner(finishing_ ? now : last_send_ms_ + idle_confirm_ms);
        if (up_ && session_delivered_ && !session_held_)
            sooner(session_start_ms_ + stable_session_ms);
        if (finishing_) sooner(deadline_ms_);
        if (wake < 0)
            wake_sender_.wait(lock);
        else if (wake > 0)
            wake_sender_.wait_for(lock, std::chrono::milliseconds(wake));
    }
}

}  // namespace trelvo_fwd
