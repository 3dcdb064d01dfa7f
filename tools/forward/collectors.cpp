// SPDX-License-Identifier: MIT
// Several collectors for one forwarder: the order of preference, the
// failover's bookkeeping and the transport that switches between them.
#include "collectors.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace trelvo_fwd {
namespace {

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// FNV-1a over the bytes, then a full avalanche: FNV alone leaves the high
// bits of near-identical names (dev-001, dev-002) too alike to rank by.
uint64_t hash_bytes(uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

uint64_t rendezvous_weight(std::string_view host, std::string_view url) {
    uint64_t h = hash_bytes(0xcbf29ce484222325ULL, host);
    h = hash_bytes(h, std::string_view("\0", 1));  // "ab"+"c" is not "a"+"bc"
    return mix(hash_bytes(h, url));
}

std::vector<size_t> rendezvous_order(std::string_view host, const std::vector<std::string> &urls) {
    std::vector<std::pair<uint64_t, size_t>> ranked;
    ranked.reserve(urls.size());
    for (size_t i = 0; i < urls.size(); ++i)
        ranked.push_back({rendezvous_weight(host, urls[i]), i});
    // Equal weights (the same URL twice) keep the order given.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<size_t> order;
    order.reserve(urls.size());
    for (const auto &r : ranked) order.push_back(r.second);
    return order;
}

std::vector<std::string> collector_endpoints(const collector_address &where) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &list) != 0) return out;
    for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            out.push_back(std::string(host) + " port " + port);
    }
    freeaddrinfo(list);
    return out;
}

std::vector<repeated_collector> repeated_collectors(
    const std::vector<std::string> &urls, const std::vector<std::vector<std::string>> &endpoints) {
    std::vector<repeated_collector> out;
    std::vector<bool> repeats(urls.size(), false);
    for (size_t i = 0; i < urls.size(); ++i) {
        for (size_t j = 0; j < i && !repeats[i]; ++j) {
            if (repeats[j]) continue;
            if (urls[i] == urls[j]) {
                out.push_back({i, j, {}});
                repeats[i] = true;
                break;
            }
            for (const std::string &e : endpoints[i]) {
                if (std::find(endpoints[j].begin(), endpoints[j].end(), e) == endpoints[j].end())
                    continue;
                out.push_back({i, j, e});
                repeats[i] = true;
                break;
            }
        }
    }
    return out;
}

std::vector<size_t> connect_order(const failover_state &s, int64_t now) {
    std::vector<size_t> order;
    order.reserve(s.held_until.size());
    for (size_t i = 0; i < s.held_until.size(); ++i)
        if (now >= s.held_until[i]) order.push_back(i);
    size_t free = order.size();
    for (size_t i = 0; i < s.held_until.size(); ++i)
        if (now < s.held_until[i]) order.push_back(i);
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(free), order.end(),
                     [&](size_t a, size_t b) { return s.retry_at[a] < s.retry_at[b]; });
    return order;
}

void collector_failed(failover_state &s, size_t i, int64_t now) {
    bool was_stable =
        s.delivering_since[i] >= 0 && now - s.delivering_since[i] >= failover_stable_ms;
    s.delivering_since[i] = -1;
    if (was_stable) s.hold[i] = failover_first_hold_ms;
    // Tried while held (everything else failed too): its wait stands, but
    // the others held get their turn before it again.
    if (now < s.held_until[i]) {
        s.retry_at[i] = std::max(s.retry_at[i], now + failover_first_hold_ms);
        return;
    }
    s.held_until[i] = s.retry_at[i] = now + s.hold[i];
    s.hold[i] = std::min(s.hold[i] * 2, failover_last_hold_ms);
}

void collector_delivered(failover_state &s, size_t i, int64_t now) {
    if (s.delivering_since[i] < 0) s.delivering_since[i] = now;
    if (now - s.delivering_since[i] >= failover_stable_ms) s.hold[i] = failover_first_hold_ms;
}

void collector_left(failover_state &s, size_t i) {
    s.delivering_since[i] = -1;
}

size_t preferred_collector(const failover_state &s, size_t current, int64_t now) {
    for (size_t i = 0; i < current && i < s.held_until.size(); ++i)
        if (now >= s.held_until[i]) return i;
    return static_cast<size_t>(-1);
}

namespace {

constexpr int64_t return_check_ms = 1000;  // how often a push looks for a way back
constexpr size_t none = static_cast<size_t>(-1);

// The members' counters run on their own; this one's are theirs plus an
// offset taken when a member is attached (its taken() equals its
// confirmed() then), so the numbering goes on across switches.
class collector_set final : public transport {
  public:
    collector_set(std::vector<collector> in_order, int64_t (*clock)())
        : members_(std::move(in_order)),
          state_(members_.size()),
          clock_(clock != nullptr ? clock : monotonic_ms),
          way_back_said_(members_.size(), false) {}

    ~collector_set() override {
        if (!probe_.joinable()) return;
        members_[probing_].t->abandon();  // its waits end within a poll's slice
        probe_.join();
    }

    bool connect(std::string &error) override {
        taken_ = confirmed_;
        collector_ended_ = false;
        answered_upto_ = 0;
        refused_later_.clear();
        int64_t now = clock_();
        error.clear();
        // A way back that answered meanwhile is the session to go on with.
        bool probe_answered = probe_done();
        if (probe_answered && probe_ok_) {
            size_t i = probing_;
            probing_ = none;
            size_t from = attached_;
            if (from != none && from != i)
                fprintf(stderr, "trelvo-cat: collector %s: %s; forwarding to %s\n",
                        members_[from].url.c_str(),
                        why_left_.empty() ? "the session broke" : why_left_.c_str(),
                        members_[i].url.c_str());
            attach(i);
            return true;
        }
        if (probe_answered) probe_failed(now);
        size_t first_tried = none;
        for (size_t i : connect_order(state_, now)) {
            if (i == probing_) continue;  // its probe has the member to itself
            std::string why;
            if (members_[i].t->connect(why)) {
                // A switch is said once, here: the forwarder says only
                // outages.
                size_t from = attached_ != none ? attached_ : first_tried;
                if (from != none && from != i) {
                    const std::string &reason = from == first_tried ? error : why_left_;
                    fprintf(stderr, "trelvo-cat: collector %s: %s; forwarding to %s\n",
                            members_[from].url.c_str(),
                            reason.empty() ? "the session broke" : reason.c_str(),
                            members_[i].url.c_str());
                }
                attach(i);
                return true;
            }
            collector_failed(state_, i, now);
            if (first_tried == none) {
                first_tried = i;
                error = why;
            } else {
                error += "; " + members_[i].url + ": " + why;
            }
        }
        current_ = none;
        failed_ = first_tried;
        return false;
    }

    bool send(std::string_view message) override {
        return current_ != none && step(members_[current_].t->send(message));
    }

    bool push() override {
        if (current_ == none || !step(members_[current_].t->push())) return false;
        return go_back_when_due();
    }

    bool confirm_all() override {
        if (current_ == none) return taken_ == confirmed_;
        return step(members_[current_].t->confirm_all());
    }

    void abandon() override {
        abandoned_ = 1;
        for (collector &m : members_) m.t->abandon();
    }

    bool open() const override { return current_ != none && members_[current_].t->open(); }

    std::string last_error() const override {
        size_t i = current_ != none ? current_ : failed_;
        return i != none ? members_[i].t->last_error() : std::string();
    }

    void end() override {
        if (current_ != none) members_[current_].t->end();
    }

    bool confirmed_before() const override {
        size_t i = current_ != none ? current_ : failed_;
        return i != none && members_[i].t->confirmed() != 0;
    }

    std::string name() const override {
        if (members_.size() == 1) return {};
        size_t i = current_ != none ? current_ : failed_ != none ? failed_ : 0;
        return members_[i].url;
    }

  private:
    void attach(size_t i) {
        way_back_said_[i] = false;
        current_ = attached_ = i;
        failed_ = none;
        why_left_.clear();
        const transport &t = *members_[i].t;
        base_ = confirmed_ - t.confirmed();
        refusal_base_ = refusals_ - t.refusals();
        taken_ = confirmed_;
    }

    // The current member's counters as this one's; a failure that was no
    // refusal counts against the collector.
    bool step(bool ok) {
        const transport &t = *members_[current_].t;
        uint64_t before = confirmed_;
        uint64_t refusals = refusals_;
        taken_ = base_ + t.taken();
        confirmed_ = base_ + t.confirmed();
        refusals_ = refusal_base_ + t.refusals();
        if (ok && confirmed_ == before) return true;
        int64_t now = clock_();
        if (ok) {
            collector_delivered(state_, current_, now);
        } else {
            // A refused message says nothing against the collector.
            if (refusals_ == refusals) collector_failed(state_, current_, now);
            collector_ended_ = t.collector_ended();
            answered_upto_ = t.answered_upto() == 0 ? 0 : base_ + t.answered_upto();
            refused_later_.clear();
            for (uint64_t n : t.refused_later()) refused_later_.push_back(base_ + n);
            failed_ = current_;
            why_left_ = t.last_error();
            current_ = none;
        }
        return ok;
    }

    // Back to a collector preferred to this one once its hold is over and
    // it takes a session.  Connecting and opening may take the transport's
    // whole timeouts (a collector that hangs), so that is done in a thread of
    // its own while this session goes on; only once the probe answered is
    // everything sent so far confirmed here and the session ended, so
    // nothing is sent twice.
    bool go_back_when_due() {
        if (probing_ != none) {
            if (!probe_done()) return true;
            if (!probe_ok_) {
                probe_failed(clock_());
                return true;
            }
            size_t better = probing_;
            if (!step(members_[current_].t->confirm_all())) return false;  // connect() takes it
            probing_ = none;
            size_t from = current_;
            members_[from].t->end();
            collector_left(state_, from);
            attach(better);
            fprintf(stderr,
                    "trelvo-cat: collector %s takes sessions again; forwarding to it instead of "
                    "%s\n",
                    members_[better].url.c_str(), members_[from].url.c_str());
            return true;
        }
        if (current_ == 0 || members_.size() == 1) return true;
        int64_t now = clock_();
        if (now < next_return_check_ms_) return true;
        next_return_check_ms_ = now + return_check_ms;
        size_t better = preferred_collector(state_, current_, now);
        if (better == none) return true;
        probing_ = better;
        probe_finished_.store(false, std::memory_order_relaxed);
        probe_why_.clear();
        transport *t = members_[better].t.get();
        probe_ = std::thread([this, t] {
            probe_ok_ = t->connect(probe_why_);
            probe_finished_.store(true, std::memory_order_release);
        });
        return true;
    }

    // Whether the probe under way has its answer (its thread is over then).
    bool probe_done() {
        if (probing_ == none || !probe_finished_.load(std::memory_order_acquire)) return false;
        if (probe_.joinable()) probe_.join();
        return true;
    }

    // The probed collector did not take a session: held again, and said
    // once until it takes one.
    void probe_failed(int64_t now) {
        size_t i = probing_;
        probing_ = none;
        collector_failed(state_, i, now);
        if (way_back_said_[i] || abandoned_) return;  // a stop cut it short
        way_back_said_[i] = true;
        fprintf(stderr, "trelvo-cat: collector %s: %s; still forwarding to %s\n",
                members_[i].url.c_str(), probe_why_.empty() ? "no session" : probe_why_.c_str(),
                current_ != none ? members_[current_].url.c_str() : "the others");
    }

    std::vector<collector> members_;    // in the order of preference
    failover_state state_;              // indexed alike
    size_t current_ = none;             // the member connected to, or none
    size_t failed_ = none;              // the member that failed last, while none is connected
    size_t attached_ = none;            // the member last connected to (none: never)
    std::string why_left_;              // why its session broke
    uint64_t base_ = 0;                 // this one's numbers minus the current member's
    uint64_t refusal_base_ = 0;         // alike for refusals
    int64_t next_return_check_ms_ = 0;  // when a push looks for a way back next
    int64_t (*clock_)();                // the time now, in ms
    size_t probing_ = none;             // the member a probe connects to, or none
    std::thread probe_;                 // connects to it; joined once it finished
    std::atomic<bool> probe_finished_{false};  // the probe's thread has its answer
    bool probe_ok_ = false;                    // it took a session (read once finished)
    std::string probe_why_;                    // why not
    std::vector<bool> way_back_said_;          // a failed way back to it was said
    volatile sig_atomic_t abandoned_ = 0;      // set by abandon(): the probe was cut short
};

}  // namespace

std::unique_ptr<transport> make_collector_set(std::vector<collector> in_order, int64_t (*clock)()) {
    return std::make_unique<collector_set>(std::move(in_order), clock);
}

}  // namespace trelvo_fwd
