// SPDX-License-Identifier: MIT
// Syslog over plain TCP, framed by octet counting (RFC 6587): "LEN SP MSG".
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tls.h"
#include "transport.h"

namespace trelvo_fwd {
namespace {

constexpr int connect_timeout_ms = 2000;
constexpr int handshake_timeout_ms = 5000;
// A collector that takes nothing for this long is gone; the kernel gives
// up alike on data it sent and that was not acknowledged
// (TCP_USER_TIMEOUT), and keepalives find an idle connection whose peer
// went silent.
constexpr int send_timeout_ms = 8000;
constexpr int keepalive_idle_s = 2;
constexpr int keepalive_interval_s = 2;
constexpr int keepalive_probes = 3;

// Both transports' connections notice a silent peer (stopped, or cut off
// without a reset) within send_timeout_ms.
void notice_silence(int fd) {
    int on = 1, timeout = send_timeout_ms, idle = keepalive_idle_s, interval = keepalive_interval_s,
        probes = keepalive_probes;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}
constexpr size_t buffer_limit = 64 * 1024;
// A session counts as good, and what the kernel took as arrived, once the
// collector has neither closed it nor written anything for this long after
// the first frame: a RELP port (a tcp:// URL with relp://'s port) closes
// the connection at the first frame, or answers it, within a round trip.
// Short: while a new session settles, a window's worth of messages waits
// for it.  Over TLS the collector's answer also costs it a record's work:
// at least as long as its handshake took.
constexpr int settle_ms = 50;
// Room to know the size of each message written and not yet acknowledged
// by the collector's kernel: the sender waits for acknowledgements past it
// (the forwarder holds fewer unconfirmed messages than that).
constexpr size_t size_ring = 2048;
constexpr int ack_nap_ms = 1;  // between looks at what the collector's kernel acknowledged

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool connect_within(int fd, const sockaddr *addr, socklen_t len, int timeout_ms,
                    const volatile int *stop, std::string &error) {
    if (::connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS) {
        error = strerror(errno);
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        if (stop != nullptr && *stop) {
            error = "given up";
            return false;
        }
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        error = "timed out after " + std::to_string(timeout_ms) + " ms";
        return false;
    }
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
    if (r < 0 || so_error != 0) {
        error = strerror(r < 0 ? errno : so_error);
        return false;
    }
    return true;
}

class tcp_transport final : public transport {
  public:
    tcp_transport(const collector_address &where, std::shared_ptr<tls_client> tls)
        : where_(where), tls_(std::move(tls)) {}

    bool connect(std::string &error) override {
        conn_.close();
        drop_buffer();
        int64_t start = monotonic_ms();
        if (!conn_.open(where_, tls_.get(), connect_timeout_ms, handshake_timeout_ms, &abandoned_,
                        error))
            return false;
        settle_for_ms_ = settle_ms;
        if (tls_ != nullptr) settle_for_ms_ = std::max<int64_t>(settle_ms, monotonic_ms() - start);
        first_write_ms_ = 0;
        settled_ = false;
        collector_ended_ = false;
        written_bytes_ = confirmed_bytes_ = 0;
        written_ = taken_;
        return true;
    }

    bool send(std::string_view message) override {
        if (!conn_.is_open()) return false;
        char prefix[24];
        prefix[sizeof prefix - 1] = ' ';
        char *p = put_decimal(prefix + sizeof prefix - 1, message.size());
        auto n = static_cast<size_t>(prefix + sizeof prefix - p);
        if (buffer_.size() + n + message.size() > buffer_limit && !push()) return false;
        if (!settled_ && taken_ - confirmed_ >= relp_window && !confirm_all()) return false;
        if (taken_ - confirmed_ >= size_ring && !await_acks(taken_ - size_ring / 2)) return false;
        buffer_.append(p, n);
        buffer_.append(message);
        sizes_[taken_ % size_ring] = static_cast<uint32_t>(n + message.size());
        ++taken_;
        return true;
    }

    bool push() override {
        if (!conn_.is_open()) return false;
        // Written into a connection the collector closed, data would vanish.
        if (!peer_alive()) return false;
        if (!conn_.write_all(buffer_, send_timeout_ms, &abandoned_, error_)) return broken();
        if (!settled_ && first_write_ms_ == 0 && !buffer_.empty()) first_write_ms_ = monotonic_ms();
        written_bytes_ += buffer_.size();
        written_ = taken_;
        buffer_.clear();
        if (!settled_ && first_write_ms_ != 0 && monotonic_ms() - first_write_ms_ >= settle_for_ms_)
            settled_ = true;
        if (settled_) note_acks();
        return true;
    }

    // Everything is written, acknowledged by the collector's kernel, and
    // the session has lasted long enough to count as good.
    bool confirm_all() override { return push() && await_acks(taken_); }
    void end() override {
        push();
        conn_.close();
    }
    void abandon() override { abandoned_ = 1; }
    bool open() const override { return conn_.is_open(); }
    std::string last_error() const override { return error_; }

  private:
    // What the collector's kernel acknowledged of what was written (the
    // socket's send queue holds the rest, SIOCOUTQ): the messages wholly in
    // it count as arrived.  Over TLS the queue holds records longer than
    // the messages: fewer count, never more.
    void note_acks() {
        int queued = 0;
        if (ioctl(conn_.fd(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        uint64_t acked =
            written_bytes_ - std::min<uint64_t>(written_bytes_, static_cast<uint64_t>(queued));
        while (confirmed_ < written_ && confirmed_bytes_ + sizes_[confirmed_ % size_ring] <= acked)
            confirmed_bytes_ += sizes_[confirmed_++ % size_ring];
    }

    // Waits until messages up to `due` are confirmed: the session settled
    // and the collector's kernel acknowledged them; false (the session
    // given up) when it acknowledges nothing for send_timeout_ms.
    bool await_acks(uint64_t due) {
        if (!push()) return false;
        int64_t deadline = monotonic_ms() + send_timeout_ms;
        while (confirmed_ < due) {
            if (abandoned_) {
                error_ = "given up";
                return broken();
            }
            int64_t now = monotonic_ms();
            if (now >= deadline) {
                error_ = "nothing acknowledged by the collector for " +
                         std::to_string(send_timeout_ms / 1000) + " s";
                return broken();
            }
            // Woken early by the collector's close, which push() then sees.
            pollfd p{conn_.fd(), POLLIN, 0};
            int64_t nap = settled_ || first_write_ms_ == 0 ? ack_nap_ms
                                                           : first_write_ms_ + settle_for_ms_ - now;
            poll(&p, 1, static_cast<int>(std::max<int64_t>(nap, 0)));
            uint64_t before = confirmed_;
            if (!push()) return false;
            if (confirmed_ != before) deadline = monotonic_ms() + send_timeout_ms;
        }
        return true;
    }

    // A syslog collector never writes to us: readable means it closed,
    // reset, failed the TLS session, or is no plain syslog collector (RELP
    // answers what it took for frames).  What this session sent before it
    // settled is then not taken as arrived.
    bool peer_alive() {
        constexpr const char *relp_port = " (a RELP port? relp:// speaks RELP)";
        std::string why;
        if (!conn_.peer_alive(why)) {
            error_ = why;
            collector_ended_ = why.rfind("the collector closed the connection", 0) == 0;
            // Over TLS imrelp answers the first frame before it closes.
            if (!settled_ && tls_ == nullptr && why == "the collector closed the connection")
                error_ += std::string(" at once") + relp_port;
            if (why == "the collector answered over TLS")
                error_ += " (a RELP port? relps:// speaks RELP)";
            return broken();
        }
        if (tls_ != nullptr) return true;
        pollfd p{conn_.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
        char c;
        if (recv(conn_.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) return true;
        error_ = std::string("the collector answered on a plain TCP connection") + relp_port;
        return broken();
    }

    bool broken() {
        conn_.close();
        drop_buffer();
        return false;
    }

    // What was not written is the caller's to resend.
    void drop_buffer() {
        buffer_.clear();
        taken_ = confirmed_;
    }

    collector_address where_;
    std::shared_ptr<tls_client> tls_;          // TLS settings, or null: plain TCP
    connection conn_;                          // to the collector, or closed
    std::string buffer_;                       // framed messages not yet written
    int64_t settle_for_ms_ = settle_ms;        // how long this session takes to settle
    int64_t first_write_ms_ = 0;               // when its first frames were written (0: not yet)
    bool settled_ = false;                     // it lasted that long since: what is written counts
    uint64_t written_ = 0;                     // messages 1..written_ are in the kernel's hands
    uint64_t written_bytes_ = 0;               // bytes written on this connection
    uint64_t confirmed_bytes_ = 0;             // of them, those of messages confirmed on it
    std::array<uint32_t, size_ring> sizes_{};  // each message's framed size, by its number
    std::string error_;                        // why the connection broke last
    volatile sig_atomic_t abandoned_ = 0;      // set by abandon(): stop waiting
};

}  // namespace

bool write_fully(int fd, std::string_view data, int timeout_ms, const volatile int *stop,
                 std::string &error) {
    size_t done = 0;
    while (done < data.size()) {
        if (stop != nullptr && *stop) {
            error = "given up";
            return false;
        }
        ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (r == 0) errno = ETIMEDOUT;
        }
        error = w == 0 ? "connection closed" : strerror(errno);
        return false;
    }
    return true;
}

int open_tcp_connection(const collector_address &where, int timeout_ms, const volatile int *stop,
                        std::string &error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &list);
    if (rc != 0) {
        error = unresolved_host(where.host, rc);
        return -1;
    }
    std::string why = "no address";
    int connected = -1;
    for (addrinfo *a = list; a != nullptr && connected < 0; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        // Each address in turn: a name may stand for several collectors,
        // and is looked up again at every connect.
        if (connect_within(fd, a->ai_addr, a->ai_addrlen, timeout_ms, stop, why)) {
            notice_silence(fd);
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(list);
    if (connected < 0) error = connect_failed(where, why);
    return connected;
}

std::unique_ptr<transport> make_tcp_transport(const collector_address &where,
                                              std::shared_ptr<tls_client> tls) {
    return std::make_unique<tcp_transport>(where, std::move(tls));
}

}  // namespace trelvo_fwd
