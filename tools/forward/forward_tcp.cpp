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
#include <cstring>
#include <deque>

#include "forward_transport.h"

namespace trelvo_fwd {
namespace {

constexpr int connect_timeout_ms = 2000;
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
// collector has neither closed it nor written anything for this long: a
// RELP port (a tcp:// URL with relp://'s port) closes the connection at
// the first frame, or answers it, within a few milliseconds.
constexpr int settle_ms = 500;
constexpr int ack_nap_ms = 2;  // between looks at what was acknowledged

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
    explicit tcp_transport(const collector_address &where) : where_(where) {}
    ~tcp_transport() override { close_socket(); }

    bool connect(std::string &error) override {
        close_socket();
        drop_buffer();
        fd_ = open_tcp_connection(where_, connect_timeout_ms, &abandoned_, error);
        connected_ms_ = monotonic_ms();
        settled_ = false;
        return fd_ >= 0;
    }

    bool send(std::string_view message) override {
        if (fd_ < 0) return false;
        char prefix[24];
        prefix[sizeof prefix - 1] = ' ';
        char *p = put_decimal(prefix + sizeof prefix - 1, message.size());
        auto n = static_cast<size_t>(prefix + sizeof prefix - p);
        if (buffer_.size() + n + message.size() > buffer_limit && !push()) return false;
        // As many unacknowledged as RELP's window, at most: a collector
        // that went silent costs no more than that in duplicates.
        if (taken_ - confirmed_ >= relp_window &&
            !acknowledged([&] { return taken_ - confirmed_ <= relp_window / 2; }))
            return false;
        buffer_.append(p, n);
        buffer_.append(message);
        ++taken_;
        return true;
    }

    bool push() override {
        if (fd_ < 0) return false;
        // Written into a connection the collector closed, data would vanish.
        if (!peer_alive()) return false;
        if (!buffer_.empty()) {
            if (!write_fully(fd_, buffer_, send_timeout_ms, &abandoned_, error_)) return broken();
            written_ += buffer_.size();
            in_flight_.push_back({written_, taken_});
            buffer_.clear();
        }
        if (!settled_ && monotonic_ms() - connected_ms_ >= settle_ms) settled_ = true;
        if (settled_) take_acknowledgements();
        return true;
    }

    // Everything is written and acknowledged by the collector's kernel, and
    // the session has lasted long enough to count as good.
    bool confirm_all() override {
        return push() && acknowledged([&] { return confirmed_ == taken_; });
    }
    void end() override {
        push();
        close_socket();
    }
    void abandon() override { abandoned_ = 1; }
    bool open() const override { return fd_ >= 0; }
    std::string last_error() const override { return error_; }

  private:
    // What the collector's kernel acknowledged: the messages wholly before
    // that byte count as arrived (TCP has no answers; a collector cut off
    // acknowledges nothing, and what it did not is resent elsewhere).
    void take_acknowledgements() {
        int unacknowledged = 0;
        if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
        uint64_t upto = written_ - static_cast<uint64_t>(unacknowledged);
        while (!in_flight_.empty() && in_flight_.front().first <= upto) {
            confirmed_ = in_flight_.front().second;
            in_flight_.pop_front();
        }
    }

    // Pushes and waits (in short naps: an acknowledgement wakes no poll)
    // until done() holds; false when the connection breaks, or nothing is
    // acknowledged for send_timeout_ms.
    template <typename Done>
    bool acknowledged(Done done) {
        if (!push()) return false;
        int64_t deadline = monotonic_ms() + send_timeout_ms;
        uint64_t before = confirmed_;
        while (!settled_ || !done()) {
            int64_t now = monotonic_ms();
            if (confirmed_ != before) {
                before = confirmed_;
                deadline = now + send_timeout_ms;
            }
            if (abandoned_) {
                error_ = "given up";
                return broken();
            }
            if (now >= deadline) {
                error_ = "nothing acknowledged by the collector for " +
                         std::to_string(send_timeout_ms / 1000) + " s";
                return broken();
            }
            int nap = settled_ ? ack_nap_ms : static_cast<int>(connected_ms_ + settle_ms - now);
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, std::max(nap, 1));
            if (!push()) return false;
        }
        return true;
    }

    // A syslog collector never writes to us: readable means it closed,
    // reset, or is no plain syslog collector (RELP answers what it took
    // for frames).  What this session sent before it settled is then not
    // taken as arrived.
    bool peer_alive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
        char c;
        ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        constexpr const char *relp_port = " (a RELP port? relp:// speaks RELP)";
        if (r > 0)
            error_ = std::string("the collector answered on a plain TCP connection") + relp_port;
        else if (r == 0)
            error_ = std::string("the collector closed the connection") +
                     (settled_ ? "" : " at once" + std::string(relp_port));
        else
            error_ = strerror(errno);
        return broken();
    }

    bool broken() {
        close_socket();
        drop_buffer();
        return false;
    }

    // What was not acknowledged is the caller's to resend.
    void drop_buffer() {
        buffer_.clear();
        in_flight_.clear();
        written_ = 0;
        taken_ = confirmed_;
    }

    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    collector_address where_;
    int fd_ = -1;           // the connection, or -1
    std::string buffer_;    // framed messages not yet written
    uint64_t written_ = 0;  // bytes written on this connection
    // Per push: the bytes written by its end, and the last message in them.
    std::deque<std::pair<uint64_t, uint64_t>> in_flight_;
    int64_t connected_ms_ = 0;             // when the connection was made
    bool settled_ = false;                 // it lasted settle_ms: what is written counts
    std::string error_;                    // why the connection broke last
    volatile sig_atomic_t abandoned_ = 0;  // set by abandon(): stop waiting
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

std::unique_ptr<transport> make_tcp_transport(const collector_address &where) {
    return std::make_unique<tcp_transport>(where);
}

}  // namespace trelvo_fwd
