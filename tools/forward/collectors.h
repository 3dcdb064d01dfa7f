// SPDX-License-Identifier: MIT
// Several collectors for one forwarder: which one it prefers, when it
// leaves one for the next, and when it goes back.
//
// Each forwarder ranks the collectors by a rendezvous hash of its host name
// and the collector's URL: a fleet spreads evenly over them, a device keeps
// its collector while that one is up, and adding or removing one of K
// collectors moves only the devices that ranked it first (about 1/K).
//
// A collector that fails (no connection, a broken session, no answer) is
// passed over for a while: 30 s at first, twice as long at each failure
// after that, up to 5 min, until a session with it has delivered for a
// minute.  Once the wait is over, the forwarder goes back to it if it takes
// a session (tried beside the session in use, which goes on meanwhile): the
// hold keeps a collector that keeps failing from drawing the
// devices back and forth.
#ifndef TRELVO_TOOLS_FORWARD_COLLECTORS_H
#define TRELVO_TOOLS_FORWARD_COLLECTORS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport.h"

namespace trelvo_fwd {

// The rendezvous weight of a collector for a host: the higher, the more
// the host prefers it.
uint64_t rendezvous_weight(std::string_view host, std::string_view url);

// The indexes of `urls` in the host's order of preference.
std::vector<size_t> rendezvous_order(std::string_view host, const std::vector<std::string> &urls);

// Where a collector's host and port lead now: "ADDRESS port PORT" for each
// of its addresses; none when the name does not resolve (yet).
std::vector<std::string> collector_endpoints(const collector_address &where);

// A collector given again: the same URL, or one of its addresses and port
// (`endpoint`) in common with an earlier one.
struct repeated_collector {
    size_t index;          // in the list given
    size_t same_as;        // the earlier one it repeats
    std::string endpoint;  // empty: the same URL
};

// The collectors of `urls` (with each one's endpoints, alike indexed) that
// repeat an earlier one: each is one collector, counted once.
std::vector<repeated_collector> repeated_collectors(
    const std::vector<std::string> &urls, const std::vector<std::vector<std::string>> &endpoints);

constexpr int64_t failover_first_hold_ms = 30000;
constexpr int64_t failover_last_hold_ms = 300000;
constexpr int64_t failover_stable_ms = 60000;

// Where each collector stands, indexed by its place in the preference order.
struct failover_state {
    explicit failover_state(size_t count)
        : held_until(count, 0),
          retry_at(count, 0),
          hold(count, failover_first_hold_ms),
          delivering_since(count, -1) {}
    std::vector<int64_t> held_until;        // passed over before this time (0: never failed)
    std::vector<int64_t> retry_at;          // its turn among the held: its hold's end, or later
                                            // once it failed again while held
    std::vector<int64_t> hold;              // how long its next failure holds it
    std::vector<int64_t> delivering_since;  // since when its session delivers; -1: none does
};

// Whom to try connecting to, in turn: those not held, in order of
// preference, then (everything else has failed) the held ones, the one
// whose hold ends first first; one that failed again while held goes after
// those that did not.
std::vector<size_t> connect_order(const failover_state &s, int64_t now);

// Connecting to collector `i`, or its session, failed at `now`.
void collector_failed(failover_state &s, size_t i, int64_t now);

// Collector `i`'s session confirmed messages at `now`.
void collector_delivered(failover_state &s, size_t i, int64_t now);

// The session with collector `i` ended without a failure (the forwarder
// moved on).
void collector_left(failover_state &s, size_t i);

// A collector preferred to `current` whose hold is over; npos: none.
size_t preferred_collector(const failover_state &s, size_t current, int64_t now);

// One transport for several collectors, in the host's order of
// preference, numbering the messages across them: after a switch, what
// the failed collector had not confirmed is resent to the next.  The way
// back to a preferred one is probed (connected and opened) while the
// current one goes on delivering.  `clock` gives the time in ms (null: the
// monotonic clock).
struct collector {
    std::string url;
    std::unique_ptr<transport> t;
};
std::unique_ptr<transport> make_collector_set(std::vector<collector> in_order,
                                              int64_t (*clock)() = nullptr);

}  // namespace trelvo_fwd

#endif
