// SPDX-License-Identifier: MIT
// Syslog over plain TCP, framed by octet counting (RFC 6587): "LEN SP MSG".
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "forward_transport.h"

namespace trelvo_fwd {
namespace {

constexpr int connect_timeout_ms = 2000;
constexpr int send_timeout_ms = 10000;  // a collector that takes nothing for this long is gone
constexpr size_t buffer_limit = 64 * 1024;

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
        return fd_ >= 0;
    }

    bool send(std::string_view message) override {
        if (fd_ < 0) return false;
        char prefix[24];
        prefix[sizeof prefix - 1] = ' ';
        char *p = put_decimal(prefix + sizeof prefix - 1, message.size());
        auto n = static_cast<size_t>(prefix + sizeof prefix - p);
        if (buffer_.size() + n + message.size() > buffer_limit && !push()) return false;
        buffer_.append(p, n);
        buffer_.append(message);
        ++taken_;
        return true;
    }

    bool push() override {
        if (fd_ < 0) return false;
        // Written into a connection the collector closed, data would vanish.
        if (!peer_alive()) return false;
        if (!write_fully(fd_, buffer_, send_timeout_ms, &abandoned_, error_)) return broken();
        buffer_.clear();
        confirmed_ = taken_;
        return true;
    }

    bool confirm_all() override { return push(); }
    void end() override {
        push();
        close_socket();
    }
    void abandon() override { abandoned_ = 1; }
    bool open() const override { return fd_ >= 0; }
    std::string last_error() const override { return error_; }

  private:
    // The collector never writes to us: readable means it closed or reset.
    bool peer_alive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
        char c;
        ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (r > 0) return true;
        error_ = r == 0 ? "the collector closed the connection" : strerror(errno);
        return broken();
    }

    bool broken() {
        close_socket();
        drop_buffer();
        return false;
    }

    // What was not written is the caller's to resend.
    void drop_buffer() {
        buffer_.clear();
        taken_ = confirmed_;
    }

    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    collector_address where_;
    int fd_ = -1;                          // the connection, or -1
    std::string buffer_;                   // framed messages not yet written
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
        if (connect_within(fd, a->ai_addr, a->ai_addrlen, timeout_ms, stop, why))
            connected = fd;
        else
            ::close(fd);
    }
    freeaddrinfo(list);
    if (connected < 0) error = connect_failed(where, why);
    return connected;
}

std::unique_ptr<transport> make_tcp_transport(const collector_address &where) {
    return std::make_unique<tcp_transport>(where);
}

}  // namespace trelvo_fwd
