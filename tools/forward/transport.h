// SPDX-License-Identifier: MIT
// Where forwarded messages go: a collector reached by plain TCP or by RELP.
#ifndef TRELVO_TOOLS_FORWARD_TRANSPORT_H
#define TRELVO_TOOLS_FORWARD_TRANSPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_fwd {

// "relp://HOST:PORT" or "tcp://HOST:PORT", and over TLS "relps://HOST:PORT"
// or "tls://HOST:PORT"; HOST may be "[v6 address]".
struct collector_address {
    bool relp = false;
    std::string host;
    std::string port;
    bool tls = false;
};

// False, with `error` set, when `url` is not one of the four forms.
bool parse_collector(std::string_view url, collector_address &out, std::string &error);

// The words of a space-separated list of URLs.
std::vector<std::string> split_collectors(std::string_view list);

// Why a connection could not be made, in the words curl uses:
// "could not resolve host HOST: REASON" for getaddrinfo's error `code`, and
// "failed to connect to HOST port PORT: REASON" (REASON "Connection
// refused", "timed out after 2000 ms", ...).
std::string unresolved_host(const std::string &host, int code);
std::string connect_failed(const collector_address &where, const std::string &reason);

// A TCP connection (non-blocking, close-on-exec) to the first of the
// host's addresses that takes one within timeout_ms; -1, with `error` saying
// why in the words above, when none does, or when *stop became set (by a
// signal handler: the wait is interrupted).
int open_tcp_connection(const collector_address &where, int timeout_ms, const volatile int *stop,
                        std::string &error);

// One connection to the collector at a time.  Messages are numbered from 1
// in the order they are handed over; a message handed over again after a
// break keeps its number.  The transport counts how many it has taken and
// how many of those are known to have arrived; whatever lies between is
// what the caller resends after a break (`taken` falls back to
// `confirmed` when the transport lost its own copies).
class transport {
  public:
    virtual ~transport() = default;

    // Opens a connection; the next message to hand over is taken() + 1.
    // False, with `error` set, when it cannot.
    virtual bool connect(std::string &error) = 0;

    // Hands message taken() + 1 over.  False when the connection is (now)
    // broken: connect again, then resend from taken() + 1.
    virtual bool send(std::string_view message) = 0;

    // Pushes out whatever is buffered; false when the connection broke.
    virtual bool push() = 0;

    // Confirms everything taken so far (RELP: waits for the answers still
    // due).  False when that could not be done; taken() then equals
    // confirmed().
    virtual bool confirm_all() = 0;

    // Makes every wait inside the transport give up at once (async-signal-safe).
    virtual void abandon() = 0;

    // True while there is a connection to send on (confirm_all may close it).
    virtual bool open() const = 0;

    // What went wrong last, for a person.
    virtual std::string last_error() const = 0;

    // Ends the session cleanly (everything was confirmed); the next
    // connect() opens a new one.
    virtual void end() {}

    // The collector the messages go to now, when the transport has several
    // (empty: the one it was made for).
    virtual std::string name() const { return {}; }

    uint64_t taken() const { return taken_; }
    uint64_t confirmed() const { return confirmed_; }
    // How many times the collector refused a message (RELP: a 500 answer).
    // A refused message is never counted as confirmed: it is among those
    // the caller resends.
    uint64_t refusals() const { return refusals_; }

    // Whether the last session ended on the collector's word about the
    // oldest message it had not confirmed: it refused it, ended the session
    // or closed the connection in order.  Silence, a timeout or a reset say
    // nothing about a message.
    bool collector_ended() const { return collector_ended_; }

    // Whether the collector of the last session ever confirmed a message: one
    // that never did (the wrong protocol, a port that closes at once) is at
    // fault, not the message it ended the session on.
    virtual bool confirmed_before() const { return confirmed_ != 0; }

    // After a session that ended on a refusal: the collector went on with
    // the frames after the refused one (imrelp does), and those it answered
    // 200 need not be sent again.  The messages after confirmed() up to
    // answered_upto() arrived, but for those in refused_later() (in
    // order); 0: none such.  Set when the session ends, until the next
    // connect().
    uint64_t answered_upto() const { return answered_upto_; }
    const std::vector<uint64_t> &refused_later() const { return refused_later_; }

  protected:
    uint64_t taken_ = 0;                   // messages 1..taken_ were handed over
    uint64_t confirmed_ = 0;               // messages 1..confirmed_ are known to have arrived
    uint64_t refusals_ = 0;                // answers that refused a message, ever
    bool collector_ended_ = false;         // the last session ended on the collector's word
    uint64_t answered_upto_ = 0;           // see answered_upto()
    std::vector<uint64_t> refused_later_;  // see refused_later()
};

class tls_client;

// A TCP connection with RFC 6587 octet counting (with `tls`: RFC 5425, the
// same frames inside TLS).  A message counts as arrived once the kernel
// took it (and the connection lasted long enough to be no RELP port): what
// is in flight when a connection drops is lost.
std::unique_ptr<transport> make_tcp_transport(const collector_address &where,
                                              std::shared_ptr<tls_client> tls = nullptr);

// RELP (trelvo-cat's own client): every message is answered by the
// collector, and only an answer confirms it.  A session ends (and a new one
// is opened) before its transaction numbers pass `last_txnr`: the
// collector's parser takes at most nine digits.
constexpr uint32_t relp_last_txnr = 999999999;
// RELP frames sent and not yet answered, at most: what may arrive twice
// after the collector crashed.  512 rather than fewer: a sender that waits
// for answers sooner wakes up for every few of them.  With `tls`, RELP
// inside TLS, as imrelp takes it with tls="on".
constexpr uint64_t relp_window = 512;
std::unique_ptr<transport> make_relp_transport(const collector_address &where,
                                               uint32_t last_txnr = relp_last_txnr,
                                               std::shared_ptr<tls_client> tls = nullptr);

// ---- shared by the transports (and the messages: put_decimal) ----

// Writes `value` in decimal into the bytes just before `end` and returns
// where it starts: by hand, as snprintf would cost more than the rest of
// a frame's header.  In 32 bits where it fits: 32-bit ARM divides 64-bit
// numbers in a library call.
inline char *put_decimal(char *end, uint64_t value) {
    for (; value > UINT32_MAX; value /= 10) *--end = static_cast<char>('0' + value % 10);
    auto small = static_cast<uint32_t>(value);
    do {
        *--end = static_cast<char>('0' + small % 10);
        small /= 10;
    } while (small != 0);
    return end;
}

// Writes all of `data` into the non-blocking socket `fd`, waiting up to
// timeout_ms each time it takes nothing.  False, with `error` saying why,
// when the connection closed or failed, a wait timed out, or *stop became
// set ("given up").
bool write_fully(int fd, std::string_view data, int timeout_ms, const volatile int *stop,
                 std::string &error);

}  // namespace trelvo_fwd

#endif
